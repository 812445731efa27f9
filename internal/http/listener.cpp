/*
 * Turns a listen address into bound, listening TCP sockets, one per worker. The address is first
 * resolved to a single endpoint. A probe socket then claims that endpoint to fix the port, and the
 * workers' acceptors are opened on the same one. Failures come back as errors that start with
 * "listen tcp" and the address as the caller wrote it.
 */
#include "internal/http/listener.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

namespace varnel::http::detail {

namespace {

using boost::system::error_code;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

std::string reasonText(const error_code& ec) {
  // Resolver errors belong to other categories, where the value is not an errno, so they supply
  // their own text.
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

Error listenError(std::string_view address, std::string_view op, const error_code& ec) {
  return errorf("listen tcp {}: {}{}", address, op, reasonText(ec));
}

// Opens a and binds it to ep; an IPv6 wildcard also accepts IPv4 and falls
// back to IPv4 on a host without IPv6.
Status bindSocket(tcp::acceptor& a, tcp::endpoint& ep, bool reuse_port, std::string_view address) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && ep.address().is_unspecified()) {
    // ep is changed in place, so the caller's later binds go straight to IPv4.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(listenError(address, "socket: ", ec));
  // These options must be set before bind to affect it. The first failure skips the rest and is
  // reported below.
  if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && reuse_port) a.set_option(ReusePort(true), ec);
  if (ec) return fail(listenError(address, "setsockopt: ", ec));
  a.bind(ep, ec);
  if (ec) return fail(listenError(address, "bind: ", ec));
  return {};
}

}  // namespace

Result<tcp::endpoint> resolveListenAddress(std::string_view address,
                                           std::string_view default_port) {
  std::string host;
  std::string port(default_port);
  if (!address.empty()) {
    // The last colon separates the port, since an IPv6 host has its own: "[::1]:80" gives "[::1]"
    // and "80", then "::1" once the brackets are off.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return fail(errorf("listen tcp {}: missing port in address", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) return fail(listenError(address, "", ec));
  // Only the port is taken from the results here: ":8080" becomes [::]:8080, which bindSocket
  // opens for IPv4 too.
  if (host.empty()) return tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
  // IPv4 wins when a name has both kinds of address, whatever order the resolver returns.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Result<unsigned short> openAcceptors(std::vector<std::unique_ptr<Worker>>& workers,
                                     tcp::endpoint ep, std::string_view address) {
  // A plain bind first: it fails while any other socket listens on the
  // address, and picks the port when ep asks for port 0.
  {
    // Needs at least one worker. The probe never listens and closes with this block, before the
    // workers bind.
    tcp::acceptor probe(workers.front()->ioc);
    if (auto st = bindSocket(probe, ep, false, address); !st) return fail(st.error());
    error_code ec;
    auto bound = probe.local_endpoint(ec);
    if (ec) return fail(listenError(address, "getsockname: ", ec));
    // Without this, port 0 would give every worker a different port.
    ep.port(bound.port());
  }
  for (auto& worker : workers) {
    if (auto st = bindSocket(worker->acceptor, ep, true, address); !st) return fail(st.error());
    error_code ec;
    worker->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(listenError(address, "listen: ", ec));
  }
  return ep.port();
}

}  // namespace varnel::http::detail
