#include "lan/pinned_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "lan/io_threads.hpp"
#include "lan/identity.hpp"

namespace lan {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

std::atomic<long long> g_connect_ms{3000};

std::string leaf_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string fp = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

// One client TLS configuration for every request: building a context per request cost more CPU
// than the handshake's own key exchange. The pin is checked per connection (its own callback).
ssl::context& client_tls() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    // Sessions are kept by the cache below, never by OpenSSL's own, which knows no pins.
    SSL_CTX_set_session_cache_mode(c.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    return c;
  }();
  return ctx;
}

// TLS sessions to resume, by pinned fingerprint, address and port: each request still opens its
// own connection, but one after another to the same peer (a file per request) they skip the
// certificate exchange and its checks. Only a session whose full handshake passed the pin is kept,
// under that pin: a resumed handshake proves the peer holds that session's secret, which only
// the pinned key's holder got; a peer that cannot resume gets a full handshake and the pin check.
class SessionCache {
 public:
  void offer(SSL* ssl, const std::string& key) {
    std::lock_guard l(lock_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) SSL_set_session(ssl, it->second.get());
  }
  void keep(SSL* ssl, const std::string& key) {
    // A copy: the connection's own session is marked unusable when the connection is freed
    // without a close_notify, as ours are.
    SSL_SESSION* own = SSL_get0_session(ssl);
    if (!own || !SSL_SESSION_is_resumable(own)) return;
    SSL_SESSION* s = SSL_SESSION_dup(own);
    if (!s) return;
    std::lock_guard l(lock_);
    if (sessions_.size() >= kMost && !sessions_.contains(key)) sessions_.clear();
    sessions_[key] = Session(s);
  }
  void forget(const std::string& key) {
    std::lock_guard l(lock_);
    sessions_.erase(key);
  }

 private:
  struct Free {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
  };
  using Session = std::unique_ptr<SSL_SESSION, Free>;
  static constexpr std::size_t kMost = 256;
  std::mutex lock_;
  std::map<std::string, Session> sessions_;
};

SessionCache& sessions() {
  static SessionCache cache;
  return cache;
}

std::string transport_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

template <class Stream>
Task<common::Result<PeerAnswer>> read_into_sink(Stream& stream, const PeerRequest::BodySink& sink) {
  constexpr std::size_t kPiece = 64 * 1024;
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::fail(fmt::format("error reading response: {}", transport_text(ec)));
  PeerAnswer answer;
  answer.status = parser.get().result_int();
  answer.reason = status_reason(answer.status);
  std::optional<std::uint64_t> length;
  if (auto announced = parser.content_length()) length = *announced;
  if (sink.head(answer.status, length)) {
    auto piece = std::make_unique<char[]>(kPiece);
    while (!parser.is_done()) {
      parser.get().body().data = piece.get();
      parser.get().body().size = kPiece;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return common::fail(fmt::format("error reading response: {}", transport_text(ec)));
      const std::size_t n = kPiece - parser.get().body().size;
      if (n == 0) continue;
      auto taken = co_await sink.piece(std::string_view(piece.get(), n));
      if (!taken) {
        beast::get_lowest_layer(stream).close();
        co_return common::fail(taken.error());
      }
    }
  }
  beast::get_lowest_layer(stream).close();
  co_return answer;
}

}  // namespace

std::chrono::milliseconds PinnedClient::connect_timeout() { return std::chrono::milliseconds(g_connect_ms.load()); }
void PinnedClient::set_connect_timeout(std::chrono::milliseconds t) { g_connect_ms = t.count(); }

common::Result<PinnedClient> pinned_client(std::optional<std::string> expected, std::uint64_t seconds) {
  return PinnedClient(std::move(expected), std::chrono::seconds(seconds));
}

std::string status_reason(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return "<unknown status code>";
  return std::string(reason);
}

