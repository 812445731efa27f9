/*
 * Assembles the API server from its configuration and decides which endpoints exist. New fills in
 * defaults, creates the optional parts, hooks the server into the store for halted rollouts and
 * manifest signing, and registers the routes last, since their choice depends on those parts.
 * Handler then wraps the router in the middleware chain that each request passes through. The
 * server keeps references to the store and hands out handlers that point back to itself, so the
 * store must outlive the server and the server its handlers.
 */
#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// The JSON answer of both the health and the readiness endpoint.
struct HealthAnswer {
  std::string status;
  std::string version;
};

template <class V>
void describe(V& v, HealthAnswer& a) {
  v("status", a.status);
  v("version", a.version);
}

}  // namespace

Server::Server(store::Store& store, Config cfg) : store_(store), cfg_(std::move(cfg)) {}

namespace {

// The detail of the audit line of a rollout that halted itself.
struct HaltDetail {
  std::string reason;
};

template <class V>
void describe(V& v, HaltDetail& d) {
  v("reason", d.reason);
}

}  // namespace

// The halt hook holds a plain pointer to this server, so it is replaced by an empty one before the
// server goes away.
Server::~Server() {
  if (audit_) store_.OnRolloutHalt({});
}

// Builds a ready server or returns an error; a half-built one is destroyed on the way out. The
// three secrets are required, while other settings have defaults or switch a feature off when left
// empty.
Result<std::unique_ptr<Server>> Server::New(store::Store& store, Config cfg) {
  if (cfg.AdminToken.empty() || cfg.ClientToken.empty() || cfg.SigningKey.empty()) {
    return fail(Error("admin token, client token and signing key are required"));
  }
  if (cfg.Logger == nullptr) cfg.Logger = &Logger::Default();
  if (cfg.Files == nullptr) cfg.Files = &store::FileSystem::Posix();
  if (cfg.MaxUpload <= 0) cfg.MaxUpload = kDefaultMaxUpload;
  if (!cfg.Clock) cfg.Clock = Time::Now;
  // The defaults have to be set before this move; from here on the configuration is read through
  // server->cfg_, as cfg is moved from.
  std::unique_ptr<Server> server(new Server(store, std::move(cfg)));
  const Config& c = server->cfg_;
  if (!c.MetricsToken.empty()) server->requests_ = std::make_unique<RequestMetrics>();
  if (!c.AdminTokensPath.empty()) {
    // Named administrators are accepted only if their actions can be recorded, either in a folder
    // or by a given audit sink.
    if (c.AuditFolder.empty() && !c.Audit) {
      return fail(Error("admin tokens need an audit folder"));
    }
    auto admins = loadAdminTokens(c.AdminTokensPath);
    if (!admins) return fail(admins.error());
    server->admins_ = std::make_unique<AdminDirectory>(std::move(*admins));
    // A given sink takes precedence over the folder.
    server->audit_ = c.Audit ? c.Audit : std::make_shared<AuditFiles>(c.AuditFolder);
    server->failures_ = std::make_unique<FailureTally>();
  }
  // Zero attempts means no limiter at all.
  if (c.Limit.Attempts > 0) server->limiter_ = std::make_unique<LoginLimiter>(c.Limit);
  if (server->audit_) {
    store.OnRolloutHalt([s = server.get()](std::string_view profile, std::string_view reason) {
      HaltDetail detail{std::string(reason)};
      const AuditEntry entry = AuditEntry::byServer(s->cfg_.Clock(), "rollout_halt",
                                                    std::string(profile), model::toJSON(detail));
      // A halt has no request to answer, so a failed audit write can only be logged.
      if (auto written = s->Audit(entry); !written) {
        s->cfg_.Logger->logf("audit log: {}", written.error());
      }
    });
  }
  // Manifests are signed once per change of the catalog, not per request.
  store::ManifestSigning signing{.sign = [key = server->cfg_.SigningKey](std::string_view json) {
    // The prefix of 12 characters and the 64 hex digits of the MAC make 76 characters.
    return "hmac-sha256=" + hexEncode(hmacSha256(key, json));
  }};
  if (const auto& key = server->cfg_.ManifestKey) {
    // The seal binds profile name and serial into the signed input along with the JSON. The lambda
    // keeps its own copy of the key handle.
    signing.seal = [key](std::string_view profile, std::int64_t serial,
                         std::string_view json) -> Result<std::string> {
      auto sig = key->sign(model::manifestSigningInput(profile, serial, json));
      if (!sig) return fail(sig.error());
      return model::formatManifestSignature(
          {.KeyID = key->keyID(), .Serial = serial, .Signature = std::move(*sig)});
    };
    signing.serials = store.SerialFile();
    signing.serial_min = server->cfg_.ManifestSerialMin;
  }
  if (auto st = store.SignManifestsWith(std::move(signing)); !st) return fail(st.error());
  // Must follow the setup above, because routes looks at audit_ to decide on the audit endpoint.
  server->routes();
  return server;
}

