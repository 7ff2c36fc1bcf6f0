// Reading the record's shape from the settings.
#include "internal/record/shape.h"

#include <limits>

namespace kestrel::record {

Shape Shape::Registry(uint32_t schemaId) {
  Shape s;
  s.framed_ = true;
  // Shifting out one byte at a time puts the id in big-endian order whatever the machine's own:
  // 0x01020304 gives the bytes 0, 1, 2, 3, 4.
  s.prefix_ = {0, static_cast<char>(schemaId >> 24), static_cast<char>(schemaId >> 16),
               static_cast<char>(schemaId >> 8), static_cast<char>(schemaId)};
  return s;
}

Result<Shape> Shape::New(const config::Settings& settings, std::string_view schemaText) {
  Shape s;
  const std::string format = settings.GetString("kafka.value_format");
  if (format == "registry") {
    const config::Value id = settings.Get("kafka.schema_id");
    // The kind is tested before the value is read, so a quoted "7" is refused, not converted.
    if (id.kind() != config::Value::Kind::kInt) {
      return Error("kafka.schema_id: must be the schema's registry id (an integer) when kafka.value_format is registry");
    }
    // Checked before the cast to uint32_t, which would turn -1 into 4294967295.
    if (id.AsInt() < 0 || id.AsInt() > std::numeric_limits<int32_t>::max()) {
      return Error("kafka.schema_id: " + std::to_string(id.AsInt()) + " is outside 0 to 2147483647");
    }
    // Replaces the whole shape, so it has to come before `key_` is set below; the other way round
    // the key would be lost.
    s = Registry(static_cast<uint32_t>(id.AsInt()));
  } else if (!format.empty() && format != "avro") {
    return Error("kafka.value_format: \"" + format + "\" is not avro or registry");
  }
  const std::string keyField = settings.GetString("kafka.key_field");
  if (!keyField.empty()) {
    Result<avro::KeyField> key = avro::KeyField::New(schemaText, keyField);
    if (!key) return Error::Wrap("kafka.key_field", key.error());
    s.key_.emplace(std::move(key).value());
  }
  return s;
}

void Shape::Frame(std::string_view datum, std::string* value) const {
  // Unframed, this assigns 0 bytes, which just empties the old value. `datum` must not point into
  // *value, which is overwritten here first.
  value->assign(prefix_.data(), FrameSize());
  value->append(datum);
}

}  // namespace kestrel::record
