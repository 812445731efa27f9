// The server's TLS setup (internal to package http): certificate chain and
// private key from PEM files, OpenSSL's default settings with TLS 1.2 as the
// lowest version, and ALPN choosing among the protocols the server speaks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "internal/base/base.hpp"

namespace varnel::http::detail {

Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTlsContext(
    const std::string& cert_file, const std::string& key_file);

// OpenSSL's reason for a TLS failure, without its library names ("no start
// line", "wrong version number"); other errors as their message.
std::string tlsErrorText(const boost::system::error_code& ec);

}  // namespace varnel::http::detail
