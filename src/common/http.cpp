#include "common/http.hpp"

#include <cstdlib>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/mask.hpp"

namespace common {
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

struct Transfer {
  const StreamHooks* hooks = nullptr;
  const HttpClientOptions* options = nullptr;
  HttpResponse response;
  CURL* easy = nullptr;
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

  void report_status() {
    if (status_reported) return;
    status_reported = true;
    if (hooks && hooks->on_status) hooks->on_status(response.status, response.headers);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->answered_since_send = true;
    // A new response (after a redirect or an interim 1xx) starts a fresh header list.
    t->response.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    long s = t->response.status;
    bool interim = s >= 100 && s < 200;
    bool redirect = t->options->follow_redirects && s >= 300 && s < 400 && t->response.header("location").has_value();
    if (!interim && !redirect) t->report_status();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->hooks && t->hooks->on_data) {
    t->report_status();
    if (!t->hooks->on_data(std::string_view(data, n))) {
      t->stopped_by_reader = true;
      return 0;  // makes curl stop with a write error
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->hooks && t->hooks->cancel && t->hooks->cancel->load()) ? 1 : 0;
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
int on_before_send(void* user, char*, char*, int, int) {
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

// libcurl cannot share live connections between threads safely, so connections are kept the
// way libcurl supports: inside easy handles. Finished handles go back to a small pool (a reset
// handle keeps its open connections), and only DNS answers and TLS sessions are shared.
struct HttpClient::Impl {
  static constexpr size_t kMaxIdleHandles = 8;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_lock;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  CURL* take() {
    {
      std::lock_guard g(pool_lock);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard g(pool_lock);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (!impl_) return;
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  return send_streaming(request, StreamHooks{});
}

std::expected<HttpResponse, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                                  const StreamHooks& hooks) const {
  CURL* easy = impl_->take();
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::Other, "无法创建 HTTP 请求", {}});
  Transfer t;
  t.hooks = &hooks;
  t.options = &options_;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Only web addresses: a redirect must not lead the client to file://, ftp:// or other schemes.
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (options_.read_timeout) {
    // "No byte for this long" is how curl expresses a read time-out.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*options_.read_timeout).count())));
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_lifetime.count()));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, options_.max_idle_connections);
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

  if (options_.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_slist* connect_to = nullptr;
  for (const auto& entry : options_.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Large bodies must not wait for a "100 Continue" that some servers never send.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  if (request.form) {
    mime = curl_mime_init(easy);
    for (const auto& part : *request.form) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_data(p, part.value.data(), part.value.size());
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
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (request.body || request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (request.method == "GET" && !request.body && !request.form) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(easy);
  std::expected<HttpResponse, HttpError> result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    t.report_status();
    result = std::move(t.response);
  } else {
    result = std::unexpected(make_error(code, errbuf, t.stopped_by_reader, t.resend_refused));
  }
  impl_->give_back(easy);
  if (mime) curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  return result;
}

Result<std::shared_ptr<const HttpClient>> http_client() {
  static std::mutex slot_lock;
  static std::shared_ptr<const HttpClient> slot;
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
