// Settings: loading the configuration file and answering look-ups.
//
// The loaded file and the installed defaults are two immutable Value trees
// held by one Reader shared between copies of Settings. Look-ups only read
// them, so any number of threads may call the getters at once; Load and
// SetDefault are start-up operations and must not race with readers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <span>
#include <utility>

#include "kit/config/convert.h"
#include "kit/config/settings.h"
#include "kit/config/yaml_document.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/stderrline.h"

namespace kestrel::config {

struct Settings::Reader {
  Value file = Value::Map({});      // the parsed file; every key lower-case
  Value defaults = Value::Map({});  // nested like the file; every key lower-case
};

namespace {

// A dotted key, lower-cased, cut at its dots. The segments view into `text`.
class KeyPath {
 public:
  explicit KeyPath(std::string_view key) : text_(LowerAscii(key)) {
    std::string_view rest = text_;
    for (;;) {
      size_t dot = rest.find('.');
      segments_.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  KeyPath(const KeyPath&) = delete;
  KeyPath& operator=(const KeyPath&) = delete;

  std::span<const std::string_view> Segments() const { return segments_; }

 private:
  std::string text_;
  std::vector<std::string_view> segments_;
};

// segments[0..n) joined by dots: the stretch of the key text they cover.
std::string_view joined(std::span<const std::string_view> segments, size_t n) {
  const char* begin = segments[0].data();
  const char* end = segments[n - 1].data() + segments[n - 1].size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

const Value* member(const Value& map, std::string_view name) {
  for (const auto& [key, value] : map.Members()) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The file's rule: at each level the longest run of segments that names an
// entry is tried first, then shorter runs. Returns only non-null values.
const Value* searchLongestRun(const Value& node, std::span<const std::string_view> segments) {
  for (size_t i = segments.size(); i > 0; i--) {
    const Value* next = member(node, joined(segments, i));
    if (next == nullptr) continue;
    if (i == segments.size()) {
      if (!next->IsNull()) return next;
      continue;
    }
    if (next->kind() == Value::Kind::kMap) {
      if (const Value* found = searchLongestRun(*next, segments.subspan(i))) return found;
    }
  }
  return nullptr;
}

// One part per level; may return a null value.
const Value* searchExact(const Value& node, std::span<const std::string_view> segments) {
  const Value* at = &node;
  for (std::string_view part : segments) {
    if (at->kind() != Value::Kind::kMap) return nullptr;
    at = member(*at, part);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// True when a leading part of the path names a value that is not a mapping
// (and not null): such a value hides everything below it, defaults too.
bool isShadowed(const Value& root, std::span<const std::string_view> segments) {
  for (size_t i = 1; i < segments.size(); i++) {
    const Value* v = searchExact(root, segments.first(i));
    if (v == nullptr || v->IsNull()) return false;
    if (v->kind() != Value::Kind::kMap) return true;
  }
  return false;
}

Value withPath(const Value& node, std::span<const std::string_view> segments, Value leaf) {
  if (segments.empty()) return leaf;
  std::vector<std::pair<std::string, Value>> members;
  if (node.kind() == Value::Kind::kMap) members = node.Members();
  for (auto& [key, child] : members) {
    if (key == segments[0]) {
      child = withPath(child, segments.subspan(1), std::move(leaf));
      return Value::Map(std::move(members));
    }
  }
  members.emplace_back(std::string(segments[0]), withPath(Value(), segments.subspan(1), std::move(leaf)));
  return Value::Map(std::move(members));
}

Result<std::string> readWholeFile(const std::string& path) {
  const sys::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return sys::PathError("open", path, errno);
  std::string content;
  if (const int err = sys::ReadAll(file.get(), &content)) return sys::PathError("read", path, err);
  return content;
}

// An empty path names no file; the search for one in the (empty) list of
// directories fails with the not-found text.
Error readConfigFile(const std::string& path, Value* out) {
  if (path.empty()) return Error(R"(Config File "config" Not Found in "[]")");
  Result<std::string> content = readWholeFile(path);
  if (!content) return content.error();
  Result<Value> doc = ParseYamlDocument(*content);
  if (!doc) return Error("While parsing config: " + doc.error().Text());
  *out = std::move(*doc);
  return Error();
}

}  // namespace

Settings Settings::Default() {
  static const Settings kBase = [] {
    Settings s;
    s.primaryPath = ".";
    s.defaultPath = ".";
    s.defaultValues = std::make_shared<std::map<std::string, Value>>();
    s.reader_ = std::make_shared<Reader>();
    return s;
  }();
  return kBase;
}

Error Settings::Load() {
  reader_ = std::make_shared<Reader>();
  if (defaultValues) {
    for (const auto& [key, value] : *defaultValues) SetDefault(key, value);
  }
  std::string file = primaryPath;
  Error err = readConfigFile(file, &reader_->file);
  if (!err) return err;
  sys::StderrLine("config - error - " + err.Text() + " - trying " + defaultPath);
  if (!defaultPath.empty()) file = defaultPath;
  return readConfigFile(file, &reader_->file);
}

void Settings::SetDefault(std::string_view key, const Value& value) {
  if (!reader_) reader_ = std::make_shared<Reader>();
  KeyPath path(key);
  reader_->defaults = withPath(reader_->defaults, path.Segments(), LowerKeys(value));
}

// The file's value when the path leads to a non-null one; else, unless a
// scalar above the key hides it, the default; else nothing.
const Value* Settings::lookup(std::string_view key) const {
  if (!reader_) return nullptr;
  KeyPath path(key);
  auto segments = path.Segments();
  if (const Value* v = searchLongestRun(reader_->file, segments)) return v;
  if (segments.size() > 1 && isShadowed(reader_->file, segments)) return nullptr;
  const Value* v = searchExact(reader_->defaults, segments);
  return v && !v->IsNull() ? v : nullptr;
}

Value Settings::Get(std::string_view key) const {
  const Value* v = lookup(key);
  return v ? *v : Value();
}

std::string Settings::GetString(std::string_view key) const {
  const Value* v = lookup(key);
  return v ? convert::ToString(*v) : std::string();
}

bool Settings::GetBool(std::string_view key) const {
  const Value* v = lookup(key);
  return v ? convert::ToBool(*v) : false;
}

int64_t Settings::GetInt(std::string_view key) const { return GetInt64(key); }

int32_t Settings::GetInt32(std::string_view key) const {
  return static_cast<int32_t>(static_cast<uint32_t>(GetInt64(key)));
}

int64_t Settings::GetInt64(std::string_view key) const {
  const Value* v = lookup(key);
  return v ? convert::ToInt64(*v) : 0;
}

std::chrono::nanoseconds Settings::GetDuration(std::string_view key) const {
  const Value* v = lookup(key);
  return std::chrono::nanoseconds(v ? convert::ToDurationNanos(*v) : 0);
}

std::vector<std::string> Settings::GetStringSlice(std::string_view key) const {
  const Value* v = lookup(key);
  return v ? convert::ToStringSlice(*v) : std::vector<std::string>();
}

}  // namespace kestrel::config
