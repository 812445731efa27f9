/*
 * Checks who is calling a route and what they may do, and ties each audited change to its audit
 * line. An admin request runs through checkAdmin, which has authenticate settle the caller from a
 * bearer token or a console session, compares roles, and then runs the handler. With an audit log,
 * the handler answers through a wrapping writer that records the line before the first part of the
 * answer is passed on. Bad tokens feed the login limiter and the failure tally, whose remaining
 * lines Tick writes later. The last functions turn store and audit errors into HTTP statuses.
 */
#include "internal/httpapi/httpapi.hpp"
#include "internal/pg/pg.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::string_view kBearer = "Bearer ";

struct TokenGuard {
  std::string token;
  http::Handler next;
};

// The prefix match is exact, including case and the single space: "bearer abc" gets 401 like a
// missing header, while "Bearer " with a wrong token gets 403.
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

// The response of an audited change: its audit line, with the status of the
// answer, is on stable storage before the status goes out. When the line
// cannot be written, nothing of the answer goes out and failed() says why.
class AuditedWriter final : public http::ResponseWriter {
 public:
  // Keeps call by reference because the handler fills in its detail only after this writer has
  // been built; call, server and inner must therefore outlive the writer.
  AuditedWriter(const Server& server, http::ResponseWriter& inner, AuditEntry entry,
                const AdminCall& call)
      : server_(server), inner_(inner), entry_(std::move(entry)), call_(call) {}

  http::Headers& headers() override { return inner_.headers(); }
  http::Task<Status> writeHeader(int status) override {
    if (auto recorded = co_await record(status); !recorded) co_return recorded;
    co_return co_await inner_.writeHeader(status);
  }
  http::Task<Status> write(std::string_view data) override {
    // A body written without writeHeader means status 200. After an earlier writeHeader(201) the
    // line is already recorded, so this 200 is ignored.
    if (auto recorded = co_await record(200); !recorded) co_return recorded;
    co_return co_await inner_.write(data);
  }
  http::Task<Status> writeFile(int fd, std::int64_t offset, std::int64_t len) override {
    if (auto recorded = co_await record(200); !recorded) co_return recorded;
    co_return co_await inner_.writeFile(fd, offset, len);
  }
  // Also true after a failed audit write, when inner may have sent nothing, so that a handler
  // asking here does not start a second answer.
  bool headerSent() const override { return inner_.headerSent() || failed_.has_value(); }
  int status() const override { return inner_.status(); }
  std::int64_t bodyBytes() const override { return inner_.bodyBytes(); }
  void closeAfterResponse() override { inner_.closeAfterResponse(); }

  const std::optional<Error>& failed() const { return failed_; }

 private:
  // Writes at most one line per answer. The first failure is kept and returned to every later call
  // without another attempt, so no later write can slip past it.
  http::Task<Status> record(int status) {
    if (failed_) co_return fail(*failed_);
    if (recorded_) co_return Status{};
    entry_.status = status;
    // The detail is copied at the first write, so a handler has to set it before it starts its
    // answer; later changes do not reach the line.
    entry_.detail = call_.detail;
    auto written = co_await blocking([&] { return server_.Audit(entry_); });
    if (!written) {
      failed_ = wrap(written.error(), "audit log");
      co_return fail(*failed_);
    }
    recorded_ = true;
    co_return Status{};
  }

  const Server& server_;
  http::ResponseWriter& inner_;
  AuditEntry entry_;
  const AdminCall& call_;
  bool recorded_ = false;
  std::optional<Error> failed_;
};

}  // namespace

http::Handler requireToken(std::string token, http::Handler next) {
  return [guard = TokenGuard{std::move(token), std::move(next)}](
             http::ResponseWriter& w, http::Request& r) { return checkToken(guard, w, r); };
}

// The pointer leads to a local of checkAdmin and must not be kept beyond the handler. Routes
// without an access entry get nullptr too, as their handler runs before the context is set.
AdminCall* adminCall(http::Request& r) {
  AdminCall** call = std::any_cast<AdminCall*>(&r.context);
  return call == nullptr ? nullptr : *call;
}

