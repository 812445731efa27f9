// Package httpapi: the server's HTTP API and web console on top of the HTTP
// layer.
//
// - Server holds the route table: the console pages and session endpoints, the
//   health check, the admin API (admin bearer token or console session with
//   its CSRF header) and the agents' API (client bearer token).
// - Every request passes the trusted-proxy address rewrite, the request log,
//   the security headers, the router, the route's guard and the handler.
// - Administrators are the built-in one (the admin token, every right) and,
//   with a tokens file, named ones with roles; the role table (RouteAccess)
//   says which role each changing admin route needs and which audit action it
//   is. With a tokens file every change, login, logout and refusal is written
//   to the audit log, durable before the answer goes out.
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
// Thread-safety: a Server's configuration is fixed after New; what changes
// (the tokens in force, the audit log, failure counts) is internally
// synchronised, and its handlers run concurrently on the HTTP layer's
// threads. Changing store operations other than reports, ZIP inspection, file
// writes and audit lines run through http::offload; reads and reports call
// the store inline.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "internal/settings/settings.hpp"
#include "internal/store/store.hpp"

namespace varnel::httpapi {

inline constexpr std::int64_t kDefaultMaxUpload = std::int64_t{512} << 20;
// Parsed settings the server keeps for the console's repeated questions.
inline constexpr std::size_t kCachedSettings = 2'000'000;

// Failed logins allowed per remote address and window; off while Attempts is 0.
struct LoginLimit {
  int Attempts = 0;
  std::int64_t WindowNs = 0;
};

// One network of -trusted-proxies: an IPv6 prefix (IPv4 as mapped addresses).
struct Network {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// The server's ECDSA P-256 key that signs manifests together with their
// profile and serial. Immutable once loaded; every call is thread-safe.
class ManifestPrivateKey {
 public:
  // Reads a PEM private key (PKCS#8 or SEC1) on P-256. Refuses a file that
  // cannot be read, that group or others may write or that others may read
  // (a group-readable one is accepted: service managers hand credentials out
  // that way).
  static Result<std::shared_ptr<const ManifestPrivateKey>> Load(const std::string& path);
  ~ManifestPrivateKey();
  ManifestPrivateKey(const ManifestPrivateKey&) = delete;
  ManifestPrivateKey& operator=(const ManifestPrivateKey&) = delete;

  // The public key's DER SubjectPublicKeyInfo.
  const std::string& publicKey() const { return public_key_; }
  // The first 16 hex digits of the SHA-256 of publicKey().
  const std::string& keyID() const { return key_id_; }
  // The DER ECDSA signature of message's SHA-256.
  Result<std::string> sign(std::string_view message) const;

