/*
 * Turns a handler's writes into a framed HTTP response. The first write, or the end of the
 * handler, freezes the status and header fields; body bytes are then counted and buffered, so a
 * short body can still get a computed Content-Length. Flushing settles the framing once, and for
 * HTTP/1.1 sends head, buffer and new data through the sink in one gathered write. A failed send
 * is stored and returned by later writes, and marks the connection for closing. Free helpers
 * format dates and error answers, clean field values, parse lengths and stream file contents.
 */
#include "internal/http/response.hpp"

#include <unistd.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/http/syntax.hpp"

namespace varnel::http::detail {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kBufferSize = 8 * 1024;
constexpr std::int64_t kFileChunk = 64 * 1024;

std::string_view reasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "";
  auto reason = bhttp::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

// "name: value\r\n".
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  appendFieldValue(out, value);
  out += "\r\n";
}

}  // namespace

bool BufferedResponse::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

// A HEAD handler that wrote nothing may have skipped a body that GET would have, so no length is
// claimed. Other empty complete bodies give 0.
std::optional<std::int64_t> BufferedResponse::computedLength(bool complete) const {
  if (!complete || !bodyAllowed() || declared_ >= 0) return std::nullopt;
  if (head_request_ && written_ == 0) return std::nullopt;
  return written_;
}

void BufferedResponse::freeze(int status) {
  // A nonzero status_ is what makes the head frozen, so a second writeHeader() has no effect. It
  // is set first because bodyAllowed() reads it below.
  status_ = status;
  beginHead(status);
  const auto& fields = headers_.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (const PreparedFields* prepared = headers_.preparedAt(i)) {
      addPrepared(*prepared);
      // The loop's own ++i supplies the last step: a run of 3 fields at index 2 moves i to 4, then
      // 5. None of the checks below run for these fields.
      i += prepared->fields().size() - 1;
      continue;
    }
    const auto& [name, value] = fields[i];
    if (!isToken(name) || asciiEqualFold(name, "Transfer-Encoding")) continue;
    if (asciiEqualFold(name, "Connection")) {
      // The connection's own field is the framing's business.
      if (bhttp::token_list(value).exists("close")) close_ = true;
      continue;
    }
    if (asciiEqualFold(name, "Content-Length")) {
      // The first valid length wins; later ones are dropped, as is any length on a status without
      // a body.
      if (!bodyAllowed() || declared_ >= 0) continue;
      auto length = parseContentLength(value);
      if (!length) {
        Logger::Default().logf("http: invalid Content-Length of {}", quote(value));
        continue;
      }
      declared_ = *length;
    }
    if (asciiEqualFold(name, "Date")) has_date_ = true;
    addField(name, value);
  }
}

void BufferedResponse::addPrepared(const PreparedFields& prepared) {
  for (const auto& [name, value] : prepared.fields()) addField(name, value);
}

Task<Status> BufferedResponse::writeHeader(int status) {
  if (status_ == 0) freeze(status);
  co_return Status{};
}

Status BufferedResponse::admit(std::int64_t n) {
  if (error_) return fail(*error_);
  if (!bodyAllowed()) {
    return fail(Error("http: request method or response status code does not allow body"));
  }
  // With 10 declared and 8 written, 3 more bytes are refused whole and leave written_ at 8.
  if (declared_ >= 0 && written_ + n > declared_) {
    return fail(Error("http: wrote more than the declared Content-Length"));
  }
  written_ += n;
  return {};
}

Task<Status> BufferedResponse::write(std::string_view data) {
  if (status_ == 0) freeze(200);
  if (auto st = admit(static_cast<std::int64_t>(data.size())); !st) co_return st;
  // The bytes are dropped but already counted by admit(), so finish() can still announce the
  // length GET would have.
  if (head_request_) co_return co_await discardForHead();
  // Exactly 8192 buffered bytes still wait. One more sends the buffer and data together, without
  // copying data into the buffer.
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    co_return Status{};
  }
  co_return co_await flush(data, false);
}

Task<Status> BufferedResponse::writeFile(int fd, std::int64_t offset, std::int64_t len) {
  if (status_ == 0) freeze(200);
  if (auto st = admit(len); !st) co_return st;
  if (head_request_) co_return co_await discardForHead();
  if (len == 0) co_return Status{};
  // Earlier buffered bytes must precede the file. This flush also sends the head, which settles
  // chunked_ before transmitFile() reads it.
  if (auto st = co_await flush({}, false); !st) co_return st;
  co_return co_await transmitFile(fd, offset, len);
}

Task<Status> BufferedResponse::finish() {
  if (status_ == 0) freeze(200);
  if (error_) co_return fail(*error_);
  co_return co_await flush({}, true);
}

Task<Status> BufferedResponse::discardForHead() {
  // Past the buffer size a GET would have sent its head without a computed length, so HEAD does
  // likewise.
  if (!head_flushed_ && written_ > static_cast<std::int64_t>(kBufferSize)) {
    co_return co_await flush({}, false);
  }
  co_return Status{};
}

Status BufferedResponse::recordFailure(Error err) {
  error_ = err;
  close_ = true;
  return fail(std::move(err));
}

Http1Response::Http1Response(ResponseSink& sink, bool head_request, int version, bool keep_alive)
    : BufferedResponse(head_request, !keep_alive), sink_(sink), version_(version) {}

void Http1Response::beginHead(int status) {
  head_ = fmt::format("HTTP/1.1 {:03d} {}\r\n", status, reasonPhrase(status));
}

void Http1Response::addField(std::string_view name, std::string_view value) {
  appendField(head_, name, value);
}

