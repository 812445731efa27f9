// The limit on failed logins per address, and the client's address behind
// trusted reverse proxies.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

using Address = std::array<unsigned char, 16>;

// An IPv6 address, or an IPv4 one as ::ffff:a.b.c.d.
std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // With the mapped prefix both families share one 16-byte form, so an IPv4 peer also matches a
    // network written in the mapped IPv6 notation.
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

// Also true for text given in the mapped IPv6 form, so parseNetwork limits the prefix of such a
// network to 32 bits as well.
bool isIPv4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// Compares the whole bytes of the prefix first, then the leading bits of the next byte. An IPv4
// /20 is stored as 116 bits: 14 whole bytes and 4 bits, checked with the mask 0xf0.
bool contains(const Network& net, const Address& a) {
  const int whole = net.bits / 8, rest = net.bits % 8;
  if (!std::equal(a.begin(), a.begin() + whole, net.bytes.begin())) return false;
  // Needed for full-length prefixes too: at 128 bits whole is 16, and a[16] would lie past the
  // end.
  if (rest == 0) return true;
  const unsigned mask = 0xffu << (8 - rest) & 0xffu;
  return (a[whole] & mask) == (net.bytes[whole] & mask);
}

// A host that does not parse is never trusted, and an empty list trusts nobody.
bool trustedAddress(const std::vector<Network>& trusted, std::string_view host) {
  const auto address = parseAddress(host);
  return address && std::any_of(trusted.begin(), trusted.end(),
                                [&](const Network& n) { return contains(n, *address); });
}

Result<Network> parseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) return fail(errorf("invalid trusted proxy {}", quote(text)));
  const int max_bits = isIPv4(*address) ? 32 : 128;
  // Stays at the maximum when there is no slash, so a bare address is a network of just itself.
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // refuses "8x". It also accepts a minus sign, hence the test for negative values.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
        bits > max_bits) {
      return fail(errorf("invalid trusted proxy {}", quote(text)));
    }
  }
  // IPv4 prefixes are counted after the 96 bits of the mapped prefix: /8 becomes 104.
  return Network{*address, bits + (max_bits == 32 ? 96 : 0)};
}

}  // namespace

Result<LoginLimit> parseLoginLimit(std::string_view text) {
  const std::size_t slash = text.find('/');
  int attempts = 0;
  const std::string_view count = text.substr(0, slash);
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), attempts);
  // Handled apart because slash + 1 would wrap to 0 here and the whole text would be parsed as the
  // duration.
  auto window = slash == std::string_view::npos ? fail(Error("no window"))
                                                : parseDuration(text.substr(slash + 1));
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || attempts < 1 ||
      !window || *window <= 0) {
    return fail(errorf("invalid login limit {}: want N/DURATION, for example 10/10m", quote(text)));
  }
  return LoginLimit{attempts, *window};
}

// Returns the whole seconds left to wait, or nothing when the remote may try. Fewer stored
// failures than the limit never block.
std::optional<std::int64_t> LoginLimiter::blockedFor(std::string_view remote, Time now) {
  std::lock_guard lock(mu_);
  const auto it = failures_.find(remote);
  if (it == failures_.end() || it->second.size() < static_cast<std::size_t>(limit_.Attempts)) {
    return std::nullopt;
  }
  // The front is the oldest of the last N failures, and the block ends when it leaves the window.
  // With 10/10m, ten failures spread over four minutes block for six more.
  const std::int64_t left = it->second.front() + limit_.WindowNs - now.unixNano();
  if (left <= 0) return std::nullopt;
  // Rounds up, so that a client waiting this long does not come back early: 1.2 seconds left gives
  // 2.
  return std::max<std::int64_t>(1, (left + 999'999'999) / 1'000'000'000);
}

// With a limit of at least 1, as parseLoginLimit ensures, an entry keeps at least one time after
// trimming; prune relies on that when it calls back().
void LoginLimiter::failed(std::string_view remote, Time now) {
  std::lock_guard lock(mu_);
  auto& times = failures_[std::string(remote)];
  times.push_back(now.unixNano());
  // Only the last N failures decide; older ones have no say any more.
  if (times.size() > static_cast<std::size_t>(limit_.Attempts)) times.erase(times.begin());
}

// Drops a remote once its newest failure has left the window, since the older ones then no longer
// count either.
void LoginLimiter::prune(Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const auto& entry) {
    return entry.second.back() + limit_.WindowNs <= now.unixNano();
  });
}

// An empty list gives no networks. One bad entry fails the whole list, including an empty one
// between two commas, while a single trailing comma is accepted.
Result<std::vector<Network>> parseTrustedProxies(std::string_view list) {
  std::vector<Network> networks;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    auto network = parseNetwork(trimSpace(list.substr(0, comma)));
    if (!network) return fail(network.error());
    networks.push_back(*network);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return networks;
}

// Strips the port and any brackets: "[::1]:80" gives "::1". The result is a view into the argument
// and must not outlive it.
std::string_view remoteHost(std::string_view remote) {
  if (remote.starts_with('[')) return remote.substr(1, remote.find(']') - 1);
  const std::size_t colon = remote.find(':');
  // More than one colon: an IPv6 address without a port.
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return remote;
  }
  return remote.substr(0, colon);
}

// The forwarded header counts only when the peer itself is trusted. For hops "a, b, p" with p
// trusted and b not, the answer is b; a is ignored, as the client could have sent it.
std::string clientAddress(const http::Request& r, const std::vector<Network>& trusted) {
  const std::string_view peer = remoteHost(r.remote);
  if (!trustedAddress(trusted, peer)) return std::string(peer);
  std::vector<std::string_view> hops;
  for (std::string_view line : r.headers.values("X-Forwarded-For")) {
    while (!line.empty()) {
      const std::size_t comma = line.find(',');
      hops.push_back(trimSpace(line.substr(0, comma)));
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
  }
  // Each trusted proxy appended the address it received from; the first
  // untrusted one from the right is the client.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!parseAddress(*hop)) break;
    // When every hop is trusted, the leftmost one is taken.
    if (!trustedAddress(trusted, *hop) || std::next(hop) == hops.rend()) return std::string(*hop);
  }
  // Reached when there are no hops or the walk met one that is not a plain address, such as one
  // with a port.
  return std::string(peer);
}

http::Handler resolveRemote(std::vector<Network> trusted, http::Handler next) {
  if (trusted.empty()) return next;
  return [trusted = std::move(trusted), next = std::move(next)](http::ResponseWriter& w,
                                                                http::Request& r) {
    // An untrusted peer keeps its remote unchanged, port included. A replaced one has no port, a
    // form remoteHost accepts too. The change must come before next, which sees only the result.
    if (trustedAddress(trusted, remoteHost(r.remote))) r.remote = clientAddress(r, trusted);
    return next(w, r);
  };
}

}  // namespace varnel::httpapi