 private:
  explicit ManifestPrivateKey(void* pkey);
  void* pkey_;  // EVP_PKEY
  std::string public_key_;
  std::string key_id_;
};

class AuditLog;

struct Config {
  std::string AdminToken;   // admin bearer token; also the key of console sessions
  std::string ClientToken;  // bearer token shared by all agents
  std::string SigningKey;   // HMAC key of the manifest signature
  // With a key, manifests also carry X-Varnel-Manifest-Signature with a
  // serial that never falls below ManifestSerialMin.
  std::shared_ptr<const ManifestPrivateKey> ManifestKey;
  std::int64_t ManifestSerialMin = 0;
  std::string ServerVersion;
  std::int64_t MaxUpload = 0;        // largest upload body; <= 0 means kDefaultMaxUpload
  varnel::Logger* Logger = nullptr;  // request lines; nullptr means Logger::Default()
  // Bearer token of GET /metrics; empty: no such route.
  std::string MetricsToken;
  // The HTTP server's connection figures for /metrics; empty: not shown.
  std::function<http::Server::ConnectionFigures()> Connections;
  // The file calls for uploads' temporary files; nullptr means the system's.
  store::FileSystem* Files = nullptr;
  // The named administrators' file; "" keeps the built-in administrator only
  // and turns the audit log off.
  std::string AdminTokensPath;
  std::string AuditFolder;  // where the audit log goes (data/audit)
  // With a tokens file, the audit log to use instead of the files in
  // AuditFolder (the database's table with the PostgreSQL store).
  std::shared_ptr<AuditLog> Audit;
  LoginLimit Limit;
  std::vector<Network> TrustedProxies;
  std::function<Time()> Clock;  // audit times and login windows; nullptr means Time::Now
  // Whether the store can take changes now (its database answers); set only
  // for a store on a database, which adds GET /readyz. Called off the I/O
  // threads.
  std::function<Status()> Ready;
};

// ---------------------------------------------------------------------------
// Named administrators and their rights

enum class Role { Viewer, Operator, Admin };
// "viewer", "operator", "admin".
std::string_view roleName(Role role);

// Who made an admin request: the built-in administrator "admin" with every
// right, or a named one of the tokens file.
struct Identity {
  std::string name;
  Role role = Role::Admin;
};
inline constexpr std::string_view kBuiltinAdmin = "admin";

struct NamedAdmin {
  std::string name;
  Role role = Role::Viewer;
  std::string token_sha256;  // 64 lower-case hexadecimal digits
};

// The tokens file {"admins": [{"name", "role", "token_sha256"}]}; the error
// tells in one line what is wrong.
Result<std::vector<NamedAdmin>> parseAdminTokens(std::string_view json);
Result<std::vector<NamedAdmin>> loadAdminTokens(const std::string& path);

// The named administrators in force; the set is replaced whole on a reload.
// Thread-safe.
class AdminDirectory {
 public:
  explicit AdminDirectory(std::vector<NamedAdmin> admins) { replace(std::move(admins)); }
  void replace(std::vector<NamedAdmin> admins);
  // The administrator whose token hashes to an entry; every entry is compared
  // in constant time.
  std::optional<Identity> byToken(std::string_view token) const;
  std::optional<Identity> byName(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<NamedAdmin>> current() const;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<NamedAdmin>> admins_;
};

// What a changing admin route does: its audit action and the lowest role
// that may call it. Admin routes without an entry only read and are open to
// every role.
struct RouteAccess {
  std::string_view route;  // the route's pattern
  std::string_view action;
  Role least;
};
// The entry of a route pattern, or nullptr.
const RouteAccess* accessOf(std::string_view route);
// The target of a request on that route: its path values in pattern order,
// joined by "/" ("Baseline/v20240501-100000-3fa91c07d2").
std::string accessTarget(std::string_view route, const http::Request& r);

// ---------------------------------------------------------------------------
// The audit log

// One line of the log; detail is a compact JSON object.
struct AuditEntry {
  Time time;
  std::string actor, via, remote, action, target;
  std::int64_t status = 0;
  std::string detail = "{}";

  // A line the server writes on its own behalf.
  static AuditEntry byServer(Time now, std::string action, std::string target,
                             std::string detail = "{}");
};

template <class V>
void describe(V& v, AuditEntry& e) {
  v("time", e.time);
  v("actor", e.actor);
  v("via", e.via);
  v("remote", e.remote);
  v("action", e.action);
  v("target", e.target);
  v("status", e.status);
}

// The line's JSON text (the fields in their order, detail last), no newline.
std::string auditLine(const AuditEntry& entry);
// A line read back; fails for a line that is not one of ours (a torn one).
Result<AuditEntry> parseAuditLine(std::string_view line);

struct AuditQuery {
  std::optional<Time> since;  // inclusive
  std::optional<Time> until;  // exclusive
  std::string actor, action;  // "" matches any
  std::size_t limit = 100;
};

// The lines as a CSV text: header line, CRLF line ends, fields quoted only
// where RFC 4180 needs it, formula-like cells prefixed with "'".
std::string auditCSV(const std::vector<AuditEntry>& entries);

// Where audit lines go. Thread-safe; append blocks until the line is
// durable, and lines arriving meanwhile are made durable together.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  virtual Status append(const AuditEntry& entry) = 0;
  // Matching lines, newest first.
  virtual Result<std::vector<AuditEntry>> query(const AuditQuery& q) const = 0;
};

// One JSON line per event in <folder>/audit-YYYY-MM-DD.jsonl (the UTC day of
// the entry); files are only ever appended to, and one flush covers the
// lines written before it started. query reads the day files newest first,
// each from its end.
class AuditFiles final : public AuditLog {
 public:
  explicit AuditFiles(std::string folder) : folder_(std::move(folder)) {}
  ~AuditFiles() override;
  Status append(const AuditEntry& entry) override;
  Result<std::vector<AuditEntry>> query(const AuditQuery& q) const override;

