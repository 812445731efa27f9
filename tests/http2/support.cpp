/*
 * Makes a self-signed certificate on the first request for its files and keeps it, with its
 * folder, until the program ends. The pattern functions all take their bytes from patternByte, so
 * a body generated in pieces, the whole string and the hash agree for the same length, and a large
 * body can be checked without being held in memory. Shell commands run through a pipe that
 * collects their standard output.
 */
#include "tests/http2/support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace varnel::http::test {

namespace {

// A folder with the certificate, removed when the test program ends.
struct Certificates {
  Certificates() {
    char dir_template[] = "/tmp/varnel-h2-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = dir_template;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    run(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
        "-keyout {} -out {} 2>/dev/null",
        key, cert));
  }
  ~Certificates() { (void)removeAll(dir); }

  std::string dir, cert, key;
};

const Certificates& certificates() {
  static const Certificates made;
  return made;
}

}  // namespace

const std::string& certFile() { return certificates().cert; }
const std::string& keyFile() { return certificates().key; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = patternByte(i);
  return s;
}

BodyGenerator patternBody(std::uint64_t n) {
  return [next = std::uint64_t{0}, n](std::span<char> buf) mutable -> std::optional<std::size_t> {
    // Takes what fits or what is left: 10 bytes through a buffer of 4 come as 4, 4, 2 and then 0,
    // which marks the end.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - next));
    for (std::size_t i = 0; i < k; ++i) buf[i] = patternByte(next + i);
    next += k;
    return k;
  };
}

std::string patternHash(std::uint64_t n) {
  Sha256 h;
  auto gen = patternBody(n);
  std::string buf(1 << 16, '\0');
  for (std::size_t k; (k = gen(buf).value_or(0)) > 0;) h.update(buf.data(), k);
  return h.finishHex();
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace varnel::http::test