void Http1Response::addPrepared(const PreparedFields& prepared) { head_ += prepared.http1(); }

Task<Status> Http1Response::transmitFile(int fd, std::int64_t offset, std::int64_t len) {
  // The whole file range becomes one chunk. writeFile() returns early for a zero len, whose "0"
  // size line would end the body.
  if (chunked_) {
    const std::string chunk_header = fmt::format("{:x}\r\n", len);
    const std::array<std::string_view, 1> pieces{chunk_header};
    if (auto st = co_await transmit(pieces); !st) co_return st;
  }
  if (auto st = co_await sink_.sendFile(fd, offset, len); !st) co_return recordFailure(st.error());
  if (chunked_) {
    static constexpr std::array<std::string_view, 1> kChunkEnd{"\r\n"};
    co_return co_await transmit(kChunkEnd);
  }
  co_return Status{};
}

void Http1Response::finishHead(bool complete) {
  head_flushed_ = true;
  if (auto length = computedLength(complete)) {
    head_ += fmt::format("Content-Length: {}\r\n", *length);
  } else if (bodyAllowed() && declared_ < 0 && !complete && !head_request_) {
    if (version_ >= 11) {
      chunked_ = true;
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      close_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
  }
  if (!hasDate()) appendField(head_, "Date", currentDate());
  if (sink_.serverClosing()) close_ = true;
  // HTTP/1.1 connections persist by default, so only HTTP/1.0 needs keep-alive spelled out.
  // Everything that can set close_ has to come before this test.
  if (close_) {
    head_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

Task<Status> Http1Response::flush(std::string_view data, bool last) {
  // A body shorter than its declared length leaves the client waiting for
  // the rest: end the connection instead.
  if (last && shortOfDeclared() && !head_request_) close_ = true;
  // Read before finishHead(), which sets head_flushed_ itself.
  const bool send_head = !head_flushed_;
  if (send_head) finishHead(last);
  const std::size_t body = buffer_.size() + data.size();
  std::string chunk_header;
  // An empty flush gets no size line, since a chunk of size 0 ends the body. A body of 26 bytes
  // gets "1a".
  if (chunked_ && body > 0) chunk_header = fmt::format("{:x}\r\n", body);
  const std::array<std::string_view, 6> pieces{
      send_head ? std::string_view(head_) : std::string_view(),
      chunk_header,
      buffer_,
      data,
      chunk_header.empty() ? "" : "\r\n",
      chunked_ && last ? "0\r\n\r\n" : ""};
  auto st = co_await transmit(pieces);
  // The pieces are views into buffer_, so it can be cleared only after the send has completed,
  // whether or not it succeeded.
  buffer_.clear();
  co_return st;
}

Task<Status> Http1Response::transmit(std::span<const std::string_view> pieces) {
  auto st = co_await sink_.send(pieces);
  if (!st) co_return recordFailure(st.error());
  co_return st;
}

std::string statusText(int status) { return fmt::format("{} {}", status, reasonPhrase(status)); }

// The view points at this thread's cached text, which a later call in another second rewrites; use
// or copy it before suspending.
std::string_view currentDate() {
  thread_local std::int64_t second = 0;
  thread_local std::string text;
  Time now = Time::Now();
  if (text.empty() || now.unix_seconds != second) {
    second = now.unix_seconds;
    text = formatHTTPDate(now);
  }
  return text;
}

void appendFieldValue(std::string& out, std::string_view value) {
  // The usual value has none of them: memchr looks at many bytes a step.
  const auto holds = [value](char c) {
    return std::memchr(value.data(), c, value.size()) != nullptr;
  };
  if (!holds('\r') && !holds('\n') && !holds('\0')) {
    out.append(value);
    return;
  }
  // One pass over the value; runs without a break are copied at once.
  std::size_t run = 0;
  // run marks the start of the text not yet copied. For "a\r\nb", the CR copies "a" and a space,
  // the LF adds a second space, and the final append adds "b", giving "a  b".
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\r' && c != '\n' && c != '\0') continue;
    out.append(value.substr(run, i - run));
    out += ' ';
    run = i + 1;
  }
  out.append(value.substr(run));
}

std::optional<std::int64_t> parseContentLength(std::string_view text) {
  std::int64_t n = 0;
  // from_chars would accept a leading minus for a signed type, so the first character must be a
  // digit. The checks after it reject trailing text such as "12a" and values beyond int64.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string connectionErrorResponse(int status) {
  const std::string text = statusText(status);
  // The length counts the newline after the text: "400 Bad Request" is 15 bytes, so 16 is sent.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: {}\r\nDate: {}\r\nConnection: close\r\n\r\n{}\n",
      text, text.size() + 1, currentDate(), text);
}

// A len of 150000 is read as 65536, 65536 and 18928 bytes when no read is short. The chunk is
// reused, so the sink's view holds only until its task completes.
Task<Status> streamFile(int fd, std::int64_t offset, std::int64_t len, const ChunkSink& sink) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min(len, kFileChunk)));
  while (len > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(len, chunk.size()));
    // pread takes an explicit offset and leaves the descriptor's own position alone. A short read
    // is fine, as offset and len advance by what arrived.
    auto n = ::pread(fd, chunk.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return fail(errorf("read: {}", errnoText(errno)));
    if (n == 0) co_return fail(ErrUnexpectedEOF);  // the file is shorter than len
    if (auto st = co_await sink(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !st) {
      co_return st;
    }
    offset += n;
    len -= n;
  }
  co_return Status{};
}

}  // namespace varnel::http::detail
