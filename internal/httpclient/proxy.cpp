// Proxy selection from the environment, read here rather than by the
// platform's library so that both platforms follow one rule: upper case wins
// over lower case, an empty value counts as unset, NO_PROXY names hosts and
// domains that are reached directly, and loopback hosts are never proxied.
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <string>
#include <string_view>

#include "internal/httpclient/exchange.hpp"

namespace varnel::httpclient {
namespace {

std::string environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::string value = environmentValue(name);
    if (!value.empty()) return value;
  }
  return "";
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) return v6->is_loopback();
  return false;
}

// One NO_PROXY entry: "*" alone matches every host; "host" matches the host
// and its subdomains, ".host" (or "*.host") only the subdomains; ":port" after
// either limits it to that port.
bool matchesEntry(std::string_view entry, const Origin& target) {
  std::string_view host = entry;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty() && port != std::to_string(target.port)) return false;
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.empty() || host == ".") return false;
  std::string_view name = target.host;
  if (host.starts_with('.')) return name.ends_with(host);
  return name == host || (name.ends_with(host) && name[name.size() - host.size() - 1] == '.');
}

bool bypassed(const Origin& target) {
  if (isLoopback(target.host)) return true;
  std::string list = lowerAscii(trimSpace(environment("NO_PROXY", "no_proxy")));
  if (list == "*") return true;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (!entry.empty() && matchesEntry(entry, target)) return true;
  }
  return false;
}

}  // namespace

std::string proxyFor(std::string_view url) {
  auto target = originOf(url);
  if (!target) return "";
  std::string proxy;
  if (target->scheme == "https") {
    proxy = environment("HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    proxy = environment("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || bypassed(*target)) return "";
  // A bare host:port names an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace varnel::httpclient
