// The construction of the Runner from a validated configuration.
#include "internal/agent/agent.hpp"
#include "internal/agent/platform.hpp"

namespace varnel::agent {

namespace {

// Durations here are in nanoseconds, the unit Run gives its period and the client takes as
// timeout_ns, so kMinute is 60 seconds.
constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kDefaultRequestTimeout = 10 * kMinute;
constexpr std::int64_t kMinDriftCheckInterval = 5 * kMinute;

}  // namespace

// Everything that can fail runs on locals before the Runner is made, so an error never leaves one
// half filled. The poll interval is checked here even when Run is later asked for a single
// synchronization.
Result<std::unique_ptr<Runner>> Runner::New(std::string_view version, Logger* logger, Config cfg) {
  if (auto st = validateConfig(cfg); !st) return fail(st.error());
  auto interval = parseDuration(cfg.PollInterval);
  if (!interval) return fail(wrap(interval.error(), "poll_interval"));
  if (*interval < kMinute) return fail(Error("poll_interval must be at least 1m"));
  std::int64_t timeout = kDefaultRequestTimeout;
  if (!cfg.RequestTimeout.empty()) {
    auto parsed = parseDuration(cfg.RequestTimeout);
    if (!parsed) return fail(wrap(parsed.error(), "request_timeout"));
    timeout = *parsed;
  }
  auto keys = trustedKeys(cfg.ManifestPublicKeys);
  if (!keys) return fail(keys.error());
  // Stays 0 when the setting is empty. A value that is set must reach the minimum: 4m59s is
  // refused, 5m passes.
  std::int64_t drift_interval = 0;
  if (!cfg.DriftCheckInterval.empty()) {
    auto parsed = parseDuration(cfg.DriftCheckInterval);
    if (!parsed) return fail(wrap(parsed.error(), "drift_check_interval"));
    if (*parsed < kMinDriftCheckInterval) {
      return fail(Error("drift_check_interval must be at least 5m"));
    }
    drift_interval = *parsed;
  }
  // An empty action is accepted here and becomes Report below.
  if (!cfg.DriftAction.empty() && cfg.DriftAction != "report" && cfg.DriftAction != "reapply") {
    return fail(Error("drift_action must be report or reapply"));
  }
  auto client = httpclient::Client::New(
      {.insecure_skip_verify = cfg.InsecureSkipVerify, .timeout_ns = timeout});
  if (!client) return fail(client.error());

  std::unique_ptr<Runner> r(new Runner());
  r->hostname_ = hostName();
  r->clientID_ = cfg.ClientID.empty() ? r->hostname_ : cfg.ClientID;
  r->stateFile_ = joinPath(cfg.StateDir, "state.json");
  // A view into cfg, so base_ must be built before cfg is moved. However many slashes the URL ends
  // with, base_ ends with one: "/x//" becomes "/x/". Without it, resolve would replace the last
  // path segment instead of appending to it.
  std::string_view server = cfg.ServerURL;
  while (server.ends_with('/')) server.remove_suffix(1);
  r->base_ = std::string(server) + "/";
  r->cfg_ = std::move(cfg);
  r->client_ = std::move(*client);
  // The logger is kept as a plain pointer, so one passed in must outlive the Runner.
  r->logger_ = logger != nullptr ? logger : &Logger::Default();
  r->version_ = version;
  r->interval_ = *interval;
  r->keys_ = std::move(*keys);
  r->driftInterval_ = drift_interval;
  // Read from r->cfg_, since cfg has been moved from by now.
  r->driftAction_ = r->cfg_.DriftAction == "reapply" ? DriftAction::Reapply : DriftAction::Report;
  return r;
}

}  // namespace varnel::agent
