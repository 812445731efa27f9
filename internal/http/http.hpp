// Package http: the HTTP layer of the server (HTTP/1.1, TLS, HTTP/2 over TLS),
// its request router, RFC 9110 file serving and a streaming multipart reader.
//
// Contract for handlers:
// - A Handler is a coroutine over a ResponseWriter and a Request. It runs on the
//   connection's I/O thread; anything that blocks (store operations that may
//   wait for a lock, ZIP inspection, file copies) goes through offload().
// - The Request and ResponseWriter live until the handler's coroutine returns.
//   The request body is read as a stream with co_await body().read(...).
// - The ResponseWriter sends the status line and headers with the first
//   writeHeader()/write()/writeFile(); header changes after that are ignored.
//   Body bytes written before the handler returns are buffered up to 8 KiB: a
//   handler that ends with everything still buffered and no Content-Length gets
//   one computed; otherwise the body is sent chunked (HTTP/1.1) or as DATA
//   frames up to the end of the stream (HTTP/2) unless the handler set
//   Content-Length. A handler that writes nothing answers 200 with
//   an empty body. For HEAD the body is discarded, headers are kept.
// - Over HTTP/2 (TLS only) every stream is a request like an HTTP/1.1 one,
//   its handler a coroutine of its own on the connection's thread; the fields
//   only HTTP/1.1 connections have (Connection, Keep-Alive, Proxy-Connection,
//   Transfer-Encoding, Upgrade) are not sent. The read and write limits apply
//   per stream, the header and idle limits per connection. A header block over
//   the limit is answered 431 (oversized trailers reset their stream; a block
//   more than twice the limit ends the connection).
// - Boost.Beast and Asio details stay inside this package; only the awaitable
//   type appears here.
//
// Thread-safety: Server's methods may be called from any thread. Router is
// built once, then only read. Request/ResponseWriter belong to one handler.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::http {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Returned by a body read past the limit set with Request::limitBody; the
// connection is closed after the response.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

class PreparedFields;

// Header fields: names compared without regard to case, order and repeated
// fields kept. The text of every field is kept in blocks that stay where they
// are while the Headers lives, so that the views it hands out stay valid when
// fields are added, replaced or removed (and when the Headers is moved).
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;
  ~Headers() = default;

  // The first value of name, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Adds the prepared fields without copying their text (they must outlive
  // the Headers). Like add() for everything else: the fields can be read,
  // replaced and removed one by one.
  void addPrepared(const PreparedFields& prepared);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  // The prepared fields whose fields stand unchanged from fields()[at] on,
  // or null.
  const PreparedFields* preparedAt(std::size_t at) const;

 private:
  // A copy of text in the blocks.
  std::string_view keep(std::string_view text);

  std::vector<Field> fields_;
  const PreparedFields* prepared_ = nullptr;  // the last fields added by addPrepared
  std::size_t prepared_at_ = 0;               // where they began in fields_
  std::unique_ptr<char[]> block_;             // the block being filled
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::vector<std::unique_ptr<char[]>> full_blocks_;
};

// Header fields that many responses carry alike (a middleware's policy
// fields), checked and put into their HTTP/1.1 form once; a response sends
// them as one piece of text while they stand unchanged in its Headers.
// Neither copied nor moved: Headers view its text.
class PreparedFields {
 public:
  // A name that is no token or that the framing sets itself (Connection,
  // Content-Length, Date, Transfer-Encoding), or a value with CR, LF or NUL,
  // is a programming error and aborts with a message.
  explicit PreparedFields(std::vector<std::pair<std::string, std::string>> fields);
  PreparedFields(const PreparedFields&) = delete;
  PreparedFields& operator=(const PreparedFields&) = delete;

  const std::vector<Headers::Field>& fields() const { return views_; }
  // "Name: value\r\n" for each field.
  std::string_view http1() const { return http1_; }

 private:
  const std::vector<std::pair<std::string, std::string>> owned_;
  std::vector<Headers::Field> views_;
  std::string http1_;
};

