// Sessions over plain TCP and TLS (internal to package http): HTTP/1.1, and
// HTTP/2 where ALPN chose it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "internal/http/connection.hpp"

namespace varnel::http::detail {

// Serves an accepted socket on the worker's thread until the connection ends:
// over TLS when the server has a TLS context (HTTP/2 or HTTP/1.1, as ALPN
// chooses), else HTTP/1.1 over plain TCP.
void startConnection(Worker& worker, ServerState& state, tcp::socket socket);

// Runs the handler for one request; false when it threw (logged with the
// peer's address), and the response is abandoned.
Task<bool> runHandler(const Handler& handler, ResponseWriter& w, Request& r);

// The text of an exception for a log line.
std::string describe(std::exception_ptr error);

}  // namespace varnel::http::detail
