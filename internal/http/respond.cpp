// The HTTP layer's own small answers: plain-text errors and redirects.
#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/http/http.hpp"

namespace varnel::http {

namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// url resolved against the request path (RFC 3986); absolute URLs, network-path
// references and texts that are no URI reference stay as they are.
std::string resolveLocation(const Request& r, std::string_view url) {
  auto ref = boost::urls::parse_uri_reference(url);
  if (!ref || ref->has_scheme() || ref->has_authority()) return std::string(url);
  boost::urls::url base("http://localhost");
  base.set_path(r.path.empty() ? "/" : r.path);
  boost::urls::url resolved;
  if (!boost::urls::resolve(base, *ref, resolved)) return std::string(url);
  return std::string(resolved.encoded_resource());
}

}  // namespace

Task<void> plainError(ResponseWriter& w, int status, std::string_view text) {
  std::string body = fmt::format("{}\n", text);
  Headers& h = w.headers();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  co_await w.writeHeader(status);
  co_await w.write(body);
}

Task<void> redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string location = resolveLocation(r, url);
  Headers& h = w.headers();
  // Old user agents may not follow a redirect by themselves: GET and HEAD get a
  // short page with the link, unless the handler chose its own Content-Type.
  bool page = !h.has("Content-Type") && (r.method == "GET" || r.method == "HEAD");
  h.set("Location", location);
  if (page) h.set("Content-Type", "text/html; charset=utf-8");
  co_await w.writeHeader(code);
  if (page) {
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(code));
    co_await w.write(fmt::format("<a href=\"{}\">{}</a>.\n", htmlEscape(location),
                                 std::string_view(reason.data(), reason.size())));
  }
}

}  // namespace varnel::http