 private:
  Status openDay(const std::string& day);
  const std::string folder_;
  std::mutex mu_;
  std::condition_variable_any flushed_;
  std::string day_;  // of the open file
  int fd_ = -1;
  std::uint64_t written_ = 0, synced_ = 0;
  bool syncing_ = false;
};

// The audit log in table audit of a PostgreSQL database, shared by every
// node on it: one row per line with its time, actor, action and the line's
// text (auditLine). append returns once the transaction holding the line has
// committed; lines arriving while one commits go together in the next one.
// query has AuditFiles' rules, newest first by time. Connections (one to
// write, one to read) open on first use and again after they broke; their
// errors wrap pg::ErrUnavailable when the database cannot be reached.
class AuditTable final : public AuditLog {
 public:
  // conninfo as libpq takes it (a postgres:// URL).
  explicit AuditTable(std::string conninfo);
  ~AuditTable() override;
  Status append(const AuditEntry& entry) override;
  // Appends the entries in one transaction, in their order (a data
  // directory's audit log moved into the database).
  Status appendAll(std::span<const AuditEntry> entries);
  Result<std::vector<AuditEntry>> query(const AuditQuery& q) const override;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The text of the audit table's time column: UTC RFC 3339 with all nine
// digits of the fraction, so that the texts sort as the times do.
std::string auditTimeKey(const Time& t);

// Failed logins and bearer tokens, one line per remote address and minute:
// the first failure is written at once with count 1, the further ones of
// that minute in one line when it ends. Thread-safe.
class FailureTally {
 public:
  // The lines to write now: this failure's if it opens a minute, and those
  // of minutes that have ended.
  std::vector<AuditEntry> record(AuditEntry failure);
  // The lines of the minutes that ended by now, or of all of them (at the
  // shutdown).
  std::vector<AuditEntry> due(Time now, bool all = false);

 private:
  struct Window {
    AuditEntry first;
    std::int64_t more = 0;
  };
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
};

// ---------------------------------------------------------------------------
// Failed-login limit and client addresses

// "N/DURATION" with N >= 1 and a positive Go-style duration ("10/10m").
Result<LoginLimit> parseLoginLimit(std::string_view text);

// Counts failures per remote address in a sliding window. Thread-safe.
class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimit limit) : limit_(limit) {}
  // Whole seconds until remote may try again, while it is blocked.
  std::optional<std::int64_t> blockedFor(std::string_view remote, Time now);
  void failed(std::string_view remote, Time now);
  // Forgets addresses whose failures have all left the window.
  void prune(Time now);

