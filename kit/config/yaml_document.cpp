// Reading a YAML document into the configuration tree (see yaml_document.h).

#include "kit/config/yaml_document.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::config {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// An alias inside the node its anchor names makes the parsed graph cyclic,
// and aliases of aliases multiply: the copy into the tree is bounded in
// depth and in size, far beyond any real configuration.
constexpr int kMaxDepth = 100;
constexpr size_t kMaxValues = 1'000'000;

// One Budget is shared by the whole recursion of fromNode. values counts visits, so a node reached
// through several aliases counts again each time; exceeded stays set once raised.
struct Budget {
  size_t values = 0;
  bool exceeded = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?[0-9]+ read in base 10, 0o[0-7]+ and 0x[0-9a-fA-F]+.
bool resolveInt(std::string_view s, Value* out) {
  // A sign and a base prefix exclude each other: -0x1F goes into the sign branch, fails at x in
  // base 10 and ends up as text.
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty()) return false;
  // from_chars would stop at the first foreign character and still succeed, so the whole text is
  // checked first.
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  (void)end;
  if (ec != std::errc()) return false;  // too large: read on as a float or text
  // The magnitude may reach 2^63 only with a minus sign. There 0 - n wraps to 2^63 in uint64_t,
  // and the cast yields INT64_MIN.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg ? n > kLimit : n >= kLimit) return false;
  *out = Value::Int(neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n));
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan.
bool resolveFloat(std::string_view s, Value* out) {
  // The sign is taken off and applied again at the end, because from_chars rejects a leading plus.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = Value::Float(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  // Tested on s, not body, so a signed -.nan does not match and ends as text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = Value::Float(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  // The form is checked by hand because from_chars also takes words such as "inf", which YAML
  // treats as text. One side of the point may be empty, not both: "5." and ".5" pass, "." does
  // not.
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) i++, intDigits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && isDigit(body[i])) i++, fracDigits++;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) i++;
    size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  // Anything left over makes it text: 10h stops at h, 1.2.3 at the second point.
  if (i != body.size()) return false;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  (void)end;
  // from_chars leaves d untouched when out of range; strtod supplies the limit value, so 1e999
  // becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    d = std::strtod(std::string(body).c_str(), nullptr);  // inf or a denormal/zero
  } else if (ec != std::errc()) {
    return false;
  }
  *out = Value::Float(neg ? -d : d);
  return true;
}

Value resolveTagged(const std::string& tag, const std::string& text) {
  // yaml-cpp tags an untagged plain scalar "?", which leaves its type to be found from the
  // spelling. A core tag whose text does not fit, as in "!!int abc", falls through to the text at
  // the end.
  if (tag == "?" || tag.empty()) return ResolvePlainScalar(text);
  if (tag.compare(0, kCoreTag.size(), kCoreTag) == 0) {
    std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
    Value v;
    if (kind == "null") return Value();
    if (kind == "bool") {
      v = ResolvePlainScalar(text);
      if (v.kind() == Value::Kind::kBool) return v;
    } else if (kind == "int") {
      if (resolveInt(text, &v)) return v;
    } else if (kind == "float") {
      // "!!float 3" must give the Float 3.0; the integer reader goes first because it also knows
      // the 0x and 0o forms.
      if (resolveInt(text, &v)) return Value::Float(static_cast<double>(v.AsInt()));
      if (resolveFloat(text, &v)) return v;
    }
  }
  // Quoted and block scalars ("!"), !!str, and every other tag: text.
  return Value::String(text);
}

