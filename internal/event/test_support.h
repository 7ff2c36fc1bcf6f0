// Random event values for the tests of the event record and of its Avro
// encoding (header only, tests only).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace kestrel::event::testing {

// Any finite float, drawn from all bit patterns (subnormals, -0 and the
// extremes included), so that every exact form is exercised.
inline float RandomFloat(std::mt19937_64& rng) {
  for (;;) {
    const auto bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) return f;
  }
}

}  // namespace kestrel::event::testing
