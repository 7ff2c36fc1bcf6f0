// Reader: what the section readers of this directory read the loaded
// configuration through, and what they find in it.
//
// Each section reader (general.h, buffer.h, kafka.h, failover.h,
// metrics.h) is the one home of its keys, their defaults and their rules:
// it turns its section into the options of the components it feeds and
// notes a Finding for each value it refuses or doubts. Start-up and
// -check-config run the same readers: start-up stops on the first error,
// the check prints every finding, so start-up refuses exactly what the
// check reports as an error (a value the service could never work with,
// cuts or misreads), and a warning is a value it runs with as meant. The
// files and directories the settings name are the check's to probe
// (probe.h): start-up fails on them when it opens them. Every look-up notes
// its key, so the keys of a section that no reader asked for are the
// unknown ones (service.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/config/settings.h"

namespace kestrel::kestreld::settings {

struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity;
  std::string key;   // the configuration key, or its section, or "" for the file as a whole
  std::string text;  // what -check-config says after the key; never a value of kafka.client
  // For an error: the message start-up stops with. Empty for a warning,
  // and for a probe's error (start-up fails opening that path instead).
  std::string startup;

  bool StopsStart() const { return severity == Severity::kError && !startup.empty(); }
};

// A port as a listener takes it: digits, from 1 to 65535.
bool IsPort(const std::string& port);

// The kind's name as the messages give it ("int", "list", ...).
std::string KindName(const config::Value& v);

class Reader {
 public:
  // Keeps a copy (copies share the loaded tree).
  explicit Reader(config::Settings settings) : settings_(std::move(settings)) {}

  // Look-ups, as config::Settings converts them; each notes its key.
  config::Value Get(std::string_view key);
  bool Present(std::string_view key);
  std::string String(std::string_view key);
  bool Bool(std::string_view key);
  int64_t Int(std::string_view key);
  std::chrono::nanoseconds Duration(std::string_view key);
  std::vector<std::string> Strings(std::string_view key);

  // The value as an integer when YAML gave one (or a whole float, or a
  // quoted text of digits); nothing when it is absent. Anything else is
  // the error "must be an integer", since the getters would read it as 0 or
  // cut it; start-up stops on it with `startup`, by default
  // "<key> must be an integer, got \"<value>\"".
  std::optional<int64_t> Integer(std::string_view key, std::string startup = "");

  // A count of at least `min` (`why` says what it counts: ": lines per
  // batch"). Returns the value as start-up reads it (Int); start-up stops
  // below `min` with "<key> must be at least <min>, got <value>", and the
  // check also when the key is absent or not an integer.
  int64_t Count(std::string_view key, int64_t min, std::string_view why);

  // An error start-up stops on with `startup`.
  void Refuse(std::string key, std::string text, std::string startup);
  void Warn(std::string key, std::string text);

  const std::vector<Finding>& Findings() const { return findings_; }
  std::vector<Finding> TakeFindings() { return std::move(findings_); }
  // The keys looked up, by section ("general" -> {"bind_port", ...}).
  const std::map<std::string, std::set<std::string>, std::less<>>& KeysRead() const { return keysRead_; }

 private:
  void note(std::string_view key);

  const config::Settings settings_;
  std::vector<Finding> findings_;
  std::map<std::string, std::set<std::string>, std::less<>> keysRead_;
};

// A listener's host and port. An IPv6 address without its brackets, or a
// port out of range or not a number, is refused: the listener could not
// bind, or would bind a port other than the one given. An empty port is
// one the system chooses, refused unless `emptyPortOk`.
void ListenerAddress(Reader& r, const std::string& hostKey, const std::string& host, const std::string& portKey,
                     const std::string& port, bool emptyPortOk);

}  // namespace kestrel::kestreld::settings
