// Settings: the service's configuration, read once from one YAML file.
//
// Look-ups use dotted, case-insensitive keys ("section.key"). Getters never
// fail: an absent or unconvertible value reads as the zero value of the
// getter's type. After Load the object is immutable and safe for any number
// of concurrent readers; copies share one loaded tree and one defaults map.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::config {

// One configuration value: an immutable tree mirroring the YAML document.
// Scalars remember how YAML resolved them (text, integer, float, bool) so that
// the getters can apply their conversion table.
class Value {
 public:
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kList, kMap };

  Value() = default;  // Null
  static Value String(std::string s);
  static Value Int(int64_t i);
  static Value Float(double d);
  static Value Bool(bool b);
  static Value List(std::vector<Value> items);
  // Map keys keep the order in which they were given.
  static Value Map(std::vector<std::pair<std::string, Value>> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  const std::string& AsString() const { return str_; }                // Kind::kString
  int64_t AsInt() const { return int_; }                              // Kind::kInt
  double AsFloat() const { return float_; }                           // Kind::kFloat
  bool AsBool() const { return bool_; }                               // Kind::kBool
  const std::vector<Value>& Items() const;                            // Kind::kList, else empty
  const std::vector<std::pair<std::string, Value>>& Members() const;  // Kind::kMap, else empty

 private:
  Kind kind_ = Kind::kNull;
  std::string str_;
  int64_t int_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::shared_ptr<const std::vector<Value>> items_;
  std::shared_ptr<const std::vector<std::pair<std::string, Value>>> members_;
};

class Settings {
 public:
  // A ready-made Settings: a fresh reader, both paths ".", empty defaults.
  static Settings Default();

  std::string primaryPath;
  std::string defaultPath;
  // Shared by every copy; installed by Load before reading the file.
  std::shared_ptr<std::map<std::string, Value>> defaultValues;

  // Reads primaryPath, falling back to defaultPath (one line on stderr).
  Error Load();

  void SetDefault(std::string_view key, const Value& value);

  Value Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  int32_t GetInt32(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;

 private:
  struct Reader;  // the loaded document and the installed defaults

  // The value a getter converts: nullptr when the key reads as nothing.
  const Value* lookup(std::string_view key) const;

  std::shared_ptr<Reader> reader_;
};

}  // namespace kestrel::config
