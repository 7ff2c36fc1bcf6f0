// The record's shape: the frame and the key.
#include "internal/record/shape.h"

namespace kestrel::record {

// Builds the five bytes before a datum once, so that Frame only copies them; each cast keeps the
// low byte of its shift, and id 42 gives 00 00 00 00 2a.
Shape Shape::Registry(uint32_t schemaId) {
  Shape s;
  s.framed_ = true;
  s.prefix_ = {0, static_cast<char>(schemaId >> 24), static_cast<char>(schemaId >> 16),
               static_cast<char>(schemaId >> 8), static_cast<char>(schemaId)};
  return s;
}

Result<Shape> Shape::New(const ShapeOptions& options, std::string_view schemaText) {
  Shape s = options.registryId ? Registry(*options.registryId) : Shape();
  if (!options.keyField.empty()) {
    Result<avro::KeyField> key = avro::KeyField::New(schemaText, options.keyField);
    if (!key) return key.error();
    s.key_.emplace(std::move(key).value());
  }
  return s;
}

void Shape::Frame(std::string_view datum, std::string* value) const {
  // Assign drops what the last send left; an unframed shape copies 0 bytes of the prefix.
  value->assign(prefix_.data(), FrameSize());
  value->append(datum);
}

}  // namespace kestrel::record
