// Console sessions and the console's files.
//
// A session is a signed, self-contained cookie: the server keeps no session
// records, so a session lasts until its expiry on any server with the same
// admin token, and changing the admin token ends all sessions at once.
#include <vector>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// Shared by reading, setting and clearing the cookie, which must agree on it.
constexpr std::string_view kCookieName = "varnel_admin_session";
// Fed to the MAC ahead of the payload so that no other HMAC keyed with the
// admin token can be passed off as a session: 18 characters and a zero byte.
constexpr std::string_view kSessionLabel{"varnel.session.v01\0", 19};
// Eight hours, 28,800 seconds, used both for the expiry inside the token and for the cookie's
// Max-Age, so that both end together.
constexpr std::int64_t kSessionSeconds = 8 * 60 * 60;
constexpr std::int64_t kLoginBodyLimit = 64 * 1024;

struct LoginRequest {
  std::string token;
};

template <class V>
void describe(V& v, LoginRequest& l) {
  v("token", l.token);
}

// What the console learns about its session after a login and on a later query. The CSRF token is
// part of it because the cookie is HttpOnly and the page cannot read it from there.
struct SessionDescription {
  std::string csrf_token;
  Time expires_at;
  std::string version;
  std::string name;  // a named administrator's name and role; "" for the built-in one
  std::string role;
};

template <class V>
void describe(V& v, SessionDescription& d) {
  v("csrf_token", d.csrf_token);
  v("expires_at", d.expires_at);
  v("version", d.version);
  v("name", d.name, model::kOmitEmpty);
  v("role", d.role, model::kOmitEmpty);
}

// An empty name in the session marks the built-in administrator; name and role then stay empty and
// are left out of the JSON.
SessionDescription describeSession(const adminSession& session, const Identity& who,
                                   std::string_view version) {
  SessionDescription d{session.CSRF, Time{session.ExpiresAt, 0}, std::string(version)};
  if (!session.Name.empty()) {
    d.name = who.name;
    d.role = roleName(who.role);
  }
  return d;
}

std::string sessionMac(std::string_view key, std::string_view payload) {
  std::string message(kSessionLabel);
  message += payload;
  return hmacSha256(key, message);
}

// Printable ASCII including the space, but without the quote, semicolon and backslash.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\';
}

// The value of the first well-formed cookie called name in the Cookie headers.
std::optional<std::string> firstCookie(const http::Headers& headers, std::string_view name) {
  // Goes through all Cookie headers and their pairs. A pair of the right name with a bad value is
  // passed over, so a later good one can still be found.
  for (std::string_view line : headers.values("Cookie")) {
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view pair = trimSpace(line.substr(0, semi));
      // line moves on before the pair is examined, so the continue below cannot loop on the same
      // pair.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // One pair of surrounding quotes is removed, so "xy" in quotes gives xy. The size check
      // keeps a lone quote from counting as both ends; it is then rejected as an invalid byte.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && validCookieValueByte(static_cast<unsigned char>(c));
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

// The Set-Cookie value; attributes in a fixed order.
std::string cookieHeader(std::string_view value, std::int64_t expires_at, std::int64_t max_age,
                         bool secure) {
  // The value goes in unescaped, which suits session tokens: base64url text, a dot and hex digits.
  // HttpOnly keeps scripts from reading the cookie, and SameSite=Strict keeps browsers from
  // sending it with cross-site requests.
  return fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly{}; SameSite=Strict",
                     kCookieName, value, formatHTTPDate(Time{expires_at, 0}), max_age,
                     secure ? "; Secure" : "");
}

http::Task<void> notFound(http::ResponseWriter& w) {
  co_await http::plainError(w, 404, "404 page not found");
}

// Looks for an exact name among the files built into the program and answers 404 if there is none.
http::Task<void> serveEmbeddedFile(http::ResponseWriter& w, std::string_view name) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (file.name != name) continue;
    http::Headers& h = w.headers();
    const std::string_view type = http::typeByExtension(name);
    h.set("Content-Type", type.empty() ? "application/octet-stream" : type);
    // Pages are not stored at all; other files may be stored but have to be revalidated before
    // each use.
    h.set("Cache-Control", name.ends_with(".html") ? "no-store" : "no-cache");
    co_return co_await writeBody(w, 200, file.content);
  }
  co_await notFound(w);
}

