// Package httpapi: the server's HTTP API and web console on top of the HTTP
// layer.
//
// - Server holds the route table: the console pages and session endpoints, the
//   health check, the admin API (admin bearer token or console session with
//   its CSRF header) and the agents' API (client bearer token).
// - Every request passes the request log, then the security headers, then the
//   router, the route's guard and the handler.
// - API errors are JSON objects {"error": text} followed by a newline; success
//   bodies are compact JSON and a newline, except the signed manifest, which
//   is sent exactly as signed.
//
// Ownership: the program's entry owns the Store and the Server; the Server
// only uses the Store and must not outlive it. Handlers refer to the Server,
// so the Server stays where New put it.
//
// A handler made here refers to its own state while a request runs: whoever
// calls it keeps it until that request's coroutine has finished (the router
// and the HTTP server keep theirs until serving has ended).
//
// Thread-safety: a Server is read-only after New; its handlers run
// concurrently on the HTTP layer's threads. Changing store operations other
// than reports, ZIP inspection and file writes run through http::offload;
// reads and reports call the store inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/metrics.hpp"
#include "internal/http/http.hpp"
#include "internal/model/model.hpp"
#include "internal/store/store.hpp"

namespace varnel::httpapi {

inline constexpr std::int64_t kDefaultMaxUpload = std::int64_t{512} << 20;

struct Config {
  std::string AdminToken;   // admin bearer token; also the key of console sessions
  std::string ClientToken;  // bearer token shared by all agents
  std::string SigningKey;   // HMAC key of the manifest signature
  std::string ServerVersion;
  std::int64_t MaxUpload = 0;        // largest upload body; <= 0 means kDefaultMaxUpload
  varnel::Logger* Logger = nullptr;  // request lines; nullptr means Logger::Default()
  // Bearer token of GET /metrics; empty: no such route.
  std::string MetricsToken;
  // The HTTP server's connection figures for /metrics; empty: not shown.
  std::function<http::Server::ConnectionFigures()> Connections;
  // The file calls for uploads' temporary files; nullptr means the system's.
  store::FileSystem* Files = nullptr;
};

// The signed payload of a console session token.
struct adminSession {
  std::int64_t ExpiresAt = 0;  // whole seconds since the epoch
  std::string CSRF;
  std::string Nonce;
};

template <class V>
void describe(V& v, adminSession& s) {
  v("exp", s.ExpiresAt);
  v("csrf", s.CSRF);
  v("nonce", s.Nonce);
}

// Requests per route and status, their durations and response bytes. Each
// thread counts into its own shard; a scrape folds them.
class RequestMetrics {
 public:
  RequestMetrics();
  void record(std::string_view route, int code, double seconds, std::int64_t bytes);
  void write(metrics::Exposition& out) const;

 private:
  struct Route {
    std::string_view route;
    std::vector<std::pair<int, std::uint64_t>> codes;
    metrics::Histogram seconds;
    std::uint64_t bytes = 0;
  };
  // A thread's routes, in the order it first served them (a few dozen).
  metrics::PerThread<std::vector<Route>> shards_;
};

// The route label of a request: its route's pattern without the method, or
// "other" when no route served it (so clients cannot grow the label set).
std::string_view routeLabel(const http::Request& r);

class Server {
 public:
  // Refuses a Config without any of the three secrets; fills in the defaults
  // and registers the route table.
  static Result<std::unique_ptr<Server>> New(store::Store& store, Config cfg);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the HTTP layer runs for every request.
  http::Handler Handler() const;

  // The request's console session, or why it has none (never shown to
  // clients).
  Result<adminSession> readAdminSession(const http::Request& r) const;
  // The session token for the three values.
  std::string signAdminSession(std::int64_t expires_at, std::string_view csrf,
                               std::string_view nonce) const;

 private:
  using W = http::ResponseWriter;
  using R = http::Request;

  Server(store::Store& store, Config cfg) : store_(store), cfg_(std::move(cfg)) {}

  void routes();
  void registerWebUI();
  http::Handler requireAdmin(http::Handler next) const;
  http::Task<void> checkAdmin(const http::Handler& next, W& w, R& r) const;
  // A handler that calls member handler h of this Server.
  http::Handler bind(http::Task<void> (Server::*h)(W&, R&) const) const;

  http::Task<void> health(W& w, R& r) const;
  http::Task<void> listPolicies(W& w, R& r) const;
  http::Task<void> getPolicy(W& w, R& r) const;
  http::Task<void> listProfiles(W& w, R& r) const;
  http::Task<void> listClients(W& w, R& r) const;

  http::Task<void> uploadPolicy(W& w, R& r) const;
  http::Task<void> setProfile(W& w, R& r) const;
  http::Task<void> deletePolicy(W& w, R& r) const;
  http::Task<void> deletePolicyVersion(W& w, R& r) const;
  http::Task<void> deleteProfile(W& w, R& r) const;
  http::Task<void> deleteClient(W& w, R& r) const;

  http::Task<void> metrics(W& w, R& r) const;

  http::Task<void> getManifest(W& w, R& r) const;
  http::Task<void> getArtifact(W& w, R& r) const;
  http::Task<void> clientReport(W& w, R& r) const;

  http::Task<void> createWebSession(W& w, R& r) const;
  http::Task<void> getWebSession(W& w, R& r) const;
  http::Task<void> deleteWebSession(W& w, R& r) const;
  http::Task<void> serveUIIndex(W& w, R& r) const;
  http::Task<void> serveUIAsset(W& w, R& r) const;

