#include "common/http.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <exception>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <mutex>

#include "common/guard.hpp"
#include "common/mask.hpp"
#include "common/runtime.hpp"

namespace common {
namespace asio = boost::asio;
namespace {

std::once_flag g_curl_init;

void global_init() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Where libcurl is in one form part's bytes: it reads a part through callbacks instead of
// copying it, and may go back to the start to send the form again (a redirect that keeps it).
struct PartReader {
  const std::string* bytes = nullptr;
  std::size_t at = 0;

  static size_t read(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto* r = static_cast<PartReader*>(user);
    const std::size_t n = std::min(size * count, r->bytes->size() - r->at);
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return n;
  }

  static int seek(void* user, curl_off_t offset, int origin) noexcept {
    auto* r = static_cast<PartReader*>(user);
    curl_off_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<curl_off_t>(r->at);
    else if (origin == SEEK_END) base = static_cast<curl_off_t>(r->bytes->size());
    else if (origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
    const curl_off_t to = base + offset;
    if (to < 0 || to > static_cast<curl_off_t>(r->bytes->size())) return CURL_SEEKFUNC_FAIL;
    r->at = static_cast<std::size_t>(to);
    return CURL_SEEKFUNC_OK;
  }
};

struct Transfer {
  // Shared with the caller; the body and the form parts are sent from it as they lie, so it
  // outlives the easy handle (see ~Transfer).
  std::shared_ptr<const HttpRequest> request;
  std::vector<PartReader> part_readers;  // one per form part, never resized once the form is set
  StreamHooks hooks;
  std::function<void(HttpResult)> done;
  std::shared_ptr<void> client;  // while it runs
  bool follow_redirects = true;
  HttpResponse response;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool status_reported = false;
  bool stopped_by_reader = false;
  // libcurl silently sends a request again on a new connection when a reused one dies before any
  // answer. That is harmless for a GET but not for a POST: the server may have acted on the first
  // copy (a second AI request costs the user money, a robot message shows twice). So a request
  // with a body is sent at most once per call: a second send with no answer since the first is
  // refused, and the call fails as a connection that gave no answer.
  bool send_once = false;
  int sends = 0;
  bool answered_since_send = false;
  bool resend_refused = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (mime) curl_mime_free(mime);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  // What a hook threw: libcurl's C frames must never see an exception (one that crossed them
  // would leave the client's multi handle unusable for every exchange on it), so it is kept here
  // and ends this exchange alone.
  std::exception_ptr failure;

  // Runs `work` for a libcurl callback; false when it threw, the throw kept in `failure`.
  template <class F>
  bool guard(F&& work) noexcept {
    try {
      std::forward<F>(work)();
      return true;
    } catch (...) {
      if (!failure) failure = std::current_exception();
      return false;
    }
  }

