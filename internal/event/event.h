// Event: the web event record that the service carries from its clients to
// Kafka, with its three faces: the JSON form clients and failover files use
// (two-letter keys "aa" to "ar"), the Avro map form the Avro encoder consumes
// (Convert), and the text form used in log records and error messages
// (String, which is the JSON form again).
//
// The field table kFields is the one description of the seventeen fields;
// the decoder, String, Convert and the Avro encoder are all driven by it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "kit/result/result.h"

namespace kestrel::event {

// A tagged value of the Avro map form: the tag tells which of the four field
// types it holds.
using Value = std::variant<int64_t, int32_t, float, std::string>;
// The Avro map form built by Event::Convert.
using AvroMap = std::map<std::string, Value, std::less<>>;

struct Event {
  // The fields keep the names the event record has in the service's design,
  // which are also the keys of its Avro map form (kFields).
  // NOLINTBEGIN(readability-identifier-naming)
  int64_t DateTime = 0;  // whole seconds since the Unix epoch; 0: no date
  int64_t UserID = 0;
  int64_t RegionGeonameID = 0;
  int64_t SiteID = 0;
  int64_t ClientID = 0;
  int32_t BrowserID = 0;
  int32_t BrowserVersion = 0;
  int32_t EventType = 0;
  int32_t OsID = 0;
  int32_t DeviceTypeID = 0;
  int32_t DeviceID = 0;
  float CostEUR = 0;
  float InternalCostEUR = 0;
  int32_t VerificationMethod = 0;
  std::string Country;
  std::string SiteHostname;
  std::string SessionID;
  // NOLINTEND(readability-identifier-naming)

  // The Avro map form: exactly the seventeen keys, each value keeping the
  // field's own type.
  AvroMap Convert() const;

  // The text form: one compact JSON object, members in declaration order.
  std::string String() const;
  // Appends the text form to *out (for callers composing a larger message).
  void AppendString(std::string* out) const;

  // Compares the seventeen fields. Floats compare as numbers, so 0 equals
  // -0.
  friend bool operator==(const Event& a, const Event& b);
};

// Reads the JSON form: one object (or the literal null, which gives an
// all-zero record) with nothing but white space after it. The error text
// describes the first problem met and where it is, for showing to clients.
Result<Event> DecodeEvent(std::string_view json);
// The same into *event, all of whose fields it sets; its strings keep their
// capacity, so a caller that reuses one Event for many decodes stops
// allocating once they have grown. After an error *event holds no useful
// record.
Error DecodeEventInto(std::string_view json, Event* event);

// ---- The field table -------------------------------------------------------

enum class FieldKind : uint8_t { kInt64, kInt32, kFloat32, kText };

// One of the seventeen serialised fields. Exactly one of the member pointers
// is set, the one that matches kind.
struct FieldInfo {
  std::string_view key;   // JSON and Avro map key
  std::string_view name;  // field name, for messages
  FieldKind kind;
  int64_t Event::*i64 = nullptr;
  int32_t Event::*i32 = nullptr;
  float Event::*f32 = nullptr;
  std::string Event::*text = nullptr;
};

inline constexpr int kFieldCount = 17;

// The serialised fields in declaration order (the order of the text form).
inline constexpr std::array<FieldInfo, kFieldCount> kFields{{
    {"aa", "DateTime", FieldKind::kInt64, &Event::DateTime},
    {"ab", "UserID", FieldKind::kInt64, &Event::UserID},
    {"ag", "RegionGeonameID", FieldKind::kInt64, &Event::RegionGeonameID},
    {"aj", "SiteID", FieldKind::kInt64, &Event::SiteID},
    {"ap", "ClientID", FieldKind::kInt64, &Event::ClientID},
    {"ad", "BrowserID", FieldKind::kInt32, nullptr, &Event::BrowserID},
    {"ae", "BrowserVersion", FieldKind::kInt32, nullptr, &Event::BrowserVersion},
    {"af", "EventType", FieldKind::kInt32, nullptr, &Event::EventType},
    {"ak", "OsID", FieldKind::kInt32, nullptr, &Event::OsID},
    {"al", "DeviceTypeID", FieldKind::kInt32, nullptr, &Event::DeviceTypeID},
    {"am", "DeviceID", FieldKind::kInt32, nullptr, &Event::DeviceID},
    {"an", "CostEUR", FieldKind::kFloat32, nullptr, nullptr, &Event::CostEUR},
    {"aq", "InternalCostEUR", FieldKind::kFloat32, nullptr, nullptr, &Event::InternalCostEUR},
    {"ar", "VerificationMethod", FieldKind::kInt32, nullptr, &Event::VerificationMethod},
    {"ah", "Country", FieldKind::kText, nullptr, nullptr, nullptr, &Event::Country},
    {"ai", "SiteHostname", FieldKind::kText, nullptr, nullptr, nullptr, &Event::SiteHostname},
    {"ao", "SessionID", FieldKind::kText, nullptr, nullptr, nullptr, &Event::SessionID},
}};

// "a 64-bit integer", "a 32-bit integer", "a 32-bit float" or "a string",
// for messages.
const char* DescribeKind(FieldKind kind);

// The index in kFields of the field whose key is exactly `key`, or -1.
int FieldIndexByKey(std::string_view key);

// The index of the field that `key` names: the exact key first, then one
// equal to it apart from letter case (Unicode simple folding, so the Kelvin
// sign matches "k"). -1 when none does.
int FieldIndexByJSONKey(std::string_view key);

}  // namespace kestrel::event
