// The server's TLS setup (internal to package http): certificate chain and
// private key from PEM files, TLS 1.2 as the lowest version with only
// forward-secret AEAD suites (TLS 1.3 as OpenSSL offers it), and ALPN choosing
// among the protocols the server speaks: h2 first, then http/1.1.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/base.hpp"

namespace varnel::http::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTlsContext(
    const std::string& cert_file, const std::string& key_file);

// OpenSSL's reason for a TLS failure, without its library names ("no start
// line", "wrong version number"); other errors as their message.
std::string tlsErrorText(const boost::system::error_code& ec);

// The protocol ALPN selected in the handshake ("h2", "http/1.1"), "" for none.
std::string_view selectedProtocol(TlsStream& stream);

}  // namespace varnel::http::detail
