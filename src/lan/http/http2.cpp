// HTTP/2 side of the server, on libnghttp2: the streams of one connection run concurrently. A
// stream's body is held back through flow control: its bytes count as consumed (and the window
// reopens) only once the handler has taken them and asked for more.
#include <nghttp2/nghttp2.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include "lan/http/connection.hpp"

namespace lan::http::detail {
namespace {

using error_code = boost::system::error_code;

class Http2;

class Http2Stream : public Exchange, public std::enable_shared_from_this<Http2Stream> {
 public:
  Http2Stream(std::shared_ptr<Http2> conn, int32_t id) : conn(std::move(conn)), id(id) {}
  Request& request() override { return req; }
  void read_whole(std::function<void(WholeBody)> done) override;
  void read_piece(std::function<void(BodyPiece)> done) override;
  void respond(Response response) override;

  std::shared_ptr<Http2> conn;
  int32_t id;
  Request req;
  enum class Mode { Unset, Whole, Pieces, Discard } mode = Mode::Unset;
  std::string queued;      // received, not handed to the handler yet
  std::size_t handed = 0;  // handed to the handler, not consumed yet
  // Refused body bytes held back (not consumed) until the answer has ended: the client gets no
  // more room meanwhile, so what it sends after the refusal is at most one window, however long
  // the answer takes to go out.
  std::size_t held = 0;
  bool holding = false;
  std::string whole;
  bool remote_ended = false;
  bool closed = false;
  bool responded = false;
  std::function<void(WholeBody)> whole_cb;
  std::function<void(BodyPiece)> piece_cb;
  std::size_t received = 0;  // body bytes so far
  std::string out;           // the answer's body
  std::size_t out_offset = 0;
  std::shared_ptr<BodySource> source;  // a streamed answer's body
  bool body_sent = false;              // its end went out
  std::chrono::steady_clock::time_point progress;  // when its last bytes were taken for sending
};

class Http2 : public Connection {
 public:
  explicit Http2(Accepted a) : a_(std::move(a)), idle_(a_.stream->get_executor()) {}

  ~Http2() override {
    if (session_) nghttp2_session_del(session_);
  }

  auto executor() { return a_.stream->get_executor(); }

  void start(std::string initial) {
    if (!a_.shared->enter(shared_from_this())) return;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Http2::on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return drop();
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    feed(initial.data(), initial.size());
    arm_idle();
    flush();
    read();
  }

  void close() override {
    auto self = me();
    asio::post(executor(), [self] { self->drop(); });
  }

  // --- on the connection's executor, for a stream ---

  void read_whole(Http2Stream& s, std::function<void(WholeBody)> done) {
    if (s.closed || s.mode != Http2Stream::Mode::Unset) return done(WholeBody{false, false, {}, "stream closed"});
    s.mode = Http2Stream::Mode::Whole;
    s.whole = std::move(s.queued);
    s.queued.clear();
    consume(s.id, s.whole.size());
    if (s.whole.size() > kWholeBodyLimit) return too_large(s, std::move(done));
    if (s.remote_ended) return done(WholeBody{true, false, std::move(s.whole), {}});
    s.whole_cb = std::move(done);
    flush();
  }

  void read_piece(Http2Stream& s, std::function<void(BodyPiece)> done) {
    if (s.mode == Http2Stream::Mode::Unset) s.mode = Http2Stream::Mode::Pieces;
    if (s.mode != Http2Stream::Mode::Pieces) return done(BodyPiece{BodyPiece::Kind::Failed, {}, "stream closed"});
    // The handler is done with the last piece: only now may the client send that much again.
    if (s.handed) consume(s.id, std::exchange(s.handed, 0));
    s.piece_cb = std::move(done);
    deliver_piece(s);
    flush();
  }

  void respond(Http2Stream& s, Response r) {
    if (closed_ || s.closed || s.responded) {
      if (r.stream) r.stream->finished(false);
      return;
    }
    s.responded = true;
    if (s.mode != Http2Stream::Mode::Whole || !s.remote_ended) discard(s);
    bool head = s.req.method == "HEAD";
    // A streamed body is read as flow control lets it out, and announces no length.
    const bool streamed = r.stream != nullptr;
    s.source = std::move(r.stream);
    s.progress = std::chrono::steady_clock::now();
    if (streamed && head) s.body_sent = true;
    std::string status = std::to_string(r.status);
    std::string length = std::to_string(r.body.size());
    std::vector<std::string> names;
    names.reserve(r.headers.size());
    for (auto& h : r.headers) {
      std::string n = h.name;
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.push_back(std::move(n));
    }
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& name, const std::string& value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length";
    add(kStatus, status);
    for (size_t i = 0; i < r.headers.size(); ++i) add(names[i], r.headers[i].value);
    if (!streamed) add(kLength, length);
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2::read_body;
    bool with_body = !head && (streamed || !r.body.empty());
    s.out = head ? std::string() : std::move(r.body);
    if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr) != 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    flush();
  }

