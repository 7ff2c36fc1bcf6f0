// Shape: what a send makes of a buffered datum, read once from the settings
// and applied by the dispatcher and the replay at send time (the buffer
// always holds the bare datum):
//
//   kafka.value_format: avro       the value is the bare datum (the default)
//   kafka.value_format: registry   the value is framed for schema-registry
//   kafka.schema_id: 42            consumers: the byte 0, the id as 4 bytes
//                                  big-endian, then the datum
//   kafka.key_field: ab            the record key is that field's value in
//                                  its plain text form (avro/keyfield.h);
//                                  absent: records carry no key
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/avro/keyfield.h"
#include "kit/config/settings.h"
#include "kit/result/result.h"

namespace kestrel::record {

// The keys New reads.
inline constexpr std::string_view kSettingKeys[] = {"kafka.value_format", "kafka.schema_id", "kafka.key_field"};

// Bytes before the datum in a registry-framed value.
inline constexpr size_t kFrameBytes = 5;

class Shape {
 public:
  // The bare datum, no key.
  Shape() = default;

  // Reads kSettingKeys against the schema text. Each error starts with the
  // key it is about ("kafka.schema_id: ..."): an unknown format, a registry
  // format without a schema id or with one outside 0 to 2^31-1, a key field
  // the schema's record does not have or that has no plain text form.
  static Result<Shape> New(const config::Settings& settings, std::string_view schemaText);

  // The registry framing of a datum with id `schemaId`.
  static Shape Registry(uint32_t schemaId);

  // Bytes the value holds before the datum: 0, or kFrameBytes when framed.
  size_t FrameSize() const { return framed_ ? kFrameBytes : 0; }

  // Replaces *value with the value to send for `datum` (its capacity kept).
  void Frame(std::string_view datum, std::string* value) const;

  bool Keyed() const { return key_.has_value(); }
  // The key for `datum` (see avro::KeyField::Read); false: no key.
  bool Key(std::string_view datum, std::string* scratch, std::string_view* key) const {
    return key_ && key_->Read(datum, scratch, key);
  }

 private:
  bool framed_ = false;
  std::array<char, kFrameBytes> prefix_{};
  std::optional<avro::KeyField> key_;
};

}  // namespace kestrel::record
