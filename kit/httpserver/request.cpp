// Reading a request over Beast's parser (see request.h).
#include "kit/httpserver/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrel::httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Beast's parser drives everything here: as bytes are put in, its callbacks copy the method,
// target, fields and body into one RequestData, which the next request overwrites. The order for
// each request is Begin, Parse as often as bytes arrive until Done, then End. Strings are cleared
// but keep their storage, and old header entries stay in the vector past `fieldCount`, so nothing
// may read beyond that count.
void RequestData::Reset() {
  method.clear();
  target.clear();
  fieldCount = 0;
  body.clear();
  version = 11;
  expectContinue = false;
}

// The view points into `fields` and goes stale when the next request begins.
std::string_view RequestData::Header(std::string_view name) const {
  for (std::size_t i = 0; i < fieldCount; ++i) {
    if (beast::iequals(fields[i].first, beast::string_view(name.data(), name.size()))) {
      return fields[i].second;
    }
  }
  return {};
}

Target SplitTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {  // absolute form: scheme://host/path
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto q = target.find('?');
  return {target.substr(0, q), q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};
}

ReadFailure AnswerReadError(error_code ec) {
  // Both limits belong to the same error category as malformed input, so they must be tested
  // before the general 400.
  if (ec == http::error::body_limit) return {413, "413 Request Entity Too Large"};
  if (ec == http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
  // Any error of Beast's HTTP category counts as malformed, save a stream that ended early. Socket
  // errors have other categories and get status 0.
  bool malformed = ec.category() == make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
  if (malformed) return {400, "400 Bad Request"};
  return {};
}

RequestReader::Parser::Parser(RequestData& data, std::uint64_t maxBodyBytes) : data_(data) {
  data_.Reset();
  // A declared length is checked with the header, a chunk's size with its
  // chunk line: either way before the body bytes are read.
  body_limit(maxBodyBytes);
  header_limit(kMaxHeaderBytes);
  // Parse a body already in the buffer together with the header, so that
  // a request that arrived whole is done after the header read.
  eager(true);
}

void RequestReader::Parser::on_request_impl(http::verb, StringView method, StringView target, int version, ErrorCode&) {
  data_.method.assign(method.data(), method.size());
  data_.target.assign(target.data(), target.size());
  data_.version = version;
}

void RequestReader::Parser::on_field_impl(http::field name, StringView nameText, StringView value, ErrorCode&) {
  if (name == http::field::expect && beast::iequals(value, "100-continue")) {
    data_.expectContinue = true;
  }
  // A new entry is made only when all stored ones are live. After a request with ten fields, one
  // with three refills entries 0 to 2 and leaves the rest stale.
  if (data_.fieldCount == data_.fields.size()) data_.fields.emplace_back();
  auto& f = data_.fields[data_.fieldCount++];
  f.first.assign(nameText.data(), nameText.size());
  f.second.assign(value.data(), value.size());
}

void RequestReader::Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) {
  // A chunked body has no length up front and grows as it is appended.
  if (length) data_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::Parser::on_body_impl(StringView piece, ErrorCode&) {
  data_.body.append(piece.data(), piece.size());
  return piece.size();
}

std::size_t RequestReader::Parser::on_chunk_body_impl(std::uint64_t, StringView piece, ErrorCode&) {
  data_.body.append(piece.data(), piece.size());
  return piece.size();
}

void RequestReader::Begin() {
  continueTaken_ = false;
  parser_.emplace(data_, maxBodyBytes_);
}

error_code RequestReader::Parse(beast::flat_buffer& buffer) {
  error_code ec;
  // One put may take only part of the buffer, hence the loop. It stops once the request is done,
  // leaving the bytes of a pipelined one.
  while (buffer.size() > 0 && !parser_->is_done()) {
    const std::size_t used = parser_->put(buffer.data(), ec);
    buffer.consume(used);
    // Not a failure: the bytes not consumed stay in the buffer, and the next call sees them again
    // with more behind them.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  return ec;
}

bool RequestReader::TakeContinue() {
  if (continueTaken_ || !parser_->is_header_done() || !data_.expectContinue || data_.version < 11) {
    return false;
  }
  continueTaken_ = true;
  return true;
}

void RequestReader::ShrinkBody(std::size_t limit) {
  // Tests the capacity, since clearing a string keeps its storage. The swap also discards the
  // text, so the body must no longer be needed.
  if (data_.body.capacity() > limit) std::string().swap(data_.body);
}

}  // namespace kestrel::httpserver