// Wraps from the inside out, so a request meets the steps in reverse: the remote address is
// resolved first, then logging, counting, security headers and the router. Logging therefore sees
// the resolved address.
http::Handler Server::Handler() const {
  http::Handler router = [this](W& w, R& r) { return mux_.serve(w, r); };
  http::Handler secured = securityHeaders(std::move(router));
  if (requests_) secured = countRequests(*requests_, std::move(secured));
  return resolveRemote(cfg_.TrustedProxies, logRequests(*cfg_.Logger, std::move(secured)));
}

// The new file is loaded completely before the swap, so a broken one returns an error and leaves
// the current administrators in force. Without named administrators this does nothing and
// succeeds.
Status Server::ReloadAdminTokens() const {
  if (!admins_) return {};
  auto admins = loadAdminTokens(cfg_.AdminTokensPath);
  if (!admins) return fail(admins.error());
  admins_->replace(std::move(*admins));
  return {};
}

// Turns a member function into a handler; it captures this.
http::Handler Server::bind(http::Task<void> (Server::*h)(W&, R&) const) const {
  return [this, h](W& w, R& r) { return (this->*h)(w, r); };
}

void Server::routes() {
  registerWebUI();
  auto client = [this](auto h) { return requireToken(cfg_.ClientToken, bind(h)); };
  mux_.handle("GET /healthz", bind(&Server::health));
  if (cfg_.Ready) mux_.handle("GET /readyz", bind(&Server::ready));
  adminRoute("POST /api/v1/admin/policies/{name}/versions", &Server::uploadPolicy);
  adminRoute("GET /api/v1/admin/policies", &Server::listPolicies);
  adminRoute("GET /api/v1/admin/policies/{name}", &Server::getPolicy);
  adminRoute("DELETE /api/v1/admin/policies/{name}", &Server::deletePolicy);
  adminRoute("DELETE /api/v1/admin/policies/{name}/versions/{version}",
             &Server::deletePolicyVersion);
  // The parameter is {policy} here and not {name}, because getArtifact also serves the client
  // route below, which uses the same parameter names.
  adminRoute("GET /api/v1/admin/policies/{policy}/versions/{version}/artifact",
             &Server::getArtifact);
  adminRoute("GET /api/v1/admin/policies/{name}/versions/{version}/settings",
             &Server::getVersionSettings);
  adminRoute("GET /api/v1/admin/policies/{name}/diff", &Server::diffVersions);
  adminRoute("PUT /api/v1/admin/profiles/{name}", &Server::setProfile);
  adminRoute("DELETE /api/v1/admin/profiles/{name}", &Server::deleteProfile);
  adminRoute("GET /api/v1/admin/profiles", &Server::listProfiles);
  adminRoute("PUT /api/v1/admin/profiles/{name}/rollout", &Server::setRollout);
  adminRoute("GET /api/v1/admin/profiles/{name}/rollout", &Server::getRollout);
  adminRoute("POST /api/v1/admin/profiles/{name}/rollout/finish", &Server::finishRollout);
  adminRoute("DELETE /api/v1/admin/profiles/{name}/rollout", &Server::deleteRollout);
  adminRoute("GET /api/v1/admin/clients", &Server::listClients);
  adminRoute("DELETE /api/v1/admin/clients/{id}", &Server::deleteClient);
  // The audit log exists only with named administrators.
  if (audit_) adminRoute("GET /api/v1/admin/audit", &Server::listAudit);
  mux_.handle("GET /api/v1/profiles/{name}/manifest", client(&Server::getManifest));
  mux_.handle("GET /api/v1/artifacts/{policy}/{version}", client(&Server::getArtifact));
  mux_.handle("POST /api/v1/client/report", client(&Server::clientReport));
  if (!cfg_.MetricsToken.empty()) {
    mux_.handle("GET /metrics", requireToken(cfg_.MetricsToken, bind(&Server::metrics)));
  }
}

// Checks nothing beyond the server's ability to answer; ready is the one that runs the configured
// check.
http::Task<void> Server::health(W& w, R&) const {
  const HealthAnswer answer{"ok", cfg_.ServerVersion};
  co_await writeJSON(w, 200, answer);
}

http::Task<void> Server::ready(W& w, R&) const {
  // The check may wait for the database.
  if (auto ready = co_await blocking(cfg_.Ready); !ready) {
    co_return co_await writeError(w, 503, ready.error().message());
  }
  const HealthAnswer answer{"ready", cfg_.ServerVersion};
  co_await writeJSON(w, 200, answer);
}

}  // namespace varnel::httpapi
