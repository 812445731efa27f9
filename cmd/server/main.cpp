// varnel-server: serves the catalog in its data directory to administrators,
// the console and agents until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/base.hpp"
#include "internal/base/options.hpp"
#include "internal/base/version.hpp"
#include "internal/http/http.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/pg/pg.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace varnel;

constexpr std::chrono::seconds kShutdownDeadline{20};
// Uploads' temporary files older than this are left from a process that
// ended without removing them: a live one is at most 900 s in the reading and
// as long again in its inspection and import.
constexpr std::chrono::hours kStaleUpload{1};
constexpr std::chrono::hours kUploadSweepInterval{1};

constexpr std::chrono::seconds kTickInterval{1};

constexpr std::int64_t kDefaultArtifactCacheSize = std::int64_t{1} << 30;

struct Settings {
  std::string listen, data, admin_token, client_token, signing_key, tls_cert, tls_key,
      metrics_token;
  std::string admin_tokens, login_limit, trusted_proxies, manifest_key;
  std::string store, import_data, export_data;
  std::int64_t max_upload = 0, manifest_serial_min = 0, artifact_cache_size = 0;
  bool version = false, hash_token = false, print_manifest_public_key = false;
};

// The environment variable's value when set and not empty, else def.
std::string envDefault(const char* name, const char* def) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : def;
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  Options options("varnel-server");
  options.addString("listen", &s.listen, envDefault("VARNEL_SERVER_LISTEN", ":8443"),
                    "listen address");
  options.addString("data", &s.data, envDefault("VARNEL_SERVER_DATA", "./data"), "data directory");
  options.addString("store", &s.store, envDefault("VARNEL_SERVER_STORE", ""),
                    "catalog store: empty for the data directory, or a postgres:// URL",
                    /*secret=*/true);
  options.addInt64("artifact-cache-size", &s.artifact_cache_size, kDefaultArtifactCacheSize,
                   "bytes of the local artifact cache (PostgreSQL store)");
  options.addString("import-data", &s.import_data, "",
                    "copy this data directory into the empty -store database and exit");
  options.addString("export-data", &s.export_data, "",
                    "write the -store database as a new data directory here and exit");
  options.addString("admin-token", &s.admin_token, envDefault("VARNEL_SERVER_ADMIN_TOKEN", ""),
                    "admin bearer token", /*secret=*/true);
  options.addString("client-token", &s.client_token, envDefault("VARNEL_SERVER_CLIENT_TOKEN", ""),
                    "client bearer token",
                    /*secret=*/true);
  options.addString("signing-key", &s.signing_key, envDefault("VARNEL_SERVER_SIGNING_KEY", ""),
                    "manifest HMAC signing key", /*secret=*/true);
  options.addString("tls-cert", &s.tls_cert, envDefault("VARNEL_SERVER_TLS_CERT", ""),
                    "TLS certificate path");
  options.addString("tls-key", &s.tls_key, envDefault("VARNEL_SERVER_TLS_KEY", ""),
                    "TLS private key path");
  options.addString("metrics-token", &s.metrics_token,
                    envDefault("VARNEL_SERVER_METRICS_TOKEN", ""),
                    "bearer token of GET /metrics (none: no metrics)", /*secret=*/true);
  options.addInt64("max-upload", &s.max_upload, httpapi::kDefaultMaxUpload,
                   "maximum upload size in bytes");
  options.addString("admin-tokens", &s.admin_tokens, envDefault("VARNEL_SERVER_ADMIN_TOKENS", ""),
                    "named administrators' token file (JSON)");
  options.addString("login-limit", &s.login_limit, envDefault("VARNEL_SERVER_LOGIN_LIMIT", ""),
                    "failed logins allowed per address, N/DURATION (for example 10/10m)");
  options.addString("trusted-proxies", &s.trusted_proxies,
                    envDefault("VARNEL_SERVER_TRUSTED_PROXIES", ""),
                    "reverse proxies whose X-Forwarded-For is believed, CIDR[,CIDR...]");
  options.addSwitch("hash-token", &s.hash_token,
                    "print the token_sha256 of a token read from standard input");
  options.addString("manifest-key", &s.manifest_key, envDefault("VARNEL_SERVER_MANIFEST_KEY", ""),
                    "PEM private key (P-256) of the manifest ECDSA signature");
  options.addInt64("manifest-serial-min", &s.manifest_serial_min, 0,
                   "lowest manifest serial to issue");
  options.addSwitch("print-manifest-public-key", &s.print_manifest_public_key,
                    "print the manifest key's public key (base64 DER) and exit");
  options.addSwitch("version", &s.version, "print version");
  options.ParseOrExit(argc, argv);
  return s;
}

