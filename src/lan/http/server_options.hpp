#pragma once
// The HTTPS server's settings: where it listens and the limits it holds its connections to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lan::http {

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

}  // namespace lan::http
