#include <algorithm>
#include <chrono>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// Whether a log reader could take the character for a line break or a
// control: C0 and C1 controls, DEL, and the line and paragraph separators.
bool breaksLogLine(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// The path as it goes into a log line: the bytes of such characters and of
// invalid UTF-8 percent-encoded again, so a decoded "%0A" cannot start a
// forged line; everything else as decoded. escaped holds the text when it had
// to change; printable ASCII, the usual path, goes as it is.
std::string_view loggablePath(std::string_view path, std::string& escaped) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return path;
  }
  escaped.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    const Rune rune = decodeRune(path, pos);
    const std::string_view bytes = path.substr(pos, rune.size);
    pos += rune.size;
    if (rune.valid && !breaksLogLine(rune.code)) {
      escaped += bytes;
      continue;
    }
    for (char c : bytes) escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return escaped;
}

// Milliseconds rounded half away from zero, as nanoseconds.
std::int64_t roundToMillisecond(std::int64_t ns) { return (ns + 500'000) / 1'000'000 * 1'000'000; }

http::Task<void> logged(Logger& logger, const http::Handler& next, http::ResponseWriter& w,
                        http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await next(w, r);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // "method=%s path=%s remote=%s duration=%s", put together without a format.
  std::string escaped;
  const std::string_view path = loggablePath(r.path, escaped);
  const std::string duration = formatDuration(roundToMillisecond(elapsed));
  logger.logBuilt([&](std::string& line) {
    for (const std::string_view piece :
         {std::string_view("method="), std::string_view(r.method), std::string_view(" path="), path,
          std::string_view(" remote="), std::string_view(r.remote), std::string_view(" duration="),
          std::string_view(duration)}) {
      line += piece;
    }
  });
}

}  // namespace

// The fields every answer carries; over HTTPS also Strict-Transport-Security,
// so that browsers that reached the server over HTTPS keep to it for a year.
std::vector<std::pair<std::string, std::string>> securityFields(bool tls) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
  };
  if (tls) fields.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return fields;
}

http::Handler securityHeaders(http::Handler next) {
  // Prepared once: every response sends them as one piece of text.
  static const http::PreparedFields plain(securityFields(false));
  static const http::PreparedFields tls(securityFields(true));
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = w.headers();
    h.addPrepared(r.tls ? tls : plain);
    if (r.path == "/" || r.path.starts_with("/ui")) {
      h.set("Content-Security-Policy", kContentSecurityPolicy);
    }
    return next(w, r);
  };
}

http::Handler logRequests(Logger& logger, http::Handler next) {
  return [&logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return logged(logger, next, w, r);
  };
}

}  // namespace varnel::httpapi