 private:
  const LoginLimit limit_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::int64_t>, std::less<>> failures_;  // unix ns
};

// "CIDR[,CIDR...]"; a bare address is a network of one.
Result<std::vector<Network>> parseTrustedProxies(std::string_view list);
// The host of a "host:port" or "[v6]:port" peer address.
std::string_view remoteHost(std::string_view remote);
// The client's address: the peer's host, or, when the peer is a trusted
// proxy, the last X-Forwarded-For address that is not one.
std::string clientAddress(const http::Request& r, const std::vector<Network>& trusted);

// The signed payload of a console session token.
struct adminSession {
  std::int64_t ExpiresAt = 0;  // whole seconds since the epoch
  std::string CSRF;
  std::string Nonce;
  std::string Name;  // a named administrator's; "" for the built-in one
};

template <class V>
void describe(V& v, adminSession& s) {
  v("exp", s.ExpiresAt);
  v("csrf", s.CSRF);
  v("nonce", s.Nonce);
  v("name", s.Name, model::kOmitEmpty);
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
// An authenticated admin request's caller and how it came ("token" or
// "session").
struct Caller {
  Identity who;
  std::string_view via;
};

// What a guard tells the handler it runs: who calls, and the detail that the
// audit line of a change carries.
struct AdminCall {
  Identity who;
  std::string detail = "{}";
};

class Server {
 public:
  // Refuses a Config without any of the three secrets and an invalid tokens
  // file; fills in the defaults and registers the route table.
  static Result<std::unique_ptr<Server>> New(store::Store& store, Config cfg);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the HTTP layer runs for every request.
  http::Handler Handler() const;

  // Reads the tokens file again; an invalid file keeps the set in force.
  Status ReloadAdminTokens() const;
  // Writes the failure lines of the minutes that ended by now (all of them
  // at the shutdown) and forgets old login failures.
  void Tick(bool shutdown = false) const;
  // Writes one audit line, durable on return; nothing without the audit log.
  Status Audit(const AuditEntry& entry) const;

  // The request's console session, or why it has none (never shown to
  // clients).
  Result<adminSession> readAdminSession(const http::Request& r) const;
  // The session token for the values.
  std::string signAdminSession(std::int64_t expires_at, std::string_view csrf,
                               std::string_view nonce, std::string_view name = {}) const;

 private:
  using W = http::ResponseWriter;
  using R = http::Request;

  Server(store::Store& store, Config cfg);

  void routes();
  void registerWebUI();
  // Registers an admin route: its guard, role check and audit.
  void adminRoute(std::string_view pattern, http::Task<void> (Server::*h)(W&, R&) const);
  http::Handler requireAdmin(const RouteAccess* access, std::string_view route,
                             http::Handler next) const;
  http::Task<void> checkAdmin(const RouteAccess* access, const std::string& route,
                              const http::Handler& next, W& w, R& r) const;
  // The caller of an admin request, or nullopt once the request has been
  // refused (401, 403, 429).
  http::Task<std::optional<Caller>> authenticate(const RouteAccess* access,
                                                 const std::string& route, W& w, R& r) const;
  // A handler that calls member handler h of this Server.
  http::Handler bind(http::Task<void> (Server::*h)(W&, R&) const) const;

  Time now() const { return cfg_.Clock(); }
  // The identity of a bearer token or a session, nullopt when it has none.
  std::optional<Identity> identityOfToken(std::string_view token) const;
  std::optional<Identity> identityOfSession(const adminSession& session) const;
  // 429 with Retry-After while the caller's address is blocked; true when
  // it answered.
  http::Task<bool> refuseWhileBlocked(W& w, const std::string& remote) const;
  // A failed login or bearer token: counted for the limit and the audit log.
  http::Task<void> noteFailure(const std::string& remote, std::string_view via, int status) const;
  // Audit off the I/O thread.
  http::Task<Status> audit(AuditEntry entry) const;
  // The line of a refusal or failure: its answer goes out anyway, so a
  // failed write is only logged.
  http::Task<void> auditRefusal(AuditEntry entry) const;
  AuditEntry entryOf(const Identity& who, std::string_view via, const R& r, std::string action,
                     std::string target, int status) const;
  AuditEntry entryOf(const Identity& who, std::string_view via, const R& r,
                     const RouteAccess& access, std::string_view route, int status) const;

  http::Task<void> health(W& w, R& r) const;
  http::Task<void> ready(W& w, R& r) const;
  http::Task<void> listPolicies(W& w, R& r) const;
  http::Task<void> getPolicy(W& w, R& r) const;
  http::Task<void> listProfiles(W& w, R& r) const;
  http::Task<void> listClients(W& w, R& r) const;
  http::Task<void> listAudit(W& w, R& r) const;

  http::Task<void> uploadPolicy(W& w, R& r) const;
  http::Task<void> setProfile(W& w, R& r) const;
  http::Task<void> deletePolicy(W& w, R& r) const;
  http::Task<void> deletePolicyVersion(W& w, R& r) const;
  http::Task<void> deleteProfile(W& w, R& r) const;
  http::Task<void> deleteClient(W& w, R& r) const;
  http::Task<void> setRollout(W& w, R& r) const;
  http::Task<void> getRollout(W& w, R& r) const;
  http::Task<void> finishRollout(W& w, R& r) const;
  http::Task<void> deleteRollout(W& w, R& r) const;

  // The parsed settings of a stored version, from the cache when it holds them.
  Result<settings::Cache::Value> versionSettings(const std::string& policy,
                                                 const std::string& version) const;
  http::Task<void> getVersionSettings(W& w, R& r) const;
  http::Task<void> diffVersions(W& w, R& r) const;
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
  const std::unique_ptr<settings::Cache> settings_ =
      std::make_unique<settings::Cache>(kCachedSettings);
  std::unique_ptr<RequestMetrics> requests_;  // with a metrics token only
  // Present with a tokens file; internally synchronised.
  std::unique_ptr<AdminDirectory> admins_;
  std::shared_ptr<AuditLog> audit_;
  std::unique_ptr<FailureTally> failures_;
  std::unique_ptr<LoginLimiter> limiter_;  // present with a limit
};

// The guard's record of the request, for its handler; nullptr outside an
// admin route.
AdminCall* adminCall(http::Request& r);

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
// Replaces the remote of a request from a trusted proxy with the client's
// address (clientAddress), for everything after it.
http::Handler resolveRemote(std::vector<Network> trusted, http::Handler next);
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
// The answer for a failed store or audit call: status and the full text, or,
// whatever the family, 503 with "Retry-After: 5" when err wraps
// pg::ErrUnavailable (the store's database cannot be reached; changes and
// reports may be tried again shortly).
http::Task<void> writeStoreError(http::ResponseWriter& w, int status, const Error& err);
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
