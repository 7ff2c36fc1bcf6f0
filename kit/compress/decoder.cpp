// Decoding gzip (zlib) and zstd (libzstd) bodies into a capped buffer.
#include "kit/compress/decoder.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>

namespace kestrel::compress {
namespace {

// The first piece of output offered to a decoder; it doubles from there.
constexpr std::size_t kFirstPiece = 16 * 1024;
// The smallest zstd window bound: 2^23 bytes, the window of the levels a
// client uses (zstd's own level 19 included).
constexpr int kMinWindowLog = 23;

Error tooLarge(std::size_t limit) {
  return Error("the decoded body is larger than the limit of " + std::to_string(limit) + " bytes", 413);
}

Error damaged(std::string_view coding, std::string_view why) {
  return Error(std::string("the ") + std::string(coding) + " body is damaged: " + std::string(why), 400);
}

Error cutShort(std::string_view coding) {
  return Error(std::string("the ") + std::string(coding) + " body ends before its stream does", 400);
}

// Offers the decoder more room behind the `produced` bytes of *out: twice as
// much as there is, at least kFirstPiece (or four times the input, for the
// usual ratio of text), never more than limit + 1 bytes in all. False when
// *out already holds limit + 1 bytes: the body is too large.
bool grow(std::string* out, std::size_t produced, std::size_t limit, std::size_t inputSize) {
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  if (produced >= most) return false;
  const std::size_t first = std::max(kFirstPiece, inputSize <= most / 4 ? inputSize * 4 : most);
  const std::size_t size = std::min(produced == 0 ? first : (produced <= most / 2 ? produced * 2 : most), most);
  if (size > out->capacity()) {
    // A string grown in place may take twice what it is asked for; a new one
    // reserved at the size takes that size, so the cap holds for memory too.
    std::string bigger;
    bigger.reserve(size);
    bigger.assign(out->data(), produced);
    out->swap(bigger);
  }
  out->resize(size);
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<Coding> ParseCoding(std::string_view contentEncoding) {
  const std::string name = lower(trimmed(contentEncoding));
  if (name.empty() || name == "identity") return Coding::kIdentity;
  if (name == "gzip" || name == "x-gzip") return Coding::kGzip;
  if (name == "zstd") return Coding::kZstd;
  return Error("Content-Encoding \"" + std::string(contentEncoding) + "\" is not accepted: send the body in " +
                   std::string(kAcceptedCodings),
               415);
}

// zlib's inflate state, expecting the gzip wrapper only.
struct Decoder::Gzip {
  z_stream stream{};
  bool ready = false;

  ~Gzip() {
    if (ready) inflateEnd(&stream);
  }

  Error Decode(std::string_view body, std::size_t limit, std::string* out) {
    if (!ready) {
      if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Error("gzip decoder: out of memory");
      ready = true;
    } else if (inflateReset(&stream) != Z_OK) {
      return Error("gzip decoder: could not be reset");
    }
    // zlib takes a non-const pointer but only reads the input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = 0;
    std::size_t leftIn = body.size();
    std::size_t produced = 0;
    for (;;) {
      // avail_in and avail_out are 32-bit: larger spans go in slices.
      if (stream.avail_in == 0 && leftIn > 0) {
        stream.avail_in = static_cast<uInt>(std::min<std::size_t>(leftIn, std::numeric_limits<uInt>::max()));
        leftIn -= stream.avail_in;
      }
      if (produced == out->size() && !grow(out, produced, limit, body.size())) return tooLarge(limit);
      const std::size_t room = std::min<std::size_t>(out->size() - produced, std::numeric_limits<uInt>::max());
      stream.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
      stream.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&stream, Z_NO_FLUSH);
      produced += room - stream.avail_out;
      if (produced > limit) return tooLarge(limit);
      const bool inputLeft = stream.avail_in > 0 || leftIn > 0;
      if (rc == Z_STREAM_END) {
        if (!inputLeft) break;
        // Another member follows (or bytes that are none: its header check fails).
        if (inflateReset(&stream) != Z_OK) return Error("gzip decoder: could not be reset");
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && stream.avail_out == 0) continue;  // wants more room
      if (rc == Z_BUF_ERROR && !inputLeft) return cutShort("gzip");
      return damaged("gzip", stream.msg != nullptr ? stream.msg : zError(rc));
    }
    out->resize(produced);
    return {};
  }
};

// libzstd's streaming decoder.
struct Decoder::Zstd {
  ZSTD_DCtx* context = nullptr;
  std::size_t windowLimit = 0;  // the limit the window bound was set for

  ~Zstd() { ZSTD_freeDCtx(context); }

  Error Decode(std::string_view body, std::size_t limit, std::string* out) {
    if (context == nullptr) {
      context = ZSTD_createDCtx();
      if (context == nullptr) return Error("zstd decoder: out of memory");
    }
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    if (windowLimit != limit) {
      // A window larger than the limit could never be filled by a body
      // that the limit allows.
      const int needed = limit <= 1 ? 1 : static_cast<int>(std::bit_width(limit - 1));
      const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
      const int windowLog = std::clamp(std::max(needed, kMinWindowLog), bounds.lowerBound, bounds.upperBound);
      if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLog))) {
        return Error("zstd decoder: could not bound its window");
      }
      windowLimit = limit;
    }
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    std::size_t produced = 0;
    for (;;) {
      if (produced == out->size() && !grow(out, produced, limit, body.size())) return tooLarge(limit);
      ZSTD_outBuffer o{out->data(), out->size(), produced};
      const std::size_t rc = ZSTD_decompressStream(context, &o, &in);
      if (ZSTD_isError(rc)) return damaged("zstd", ZSTD_getErrorName(rc));
      produced = o.pos;
      if (produced > limit) return tooLarge(limit);
      const bool inputLeft = in.pos < in.size;
      // 0: a frame ended and all of it was handed out.
      if (rc == 0 && !inputLeft) break;
      if (rc != 0 && !inputLeft && o.pos < o.size) return cutShort("zstd");
    }
    out->resize(produced);
    return {};
  }
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

Error Decoder::Decode(Coding coding, std::string_view body, std::size_t limit, std::string* out) {
  out->clear();
  switch (coding) {
    case Coding::kIdentity:
      if (body.size() > limit) return tooLarge(limit);
      out->assign(body);
      return {};
    case Coding::kGzip:
      if (!gzip_) gzip_ = std::make_unique<Gzip>();
      return gzip_->Decode(body, limit, out);
    case Coding::kZstd:
      if (!zstd_) zstd_ = std::make_unique<Zstd>();
      return zstd_->Decode(body, limit, out);
  }
  return Error("unknown coding");
}

}  // namespace kestrel::compress