// A request body as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended. The first read
  // answers a pending "Expect: 100-continue".
  virtual Task<Result<std::size_t>> read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;
  std::string target;    // request target as received
  std::string path;      // percent-decoded path, without the query
  std::string raw_path;  // path as received (escaped)
  std::string query;     // raw query after "?", without it
  Headers headers;
  std::string remote;  // peer address as host:port
  bool tls = false;
  std::string proto;                 // "HTTP/1.1" or "HTTP/2.0"
  std::int64_t content_length = -1;  // -1 when unknown (chunked, HTTP/2 without it)

  // Set by the router: the values of {name} and {rest...} wildcards.
  std::map<std::string, std::string, std::less<>> path_values;
  std::string_view pathValue(std::string_view name) const;
  // Set by the router: the pattern of the route that serves the request
  // ("GET /x/{name}"), viewing the router's own text; "" when none does.
  std::string_view pattern;

  BodyReader& body() { return *body_; }
  // From now on the body delivers at most max bytes (negative counts as 0);
  // reading past that fails with ErrBodyTooLarge and marks the connection to
  // be closed after the response.
  void limitBody(std::int64_t max);

  // Installed by the connection that owns the request.
  std::unique_ptr<BodyReader> body_;
  std::function<void()> on_body_too_large;  // set by the connection

  // What a guard hands to the handler it runs (who the caller is, say); the
  // HTTP layer never looks at it.
  std::any context;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // Sends the status and headers (once; later calls are ignored).
  virtual Task<Status> writeHeader(int status) = 0;
  // Writes body bytes, sending the header with status 200 first if needed.
  virtual Task<Status> write(std::string_view data) = 0;
  // Streams len bytes of the open file fd starting at offset (sendfile where
  // the connection allows it). The caller keeps fd open until it returns.
  virtual Task<Status> writeFile(int fd, std::int64_t offset, std::int64_t len) = 0;
  virtual bool headerSent() const = 0;
  // The status sent, or 0 before writeHeader.
  virtual int status() const = 0;
  // Body bytes written so far, those of a HEAD answer not counted.
  virtual std::int64_t bodyBytes() const = 0;
  // Closes the connection once this response is complete. Over HTTP/2 the
  // connection stays; a request body left unread ends with the stream anyway.
  virtual void closeAfterResponse() = 0;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Runs fn on the blocking-work thread pool and resumes on the caller's
// executor. An exception thrown by fn is rethrown in the awaiting coroutine.
Task<void> offload(std::function<void()> fn);

// Calls start with a resume function and returns, on the caller's executor,
// once resume has been called: exactly once, from any thread, also before
// start returns. For work that reports its end through a callback.
Task<void> waitFor(std::function<void(std::function<void()> resume)> start);

// The CPUs this process may run on: its affinity mask, lowered by a cgroup
// v2 cpu.max quota of its cgroup or one above it. At least 1.
unsigned usableCPUs();
// The CPUs a cgroup v2 cpu.max text ("150000 100000") allows, the quota over
// the period rounded up; nullopt for "max" and text that is not a quota.
std::optional<unsigned> cpusOfQuota(std::string_view cpu_max);

// The plain-text error form: Content-Length removed, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", status, text
// and a newline.
Task<void> plainError(ResponseWriter& w, int status, std::string_view text);

// Sets Location and answers with code (301, 307, ...), with a short HTML body
// for GET and HEAD. A relative url is resolved against the request path.
Task<void> redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The Content-Type registered for the extension of name's last element
// (".zip" -> "application/zip", ".js" -> "text/javascript; charset=utf-8"),
// or "" when there is none.
std::string_view typeByExtension(std::string_view name);

// Path cleaning of the router: repeated slashes collapsed, "." and ".."
// elements resolved, a trailing slash kept; "" becomes "/".
std::string cleanPath(std::string_view path);

// The request router: method-and-path patterns such as "GET /api/v1/x/{name}",
// "GET /ui/{asset...}" and "GET /{$}". The most specific matching pattern wins;
// a GET pattern also answers HEAD; unclean paths are redirected with 301 to
// the clean path with the query kept; no match answers 404 "404 page not
// found", a match for other methods only 405 "Method Not Allowed" with Allow.
class Router {
 public:
  // Registers a pattern; an invalid or conflicting pattern is a programming
  // error and aborts with a message.
  void handle(std::string_view pattern, Handler handler);
  Task<void> serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<const Route>> routes_;
};

