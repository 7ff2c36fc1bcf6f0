// Decoder: gzip and zstd bodies, whole, joined, damaged, cut short and past
// the limit; ParseCoding's names.
#include "kit/compress/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace kestrel::compress {
namespace {

std::string gzip(std::string_view text) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame written as a stream, without its content size: its header
// declares only the window, here 2^windowLog bytes (0: the level's own).
std::string zstdStreamed(std::string_view text, int level, int windowLog = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (windowLog > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Given all at once with its end, the input's size would be known and the
  // window fitted to it.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue)));
  EXPECT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

std::string cut(const std::string& s, size_t bytes) { return s.substr(0, s.size() - bytes); }

const std::string kText = "{\"aa\":1700000000,\"ah\":\"FR\"}\n{\"aa\":1700000001,\"ah\":\"DE\"}\n";
const std::string kZeros(8 << 20, '\0');

TEST(Decoder, Table) {
  std::string badCrc = gzip(kText);
  badCrc[badCrc.size() - 6] ^= 0x01;  // the trailer: CRC-32, then the length
  struct Case {
    const char* name;
    Coding coding;
    std::string body;
    size_t limit;
    int code;  // 0: decodes to `out`
    std::string out;
  };
  const std::vector<Case> cases = {
      {"gzip", Coding::kGzip, gzip(kText), 1 << 20, 0, kText},
      {"zstd", Coding::kZstd, zstd(kText), 1 << 20, 0, kText},
      {"identity", Coding::kIdentity, kText, 1 << 20, 0, kText},
      {"two gzip members", Coding::kGzip, gzip("ab") + gzip("cd"), 1 << 20, 0, "abcd"},
      {"two zstd frames", Coding::kZstd, zstd("ab") + zstd("cd"), 1 << 20, 0, "abcd"},
      {"zstd streamed at level 19 under a small limit", Coding::kZstd, zstdStreamed(kText, 19), 1000, 0, kText},
      {"gzip exactly at the limit", Coding::kGzip, gzip(kText), kText.size(), 0, kText},
      {"gzip one byte over the limit", Coding::kGzip, gzip(kText), kText.size() - 1, 413, ""},
      {"identity over the limit", Coding::kIdentity, kText, kText.size() - 1, 413, ""},
      {"gzip bomb", Coding::kGzip, gzip(kZeros), 64 << 10, 413, ""},
      {"zstd bomb", Coding::kZstd, zstd(kZeros), 64 << 10, 413, ""},
      {"gzip with a wrong checksum", Coding::kGzip, badCrc, 1 << 20, 400, ""},
      {"gzip cut short", Coding::kGzip, cut(gzip(kText), 5), 1 << 20, 400, ""},
      {"zstd cut short", Coding::kZstd, cut(zstd(kText), 3), 1 << 20, 400, ""},
      {"gzip followed by other bytes", Coding::kGzip, gzip(kText) + "tail", 1 << 20, 400, ""},
      {"zstd followed by other bytes", Coding::kZstd, zstd(kText) + "tail", 1 << 20, 400, ""},
      {"empty gzip", Coding::kGzip, "", 1 << 20, 400, ""},
      {"empty zstd", Coding::kZstd, "", 1 << 20, 400, ""},
      {"gzip body sent as zstd", Coding::kZstd, gzip(kText), 1 << 20, 400, ""},
      // The frame would make the decoder allocate 128 MiB for its window.
      {"zstd window beyond the bound", Coding::kZstd, zstdStreamed(kText, 3, 27), 1 << 20, 400, ""},
  };
  // One decoder for every case, as an I/O thread uses it: no case may
  // leave state behind for the next.
  Decoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const Error err = decoder.Decode(c.coding, c.body, c.limit, &out);
    EXPECT_EQ(err.Code(), c.code) << err.Text();
    if (c.code == 0) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_TRUE(err);
      // What a refused body cost: never more than the limit and a byte.
      EXPECT_LE(out.capacity(), std::max<size_t>(c.limit + 1, 32));
    }
  }
}

TEST(ParseCoding, Names) {
  const struct {
    const char* header;
    int code;
    Coding coding;
  } cases[] = {
      {"", 0, Coding::kIdentity},
      {"identity", 0, Coding::kIdentity},
      {"gzip", 0, Coding::kGzip},
      {" GZip ", 0, Coding::kGzip},
      {"x-gzip", 0, Coding::kGzip},
      {"zstd", 0, Coding::kZstd},
      {"br", 415, {}},
      {"deflate", 415, {}},
      {"gzip, zstd", 415, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const Result<Coding> got = ParseCoding(c.header);
    if (c.code == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.coding);
    } else {
      EXPECT_EQ(got.error().Code(), c.code);
      EXPECT_NE(got.error().Text().find("gzip or zstd"), std::string::npos) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace kestrel::compress
