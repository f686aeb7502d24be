#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "lan/http/router.hpp"
#include "lan/http/server_options.hpp"

namespace common {
class Runtime;
}

namespace lan::http {

// How a running server learns of its shutdown: it hands in the action that drops the listener and
// every open connection at once (requests in flight, uploads included, are cut off); the action
// may run at once when the shutdown was asked for already.
using ShutdownWatch = std::function<void(std::function<void()> action)>;

// Builds the TLS configuration (on the blocking pool), binds one IPv4 listener and serves the
// routes over HTTPS, HTTP/2 for a connection that opens with the HTTP/2 preface and HTTP/1.1
// otherwise, until shutdown. `done` runs once: success after a shutdown, or the
// error text ("{message} (os error {code})" for the socket steps, the TLS layer's text otherwise).
void serve_https(common::Runtime& runtime, std::string cert_pem, std::string key_pem,
                 std::shared_ptr<const Router> router, ShutdownWatch watch, ServerOptions options,
                 std::function<void(common::Status)> done);

}  // namespace lan::http
