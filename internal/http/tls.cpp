#include "internal/http/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace varnel::http::detail {

namespace ssl = boost::asio::ssl;

namespace {

// The application protocols the server speaks, in its order of preference,
// in ALPN's wire form (length-prefixed names).
constexpr std::string_view kProtocols = "\x02h2\x08http/1.1";

// The TLS 1.2 suites: forward-secret key exchange (ECDHE, or DHE with the
// RFC 7919 group matching the key's strength) with AEAD ciphers only. Every
// client from Windows 10 and Server 2016 on offers some of them. TLS 1.3
// keeps OpenSSL's suites, which all have these properties.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(
          &selected, outlen, reinterpret_cast<const unsigned char*>(kProtocols.data()),
          static_cast<unsigned>(kProtocols.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // No protocol in common: the handshake fails with no_application_protocol.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string tlsErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    if (const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return text;
    }
  }
  return ec.message();
}

std::string_view selectedProtocol(TlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &name, &len);
  if (name == nullptr) return {};
  return {reinterpret_cast<const char*>(name), len};
}

Result<std::shared_ptr<ssl::context>> makeServerTlsContext(const std::string& cert_file,
                                                           const std::string& key_file) {
  auto cert = readFile(cert_file);
  if (!cert) return fail(cert.error());
  auto key = readFile(key_file);
  if (!key) return fail(key.error());

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Suites) != 1 || SSL_CTX_set_dh_auto(native, 1) != 1) {
    return fail(Error("tls: cannot set the protocol versions and suites"));
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return fail(errorf("tls: certificate {}: {}", quote(cert_file), tlsErrorText(ec)));
  ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) return fail(errorf("tls: private key {}: {}", quote(key_file), tlsErrorText(ec)));
  SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);
  return ctx;
}

}  // namespace varnel::http::detail
