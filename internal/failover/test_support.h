// Fakes and helpers shared by the failover loop's tests: a temporary
// directory, a captured log, a buffer and a producer whose answers the test
// sets, and the converters the tests encode with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/avro/converter.h"
#include "internal/buffer/buffer.h"
#include "internal/buffer/fake_buffer.h"
#include "internal/producer/producer.h"
#include "kit/logger/logger.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::failover::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-loop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Polls `done` until it holds or `timeout` passed.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every path below `root`, relative, sorted; directories end in "/".
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A logger writing to a file that the test reads back.
class CapturedLog {
 public:
  CapturedLog() : path_(dir_ / "log"), file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  logger::Logger Logger() const { return logger::Logger::ToFd(file_.get(), logger::Level::kDebug); }
  std::string Text() const { return ReadFile(path_); }
  void Clear() { (void)::ftruncate(file_.get(), 0); }

  // Each record as (level, msg).
  std::vector<std::pair<std::string, std::string>> Records() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(Text());
    for (std::string line; std::getline(lines, line);) out.emplace_back(value(line, "level"), value(line, "msg"));
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r.second);
    return out;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (auto& m : Messages()) n += m == msg;
    return n;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (auto& m : Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static std::string value(const std::string& line, const std::string& key) {
    const std::string tag = " " + key + "=";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    if (at >= line.size() || line[at] != '"') return line.substr(at, line.find(' ', at) - at);
    std::string v;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      v.push_back(line[i]);
    }
    return v;
  }

  TempDir dir_;
  std::string path_;
  sys::Fd file_;
};

using buffer::FakeBuffer;

// Each send answers with the error Refuse set (none: Kafka took the value),
// and every value taken is recorded; `onProduce` runs first, with the call
// number. The report comes at once, on the sender's thread, unless Hold is
// on: then the send stays in flight until Release reports it from a thread
// of its own, as the producer's delivery thread would.
class FakeProducer final : public producer::KafkaProducer {
 public:
  void ProduceAsync(const logger::Logger&, std::span<const uint8_t> value, producer::Delivery& done) override {
    const int n = ++calls;
    if (onProduce) onProduce(n);
    Error err;
    {
      sys::MutexLock lock(mu_);
      if (refuse_) {
        err = refuse_;
      } else {
        taken_.emplace_back(reinterpret_cast<const char*>(value.data()), value.size());
      }
      if (hold_) {
        held_.emplace_back(&done, err);
        maxHeld_ = std::max(maxHeld_, held_.size());
        return;
      }
    }
    done.Delivered(err);
  }
  void ProduceBatch(const logger::Logger& log, std::span<const producer::Outgoing> sends) override {
    for (const producer::Outgoing& o : sends) {
      {
        sys::MutexLock lock(mu_);
        keys_.emplace_back(reinterpret_cast<const char*>(o.key.data()), o.key.size());
      }
      ProduceAsync(log, o.value, *o.done);
    }
  }
  // The key of every send, taken or refused ("" for none).
  std::vector<std::string> Keys() {
    sys::MutexLock lock(mu_);
    return keys_;
  }
  void Refuse(Error err) {
    sys::MutexLock lock(mu_);
    refuse_ = std::move(err);
  }
  std::vector<std::string> Taken() {
    sys::MutexLock lock(mu_);
    return taken_;
  }
  void ClearTaken() {
    sys::MutexLock lock(mu_);
    taken_.clear();
  }
  // Holds the reports of the sends that come from now on (and counts the
  // most held at once afresh), or no longer.
  void Hold(bool hold) {
    sys::MutexLock lock(mu_);
    hold_ = hold;
    if (hold) maxHeld_ = 0;
  }
  size_t Held() {
    sys::MutexLock lock(mu_);
    return held_.size();
  }
  size_t MaxHeld() {
    sys::MutexLock lock(mu_);
    return maxHeld_;
  }
  // Reports the held sends, newest first.
  void Release() {
    std::vector<std::pair<producer::Delivery*, Error>> out;
    {
      sys::MutexLock lock(mu_);
      out.swap(held_);
    }
    std::thread([&out] {
      for (auto it = out.rbegin(); it != out.rend(); ++it) it->first->Delivered(it->second);
    }).join();
  }

  std::atomic<int> calls{0};
  std::function<void(int)> onProduce;  // set while nothing is produced

 private:
  sys::Mutex mu_;
  Error refuse_ GUARDED_BY(mu_);
  std::vector<std::string> taken_ GUARDED_BY(mu_);
  std::vector<std::string> keys_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<producer::Delivery*, Error>> held_ GUARDED_BY(mu_);
  size_t maxHeld_ GUARDED_BY(mu_) = 0;
};

// The service's schema, and one whose "aa" is an int, so that an event
// dated beyond 32 bits does not encode.
inline const avro::Converter& EventConverter() {
  static const avro::Converter c = *avro::Converter::New(ReadFile(KESTREL_EVENT_SCHEMA));
  return c;
}
inline const avro::Converter& NarrowConverter() {
  static const avro::Converter c = *avro::Converter::New(
      R"({"type":"record","name":"E","fields":[{"name":"aa","type":"int"},{"name":"ab","type":"long"}]})");
  return c;
}

// One failover line: an event whose "ab" tells it apart.
inline std::string EventLine(int64_t id, int64_t date = 1700000000) {
  return "{\"aa\":" + std::to_string(date) + ",\"ab\":" + std::to_string(id) + ",\"ah\":\"FR\"}";
}

// "ab" of a datum of either test schema: its second zig-zag varint.
inline int64_t IdOf(const std::string& datum) {
  size_t i = 0;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(datum.at(i++));
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  };
  varint();
  return varint();
}

}  // namespace kestrel::failover::testing
