// Content codings of request bodies: reading a Content-Encoding value, and
// decoding a gzip or zstd body into a buffer capped at a size limit.
//
// Decoding streams: the output grows piece by piece and stops as soon as it
// passes the limit, so a body that inflates without end (a decompression
// bomb) costs at most the limit in memory, and the time it takes to produce
// that much. zstd's window, which a frame declares and the decoder must
// allocate, is bounded by the limit as well (but never below 8 MiB, the
// window of zstd's own levels up to 19, so that no ordinary frame is
// refused for it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::compress {

enum class Coding { kIdentity, kGzip, kZstd };

// The codings a client may name, for messages.
inline constexpr std::string_view kAcceptedCodings = "gzip or zstd (or none)";

// The coding a Content-Encoding value names: empty or "identity" is
// kIdentity, "gzip" (and its old alias "x-gzip") kGzip, "zstd" kZstd; letter
// case and blanks around the name do not matter. Anything else, a list of
// several codings included, is an error with code 415 whose text names the
// accepted codings.
Result<Coding> ParseCoding(std::string_view contentEncoding);

// Decodes bodies one after another on one thread, keeping the decoders'
// state (made at first need) from body to body.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `body` into *out, replacing what it held. Errors: code 413 when
  // the decoded body is longer than `limit` bytes (*out then holds at most
  // limit + 1 bytes); code 400 when `body` is not whole streams of its
  // coding: damaged, cut short, empty, or followed by bytes that are none.
  // Several gzip members, or zstd frames, one after another (as `cat a.gz
  // b.gz` makes them) decode as one body, their contents joined. kIdentity
  // copies the body, with the same limit.
  Error Decode(Coding coding, std::string_view body, std::size_t limit, std::string* out);

 private:
  struct Gzip;
  struct Zstd;
  std::unique_ptr<Gzip> gzip_;
  std::unique_ptr<Zstd> zstd_;
};

}  // namespace kestrel::compress