void Server::adminRoute(std::string_view pattern, http::Task<void> (Server::*h)(W&, R&) const) {
  mux_.handle(pattern, requireAdmin(accessOf(pattern), pattern, bind(h)));
}

http::Handler Server::requireAdmin(const RouteAccess* access, std::string_view route,
                                   http::Handler next) const {
  // Holds its own copy of the pattern, because checkAdmin refers to it for as long as the request
  // runs.
  return [this, access, route = std::string(route), next = std::move(next)](W& w, R& r) {
    return checkAdmin(access, route, next, w, r);
  };
}

std::optional<Identity> Server::identityOfToken(std::string_view token) const {
  // Identity's role defaults to Admin, so giving only the name here grants every right.
  if (constantTimeEqual(token, cfg_.AdminToken)) return Identity{std::string(kBuiltinAdmin)};
  if (admins_) return admins_->byToken(token);
  return std::nullopt;
}

std::optional<Identity> Server::identityOfSession(const adminSession& session) const {
  if (session.Name.empty()) return Identity{std::string(kBuiltinAdmin)};
  // The role is the one in force now; a withdrawn name has no sessions.
  if (admins_) return admins_->byName(session.Name);
  return std::nullopt;
}

http::Task<bool> Server::refuseWhileBlocked(W& w, const std::string& remote) const {
  if (!limiter_) co_return false;
  const auto wait = limiter_->blockedFor(remote, now());
  if (!wait) co_return false;
  w.headers().set("Retry-After", std::to_string(*wait));
  co_await writeError(w, 429, "too many failed attempts");
  co_return true;
}

http::Task<void> Server::noteFailure(const std::string& remote, std::string_view via,
                                     int status) const {
  const Time at = now();
  // Counted before the audit check, so the limit also works without an audit log.
  if (limiter_) limiter_->failed(remote, at);
  if (!audit_) co_return;
  AuditEntry failure{at, "", std::string(via), remote, "login_failed", "", status};
  const std::vector<AuditEntry> lines = failures_->record(std::move(failure));
  // One failure can yield several lines, since minutes of other addresses may have ended as well.
  for (const AuditEntry& line : lines) co_await auditRefusal(line);
}

AuditEntry Server::entryOf(const Identity& who, std::string_view via, const R& r,
                           std::string action, std::string target, int status) const {
  return AuditEntry{now(),
                    who.name,
                    std::string(via),
                    std::string(remoteHost(r.remote)),
                    std::move(action),
                    std::move(target),
                    status};
}

AuditEntry Server::entryOf(const Identity& who, std::string_view via, const R& r,
                           const RouteAccess& access, std::string_view route, int status) const {
  return entryOf(who, via, r, std::string(access.action), accessTarget(route, r), status);
}

http::Task<std::optional<Caller>> Server::authenticate(const RouteAccess* access,
                                                       const std::string& route, W& w, R& r) const {
  const std::string remote(remoteHost(r.remote));
  const std::string_view auth = r.headers.get("Authorization");
  if (!auth.empty()) {
    // A request that carries credentials is judged by them alone: no session
    // fallback, no CSRF check.
    if (co_await refuseWhileBlocked(w, remote)) co_return std::nullopt;
    // The block comes before the token check, so even a valid token gets 429 while its address is
    // blocked.
    std::optional<Identity> who;
    // Another scheme leaves who empty: "Basic abc" is counted and refused just like a wrong bearer
    // token.
    if (auth.starts_with(kBearer)) who = identityOfToken(auth.substr(kBearer.size()));
    if (!who) {
      co_await noteFailure(remote, "token", 403);
      co_await writeError(w, 403, "invalid bearer token");
      co_return std::nullopt;
    }
    co_return Caller{std::move(*who), "token"};
  }
  auto session = readAdminSession(r);
  auto who = session ? identityOfSession(*session) : std::nullopt;
  if (!who) {
    co_await writeError(w, 401, "not authenticated");
    co_return std::nullopt;
  }
  // who has a value only if session has one, so session can be dereferenced from here on.
  if (methodNeedsCSRF(r.method) &&
      !constantTimeEqual(r.headers.get("X-CSRF-Token"), session->CSRF)) {
    if (access != nullptr) co_await auditRefusal(entryOf(*who, "session", r, *access, route, 403));
    co_await writeError(w, 403, "invalid CSRF token");
    co_return std::nullopt;
  }
  co_return Caller{std::move(*who), "session"};
}

