// HTTP/1.1 side of the server: one request after another on a keep-alive connection, through
// Beast's parser and serializer.
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <optional>

#include "lan/http/connection.hpp"

namespace lan::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

class Http1;

class Http1Exchange : public Exchange, public std::enable_shared_from_this<Http1Exchange> {
 public:
  Http1Exchange(std::shared_ptr<Http1> conn, Request req) : conn_(std::move(conn)), req_(std::move(req)) {}
  Request& request() override { return req_; }
  void read_whole(std::function<void(WholeBody)> done) override;
  void read_piece(std::function<void(BodyPiece)> done) override;
  void stream_body(std::function<bool(std::string_view)> take, std::function<void(BodyPiece)> done) override;
  void respond(Response response) override;

 private:
  std::shared_ptr<Http1> conn_;
  Request req_;
};

class Http1 : public Connection {
 public:
  Http1(Accepted a) : a_(std::move(a)), timer_(a_.stream->get_executor()) {}

  auto executor() { return a_.stream->get_executor(); }

  void start(std::string initial) {
    if (!a_.shared->enter(shared_from_this())) return;
    // Bodies are read with plain reads until the socket is empty (fill); asynchronous operations
    // work as before in this mode.
    error_code ec;
    a_.stream->lowest_layer().non_blocking(true, ec);
    if (ec) return drop();
    auto dest = buffer_.prepare(initial.size());
    std::memcpy(dest.data(), initial.data(), initial.size());
    buffer_.commit(initial.size());
    next_request();
  }

  void close() override {
    auto self = me();
    asio::post(a_.stream->get_executor(), [self] { self->drop(); });
  }

  // --- called on the connection's executor by the exchange ---

  void read_whole(Http1Exchange* ex, std::function<void(WholeBody)> done) {
    if (ex != current_.get() || closed_) return done(WholeBody{false, false, {}, "connection closed"});
    whole_.clear();
    whole_step(std::move(done));
  }

  void read_piece(Http1Exchange* ex, std::function<void(BodyPiece)> done) {
    if (ex != current_.get() || closed_) return done(BodyPiece{BodyPiece::Kind::Failed, {}, "connection closed"});
    read_step([done = std::move(done)](error_code ec, std::string_view data) {
      if (ec) return done(BodyPiece{BodyPiece::Kind::Failed, {}, ec.message()});
      if (data.empty()) return done(BodyPiece{BodyPiece::Kind::End, {}, {}});
      done(BodyPiece{BodyPiece::Kind::Data, std::string(data), {}});
    });
  }

  // The whole body through `take` on this thread: each piece is taken straight from the piece
  // buffer, and the next read starts as soon as `take` returns.
  struct Streaming {
    std::function<bool(std::string_view)> take;
    std::function<void(BodyPiece)> done;
  };
  void stream_body(Http1Exchange* ex, std::shared_ptr<Streaming> st) {
    if (ex != current_.get() || closed_) return st->done(BodyPiece{BodyPiece::Kind::Failed, {}, "connection closed"});
    read_step([this, ex, st](error_code ec, std::string_view data) {
      if (ec) return st->done(BodyPiece{BodyPiece::Kind::Failed, {}, ec.message()});
      if (data.empty()) return st->done(BodyPiece{BodyPiece::Kind::End, {}, {}});
      if (!st->take(data)) {
        must_close_ = true;  // the rest of the body is never read
        return st->done(BodyPiece{BodyPiece::Kind::Failed, {}, "body not taken"});
      }
      // Posted: a body that keeps arriving must not keep the thread from its other connections.
      asio::post(executor(), [self = me(), ex, st] { self->stream_body(ex, st); });
    });
  }

