#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_server.hpp"

namespace fakes {

// One part of a multipart/form-data body.
struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
};

// Splits a multipart/form-data body by the boundary of its Content-Type; nothing when the type is
// not multipart or the body does not parse.
std::optional<std::vector<FormField>> parse_multipart(const std::string& content_type, const std::string& body);

// One request as the product service saw it.
struct ServiceRequest {
  std::string method;
  std::string path;
  std::string query;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::vector<FormField> parts;                // the parsed multipart body, when it was one
  std::map<std::string, std::string> params;   // "{id}" segments of the matched route
  std::string header(const std::string& name) const;
};

// A fake of the product's web service on 127.0.0.1. Routes answer scripted replies; every request
// is recorded. Out of the box it answers every route of the service the way the service would:
//   POST /auth/email/code          200 {}
//   POST /auth/email/verify        200 {sessionToken, sessionExpiresAt, nickname} when the code is
//                                  accepted_code (the token is granted from then on), else 400
//   POST /auth/session/touch       200 {"sessionExpiresAt": touch_expires_at}
//   PUT  /auth/nickname            200 {}
//   GET  /catalog/models.json      a catalog of one usable model
//   GET  /notices                  {"items": []}
//   GET  /dl/linux                 a small download page
//   feedback threads               GET /feedback, POST /feedback (multipart), GET /feedback/{id},
//                                  POST /feedback/{id}/messages (multipart), POST /feedback/{id}/seen,
//                                  GET /feedback-images/{id}; 401 unless the bearer token was granted
//   GET  /update/linux-x86_64      204 (no update)
// and every HEAD with 200 and the Date header `date` (for the trusted clock). Anything else is
// 404 {"error": "not found"}. Any route can be replaced with on(); a path may hold "{name}" segments.
class ProductService {
 public:
  using Handler = std::function<Response(const ServiceRequest&)>;

  ProductService();
  // The same service over HTTPS with this certificate (see fakes/test_ca.hpp).
  explicit ProductService(TlsIdentity tls);
  ~ProductService();

  // The base address (http(s)://127.0.0.1:port, no trailing slash).
  std::string base_url() const;
  unsigned short port() const;

  // Replaces the route "METHOD path" (path without query).
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, Response fixed);

  // Every request so far, or only those of one path.
  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests(const std::string& path) const;

  // --- feedback threads -----------------------------------------------------------------------
  // Lets requests with this bearer token in (verify grants the token it answers).
  void grant(const std::string& token);
  // Adds a staff message to a thread: the thread becomes "replied" and unread. False when unknown.
  bool staff_reply(const std::string& thread_id, const std::string& body);
  // Closes a thread: replies are answered 409 from then on. False when unknown.
  bool close_thread(const std::string& thread_id);
  // The stored thread as the service answers it (null when unknown).
  std::string thread_json(const std::string& thread_id) const;

  // --- template market ------------------------------------------------------------------------
  // GET /templates/market (q matches the id, a name part or a tag; cursor pages by market_page_size),
  // GET /templates/market/{id}, POST|DELETE /templates/market/{id}/like (401 without a granted
  // token), POST /templates/market/{id}/install, GET|POST /templates/submissions (the post records
  // the multipart "pack", "name", "summary"), POST /templates/submissions/{id}/withdraw, and the
  // archives at GET /packs/{id} and covers at GET /covers/{id}.
  struct MarketPack {
    std::string id, name, summary, kind = "canvas";
    std::vector<std::string> tags;
    std::string archive;  // served at /packs/{id}
    std::string cover;    // PNG bytes served at /covers/{id}; none: no coverUrl
    std::string min_app;
    std::vector<std::string> node_types;
    int inputs = 1;
    bool preview = false;
    long long like_count = 0;
    std::set<std::string> liked_by;  // bearer tokens
  };
  struct Submission {
    std::string id, name, summary, status = "pending", reject_reason;
    std::string archive;  // the "pack" part as received
  };
  void add_market_pack(MarketPack pack);
  std::vector<Submission> submissions() const;
  // A submission of someone's pack in the given state (for the list of own submissions).
  void add_submission(Submission s);
  std::size_t market_page_size = 20;

  // Scripted values of the default routes.
  std::string accepted_code = "246810";
  std::string session_token = "fake-session-token";
  unsigned long long session_expires_at = 4102444800000ULL;  // 2100-01-01
  std::string service_nickname = "服务端昵称";
  unsigned long long touch_expires_at = 4102444800000ULL;
  std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";

 private:
  struct Image {
    std::string content_type;
    std::string bytes;
  };
  struct Message {
    std::string id;
    std::string author;  // "user" or "admin"
    std::string body;
    unsigned long long created_at = 0;
    std::vector<std::string> image_ids;
  };
  struct Thread {
    std::string id, kind, status = "open", title, app_version, os;
    unsigned long long created_at = 0, updated_at = 0, closed_at = 0;
    bool unread = false;
    std::vector<Message> messages;
  };

  Response handle(const Request& raw);
  void install_default_routes();
  void install_feedback_routes();
  void install_market_routes();
  std::string market_item_locked(const MarketPack& p, const std::string& token) const;
  bool authorized(const ServiceRequest& r) const;
  unsigned long long now_ms() const;
  std::string thread_summary_locked(const Thread& t) const;
  std::string thread_json_locked(const Thread& t) const;
  std::string add_images_locked(const std::vector<FormField>& parts, std::vector<std::string>& ids);

  mutable std::mutex lock_;
  std::map<std::string, Handler> routes_;
  std::vector<ServiceRequest> seen_;
  std::set<std::string> granted_;
  std::map<std::string, Thread> threads_;
  std::vector<std::string> thread_order_;
  std::map<std::string, Image> images_;
  std::vector<MarketPack> market_;
  std::vector<Submission> submissions_;
  unsigned long long next_id_ = 1;
  std::unique_ptr<HttpServer> server_;
};

// A JSON answer with the given status.
Response json_response(int status, std::string body);
// A JSON answer with the given status whose body breaks off after the head: the start of an error
// text comes, the rest of the announced length never does (the connection closes, or stays silent
// until the server stops).
Response json_broken_off(int status, Response::After after = Response::After::Cut);

// How a package is sent: announced by Content-Length or chunked, in pieces of `piece` bytes with
// `pause` between them, and cut (connection closed) after `cut_after` bytes when set.
struct PackageDelivery {
  bool sized = true;
  std::size_t piece = 64 * 1024;
  std::chrono::milliseconds pause{0};
  std::optional<std::size_t> cut_after;
};
Response package_response(const std::string& bytes, const PackageDelivery& how = {});

// The model catalog the service answers by default: one usable image model.
std::string default_catalog_json();

}  // namespace fakes