 private:
  std::shared_ptr<Http2> me() { return std::static_pointer_cast<Http2>(shared_from_this()); }
  static Http2& of(void* user) { return *static_cast<Http2*>(user); }

  std::shared_ptr<Http2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void consume(int32_t id, std::size_t n) {
    if (!n || !session_) return;
    if (nghttp2_session_consume(session_, id, n) != 0) nghttp2_session_consume_connection(session_, n);
  }

  // The body is not wanted (any more): what came and what comes is kept back unread until the
  // answer has ended, then let through or cut off (on_frame_send).
  void discard(Http2Stream& s) {
    if (s.mode != Http2Stream::Mode::Discard) s.holding = true;
    s.mode = Http2Stream::Mode::Discard;
    s.held += s.queued.size() + std::exchange(s.handed, 0);
    s.queued.clear();
    s.whole.clear();
  }

  // The rest of a refused body may come now: what was held back is let through.
  void release(Http2Stream& s) {
    s.holding = false;
    consume(s.id, std::exchange(s.held, 0));
  }

  void too_large(Http2Stream& s, std::function<void(WholeBody)> done) {
    discard(s);
    done(WholeBody{false, true, {}, "length limit exceeded"});
  }

  void deliver_piece(Http2Stream& s) {
    if (!s.piece_cb) return;
    if (!s.queued.empty()) {
      s.handed = s.queued.size();
      auto cb = std::exchange(s.piece_cb, nullptr);
      std::string data = std::move(s.queued);
      s.queued.clear();
      return cb(BodyPiece{BodyPiece::Kind::Data, std::move(data), {}});
    }
    if (s.remote_ended) return std::exchange(s.piece_cb, nullptr)(BodyPiece{BodyPiece::Kind::End, {}, {}});
    if (s.closed) std::exchange(s.piece_cb, nullptr)(BodyPiece{BodyPiece::Kind::Failed, {}, "stream closed"});
  }

  void body_data(Http2Stream& s, const uint8_t* data, std::size_t len) {
    s.received += len;
    switch (s.mode) {
      case Http2Stream::Mode::Discard:
        if (s.holding) {
          s.held += len;
          return;
        }
        return consume(s.id, len);
      case Http2Stream::Mode::Whole:
        consume(s.id, len);
        if (s.whole.size() + len > kWholeBodyLimit) {
          if (auto cb = std::exchange(s.whole_cb, nullptr)) too_large(s, std::move(cb));
          else discard(s);
          return;
        }
        s.whole.append(reinterpret_cast<const char*>(data), len);
        return;
      default:
        s.queued.append(reinterpret_cast<const char*>(data), len);
        deliver_piece(s);
    }
  }

  void body_end(Http2Stream& s) {
    s.remote_ended = true;
    if (s.mode == Http2Stream::Mode::Whole && s.whole_cb)
      std::exchange(s.whole_cb, nullptr)(WholeBody{true, false, std::move(s.whole), {}});
    else if (s.mode == Http2Stream::Mode::Pieces)
      deliver_piece(s);
  }

