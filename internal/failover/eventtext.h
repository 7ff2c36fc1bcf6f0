// The plain value form of an event used in the replay's error records: the
// field values in declaration order, separated by single blanks, in braces,
// closed by the fixed word "map[]", so that the records keep their
// established form:
//   {1700000000 7 0 0 0 0 0 0 0 0 0 0.1 0 0 FR example.org s1 map[]}
// Integers in decimal, texts as they are, floats in their shortest form
// that reads back to the same 32-bit value: plain below 1e6 and down to
// 1e-4, otherwise d.ddde±XX (at least two exponent digits).
#pragma once

#include <string>

#include "internal/event/event.h"

namespace kestrel::failover {

std::string EventValues(const event::Event& event);

// One 32-bit float in the form above (exposed for its tests).
void AppendPlainFloat(std::string* out, float f);

}  // namespace kestrel::failover
