/*
 * Stands in for several chat-robot services with a single local TLS server. The client options
 * redirect each service's host name to that server, and the Host header then tells which service
 * was meant. Each request is recorded first, then answered with the oldest reply queued for its
 * host and path, or with a default success or error answer when none is queued. One lock covers
 * the record, the queues and the request counter, since server callbacks and test code share them.
 */
#include "fakes/robot_platform.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

#include "webhook/rules.hpp"

namespace fakes {
namespace json = boost::json;
namespace hosts = webhook::hosts;

namespace {

// Both the certificate and the connection redirects are built from this list, so a new host has to
// be added here to get either.
std::vector<std::string> all_hosts() {
  std::vector<std::string> h(std::begin(hosts::kFeishu), std::end(hosts::kFeishu));
  h.emplace_back(hosts::kDingtalkWebhook);
  h.emplace_back(hosts::kDingtalkApi);
  h.emplace_back(hosts::kWecom);
  return h;
}

bool is_feishu(const std::string& host) {
  for (auto h : hosts::kFeishu)
    if (host == h) return true;
  return false;
}

}  // namespace

std::string RobotRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

// Returns the first match, with only the value decoded; names are compared as sent. A bare name
// without "=", an empty value and an absent name all give an empty string.
std::string RobotRequest::query_value(const std::string& name) const {
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    std::string piece = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name) return eq == std::string::npos ? "" : webhook::form_decode(piece.substr(eq + 1));
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return "";
}

// server_ takes its identity from ca_, so ca_ must be declared before it in the class: declaration
// order, not this list, decides which is built first.
FakeRobotPlatform::FakeRobotPlatform()
    : ca_(all_hosts()), server_([this](const Request& r) { return route(r); }, ca_.identity()) {}

std::vector<std::string> FakeRobotPlatform::connect_to() const {
  std::vector<std::string> out;
  // An empty source port matches every port the address may name.
  for (const auto& h : all_hosts()) out.push_back(h + "::127.0.0.1:" + std::to_string(server_.port()));
  return out;
}

common::HttpClientOptions FakeRobotPlatform::client_options() const {
  common::HttpClientOptions o;
  // Limits that only stop a hung exchange: a 2 MiB picture goes as 2.8 MB of JSON over TLS, which on
  // a busy machine took longer than a second and a half twice in a row. A test about hangs sets its
  // own short limit.
  o.total_timeout = std::chrono::seconds(60);
  o.connect_timeout = std::chrono::seconds(20);
  // A queued redirect should reach the code under test as an answer instead of being followed.
  o.follow_redirects = false;
  o.ca_file = ca_.ca_file().string();
  o.connect_to = connect_to();
  return o;
}

// Replies for one host and path are used in the order queued, once each, whatever the request
// method; after that the default answer returns. The path is given without a query, since route()
// looks it up that way.
void FakeRobotPlatform::next(const std::string& host, const std::string& path, Response response) {
  std::lock_guard g(lock_);
  queued_[host + path].push_back(std::move(response));
}

Response FakeRobotPlatform::json_answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::vector<RobotRequest> FakeRobotPlatform::requests() const {
  std::lock_guard g(lock_);
  return seen_;
}

// The host must match exactly, the path only by its start, so an empty prefix selects everything
// sent to that host. Filtering works on the snapshot from requests(), without holding the lock.
std::vector<RobotRequest> FakeRobotPlatform::requests_to(const std::string& host, const std::string& path_prefix) const {
  std::vector<RobotRequest> out;
  for (auto& r : requests())
    if (r.host == host && r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
  return out;
}

// Forgets only the recorded requests. Queued replies stay, and the counter runs on, so generated
// ids do not repeat.
void FakeRobotPlatform::clear() {
  std::lock_guard g(lock_);
  seen_.clear();
}

Response FakeRobotPlatform::route(const Request& req) {
  RobotRequest r;
  r.host = req.header("host");
  // Drops a port from the Host header, so that the name can equal the plain host constants and
  // queue keys.
  if (auto colon = r.host.rfind(':'); colon != std::string::npos) r.host.resize(colon);
  r.method = req.method;
  auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  r.headers = req.headers;
  r.body = req.body;
  // The error-code overload keeps a body that is not JSON, such as an upload or an empty one, from
  // throwing; `r.json` is then left unset.
  boost::system::error_code ec;
  auto parsed = json::parse(req.body, ec);
  if (!ec) r.json = parsed;
  r.parts = parse_multipart(req);
  // Held until the return, so default_answer runs under it and must not lock again.
  std::lock_guard g(lock_);
  seen_.push_back(r);
  ++counter_;
  // A used-up queue stays in the map as an empty vector, hence the second check before front().
  if (auto it = queued_.find(r.host + r.path); it != queued_.end() && !it->second.empty()) {
    Response out = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return out;
  }
  return default_answer(r);
}

Response FakeRobotPlatform::default_answer(const RobotRequest& r) {
  // Numbering ids by request makes each one distinct: if the third request is an upload, its id
  // ends in 3. Requests answered from the queue count too.
  const std::string n = std::to_string(counter_);
  if (r.method != "POST") return json_answer(405, R"({"errcode":405,"errmsg":"method not allowed"})");
  if (r.host == hosts::kWecom) {
    if (r.path == "/cgi-bin/webhook/send") return json_answer(200, R"({"errcode":0,"errmsg":"ok"})");
    if (r.path == "/cgi-bin/webhook/upload_media")
      return json_answer(200, R"({"errcode":0,"errmsg":"ok","type":"file","media_id":"file-media-)" + n + "\"}");
  } else if (r.host == hosts::kDingtalkWebhook) {
    if (r.path == "/robot/send") return json_answer(200, R"({"errcode":0,"errmsg":"ok"})");
    if (r.path == "/media/upload") return json_answer(200, R"({"errcode":0,"errmsg":"ok","media_id":"@media-)" + n + "\"}");
  } else if (r.host == hosts::kDingtalkApi) {
    if (r.path == "/v1.0/oauth2/accessToken") return json_answer(200, R"({"accessToken":"dt-token-)" + n + R"(","expireIn":7200})");
    if (r.path == "/v1.0/robot/groupMessages/send") return json_answer(200, R"({"processQueryKey":"pqk-)" + n + "\"}");
  } else if (is_feishu(r.host)) {
    // Matched by prefix because the rest of the path differs for each hook.
    if (r.path.rfind("/open-apis/bot/v2/hook/", 0) == 0) return json_answer(200, R"({"code":0,"msg":"success","data":{}})");
    if (r.path == "/open-apis/auth/v3/tenant_access_token/internal")
      return json_answer(200, R"({"code":0,"msg":"ok","tenant_access_token":"t-)" + n + R"(","expire":7200})");
    if (r.path == "/open-apis/im/v1/images") return json_answer(200, R"({"code":0,"msg":"success","data":{"image_key":"img-)" + n + "\"}}");
  }
  // Also reached when a known path is sent to the wrong host, since each branch checks only its
  // own paths.
  return json_answer(404, R"({"errcode":404,"errmsg":"no such route"})");
}

}  // namespace fakes
