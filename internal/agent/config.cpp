// agent.json: loading, validation and the construction of the Runner.
#include <boost/url/parse.hpp>

#include "internal/agent/agent.hpp"
#include "internal/agent/platform.hpp"

namespace varnel::agent {

namespace {

constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kDefaultRequestTimeout = 10 * kMinute;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  auto content = readFile(path);
  if (!content) return fail(content.error());
  std::string_view text = *content;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Config cfg;
  // Strict: a key that Config lacks is an error naming it. Only the first
  // value is decoded; what follows it is not examined.
  if (auto used = model::decodeFirst(text, cfg, /*strict=*/true); !used) {
    return fail(used.error());
  }
  if (auto st = validateConfig(cfg); !st) return fail(st.error());
  return cfg;
}

Status validateConfig(const Config& cfg) {
  if (cfg.ServerURL.empty() || cfg.Profile.empty() || cfg.ClientToken.empty() ||
      cfg.SigningKey.empty() || cfg.LGPOPath.empty() || cfg.StateDir.empty()) {
    return fail(Error(
        "server_url, profile, client_token, signing_key, lgpo_path and state_dir are required"));
  }
  auto url = boost::urls::parse_uri_reference(cfg.ServerURL);
  if (!url || url->scheme().empty() || !url->has_authority() || url->host().empty()) {
    return fail(Error("server_url must be an absolute URL"));
  }
  if (lower(url->scheme()) != "https" && !cfg.InsecureSkipVerify) {
    return fail(Error("server_url must use https (or set insecure_skip_verify only for tests)"));
  }
  if (cfg.PollInterval.empty()) return fail(Error("poll_interval is required"));
  return {};
}

Result<std::unique_ptr<Runner>> Runner::New(std::string_view version, Logger* logger,
                                            Config cfg) {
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
  auto client = httpclient::Client::New(
      {.insecure_skip_verify = cfg.InsecureSkipVerify, .timeout_ns = timeout});
  if (!client) return fail(client.error());

  std::unique_ptr<Runner> r(new Runner());
  r->hostname_ = hostName();
  r->clientID_ = cfg.ClientID.empty() ? r->hostname_ : cfg.ClientID;
  r->stateFile_ = pathJoin(cfg.StateDir, "state.json");
  std::string_view server = cfg.ServerURL;
  while (server.ends_with('/')) server.remove_suffix(1);
  r->base_ = std::string(server) + "/";
  r->cfg_ = std::move(cfg);
  r->client_ = std::move(*client);
  r->logger_ = logger != nullptr ? logger : &Logger::Default();
  r->version_ = version;
  r->interval_ = *interval;
  return r;
}

}  // namespace varnel::agent