namespace {

// A whole answer as the callers see it; the connection is not reused (one per request), so it is
// closed here without waiting for the peer's close_notify.
template <class Stream>
PeerAnswer whole_answer(Stream& stream, http::response<http::string_body>&& res) {
  PeerAnswer answer;
  answer.status = res.result_int();
  answer.reason = status_reason(answer.status);
  answer.body = std::move(res.body());
  beast::get_lowest_layer(stream).close();
  return answer;
}

// Reads the answer's head, then its body (within the request's limit) unless the request wants
// none for that status. `ec` holds the read's failure, if any.
template <class Stream>
Task<PeerAnswer> read_answer(Stream& stream, beast::flat_buffer& buffer, const PeerRequest& req,
                             boost::system::error_code& ec) {
  http::response_parser<http::string_body> parser;
  // The limit applies to a body that is read: the parser would check an announced length against
  // it while reading the head.
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  const bool wanted = !req.body_wanted || req.body_wanted(parser.get().result_int());
  if (!ec && !parser.is_done() && wanted) {
    if (auto announced = parser.content_length(); announced && *announced > req.answer_limit) {
      ec = http::error::body_limit;
    } else {
      parser.body_limit(req.answer_limit);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return whole_answer(stream, parser.release());
}

}  // namespace

Task<common::Result<PeerAnswer>> PinnedClient::send(PeerRequest req) const {
  // The whole request runs on one of the connections' threads, where each TLS record's write or
  // read completes on the thread that made it; a cancellation reaches it there.
  co_return co_await asio::co_spawn(asio::make_strand(connection_context()), exchange(std::move(req)),
                                    asio::use_awaitable);
}

Task<common::Result<PeerAnswer>> PinnedClient::exchange(PeerRequest req) const {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + total_;

  auto mismatch = std::make_shared<bool>(false);
  // Only the leaf counts: no chain, name, date or revocation check.
  auto verify = [expected = expected_, mismatch](bool, ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
    if (!expected) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert && leaf_fingerprint(cert) == *expected) return true;
    *mismatch = true;
    return false;
  };

  beast::tcp_stream tcp_stream(ex);
  const auto connect_limit = std::min<std::chrono::steady_clock::duration>(connect_timeout(), total_);
  // Peers are addressed by IP: such an address needs no lookup, which would be a trip to the
  // resolver's own thread and back for every request.
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = asio::ip::make_address(req.host, ec); !ec) {
    endpoints.emplace_back(ip, req.port);
  } else {
    ec = {};
    tcp::resolver resolver(ex);
    auto found =
        co_await resolver.async_resolve(req.host, std::to_string(req.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(fmt::format("error connecting to {}: {}", req.host, transport_text(ec)));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  const auto connect_start = std::chrono::steady_clock::now();
  tcp_stream.expires_after(connect_limit);
  co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The stream's timer may surface as a cancelled attempt: past the limit it is the time-out.
    const bool late = std::chrono::steady_clock::now() - connect_start >= connect_limit;
    co_return common::fail(
        fmt::format("error connecting to {}: {}", req.host, late ? std::string("operation timed out") : transport_text(ec)));
  }

  // A request goes out as several small writes (head, body pieces, the last chunk): held back for
  // the peer's delayed acknowledgement, each small file's upload waited tens of milliseconds.
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), client_tls());
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(verify);
  // Unpinned requests (any certificate) neither keep nor resume sessions.
  const std::string session_key = expected_ ? fmt::format("{} {}:{}", *expected_, req.host, req.port) : std::string();
  if (!session_key.empty()) sessions().offer(stream.native_handle(), session_key);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (!session_key.empty()) sessions().forget(session_key);
    if (*mismatch) co_return common::fail(kFingerprintMismatch);
    co_return common::fail(fmt::format("TLS handshake with {} failed: {}", req.host, transport_text(ec)));
  }

  const std::string host_header = fmt::format("{}:{}", req.host, req.port);
  if (req.next_piece) {
    http::request<http::empty_body> head{http::string_to_verb(req.method), req.target, 11};
    head.set(http::field::host, host_header);
    if (req.content_type) head.set(http::field::content_type, *req.content_type);
    head.chunked(true);
    // The head goes out with the first chunk and the last chunk with its end marker, each write one
    // contiguous buffer: the TLS stream writes a buffer sequence one buffer at a time, a TLS record
    // and a system call each, and a small file's whole request now goes as one.
    std::ostringstream head_text;
    head_text << head.base();
    std::string out = std::move(head_text).str();
    bool holds_chunk = false;
    for (;;) {
      auto piece = co_await req.next_piece();
      if (!piece) {
        // What is held goes out first, so that the peer sees the body break where it broke.
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        co_return common::fail(piece.error());
      }
      if (piece->empty()) {
        out += "0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (holds_chunk) {
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        out.clear();
      }
      out += fmt::format("{:x}\r\n", piece->size());
      out += *piece;
      out += "\r\n";
      holds_chunk = true;
    }
    if (ec) {
      // A server may answer before it has read the whole body (a refused upload) and close: its
      // answer, when it arrived, says more than the broken write.
      const std::string sending = fmt::format("error sending request: {}", transport_text(ec));
      beast::flat_buffer early_buffer;
      boost::system::error_code read_ec;
      auto early = co_await read_answer(stream, early_buffer, req, read_ec);
      if (read_ec) co_return common::fail(sending);
      co_return early;
    }
  } else {
    http::request<http::string_body> whole{http::string_to_verb(req.method), req.target, 11};
    whole.set(http::field::host, host_header);
    if (req.content_type) whole.set(http::field::content_type, *req.content_type);
    whole.body() = std::move(req.body);
    whole.prepare_payload();
    co_await http::async_write(stream, whole, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(fmt::format("error sending request: {}", transport_text(ec)));
  }

  // A TLS 1.3 server hands its session tickets after the handshake: they have been read with the
  // answer, so the session is taken once the answer is in.
  auto keep_session = [&] {
    if (!session_key.empty()) sessions().keep(stream.native_handle(), session_key);
  };
  if (req.sink) {
    auto answer = co_await read_into_sink(stream, *req.sink);
    if (answer) keep_session();
    co_return answer;
  }

  beast::flat_buffer buffer;
  auto answer = co_await read_answer(stream, buffer, req, ec);
  if (ec == http::error::body_limit) co_return common::fail("error decoding response body: answer too large");
  if (ec) co_return common::fail(fmt::format("error reading response: {}", transport_text(ec)));
  keep_session();
  co_return answer;
}

}  // namespace lan
