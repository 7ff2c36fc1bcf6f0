// Skipping and decoding Avro binary values for the record key.
#include "internal/avro/keyfield.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "internal/event/event.h"
#include "kit/json/text.h"

namespace kestrel::avro {

namespace {

// A read position in a datum; every read checks the bounds and a failed one
// leaves `ok` false for good.
struct Cursor {
  // Not owned: the views that Take returns point into these bytes.
  std::string_view in;
  // Never passes in.size(), so the subtraction in Take cannot wrap.
  size_t at = 0;
  bool ok = true;

  // Seven bits per byte, lowest group first, the high bit meaning that more follow: AC 02 is 44 +
  // (2 << 7) = 300. Input that ends early, or a tenth byte that still has the high bit set, fails
  // and gives 0.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) break;
      const auto b = static_cast<uint8_t>(in[at++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // Maps 0, 1, 2, 3 to 0, -1, 1, -2. A failed read also gives 0, so a caller must look at ok to
  // tell it from a real zero.
  int64_t Zigzag() {
    const uint64_t u = Varint();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  std::string_view Take(uint64_t n) {
    // Comparing n with what is left, and not at + n with the size, keeps a huge n from overflowing
    // the sum.
    if (!ok || n > in.size() - at) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(at, n);
    at += n;
    return s;
  }
  // Built byte by byte, so the host's byte order does not matter: 00 00 80 3f gives 0x3f800000. At
  // most 8 bytes fit; a failed Take gives 0.
  uint64_t LittleEndian(int bytes) {
    const std::string_view s = Take(static_cast<uint64_t>(bytes));
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s[i])) << (8 * i);
    return v;
  }
  // An empty string is a valid result, so only ok tells it from a failure.
  std::string_view LengthPrefixed() {
    const int64_t n = Zigzag();
    if (n < 0) ok = false;
    return ok ? Take(static_cast<uint64_t>(n)) : std::string_view();
  }
};

void skip(const Schema& s, Cursor& c);

// Arrays and maps: blocks of items, a negative count followed by the
// block's size in bytes, a zero count at the end.
void skipBlocks(const Schema& s, Cursor& c, bool map) {
  while (c.ok) {
    int64_t count = c.Zigzag();
    // A failed count also reads as 0 and ends the loop here, with ok already false.
    if (count == 0) return;
    if (count < 0) {
      const int64_t bytes = c.Zigzag();
      // A negative size must clear ok before Take, which then refuses; a count of -3 with size 24
      // jumps 24 bytes without walking the three items.
      if (bytes < 0) c.ok = false;
      c.Take(static_cast<uint64_t>(bytes));
      continue;
    }
    for (int64_t i = 0; i < count && c.ok; ++i) {
      // A map entry is a string key followed by its value, and s.items is the schema of that
      // value.
      if (map) c.LengthPrefixed();
      skip(*s.items, c);
    }
  }
}

void skip(const Schema& s, Cursor& c) {
  switch (s.type) {
    case Type::kNull: return;
    case Type::kBoolean: c.Take(1); return;
    // The value is thrown away, so its length is all that matters: no zigzag decoding, and no
    // check of an enum index.
    case Type::kInt:
    case Type::kLong:
    case Type::kEnum: c.Varint(); return;
    case Type::kFloat: c.Take(4); return;
    case Type::kDouble: c.Take(8); return;
    case Type::kBytes:
    case Type::kString: c.LengthPrefixed(); return;
    case Type::kFixed: c.Take(static_cast<uint64_t>(s.size)); return;
    case Type::kRecord:
      // A record's fields lie back to back without tags, so they can only be passed in schema
      // order.
      for (const Field& f : s.fields) {
        if (!c.ok) return;
        skip(*f.type, c);
      }
      return;
    case Type::kArray: skipBlocks(s, c, false); return;
    case Type::kMap: skipBlocks(s, c, true); return;
    case Type::kUnion: {
      // The branch number decides how the following bytes are laid out, so one out of range ends
      // the walk.
      const int64_t branch = c.Zigzag();
      if (!c.ok || branch < 0 || static_cast<uint64_t>(branch) >= s.branches.size()) {
        c.ok = false;
        return;
      }
      skip(*s.branches[static_cast<size_t>(branch)], c);
      return;
    }
  }
}

// Decided from the schema alone, so New can refuse a field before any datum is read. One
// unsuitable branch rules out a whole union, but null passes, and Read returns false when it meets
// one.
bool hasTextForm(const Schema& s) {
  switch (s.type) {
    case Type::kRecord:
    case Type::kArray:
    case Type::kMap: return false;
    case Type::kUnion:
      for (const Schema* b : s.branches) {
        if (!hasTextForm(*b)) return false;
      }
      return true;
    default: return true;
  }
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, at
// most 24 characters, so the buffer suffices.
void appendDouble(std::string* out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out->append(buf, r.ptr);
}

}  // namespace

Result<KeyField> KeyField::New(std::string_view schemaText, std::string_view name) {
  Result<std::unique_ptr<SchemaSet>> parsed = SchemaSet::Parse(schemaText);
  if (!parsed) return parsed.error();
  // The Schema pointers collected below point into this set, so the KeyField must keep it alive
  // along with them.
  std::shared_ptr<const SchemaSet> schema = std::move(parsed).value();
  const Schema& root = schema->Root();
  if (root.type != Type::kRecord) return Error("the schema's type is " + root.Describe() + ", not a record");
  std::vector<const Schema*> before;
  for (const Field& f : root.fields) {
    if (f.name != name) {
      // Collects the types Read has to skip: for the key "ah" in a record of aa, ad, ah these are
      // the types of aa and ad.
      before.push_back(f.type);
      continue;
    }
    if (!hasTextForm(*f.type)) {
      return Error("field \"" + f.name + "\" is of type " + f.type->Describe() + ", which has no plain text form");
    }
    return KeyField(Token{}, std::move(schema), std::move(before), f.type, event::FieldIndexByKey(name));
  }
  return Error("the schema's record has no field \"" + std::string(name) + "\"");
}

KeyField::KeyField(Token, std::shared_ptr<const SchemaSet> schema, std::vector<const Schema*> before,
                   const Schema* field, int eventField)
    : schema_(std::move(schema)), before_(std::move(before)), field_(field), eventField_(eventField) {}

// Returns false for a null value and for a datum that is cut short or malformed up to the field;
// bytes after it are not examined. The key may point into the datum, *scratch or this object's
// schema, so it is good only while those stay unchanged.
bool KeyField::Read(std::string_view datum, std::string* scratch, std::string_view* key) const {
  Cursor c{datum};
  for (const Schema* s : before_) {
    skip(*s, c);
    if (!c.ok) return false;
  }
  const Schema* s = field_;
  if (s->type == Type::kUnion) {
    const int64_t branch = c.Zigzag();
    if (!c.ok || branch < 0 || static_cast<uint64_t>(branch) >= s->branches.size()) return false;
    s = s->branches[static_cast<size_t>(branch)];
  }
  // The event's own kind decides the form of a number the codec widened or
  // narrowed (an int written as double, a float as long): the value is the
  // event's exactly, so converting back is exact.
  const event::FieldKind* kind = eventField_ >= 0 ? &event::kFields[static_cast<size_t>(eventField_)].kind : nullptr;
  // A float event field stored as long 3 is formatted as a float, an integer one stored as double
  // 5.0 as the integer 5. Outside the event's fields the Avro type decides.
  auto number = [&](double asDouble, int64_t asLong, bool integral) {
    scratch->clear();
    if (kind && *kind == event::FieldKind::kFloat32) {
      json::AppendJSONFloat32(scratch, integral ? static_cast<float>(asLong) : static_cast<float>(asDouble));
    } else if (kind || integral) {
      json::AppendJSONInt(scratch, integral ? asLong : static_cast<int64_t>(asDouble));
    } else {
      appendDouble(scratch, asDouble);
    }
    *key = *scratch;
  };
  switch (s->type) {
    case Type::kNull: return false;
    case Type::kBoolean: {
      const std::string_view b = c.Take(1);
      if (!c.ok) return false;
      *key = b[0] ? "true" : "false";
      return true;
    }
    case Type::kInt:
    case Type::kLong: {
      const int64_t v = c.Zigzag();
      if (!c.ok) return false;
      number(0, v, true);
      return true;
    }
    case Type::kFloat: {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(c.LittleEndian(4)));
      if (!c.ok) return false;
      // Formatted as a float directly, since passing through double would turn 0.1 into
      // 0.10000000149011612.
      if (!kind) {
        scratch->clear();
        json::AppendJSONFloat32(scratch, f);
        *key = *scratch;
      } else {
        number(f, 0, false);
      }
      return true;
    }
    case Type::kDouble: {
      const double d = std::bit_cast<double>(c.LittleEndian(8));
      if (!c.ok) return false;
      number(d, 0, false);
      return true;
    }
    // The raw bytes, without quotes or escapes, viewed in the datum and not copied.
    case Type::kString:
    case Type::kBytes: {
      *key = c.LengthPrefixed();
      return c.ok;
    }
    case Type::kFixed: {
      *key = c.Take(static_cast<uint64_t>(s->size));
      return c.ok;
    }
    case Type::kEnum: {
      const int64_t i = c.Zigzag();
      // The index comes from the datum, so it is checked before it selects a symbol.
      if (!c.ok || i < 0 || static_cast<uint64_t>(i) >= s->symbols.size()) return false;
      *key = s->symbols[static_cast<size_t>(i)];
      return true;
    }
    // Records, arrays and maps were already refused by New.
    default: return false;
  }
}

}  // namespace kestrel::avro