// The soft limit of open files raised to the hard one, for as many
// connections as the system allows; the line that tells the limit in force.
std::string raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("open file limit unknown: {}", errnoText(errno));
  }
  const rlim_t soft = limit.rlim_cur;
  if (limit.rlim_max == RLIM_INFINITY) {
    // The kernel caps every process at fs.nr_open.
    const auto nr_open = readFile("/proc/sys/fs/nr_open");
    limit.rlim_max = nr_open ? std::strtoull(nr_open->c_str(), nullptr, 10) : soft;
  }
  if (soft >= limit.rlim_max) return fmt::format("open file limit {}", soft);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("open file limit {} (raising it to {} failed: {})", soft, limit.rlim_max,
                       errnoText(errno));
  }
  return fmt::format("open file limit {} (raised from {})", limit.rlim_max, soft);
}

// -hash-token: one token from standard input, one trailing LF or CRLF removed.
int printTokenHash() {
  std::string token;
  char buf[4096];
  for (;;) {
    auto n = readSome(STDIN_FILENO, buf, "standard input");
    if (!n) {
      std::fprintf(stderr, "varnel-server: %s\n", n.error().message().c_str());
      return 1;
    }
    if (*n == 0) break;
    token.append(buf, *n);
  }
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  (void)writeAll(STDOUT_FILENO, sha256Hex(token) + "\n", "standard output");
  return 0;
}

// -import-data / -export-data: copies between a data directory and the
// database, then ends the program.
int copyData(const Settings& s, Logger& logger) {
  if (!s.import_data.empty() && !s.export_data.empty()) {
    logger.fatal("-import-data and -export-data exclude each other");
  }
  if (s.store.empty()) logger.fatal("-import-data and -export-data need -store postgres://...");
  const bool in = !s.import_data.empty();
  const Status copied = in ? store::ImportDataDir(s.import_data, s.store)
                           : store::ExportDataDir(s.store, s.export_data);
  if (!copied) logger.fatal(copied.error().message());
  if (in) {
    logger.logf("imported {} into {}", s.import_data, pg::redact(s.store));
  } else {
    logger.logf("exported {} into {}", pg::redact(s.store), s.export_data);
  }
  return 0;
}

// The options of the access features, or the line that refuses the start.
Result<httpapi::Config> accessConfig(const Settings& s) {
  httpapi::Config cfg;
  cfg.AdminTokensPath = s.admin_tokens;
  cfg.AuditFolder = joinPath(s.data, "audit");
  if (!s.login_limit.empty()) {
    auto limit = httpapi::parseLoginLimit(s.login_limit);
    if (!limit) return fail(limit.error());
    cfg.Limit = *limit;
  }
  auto proxies = httpapi::parseTrustedProxies(s.trusted_proxies);
  if (!proxies) return fail(proxies.error());
  cfg.TrustedProxies = std::move(*proxies);
  return cfg;
}

// Writes the failed-login lines of ended minutes every interval until stopped.
void tick(std::stop_token stop, const httpapi::Server& api) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (!wake.wait_for(lock, stop, kTickInterval, [&stop] { return stop.stop_requested(); })) {
    api.Tick();
  }
}

void removeStaleUploads(Logger& logger) {
  httpapi::RemoveStaleUploads(store::FileSystem::Posix(), httpapi::UploadFolder(), Time::Now(),
                              kStaleUpload, logger);
}

// Removes stale upload files every interval until stopped.
void sweepUploads(std::stop_token stop, Logger& logger) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (
      !wake.wait_for(lock, stop, kUploadSweepInterval, [&stop] { return stop.stop_requested(); })) {
    removeStaleUploads(logger);
  }
}

