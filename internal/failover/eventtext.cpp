// The plain value form of an event.
#include "internal/failover/eventtext.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kestrel::failover {

// Turns an event into one line of text for error records. EventValues walks event::kFields in
// table order and reads the member that fits each field's kind. Floats go through
// AppendPlainFloat, which takes the shortest digits from std::to_chars and lays them out again in
// plain or exponent form.
void AppendPlainFloat(std::string* out, float f) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest digits that read back to f, as d.ddde±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out->push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view expText = s.substr(e + 1);
  const bool negExp = expText.front() == '-';
  // std::from_chars accepts no plus sign, so the sign is cut off here and applied after parsing.
  expText.remove_prefix(1);  // the sign
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (negExp) exp = -exp;

  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (nd > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out->push_back('0');
    out->append(std::to_string(a));
    return;
  }
  // Plain: dp digits before the point.
  const int dp = exp + 1;
  // For 0.00012 the digits are "12" and exp is -4, so dp is -3: a lone 0 precedes the point, then
  // come three zeros and "12".
  if (dp <= 0) {
    out->push_back('0');
  } else {
    // 100000 has one digit and dp 6, so zeros fill the remaining places.
    for (int i = 0; i < dp; ++i) out->push_back(i < nd ? digits[static_cast<size_t>(i)] : '0');
  }
  const int frac = nd - dp;
  if (frac > 0) {
    out->push_back('.');
    for (int i = 0; i < frac; ++i) {
      const int at = dp + i;
      out->push_back(at >= 0 ? digits[static_cast<size_t>(at)] : '0');
    }
  }
}

std::string EventValues(const event::Event& event) {
  std::string out = "{";
  for (const event::FieldInfo& f : event::kFields) {
    switch (f.kind) {
      case event::FieldKind::kInt64: out.append(std::to_string(event.*f.i64)); break;
      case event::FieldKind::kInt32: out.append(std::to_string(event.*f.i32)); break;
      case event::FieldKind::kFloat32: AppendPlainFloat(&out, event.*f.f32); break;
      case event::FieldKind::kText: out.append(event.*f.text); break;
    }
    // An empty text still gets its blank, so neighbouring blanks mark empty fields.
    out.push_back(' ');
  }
  out.append("map[]");
  out.push_back('}');
  return out;
}

}  // namespace kestrel::failover
