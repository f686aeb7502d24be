#include "shell/schemes.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

#include "common/guard.hpp"
#include "common/json_text.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace json = boost::json;
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounded ranges are answered from memory, at most this much at a time (a media element asks on).
constexpr std::uint64_t kMaxRangeChunk = 8 * 1024 * 1024;

void add_cors(Headers& headers, const SchemeServices& s) {
  headers.emplace_back("Access-Control-Allow-Origin", s.config->app_origin);
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Range");
  headers.emplace_back("Access-Control-Expose-Headers", "X-Quillomer-Seq, Content-Range, Accept-Ranges, Content-Length");
}

void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type, GInputStream* stream,
                   gint64 length, const Headers& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Custom headers replace the response's own, the content type among them.
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
                  const Headers& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_stream(request, status, content_type, stream, length, headers);
  g_object_unref(stream);
}

std::string request_method(WebKitURISchemeRequest* request) {
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  return m ? m : "GET";
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
  return v ? v : "";
}

// Reads the whole of a request body that WebKit handed over, straight into one buffer. It runs on
// a command thread: the stream is a plain blocking one that nothing else reads.
std::string read_body(GInputStream* stream) {
  std::string body;
  if (!stream) return body;
  constexpr size_t kStep = 256 * 1024;
  size_t used = 0;
  for (;;) {
    if (body.size() - used < kStep) body.resize(std::max(body.size() * 2, used + kStep));
    gsize got = 0;
    if (!g_input_stream_read_all(stream, body.data() + used, body.size() - used, &got, nullptr, nullptr)) break;
    used += got;
    if (used < body.size()) break;  // read_all stops short only at the end
  }
  body.resize(used);
  return body;
}

// --- quillomer:// ------------------------------------------------------------------------------

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = **static_cast<std::shared_ptr<SchemeServices>*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto path = app::percent_decode(raw ? raw : "/");
  if (!path) {
    finish_bytes(request, 400, "text/plain; charset=utf-8", "Bad request", {});
    return;
  }
  app::SchemeAnswer a = app::serve_app_file(*s.assets, *path, s.config->csp);
  finish_bytes(request, a.status, a.content_type, std::move(a.body), a.headers);
}

// --- ipc:// ------------------------------------------------------------------------------------

