// Builds a JsonNode tree with RapidJSON's SAX reader.
#include "internal/avro/json_tree.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cctype>

#include "kit/json/text.h"

namespace kestrel::avro {

// Turns JSON text into a JsonNode tree and prints nodes back in short form for messages. ParseJson
// lets RapidJSON's reader drive a TreeBuilder, which puts each value straight into its final place
// in the tree and keeps a stack of the containers still open. A handler that returns false stops
// the reader; the builder keeps the reason, and ParseJson joins it with the offset into the Error.
JsonNode::JsonNode() = default;

namespace {

// In bytes. writeCompact uses it to stop early and Abbreviated to cut, so a cut text is 123 bytes
// long with its dots.
constexpr size_t kAbbreviation = 120;

// The iterative parser keeps deep input off the call stack; numbers stay
// text; strings must be valid UTF-8.
constexpr unsigned kFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// The reader checks the grammar before it calls a handler, and the methods rely on that: Key comes
// only inside an object, each key is followed by one value, and ends match starts.
class TreeBuilder {
 public:
  explicit TreeBuilder(JsonNode* root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool Null() { return add(JsonNode{}); }
  bool Bool(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = b;
    return add(std::move(n));
  }
  bool Int(int) { return false; }  // numbers arrive through RawNumber only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Gets the number's characters unconverted because of kParseNumbersAsStringsFlag, so 0.10 stays
  // "0.10".
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return add(leaf(JsonNode::Kind::kNumber, str, length));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return add(leaf(JsonNode::Kind::kString, str, length));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    JsonNode* object = open_.back();
    std::string_view key(str, length);
    if (object->Find(key) != nullptr) {
      error_ = "duplicate key \"" + std::string(key) + "\" in a JSON object";
      return false;
    }
    // The member is added with a null value, which slot() hands out when the value itself arrives.
    object->members.emplace_back(std::string(key), JsonNode{});
    return true;
  }
  bool StartObject() { return start(JsonNode::Kind::kObject); }
  bool StartArray() { return start(JsonNode::Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  static JsonNode leaf(JsonNode::Kind kind, const char* str, size_t length) {
    JsonNode n;
    n.kind = kind;
    // Copies by length, since the reader's buffer is not kept after the call and a string may
    // contain an escaped NUL.
    n.text.assign(str, length);
    return n;
  }

  // The slot the next value goes into.
  JsonNode* slot() {
    // For {"a":[1,2]} the object goes into the root, the array into the value of member "a", and 1
    // and 2 into new items of that array.
    if (open_.empty()) return root_;
    JsonNode* parent = open_.back();
    if (parent->kind == JsonNode::Kind::kObject) return &parent->members.back().second;
    parent->items.emplace_back();
    return &parent->items.back();
  }

  bool add(JsonNode n) {
    *slot() = std::move(n);
    return true;
  }

  bool start(JsonNode::Kind kind) {
    // Checked before slot() so that a refused container adds nothing to the tree. With 200
    // containers open, the 201st is refused.
    if (static_cast<int>(open_.size()) >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    JsonNode* n = slot();
    n->kind = kind;
    open_.push_back(n);
    return true;
  }

  bool end() {
    open_.pop_back();
    return true;
  }

  JsonNode* root_;
  // The containers being filled, innermost last. Pointers stay valid: a
  // container's vector only grows while it is innermost.
  std::vector<JsonNode*> open_;
  // Empty unless a handler refused the input.
  std::string error_;
};

// Recurses once per nesting level, which kMaxJsonDepth bounds for parsed trees. An early return
// leaves brackets unclosed; that does no harm, as Abbreviated then cuts the text anyway.
void writeCompact(const JsonNode& n, std::string* out) {
  switch (n.kind) {
    case JsonNode::Kind::kNull: out->append("null"); break;
    case JsonNode::Kind::kBool: out->append(n.boolean ? "true" : "false"); break;
    case JsonNode::Kind::kNumber: out->append(n.text); break;
    case JsonNode::Kind::kString: json::AppendJSONString(out, n.text); break;
    case JsonNode::Kind::kArray: {
      // The first item is preceded by the opening bracket and later ones by a comma. An empty
      // array never enters the loop, so both brackets are written after it.
      char sep = '[';
      for (const JsonNode& item : n.items) {
        out->push_back(sep);
        sep = ',';
        writeCompact(item, out);
        // The size is that of the whole output, so each enclosing level returns at its own check
        // too.
        if (out->size() > kAbbreviation) return;
      }
      out->append(n.items.empty() ? "[]" : "]");
      break;
    }
    case JsonNode::Kind::kObject: {
      char sep = '{';
      for (const auto& [key, value] : n.members) {
        out->push_back(sep);
        sep = ',';
        json::AppendJSONString(out, key);
        out->push_back(':');
        writeCompact(value, out);
        if (out->size() > kAbbreviation) return;
      }
      out->append(n.members.empty() ? "{}" : "}");
      break;
    }
  }
}

}  // namespace

const JsonNode* JsonNode::Find(std::string_view key) const {
  // A linear search. Nodes that are not objects have no members and give nullptr.
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string JsonNode::Abbreviated() const {
  std::string out;
  writeCompact(*this, &out);
  // A text of exactly 120 bytes is kept whole.
  if (out.size() > kAbbreviation) {
    out.resize(kAbbreviation);
    out.append("...");
  }
  return out;
}

const char* JsonNode::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "";
}

Result<JsonNode> ParseJson(std::string_view text) {
  JsonNode root;
  TreeBuilder builder(&root);
  rapidjson::Reader reader;
  rapidjson::MemoryStream bytes(text.data(), text.size());
  // The memory stream carries its length, so `text` needs no terminating NUL. The wrapper skips a
  // UTF-8 byte order mark at the start.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    // A termination error only says that a handler returned false; the builder's message says why.
    std::string what = result.Code() == rapidjson::kParseErrorTermination && !builder.error().empty()
                           ? builder.error()
                           : rapidjson::GetParseError_En(result.Code());
    // Fits RapidJSON's sentence into the message: "Invalid value." becomes "invalid value" after
    // the offset.
    if (!what.empty() && what.back() == '.') what.pop_back();
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return Error("invalid JSON at offset " + std::to_string(result.Offset()) + ": " + what);
  }
  // A NUL byte reads as the end of input; anything after it is not JSON.
  if (stream.Tell() != text.size()) {
    return Error("invalid JSON at offset " + std::to_string(stream.Tell()) + ": unexpected NUL byte");
  }
  return root;
}

}  // namespace kestrel::avro
