// config::Value: construction and access of the immutable configuration tree.
//
// Lists and mappings hold their children behind shared pointers to const
// vectors, so copying a Value is cheap and a loaded tree can be read by any
// number of threads without synchronisation.

#include <utility>

#include "kit/config/settings.h"

namespace kestrel::config {

namespace {
const std::vector<Value>& emptyItems() {
  static const std::vector<Value> empty;
  return empty;
}
const std::vector<std::pair<std::string, Value>>& emptyMembers() {
  static const std::vector<std::pair<std::string, Value>> empty;
  return empty;
}
}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}

Value Value::Float(double d) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.float_ = d;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Map(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::kMap;
  v.members_ = std::make_shared<const std::vector<std::pair<std::string, Value>>>(std::move(members));
  return v;
}

const std::vector<Value>& Value::Items() const { return kind_ == Kind::kList && items_ ? *items_ : emptyItems(); }

const std::vector<std::pair<std::string, Value>>& Value::Members() const {
  return kind_ == Kind::kMap && members_ ? *members_ : emptyMembers();
}

}  // namespace kestrel::config