http::Task<void> redirectToConsole(http::ResponseWriter& w, http::Request& r) {
  co_await http::redirect(w, r, "/ui/", 307);
}

}  // namespace

bool methodNeedsCSRF(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Behind a proxy that ends TLS the first entry of X-Forwarded-Proto decides: "https, http" counts
// as HTTPS. The result controls the Secure attribute of the session cookie.
bool requestIsHTTPS(const http::Request& r) {
  if (r.tls) return true;
  const std::string_view proto = r.headers.get("X-Forwarded-Proto");
  return asciiEqualFold(trimSpace(proto.substr(0, proto.find(','))), "https");
}

Result<std::string> randomToken(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(wrap(bytes.error(), "generate random token"));
  return base64urlEncode(*bytes);
}

// The token is the payload, a dot and the MAC in hex. The MAC covers the encoded payload, not the
// JSON, so decodeSessionToken can check it before decoding anything.
std::string encodeSessionToken(std::string_view key, const adminSession& session) {
  const std::string payload = base64urlEncode(model::toJSON(session));
  return payload + "." + hexEncode(sessionMac(key, payload));
}

// Reverses encodeSessionToken. The signature is verified before the payload is decoded, so the
// JSON parser sees nothing that was not signed with this key.
Result<adminSession> decodeSessionToken(std::string_view key, std::string_view token,
                                        std::int64_t now_unix) {
  const std::size_t dot = token.find('.');
  // Both sides of the first dot must be non-empty: "abc." and ".ff" fail here. A second dot lands
  // in the signature and fails as hex.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
    return fail(Error("malformed session"));
  }
  const std::string_view payload = token.substr(0, dot);
  const auto signature = hexDecode(token.substr(dot + 1));
  if (!signature) return fail(Error("malformed session signature"));
  // Compared in constant time, so the duration does not tell how many leading bytes matched.
  if (!constantTimeEqual(sessionMac(key, payload), *signature)) {
    return fail(Error("invalid session signature"));
  }
  const auto json = base64urlDecode(payload);
  adminSession session;
  if (!json || !model::decode(*json, session)) return fail(Error("malformed session payload"));
  // A session ends at its expiry second, not after it: with ExpiresAt equal to now it is already
  // refused.
  if (session.ExpiresAt <= now_unix || session.CSRF.empty() || session.Nonce.empty()) {
    return fail(Error("expired session"));
  }
  return session;
}

Result<adminSession> Server::readAdminSession(const http::Request& r) const {
  const auto cookie = firstCookie(r.headers, kCookieName);
  if (!cookie) return fail(Error("session cookie missing"));
  return decodeSessionToken(cfg_.AdminToken, *cookie, Time::Now().unix_seconds);
}

std::string Server::signAdminSession(std::int64_t expires_at, std::string_view csrf,
                                     std::string_view nonce, std::string_view name) const {
  return encodeSessionToken(cfg_.AdminToken, adminSession{expires_at, std::string(csrf),
                                                          std::string(nonce), std::string(name)});
}

// The {$} patterns match just the path itself, with its trailing slash; /ui without one is
// redirected, so relative links in the page resolve below /ui/.
void Server::registerWebUI() {
  mux_.handle("GET /{$}", redirectToConsole);
  mux_.handle("POST /ui/api/session", bind(&Server::createWebSession));
  mux_.handle("GET /ui/api/session", bind(&Server::getWebSession));
  mux_.handle("DELETE /ui/api/session", bind(&Server::deleteWebSession));
  mux_.handle("GET /ui", redirectToConsole);
  mux_.handle("GET /ui/{$}", bind(&Server::serveUIIndex));
  mux_.handle("GET /ui/{asset...}", bind(&Server::serveUIAsset));
}

