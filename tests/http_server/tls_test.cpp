// HTTPS: certificate and key from PEM files made by the openssl command,
// ALPN choosing HTTP/1.1 for clients that ask for it, bodies both ways, and
// refused TLS set-ups. HTTP/2 over TLS is tested in tests/http2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "tests/http_server/client.hpp"
#include "tests/http_server/fixture.hpp"

namespace varnel::http::test {
namespace {

// Checks over real sockets what an HTTPS server does with its PEM files and with the protocols and
// suites a client offers. The suite set-up fills one temporary directory with key pairs and a
// large file, and tests that need a running server get one from start(). Its handler answers with
// the method, body size and TLS flag it saw, so one short string covers the path from handshake to
// handler. run() serves both the openssl set-up and the curl client and returns standard output
// only, not the exit status.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/varnel-tls-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    dir_ = ::mkdtemp(dir_template);
    // The "other" pair is as valid as "server" and has the same key type; its key is later
    // combined with the wrong certificate.
    for (const char* name : {"server", "other"}) {
      run(fmt::format(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
          "-keyout {0}/{1}-key.pem -out {0}/{1}-cert.pem 2>/dev/null",
          dir_, name));
    }
    // Suites that authenticate with RSA need an RSA certificate, so the EC pairs can't be used for
    // them.
    run(fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/rsa-key.pem -out {0}/rsa-cert.pem "
        "2>/dev/null",
        dir_));
    // The temporary stream dies at the end of the statement, which flushes and closes the file
    // before a test reads it. The length is repeated in the handler and the expectations, so
    // change them together.
    std::ofstream(dir_ + "/big.bin") << std::string(300000, 'z');
  }
  static void TearDownTestSuite() { (void)removeAll(dir_); }

  static std::string path(std::string_view name) { return dir_ + "/" + std::string(name); }

  // key_pair is captured as a view, so its text must live until the options callback has run; the
  // callers pass string literals.
  static TestServer start(std::chrono::milliseconds header_timeout = 10s,
                          std::string_view key_pair = "server") {
    return TestServer(
        [](ResponseWriter& w, Request& r) -> Task<void> {
          auto body = co_await readAll(r);
          if (r.path == "/file") {
            // The descriptor belongs to the coroutine frame, so it is held until the awaited
            // writeFile has finished.
            UniqueFd fd(::open(path("big.bin").c_str(), O_RDONLY));
            w.headers().set("Content-Length", "300000");
            co_await w.writeFile(fd.get(), 0, 300000);
            co_return;
          }
          // A body that could not be read is reported as 0 bytes, the same as an empty one.
          co_await w.write(fmt::format("{} {} tls={}", r.method, body ? body->size() : 0, r.tls));
        },
        [header_timeout, key_pair](ServerOptions& o) {
          o.tls_cert = path(fmt::format("{}-cert.pem", key_pair));
          o.tls_key = path(fmt::format("{}-key.pem", key_pair));
          o.header_timeout = header_timeout;
        });
  }

  static inline std::string dir_;
};

TEST_F(Tls, AlpnChoosesHttp11AndServesBothWays) {
  auto server = start();
  // The server has to pass over the client's first choice and settle on the second.
  Client c(server.port(), {path("server-cert.pem"), {"spdy/3.1", "http/1.1"}});
  EXPECT_EQ(c.alpn(), "http/1.1");
  c.send(get("/file"));
  EXPECT_EQ(c.read().body, std::string(300000, 'z'));
  // Chunks of 3 and 2 bytes make the 5 in the answer. The request reuses the connection, so the
  // file's answer must end exactly where its length says.
  c.send(
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "POST 5 tls=true");
}

TEST_F(Tls, ClientWithoutACommonProtocolIsRefused) {
  auto server = start();
  // Offering only unknown protocols fails the handshake, while offering no ALPN at all, as below,
  // is accepted and served as HTTP/1.1.
  EXPECT_THROW(Client(server.port(), {path("server-cert.pem"), {"spdy/3.1"}}), std::runtime_error);
  Client plain_alpn_less(server.port(), {path("server-cert.pem"), {}});
  EXPECT_EQ(plain_alpn_less.alpn(), "");
  plain_alpn_less.send(get("/"));
  EXPECT_EQ(plain_alpn_less.read().body, "GET 0 tls=true");
}

