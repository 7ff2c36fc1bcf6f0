// Sink: writing records through the context, filter, encoder and output.

#include "kit/logger/sink.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "kit/logger/encoder.h"

namespace kestrel::logger {

namespace {

// Turns each record into one logfmt line in a per-thread buffer and hands it to the output.
// Deriving a sink encodes its context pairs once, into the leading or trailing text of a copy, and
// Write then only copies that text around the time and caller. The level that decides filtering is
// looked up in a fixed order: leading context, trailing context, the call's own level, then the
// first level pair among the call's pairs. A bad context key is remembered in the derived sink and
// returned by each write that passes the filter.
constexpr std::string_view kLevelNames[] = {"error", "warn", "info", "debug"};
const Value kMissing("(MISSING)");

// Records larger than this do not keep their buffer's memory afterwards.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

// Encodes the pairs of kv (a missing last value reads (MISSING)); pairs are
// separated as `blankBefore` says. Returns the key error, if any.
Error encodePairs(std::string* out, KeyValues kv, bool blankBefore) {
  const Value* items = kv.begin();
  const size_t n = kv.size();
  for (size_t i = 0; i < n; i += 2) {
    // With three items the last key is at i = 2 and index 3 is out of range, so kMissing stands
    // in.
    const Value& value = i + 1 < n ? items[i + 1] : kMissing;
    // Taken before the separating blank, so cutting back to it removes the blank along with a
    // refused key.
    const size_t mark = out->size();
    if (blankBefore) out->push_back(' ');
    switch (logfmt::AppendKey(out, items[i])) {
      case logfmt::KeyStatus::kOk: break;
      case logfmt::KeyStatus::kSkip: out->resize(mark); continue;
      case logfmt::KeyStatus::kInvalid: out->resize(mark); return Error("invalid key");
      case logfmt::KeyStatus::kNil: out->resize(mark); return Error("nil key");
    }
    out->push_back('=');
    logfmt::AppendValue(out, value);
    if (!blankBefore) out->push_back(' ');
  }
  return Error();
}

int firstLevel(KeyValues kv) {
  const Value* items = kv.begin();
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    int level = LevelOfPair(items[i], items[i + 1]);
    if (level >= 0) return level;
  }
  return -1;
}

std::string_view baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

int LevelOfPair(const Value& key, const Value& value) {
  if (key.kind() != Value::Kind::kString || value.kind() != Value::Kind::kString || key.str() != "level") {
    return -1;
  }
  // The index is both the Level value and the bit in allowed_: "warn" gives 1, which passes when
  // allowed_ is 0b0011.
  for (int i = 0; i < 4; i++) {
    if (value.str() == kLevelNames[i]) return i;
  }
  return -1;
}

bool Sink::Enabled(Level level) const {
  int decided = fixedLevel();
  if (decided < 0) decided = static_cast<int>(level);
  return (allowed_ >> decided) & 1;
}

Error Sink::Write(const Level* opLevel, KeyValues kv, Caller at) const {
  int decided = fixedLevel();
  if (decided < 0 && opLevel != nullptr) decided = static_cast<int>(*opLevel);
  if (decided < 0) decided = firstLevel(kv);
  // A record with no level keeps -1 and passes whatever allowed_ holds.
  if (decided >= 0 && !((allowed_ >> decided) & 1)) return Error();
  // Checked after the filter, so a filtered record reports success even when the context is bad.
  if (contextError_) return contextError_;

  thread_local std::string buf;
  buf.clear();
  buf.append(leading_);
  buf.append("ts=");
  logfmt::AppendTime(
      &buf, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
  buf.append(" caller=");
  buf.append(baseName(at.file));
  buf.push_back(':');
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), at.line);
  (void)ec;
  buf.append(digits, end);
  buf.append(trailing_);
  if (opLevel != nullptr) {
    buf.append(" level=");
    buf.append(kLevelNames[static_cast<int>(*opLevel)]);
  }
  if (Error err = encodePairs(&buf, kv, true)) return err;
  buf.push_back('\n');
  Error err = output_->Write(buf);
  if (buf.capacity() > kKeptBufferCapacity) std::string().swap(buf);
  return err;
}

std::shared_ptr<const Sink> Sink::WithTrailing(KeyValues kv) const {
  auto derived = std::make_shared<Sink>(*this);
  Error err = encodePairs(&derived->trailing_, kv, true);
  // The older error stays because its pairs stand earlier in the line; the older trailing level
  // wins likewise.
  if (!derived->contextError_) derived->contextError_ = err;
  if (derived->trailingLevel_ < 0) derived->trailingLevel_ = firstLevel(kv);
  return derived;
}

std::shared_ptr<const Sink> Sink::WithLeading(KeyValues kv) const {
  auto derived = std::make_shared<Sink>(*this);
  std::string leading;
  Error err = encodePairs(&leading, kv, false);
  derived->leading_ = leading + leading_;
  if (err) derived->contextError_ = err;  // the new pairs come first in the line
  // The newest leading level replaces older ones, matching its place at the front of the line.
  int level = firstLevel(kv);
  if (level >= 0) derived->leadingLevel_ = level;
  return derived;
}

}  // namespace kestrel::logger