// Exchanges an admin token for a session cookie. The address is checked for a block before the
// body is read, and the cookie is set after everything that can refuse the login.
http::Task<void> Server::createWebSession(W& w, R& r) const {
  const std::string remote(remoteHost(r.remote));
  if (co_await refuseWhileBlocked(w, remote)) co_return;
  LoginRequest login;
  if (auto decoded = co_await decodeJSON(r, login, kLoginBodyLimit); !decoded) {
    co_return co_await writeError(w, 400, decoded.error().message());
  }
  const auto who = identityOfToken(login.token);
  if (!who) {
    // The failure is noted before the answer goes out, so it is on record by the time the client
    // can try again.
    co_await noteFailure(remote, "session", 401);
    co_return co_await writeError(w, 401, "invalid credentials");
  }
  auto csrf = randomToken(32);
  if (!csrf) co_return co_await writeError(w, 500, csrf.error().message());
  auto nonce = randomToken(16);
  if (!nonce) co_return co_await writeError(w, 500, nonce.error().message());
  // The built-in administrator is stored as an empty name, which describeSession relies on.
  const adminSession session{Time::Now().unix_seconds + kSessionSeconds, *csrf, *nonce,
                             who->name == kBuiltinAdmin ? "" : who->name};
  // The audit entry comes before the cookie: if it cannot be written, the login fails with 500 and
  // no session is handed out.
  if (auto logged = co_await audit(entryOf(*who, "session", r, "login", "", 200)); !logged) {
    co_return co_await writeStoreError(w, 500, wrap(logged.error(), "audit log"));
  }
  const std::string token = encodeSessionToken(cfg_.AdminToken, session);
  w.headers().add("Set-Cookie",
                  cookieHeader(token, session.ExpiresAt, kSessionSeconds, requestIsHTTPS(r)));
  w.headers().set("Cache-Control", "no-store");
  co_await writeJSON(w, 200, describeSession(session, *who, cfg_.ServerVersion));
}

// A valid cookie is not enough; its name must also still resolve to an identity. The answer
// carries the CSRF token again, so a reloaded page can go on with its session.
http::Task<void> Server::getWebSession(W& w, R& r) const {
  auto session = readAdminSession(r);
  const auto who = session ? identityOfSession(*session) : std::nullopt;
  if (!who) co_return co_await writeError(w, 401, "not authenticated");
  w.headers().set("Cache-Control", "no-store");
  co_await writeJSON(w, 200, describeSession(*session, *who, cfg_.ServerVersion));
}

http::Task<void> Server::deleteWebSession(W& w, R& r) const {
  auto session = readAdminSession(r);
  // A live session is ended only by its own page; without one there is
  // nothing to protect, and the browser may as well drop its cookie.
  if (session && !constantTimeEqual(r.headers.get("X-CSRF-Token"), session->CSRF)) {
    co_return co_await writeError(w, 403, "invalid CSRF token");
  }
  // With a missing, forged or expired session there is nobody to name, so no audit entry is made
  // and just the cookie is cleared.
  const auto who = session ? identityOfSession(*session) : std::nullopt;
  if (who) {
    if (auto logged = co_await audit(entryOf(*who, "session", r, "logout", "", 204)); !logged) {
      co_return co_await writeStoreError(w, 500, wrap(logged.error(), "audit log"));
    }
  }
  // An empty value, an expiry one second after the epoch and Max-Age 0 make the browser drop the
  // cookie. Secure is chosen as at login.
  w.headers().add("Set-Cookie", cookieHeader("", 1, 0, requestIsHTTPS(r)));
  (void)co_await w.writeHeader(204);
}

http::Task<void> Server::serveUIIndex(W& w, R&) const {
  co_await serveEmbeddedFile(w, "ui/index.html");
}

http::Task<void> Server::serveUIAsset(W& w, R& r) const {
  const std::string name = cleanSlashPath(r.pathValue("asset"));
  // Only these two names are served after the path is cleaned; /ui/index.html gets 404, as the
  // page itself is served at /ui/.
  if (name != "app.js" && name != "styles.css") co_return co_await notFound(w);
  co_await serveEmbeddedFile(w, "ui/" + name);
}

}  // namespace varnel::httpapi