TEST_F(Tls, CurlNegotiatesHttp11AndUploadsWithContinue) {
  auto server = start();
  auto url = fmt::format("https://127.0.0.1:{}/up", server.port());
  // A 300 kB upload makes curl send "Expect: 100-continue", and without the
  // answer it would wait past -m.
  auto out = run(fmt::format(
      "curl -sS -m 10 --expect100-timeout 30 --http1.1 --cacert {} -T {} -w ' %{{http_version}}' "
      "{}",
      path("server-cert.pem"), path("big.bin"), url));
  // curl prints the body first and then the -w text, a space and the protocol version.
  EXPECT_EQ(out, "PUT 300000 tls=true 1.1");
}

// TLS 1.2 offers only forward-secret key exchange (ECDHE, DHE) with AEAD
// ciphers (AES-GCM, ChaCha20-Poly1305); TLS 1.3 keeps its own suites.
TEST_F(Tls, Tls12SuitesAreForwardSecretAead) {
  struct Case {
    std::string key_pair, suite;
    bool accepted;
  };
  // Each suite is paired with the certificate type it needs, so a refusal can't come from a wrong
  // key type. AES128-GCM-SHA256 is AEAD but lacks an ephemeral key exchange; the refused ECDHE and
  // DHE rows have the exchange but use CBC.
  const std::vector<Case> cases = {
      {"server", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"server", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"server", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"server", "ECDHE-ECDSA-AES128-SHA", false},
      {"server", "ECDHE-ECDSA-AES256-SHA384", false},
      {"rsa", "ECDHE-RSA-AES256-GCM-SHA384", true},
      {"rsa", "DHE-RSA-AES128-GCM-SHA256", true},
      {"rsa", "DHE-RSA-CHACHA20-POLY1305", true},
      {"rsa", "ECDHE-RSA-AES128-SHA", false},
      {"rsa", "DHE-RSA-AES256-SHA", false},
      {"rsa", "AES128-GCM-SHA256", false},
      {"rsa", "AES256-SHA", false},
  };
  for (std::string_view key_pair : {"server", "rsa"}) {
    auto server = start(10s, key_pair);
    const std::string ca = path(fmt::format("{}-cert.pem", key_pair));
    for (const auto& tc : cases) {
      if (tc.key_pair != key_pair) continue;
      SCOPED_TRACE(tc.suite);
      if (tc.accepted) {
        EXPECT_NO_THROW({
          Client c(server.port(), {ca, {}, tc.suite});
          c.send(get("/"));
          EXPECT_EQ(c.read().body, "GET 0 tls=true");
        });
      } else {
        EXPECT_THROW(Client(server.port(), {ca, {}, tc.suite}), std::runtime_error);
      }
    }
    // With no suite named, the same server must still reach TLS 1.3, so the TLS 1.2 list doesn't
    // hold it back.
    Client tls13(server.port(), {ca, {}});
    EXPECT_EQ(tls13.version(), "TLSv1.3");
  }
}

TEST_F(Tls, HandshakeMustFinishInTime) {
  auto server = start(300ms);
  Client silent(server.port());  // plain TCP, never says hello
  // The 300 ms header timeout also has to cover the handshake; 3 s leaves room for a slow machine.
  EXPECT_TRUE(silent.closedWithin(3s));
}

TEST_F(Tls, UnusableCertificateOrKeyFailsListen) {
  std::ofstream(path("garbage.pem")) << "not a certificate\n";
  // message is the start of the expected error. The rows follow the checks: certificate file, key
  // file, then whether the two belong together.
  struct Case {
    std::string cert, key, message;
  };
  // OpenSSL's reasons follow the file name.
  const std::vector<Case> cases = {
      {path("missing.pem"), path("server-key.pem"),
       "open " + path("missing.pem") + ": no such file or directory"},
      {path("garbage.pem"), path("server-key.pem"),
       "tls: certificate " + quote(path("garbage.pem")) + ": "},
      {path("server-cert.pem"), path("garbage.pem"),
       "tls: private key " + quote(path("garbage.pem")) + ": "},
      {path("server-cert.pem"), path("other-key.pem"),
       "tls: private key " + quote(path("other-key.pem")) + ": key values mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.handler = [](ResponseWriter&, Request&) -> Task<void> { co_return; };
    o.tls_cert = tc.cert;
    o.tls_key = tc.key;
    // Building the Server with bad files is allowed; the error comes from listen().
    Server s(o);
    auto st = s.listen();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(tc.message)) << st.error().message();
    EXPECT_GT(st.error().message().size(), tc.message.size() - 1);
  }
}

}  // namespace
}  // namespace varnel::http::test
