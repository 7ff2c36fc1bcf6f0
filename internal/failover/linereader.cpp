// LineReader over a descriptor, with a buffer of two maximal lines.
#include "internal/failover/linereader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/sys/errnotext.h"

namespace kestrel::failover {
namespace {

void dropCR(std::string* s) {
  if (!s->empty() && s->back() == '\r') s->pop_back();
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buf_(2 * kMaxLine) {}

bool LineReader::fill() {
  if (eof_ || err_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    err_ = Error("read: " + sys::ErrnoText(errno));
    return false;
  }
}

LineReader::Kind LineReader::Next(std::string* line) {
  if (inLong_ && skipRest() == Kind::kError) return Kind::kError;
  for (;;) {
    const char* start = buf_.data() + pos_;
    const size_t have = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', have));
    const size_t len = nl ? static_cast<size_t>(nl - start) : have;
    if (len >= kMaxLine) {
      // Too long with its end. The head stops short of a "\r" that may
      // belong to the line's end; Piece sorts that out.
      size_t head = kMaxLine;
      if (start[head - 1] == '\r') --head;
      line->assign(start, head);
      pos_ += head;
      inLong_ = true;
      return Kind::kLong;
    }
    if (nl) {
      line->assign(start, len);
      dropCR(line);
      pos_ += len + 1;
      return Kind::kLine;
    }
    if (eof_) {
      if (have == 0) return Kind::kEnd;
      line->assign(start, have);
      dropCR(line);
      pos_ = end_;
      return Kind::kLine;
    }
    if (!fill() && err_) return Kind::kError;
  }
}

LineReader::Kind LineReader::Piece(std::string* piece, bool* last) {
  for (;;) {
    const char* start = buf_.data() + pos_;
    const size_t have = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', have));
    if (nl || eof_) {
      const size_t len = nl ? static_cast<size_t>(nl - start) : have;
      piece->assign(start, len);
      dropCR(piece);
      pos_ += nl ? len + 1 : len;
      inLong_ = false;
      *last = true;
      return Kind::kLine;
    }
    // Hand out what is buffered, except a final "\r" that the next byte may
    // show to be part of the line's end.
    const size_t n = have > 0 && start[have - 1] == '\r' ? have - 1 : have;
    if (n > 0) {
      piece->assign(start, n);
      pos_ += n;
      *last = false;
      return Kind::kLine;
    }
    if (!fill() && err_) return Kind::kError;
  }
}

LineReader::Kind LineReader::skipRest() {
  std::string piece;
  bool last = false;
  while (!last) {
    if (Piece(&piece, &last) == Kind::kError) return Kind::kError;
  }
  return Kind::kLine;
}

LineReader::Kind LineReader::Skip() {
  std::string line;
  const Kind kind = Next(&line);
  if (kind != Kind::kLong) return kind;
  return skipRest();
}

}  // namespace kestrel::failover