http::Task<void> Server::checkAdmin(const RouteAccess* access, const std::string& route,
                                    const http::Handler& next, W& w, R& r) const {
  // Set before authentication so that refusals carry it as well.
  w.headers().set("Cache-Control", "no-store");
  const auto caller = co_await authenticate(access, route, w, r);
  if (!caller) co_return;
  if (access == nullptr) co_return co_await next(w, r);
  // Relies on the order of Role's values: an Operator (1) on a route that needs Admin (2) is
  // refused, an Admin passes.
  if (caller->who.role < access->least) {
    co_await auditRefusal(entryOf(caller->who, caller->via, r, *access, route, 403));
    co_return co_await writeError(
        w, 403, fmt::format("role {} may not {}", roleName(caller->who.role), access->action));
  }
  // Lives in this coroutine's frame; the context pointing to it is reset once the handler is done.
  AdminCall call{caller->who};
  r.context = &call;
  if (audit_) {
    // Status 0 is a placeholder that the writer replaces with the status of the answer.
    AuditedWriter audited(*this, w, entryOf(caller->who, caller->via, r, *access, route, 0), call);
    co_await next(audited, r);
    // Asks w rather than audited, whose headerSent() is true after any failure; only w tells
    // whether an error answer can still go out.
    if (audited.failed() && !w.headerSent()) {
      cfg_.Logger->logf("{}", *audited.failed());
      co_await writeStoreError(w, 500, *audited.failed());
    }
  } else {
    co_await next(w, r);
  }
  r.context.reset();
}

http::Task<void> Server::auditRefusal(AuditEntry entry) const {
  if (auto written = co_await audit(std::move(entry)); !written) {
    cfg_.Logger->logf("audit log: {}", written.error());
  }
}

http::Task<Status> Server::audit(AuditEntry entry) const {
  if (!audit_) co_return Status{};
  // entry is a by-value parameter held in the coroutine frame, so the reference the pool thread
  // uses stays valid until the write ends.
  co_return co_await blocking([&] { return Audit(entry); });
}

Status Server::Audit(const AuditEntry& entry) const {
  if (!audit_) return {};
  return audit_->append(entry);
}

void Server::Tick(bool shutdown) const {
  const Time at = now();
  if (limiter_) limiter_->prune(at);
  if (!audit_) return;
  // Calls Audit directly, so the calling thread waits for each line; a failed one is logged and
  // the loop goes on.
  for (const AuditEntry& line : failures_->due(at, shutdown)) {
    if (auto written = Audit(line); !written) cfg_.Logger->logf("audit log: {}", written.error());
  }
}

int storeErrorStatus(const Error& err) {
  if (is(err, store::ErrNotFound)) return 404;
  if (is(err, store::ErrConflict)) return 409;
  return 500;
}

int setProfileErrorStatus(const Error& err) { return is(err, store::ErrNotFound) ? 404 : 400; }

http::Task<void> writeStoreError(http::ResponseWriter& w, int status, const Error& err) {
  // Overrides the caller's choice: for an error wrapping only pg::ErrUnavailable, storeErrorStatus
  // gives 500 and the answer becomes 503.
  if (is(err, pg::ErrUnavailable)) {
    w.headers().set("Retry-After", "5");
    status = 503;
  }
  co_await writeError(w, status, err.message());
}

http::Task<void> handleStoreError(http::ResponseWriter& w, const Error& err) {
  co_await writeStoreError(w, storeErrorStatus(err), err);
}

}  // namespace varnel::httpapi
