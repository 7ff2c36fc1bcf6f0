// The progress record: JSON through RapidJSON and the event's string writer.
#include "internal/failover/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <rapidjson/document.h>

#include "kit/json/text.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::failover {
namespace {

// Recognises the two file names by prefix, digits and suffix, turns one path into the other by
// swapping the suffix, and stores the record as one line of JSON. Both writers let writeTemp
// produce a finished file beside the target and differ in the rename: WriteProgress replaces,
// CreateProgress yields to an existing record. ReadProgress checks the shape before it hands out
// values, so a caller gets a record, none, or an error.
constexpr std::string_view kPrefix = "processing-";
constexpr std::string_view kClaimedSuffix = ".json";
constexpr std::string_view kProgressSuffix = ".progress.json";

// The length test demands at least one digit and keeps the subtraction below from wrapping:
// "processing-.json" has 16 characters, exactly prefix plus suffix, and fails. A record's name
// tested with ".json" fails in the loop, as "7.progress" holds a dot.
bool digitsBetween(std::string_view name, std::string_view suffix) {
  if (name.size() <= kPrefix.size() + suffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string encode(const Progress& p) {
  std::string out = "{\"lines\":";
  json::AppendJSONInt(&out, p.lines);
  out += ",\"directory\":";
  json::AppendJSONString(&out, p.directory);
  out += "}\n";
  return out;
}

// Same directory as the target, so the rename stays on one file system:
// "/f/processing-7.progress.json" gives "/f/.processing-7.progress.json.tmp".
std::string tempPathFor(const std::string& path) {
  return sys::JoinPath(sys::ParentPath(path), "." + std::string(sys::BaseName(path)) + ".tmp");
}

// Writes and syncs the temporary file; its path on success.
Result<std::string> writeTemp(const std::string& path, const Progress& progress) {
  std::string temp = tempPathFor(path);
  sys::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return sys::PathError("open", temp, errno);
  int err = sys::WriteAll(fd.get(), encode(progress));
  // Synced before any rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (err == 0 && ::fdatasync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.Close();
  if (err != 0) {
    (void)::unlink(temp.c_str());
    return sys::PathError("write", temp, err);
  }
  return temp;
}

}  // namespace

bool IsClaimedName(std::string_view name) { return digitsBetween(name, kClaimedSuffix); }
bool IsProgressName(std::string_view name) { return digitsBetween(name, kProgressSuffix); }

// Cuts by length without looking at the suffix, so the argument must be a claimed file's path.
std::string ProgressPathFor(std::string_view claimedPath) {
  std::string out(claimedPath.substr(0, claimedPath.size() - kClaimedSuffix.size()));
  return out.append(kProgressSuffix);
}

std::string ClaimedPathFor(std::string_view progressPath) {
  std::string out(progressPath.substr(0, progressPath.size() - kProgressSuffix.size()));
  return out.append(kClaimedSuffix);
}

Error WriteProgress(const std::string& path, const Progress& progress) {
  Result<std::string> temp = writeTemp(path, progress);
  if (!temp) return temp.error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(temp->c_str());
    return sys::PathError("rename", *temp, err);
  }
  return Error();
}

Result<bool> CreateProgress(const std::string& path, const Progress& progress) {
  Result<std::string> temp = writeTemp(path, progress);
  if (!temp) return temp.error();
  // The rename itself detects an existing record, which leaves no gap between a check and the
  // creation.
  const int err = sys::RenameNoReplace(*temp, path);
  if (err == 0) return true;
  (void)::unlink(temp->c_str());
  if (err == EEXIST) return false;
  return sys::PathError("rename", *temp, err);
}

Result<std::optional<Progress>> ReadProgress(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<Progress>();
    return sys::PathError("open", path, errno);
  }
  std::string text;
  if (const int err = sys::ReadAll(fd.get(), &text)) return sys::PathError("read", path, err);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  // The order matters: RapidJSON's operator[] asserts on a missing member, and GetInt64 needs the
  // type confirmed first.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("lines") || !doc["lines"].IsInt64() ||
      doc["lines"].GetInt64() < 0 || !doc.HasMember("directory") || !doc["directory"].IsString()) {
    return Error("malformed progress record " + path);
  }
  Progress p;
  p.lines = doc["lines"].GetInt64();
  // The explicit length keeps a NUL inside the name.
  p.directory.assign(doc["directory"].GetString(), doc["directory"].GetStringLength());
  return std::optional<Progress>(std::move(p));
}

}  // namespace kestrel::failover
