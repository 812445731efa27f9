#include "internal/http/response.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace varnel::http::detail {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

namespace {

constexpr std::size_t kBufferSize = 8 * 1024;

std::string_view reasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "";
  auto reason = bhttp::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

bool isToken(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "name: value\r\n", with line breaks in the value turned into spaces so that
// a value can never start a field or a body of its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

std::optional<std::int64_t> parseLength(std::string_view text) {
  std::int64_t n = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The Date field's value, formatted once per second and thread.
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

}  // namespace

Http1Response::Http1Response(ResponseSink& sink, bool head_request, int version, bool keep_alive)
    : sink_(sink), head_request_(head_request), version_(version), close_(!keep_alive) {}

bool Http1Response::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

void Http1Response::freeze(int status) {
  status_ = status;
  head_ = fmt::format("HTTP/1.1 {:03d} {}\r\n", status, reasonPhrase(status));
  for (const auto& [name, value] : headers_.fields()) {
    if (!isToken(name) || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection")) {
      // The connection's own field is written with the framing.
      if (bhttp::token_list(value).exists("close")) close_ = true;
      continue;
    }
    if (iequals(name, "Content-Length")) {
      if (!bodyAllowed() || declared_ >= 0) continue;
      auto length = parseLength(value);
      if (!length) {
        Logger::Default().logf("http: invalid Content-Length of {}", quote(value));
        continue;
      }
      declared_ = *length;
    }
    if (iequals(name, "Date")) has_date_ = true;
    appendField(head_, name, value);
  }
}

Task<Status> Http1Response::writeHeader(int status) {
  if (status_ == 0) freeze(status);
  co_return Status{};
}

Status Http1Response::admit(std::int64_t n) {
  if (error_) return fail(*error_);
  if (!bodyAllowed()) {
    return fail(Error("http: request method or response status code does not allow body"));
  }
  if (declared_ >= 0 && written_ + n > declared_) {
    return fail(Error("http: wrote more than the declared Content-Length"));
  }
  written_ += n;
  return {};
}

Task<Status> Http1Response::write(std::string_view data) {
  if (status_ == 0) freeze(200);
  if (auto st = admit(static_cast<std::int64_t>(data.size())); !st) co_return st;
  if (head_request_) co_return co_await discardForHead();
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    co_return Status{};
  }
  co_return co_await flush(data, false);
}

Task<Status> Http1Response::writeFile(int fd, std::int64_t offset, std::int64_t len) {
  if (status_ == 0) freeze(200);
  if (auto st = admit(len); !st) co_return st;
  if (head_request_) co_return co_await discardForHead();
  if (len == 0) co_return Status{};
  if (auto st = co_await flush({}, false); !st) co_return st;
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

Task<Status> Http1Response::finish() {
  if (status_ == 0) freeze(200);
  if (error_) co_return fail(*error_);
  // A body shorter than its declared length leaves the client waiting for
  // the rest: end the connection instead.
  if (declared_ >= 0 && written_ < declared_ && !head_request_) close_ = true;
  co_return co_await flush({}, true);
}

Task<Status> Http1Response::discardForHead() {
  if (!head_flushed_ && written_ > static_cast<std::int64_t>(kBufferSize)) {
    co_return co_await flush({}, false);
  }
  co_return Status{};
}

void Http1Response::finishHead(bool complete) {
  head_flushed_ = true;
  if (bodyAllowed() && declared_ < 0) {
    if (complete) {
      // A HEAD answer that wrote nothing says nothing about the length.
      if (!head_request_ || written_ > 0) head_ += fmt::format("Content-Length: {}\r\n", written_);
    } else if (!head_request_) {
      if (version_ >= 11) {
        chunked_ = true;
        head_ += "Transfer-Encoding: chunked\r\n";
      } else {
        close_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
      }
    }
  }
  if (!has_date_) appendField(head_, "Date", currentDate());
  if (sink_.serverClosing()) close_ = true;
  if (close_) {
    head_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

Task<Status> Http1Response::flush(std::string_view data, bool last) {
  const bool send_head = !head_flushed_;
  if (send_head) finishHead(last);
  const std::size_t body = buffer_.size() + data.size();
  std::string chunk_header;
  if (chunked_ && body > 0) chunk_header = fmt::format("{:x}\r\n", body);
  const std::array<std::string_view, 6> pieces{
      send_head ? std::string_view(head_) : std::string_view(),
      chunk_header,
      buffer_,
      data,
      chunk_header.empty() ? "" : "\r\n",
      chunked_ && last ? "0\r\n\r\n" : ""};
  auto st = co_await transmit(pieces);
  buffer_.clear();
  co_return st;
}

Task<Status> Http1Response::transmit(std::span<const std::string_view> pieces) {
  auto st = co_await sink_.send(pieces);
  if (!st) co_return recordFailure(st.error());
  co_return st;
}

Status Http1Response::recordFailure(Error err) {
  error_ = err;
  close_ = true;
  return fail(std::move(err));
}

std::string connectionErrorResponse(int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: {}\r\nDate: {}\r\nConnection: close\r\n\r\n{}\n",
      text, text.size() + 1, currentDate(), text);
}

}  // namespace varnel::http::detail
