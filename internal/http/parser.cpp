#include "internal/http/parser.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <limits>

#include "internal/http/syntax.hpp"

namespace varnel::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The transfer codings of every Transfer-Encoding field are exactly one
// "chunked"; empty list elements do not count.
bool onlyChunked(const std::vector<std::string_view>& fields) {
  int chunked = 0;
  for (std::string_view list : fields) {
    for (std::size_t pos = 0; pos <= list.size();) {
      std::size_t comma = std::min(list.find(',', pos), list.size());
      const std::string_view coding = trimOWS(list.substr(pos, comma - pos));
      pos = comma + 1;
      if (coding.empty()) continue;
      if (!asciiEqualFold(coding, "chunked")) return false;
      ++chunked;
    }
  }
  return chunked == 1;
}

// RFC 3986 unreserved characters.
constexpr bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The characters of an origin-form target that stand for themselves: pchar
// without the percent sign, and '/'. ('?' starts the query, where it may
// appear again.)
constexpr auto kPlainTargetChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isUnreserved(static_cast<char>(c));
  for (unsigned char c : std::string_view("!$&'()*+,;=:@/")) table[c] = true;
  return table;
}();

// Splits an origin-form target that has nothing to decode (the usual one)
// into req's path, raw_path and query; false when the target needs the full
// parse: another form, a percent sign, a character outside the grammar, or
// a path starting with "//".
bool splitPlainTarget(Request& req) {
  const std::string_view target = req.target;
  if (!target.starts_with('/') || target.starts_with("//")) return false;
  std::size_t query = std::string_view::npos;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c == '?') {
      if (query == std::string_view::npos) query = i;
    } else if (!kPlainTargetChars[c]) {
      return false;
    }
  }
  req.raw_path = req.path = target.substr(0, query);
  if (query != std::string_view::npos) req.query = target.substr(query + 1);
  return true;
}

// A host name or IPv4 address of unreserved characters, with an optional
// port: valid without the full parse.
bool plainHost(std::string_view host) {
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isUnreserved)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// uri-host [":" port]; empty when the target has no authority.
bool validHost(std::string_view host) {
  if (host.empty() || plainHost(host)) return true;
  auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo();
}

}  // namespace

RequestParser::RequestParser(Request& req, std::size_t max_header_bytes)
    : req_(req), header_left_(max_header_bytes) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);  // bodies are limited by the handlers (Request::limitBody)
}

void RequestParser::charge(std::size_t n, error_code& ec) {
  if (n > header_left_) {
    ec = bhttp::error::header_limit;
    return;
  }
  header_left_ -= n;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code& ec) {
  // "METHOD SP target SP HTTP/1.1 CRLF"
  charge(method.size() + target.size() + 12, ec);
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
  req_.proto = version == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value,
                                  error_code& ec) {
  if (is_header_done()) return;  // trailer fields of a chunked body are not kept
  charge(name.size() + value.size() + 4, ec);
  if (!ec) req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  std::size_t n = std::min(body.size(), body_buf_.size() - body_bytes_);
  std::copy_n(body.data(), n, body_buf_.data() + body_bytes_);
  body_bytes_ += n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

Status checkFraming(const Request& req, int version) {
  const auto codings = req.headers.values("Transfer-Encoding");
  if (!codings.empty()) {
    if (version < 11) return fail(Error("http: Transfer-Encoding in an HTTP/1.0 request"));
    if (!onlyChunked(codings)) return fail(Error("http: unsupported Transfer-Encoding"));
  }
  if (version >= 11) {
    const auto hosts = req.headers.values("Host");
    if (hosts.size() != 1) return fail(Error("http: an HTTP/1.1 request needs one Host field"));
    if (!validHost(hosts.front())) return fail(Error("http: invalid Host field"));
  }
  return {};
}

Status parseTarget(Request& req) {
  if (req.target == "*") {  // OPTIONS *
    req.path = req.raw_path = req.target;
    return {};
  }
  if (splitPlainTarget(req)) return {};
  auto url = req.target.starts_with('/') ? boost::urls::parse_origin_form(req.target)
                                         : boost::urls::parse_absolute_uri(req.target);
  if (!url) return fail(errorf("invalid request target {}", quote(req.target)));
  req.raw_path = url->encoded_path();
  req.path = url->path();
  if (url->has_query()) req.query = url->encoded_query();
  return {};
}

}  // namespace varnel::http::detail
