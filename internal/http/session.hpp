// HTTP/1.1 sessions over plain TCP and TLS (internal to package http).
#pragma once

#include <exception>
#include <string>

#include "internal/http/connection.hpp"

namespace varnel::http::detail {

// Serves an accepted socket on the worker's thread until the connection ends:
// HTTP/1.1 over TLS when the server has a TLS context, else over plain TCP.
void startConnection(Worker& worker, ServerState& state, tcp::socket socket);

// The text of an exception for a log line.
std::string describe(std::exception_ptr error);

}  // namespace varnel::http::detail
