// Package httpclient: the HTTP client of the agent and of varnelctl.
//
// One Client per program (or per command), built with Client::New; it keeps
// connections alive and reuses them between exchanges. On Linux it runs on
// libcurl, on Windows on WinHTTP; callers see only this header.
//
// - TLS: minimum TLS 1.2; the server's certificate is verified unless
//   Options::insecure_skip_verify is set.
// - Proxies from HTTPS_PROXY / https_proxy (https URLs), HTTP_PROXY /
//   http_proxy (http URLs) and NO_PROXY / no_proxy, read by us: upper case
//   wins over lower case, an empty value counts as unset. NO_PROXY is a comma
//   list of "*", hosts (with their subdomains) and ".domain" suffixes, each
//   with an optional ":port". localhost and loopback addresses are always
//   reached directly.
// - Redirects are followed up to Options::max_redirects (10 by default); a
//   redirect to another origin (scheme, host or port) never carries the
//   request's Authorization field. 301, 302 and 303 turn a POST into a GET
//   without a body, as browsers and Go's client do.
// - Time limit: Options::timeout_ns covers one exchange as a whole, from the
//   connection to the last body byte; zero or less means none.
// - Cancellation: when the stop token passed to Do is triggered, an exchange
//   in progress is aborted promptly (connecting, sending or receiving) and Do
//   fails with an error that wraps base's ErrCanceled.
// - Request bodies are a fixed text or are pulled from a BodyReader while the
//   request is sent; a reader body is sent chunked, without Content-Length.
// - Response bodies are pushed to the caller's ResponseHandler as they
//   arrive; the handler says after the head how many body bytes it takes at
//   most. What lies beyond that is never read (the connection is then closed
//   instead of being reused).
//
// Errors of the exchange itself (connection, TLS, time limit, cancellation, a
// failing BodyReader) read like Go's client errors:
//   Get "https://host/api/v1/x": <reason>
// with the method in Go's spelling (Get, Post, Put, Delete, Head, ...) and the
// URL quoted; a BodyReader's error text is the reason. An error returned by a
// ResponseHandler is handed back unchanged.
//
// Thread-safety: a Client is used by one thread at a time. Different Clients
// may be used on different threads. Do blocks until the exchange has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::httpclient {

// The exchange ran past Options::timeout_ns.
extern const Error ErrTimeout;

struct Options {
  bool insecure_skip_verify = false;
  std::int64_t timeout_ns = 0;  // whole exchange; <= 0: no limit
  int max_redirects = 10;
};

using Header = std::pair<std::string, std::string>;

// Fills buf with up to its size of body bytes; returns how many, 0 at the end
// of the body, or an error that fails the exchange.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buf)>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  std::vector<Header> headers;
  std::string body;   // sent when reader is empty (with Content-Length
                      // when non-empty or when the method carries a body)
  BodyReader reader;  // when set: streamed, chunked, no Content-Length
  // Sends the request on a new connection that is closed afterwards, so the
  // client never sends it a second time after finding a kept-alive connection
  // dead (libcurl resends silently in that case). For requests that must
  // arrive at most once.
  bool fresh_connection = false;
};

// The head of the final response (after redirects).
struct Response {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as received
  std::string url;              // the URL that answered

  // The first value of the field, letter case of the name ignored; "" when
  // absent.
  std::string header(std::string_view name) const;
};

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Called once per exchange with the final response's head. Returns the
  // most body bytes to deliver (0: none, the body is not read), or an error
  // that ends the exchange.
  virtual Result<std::int64_t> head(const Response& response) = 0;
  // Called with consecutive pieces of the body, never more bytes in all than
  // head allowed. An error ends the exchange and is returned by Do.
  virtual Status body(std::string_view piece) = 0;
};

// A handler that keeps up to `limit` body bytes in memory.
class BufferHandler : public ResponseHandler {
 public:
  explicit BufferHandler(std::int64_t limit) : limit_(limit) {}
  Result<std::int64_t> head(const Response&) override { return limit_; }
  Status body(std::string_view piece) override {
    body_.append(piece);
    return {};
  }
  const std::string& text() const { return body_; }

 private:
  std::int64_t limit_;
  std::string body_;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(const Options& options);
  virtual ~Client() = default;

  // Sends request and hands the answer to handler. Returns the head of the
  // final response once the body (up to the handler's limit) has been
  // delivered, or the error that ended the exchange.
  virtual Result<Response> Do(const Request& request, ResponseHandler& handler,
                              std::stop_token stop = {}) = 0;
};

// "Get", "Post", ... : the method as Go's client names it in its errors.
std::string methodWord(std::string_view method);

// text as one URL path segment: letters, digits and - _ . ~ : @ & = + $ stay
// as they are, every other byte (the "/" among them) becomes %XX.
std::string escapeSegment(std::string_view text);

// The proxy URL for a request URL from the environment, "" for none.
std::string proxyFor(std::string_view url);

}  // namespace varnel::httpclient
