// LineReader: the lines of a failover file, one at a time.
//
// A line ends at "\n"; a "\r" right before it is dropped; the last line may
// lack its end. A line may be at most kMaxLine bytes long with its end. A
// longer one is not refused: Next hands out its head and Piece the rest, so
// that it can be set aside whole without holding it whole in memory, and the
// file goes on at the next line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::failover {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  enum class Kind {
    kLine,   // a whole line
    kLong,   // the head of a line longer than kMaxLine; Piece gives the rest
    kEnd,    // no more lines
    kError,  // reading failed; error() tells why
  };

  // Reads from `fd`, which the caller owns and keeps open.
  explicit LineReader(int fd);

  // The next line, without its end. After kLong, the rest of that line is
  // read by Piece (or passed over by the next Next or Skip).
  Kind Next(std::string* line);
  // The next piece of the long line that Next began; *last is set on its
  // final piece. kLine or kError.
  Kind Piece(std::string* piece, bool* last);
  // Passes over one line, long or not: kLine, kEnd or kError.
  Kind Skip();

  const Error& error() const { return err_; }

 private:
  // Reads more bytes behind what is buffered. False at the end of the file
  // (eof_) or on an error (err_).
  bool fill();
  Kind skipRest();

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;  // first unread byte
  size_t end_ = 0;  // one past the last buffered byte
  bool eof_ = false;
  bool inLong_ = false;  // Next handed out the head of a long line
  Error err_;
};

}  // namespace kestrel::failover
