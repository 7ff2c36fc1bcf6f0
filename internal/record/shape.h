// Shape: what a send makes of a buffered datum, made once at start-up and
// applied by the dispatcher and the replay at send time (the buffer always
// holds the bare datum): the value is the bare datum, or framed for
// schema-registry consumers (the byte 0, the schema's id as 4 bytes
// big-endian, then the datum); the record key is one field's value in its
// plain text form (avro/keyfield.h), or records carry no key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/avro/keyfield.h"
#include "kit/result/result.h"

namespace kestrel::record {

// Bytes before the datum in a registry-framed value.
inline constexpr size_t kFrameBytes = 5;

struct ShapeOptions {
  std::optional<uint32_t> registryId;  // framed with this schema id; none: the bare datum
  std::string keyField;                // the field whose value is the key; "": no key
};

class Shape {
 public:
  // The bare datum, no key.
  Shape() = default;

  // The shape of `options` for datums of the schema text. The error is the
  // key field's: the schema's record does not have it, or it has no plain
  // text form.
  static Result<Shape> New(const ShapeOptions& options, std::string_view schemaText);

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
