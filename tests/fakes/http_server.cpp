/*
 * Serves HTTP/1.1 with blocking calls: one thread accepts, and each connection gets a worker that
 * reads requests, logs them, asks the handler and plays out the Response, including its delays,
 * cuts and stalls. One mutex guards the stop flag, the socket and worker lists and the request
 * log. Waits end early through the condition variable once the flag is set. Shutdown depends on
 * its order: flag and sockets first, then the accept thread, then the workers.
 */
#include "fakes/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace fakes {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Names are stored in lower case and compared exactly, so ask in lower case. The first of several
// equal names wins, and a missing header looks the same as an empty one.
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

struct HttpServer::Impl {
  std::function<Response(const Request&)> handler;
  // Declared before the acceptor and the sockets, which refer to it: members are destroyed in
  // reverse order, so it outlives them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex lock;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> workers;
  std::vector<Request> seen;
  std::unique_ptr<ssl::context> tls;  // set for an HTTPS server

  void serve(std::shared_ptr<tcp::socket> socket) {
    if (!tls) {
      serve_on(*socket, *socket);
      return;
    }
    // The TLS layer works on the same socket object, so a shutdown from the destructor still
    // reaches a worker blocked inside the handshake or a read.
    ssl::stream<tcp::socket&> stream(*socket, *tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // A failed handshake ends the worker before any request is logged.
    if (ec) return;
    serve_on(stream, *socket);
  }

  // Works on a plain socket or a TLS stream. socket_ref is the TCP socket beneath either, used to
  // break the connection off without a TLS goodbye.
  template <class Stream>
  void serve_on(Stream& stream, tcp::socket& socket_ref) {
    auto* socket = &socket_ref;
    beast::error_code ec;
    // Kept across requests, because a read may already hold the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, since Beast's default limit for a request body is only 1 MiB.
      parser.body_limit(256 * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      // A client closing a kept-alive connection also arrives here, as an end-of-stream error.
      if (ec) return;
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers.emplace_back(name, std::string(f.value()));
      }
      r.body = req.body();
      {
        // Logged before the handler runs, so requests() shows a request even while its answer is
        // held back or never comes.
        std::lock_guard g(lock);
        seen.push_back(r);
      }
      // Called without the lock, so connections are handled in parallel and the handler must cope
      // with simultaneous calls.
      Response res = handler(r);
      if (res.delay.count() > 0) {
        std::unique_lock g(lock);
        // True means the server is stopping. On a timeout the predicate is false and the answer
        // goes ahead.
        if (stopped_cv.wait_for(g, res.delay, [&] { return stopping; })) return;
      }
      if (res.drop) {
        // Shut down, not closed: the server's destructor may be shutting this socket down from its
        // own thread, and only the destructor (after joining this thread) closes it.
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (res.hang) {
        std::unique_lock g(lock);
        stopped_cv.wait(g, [&] { return stopping; });
        return;
      }
      // Only this path can keep the connection open for another request. Empty chunks with Cut or
      // Stall go on below, where the head is sent and no body follows.
      if (res.chunks.empty() && res.after_chunks == Response::After::Finish) {
        http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
        for (const auto& [k, v] : res.headers) out.set(k, v);
        out.body() = res.body;
        out.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it must come after the body is assigned.
        out.prepare_payload();
        http::write(stream, out, ec);
        if (ec || !req.keep_alive()) return;
        continue;
      }
      // The body in pieces: chunked, or raw bytes under a Content-Length announced up front.
      const bool sized = res.content_length.has_value();
      http::response<http::empty_body> head{static_cast<http::status>(res.status), 11};
      for (const auto& [k, v] : res.headers) head.set(k, v);
      // The announced length is not checked against the pieces: 1000 announced with 14 bytes sent
      // leaves the client expecting 986 more.
      if (sized) head.content_length(*res.content_length);
      else head.chunked(true);
      head.keep_alive(false);
      http::response_serializer<http::empty_body> sr{head};
      // Sends the head alone, so the client sees the status before the first piece.
      http::write_header(stream, sr, ec);
      if (ec) return;
      for (const auto& piece : res.chunks) {
        // The pause also comes before the first piece: three pieces at 20 ms take at least 60 ms.
        if (res.chunk_delay.count() > 0) {
          std::unique_lock g(lock);
          if (stopped_cv.wait_for(g, res.chunk_delay, [&] { return stopping; })) return;
        }
        if (sized) asio::write(stream, asio::buffer(piece), ec);
        else asio::write(stream, http::make_chunk(asio::buffer(piece)), ec);
        if (ec) return;
      }
      if (res.after_chunks == Response::After::Stall) {
        std::unique_lock g(lock);
        stopped_cv.wait(g, [&] { return stopping; });
        return;
      }
      // A sized body needs no end marker. A chunked one that is cut never gets its last chunk,
      // which is how the client can tell it is incomplete.
      if (sized || res.after_chunks == Response::After::Cut) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      asio::write(stream, http::make_chunk_last(), ec);
      return;
    }
  }
};

HttpServer::HttpServer(std::function<Response(const Request&)> handler, TlsIdentity tls)
    : HttpServer(std::move(handler)) {
  // The plain constructor has finished by now and the accept thread is running. If a bad
  // certificate throws here, the destructor still runs and joins that thread.
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(tls.cert_pem));
  context->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
  std::lock_guard g(impl_->lock);
  impl_->tls = std::move(context);
}

HttpServer::HttpServer(std::function<Response(const Request&)> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard g(impl->lock);
      // Checked under the lock that guards both lists, so no worker can be added once the
      // destructor has set the flag. The destructor's own wake-up connection ends here.
      if (impl->stopping) return;
      if (ec) continue;
      impl->sockets.push_back(socket);
      impl->workers.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard g(impl_->lock);
    impl_->stopping = true;
    // A shutdown wakes the workers blocked on their sockets without changing the socket objects
    // they are using; the sockets close once the workers are joined (when the list goes).
    for (auto& s : impl_->sockets) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  impl_->stopped_cv.notify_all();
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own, then close.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  }
  // Joined before the workers, because this thread is the one that adds to their list.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  for (auto& t : impl_->workers) t.join();
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

bool HttpServer::tls() const {
  std::lock_guard g(impl_->lock);
  return impl_->tls != nullptr;
}

std::string HttpServer::url(const std::string& path) const {
  return (tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + path;
}

// A copy, so the caller can look through it while workers go on logging.
std::vector<Request> HttpServer::requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->seen;
}

unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace fakes