  void respond(Http1Exchange* ex, Response r) {
    if (ex != current_.get() || closed_ || responding_) {
      if (r.stream) r.stream->finished(false);
      return;
    }
    responding_ = true;
    bool head = ex->request().method == "HEAD";
    if (r.stream) return respond_streamed(std::move(r), head);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), 11);
    for (auto& h : r.headers) res->set(h.name, h.value);
    bool reuse = parser_->keep_alive() && parser_->is_done() && !must_close_;
    res->keep_alive(reuse);
    if (head) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    auto self = me();
    bhttp::async_write(*a_.stream, *res, [self, res, reuse](error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->response_done(reuse);
    });
  }

 private:
  std::shared_ptr<Http1> me() { return std::static_pointer_cast<Http1>(shared_from_this()); }

  // A streamed answer in flight: the head, the serializer over it and the piece being sent.
  struct Outgoing {
    bhttp::response<bhttp::buffer_body> res;
    std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer;
    std::unique_ptr<char[]> piece = std::make_unique<char[]>(BodySource::kPiece);
    bool reuse = false;
  };

  // An HTTP/1.1 client gets the body chunked and may keep the connection; an HTTP/1.0 one reads
  // it until the connection closes.
  void respond_streamed(Response r, bool head) {
    sending_ = std::move(r.stream);
    const bool chunked = parser_->get().version() >= 11;
    auto out = std::make_shared<Outgoing>();
    out->res.result(static_cast<bhttp::status>(r.status));
    out->res.version(11);
    for (auto& h : r.headers) out->res.set(h.name, h.value);
    out->reuse = chunked && parser_->keep_alive() && parser_->is_done() && !must_close_;
    out->res.keep_alive(out->reuse);
    if (chunked) out->res.chunked(true);
    out->serializer.emplace(out->res);
    if (!head) return send_piece(std::move(out));
    auto self = me();
    bhttp::async_write_header(*a_.stream, *out->serializer, [self, out](error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->end_stream(true);
      self->response_done(out->reuse);
    });
  }

  // Reads the next piece only once the previous one has been written.
  void send_piece(std::shared_ptr<Outgoing> out) {
    if (closed_ || !sending_) return;
    auto n = sending_->read(out->piece.get(), BodySource::kPiece);
    if (!n) return drop();  // the body cannot be completed: the client sees it cut off
    auto& body = out->res.body();
    body.data = *n ? out->piece.get() : nullptr;
    body.size = *n;
    body.more = *n != 0;
    // A client that takes nothing for the idle limit is gone (a machine that went to sleep sends
    // no reset): the connection is dropped and the body's owner learns of it.
    arm(a_.shared->options.idle_limit);
    auto self = me();
    bhttp::async_write(*a_.stream, *out->serializer, [self, out](error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec || self->closed_) return self->drop();
      if (!out->serializer->is_done()) return self->send_piece(out);
      self->end_stream(true);
      self->response_done(out->reuse);
    });
  }

  void end_stream(bool sent) {
    if (auto source = std::exchange(sending_, nullptr)) source->finished(sent);
  }

  void response_done(bool reuse) {
    current_.reset();
    responding_ = false;
    if (!reuse) return drop();
    next_request();
  }

  void arm(std::chrono::milliseconds limit) {
    auto self = me();
    timer_.expires_after(limit);
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->drop();
    });
  }

  void next_request() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(boost::none);  // whole bodies are capped by the exchange, uploads are not
    parser_->header_limit(64 * 1024);
    continue_sent_ = false;
    must_close_ = false;
    auto self = me();
    if (buffer_.size() == 0) {
      // Nothing of the next request yet: the connection is idle.
      arm(a_.shared->options.idle_limit);
      a_.stream->async_read_some(buffer_.prepare(4096), [self](error_code ec, std::size_t n) {
        if (ec || self->closed_) return self->drop();
        self->buffer_.commit(n);
        self->read_head();
      });
      return;
    }
    read_head();
  }

  void read_head() {
    arm(a_.shared->options.head_limit);
    auto self = me();
    bhttp::async_read_header(*a_.stream, buffer_, *parser_, [self](error_code ec, std::size_t) {
      self->timer_.cancel();
      if (ec || self->closed_) return self->drop();
      self->dispatch();
    });
  }

  void dispatch() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    std::string_view target = msg.target();
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.peer_ip = a_.peer.ip;
    req.peer_port = a_.peer.port;
    current_ = std::make_shared<Http1Exchange>(me(), std::move(req));
    a_.shared->router->dispatch(current_);
  }

  // Sends "100 Continue" once when the client waits for it before sending the body.
  void before_body(std::function<void()> next) {
    auto expect = parser_->get()[bhttp::field::expect];
    if (continue_sent_ || !beast::iequals(expect, "100-continue")) return next();
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto self = me();
    asio::async_write(*a_.stream, asio::buffer(kContinue.data(), kContinue.size()),
                      [self, next = std::move(next)](error_code ec, std::size_t) {
                        if (ec) return self->drop();
                        next();
                      });
  }

  // Reads the next bytes of the body; an empty text means the body is complete. A piece is filled
  // across reads (a TLS record holds at most 16 KiB) before it is handed on, so that the handler,
  // its hop and its file write come once per piece instead of once per record.
  void read_step(std::function<void(error_code, std::string_view)> done) {
    if (parser_->is_done()) return done({}, {});
    if (!piece_) piece_ = std::make_unique<char[]>(kPiece);
    before_body([this, done = std::move(done)]() mutable { fill(0, std::move(done)); });
  }

  // What has arrived is read at once, TLS record after record on this thread, until the piece is
  // full or the body ends; only an empty socket costs a wait for the reactor. Asynchronous reads
  // made each 16 KiB record a handler of its own, a trip through the reactor and the strand, and
  // that work, not the decryption, set an upload's pace.
  void fill(std::size_t have, std::function<void(error_code, std::string_view)> done) {
    auto& body = parser_->get().body();
    body.data = piece_.get() + have;
    body.size = kPiece - have;
    error_code ec;
    for (;;) {
      bhttp::read_some(*a_.stream, buffer_, *parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == asio::error::would_block) break;
      if (ec) {
        must_close_ = true;
        return done(ec, {});
      }
      const size_t got = kPiece - body.size;
      // A full piece, or the body's end; framing alone or a short read goes on reading.
      if (got == kPiece || parser_->is_done()) return done({}, std::string_view(piece_.get(), got));
    }
    const size_t got = kPiece - body.size;
    auto self = me();
    a_.stream->lowest_layer().async_wait(asio::socket_base::wait_read,
                                         [self, got, done = std::move(done)](error_code ec) mutable {
                                           if (self->closed_ && !ec) ec = asio::error::operation_aborted;
                                           if (ec) {
                                             self->must_close_ = true;
                                             return done(ec, {});
                                           }
                                           self->fill(got, std::move(done));
                                         });
  }

  void whole_step(std::function<void(WholeBody)> done) {
    read_step([this, done = std::move(done)](error_code ec, std::string_view data) mutable {
      if (ec) return done(WholeBody{false, false, {}, ec.message()});
      if (data.empty()) return done(WholeBody{true, false, std::move(whole_), {}});
      if (whole_.size() + data.size() > kWholeBodyLimit) {
        must_close_ = true;  // the rest of the body is never read
        whole_.clear();
        return done(WholeBody{false, true, {}, "length limit exceeded"});
      }
      whole_ += data;
      whole_step(std::move(done));
    });
  }

  void drop() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    a_.stream->lowest_layer().close(ignored);
    a_.shared->leave(this);
    current_.reset();
    end_stream(false);
  }

  Accepted a_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<Http1Exchange> current_;
  std::shared_ptr<BodySource> sending_;  // the streamed body being sent
  static constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> piece_;  // made at the first body read: idle connections hold none
  std::string whole_;
  bool closed_ = false;
  bool responding_ = false;
  bool continue_sent_ = false;
  bool must_close_ = false;
};

