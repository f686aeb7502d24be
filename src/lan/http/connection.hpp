#pragma once
// The server's inner parts, shared by the listener and the two protocol sides; only the server's
// own files include this.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lan/http/router.hpp"
#include "lan/http/server_options.hpp"

namespace lan::http::detail {

namespace asio = boost::asio;
using Executor = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using TlsStream = asio::ssl::stream<Socket>;

// An open connection the server can drop at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual void close() = 0;  // from any thread
};

// What every connection of one server shares.
struct ServerShared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::atomic<std::size_t> open_count{0};

  std::mutex lock;
  bool stopping = false;
  std::map<Connection*, std::weak_ptr<Connection>> open;
  std::map<std::string, std::size_t> per_address;  // open connections by remote address

  // Counts one more connection of `address`; false (nothing counted) when the server or that
  // address holds its most already. `release` undoes a successful take.
  bool take_slot(const std::string& address);
  void release_slot(const std::string& address);

  // Registers a connection; false (and nothing kept) once the server is stopping.
  bool enter(const std::shared_ptr<Connection>& c);
  void leave(Connection* c);
  void close_all();
};

struct PeerEndpoint {
  std::string ip;
  std::uint16_t port = 0;
};

// The byte stream of one connection: TLS over the accepted socket, or the socket alone, which lets
// a harness hand raw HTTP bytes to the same connection code.
class Stream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = Socket::lowest_layer_type;

  Stream(Socket socket, asio::ssl::context& tls) : tls_(std::in_place, std::move(socket), tls) {}
  explicit Stream(Socket socket) : plain_(std::move(socket)) {}

  executor_type get_executor() { return lowest_layer().get_executor(); }
  lowest_layer_type& lowest_layer() { return tls_ ? tls_->lowest_layer() : plain_->lowest_layer(); }

  // The server side of the TLS handshake; a plain stream has none and completes at once.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    if (tls_) return tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
    asio::post(get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    return plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  // Reads what has arrived without waiting; with the socket in non-blocking mode an empty one
  // answers would_block.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : plain_->read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return tls_ ? tls_->read_some(buffers) : plain_->read_some(buffers);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    return plain_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  std::optional<TlsStream> tls_;
  std::optional<Socket> plain_;
};

// Everything one accepted connection carries from the listener to its protocol side. `slot` counts
// it among the open connections until the last holder lets go.
struct Accepted {
  std::shared_ptr<ServerShared> shared;
  std::unique_ptr<Stream> stream;
  PeerEndpoint peer;
  std::shared_ptr<void> slot;
};

// Serves one accepted connection as the listener does: the handshake within its limit, then the
// protocol its first bytes ask for.
void serve_accepted(Accepted accepted);

// Serve one connection whose TLS handshake is done; `initial` holds bytes already read from it.
void serve_http1(Accepted accepted, std::string initial);
void serve_http2(Accepted accepted, std::string initial);

}  // namespace lan::http::detail
