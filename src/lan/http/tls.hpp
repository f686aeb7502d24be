#pragma once
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace lan::http {

// The server's TLS configuration: the chain is every certificate block of `cert_pem` in order, the
// key the one private-key block of `key_pem` (PKCS #8, PKCS #1 or SEC1); TLS 1.2 with ECDHE suites
// and TLS 1.3; no client certificate; ALPN "h2" then "http/1.1".
// Errors: "private key format not supported" (no key block or more than one), "unknown or invalid
// key format" (a key block that does not parse), otherwise the TLS library's own text.
common::Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls(std::string_view cert_pem,
                                                                          std::string_view key_pem);

}  // namespace lan::http
