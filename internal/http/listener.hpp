// Listening sockets of the server (internal to package http).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/http/connection.hpp"

namespace varnel::http::detail {

// Resolves "host:port", ":port" or "[v6]:port"; an empty host means every
// interface, an empty address the default port on every interface.
Result<tcp::endpoint> resolveListenAddress(std::string_view address, std::string_view default_port);

// Binds and opens one acceptor per worker on ep with SO_REUSEPORT, so that
// the kernel spreads connections over the workers; returns the bound port.
// Fails when another socket already holds the address (SO_REUSEPORT alone
// would let a second server join the port silently).
Result<unsigned short> openAcceptors(std::vector<std::unique_ptr<Worker>>& workers,
                                     tcp::endpoint ep, std::string_view address);

}  // namespace varnel::http::detail