  void stream_gone(Http2Stream& s) {
    s.closed = true;
    if (auto source = std::exchange(s.source, nullptr)) source->finished(s.body_sent);
    if (auto cb = std::exchange(s.whole_cb, nullptr)) cb(WholeBody{false, false, {}, "stream closed"});
    if (s.piece_cb && !s.remote_ended && s.queued.empty())
      std::exchange(s.piece_cb, nullptr)(BodyPiece{BodyPiece::Kind::Failed, {}, "stream closed"});
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2& c = of(user);
    auto s = std::make_shared<Http2Stream>(c.me(), frame->hd.stream_id);
    s->req.peer_ip = c.a_.peer.ip;
    s->req.peer_port = c.a_.peer.port;
    c.streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = of(user).find(frame->hd.stream_id);
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      size_t q = v.find('?');
      s->req.path = v.substr(0, q);
      if (q != std::string::npos) s->req.query = v.substr(q + 1);
    } else if (!n.empty() && n[0] != ':') {
      s->req.headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2& c = of(user);
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = c.find(frame->hd.stream_id);
      if (!s) return 0;
      if (ends) s->remote_ended = true;
      // Handlers run outside the library's callbacks.
      asio::post(c.executor(), [s, router = c.a_.shared->router] {
        if (!s->closed) router->dispatch(s);
      });
    } else if (frame->hd.type == NGHTTP2_DATA && ends) {
      if (auto s = c.find(frame->hd.stream_id)) c.body_end(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Http2& c = of(user);
    if (auto s = c.find(id)) c.body_data(*s, data, len);
    else c.consume(id, len);
    return 0;
  }

  // Our answer is complete while the client still sends. A small rest of a body of known length is
  // let through unread (some clients take the reset below for a failure even after a whole
  // answer); a large or open-ended one is stopped with a reset that carries no error. Since the
  // rest was held back until now, the choice does not depend on how long the answer took.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    Http2& c = of(user);
    auto s = c.find(frame->hd.stream_id);
    if (s && s->source) s->body_sent = true;
    if (!s) return 0;
    if (s->remote_ended) {
      c.release(*s);
      return 0;
    }
    constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
    const std::string* length = s->req.header("content-length");
    std::size_t total = 0;
    bool known = length && std::from_chars(length->data(), length->data() + length->size(), total).ec == std::errc();
    if (!known || total < s->received || total - s->received > kDrainLimit)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    else
      c.release(*s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto s = it->second;
    c.streams_.erase(it);
    std::size_t left = s->queued.size() + std::exchange(s->handed, 0) + std::exchange(s->held, 0);
    s->queued.clear();
    if (left && c.session_) nghttp2_session_consume_connection(c.session_, left);
    c.stream_gone(*s);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto s = of(user).find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->source) {
      auto got = s->source->read(reinterpret_cast<char*>(buf), std::min(length, BodySource::kPiece));
      if (!got) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset: the body is cut off
      if (*got == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->progress = std::chrono::steady_clock::now();
      return static_cast<ssize_t>(*got);
    }
    size_t n = std::min(length, s->out.size() - s->out_offset);
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void feed(const char* data, std::size_t n) {
    if (closed_ || !n) return;
    last_activity_ = std::chrono::steady_clock::now();
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n) < 0) drop();
  }

  void read() {
    if (closed_) return;
    auto self = me();
    a_.stream->async_read_some(asio::buffer(rbuf_), [self](error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->drop();
      self->feed(self->rbuf_.data(), n);
      self->flush();
      self->read();
    });
  }

  void flush() {
    if (closed_ || writing_) return;
    wbuf_.clear();
    while (wbuf_.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return drop();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) drop();
      return;
    }
    writing_ = true;
    auto self = me();
    asio::async_write(*a_.stream, asio::buffer(wbuf_), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->drop();
      self->flush();
    });
  }

  // Closes a connection that has had no stream and no input for the idle limit, or whose
  // streamed body stalled that long.
  void arm_idle() {
    auto self = me();
    idle_.expires_after(a_.shared->options.idle_limit);
    idle_.async_wait([self](error_code ec) {
      if (ec || self->closed_) return;
      const auto now = std::chrono::steady_clock::now();
      const auto limit = self->a_.shared->options.idle_limit;
      if (self->streams_.empty() && now - self->last_activity_ >= limit) return self->drop();
      // A streamed body that made no progress for the idle limit (the client stopped reading or
      // keeps its window shut) belongs to a client that is gone: the connection is dropped.
      for (const auto& [_, s] : self->streams_)
        if (s->source && now - s->progress >= limit) return self->drop();
      self->arm_idle();
    });
  }

  void drop() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    error_code ignored;
    a_.stream->lowest_layer().close(ignored);
    a_.shared->leave(this);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [_, s] : streams) stream_gone(*s);
  }

  Accepted a_;
  asio::steady_timer idle_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::array<char, 16 * 1024> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

// The body's steps go to the connection with defer, not post: the handler is queued on the
// calling thread as a continuation instead of waking another thread for every piece, which was
// most of an upload's CPU (a wake-up and a context switch per 64 KiB).
void Http2Stream::read_whole(std::function<void(WholeBody)> done) {
  asio::defer(conn->executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->conn->read_whole(*self, std::move(done));
  });
}

void Http2Stream::read_piece(std::function<void(BodyPiece)> done) {
  asio::defer(conn->executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->conn->read_piece(*self, std::move(done));
  });
}

void Http2Stream::respond(Response response) {
  asio::post(conn->executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
    self->conn->respond(*self, std::move(response));
  });
}

}  // namespace

void serve_http2(Accepted accepted, std::string initial) {
  std::make_shared<Http2>(std::move(accepted))->start(std::move(initial));
}

}  // namespace lan::http::detail
