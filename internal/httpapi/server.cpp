#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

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

Result<std::unique_ptr<Server>> Server::New(store::Store& store, Config cfg) {
  if (cfg.AdminToken.empty() || cfg.ClientToken.empty() || cfg.SigningKey.empty()) {
    return fail(Error("admin token, client token and signing key are required"));
  }
  if (cfg.Logger == nullptr) cfg.Logger = &Logger::Default();
  if (cfg.Files == nullptr) cfg.Files = &store::FileSystem::Posix();
  if (cfg.MaxUpload <= 0) cfg.MaxUpload = kDefaultMaxUpload;
  std::unique_ptr<Server> server(new Server(store, std::move(cfg)));
  if (!server->cfg_.MetricsToken.empty()) server->requests_ = std::make_unique<RequestMetrics>();
  // Manifests are signed once per change of the catalog, not per request.
  store.SignManifestsWith([key = server->cfg_.SigningKey](std::string_view json) {
    return "hmac-sha256=" + hexEncode(hmacSha256(key, json));
  });
  server->routes();
  return server;
}

http::Handler Server::Handler() const {
  http::Handler router = [this](W& w, R& r) { return mux_.serve(w, r); };
  http::Handler secured = securityHeaders(std::move(router));
  if (requests_) secured = countRequests(*requests_, std::move(secured));
  return logRequests(*cfg_.Logger, std::move(secured));
}

http::Handler Server::bind(http::Task<void> (Server::*h)(W&, R&) const) const {
  return [this, h](W& w, R& r) { return (this->*h)(w, r); };
}

void Server::routes() {
  registerWebUI();
  auto admin = [this](auto h) { return requireAdmin(bind(h)); };
  auto client = [this](auto h) { return requireToken(cfg_.ClientToken, bind(h)); };
  mux_.handle("GET /healthz", bind(&Server::health));
  mux_.handle("POST /api/v1/admin/policies/{name}/versions", admin(&Server::uploadPolicy));
  mux_.handle("GET /api/v1/admin/policies", admin(&Server::listPolicies));
  mux_.handle("GET /api/v1/admin/policies/{name}", admin(&Server::getPolicy));
  mux_.handle("DELETE /api/v1/admin/policies/{name}", admin(&Server::deletePolicy));
  mux_.handle("DELETE /api/v1/admin/policies/{name}/versions/{version}",
              admin(&Server::deletePolicyVersion));
  mux_.handle("GET /api/v1/admin/policies/{policy}/versions/{version}/artifact",
              admin(&Server::getArtifact));
  mux_.handle("PUT /api/v1/admin/profiles/{name}", admin(&Server::setProfile));
  mux_.handle("DELETE /api/v1/admin/profiles/{name}", admin(&Server::deleteProfile));
  mux_.handle("GET /api/v1/admin/profiles", admin(&Server::listProfiles));
  mux_.handle("GET /api/v1/admin/clients", admin(&Server::listClients));
  mux_.handle("DELETE /api/v1/admin/clients/{id}", admin(&Server::deleteClient));
  mux_.handle("GET /api/v1/profiles/{name}/manifest", client(&Server::getManifest));
  mux_.handle("GET /api/v1/artifacts/{policy}/{version}", client(&Server::getArtifact));
  mux_.handle("POST /api/v1/client/report", client(&Server::clientReport));
  if (!cfg_.MetricsToken.empty()) {
    mux_.handle("GET /metrics", requireToken(cfg_.MetricsToken, bind(&Server::metrics)));
  }
}

http::Task<void> Server::health(W& w, R&) const {
  const HealthAnswer answer{"ok", cfg_.ServerVersion};
  co_await writeJSON(w, 200, answer);
}

}  // namespace varnel::httpapi
