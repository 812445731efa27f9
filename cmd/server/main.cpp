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
#include "internal/store/store.hpp"

namespace {

using namespace varnel;

constexpr std::chrono::seconds kShutdownDeadline{20};
// Uploads' temporary files older than this are left from a process that
// ended without removing them: a live one is at most 900 s in the reading and
// as long again in its inspection and import.
constexpr std::chrono::hours kStaleUpload{1};
constexpr std::chrono::hours kUploadSweepInterval{1};

struct Settings {
  std::string listen, data, admin_token, client_token, signing_key, tls_cert, tls_key,
      metrics_token;
  std::int64_t max_upload = 0;
  bool version = false;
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
  logger.logf("version={} listen={} data={}", kVersion, s.listen, s.data);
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
  Logger logger("varnel-server ", STDOUT_FILENO);
  const std::string file_limit = raiseOpenFileLimit();

  // The repairs of a crash's leftovers are logged before anything is served.
  auto store = store::Store::Open(settings.data,
                                  {.log = [&logger](std::string_view line) { logger.log(line); }});
  if (!store) logger.fatal(store.error().message());
  // Made once the API's handler exists; /metrics reads its connections.
  std::optional<http::Server> server;
  auto api = httpapi::Server::New(
      **store, httpapi::Config{
                   .AdminToken = settings.admin_token,
                   .ClientToken = settings.client_token,
                   .SigningKey = settings.signing_key,
                   .ServerVersion = std::string(kVersion),
                   .MaxUpload = settings.max_upload,
                   .Logger = &logger,
                   .MetricsToken = settings.metrics_token,
                   .Connections = [&server] { return server->connectionFigures(); },
               });
  if (!api) logger.fatal(api.error().message());

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below takes the signals; after the first one they stay
  // blocked, so a second one during the shutdown has no effect.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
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
  std::thread listener(runListener, std::cref(settings), std::cref(file_limit), std::ref(*server),
                       std::ref(logger));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (auto stopped = server->shutdown(kShutdownDeadline); !stopped) {
    logger.log("shutdown: " + stopped.error().message());
  }
  // Serving ends once the dropped connections have unwound, so that their
  // handlers have removed what they created (an upload's temporary file).
  listener.join();
  return 0;
}
