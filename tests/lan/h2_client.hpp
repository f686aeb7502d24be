#pragma once
// An HTTP/2 client for tests that keeps sending a request body for as long as the server lets it,
// and records what came back frame by frame: the answer's status and body, whether the answer
// ended its stream, and a reset with its error code. Over TLS (ALPN "h2"), certificate not checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lantest {

struct H2Request {
  std::string method = "POST";
  std::string path;
  std::optional<std::string> content_length;  // the header as sent; none when absent
  std::uint64_t body_bytes = 0;                // what the client would send in all
};

struct H2Outcome {
  std::string failure;  // a transport failure, empty otherwise
  int status = 0;
  std::string body;
  bool answer_ended = false;              // the answer's END_STREAM arrived
  std::optional<std::uint32_t> reset;     // the server's RST_STREAM, with its error code
  bool closed = false;                    // the stream is closed at both ends
  std::uint64_t sent = 0;                 // request body bytes sent
  bool body_ended = false;                // the request body's END_STREAM went out
};

class H2Client {
 public:
  // Connects and shakes hands; `failure` of the outcome says why when it could not. A client
  // `slow_to_read` keeps its streams' receive windows shut: an answer's head arrives, its body
  // only once the client opens the window, which it does when it has sent the whole request body,
  // or when it has been held back (no room to send, nothing arriving) for a while.
  H2Client(const std::string& ip, std::uint16_t port, bool slow_to_read = false) : slow_to_read_(slow_to_read) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) { fail("connect"); return; }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(ssl_) != 1) { fail("handshake"); return; }
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &chosen_len);
    if (chosen_len != 2 || std::memcmp(chosen, "h2", 2) != 0) { fail("no h2"); return; }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Client::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry shut{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &shut, slow_to_read_ ? 1 : 0);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Sends one request and its body, and goes on until its stream has closed at both ends (or
  // the server reset it), the connection broke, or `limit` passed.
  H2Outcome exchange(const H2Request& req, std::chrono::milliseconds limit) {
    out_ = {};
    if (!failure_.empty()) {
      out_.failure = failure_;
      return out_;
    }
    req_ = &req;
    std::vector<std::pair<std::string, std::string>> fields{{":method", req.method}, {":scheme", "https"},
                                                            {":authority", "127.0.0.1"}, {":path", req.path}};
    if (req.content_length) fields.emplace_back("content-length", *req.content_length);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    stream_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    if (stream_ < 0) {
      out_.failure = "submit";
      return out_;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    opened_ = !slow_to_read_;
    quiet_ = 0;
    while (!out_.closed && out_.failure.empty() && std::chrono::steady_clock::now() < until) {
      step();
      if (!opened_ && out_.status != 0 &&
          (out_.body_ended || (quiet_ >= 10 && nghttp2_session_get_stream_remote_window_size(session_, stream_) == 0))) {
        opened_ = true;
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_, 1 << 20);
      }
    }
    if (!out_.closed && out_.failure.empty()) out_.failure = "no end within the limit";
    return out_;
  }

 private:
  void fail(const char* what) {
    failure_ = what;
    ERR_clear_error();
  }

  // One round: everything nghttp2 wants to send is handed to TLS as far as the socket takes it,
  // and whatever arrived is fed to nghttp2; waits a moment when neither moved.
  void step() {
    while (pending_.size() < (1u << 20)) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        out_.failure = "nghttp2 send";
        return;
      }
      if (n == 0) break;
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    bool moved = false;
    bool want_write = false;
    if (!pending_.empty()) {
      if (!attempt_) attempt_ = std::min<std::size_t>(pending_.size(), 64 * 1024);
      const int w = SSL_write(ssl_, pending_.data(), static_cast<int>(attempt_));
      if (w > 0) {
        pending_.erase(0, static_cast<std::size_t>(w));
        attempt_ = 0;
        moved = true;
      } else {
        const int e = SSL_get_error(ssl_, w);
        if (e == SSL_ERROR_WANT_WRITE) want_write = true;
        else if (e != SSL_ERROR_WANT_READ) {
          out_.failure = "write";
          return;
        }
      }
    }
    char buf[64 * 1024];
    const int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(r)) < 0)
        out_.failure = "nghttp2 receive";
      moved = true;
    } else {
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        out_.failure = "connection closed";
        return;
      }
    }
    if (moved) {
      quiet_ = 0;
      return;
    }
    pollfd p{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 20) == 0) ++quiet_;
  }

  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    H2Client& c = of(user);
    const std::uint64_t left = c.req_->body_bytes - c.out_.sent;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
    std::memset(buf, '{', n);
    c.out_.sent += n;
    if (c.out_.sent == c.req_->body_bytes) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Client& c = of(user);
    if (frame->hd.stream_id == c.stream_ && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      c.out_.status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Client& c = of(user);
    if (id == c.stream_) c.out_.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& c = of(user);
    if (frame->hd.stream_id != c.stream_) return 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      c.out_.answer_ended = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.out_.reset = frame->rst_stream.error_code;
    return 0;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& c = of(user);
    if (frame->hd.stream_id == c.stream_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) c.out_.body_ended = true;
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Client& c = of(user);
    if (id == c.stream_) c.out_.closed = true;
    return 0;
  }

  bool slow_to_read_ = false;
  bool opened_ = true;
  int quiet_ = 0;  // rounds in a row in which nothing moved
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string failure_;
  std::string pending_;
  std::size_t attempt_ = 0;  // a write the TLS layer asked to repeat, with this length
  const H2Request* req_ = nullptr;
  int32_t stream_ = -1;
  H2Outcome out_;
};

}  // namespace lantest