  void report_status() {
    if (status_reported) return;
    status_reported = true;
    if (hooks.on_status) hooks.on_status(response.status, response.headers);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  const bool ok = t->guard([&] {
    if (line.starts_with("HTTP/")) {
      t->answered_since_send = true;
      // A new response (after a redirect or an interim 1xx) starts a fresh header list.
      t->response.headers.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) t->response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      long s = t->response.status;
      bool interim = s >= 100 && s < 200;
      bool redirect = t->follow_redirects && s >= 300 && s < 400 && t->response.header("location").has_value();
      if (!interim && !redirect) t->report_status();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
  });
  return ok ? line.size() : 0;  // anything short of the whole line makes curl stop with a write error
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  bool wanted = true;
  const bool ok = t->guard([&] {
    if (t->hooks.on_data) {
      t->report_status();
      wanted = t->hooks.on_data(std::string_view(data, n));
    } else {
      t->response.body.append(data, n);
    }
  });
  if (!ok) return 0;
  if (!wanted) {
    t->stopped_by_reader = true;
    return 0;  // makes curl stop with a write error
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return (t->hooks.cancel && t->hooks.cancel->load()) ? 1 : 0;
}

// A name inside a form part's header, escaped as libcurl escapes the names it writes itself.
std::string form_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// Runs right before each request goes out, on a new or a reused connection: the first send, a
// redirect's, and libcurl's own silent retry. Only the last comes without an answer in between.
int on_before_send(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->send_once && t->sends > 0 && !t->answered_since_send) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  t->answered_since_send = false;
  return CURL_PREREQFUNC_OK;
}

HttpError make_error(CURLcode code, const char* detail, bool stopped_by_reader, bool resend_refused) {
  HttpError e;
  if (resend_refused) {
    // What a fresh connection that closed without answering reports.
    e.message = curl_easy_strerror(CURLE_GOT_NOTHING);
    return e;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = HttpError::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = HttpError::Kind::Connect; break;
    case CURLE_ABORTED_BY_CALLBACK: e.kind = HttpError::Kind::Cancelled; break;
    case CURLE_WRITE_ERROR:
      if (stopped_by_reader) e.kind = HttpError::Kind::Cancelled;
      break;
    default: break;
  }
  e.message = curl_easy_strerror(code);
  if (detail && *detail) e.causes.emplace_back(detail);
  return e;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string key = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// One multi handle per client, touched only on the client's strand. libcurl tells which sockets
// it waits on and for what (on_socket) and when it next wants to be called (on_timer); the run
// time's reactor reports readiness, and each readiness or time-out is handed back to libcurl with
// curl_multi_socket_action. Connections stay in the multi handle's cache between exchanges.
struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Socket {
    explicit Socket(const Strand& strand, curl_socket_t fd) : descriptor(strand) {
      boost::system::error_code ec;
      descriptor.assign(fd, ec);
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
  };

  // The handle a caller keeps to cancel its exchange.
  struct Exchange : HttpExchange {
    std::weak_ptr<Impl> impl;
    std::weak_ptr<Transfer> transfer;
    void cancel() override {
      auto d = impl.lock();
      if (!d) return;
      asio::post(d->strand, [d, weak = transfer] {
        if (auto t = weak.lock()) d->finish(t->easy, CURLE_ABORTED_BY_CALLBACK);
      });
    }
  };

  explicit Impl(const HttpClientOptions& options)
      : strand(asio::make_strand(runtime().io())), timer(strand), multi(curl_multi_init()) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The cache of the multi handle holds every connection; this many idle ones stay in it. No
    // limit on connections in use: a limit would make exchanges queue behind each other.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
  }

  ~Impl() {
    // Exchanges keep their client alive, so none is running; what remains are idle connections.
    closing = true;
    if (multi) curl_multi_cleanup(multi);
    for (auto& [fd, socket] : sockets) forget(*socket);
  }

  // libcurl's callbacks never let an exception through (see Transfer::failure), and never answer
  // -1 either: that would end every exchange on the client, not the one in trouble.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) noexcept {
    auto* d = static_cast<Impl*>(user);
    try {
      if (what == CURL_POLL_REMOVE) {
        if (auto it = d->sockets.find(fd); it != d->sockets.end()) {
          forget(*it->second);
          d->sockets.erase(it);
        }
        return 0;
      }
      if (d->closing) return 0;
      auto& socket = d->sockets[fd];
      if (!socket) {
        socket = std::make_shared<Socket>(d->strand, fd);
      }
      socket->wanted = what;
      d->watch(fd, socket);
    } catch (...) {
      // The exchange cannot be told when its socket is ready, so it cannot go on; the others can.
      d->end_later(easy, std::current_exception());
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    auto* d = static_cast<Impl*>(user);
    try {
      if (timeout_ms < 0) {
        d->timer.cancel();
        return 0;
      }
      if (timeout_ms == 0) {
        // "At once": a plain hop on the strand is quicker than a timer of no length; many such
        // requests before it runs are one hop.
        d->timer.cancel();
        if (d->kicked) return 0;
        d->kicked = true;
        asio::post(d->strand, [weak = d->weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          self->kicked = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
      }
      d->timer.expires_after(std::chrono::milliseconds(timeout_ms));
      d->timer.async_wait([weak = d->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
    } catch (...) {
      // No wake-up could be set; the exchanges go on with their sockets' readiness and the next
      // time-out libcurl asks for.
      d->kicked = false;
      log_exception("HTTP 计时", std::current_exception());
    }
    return 0;
  }

  // Ends the exchange of `easy` with `failure` on the next hop of the strand (libcurl cannot be
  // asked to drop a handle from inside its own callback).
  void end_later(CURL* easy, std::exception_ptr failure) noexcept {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    if (!t.failure) t.failure = std::move(failure);
    t.guard([&] {
      asio::post(strand, [weak_self = weak_from_this(), weak = std::weak_ptr<Transfer>(it->second)] {
        auto self = weak_self.lock();
        if (auto t = weak.lock(); self && t) self->finish(t->easy, CURLE_ABORTED_BY_CALLBACK);
      });
    });
  }

  // The socket is libcurl's: it closes it itself after telling us to stop watching.
  static void forget(Socket& socket) {
    boost::system::error_code ec;
    socket.descriptor.cancel(ec);
    (void)socket.descriptor.release();
  }

  // Starts the waits libcurl asked for that are not already pending.
  void watch(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    bool started = false;
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = started = true;
      wait(fd, socket, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = started = true;
      wait(fd, socket, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
    if (!started) return;
    // The reactor reports changes only: bytes that came after libcurl's last read and before the
    // wait began would be noticed only with the next ones. Look once more now that it waits.
    pollfd p{fd, 0, 0};
    if (socket->wanted & CURL_POLL_IN) p.events |= POLLIN;
    if (socket->wanted & CURL_POLL_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) > 0) {
      int mask = 0;
      if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) mask |= CURL_CSELECT_ERR;
      asio::post(strand, [weak = weak_from_this(), fd, socket, mask] {
        auto self = weak.lock();
        if (self && self->current(fd, socket)) self->act(fd, mask);
      });
    }
  }

  void wait(curl_socket_t fd, const std::shared_ptr<Socket>& socket, asio::posix::descriptor_base::wait_type type,
            int mask) {
    socket->descriptor.async_wait(type, [weak = weak_from_this(), fd, socket, type, mask](const boost::system::error_code& ec) {
      (type == asio::posix::descriptor_base::wait_read ? socket->reading : socket->writing) = false;
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self || !self->current(fd, socket)) return;
      self->act(fd, ec ? CURL_CSELECT_ERR : mask);
      if (self->current(fd, socket)) self->watch(fd, socket);
    });
  }

  bool current(curl_socket_t fd, const std::shared_ptr<Socket>& socket) const {
    auto it = sockets.find(fd);
    return it != sockets.end() && it->second == socket;
  }

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    CURLMsg* message = nullptr;
    int left = 0;
    while ((message = curl_multi_info_read(multi, &left)))
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
  }

  void add(std::shared_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy;
    // A running exchange keeps its client's connections and strand, even if the client goes.
    transfer->client = shared_from_this();
    transfers.emplace(easy, transfer);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) finish(easy, CURLE_FAILED_INIT);
  }

  // Ends an exchange (done, failed or cancelled) and hands its answer to its caller.
  void finish(CURL* easy, CURLcode code) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, easy);
    HttpResult result;
    const std::size_t body_size = t->response.body.size();
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      t->guard([&] { t->report_status(); });
    }
    if (t->failure) {
      // A hook of this exchange threw: its caller gets the internal error, the log the reason.
      log_exception("HTTP 交换", t->failure);
      result = std::unexpected(HttpError{HttpError::Kind::Other, kInternalError, {}, {}});
    } else if (code == CURLE_OK) {
      result = std::move(t->response);
    } else {
      HttpError error = make_error(code, t->errbuf, t->stopped_by_reader, t->resend_refused);
      if (t->status_reported && !t->resend_refused) {
        auto head = std::make_shared<HttpResponse>();
        head->status = t->response.status;
        head->headers = t->response.headers;
        error.head = std::move(head);
      }
      result = std::unexpected(std::move(error));
    }
    // A small answer goes to its caller at once; a large one off the strand, so that what the
    // caller does with it (decoding, parsing) does not hold up the other exchanges. The handler
    // that called us keeps the client alive either way.
    auto deliver = [t = std::move(t), result = std::move(result)]() mutable {
      auto done = std::move(t->done);
      t.reset();
      // A caller's throw stops here: the other exchanges' answers still go out.
      guarded("HTTP 应答", [&] { done(std::move(result)); });
    };
    if (body_size <= kInlineAnswerBytes) deliver();
    else asio::post(runtime().io(), std::move(deliver));
  }

