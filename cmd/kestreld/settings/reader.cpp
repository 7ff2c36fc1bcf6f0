// The look-ups and findings of the section readers.
#include "cmd/kestreld/settings/reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kestrel::kestreld::settings {
namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool IsPort(const std::string& port) {
  return allDigits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

std::string KindName(const config::Value& v) {
  using Kind = config::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kString: return "string";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kBool: return "bool";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
  }
  return "unknown";
}

void ListenerAddress(Reader& r, const std::string& hostKey, const std::string& host, const std::string& portKey,
                     const std::string& port, bool emptyPortOk) {
  if (host.find(':') != std::string::npos && host.front() != '[') {
    r.Refuse(hostKey, "an IPv6 address needs brackets, for instance [::1] (is \"" + host + "\")",
             hostKey + " must be an IPv6 address in brackets, for instance [::1], got \"" + host + "\"");
  }
  if ((!port.empty() || !emptyPortOk) && !IsPort(port)) {
    r.Refuse(portKey, "must be a port number from 1 to 65535 (is \"" + port + "\")",
             portKey + " must be a port number from 1 to 65535, got \"" + port + "\"");
  }
}

void Reader::note(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return;
  keysRead_[std::string(key.substr(0, dot))].emplace(key.substr(dot + 1));
}

config::Value Reader::Get(std::string_view key) {
  note(key);
  return settings_.Get(key);
}

bool Reader::Present(std::string_view key) { return !Get(key).IsNull(); }

std::string Reader::String(std::string_view key) {
  note(key);
  return settings_.GetString(key);
}

bool Reader::Bool(std::string_view key) {
  note(key);
  return settings_.GetBool(key);
}

int64_t Reader::Int(std::string_view key) {
  note(key);
  return settings_.GetInt64(key);
}

std::chrono::nanoseconds Reader::Duration(std::string_view key) {
  note(key);
  return settings_.GetDuration(key);
}

std::vector<std::string> Reader::Strings(std::string_view key) {
  note(key);
  return settings_.GetStringSlice(key);
}

std::optional<int64_t> Reader::Integer(std::string_view key, std::string startup) {
  using Kind = config::Value::Kind;
  const config::Value v = Get(key);
  if (v.IsNull()) return std::nullopt;
  if (v.kind() == Kind::kInt) return v.AsInt();
  // 8.0 reads as 8; 8.5 would be cut.
  if (v.kind() == Kind::kFloat && std::fabs(v.AsFloat()) < 9e18 && v.AsFloat() == std::trunc(v.AsFloat())) {
    return static_cast<int64_t>(v.AsFloat());
  }
  if (v.kind() == Kind::kString) {
    std::string t = v.AsString();
    const bool negative = !t.empty() && t[0] == '-';
    if (negative || (!t.empty() && t[0] == '+')) t.erase(0, 1);
    if (allDigits(t) && t.size() <= 18) return (negative ? -1 : 1) * std::stoll(t);
  }
  if (startup.empty()) startup = std::string(key) + " must be an integer, got \"" + String(key) + "\"";
  findings_.push_back({Finding::Severity::kError, std::string(key), "must be an integer", std::move(startup)});
  return std::nullopt;
}

int64_t Reader::Count(std::string_view key, int64_t min, std::string_view why) {
  const int64_t read = Int(key);
  const std::string k(key);
  const std::string atLeast = "must be at least " + std::to_string(min);
  const std::string startup = read < min ? k + " " + atLeast + ", got " + std::to_string(read) : "";
  if (!Present(key)) {
    findings_.push_back({Finding::Severity::kError, k, "is not set; it " + atLeast + std::string(why), startup});
  } else if (std::optional<int64_t> v = Integer(key, startup); v && *v < min) {
    findings_.push_back(
        {Finding::Severity::kError, k, atLeast + " (is " + std::to_string(*v) + ")" + std::string(why), startup});
  }
  return read;
}

void Reader::Refuse(std::string key, std::string text, std::string startup) {
  findings_.push_back({Finding::Severity::kError, std::move(key), std::move(text), std::move(startup)});
}

void Reader::Warn(std::string key, std::string text) {
  findings_.push_back({Finding::Severity::kWarning, std::move(key), std::move(text), ""});
}

}  // namespace kestrel::kestreld::settings
