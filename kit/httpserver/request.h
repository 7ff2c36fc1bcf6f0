// RequestReader: what the bytes of one request become, over Beast's parser,
// and what a request that cannot be read gets. Private to the server: only
// its own files include this header (and so Beast).
//
// A request's head and body are copied into a RequestData that the reader
// keeps and refills in place, so that keep-alive traffic stops allocating
// once its strings have grown. Limits: a body past maxBodyBytes, declared or
// announced by a chunk line, fails before its bytes are read (413); a head
// past kMaxHeaderBytes fails with 431; any other malformed request with 400.
// A stream that ends before its request is whole gets no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

namespace kestrel::httpserver {

// Request line plus header fields; larger heads get 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;

// One request's text.
struct RequestData {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // first `fieldCount` are live
  std::size_t fieldCount = 0;
  std::string body;
  int version = 11;
  bool expectContinue = false;  // "Expect: 100-continue"

  void Reset();
  // The first field of that name (any case), "" when absent.
  std::string_view Header(std::string_view name) const;
};

// The path and query of a request target; an absolute-form target
// (scheme://host/path) counts from its path, "/" when it has none.
struct Target {
  std::string_view path;
  std::string_view query;  // after '?', may be empty
};
Target SplitTarget(std::string_view target);

// The answer to a request that could not be read whole; status 0 means
// none: the connection just closes.
struct ReadFailure {
  int status = 0;
  std::string_view text;
};
ReadFailure AnswerReadError(boost::system::error_code ec);

class RequestReader {
 public:
  explicit RequestReader(std::uint64_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  // Starts the next request (its text replaces the last one's).
  void Begin();
  // Whether a request was begun and not yet ended.
  bool Begun() const { return parser_.has_value(); }
  // Puts what `buffer` holds into the begun request and consumes what the
  // parser took. Returns the parse error (see AnswerReadError); none while
  // the request waits for more bytes, and none once it is Done.
  boost::system::error_code Parse(boost::beast::flat_buffer& buffer);
  bool Done() const { return parser_->is_done(); }
  // True once per request, when its head is read and it asks an HTTP/1.1
  // server to say "100 Continue" before the client sends the body.
  bool TakeContinue();
  // Whether the connection may serve another request after this one.
  bool KeepAlive() const { return parser_->keep_alive(); }
  void End() { parser_.reset(); }

  const RequestData& Data() const { return data_; }
  // Drops the body's storage when one large request grew it past `limit`.
  void ShrinkBody(std::size_t limit);

 private:
  // Beast's parser callbacks writing into the reader's RequestData. A
  // parser is single-use; constructing one holds no allocation.
  class Parser final : public boost::beast::http::basic_parser<true> {
   public:
    Parser(RequestData& data, std::uint64_t maxBodyBytes);

   private:
    using ErrorCode = boost::system::error_code;
    using StringView = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int version,
                         ErrorCode&) override;
    void on_response_impl(int, StringView, int, ErrorCode&) override {}
    void on_field_impl(boost::beast::http::field name, StringView nameText, StringView value, ErrorCode&) override;
    void on_header_impl(ErrorCode&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override;
    std::size_t on_body_impl(StringView piece, ErrorCode&) override;
    void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, StringView piece, ErrorCode&) override;
    void on_finish_impl(ErrorCode&) override {}

    RequestData& data_;
  };

  const std::uint64_t maxBodyBytes_;
  RequestData data_;
  std::optional<Parser> parser_;
  bool continueTaken_ = false;  // TakeContinue said true for this request
};

}  // namespace kestrel::httpserver
