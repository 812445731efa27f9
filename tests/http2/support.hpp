// Test support for the HTTP/2 tests: a certificate for 127.0.0.1 made once
// per test program, servers over TLS on a free port, bodies whose bytes
// follow from their offset (generated and checked piece by piece), and the
// output of a shell command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tests/http2/h2_client.hpp"
#include "tests/http_server/fixture.hpp"

namespace varnel::http::test {

// The self-signed certificate and key in PEM files.
const std::string& certFile();
const std::string& keyFile();

// A TestServer over TLS with the certificate above.
inline TestServer tlsServer(Handler handler,
                            const std::function<void(ServerOptions&)>& adjust = {}) {
  return TestServer(std::move(handler), [&](ServerOptions& o) {
    o.tls_cert = certFile();
    o.tls_key = keyFile();
    if (adjust) adjust(o);
  });
}

inline H2ClientOptions trusting() { return H2ClientOptions{.ca_file = certFile()}; }

// Byte i of a pattern body.
inline char patternByte(std::uint64_t i) {
  return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}
std::string pattern(std::size_t n);
// A generator of the first n pattern bytes.
BodyGenerator patternBody(std::uint64_t n);
// SHA-256 (hex) of the first n pattern bytes.
std::string patternHash(std::uint64_t n);

// Standard output of a shell command.
std::string run(const std::string& command);

}  // namespace varnel::http::test
