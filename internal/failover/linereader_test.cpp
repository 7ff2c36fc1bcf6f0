// LineReader: line ends, the carriage return before them, the last line
// without an end, and lines longer than the limit, read whole in pieces,
// however the bytes arrive (a pipe fed a few bytes at a time).
#include "internal/failover/linereader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::failover {
namespace {

constexpr size_t kMax = LineReader::kMaxLine;

struct Read {
  std::string text;
  bool isLong;
  bool operator==(const Read&) const = default;
};

// Every line of `input`, fed through a pipe in chunks of `chunk` bytes.
std::vector<Read> readAll(const std::string& input, size_t chunk) {
  Result<sys::Pipe> pipe = sys::OpenPipe(O_CLOEXEC);
  EXPECT_TRUE(pipe);
  if (!pipe) return {};
  std::thread writer([&] {
    for (size_t at = 0; at < input.size(); at += chunk) {
      const size_t n = std::min(chunk, input.size() - at);
      EXPECT_EQ(::write(pipe->write.get(), input.data() + at, n), static_cast<ssize_t>(n));
    }
    (void)pipe->write.Close();
  });
  LineReader reader(pipe->read.get());
  std::vector<Read> out;
  std::string line;
  for (;;) {
    const LineReader::Kind kind = reader.Next(&line);
    if (kind == LineReader::Kind::kEnd) break;
    EXPECT_NE(kind, LineReader::Kind::kError) << reader.error().Text();
    if (kind == LineReader::Kind::kError) break;
    Read r{line, kind == LineReader::Kind::kLong};
    bool last = !r.isLong;
    while (!last) {
      std::string piece;
      EXPECT_EQ(reader.Piece(&piece, &last), LineReader::Kind::kLine);
      r.text += piece;
    }
    out.push_back(r);
  }
  writer.join();
  return out;
}

TEST(LineReader, SplitsLinesAsFailoverFilesHoldThem) {
  const std::string a(kMax - 1, 'a');  // longest line: with its "\n", kMax bytes
  const std::string b(kMax, 'b');      // one byte too many
  const std::string c(3 * kMax + 7, 'c');
  struct Case {
    std::string input;
    std::vector<Read> want;
  };
  const Case cases[] = {
      {"", {}},
      {"x", {{"x", false}}},
      {"x\ny\n", {{"x", false}, {"y", false}}},
      {"x\r\ny\r", {{"x", false}, {"y", false}}},  // the last line's "\r" goes too
      {"\n\r\n", {{"", false}, {"", false}}},
      {"x\ry\n", {{"x\ry", false}}},  // only a "\r" before the end
      {a + "\n" + "z", {{a, false}, {"z", false}}},
      {a + "\r\n", {{a, true}}},  // the "\r" counts in the length
      {b + "\nz\n", {{b, true}, {"z", false}}},
      {b, {{b, true}}},
      {c + "\r\n\r\nz", {{c, true}, {"", false}, {"z", false}}},
      {c + "\r" + "\r\n", {{c + "\r", true}}},
  };
  for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}, size_t{1}}) {
    if (chunk == 1) {
      // Byte by byte only on the short inputs: it is slow through a pipe.
      for (size_t i = 0; i < 6; ++i) EXPECT_EQ(readAll(cases[i].input, 1), cases[i].want) << i;
      continue;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(readAll(cases[i].input, chunk), cases[i].want) << "case " << i << ", chunk " << chunk;
    }
  }
}

TEST(LineReader, SkipAndNextPassOverTheRestOfALongLine) {
  const std::string input = std::string(2 * kMax, 'x') + "\nsecond\n" + std::string(kMax + 1, 'y') + "\nthird";
  Result<sys::Pipe> pipe = sys::OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe);
  std::thread writer([&] {
    EXPECT_EQ(sys::WriteAll(pipe->write.get(), input), 0);
    (void)pipe->write.Close();
  });
  LineReader reader(pipe->read.get());
  std::string line;
  EXPECT_EQ(reader.Skip(), LineReader::Kind::kLine);
  EXPECT_EQ(reader.Next(&line), LineReader::Kind::kLine);
  EXPECT_EQ(line, "second");
  EXPECT_EQ(reader.Next(&line), LineReader::Kind::kLong);  // its rest is never asked for
  EXPECT_EQ(reader.Next(&line), LineReader::Kind::kLine);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(reader.Next(&line), LineReader::Kind::kEnd);
  writer.join();
}

TEST(LineReader, AReadErrorIsReported) {
  LineReader reader(-1);
  std::string line;
  EXPECT_EQ(reader.Next(&line), LineReader::Kind::kError);
  EXPECT_EQ(reader.error().Text(), "read: bad file descriptor");
}

}  // namespace
}  // namespace kestrel::failover