// The listener task: serves until the shutdown; any other end is fatal.
void runListener(const Settings& s, const std::string& file_limit, http::Server& server,
                 Logger& logger) {
  if (s.store.empty()) {
    logger.logf("version={} listen={} data={}", kVersion, s.listen, s.data);
  } else {
    // The connection string may hold a password: never logged.
    logger.logf("version={} listen={} data={} store={}", kVersion, s.listen, s.data,
                pg::redact(s.store));
  }
  if (!s.tls_cert.empty() || !s.tls_key.empty()) {
    if (s.tls_cert.empty() || s.tls_key.empty()) {
      logger.fatal("both -tls-cert and -tls-key are required");
    }
  } else {
    logger.log("WARNING: TLS disabled; use only behind a TLS reverse proxy or in a test network");
  }
  if (auto listening = server.listen(); !listening) logger.fatal(listening.error().message());
  logger.logf("{}; at most {} connections", file_limit, server.maxConnections());
  if (auto served = server.serve(); !served) logger.fatal(served.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parseSettings(argc, argv);
  if (settings.version) {
    (void)writeAll(STDOUT_FILENO, std::string(kVersion) + "\n", "standard output");
    return 0;
  }
  if (settings.hash_token) return printTokenHash();
  Logger logger("varnel-server ", STDOUT_FILENO);
  std::shared_ptr<const httpapi::ManifestPrivateKey> manifest_key;
  if (!settings.manifest_key.empty()) {
    auto loaded = httpapi::ManifestPrivateKey::Load(settings.manifest_key);
    if (!loaded) logger.fatal(wrap(loaded.error(), "manifest key").message());
    manifest_key = std::move(*loaded);
  }
  if (settings.print_manifest_public_key) {
    if (!manifest_key) logger.fatal("-print-manifest-public-key needs -manifest-key");
    (void)writeAll(STDOUT_FILENO, base64Encode(manifest_key->publicKey()) + "\n",
                   "standard output");
    return 0;
  }
  if (!settings.import_data.empty() || !settings.export_data.empty()) {
    return copyData(settings, logger);
  }
  if (settings.artifact_cache_size <= 0) logger.fatal("-artifact-cache-size must be positive");
  const std::string file_limit = raiseOpenFileLimit();

  // The repairs of a crash's leftovers are logged before anything is served.
  auto store = store::Store::Open(settings.data,
                                  {.log = [&logger](std::string_view line) { logger.log(line); },
                                   .store_url = settings.store,
                                   .artifact_cache_size = settings.artifact_cache_size});
  if (!store) logger.fatal(store.error().message());
  auto config = accessConfig(settings);
  if (!config) logger.fatal(config.error().message());
  config->AdminToken = settings.admin_token;
  config->ClientToken = settings.client_token;
  config->SigningKey = settings.signing_key;
  config->ServerVersion = std::string(kVersion);
  config->MaxUpload = settings.max_upload;
  config->Logger = &logger;
  config->MetricsToken = settings.metrics_token;
  // Made once the API's handler exists; /metrics reads its connections.
  std::optional<http::Server> server;
  config->Connections = [&server] { return server->connectionFigures(); };
  config->ManifestKey = manifest_key;
  config->ManifestSerialMin = settings.manifest_serial_min;
  if (!settings.store.empty()) {
    // The nodes of one database share its audit table, and /readyz tells
    // whether the database answers.
    config->Audit = std::make_shared<httpapi::AuditTable>(settings.store);
    config->Ready = [s = store->get()] { return s->Ready(); };
  }
  auto api = httpapi::Server::New(**store, std::move(*config));
  if (!api) logger.fatal(api.error().message());

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below takes the signals; after the first one they stay
  // blocked, so a second one during the shutdown has no effect.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGHUP reads the tokens file again; without one it keeps its default.
  const bool reloads = !settings.admin_tokens.empty();
  if (reloads) sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool tls = !settings.tls_cert.empty() && !settings.tls_key.empty();
  server.emplace(http::ServerOptions{
      .listen = settings.listen,
      .handler = (*api)->Handler(),
      .tls_cert = tls ? settings.tls_cert : "",
      .tls_key = tls ? settings.tls_key : "",
  });
  removeStaleUploads(logger);
  std::jthread sweeper(sweepUploads, std::ref(logger));
  // Only the failed-login lines and the limit's memory need the ticks.
  std::jthread ticker;
  if (!settings.admin_tokens.empty() || !settings.login_limit.empty()) {
    ticker = std::jthread(tick, std::cref(**api));
  }
  std::thread listener(runListener, std::cref(settings), std::cref(file_limit), std::ref(*server),
                       std::ref(logger));

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGHUP) {
    if (auto reloaded = (*api)->ReloadAdminTokens(); !reloaded) {
      logger.logf("reload kept the admin tokens in force: {}", reloaded.error());
    } else {
      logger.log("admin tokens reloaded");
    }
  }
  if (auto stopped = server->shutdown(kShutdownDeadline); !stopped) {
    logger.log("shutdown: " + stopped.error().message());
  }
  // Serving ends once the dropped connections have unwound, so that their
  // handlers have removed what they created (an upload's temporary file).
  listener.join();
  ticker = std::jthread();  // stopped and joined
  (*api)->Tick(/*shutdown=*/true);
  return 0;
}