  static constexpr std::size_t kInlineAnswerBytes = 64 * 1024;

  Strand strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  bool closing = false;
  bool kicked = false;  // a hop to run libcurl's due work is on its way
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_shared<Impl>(options_)) {}

HttpClient::~HttpClient() = default;

namespace {

// Sets up one easy handle for `t`; false when libcurl cannot make one.
bool prepare(Transfer& t, const HttpClientOptions& options) {
  global_init();
  CURL* easy = t.easy = curl_easy_init();
  if (!easy) return false;
  const HttpRequest& request = *t.request;
  t.follow_redirects = options.follow_redirects;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Only web addresses: a redirect must not lead the client to file://, ftp:// or other schemes.
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (options.read_timeout) {
    // "No byte for this long" is how curl expresses a read time-out.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*options.read_timeout).count())));
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_lifetime.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  t.send_once = request.body || request.form || (request.method != "GET" && request.method != "HEAD");
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_before_send);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  if (options.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  for (const auto& entry : options.connect_to) t.connect_to = curl_slist_append(t.connect_to, entry.c_str());
  if (t.connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t.connect_to);

  for (const auto& [k, v] : request.headers) t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
  // Large bodies must not wait for a "100 Continue" that some servers never send.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);

  if (request.form) {
    t.mime = curl_mime_init(easy);
    t.part_readers.reserve(request.form->size());
    for (const auto& part : *request.form) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      PartReader& reader = t.part_readers.emplace_back(PartReader{&part.value, 0});
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.value.size()), &PartReader::read, &PartReader::seek, nullptr, &reader);
      if (part.file_name && !part.content_type) {
        // libcurl guesses a file part's type from its name and has no way to leave it out, so
        // such a part is described by our own header and given no name or file name to guess from.
        const std::string disposition = "Content-Disposition: form-data; name=\"" + form_escape(part.name) +
                                        "\"; filename=\"" + form_escape(*part.file_name) + "\"";
        curl_mime_headers(p, curl_slist_append(nullptr, disposition.c_str()), 1);
        continue;
      }
      curl_mime_name(p, part.name.c_str());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
  } else if (request.body || request.method == "POST") {
    // Sent from the request itself, which the transfer keeps until the handle is gone.
    const char* body = request.body ? request.body->data() : "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  }
  if (request.method == "GET" && !request.body && !request.form) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return true;
}

}  // namespace

std::shared_ptr<HttpExchange> HttpClient::start(HttpRequest request, StreamHooks hooks,
                                                std::function<void(HttpResult)> done) const {
  return start(std::make_shared<const HttpRequest>(std::move(request)), std::move(hooks), std::move(done));
}

std::shared_ptr<HttpExchange> HttpClient::start(std::shared_ptr<const HttpRequest> request, StreamHooks hooks,
                                                std::function<void(HttpResult)> done) const {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->hooks = std::move(hooks);
  t->done = std::move(done);
  auto exchange = std::make_shared<Impl::Exchange>();
  exchange->impl = impl_;
  exchange->transfer = t;
  if (!prepare(*t, options_)) {
    asio::post(runtime().io(), [done = std::move(t->done)] {
      done(std::unexpected(HttpError{HttpError::Kind::Other, "无法创建 HTTP 请求", {}, {}}));
    });
    return exchange;
  }
  asio::post(impl_->strand, [impl = impl_, t = std::move(t)]() mutable { impl->add(std::move(t)); });
  return exchange;
}

HttpResult HttpClient::send(const HttpRequest& request) const { return send_streaming(request, StreamHooks{}); }

HttpResult HttpClient::send_streaming(const HttpRequest& request, const StreamHooks& hooks) const {
  std::promise<HttpResult> promise;
  auto answer = promise.get_future();
  start(request, hooks, [&promise](HttpResult result) { promise.set_value(std::move(result)); });
  return answer.get();
}

Result<std::shared_ptr<const HttpClient>> http_client() {
  static std::mutex slot_lock;
  // Never destroyed: the run time it works on ends before static objects do.
  static auto& slot = *new std::shared_ptr<const HttpClient>();
  std::lock_guard lock(slot_lock);
  if (!slot) {
    HttpClientOptions o;
    o.total_timeout = std::chrono::seconds(300);
    o.connect_timeout = std::chrono::seconds(20);
    o.idle_connection_lifetime = std::chrono::seconds(15);
    o.max_idle_connections = 2;
#ifdef QUILLOMER_TESTING
    // A test build may be told to trust the CA of its HTTPS fakes (and only that).
    if (const char* ca = std::getenv("QUILLOMER_TEST_CA_FILE"); ca && *ca) o.ca_file = ca;
#endif
    slot = std::make_shared<const HttpClient>(o);
  }
  return slot;
}

std::string describe_request_error(const HttpError& error, std::string_view label) {
  std::vector<std::string> parts;
  if (error.kind == HttpError::Kind::Timeout) {
    parts.push_back(std::string(label) + "长时间没有响应（超时）");
  } else if (error.kind == HttpError::Kind::Connect) {
    parts.push_back("连不上" + std::string(label));
  }
  auto add = [&](const std::string& text) {
    if (!text.empty() && std::find(parts.begin(), parts.end(), text) == parts.end()) parts.push_back(text);
  };
  add(error.message);
  for (const auto& cause : error.causes) add(cause);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "；";
    joined += parts[i];
  }
  return mask_secrets(joined);
}

}  // namespace common
