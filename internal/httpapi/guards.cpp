#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::string_view kBearer = "Bearer ";

struct TokenGuard {
  std::string token;
  http::Handler next;
};

http::Task<void> checkToken(const TokenGuard& guard, http::ResponseWriter& w, http::Request& r) {
  const std::string_view auth = r.headers.get("Authorization");
  if (!auth.starts_with(kBearer)) {
    w.headers().set("WWW-Authenticate", "Bearer");
    co_return co_await writeError(w, 401, "missing bearer token");
  }
  if (!constantTimeEqual(auth.substr(kBearer.size()), guard.token)) {
    co_return co_await writeError(w, 403, "invalid bearer token");
  }
  co_await guard.next(w, r);
}

}  // namespace

http::Handler requireToken(std::string token, http::Handler next) {
  return [guard = TokenGuard{std::move(token), std::move(next)}](
             http::ResponseWriter& w, http::Request& r) { return checkToken(guard, w, r); };
}

http::Handler Server::requireAdmin(http::Handler next) const {
  return [this, next = std::move(next)](W& w, R& r) { return checkAdmin(next, w, r); };
}

http::Task<void> Server::checkAdmin(const http::Handler& next, W& w, R& r) const {
  w.headers().set("Cache-Control", "no-store");
  const std::string_view auth = r.headers.get("Authorization");
  if (!auth.empty()) {
    // A request that carries credentials is judged by them alone: no session
    // fallback, no CSRF check.
    if (auth.starts_with(kBearer) &&
        constantTimeEqual(auth.substr(kBearer.size()), cfg_.AdminToken)) {
      co_return co_await next(w, r);
    }
    co_return co_await writeError(w, 403, "invalid bearer token");
  }
  auto session = readAdminSession(r);
  if (!session) co_return co_await writeError(w, 401, "not authenticated");
  if (methodNeedsCSRF(r.method) &&
      !constantTimeEqual(r.headers.get("X-CSRF-Token"), session->CSRF)) {
    co_return co_await writeError(w, 403, "invalid CSRF token");
  }
  co_await next(w, r);
}

int storeErrorStatus(const Error& err) {
  if (is(err, store::ErrNotFound)) return 404;
  if (is(err, store::ErrConflict)) return 409;
  return 500;
}

int setProfileErrorStatus(const Error& err) { return is(err, store::ErrNotFound) ? 404 : 400; }

http::Task<void> handleStoreError(http::ResponseWriter& w, const Error& err) {
  co_await writeError(w, storeErrorStatus(err), err.message());
}

}  // namespace varnel::httpapi
