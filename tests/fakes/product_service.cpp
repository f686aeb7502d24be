/*
 * Plays a whole backend in memory on top of HttpServer. Each request is split into path, query and
 * form parts, matched to a route, logged and passed to that route's handler. The constructors
 * install the default routes before the server starts, and a later on() with the same method and
 * path replaces one. A successful sign-in stores its token, which the feedback handlers then
 * demand. lock_ guards the shared state: functions ending in _locked expect it held, while
 * handlers start without it and take it themselves.
 */
#include "fakes/product_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cctype>

namespace fakes {
namespace json = boost::json;

// HttpServer lower-cases the names, so the name asked for must be in lower case too.
std::string ServiceRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

// The body goes out as given, so callers must pass text that is already serialized.
Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Sends the 14 bytes of a half-finished object under an announced length of 1000. The client gets
// a status and headers but never a complete body, and `after` decides whether the connection ends
// or falls silent.
Response json_broken_off(int status, Response::After after) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {R"({"error":"half)"};
  r.content_length = 1000;
  r.after_chunks = after;
  return r;
}

Response package_response(const std::string& bytes, const PackageDelivery& how) {
  Response r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  // A cut beyond the end is clamped to the whole package, though the answer still ends as a cut.
  std::size_t end = how.cut_after ? std::min(*how.cut_after, bytes.size()) : bytes.size();
  // A piece size of 0 would keep the loop below from advancing.
  std::size_t piece = std::max<std::size_t>(how.piece, 1);
  // Ten bytes in pieces of 4 give 4, 4 and 2. With a cut after 6 they give 4 and 2.
  for (std::size_t at = 0; at < end; at += piece) r.chunks.push_back(bytes.substr(at, std::min(piece, end - at)));
  r.chunk_delay = how.pause;
  // The full size is announced even when the body is cut, so ten bytes cut after 6 arrive 4 short
  // of the header.
  if (how.sized) r.content_length = bytes.size();
  if (how.cut_after) r.after_chunks = Response::After::Cut;
  // An empty package still needs its (empty) body sent the chosen way.
  if (r.chunks.empty() && !how.sized) r.chunks.push_back("");
  return r;
}