// The body's steps go to the connection with defer, not post: the handler is queued on the
// calling thread as a continuation instead of waking another thread for every piece, which was
// most of an upload's CPU (a wake-up and a context switch per 64 KiB).
void Http1Exchange::read_whole(std::function<void(WholeBody)> done) {
  asio::defer(conn_->executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->conn_->read_whole(self.get(), std::move(done));
  });
}

void Http1Exchange::read_piece(std::function<void(BodyPiece)> done) {
  asio::defer(conn_->executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->conn_->read_piece(self.get(), std::move(done));
  });
}

void Http1Exchange::stream_body(std::function<bool(std::string_view)> take, std::function<void(BodyPiece)> done) {
  auto st = std::make_shared<Http1::Streaming>(Http1::Streaming{std::move(take), std::move(done)});
  asio::defer(conn_->executor(), [self = shared_from_this(), st = std::move(st)]() mutable {
    self->conn_->stream_body(self.get(), std::move(st));
  });
}

void Http1Exchange::respond(Response response) {
  asio::post(conn_->executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
    self->conn_->respond(self.get(), std::move(response));
  });
}

}  // namespace

void serve_http1(Accepted accepted, std::string initial) {
  std::make_shared<Http1>(std::move(accepted))->start(std::move(initial));
}

}  // namespace lan::http::detail
