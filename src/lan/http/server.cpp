/*
 * Runs the HTTPS listener from start to stop. serve_https prepares TLS on a blocking thread, then
 * binds a Listener on the run time; this admits sockets within the connection limits and gives
 * each to a Starter, which does the handshake and passes the connection to the HTTP/1.1 or HTTP/2
 * code. ServerShared ties them together under one lock: it counts the slots and lists the open
 * connections so that a stop can reach them. The caller hears of a failed start or a completed
 * stop through `done`.
 */
#include "lan/http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/os_error.hpp"
#include "common/runtime.hpp"
#include "lan/http/connection.hpp"
#include "lan/http/tls.hpp"
#include "lan/io_threads.hpp"

namespace lan::http {

namespace detail {

// The stopping flag is tested under the lock that close_all sets it under, so a connection is
// either listed in time to be closed or refused here.
bool ServerShared::enter(const std::shared_ptr<Connection>& c) {
  std::lock_guard guard(lock);
  if (stopping) return false;
  open[c.get()] = c;
  return true;
}

void ServerShared::leave(Connection* c) {
  std::lock_guard guard(lock);
  open.erase(c);
}

// Checks the total first, so a full server adds no entry for the address. With max_per_address 2,
// the third concurrent connection from one address is refused. A true result must be paired with
// one release_slot.
bool ServerShared::take_slot(const std::string& address) {
  std::lock_guard guard(lock);
  if (open_count.load() >= options.max_connections) return false;
  std::size_t& mine = per_address[address];
  if (mine >= options.max_per_address) {
    // The lookup above creates a zero entry for a new address; if the limit itself is 0, that
    // entry is removed again.
    if (mine == 0) per_address.erase(address);
    return false;
  }
  ++mine;
  ++open_count;
  return true;
}

void ServerShared::release_slot(const std::string& address) {
  std::lock_guard guard(lock);
  --open_count;
  auto it = per_address.find(address);
  // Entries that reach zero are erased, so the map holds only addresses with open connections.
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void ServerShared::close_all() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    // Connections are collected under the lock but closed after it is released, because closing
    // can lead to leave, which takes the same lock.
    std::lock_guard guard(lock);
    stopping = true;
    for (auto& [_, weak] : open)
      if (auto c = weak.lock()) all.push_back(std::move(c));
    open.clear();
  }
  for (auto& c : all) c->close();
}

namespace {

// The fixed 24 bytes that an HTTP/2 client sends first.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// "{message} (os error {code})": the port-busy detection looks for the code.
std::string os_error_text(const boost::system::error_code& ec) { return common::os_error_text(ec.value()); }

// A new connection up to its protocol: the TLS handshake within the limit, then the first bytes,
// which tell an HTTP/2 client (its connection preface) from an HTTP/1.1 one.
class Starter : public Connection {
 public:
  explicit Starter(Accepted a) : a_(std::move(a)), timer_(a_.stream->get_executor()) {}

  void start() {
    // On refusal nothing has been started that holds this object, so it is destroyed with its
    // socket and slot once the caller's reference goes.
    if (!a_.shared->enter(shared_from_this())) return;
    auto self = std::static_pointer_cast<Starter>(shared_from_this());
    timer_.expires_after(a_.shared->options.handshake_limit);
    timer_.async_wait([self](boost::system::error_code ec) {
      // A cancelled or re-armed timer completes with an error, so only a real expiry drops the
      // connection.
      if (!ec) self->drop();
    });
    a_.stream->async_handshake([self](boost::system::error_code ec) {
      // The timer may have dropped the connection while this completion was already queued, hence
      // the check of closed_ even on success.
      if (ec || self->closed_) return self->drop();
      self->read_preface();
    });
  }

  void close() override {
    auto self = std::static_pointer_cast<Starter>(shared_from_this());
    // Called from the listener's side; posting moves the work to the stream's executor, where the
    // other callbacks touch the same fields.
    asio::post(a_.stream->get_executor(), [self] { self->drop(); });
  }

 private:
  void read_preface() {
    auto self = std::static_pointer_cast<Starter>(shared_from_this());
    // The head-read limit covers the first bytes too.
    timer_.expires_after(a_.shared->options.head_limit);
    timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->drop();
    });
    a_.stream->async_read_some(asio::buffer(buf_), [self](boost::system::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->drop();
      self->initial_.append(self->buf_.data(), n);
      // Compares only as many bytes as have arrived. "GET /" differs at once and means HTTP/1.1; a
      // lone "P" still fits both "POST" and the preface, so another read follows until the bytes
      // differ or all 24 match.
      size_t common = std::min(self->initial_.size(), kPreface.size());
      if (self->initial_.compare(0, common, kPreface.substr(0, common)) != 0) return self->hand_off(false);
      if (self->initial_.size() >= kPreface.size()) return self->hand_off(true);
      self->read_preface();
    });
  }

  // The bytes already read go along with the connection, since the protocol code cannot read them
  // from the stream again. This object leaves the list first, as it no longer owns the connection.
  void hand_off(bool http2) {
    timer_.cancel();
    a_.shared->leave(this);
    if (http2) serve_http2(std::move(a_), std::move(initial_));
    else serve_http1(std::move(a_), std::move(initial_));
  }

