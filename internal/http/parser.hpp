// The HTTP/1.1 request parser (internal to package http): Beast's parser
// with the header fields stored in the Request itself (Beast's own field
// container holds field lengths in 16 bits and throws on longer ones), the
// header size limit enforced over the whole header, and the body delivered
// straight into the reader's buffer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills req's method, target, proto and headers while parsing.
  RequestParser(Request& req, std::size_t max_header_bytes);

  // Where the body bytes of the next read go; bodyBytes() counts them.
  void setBodyBuffer(std::span<char> buf) {
    body_buf_ = buf;
    body_bytes_ = 0;
  }
  std::size_t bodyBytes() const { return body_bytes_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1 (after the request line).
  int version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Counts n header bytes against the limit.
  void charge(std::size_t n, error_code& ec);

  Request& req_;
  std::size_t header_left_;
  std::span<char> body_buf_;
  std::size_t body_bytes_ = 0;
  int version_ = 0;
};

// Sets req's path (percent-decoded), raw_path and query from its target;
// fails on a target that is neither origin form, absolute form nor "*".
Status parseTarget(Request& req);

// Refuses a request whose framing another reader of the same bytes could see
// differently (RFC 9112 3.2, 6.1, 6.3): a Transfer-Encoding other than exactly
// "chunked", any Transfer-Encoding in an HTTP/1.0 request, and an HTTP/1.1
// request without exactly one valid Host field. version as in RequestParser.
Status checkFraming(const Request& req, int version);

}  // namespace varnel::http::detail