// RFC 9110 serving of an open file of the given size and modification time:
// Last-Modified, Accept-Ranges, Content-Length; If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range with the standard precedence;
// 304, 412; single ranges (206), multiple ranges (multipart/byteranges) and
// 416 with "bytes */size". The content is streamed from fd, never read into
// memory. Content-Type is taken from the headers when set, else from the name's
// extension, else "application/octet-stream".
Task<void> serveContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, int fd,
                        std::int64_t size);

// A streaming multipart/form-data reader (RFC 7578, RFC 2046).
class MultipartReader {
 public:
  struct Part {
    std::string name;      // Content-Disposition name
    std::string filename;  // Content-Disposition filename, "" when absent
    Headers headers;
  };
  // Fails when the request is not multipart/form-data or has no boundary; the
  // message names the reason.
  static Result<std::unique_ptr<MultipartReader>> Create(Request& r);
  virtual ~MultipartReader() = default;
  // The next part, skipping whatever is left of the current one; nullopt after
  // the closing boundary.
  virtual Task<Result<std::optional<Part>>> next() = 0;
  // Reads the current part's content; 0 at its end.
  virtual Task<Result<std::size_t>> read(std::span<char> buf) = 0;
};

// A zero or negative time limit means none.
struct ServerOptions {
  // host:port; an empty host listens on all interfaces, an empty address on
  // port 80 (443 with TLS) of all interfaces.
  std::string listen;
  Handler handler;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(900)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(900)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::size_t max_header_bytes = 1 << 20;  // 0 means 1 MiB
  // Both set: HTTPS with the PEM certificate chain and key (TLS 1.2 with
  // ECDHE or DHE and AES-GCM or ChaCha20-Poly1305 suites, and TLS 1.3; ALPN
  // prefers h2 to http/1.1). Plain HTTP is HTTP/1.1 only.
  std::string tls_cert;
  std::string tls_key;
  unsigned threads = 0;  // I/O threads; 0 means one per usable CPU (usableCPUs())
  // Connections served at once; 0 derives the cap from the soft limit of open
  // files at listen(), leaving room for the files that requests open. Each
  // I/O thread serves its share. At the cap, a new client makes the server
  // close the connection idle longest (one waiting for a request, a TLS client
  // that has sent nothing yet, or one closing); with none idle, the client
  // waits until a connection ends or becomes idle. A client that went away
  // while it waited in the listen queue takes no place.
  std::size_t max_connections = 0;
  // The slowest request body accepted: once the server has waited grace for
  // a body, the bytes that came during the last window of waiting must
  // average bytes_per_second (over the whole wait while it is shorter than
  // window), else the connection (over HTTP/2 the stream) is closed as timed
  // out. Only time spent waiting for the client counts, never the time the
  // handler takes between reads. bytes_per_second <= 0 turns the rule off.
  struct BodyRate {
    std::int64_t bytes_per_second = 1024;
    std::chrono::milliseconds grace{std::chrono::seconds(10)};
    std::chrono::milliseconds window{std::chrono::seconds(30)};
  };
  BodyRate min_body_rate;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // While serve() runs: shuts down with no grace and waits for it to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads TLS files and binds the listeners; the error names the cause
  // (address in use, unreadable or invalid certificate). The process ignores
  // SIGPIPE from then on: a write to a closed connection fails instead.
  Status listen();
  // The bound port (after listen()).
  unsigned short port() const;
  // The connection cap in force (after listen()).
  std::size_t maxConnections() const;
  struct ConnectionFigures {
    std::uint64_t open = 0;           // connections being served now
    std::uint64_t closed_at_cap = 0;  // idle connections closed to make room
  };
  // May be called from any thread; the two figures are read one after the other.
  ConnectionFigures connectionFigures() const;
  // Serves until shutdown() completes; an error when serving fails. Runs the
  // I/O threads, the calling one among them, and returns once every
  // connection has ended and the blocking work its handler started is done.
  Status serve();
  // Stops accepting, closes idle connections and waits for running requests
  // up to deadline, then drops them; an error when the deadline passed.
  Status shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::http
