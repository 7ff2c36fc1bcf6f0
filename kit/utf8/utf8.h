// The one UTF-8 well-formedness check of the tree, shared by the JSON writers
// (kit/json) and the logfmt encoder (kit/logger). Header only and free of
// dependencies, so that the logger can use it without depending on anything.
//
// It says how long the sequence at a position is, or that none begins there;
// what to do with a byte that begins none (how many bytes one replacement
// stands for, whether U+FFFD itself passes) is each caller's rule.
#pragma once

#include <cstddef>

namespace kestrel::utf8 {

// Length (1 to 4) of the well-formed UTF-8 sequence at p (n > 0 bytes
// available), or 0 when the byte at p does not begin one: a continuation
// byte, an overlong form, a UTF-16 surrogate (U+D800..U+DFFF), a code point
// past U+10FFFF, or a sequence that the end of the n bytes cuts short. The
// second byte's range decides the overlong, surrogate and upper bounds at
// once, so no byte past the first invalid one is read.
inline std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace kestrel::utf8
