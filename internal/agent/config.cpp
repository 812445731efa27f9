// agent.json: loading and validation.
#include <boost/url/parse.hpp>

#include "internal/agent/agent.hpp"

namespace varnel::agent {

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
  if (lowerAscii(url->scheme()) != "https" && !cfg.InsecureSkipVerify) {
    return fail(Error("server_url must use https (or set insecure_skip_verify only for tests)"));
  }
  if (cfg.PollInterval.empty()) return fail(Error("poll_interval is required"));
  return {};
}

}  // namespace varnel::agent