std::string default_catalog_json() {
  return R"({"version":1,"updatedAt":"2026-12-01","models":[{"id":"svc-image-1","label":"服务端图片模型","vendor":"gpt","mode":"image","providerKind":"openai-image"}]})";
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in a header like `form-data; name="a"; filename="b.png"`.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  // The search runs on a lowered copy of the same length, so its positions also fit the original.
  // The value is taken from the original and keeps its case, which a boundary needs.
  std::string lowered = lower(std::string(header));
  std::string needle = std::string(key) + "=";
  size_t at = 0;
  while ((at = lowered.find(needle, at)) != std::string::npos) {
    // The key must stand at the start or after a space or semicolon. Otherwise a search for name=
    // would also hit the end of filename=.
    bool starts = at == 0 || lowered[at - 1] == ' ' || lowered[at - 1] == ';';
    size_t v = at + needle.size();
    if (!starts) {
      at = v;
      continue;
    }
    if (v < header.size() && header[v] == '"') {
      size_t close = header.find('"', v + 1);
      // An opening quote without a closing one counts as no value.
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(header.substr(v + 1, close - v - 1));
    }
    // An unquoted value runs to the next semicolon, or to the end of the header.
    size_t end = header.find(';', v);
    return trim(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
  }
  return std::nullopt;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  // The comparison includes the end position so that a trailing slash yields a last empty piece.
  // "/a/b" gives "", "a", "b", while "/a/" gives "", "a", "".
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

// Whether a route path with "{name}" segments matches a request path; fills the names.
bool match_route(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  auto want = segments(pattern), have = segments(path);
  if (want.size() != have.size()) return false;
  // Collected apart from params, so a route that fails half-way leaves nothing behind when the
  // next one is tried.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    // With the pattern "/feedback/{id}/seen" and the path "/feedback/fb-3/seen", this stores
    // "fb-3" under "id". A bare "{}" is too short to be a name and is compared literally.
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return false;
      found[w.substr(1, w.size() - 2)] = have[i];
    } else if (w != have[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

// The first text part with this name. File parts are passed over, and a missing field reads the
// same as an empty one.
std::string field(const std::vector<FormField>& parts, const std::string& name) {
  for (const auto& p : parts)
    if (p.name == name && !p.file_name) return p.value;
  return "";
}

}  // namespace

// Splits a form body at its boundary. Any break in the structure gives no value at all, never the
// parts read so far.
std::optional<std::vector<FormField>> parse_multipart(const std::string& content_type, const std::string& body) {
  if (lower(content_type).rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  std::vector<FormField> parts;
  // Anything before the first delimiter is skipped.
  size_t at = body.find(delimiter);
  if (at == std::string::npos) return std::nullopt;
  for (;;) {
    at += delimiter.size();
    // The delimiter was just found in the body, so `at` is at most body.size() and compare()
    // cannot throw.
    if (body.compare(at, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    FormField part;
    size_t line = at;
    while (line < head_end) {
      size_t eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      std::string header = body.substr(line, eol - line);
      size_t colon = header.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(trim(header.substr(0, colon)));
        std::string value = trim(header.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = header_param(value, "name").value_or("");
          // The mere presence of a file name, even an empty one, marks the part as a file.
          part.file_name = header_param(value, "filename");
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      line = eol + 2;
    }
    size_t data = head_end + 4;
    // The line break before a delimiter belongs to the delimiter. Line breaks inside the data stay
    // in the value, so binary files come through unchanged.
    size_t next = body.find("\r\n" + delimiter, data);
    if (next == std::string::npos) return std::nullopt;
    part.value = body.substr(data, next - data);
    parts.push_back(std::move(part));
    // Steps over that line break to put `at` on the delimiter, where the loop expects it.
    at = next + 2;
  }
}

ProductService::ProductService() {
  // Routes come first, because a request can arrive as soon as the server exists.
  install_default_routes();
  server_ = std::make_unique<HttpServer>([this](const Request& r) { return handle(r); });
}

ProductService::ProductService(TlsIdentity tls) {
  install_default_routes();
  server_ = std::make_unique<HttpServer>([this](const Request& r) { return handle(r); }, std::move(tls));
}

void ProductService::install_default_routes() {
  on("POST", "/auth/email/code", json_response(200, "{}"));
  on("POST", "/auth/email/verify", [this](const ServiceRequest& r) {
    json::error_code ec;
    json::value body = json::parse(r.body, ec);
    // A body that is not JSON, or not an object, is treated like a missing code and gets the same
    // 400 answer.
    const json::value* code = !ec && body.is_object() ? body.get_object().if_contains("code") : nullptr;
    std::lock_guard g(lock_);
    if (!code || !code->is_string() || code->get_string() != accepted_code)
      return json_response(400, R"({"error":"验证码错误"})");
    // From here on authorized() accepts requests that carry this token.
    granted_.insert(session_token);
    json::object answer{{"sessionToken", session_token},
                        {"sessionExpiresAt", session_expires_at},
                        {"nickname", service_nickname}};
    return json_response(200, json::serialize(answer));
  });
  on("POST", "/auth/session/touch", [this](const ServiceRequest&) {
    std::lock_guard g(lock_);
    // Read when the request comes in, not when the route is installed, so a changed value shows in
    // the next answer.
    return json_response(200, json::serialize(json::object{{"sessionExpiresAt", touch_expires_at}}));
  });
  on("PUT", "/auth/nickname", json_response(200, "{}"));
  on("GET", "/catalog/models.json", json_response(200, default_catalog_json()));
  on("GET", "/notices", json_response(200, R"({"items":[]})"));
  Response page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = "<!doctype html><title>Quillomer 下载</title><p>Quillomer for Linux</p>";
  on("GET", "/dl/linux", page);
  Response no_update;
  no_update.status = 204;
  on("GET", "/update/linux-x86_64", no_update);
  install_feedback_routes();
  install_market_routes();
}

// Stops the server and joins its threads while the members their handlers use still exist.
ProductService::~ProductService() { server_.reset(); }

std::string ProductService::base_url() const { return server_->url(); }
unsigned short ProductService::port() const { return server_->port(); }

void ProductService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard g(lock_);
  // The key is the method, one space and the path, such as "GET /feedback/{id}". handle() relies
  // on that first space to split it again.
  routes_[method + " " + path] = std::move(handler);
}

void ProductService::on(const std::string& method, const std::string& path, Response fixed) {
  // The handler keeps its own copy of the answer and returns it for each request.
  on(method, path, [fixed](const ServiceRequest&) { return fixed; });
}

std::vector<ServiceRequest> ProductService::requests() const {
  std::lock_guard g(lock_);
  return seen_;
}

// Matches the path without its query, whatever the method. Locking is left to the overload it
// calls.
std::vector<ServiceRequest> ProductService::requests(const std::string& path) const {
  std::vector<ServiceRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// Makes a token valid without going through the email sign-in.
void ProductService::grant(const std::string& token) {
  std::lock_guard g(lock_);
  granted_.insert(token);
}

// Takes lock_ itself, so handlers call it before they take the lock.
bool ProductService::authorized(const ServiceRequest& r) const {
  std::string auth = r.header("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return false;
  std::lock_guard g(lock_);
  // "Bearer " is 7 characters long, so the token starts at index 7.
  return granted_.contains(auth.substr(7));
}

unsigned long long ProductService::now_ms() const {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Stores the file parts named "images" and adds their ids in form order. Text parts of that name
// are passed over. Threads, messages and images draw on one counter, so after fb-5 and msg-6 two
// images become img-7 and img-8.
std::string ProductService::add_images_locked(const std::vector<FormField>& parts, std::vector<std::string>& ids) {
  for (const auto& p : parts) {
    if (p.name != "images" || !p.file_name) continue;
    std::string id = "img-" + std::to_string(next_id_++);
    images_[id] = Image{p.content_type.value_or("application/octet-stream"), p.value};
    ids.push_back(id);
  }
  return "";
}

std::string ProductService::thread_summary_locked(const Thread& t) const {
  return json::serialize(json::object{{"id", t.id},
                                      {"kind", t.kind},
                                      {"status", t.status},
                                      {"title", t.title},
                                      {"updatedAt", t.updated_at},
                                      {"unread", t.unread}});
}

std::string ProductService::thread_json_locked(const Thread& t) const {
  // Starts from the summary, so the list and the single thread always agree on the members they
  // share.
  json::object o = json::parse(thread_summary_locked(t)).as_object();
  o["createdAt"] = t.created_at;
  // Zero stands for a thread that has not been closed and is sent as null.
  o["closedAt"] = t.closed_at ? json::value(t.closed_at) : json::value(nullptr);
  o["appVersion"] = t.app_version;
  o["os"] = t.os;
  json::array messages;
  for (const auto& m : t.messages) {
    json::array images;
    for (const auto& id : m.image_ids) {
      auto it = images_.find(id);
      // The address comes from the running server, so it carries the right scheme and port and
      // leads to the image route below. An id without a stored image stays in the list with an
      // empty content type.
      images.push_back(json::object{{"id", id},
                                    {"url", server_->url("/feedback-images/" + id)},
                                    {"contentType", it == images_.end() ? "" : it->second.content_type}});
    }
    messages.push_back(json::object{{"id", m.id},
                                    {"author", m.author},
                                    {"body", m.body},
                                    {"createdAt", m.created_at},
                                    {"images", std::move(images)}});
  }
  o["messages"] = std::move(messages);
  return json::serialize(o);
}

std::string ProductService::thread_json(const std::string& thread_id) const {
  std::lock_guard g(lock_);
  auto it = threads_.find(thread_id);
  // An unknown id gives the text null, which still parses as JSON.
  return it == threads_.end() ? "null" : thread_json_locked(it->second);
}

bool ProductService::staff_reply(const std::string& thread_id, const std::string& body) {
  std::lock_guard g(lock_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  Thread& t = it->second;
  t.messages.push_back(Message{"msg-" + std::to_string(next_id_++), "admin", body, now_ms(), {}});
  // A reply does not reopen a closed thread, but it still marks the thread unread and moves it up
  // the list.
  if (t.status != "closed") t.status = "replied";
  t.updated_at = now_ms();
  t.unread = true;
  return true;
}

bool ProductService::close_thread(const std::string& thread_id) {
  std::lock_guard g(lock_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  it->second.status = "closed";
  // Both times get the same value. Closing again succeeds and moves them forward, and unread is
  // left alone.
  it->second.closed_at = it->second.updated_at = now_ms();
  return true;
}

void ProductService::install_feedback_routes() {
  // These two answers are locals, so the handlers capture them by value to keep them after this
  // function returns.
  const Response unauthorized = json_response(401, R"({"message":"unauthorized"})");
  const Response missing = json_response(404, R"({"error":"这条反馈不存在"})");

  on("GET", "/feedback", [this, unauthorized](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::lock_guard g(lock_);
    json::array items;
    int unread = 0;
    // Newest activity first.
    std::vector<const Thread*> list;
    // Pointers avoid copying the threads. They stay valid because the lock is held until the
    // answer is built.
    for (const auto& id : thread_order_) list.push_back(&threads_.at(id));
    // Stable, so threads updated in the same millisecond keep their creation order: a, b, c at
    // times 5, 9, 5 come out as b, a, c.
    std::stable_sort(list.begin(), list.end(), [](const Thread* a, const Thread* b) { return a->updated_at > b->updated_at; });
    for (const Thread* t : list) {
      // The summary is text. Without parsing it, each item would be sent as a JSON string instead
      // of an object.
      items.push_back(json::parse(thread_summary_locked(*t)));
      if (t->unread) ++unread;
    }
    return json_response(200, json::serialize(json::object{{"items", std::move(items)}, {"unreadCount", unread}}));
  });
  on("POST", "/feedback", [this, unauthorized](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::string kind = field(r.parts, "kind"), body = field(r.parts, "body");
    // The form is checked before the lock is taken and before any id is drawn, so a rejected one
    // changes nothing.
    if (kind != "bug" && kind != "feature") return json_response(400, R"({"error":"种类不对"})");
    if (body.empty()) return json_response(400, R"({"error":"请写正文"})");
    std::lock_guard g(lock_);
    Thread t;
    t.id = "fb-" + std::to_string(next_id_++);
    t.kind = kind;
    t.title = field(r.parts, "title");
    t.app_version = field(r.parts, "appVersion");
    t.os = field(r.parts, "os");
    t.created_at = t.updated_at = now_ms();
    // The first message takes the thread's creation time, not a second reading of the clock.
    Message m{"msg-" + std::to_string(next_id_++), "user", body, t.created_at, {}};
    add_images_locked(r.parts, m.image_ids);
    t.messages.push_back(std::move(m));
    thread_order_.push_back(t.id);
    // Copied first, because the next line moves the thread away and the answer still needs its id.
    std::string id = t.id;
    threads_[id] = std::move(t);
    return json_response(200, json::serialize(json::object{{"id", id}}));
  });
  on("GET", "/feedback/{id}", [this, unauthorized, missing](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::lock_guard g(lock_);
    auto it = threads_.find(r.params.at("id"));
    if (it == threads_.end()) return missing;
    return json_response(200, thread_json_locked(it->second));
  });
  on("POST", "/feedback/{id}/messages", [this, unauthorized, missing](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::string body = field(r.parts, "body");
    std::lock_guard g(lock_);
    auto it = threads_.find(r.params.at("id"));
    if (it == threads_.end()) return missing;
    Thread& t = it->second;
    // No "error" member: the program shows its own text for a closed thread.
    if (t.status == "closed") return json_response(409, R"({"status":"closed"})");
    // Checked after the thread itself, so an empty message to an unknown thread answers 404 and
    // one to a closed thread 409.
    if (body.empty()) return json_response(400, R"({"error":"请写正文"})");
    Message m{"msg-" + std::to_string(next_id_++), "user", body, now_ms(), {}};
    add_images_locked(r.parts, m.image_ids);
    std::string id = m.id;
    t.messages.push_back(std::move(m));
    // The user's message turns a replied thread back to open.
    t.status = "open";
    t.updated_at = now_ms();
    return json_response(200, json::serialize(json::object{{"id", id}}));
  });
  on("POST", "/feedback/{id}/seen", [this, unauthorized, missing](const ServiceRequest& r) {
    if (!authorized(r)) return unauthorized;
    std::lock_guard g(lock_);
    auto it = threads_.find(r.params.at("id"));
    if (it == threads_.end()) return missing;
    // The update time stays as it is, so reading a thread does not move it in the list.
    it->second.unread = false;
    return json_response(200, R"({"ok":true})");
  });
  // No token is looked at here, so the image addresses in a thread's JSON load without a header.
  on("GET", "/feedback-images/{id}", [this](const ServiceRequest& r) {
    std::lock_guard g(lock_);
    auto it = images_.find(r.params.at("id"));
    if (it == images_.end()) return json_response(404, R"({"error":"not found"})");
    Response image;
    image.headers = {{"Content-Type", it->second.content_type}};
    image.body = it->second.bytes;
    return image;
  });
}

Response ProductService::handle(const Request& raw) {
  ServiceRequest r;
  r.method = raw.method;
  auto q = raw.target.find('?');
  // Without a question mark the whole target is the path. "/notices?v=2" splits into "/notices"
  // and "v=2", and nothing is percent-decoded.
  r.path = raw.target.substr(0, q);
  r.query = q == std::string::npos ? "" : raw.target.substr(q + 1);
  r.headers = raw.headers;
  r.body = raw.body;
  // Any other body leaves parts empty. The raw body is kept either way.
  if (auto parts = parse_multipart(r.header("content-type"), r.body)) r.parts = std::move(*parts);
  Handler handler;
  std::string date_value;
  {
    std::lock_guard g(lock_);
    // An exact path wins over a route with names in braces, which is tried only when this finds
    // nothing.
    auto it = routes_.find(r.method + " " + r.path);
    if (it != routes_.end()) {
      // Copied under the lock, so on() may replace the route while this handler is still running.
      handler = it->second;
    } else {
      for (const auto& [key, h] : routes_) {
        auto space = key.find(' ');
        if (key.substr(0, space) != r.method) continue;
        if (match_route(key.substr(space + 1), r.path, r.params)) {
          handler = h;
          break;
        }
      }
    }
    // Logged after matching, so the path parameters are included, and before the handler runs.
    // Requests without a route are logged too.
    seen_.push_back(r);
    date_value = date;
  }
  // The lock is released by now, which handlers need because they take it themselves.
  if (handler) return handler(r);
  // A HEAD request without a route of its own gets a 200 with the configured date, whatever its
  // path.
  if (r.method == "HEAD") {
    Response head;
    head.headers = {{"Date", date_value}};
    return head;
  }
  return json_response(404, R"({"error":"not found"})");
}

}  // namespace fakes