  store::Store& store_;
  const Config cfg_;
  http::Router mux_;
  std::unique_ptr<RequestMetrics> requests_;  // with a metrics token only
};

// ---------------------------------------------------------------------------
// Middleware and guards

// Sets the six security headers on every response, the
// Content-Security-Policy for "/" and paths beginning with "/ui", and
// Strict-Transport-Security on answers over TLS.
http::Handler securityHeaders(http::Handler next);
// Logs "method=... path=... remote=... duration=..." after next has run.
http::Handler logRequests(Logger& logger, http::Handler next);
// Counts every request that next answers into metrics.
http::Handler countRequests(RequestMetrics& metrics, http::Handler next);
// Runs next only for requests that carry "Bearer " + token.
http::Handler requireToken(std::string token, http::Handler next);
// The statuses of the handler families (see the error kinds in base.hpp):
// store reads, deletions, the manifest and the artifact answer 404 for
// ErrNotFound, 409 for ErrConflict and 500 otherwise; setProfile answers 404
// for a missing policy or version and 400 otherwise; client reports answer
// 400 and imports 500 whatever the error.
int storeErrorStatus(const Error& err);
int setProfileErrorStatus(const Error& err);
inline constexpr int kReportErrorStatus = 400;
inline constexpr int kImportErrorStatus = 500;
// The answer for a store error: storeErrorStatus and the full text.
http::Task<void> handleStoreError(http::ResponseWriter& w, const Error& err);

// ---------------------------------------------------------------------------
// Uploads' temporary files

// Where uploads' temporary files go: TMPDIR, else /tmp.
std::string UploadFolder();
// Removes the uploads' temporary files (varnel-upload-<digits>.zip, regular
// files of this user) in folder whose last change is more than max_age before
// now, as a killed server leaves them; each removal is logged. A live upload's
// file changes while its body arrives and lives at most as long again for its
// inspection and import, so another server sharing the folder keeps its own.
void RemoveStaleUploads(store::FileSystem& fs, const std::string& folder, Time now,
                        std::chrono::seconds max_age, Logger& logger);

// ---------------------------------------------------------------------------
// Console sessions

// False exactly for "GET", "HEAD" and "OPTIONS".
bool methodNeedsCSRF(std::string_view method);
// The request came over TLS, or its first X-Forwarded-Proto element is https.
bool requestIsHTTPS(const http::Request& r);
// n secure random bytes as unpadded base64url.
Result<std::string> randomToken(std::size_t n);
// The token format: base64url(compact JSON of the session), ".", and the
// hexadecimal HMAC-SHA256 keyed with key over a fixed label and that text.
std::string encodeSessionToken(std::string_view key, const adminSession& session);
// Verifies a token; a session is valid while now_unix < ExpiresAt.
Result<adminSession> decodeSessionToken(std::string_view key, std::string_view token,
                                        std::int64_t now_unix);

// The console files compiled into the program ("ui/index.html", ...).
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};
std::span<const EmbeddedFile> embeddedFiles();

// ---------------------------------------------------------------------------
// JSON bodies

// Sends status with Content-Length and the whole body.
http::Task<void> writeBody(http::ResponseWriter& w, int status, std::string_view body);

// Sends status with Content-Type "application/json" and json plus a newline.
http::Task<void> writeJSONText(http::ResponseWriter& w, int status, std::string json);

template <class T>
http::Task<void> writeJSON(http::ResponseWriter& w, int status, const T& value) {
  return writeJSONText(w, status, model::toJSON(value));
}

// {"error": message} with the status.
http::Task<void> writeError(http::ResponseWriter& w, int status, std::string message);

// The name rule's error for the first of names that breaks it.
template <class... Names>
Status validateNames(const Names&... names) {
  Status valid;
  ((valid = valid ? store::ValidateName(names) : valid), ...);
  return valid;
}

// A request body read up to a limit.
struct LimitedBody {
  std::string text;            // at most the limit
  std::optional<Error> ended;  // the read error that ended it early (too large, broken)
};
http::Task<LimitedBody> readLimitedBody(http::Request& r, std::int64_t limit);
// Applies the one-value rule to a body whose first value decode_first decoded.
Status finishDecode(const LimitedBody& body, const Result<std::size_t>& decode_first);

// Reads the body (at most limit bytes; more is the HTTP layer's size-limit
// error) as exactly one JSON value into out, refusing unknown keys.
template <class T>
http::Task<Status> decodeJSON(http::Request& r, T& out, std::int64_t limit) {
  LimitedBody body = co_await readLimitedBody(r, limit);
  co_return finishDecode(body, model::decodeFirst(body.text, out, /*strict=*/true));
}

// ---------------------------------------------------------------------------
// Store calls from an I/O thread

// Reads and client reports call the store inline: reads never wait, and a
// report's in-memory step holds the store's catalog lock only briefly.

// Runs fn (a changing store operation, an inspection) on the blocking-work pool.
template <class Fn>
auto blocking(Fn fn) -> http::Task<std::invoke_result_t<Fn&>> {
  std::optional<std::invoke_result_t<Fn&>> result;
  co_await http::offload([&] { result.emplace(fn()); });
  co_return std::move(*result);
}

}  // namespace varnel::httpapi