Value fromNode(const YAML::Node& node, int depth, Budget* budget) {
  // exceeded is tested first, so after one overrun the remaining siblings return at once instead
  // of expanding further. The root has depth 0, and a cycle through an alias ends at depth 101.
  // The Null returned here goes nowhere: ParseYamlDocument drops the tree when the flag is set.
  if (budget->exceeded || depth > kMaxDepth || ++budget->values > kMaxValues) {
    budget->exceeded = true;
    return Value();
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return resolveTagged(node.Tag(), node.Scalar());
    case YAML::NodeType::Sequence: {
      std::vector<Value> items;
      items.reserve(node.size());
      for (const YAML::Node& item : node) items.push_back(fromNode(item, depth + 1, budget));
      return Value::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, Value>> members;
      members.reserve(node.size());
      for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar() && !key.IsNull()) continue;  // complex keys name nothing
        // Folded before the comparison, so Port and port are duplicates. A skipped duplicate's
        // value is not copied and costs no budget.
        std::string name = LowerAscii(key.Scalar());
        bool duplicate = false;
        for (const auto& m : members) duplicate = duplicate || m.first == name;
        if (duplicate) continue;  // the first of equal keys wins
        members.emplace_back(std::move(name), fromNode(entry.second, depth + 1, budget));
      }
      return Value::Map(std::move(members));
    }
    default: return Value();
  }
}

}  // namespace

// Changes A to Z only, whatever the locale; the bytes of non-ASCII UTF-8 letters pass through
// unchanged.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The order matters: integers are tried before floats because 8080 fits both forms, and an integer
// beyond int64_t, such as 9223372036854775808, fails the first and becomes a Float.
Value ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  Value v;
  if (resolveInt(s, &v) || resolveFloat(s, &v)) return v;
  return Value::String(std::string(s));
}

// Rebuilds lists and mappings with folded keys and the same rule for duplicates as fromNode:
// {Name: 1, name: 2} becomes {name: 1}. The input is not changed.
Value LowerKeys(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList: {
      std::vector<Value> items;
      items.reserve(v.Items().size());
      for (const Value& item : v.Items()) items.push_back(LowerKeys(item));
      return Value::List(std::move(items));
    }
    case Value::Kind::kMap: {
      std::vector<std::pair<std::string, Value>> members;
      members.reserve(v.Members().size());
      for (const auto& [key, child] : v.Members()) {
        std::string name = LowerAscii(key);
        bool duplicate = false;
        for (const auto& m : members) duplicate = duplicate || m.first == name;
        if (!duplicate) members.emplace_back(std::move(name), LowerKeys(child));
      }
      return Value::Map(std::move(members));
    }
    default: return v;
  }
}

namespace {

// The parser's message, less the piece of the offending scalar that two of
// yaml-cpp's messages quote (a bad escape, a bad code point): that scalar
// may be a password, and the position is enough to find the fault.
std::string parseErrorText(const YAML::Exception& e) {
  for (std::string_view quoting : {YAML::ErrorMsg::INVALID_ESCAPE, YAML::ErrorMsg::INVALID_UNICODE}) {
    if (!std::string_view(e.msg).starts_with(quoting)) continue;
    // Cuts the trailing ": " after which the parser's message quotes the scalar.
    const std::string_view kind = quoting.substr(0, quoting.find_last_not_of(": ") + 1);
    return "yaml-cpp: error at line " + std::to_string(e.mark.line + 1) + ", column " +
           std::to_string(e.mark.column + 1) + ": " + std::string(kind);
  }
  return e.what();
}

}  // namespace

Result<Value> ParseYamlDocument(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(parseErrorText(e));
  }
  // An empty document has a null root and counts as a mapping without keys, not as an error.
  if (!root.IsMap() && !root.IsNull() && root.IsDefined()) {
    const YAML::Mark mark = root.Mark();
    return Error("yaml-cpp: error at line " + std::to_string(mark.line + 1) + ", column " +
                 std::to_string(mark.column + 1) + ": the top level of the document is not a mapping");
  }
  if (!root.IsMap()) return Value::Map({});
  try {
    Budget budget;
    Value tree = fromNode(root, 0, &budget);
    if (budget.exceeded) {
      return Error("the document nests deeper than " + std::to_string(kMaxDepth) + " levels or holds more than " +
                   std::to_string(kMaxValues) + " values (an alias inside its own anchor?)");
    }
    return tree;
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

}  // namespace kestrel::config
