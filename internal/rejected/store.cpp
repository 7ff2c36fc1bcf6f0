// The rejected-record store: each item's line chosen (the event's JSON form
// or the datum's base64), then written with its note and synced.
#include "internal/rejected/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/event/event.h"
#include "kit/json/text.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::rejected {

namespace {

constexpr size_t kMaxReason = 64;
constexpr size_t kMaxDetail = 4096;
constexpr int kMaxAttempts = 3;

uint64_t unixNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string reasonWord(std::string_view reason) {
  std::string word(reason.substr(0, kMaxReason));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) c = '_';
  }
  return word.empty() ? "unknown" : word;
}

void appendBase64(std::string* out, std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out->push_back(kDigits[(v >> shift) & 63]);
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out->push_back(kDigits[(v >> 18) & 63]);
    out->push_back(kDigits[(v >> 12) & 63]);
    out->push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

// The item's line for the .json file, or why it cannot have one there.
std::string jsonLine(const avro::Codec& codec, std::string_view item, std::string* why) {
  event::Event read;
  if (Error err = codec.Read(item, &read)) {
    *why = "the schema does not read it: " + err.Text();
    return {};
  }
  std::string line = read.String();
  event::Event back;
  std::string again;
  if (event::DecodeEventInto(line, &back) || codec.Write(back, &again) || again != item) {
    *why = "its JSON form does not give the same datum";
    return {};
  }
  if (line.size() + 1 > kMaxReplayLine) {
    *why = "its JSON form is " + std::to_string(line.size()) + " bytes long, more than the replay reads";
    return {};
  }
  return line;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(Options options) {
  if (options.codec == nullptr) return Error("the rejected records store needs the service's codec");
  if (Error err = sys::MakeDirs(options.dir, 0777, /*durable=*/true)) {
    return Error::Wrap("could not create rejected records folder " + options.dir, err);
  }
  return std::make_unique<Store>(Token{}, std::move(options));
}

Store::Store(Token, Options options) : options_(std::move(options)) {}

Store::Stem& Store::stemFor(const std::string& reason, uint64_t lineBytes, bool toJSON) {
  auto it = stems_.find(reason);
  if (it != stems_.end()) {
    const File& target = toJSON ? it->second.json : it->second.datums;
    const bool moved = target.fd.valid() && movedAway(target);
    const bool full = (target.size > 0 && target.size + lineBytes > options_.maxFileBytes) ||
                      it->second.log.size >= options_.maxFileBytes;
    if (!it->second.broken && !moved && !full) return it->second;
  }
  lastStamp_ = std::max(unixNanos(), lastStamp_ + 1);
  const std::string name = reason + "-" + std::to_string(lastStamp_);
  Stem& stem = stems_[reason];
  stem = Stem();  // closes the files of the stem it follows
  stem.json.name = name + ".json";
  stem.datums.name = name + ".datums";
  stem.log.name = name + ".log";
  return stem;
}

Error Store::openFile(File* file) const {
  if (file->fd.valid()) return Error();
  const std::string path = sys::JoinPath(options_.dir, file->name);
  // A stem's files are new: they never continue what another run left.
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return sys::PathError("open", path, errno);
  file->fd = std::move(fd);
  return Error();
}

// The line at the file's known end, by positional writes, so that whatever
// a failure leaves past that end is cut by the caller and never read.
Error Store::appendLine(File* file, std::string_view line) const {
  uint64_t at = file->size;
  while (!line.empty()) {
    const ssize_t n = ::pwrite(file->fd.get(), line.data(), line.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::PathError("write", sys::JoinPath(options_.dir, file->name), errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return Error();
}

bool Store::movedAway(const File& file) const {
  struct stat held {};
  struct stat named {};
  if (::fstat(file.fd.get(), &held) != 0) return true;
  if (::stat(sys::JoinPath(options_.dir, file.name).c_str(), &named) != 0) return true;
  return held.st_ino != named.st_ino || held.st_dev != named.st_dev;
}

Error Store::Keep(std::string_view item, std::string_view reasonText, std::string_view detail) {
  Entry entry;
  entry.reason = reasonWord(reasonText);
  entry.detail = detail.substr(0, kMaxDetail);
  entry.itemBytes = item.size();
  entry.line = jsonLine(*options_.codec, item, &entry.why);
  entry.toJSON = entry.why.empty();
  if (!entry.toJSON) appendBase64(&entry.line, item);
  entry.line.push_back('\n');

  sys::MutexLock lock(mu_);
  // An operator who moves a file to resend it may do so while this call
  // writes to it. A line synced before the move goes with the file and is
  // replayed; one that may have been written after it is kept again in a
  // new stem (a duplicate at worst, never lost).
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    bool moved = false;
    if (Error err = keepOnce(entry, &moved)) return err;
    if (!moved) return Error();
  }
  return Error("could not keep the item in " + options_.dir + ": its file was moved away " +
               std::to_string(kMaxAttempts) + " times while it was written");
}

Error Store::keepOnce(const Entry& entry, bool* moved) {
  Stem& stem = stemFor(entry.reason, entry.line.size(), entry.toJSON);
  File& target = entry.toJSON ? stem.json : stem.datums;
  File& log = stem.log;

  std::string note = "{\"time_ns\":";
  json::AppendJSONInt(&note, static_cast<int64_t>(unixNanos()));
  note.append(",\"reason\":");
  json::AppendJSONString(&note, entry.reason);
  note.append(",\"detail\":");
  json::AppendJSONString(&note, entry.detail);
  note.append(",\"bytes\":");
  json::AppendJSONInt(&note, static_cast<int64_t>(entry.itemBytes));
  note.append(",\"file\":");
  json::AppendJSONString(&note, target.name);
  note.append(",\"line\":");
  json::AppendJSONInt(&note, static_cast<int64_t>(target.lines + 1));
  if (!entry.toJSON) {
    note.append(",\"unreadable\":");
    json::AppendJSONString(&note, entry.why);
  }
  note.append("}\n");

  Error err = openFile(&target);
  if (!err) err = openFile(&log);
  if (!err) err = appendLine(&target, entry.line);
  if (!err) err = appendLine(&log, note);
  if (!err && ::fdatasync(target.fd.get()) != 0) {
    err = sys::PathError("sync", sys::JoinPath(options_.dir, target.name), errno);
  }
  if (!err && ::fdatasync(log.fd.get()) != 0) {
    err = sys::PathError("sync", sys::JoinPath(options_.dir, log.name), errno);
  }
  if (!err && !(target.named && log.named)) {
    err = sys::SyncDir(options_.dir);
    if (!err) target.named = log.named = true;
  }
  if (err) {
    // Back to the whole lines, so the files stay as they were before the
    // call; a file that cannot be cut is left to its stem.
    for (File* f : {&target, &log}) {
      if (f->fd.valid() && ::ftruncate(f->fd.get(), static_cast<off_t>(f->size)) != 0) stem.broken = true;
    }
    if (!target.fd.valid() || !log.fd.valid()) stem.broken = true;
    return err;
  }
  target.size += entry.line.size();
  ++target.lines;
  log.size += note.size();
  ++log.lines;
  *moved = movedAway(target);
  if (*moved) stem.broken = true;
  return Error();
}

}  // namespace kestrel::rejected
