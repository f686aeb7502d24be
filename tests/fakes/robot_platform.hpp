#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/vendor.hpp"

namespace fakes {

// One request as the fake robot platform saw it.
struct RobotRequest {
  std::string host;    // the Host header, port removed
  std::string method;
  std::string path;    // without the query
  std::string query;   // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  boost::json::value json;          // the body parsed, or null
  std::vector<FormPartSeen> parts;  // the multipart parts, or none
  std::string header(const std::string& name) const;
  // The value of a query pair, percent-decoded ("" when missing).
  std::string query_value(const std::string& name) const;
};

// Feishu, DingTalk and WeCom robots in one HTTPS server on 127.0.0.1, told apart by the Host
// header. Its certificate (made at start by a CA of its own) names the platforms' official hosts,
// so a client given `client_options()` (the CA file and connect-to entries) reaches it through the
// official addresses. Every request is recorded. Out of the box every route answers success:
//   WeCom     POST /cgi-bin/webhook/send                      {"errcode":0,"errmsg":"ok"}
//             POST /cgi-bin/webhook/upload_media              {"errcode":0,"media_id":"file-media-N"}
//   DingTalk  POST /robot/send (oapi)                         {"errcode":0,"errmsg":"ok"}
//             POST /media/upload (oapi)                       {"errcode":0,"media_id":"@media-N"}
//             POST /v1.0/oauth2/accessToken (api)             {"accessToken":"dt-token-N","expireIn":7200}
//             POST /v1.0/robot/groupMessages/send (api)       {"processQueryKey":"pqk-N"}
//   Feishu    POST /open-apis/bot/v2/hook/{token}             {"code":0,"msg":"success"}
//             POST /open-apis/auth/v3/tenant_access_token/internal
//                                                             {"code":0,"tenant_access_token":"t-N","expire":7200}
//             POST /open-apis/im/v1/images                    {"code":0,"data":{"image_key":"img-N"}}
// Anything else: 404. Tests queue one-off answers (errors, drops, hangs) with next().
class FakeRobotPlatform {
 public:
  FakeRobotPlatform();

  std::vector<std::string> connect_to() const;
  const std::filesystem::path& ca_file() const { return ca_.ca_file(); }
  const TestCa& ca() const { return ca_; }
  // Client options that reach this fake: generous time-outs, the CA and connect-to.
  common::HttpClientOptions client_options() const;

  // Answers the next request to host + path (query not matched) with `response`, once.
  void next(const std::string& host, const std::string& path, Response response);
  static Response json_answer(int status, std::string body);

  std::vector<RobotRequest> requests() const;
  std::vector<RobotRequest> requests_to(const std::string& host, const std::string& path_prefix) const;
  void clear();

 private:
  Response route(const Request& r);
  Response default_answer(const RobotRequest& r);

  TestCa ca_;
  mutable std::mutex lock_;
  std::map<std::string, std::vector<Response>> queued_;
  std::vector<RobotRequest> seen_;
  int counter_ = 0;
  HttpServer server_;
};

}  // namespace fakes