// Answers one command call exactly once on the main thread. A reply dropped unanswered (a body
// that lost it) still settles the page's promise instead of leaving it waiting for ever.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::shared_ptr<SchemeServices> services)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), services_(std::move(services)) {}
  ~PendingCall() {
    if (!answered_.exchange(true)) send(std::unexpected(std::string("command ended without an answer")));
    WebKitURISchemeRequest* request = request_;
    on_main_thread([request] { g_object_unref(request); });
  }
  void answer(bridge::Answer a) {
    if (answered_.exchange(true)) return;
    send(std::move(a));
  }

 private:
  void send(bridge::Answer a) {
    // The count of pushed messages is taken now, on the answering thread: everything a body sent
    // before it answered has a number no higher than this.
    std::uint64_t seq = services_->outlet->last_seq();
    int status = a ? 200 : 400;
    std::string body = a ? json::serialize(*a) : json::serialize(json::value(a.error()));
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    auto services = services_;
    on_main_thread([request, services, status, seq, body = std::move(body)]() mutable {
      services->outlet->flush();  // the page waits for the messages this answer names
      Headers headers{{"X-Quillomer-Seq", std::to_string(seq)}};
      add_cors(headers, *services);
      finish_bytes(request, status, "application/json", std::move(body), headers);
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  std::shared_ptr<SchemeServices> services_;
  std::atomic<bool> answered_{false};
};

void answer_now(WebKitURISchemeRequest* request, const SchemeServices& s, int status, const std::string& error) {
  Headers headers{{"X-Quillomer-Seq", std::to_string(s.outlet->last_seq())}};
  s.outlet->flush();
  add_cors(headers, s);
  finish_bytes(request, status, "application/json", json::serialize(json::value(error)), headers);
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto services = *static_cast<std::shared_ptr<SchemeServices>*>(data);
  const auto& s = *services;
  std::string method = request_method(request);
  if (method == "OPTIONS") {
    Headers headers;
    add_cors(headers, s);
    finish_bytes(request, 204, "text/plain", "", headers);
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw ? raw : "";
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto name = app::percent_decode(path);
  if (!name) {
    answer_now(request, s, 400, fmt::format("invalid command name `{}`", path));
    return;
  }
  if (method != "POST") {
    answer_now(request, s, 405, fmt::format("command `{}` must be sent with POST", *name));
    return;
  }
  if (!s.dispatcher->table().find(*name)) {
    answer_now(request, s, 404, bridge::not_found_text(*name));
    return;
  }
  // Only the body's stream is taken here; its bytes are read, and read as JSON, with the call on
  // a command thread (or in its task), never on the main thread.
  std::shared_ptr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request), [](GInputStream* stream) {
    if (stream) g_object_unref(stream);
  });
  auto call = std::make_shared<PendingCall>(request, services);
  s.dispatcher->dispatch_body(*name, [body] { return read_body(body.get()); },
                              [call](bridge::Answer a) { call->answer(std::move(a)); });
}

// --- asset:// ----------------------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = **static_cast<std::shared_ptr<SchemeServices>*>(data);
  Headers headers;
  add_cors(headers, s);
  if (request_method(request) == "OPTIONS") {
    finish_bytes(request, 204, "text/plain", "", headers);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = app::asset_path_from_url(uri ? uri : "");
  if (!path) {
    finish_bytes(request, 400, "text/plain; charset=utf-8", "Bad request", headers);
    return;
  }
  auto file = s.scope->resolve(*path);
  if (!file) {
    bool missing = file.error() == "not found";
    finish_bytes(request, missing ? 404 : 403, "text/plain; charset=utf-8", missing ? "Not found" : "Forbidden", headers);
    return;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  GFileInfo* info = stream ? g_file_input_stream_query_info(
                                 stream, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_TIME_MODIFIED, nullptr, nullptr)
                           : nullptr;
  g_object_unref(gfile);
  if (!stream || !info) {
    if (info) g_object_unref(info);
    if (stream) g_object_unref(stream);
    finish_bytes(request, 404, "text/plain; charset=utf-8", "Not found", headers);
    return;
  }
  const auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
  const auto modified = g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED);
  g_object_unref(info);
  const std::string type(app::content_type_for(file->string()));
  if (request_method(request) == "HEAD") {
    // A stamp of the file without its bytes: callers that cache work on a picture notice when
    // it was replaced in place.
    g_object_unref(stream);
    headers.emplace_back("Content-Length", std::to_string(size));
    headers.emplace_back("Last-Modified", app::http_date(static_cast<std::int64_t>(modified)));
    finish_bytes(request, 200, type, "", headers);
    return;
  }
  headers.emplace_back("Accept-Ranges", "bytes");

  app::RangeRequest range = app::parse_range(request_header(request, "Range"), size);
  if (range.kind == app::RangeRequest::Unsatisfiable) {
    g_object_unref(stream);
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    finish_bytes(request, 416, "text/plain; charset=utf-8", "", headers);
    return;
  }
  if (range.kind == app::RangeRequest::Whole) {
    finish_stream(request, 200, type, G_INPUT_STREAM(stream), static_cast<gint64>(size), headers);
    g_object_unref(stream);
    return;
  }
  std::uint64_t last = std::min(range.last, range.first + kMaxRangeChunk - 1);
  headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, last, size));
  bool ok = g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.first), G_SEEK_SET, nullptr, nullptr);
  std::string chunk;
  if (ok) {
    chunk.resize(last - range.first + 1);
    gsize got = 0;
    ok = g_input_stream_read_all(G_INPUT_STREAM(stream), chunk.data(), chunk.size(), &got, nullptr, nullptr);
    chunk.resize(got);
  }
  g_object_unref(stream);
  if (!ok) {
    finish_bytes(request, 500, "text/plain; charset=utf-8", "Read failed", headers);
    return;
  }
  finish_bytes(request, 206, type, std::move(chunk), headers);
}

void destroy_services(gpointer data) { delete static_cast<std::shared_ptr<SchemeServices>*>(data); }

// WebKit calls these from its own loop, which cannot take an exception. A file request that throws
// is answered 500; an ipc call hands its request to the dispatcher, whose bodies answer their own
// throws, so a throw around it is only logged (the request may already be answered).
template <WebKitURISchemeRequestCallback serve, bool finish_on_throw>
void at_edge(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve(request, data);
  } catch (...) {
    common::log_exception("页面请求", std::current_exception());
    if (finish_on_throw) finish_bytes(request, 500, "text/plain; charset=utf-8", "Internal error", {});
  }
}

}  // namespace

void register_schemes(WebKitWebContext* context, std::shared_ptr<SchemeServices> services) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& scheme : services->config->custom_schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(context, "quillomer", at_edge<serve_app, true>, new std::shared_ptr<SchemeServices>(services),
                                         destroy_services);
  webkit_web_context_register_uri_scheme(context, "ipc", at_edge<serve_ipc, false>, new std::shared_ptr<SchemeServices>(services),
                                         destroy_services);
  webkit_web_context_register_uri_scheme(context, "asset", at_edge<serve_asset, true>, new std::shared_ptr<SchemeServices>(services),
                                         destroy_services);
}

}  // namespace shell