  // May be reached several times, from the timer, a failed read and close; only the first call
  // acts. After a hand-off the stream and shared state may have been moved out, hence the tests
  // for null.
  void drop() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    if (a_.stream) {
      boost::system::error_code ignored;
      a_.stream->lowest_layer().close(ignored);
    }
    if (a_.shared) a_.shared->leave(this);
  }

  // Must stay declared before timer_, whose constructor takes the executor from the stream in
  // here.
  Accepted a_;
  asio::steady_timer timer_;
  std::array<char, 1024> buf_{};
  std::string initial_;
  bool closed_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(common::Runtime& rt, std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<ServerShared> shared,
           std::function<void(common::Status)> done)
      : strand_(asio::make_strand(rt.io())),
        acceptor_(strand_),
        retry_(strand_),
        tls_(std::move(tls)),
        shared_(std::move(shared)),
        done_(std::move(done)) {}

  // Stops at the first failing step and returns its system error text, which later decides whether
  // the port is reported as busy.
  common::Status bind() {
    const auto& o = shared_->options;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(o.address, ec);
    if (ec) return common::fail(os_error_text(ec));
    asio::ip::tcp::endpoint ep(address, o.port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return common::fail(os_error_text(ec));
    // Lets a restarted service bind while connections of the last one linger in TIME_WAIT; Linux
    // still refuses the bind while another socket listens on the port.
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (ec) return common::fail(os_error_text(ec));
    acceptor_.bind(ep, ec);
    if (ec) return common::fail(os_error_text(ec));
    acceptor_.listen(128, ec);
    if (ec) return common::fail(os_error_text(ec));
    return {};
  }

  void fail(std::string text) {
    // The exchange empties done_, so the caller is told at most once, here or in stop.
    if (auto done = std::exchange(done_, nullptr)) done(common::fail(std::move(text)));
  }

  void run(const ShutdownWatch& watch) {
    auto self = shared_from_this();
    // Accepting is posted before the stop action is handed out. Even if the watch fires
    // immediately, its stop is queued behind this step on the strand.
    asio::post(strand_, [self] {
      if (auto told = std::exchange(self->shared_->options.listening, nullptr)) told();
      self->accept();
    });
    // The stop action may be kept longer than the server lives; with a weak pointer it neither
    // prolongs the listener's life nor touches a dead one.
    std::weak_ptr<Listener> weak = self;
    watch([weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->stop(); });
    });
  }

 private:
  void accept() {
    if (stopped_) return;
    auto self = shared_from_this();
    // Each socket gets its own strand on the connection context, so the callbacks of one
    // connection never overlap while different connections can run in parallel.
    acceptor_.async_accept(asio::make_strand(lan::connection_context()), [self](boost::system::error_code ec, Socket socket) {
      if (self->stopped_) return;
      if (ec) {
        // A short pause keeps a lasting error, such as no free file descriptors, from turning into
        // a busy loop. If stop cancels the wait, accept runs once more and returns on stopped_.
        self->retry_.expires_after(std::chrono::milliseconds(50));
        self->retry_.async_wait([self](boost::system::error_code) { self->accept(); });
        return;
      }
      self->admit(std::move(socket));
      self->accept();
    });
  }

  void admit(Socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : remote.address().to_string();
    // Reading the remote address fails when the client is already gone; such a socket takes no
    // slot.
    if (ec || !shared_->take_slot(address)) {
      socket.close(ec);
      return;
    }
    auto counted = shared_;
    // A null pointer with a deleter serves as a scope guard: the deleter still runs when the last
    // copy goes, whichever way the connection ends. It captures the address by copy, before the
    // original is moved below.
    std::shared_ptr<void> slot(nullptr, [counted, address](void*) { counted->release_slot(address); });
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    serve_accepted(Accepted{shared_, std::make_unique<Stream>(std::move(socket), *tls_),
                            PeerEndpoint{std::move(address), remote.port()}, std::move(slot)});
  }

  // The flag goes up first, so that accept callbacks already queued do nothing. `done` comes last
  // but does not wait for the connections: a Starter, for one, only posts its closing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    shared_->close_all();
    if (auto done = std::exchange(done_, nullptr)) done({});
  }

  Executor strand_;
  asio::basic_socket_acceptor<asio::ip::tcp, Executor> acceptor_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> retry_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<ServerShared> shared_;
  std::function<void(common::Status)> done_;
  bool stopped_ = false;
};

}  // namespace

// The temporary pointer ends with this statement; from then on the pending timer and handshake
// callbacks keep the Starter alive.
void serve_accepted(Accepted accepted) { std::make_shared<Starter>(std::move(accepted))->start(); }

}  // namespace detail

void serve_https(common::Runtime& runtime, std::string cert_pem, std::string key_pem,
                 std::shared_ptr<const Router> router, ShutdownWatch watch, ServerOptions options,
                 std::function<void(common::Status)> done) {
  // Runs on a blocking thread so that loading the certificate and key does not hold up the event
  // loop. The run time is captured by reference and must outlive both steps.
  runtime.post_blocking([&runtime, cert_pem = std::move(cert_pem), key_pem = std::move(key_pem),
                         router = std::move(router), watch = std::move(watch), options = std::move(options),
                         done = std::move(done)]() mutable {
    auto tls = make_server_tls(cert_pem, key_pem);
    if (!tls) return done(common::fail(tls.error()));
    auto shared = std::make_shared<detail::ServerShared>();
    shared->router = std::move(router);
    shared->options = std::move(options);
    boost::asio::post(runtime.io(), [&runtime, tls = std::move(*tls), shared, watch = std::move(watch), done = std::move(done)]() mutable {
      auto listener = std::make_shared<detail::Listener>(runtime, std::move(tls), shared, std::move(done));
      // After a failed bind nothing else refers to the listener, so it is destroyed on return, and
      // the watch is never called.
      if (auto bound = listener->bind(); !bound) return listener->fail(bound.error());
      listener->run(watch);
    });
  });
}

}  // namespace lan::http
