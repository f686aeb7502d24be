#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "lan/http/router.hpp"

namespace common {
class Runtime;
}

namespace lan::http {

// How a running server learns of its shutdown: it hands in the action that drops the listener and
// every open connection at once (requests in flight, uploads included, are cut off); the action
// may run at once when the shutdown was asked for already.
using ShutdownWatch = std::function<void(std::function<void()> action)>;

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 53317;
  std::chrono::milliseconds handshake_limit{10'000};
  std::chrono::milliseconds head_limit{30'000};   // from the first byte of a request to its whole head
  std::chrono::milliseconds idle_limit{120'000};  // a connection with nothing in flight
  std::size_t max_connections = 256;              // further ones are closed as soon as accepted
  // Open connections of one remote address; further ones from it are closed as soon as accepted,
  // so that one host (idle sockets, handshakes never finished, heads sent byte by byte) cannot take
  // every slot from the others. A sender opens one connection per request and uploads one file
  // at a time; with its presence requests (info, register, avatar, catalog, pack, cancel) it
  // holds a handful at once, far below this.
  std::size_t max_per_address = 16;
  std::function<void()> listening;                // told once the port is bound and listening
};

// Builds the TLS configuration (on the blocking pool), binds one IPv4 listener and serves the
// routes over HTTPS, HTTP/2 for a connection that opens with the HTTP/2 preface and HTTP/1.1
// otherwise, until shutdown. `done` runs once: success after a shutdown, or the
// error text ("{message} (os error {code})" for the socket steps, the TLS layer's text otherwise).
void serve_https(common::Runtime& runtime, std::string cert_pem, std::string key_pem,
                 std::shared_ptr<const Router> router, ShutdownWatch watch, ServerOptions options,
                 std::function<void(common::Status)> done);

}  // namespace lan::http
