#include "fakes/product_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace fakes {
namespace json = boost::json;

std::string ServiceRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ProductService::ProductService() {
  on("POST", "/auth/email/code", json_response(200, "{}"));
  on("POST", "/auth/email/verify", [this](const ServiceRequest& r) {
    json::error_code ec;
    json::value body = json::parse(r.body, ec);
    const json::value* code = !ec && body.is_object() ? body.get_object().if_contains("code") : nullptr;
    std::lock_guard g(lock_);
    if (!code || !code->is_string() || code->get_string() != accepted_code)
      return json_response(400, R"({"error":"验证码错误"})");
    json::object answer{{"sessionToken", session_token},
                        {"sessionExpiresAt", session_expires_at},
                        {"nickname", service_nickname}};
    return json_response(200, json::serialize(answer));
  });
  on("POST", "/auth/session/touch", [this](const ServiceRequest&) {
    std::lock_guard g(lock_);
    return json_response(200, json::serialize(json::object{{"sessionExpiresAt", touch_expires_at}}));
  });
  on("PUT", "/auth/nickname", json_response(200, "{}"));
  server_ = std::make_unique<HttpServer>([this](const Request& r) { return handle(r); });
}

ProductService::~ProductService() { server_.reset(); }

std::string ProductService::base_url() const { return server_->url(); }
unsigned short ProductService::port() const { return server_->port(); }

void ProductService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard g(lock_);
  routes_[method + " " + path] = std::move(handler);
}

void ProductService::on(const std::string& method, const std::string& path, Response fixed) {
  on(method, path, [fixed](const ServiceRequest&) { return fixed; });
}

std::vector<ServiceRequest> ProductService::requests() const {
  std::lock_guard g(lock_);
  return seen_;
}

std::vector<ServiceRequest> ProductService::requests(const std::string& path) const {
  std::vector<ServiceRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

Response ProductService::handle(const Request& raw) {
  ServiceRequest r;
  r.method = raw.method;
  auto q = raw.target.find('?');
  r.path = raw.target.substr(0, q);
  r.query = q == std::string::npos ? "" : raw.target.substr(q + 1);
  r.headers = raw.headers;
  r.body = raw.body;
  Handler handler;
  std::string date_value;
  {
    std::lock_guard g(lock_);
    seen_.push_back(r);
    auto it = routes_.find(r.method + " " + r.path);
    if (it != routes_.end()) handler = it->second;
    date_value = date;
  }
  if (handler) return handler(r);
  if (r.method == "HEAD") {
    Response head;
    head.headers = {{"Date", date_value}};
    return head;
  }
  return json_response(404, R"({"error":"not found"})");
}

}  // namespace fakes
