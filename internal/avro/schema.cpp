// The Avro schema parser and the encoder of default values.
#include "internal/avro/schema.h"

#include <array>
#include <set>

#include "internal/avro/binary.h"
#include "kit/json/text.h"

namespace kestrel::avro {

namespace {

using json::NumberStatus;

// Pairs a primitive's schema name with its Type, so one table serves lookups in both directions:
// findPrimitive goes from name to type, Schema::Describe from type to name.
struct Primitive {
  std::string_view name;
  Type type;
};

constexpr std::array<Primitive, 8> kPrimitives{{
    {"null", Type::kNull},
    {"boolean", Type::kBoolean},
    {"int", Type::kInt},
    {"long", Type::kLong},
    {"float", Type::kFloat},
    {"double", Type::kDouble},
    {"bytes", Type::kBytes},
    {"string", Type::kString},
}};

// The result points into the constant table, so it stays valid for the life of the program;
// nullptr means the name is not a primitive, and callers then try it as a named type or accept it
// as a new one.
const Primitive* findPrimitive(std::string_view name) {
  for (const Primitive& p : kPrimitives) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Records nested in defaults, or a recursive record whose default refers to
// itself, could otherwise recurse without end.
constexpr int kMaxDefaultDepth = kMaxJsonDepth;

// Goes through the JSON string writer so that a name taken from the schema text, whatever
// characters it holds, shows up escaped in an error message.
std::string quote(std::string_view s) {
  std::string out;
  json::AppendJSONString(&out, s);
  return out;
}

// Compares against ASCII ranges directly, so the locale plays no part. A digit is accepted
// anywhere but first: "a1" passes, "1a" and the empty string do not.
bool isValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Dot-separated names; the empty string (the null namespace) is allowed
// only where a namespace is meant.
bool isValidDottedName(std::string_view name) {
  size_t start = 0;
  // Each piece between dots must be a valid name by itself, so "a..b", ".a" and "a." all fail on
  // an empty piece. When no dot is left, npos as the length takes the rest of the string.
  for (;;) {
    size_t dot = name.find('.', start);
    if (!isValidName(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Error invalidName(std::string_view what, std::string_view name) {
  return Error("invalid " + std::string(what) + " " + quote(name) +
               ": a name starts with a letter or \"_\" and goes on with letters, digits or \"_\"");
}

// A JSON string of code points 0 to 255 (validated UTF-8) as the bytes it
// stands for; false if it holds a larger code point.
bool decodeByteString(std::string_view utf8, std::string* out) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out->push_back(static_cast<char>(b));
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      auto next = static_cast<unsigned char>(utf8[++i]);
      // The low bits of the lead byte become the top two bits of the result. For U+00FF, stored as
      // C3 BF: (0xC3 & 0x1F) << 6 is 192, 0xBF & 0x3F is 63, together 255.
      out->push_back(static_cast<char>(((b & 0x1F) << 6) | (next & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

Error mismatch(const Schema& schema, std::string_view expectation, const JsonNode& value) {
  return Error(schema.Describe() + " takes " + std::string(expectation) + ", not " + value.Abbreviated());
}

// Declared ahead because encodeRecord and encodeValue call each other.
Error encodeValue(const Schema& schema, const JsonNode& value, std::string* out, int depth);

Error encodeRecord(const Schema& schema, const JsonNode& value, std::string* out, int depth) {
  if (value.kind != JsonNode::Kind::kObject) return mismatch(schema, "an object", value);
  // Walks the schema's fields, not the object's members: an Avro record is its field values in
  // schema order with no names, so the order in which the default lists its members does not
  // matter.
  for (const Field& f : schema.fields) {
    const JsonNode* member = value.Find(f.name);
    if (member == nullptr && !f.hasDefault) {
      return Error(schema.Describe() + " needs a value for field " + quote(f.name) + ", which has no default");
    }
    // An absent member is encoded from the field's JSON default, not from its encodedDefault,
    // which may not be filled in yet. That is why SchemaParser::Finish can take the pending
    // defaults in any order. An Error converts to true when it holds a failure.
    if (Error e = encodeValue(*f.type, member ? *member : f.defaultValue, out, depth + 1)) {
      return Error::Wrap("field " + quote(f.name), e);
    }
  }
  return Error();
}

// Appends as it goes, so after an error *out can already hold the bytes of the parts that came
// before the failing one. Every nested value, including a union's branch, adds one to depth.
Error encodeValue(const Schema& schema, const JsonNode& value, std::string* out, int depth) {
  using Kind = JsonNode::Kind;
  if (depth > kMaxDefaultDepth)
    return Error("default nested deeper than " + std::to_string(kMaxDefaultDepth) + " levels");
  switch (schema.type) {
    case Type::kNull:
      if (value.kind != Kind::kNull) return mismatch(schema, "null", value);
      return Error();
    case Type::kBoolean:
      if (value.kind != Kind::kBool) return mismatch(schema, "true or false", value);
      out->push_back(value.boolean ? 1 : 0);
      return Error();
    case Type::kInt: {
      int32_t v = 0;
      // A JSON number is kept as its literal text and parsed here, because only the schema type
      // says which range and form it must have.
      if (value.kind != Kind::kNumber || json::ParseJSONInt32(value.text, &v) != NumberStatus::kOk) {
        return mismatch(schema, "an integer within 32 bits, without fraction or exponent", value);
      }
      // Avro writes int and long in the same variable-length form, so the 64-bit writer serves
      // both.
      AppendLong(out, v);
      return Error();
    }
    case Type::kLong: {
      int64_t v = 0;
      if (value.kind != Kind::kNumber || json::ParseJSONInt64(value.text, &v) != NumberStatus::kOk) {
        return mismatch(schema, "an integer within 64 bits, without fraction or exponent", value);
      }
      AppendLong(out, v);
      return Error();
    }
    case Type::kFloat: {
      float v = 0;
      if (value.kind != Kind::kNumber || json::ParseJSONFloat32(value.text, &v) != NumberStatus::kOk) {
        return mismatch(schema, "a number within the range of a 32-bit float", value);
      }
      AppendFloat(out, v);
      return Error();
    }
    case Type::kDouble: {
      double v = 0;
      if (value.kind != Kind::kNumber || json::ParseJSONFloat64(value.text, &v) != NumberStatus::kOk) {
        return mismatch(schema, "a number within the range of a 64-bit float", value);
      }
      AppendDouble(out, v);
      return Error();
    }
    case Type::kString:
      if (value.kind != Kind::kString) return mismatch(schema, "a string", value);
      AppendBytes(out, value.text);
      return Error();
    case Type::kBytes: {
      std::string bytes;
      if (value.kind != Kind::kString || !decodeByteString(value.text, &bytes)) {
        return mismatch(schema, "a string of code points 0 to 255", value);
      }
      AppendBytes(out, bytes);
      return Error();
    }
    case Type::kFixed: {
      std::string bytes;
      if (value.kind != Kind::kString || !decodeByteString(value.text, &bytes) ||
          static_cast<int64_t>(bytes.size()) != schema.size) {
        return mismatch(schema, "a string of " + std::to_string(schema.size) + " code points 0 to 255", value);
      }
      // A fixed has no length prefix, unlike bytes and string, since a reader knows the size from
      // the schema.
      out->append(bytes);
      return Error();
    }
    case Type::kEnum:
      if (value.kind == Kind::kString) {
        // An enum value is written as the position of its symbol: with symbols A, B, C the default
        // "C" becomes 2. An unknown symbol, or a value that is not a string, falls through to the
        // mismatch below.
        for (size_t i = 0; i < schema.symbols.size(); ++i) {
          if (schema.symbols[i] == value.text) {
            AppendLong(out, static_cast<int64_t>(i));
            return Error();
          }
        }
      }
      return mismatch(schema, "one of its symbols", value);
    case Type::kArray:
      if (value.kind != Kind::kArray) return mismatch(schema, "an array", value);
      // Items go out as one block: a positive count, the items, then a count of 0 as the end mark.
      // The longs [1, 2] are written as 2, 1, 2, 0. An empty array must skip the block and write
      // just the end mark, as a second 0 would be read as the start of the next value.
      if (!value.items.empty()) {
        AppendLong(out, static_cast<int64_t>(value.items.size()));
        for (size_t i = 0; i < value.items.size(); ++i) {
          if (Error e = encodeValue(*schema.items, value.items[i], out, depth + 1)) {
            return Error::Wrap("item " + std::to_string(i), e);
          }
        }
      }
      AppendLong(out, 0);
      return Error();
    case Type::kMap:
      if (value.kind != Kind::kObject) return mismatch(schema, "an object", value);
      // Same block layout as an array, with each value preceded by its key as a string.
      if (!value.members.empty()) {
        AppendLong(out, static_cast<int64_t>(value.members.size()));
        for (const auto& [key, item] : value.members) {
          AppendBytes(out, key);
          if (Error e = encodeValue(*schema.items, item, out, depth + 1)) return Error::Wrap("key " + quote(key), e);
        }
      }
      AppendLong(out, 0);
      return Error();
    case Type::kUnion:
      // parseUnion accepts a union without branches, so this check is what keeps branches[0] from
      // being read out of bounds.
      if (schema.branches.empty()) return Error("an empty union has no values");
      out->push_back(0);  // branch index 0, as a long
      // Only the first branch is tried: for ["null", "string"] the default null is valid and "x"
      // is an error, even though the second branch would take it.
      if (Error e = encodeValue(*schema.branches[0], value, out, depth + 1)) {
        return Error::Wrap("a default of " + schema.Describe() + " is a value of its first type", e);
      }
      return Error();
    case Type::kRecord: return encodeRecord(schema, value, out, depth);
  }
  return Error("unknown type");
}

}  // namespace

// Named types are described by name alone, without going into their fields. This ends the
// recursion for a record that contains itself, as a cycle in the graph has to pass through a named
// type.
std::string Schema::Describe() const {
  switch (type) {
    case Type::kRecord: return "record " + quote(fullName);
    case Type::kEnum: return "enum " + quote(fullName);
    case Type::kFixed: return "fixed " + quote(fullName);
    case Type::kArray: return "array of " + items->Describe();
    case Type::kMap: return "map of " + items->Describe();
    case Type::kUnion: {
      std::string s = "union [";
      for (size_t i = 0; i < branches.size(); ++i) {
        if (i > 0) s += ", ";
        s += branches[i]->Describe();
      }
      return s + "]";
    }
    default:
      for (const Primitive& p : kPrimitives) {
        if (p.type == type) return quote(p.name);
      }
  }
  return "?";
}

Error EncodeDefault(const Schema& schema, const JsonNode& value, std::string* out) {
  return encodeValue(schema, value, out, 0);
}

// Walks the JSON tree of a schema and builds the nodes of a SchemaSet.
class SchemaParser {
 public:
  explicit SchemaParser(SchemaSet* set) : set_(set) {}

  // `ns` is the namespace of the enclosing definition, in which names without a dot are resolved.
  // The JSON string "null" names the null type, while a bare JSON null is not a schema and is
  // refused.
  Result<const Schema*> Parse(const JsonNode& node, const std::string& ns) {
    switch (node.kind) {
      case JsonNode::Kind::kString: return resolve(node.text, ns);
      case JsonNode::Kind::kArray: return parseUnion(node, ns);
      case JsonNode::Kind::kObject: return parseObject(node, ns);
      default:
        return Error(std::string("a schema is a JSON string, object or array, not ") +
                     (node.kind == JsonNode::Kind::kNull ? "null" : std::string("a ") + node.KindName()));
    }
  }

  // Encodes the fields' defaults, once every type they may refer to is
  // complete.
  Error Finish() {
    // Runs after the whole tree is parsed, because a default may be a value of a record that was
    // still missing fields when the default was read. Encoding it then would have produced too few
    // fields.
    for (const auto& [record, index] : pendingDefaults_) {
      Field& f = record->fields[index];
      if (Error e = EncodeDefault(*f.type, f.defaultValue, &f.encodedDefault)) {
        return Error::Wrap(record->Describe() + ", field " + quote(f.name) + ": invalid default", e);
      }
    }
    return Error();
  }

 private:
  Schema* make(Type type) {
    // Each node has its own allocation, so the pointers held by fields, branches and named_ stay
    // valid while the vector grows. SchemaSet lets this class reach nodes_ as a friend declared in
    // kestrel::avro, so the class cannot move into the unnamed namespace above.
    set_->nodes_.push_back(std::make_unique<Schema>());
    Schema* s = set_->nodes_.back().get();
    s->type = type;
    return s;
  }

  Result<const Schema*> primitive(Type type) {
    // The Type value is the index, which holds only while the eight primitives are the first eight
    // enumerators of Type. The node is made on first use and then shared by every reference.
    auto& slot = primitives_[static_cast<size_t>(type)];
    if (slot == nullptr) slot = make(type);
    return static_cast<const Schema*>(slot);
  }

  // A type name: a primitive, or a named type defined earlier. A name
  // without a dot is looked up in the enclosing namespace first, then in
  // the null namespace.
  Result<const Schema*> resolve(const std::string& name, const std::string& ns) {
    // Primitive names win before any namespace is considered; defineNamed refuses to redefine
    // them, so no named type can be hidden by this.
    if (const Primitive* p = findPrimitive(name)) return primitive(p->type);
    // Inside namespace "a.b", the name "C" is tried as "a.b.C" and then as "C". A name with a dot
    // is already full and goes straight to the second lookup. Types defined later in the text are
    // not found.
    if (name.find('.') == std::string::npos && !ns.empty()) {
      auto it = named_.find(ns + "." + name);
      if (it != named_.end()) return static_cast<const Schema*>(it->second);
    }
    auto it = named_.find(name);
    if (it != named_.end()) return static_cast<const Schema*>(it->second);
    return Error("unknown type " + quote(name));
  }

  Result<const Schema*> parseUnion(const JsonNode& node, const std::string& ns) {
    Schema* u = make(Type::kUnion);
    std::set<std::string> seen;  // unnamed kinds and full names of named ones
    for (const JsonNode& item : node.items) {
      Result<const Schema*> branch = Parse(item, ns);
      if (!branch) return Error::Wrap("in a union", branch.error());
      const Schema* b = *branch;
      // Checked on the parsed branch; as names are given only to records, enums and fixed types, a
      // union can get here only when written in place.
      if (b->type == Type::kUnion) return Error("a union cannot directly contain another union");
      // Unnamed branches must differ in kind, named ones in full name.
      std::string identity =
          b->fullName.empty() ? "kind " + std::to_string(static_cast<int>(b->type)) : "name " + b->fullName;
      // Two arrays clash even when their items differ, since both have the same kind, whereas two
      // records with different full names do not. The "kind " and "name " prefixes keep the two
      // sorts of identity apart.
      if (!seen.insert(identity).second) return Error("a union contains " + b->Describe() + " twice");
      u->branches.push_back(b);
    }
    return static_cast<const Schema*>(u);
  }

  Result<const Schema*> parseObject(const JsonNode& node, const std::string& ns) {
    const JsonNode* typeNode = node.Find("type");
    if (typeNode == nullptr || typeNode->kind != JsonNode::Kind::kString) {
      return Error("a schema object needs a \"type\" string, in " + node.Abbreviated());
    }
    const std::string& type = typeNode->text;
    // Returns the shared primitive node, so other attributes of the object, such as a logicalType,
    // leave no trace in the parsed schema.
    if (const Primitive* p = findPrimitive(type)) return primitive(p->type);
    if (type == "record" || type == "error") return parseRecord(node, ns);
    if (type == "enum") return parseEnum(node, ns);
    if (type == "fixed") return parseFixed(node, ns);
    if (type == "array" || type == "map") {
      const char* attribute = type == "array" ? "items" : "values";
      const JsonNode* inner = node.Find(attribute);
      if (inner == nullptr) return Error("an " + type + " schema needs \"" + attribute + "\"");
      Result<const Schema*> item = Parse(*inner, ns);
      if (!item) return Error::Wrap(type == "array" ? "in array items" : "in map values", item.error());
      Schema* s = make(type == "array" ? Type::kArray : Type::kMap);
      s->items = *item;
      return static_cast<const Schema*>(s);
    }
    // {"type": "Name"} refers to a named type, as a bare "Name" would.
    if (Result<const Schema*> named = resolve(type, ns)) return named;
    return Error("unknown type " + quote(type));
  }

  // Creates and registers a named type. *innerNs receives the namespace
  // that its own references and nested definitions are resolved in.
  Result<Schema*> defineNamed(const JsonNode& node, Type type, const std::string& ns, std::string* innerNs) {
    const JsonNode* nameNode = node.Find("name");
    const char* kind = type == Type::kRecord ? "record" : type == Type::kEnum ? "enum" : "fixed";
    if (nameNode == nullptr || nameNode->kind != JsonNode::Kind::kString) {
      return Error(std::string("a ") + kind + " needs a \"name\" string");
    }
    const std::string& name = nameNode->text;
    std::string space = ns;
    std::string simple = name;
    // A name with a dot carries its own namespace, and a "namespace" attribute beside it is then
    // not looked at: "a.b.C" gives space "a.b" and simple name "C". Otherwise the attribute
    // applies, and without one the enclosing namespace.
    if (size_t dot = name.rfind('.'); dot != std::string::npos) {
      space = name.substr(0, dot);
      simple = name.substr(dot + 1);
      if (!isValidDottedName(name)) return invalidName("name", name);
    } else {
      if (!isValidName(name)) return invalidName("name", name);
      if (const JsonNode* nsNode = node.Find("namespace")) {
        if (nsNode->kind != JsonNode::Kind::kString)
          return Error("the \"namespace\" of " + quote(name) + " is not a string");
        space = nsNode->text;
        // An empty "namespace" is valid and puts the type in the null namespace, even inside a
        // definition that has another one.
        if (!space.empty() && !isValidDottedName(space)) return invalidName("namespace", space);
      }
    }
    if (findPrimitive(simple) != nullptr) return Error(quote(simple) + " is a primitive type and cannot be redefined");
    std::string fullName = space.empty() ? simple : space + "." + simple;
    if (named_.count(fullName)) return Error("type " + quote(fullName) + " is defined twice");
    if (Error e = checkAliases(node, quote(fullName))) return e;
    Schema* s = make(type);
    s->fullName = fullName;
    // Registered before the caller parses the fields, so that a record can refer to itself from
    // within them.
    named_[fullName] = s;
    *innerNs = space;
    return s;
  }

  // Aliases are checked for form only. They are not entered in named_, so a reference by an alias
  // does not resolve.
  static Error checkAliases(const JsonNode& node, const std::string& owner) {
    const JsonNode* aliases = node.Find("aliases");
    if (aliases == nullptr) return Error();
    if (aliases->kind != JsonNode::Kind::kArray) return Error("the \"aliases\" of " + owner + " are not an array");
    for (const JsonNode& a : aliases->items) {
      if (a.kind != JsonNode::Kind::kString || !isValidDottedName(a.text)) {
        return Error("the \"aliases\" of " + owner + " hold " + a.Abbreviated() + ", which is not a name");
      }
    }
    return Error();
  }

  Result<const Schema*> parseRecord(const JsonNode& node, const std::string& ns) {
    std::string inner;
    Result<Schema*> made = defineNamed(node, Type::kRecord, ns, &inner);
    if (!made) return made.error();
    Schema* record = *made;
    const JsonNode* fields = node.Find("fields");
    if (fields == nullptr || fields->kind != JsonNode::Kind::kArray) {
      return Error(record->Describe() + " needs a \"fields\" array");
    }
    // Fields are resolved in the record's own namespace, which can differ from the `ns` passed in.
    for (const JsonNode& f : fields->items) {
      if (Error e = parseField(record, f, inner)) return e;
    }
    return static_cast<const Schema*>(record);
  }

  Error parseField(Schema* record, const JsonNode& node, const std::string& ns) {
    if (node.kind != JsonNode::Kind::kObject) {
      return Error(record->Describe() + ": a field is a JSON object, not " + node.Abbreviated());
    }
    const JsonNode* nameNode = node.Find("name");
    if (nameNode == nullptr || nameNode->kind != JsonNode::Kind::kString) {
      return Error(record->Describe() + ": a field needs a \"name\" string, in " + node.Abbreviated());
    }
    const std::string& name = nameNode->text;
    std::string where = record->Describe() + ", field " + quote(name);
    if (!isValidName(name)) return Error::Wrap(where, invalidName("field name", name));
    for (const Field& other : record->fields) {
      if (other.name == name) return Error(record->Describe() + " has two fields named " + quote(name));
    }
    const JsonNode* typeNode = node.Find("type");
    if (typeNode == nullptr) return Error(where + ": the field needs a \"type\"");
    // The type may lead back to `record` itself, which at this point holds only the fields before
    // this one.
    Result<const Schema*> type = Parse(*typeNode, ns);
    if (!type) return Error::Wrap(where, type.error());
    // The sort order is validated but not stored in the Field.
    if (const JsonNode* order = node.Find("order")) {
      if (order->kind != JsonNode::Kind::kString ||
          (order->text != "ascending" && order->text != "descending" && order->text != "ignore")) {
        return Error(where + ": \"order\" is \"ascending\", \"descending\" or \"ignore\", not " + order->Abbreviated());
      }
    }
    if (Error e = checkAliases(node, where)) return e;
    Field field;
    field.name = name;
    field.type = *type;
    if (const JsonNode* def = node.Find("default")) {
      field.hasDefault = true;
      // A copy, since the JSON tree lives only until SchemaSet::Parse returns while the Field
      // lives on in the set.
      field.defaultValue = *def;
      // Taken before the push_back below, so the current size is the index this field is about to
      // get: the third field is recorded as 2.
      pendingDefaults_.emplace_back(record, record->fields.size());
    }
    record->fields.push_back(std::move(field));
    return Error();
  }

  Result<const Schema*> parseEnum(const JsonNode& node, const std::string& ns) {
    std::string inner;
    Result<Schema*> made = defineNamed(node, Type::kEnum, ns, &inner);
    if (!made) return made.error();
    Schema* e = *made;
    const JsonNode* symbols = node.Find("symbols");
    if (symbols == nullptr || symbols->kind != JsonNode::Kind::kArray) {
      return Error(e->Describe() + " needs a \"symbols\" array");
    }
    for (const JsonNode& s : symbols->items) {
      if (s.kind != JsonNode::Kind::kString || !isValidName(s.text)) {
        return Error(e->Describe() + ": invalid symbol " + s.Abbreviated());
      }
      for (const std::string& other : e->symbols) {
        if (other == s.text) return Error(e->Describe() + ": duplicate symbol " + quote(s.text));
      }
      e->symbols.push_back(s.text);
    }
    // An enum's own default can be checked at once, as it depends on nothing but the symbols just
    // read. Encoding it is merely the test that it is one of them; the bytes are dropped.
    if (const JsonNode* def = node.Find("default")) {
      std::string ignored;
      if (Error err = EncodeDefault(*e, *def, &ignored)) return Error::Wrap(e->Describe() + ": invalid default", err);
    }
    return static_cast<const Schema*>(e);
  }

  Result<const Schema*> parseFixed(const JsonNode& node, const std::string& ns) {
    std::string inner;
    Result<Schema*> made = defineNamed(node, Type::kFixed, ns, &inner);
    if (!made) return made.error();
    Schema* f = *made;
    const JsonNode* size = node.Find("size");
    int32_t n = -1;
    // The kind is tested before the text is parsed, and a size of 0 is accepted.
    if (size == nullptr || size->kind != JsonNode::Kind::kNumber ||
        json::ParseJSONInt32(size->text, &n) != NumberStatus::kOk || n < 0) {
      return Error(f->Describe() + " needs a \"size\" that is a non-negative integer");
    }
    f->size = n;
    return static_cast<const Schema*>(f);
  }

  // Not owned: the set must outlive the parser, which writes its nodes into it.
  SchemaSet* set_;
  std::map<std::string, Schema*> named_;                     // by full name
  std::array<Schema*, 8> primitives_{};                      // shared primitive nodes, by Type
  // Holds an index and not a Field pointer, because record->fields may reallocate as later fields
  // are added.
  std::vector<std::pair<Schema*, size_t>> pendingDefaults_;  // (record, field index)
};

// The root starts in the null namespace. root_ is set last, after the defaults have been encoded,
// so a caller gets either a complete set or an error; on an error the set and the nodes made so
// far are freed here. Returning the set moves just its owning pointer, so the links between nodes
// stay valid.
Result<std::unique_ptr<SchemaSet>> SchemaSet::Parse(std::string_view text) {
  Result<JsonNode> json = ParseJson(text);
  if (!json) return json.error();
  auto set = std::make_unique<SchemaSet>();
  SchemaParser parser(set.get());
  Result<const Schema*> root = parser.Parse(*json, "");
  if (!root) return root.error();
  if (Error e = parser.Finish()) return e;
  set->root_ = *root;
  return set;
}

}  // namespace kestrel::avro
