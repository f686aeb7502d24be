#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_server.hpp"

namespace fakes {

// One request as the product service saw it.
struct ServiceRequest {
  std::string method;
  std::string path;
  std::string query;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// A fake of the product's web service on 127.0.0.1. Routes answer scripted replies; every request
// is recorded. Out of the box it speaks the account routes:
//   POST /auth/email/code     200 {}
//   POST /auth/email/verify   200 {sessionToken, sessionExpiresAt, nickname} when the code is
//                             accepted_code, else 400 {"error": "验证码错误"}
//   POST /auth/session/touch  200 {"sessionExpiresAt": touch_expires_at}
//   PUT  /auth/nickname       200 {}
// and answers every HEAD with 200 and the Date header `date` (for the trusted clock). Anything
// else is 404 {"error": "not found"}. Later features add their routes with on().
class ProductService {
 public:
  using Handler = std::function<Response(const ServiceRequest&)>;

  ProductService();
  ~ProductService();

  // The base address (http://127.0.0.1:port, no trailing slash).
  std::string base_url() const;
  unsigned short port() const;

  // Replaces the route "METHOD path" (path without query).
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, Response fixed);

  // Every request so far, or only those of one path.
  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests(const std::string& path) const;

  // Scripted values of the default routes.
  std::string accepted_code = "246810";
  std::string session_token = "fake-session-token";
  unsigned long long session_expires_at = 4102444800000ULL;  // 2100-01-01
  std::string service_nickname = "服务端昵称";
  unsigned long long touch_expires_at = 4102444800000ULL;
  std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";

 private:
  Response handle(const Request& raw);

  mutable std::mutex lock_;
  std::map<std::string, Handler> routes_;
  std::vector<ServiceRequest> seen_;
  std::unique_ptr<HttpServer> server_;
};

// A JSON answer with the given status.
Response json_response(int status, std::string body);

}  // namespace fakes
