// The fake product service of tests/fakes as a program: prints its base address
// ("http://127.0.0.1:PORT") on the first line of standard output and serves until standard input
// closes. Every route of the service answers as the service would (see fakes::ProductService).
//
//   quillomer_fake_service [--code CODE] [--token TOKEN] [--nickname NAME] [--date HTTP-DATE]
//                          [--https CA-FILE]
//
// With --https it serves HTTPS with a certificate of a CA made at start, whose certificate it
// writes to CA-FILE (for the program under test to trust); the address is then "https://...".
//
// Control routes script it from another process:
//   POST /__control/route                {"method","path","status","headers":{..},"body","delayMs","hang"}
//                                        replaces the answer of METHOD path from now on
//   GET  /__control/requests             every request so far: [{method, path, query, authorization,
//                                        accept, contentType, body, parts:[{name, fileName?, contentType?,
//                                        size, value?}]}] (value only for text parts)
//   POST /__control/grant                {"token"} lets that bearer token in
//   GET  /__control/feedback/{id}        the stored thread
//   POST /__control/feedback/{id}/reply  {"body"} a staff reply
//   POST /__control/feedback/{id}/close  closes the thread
//   POST /__control/package              {"version","bytesBase64","signature","sized"?,"pieceBytes"?,"pauseMs"?}
//                                        publishes an update: its manifest and the package at /pkg
//   POST /__control/market               {"id","name","summary"?,"kind"?,"tags"?:[..],"packBase64","coverBase64"?,
//                                        "minApp"?,"nodeTypes"?:[..],"likeCount"?,"preview"?} puts a pack on the market
//   GET  /__control/submissions          [{id, name, summary, status, packBase64}]
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "common/base64.hpp"
#include "fakes/product_service.hpp"
#include "fakes/test_ca.hpp"

namespace json = boost::json;

namespace {

fakes::Response ok() { return fakes::json_response(200, "{}"); }
fakes::Response bad(const std::string& why) {
  return fakes::json_response(400, json::serialize(json::object{{"error", "control: " + why}}));
}

json::object parse_object(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  return !ec && v.is_object() ? v.as_object() : json::object();
}

std::string text_of(const json::object& o, const char* key, std::string fallback = "") {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

json::value request_json(const fakes::ServiceRequest& r) {
  json::array parts;
  for (const auto& p : r.parts) {
    json::object part{{"name", p.name}, {"size", p.value.size()}};
    if (p.file_name) part["fileName"] = *p.file_name;
    if (p.content_type) part["contentType"] = *p.content_type;
    if (!p.file_name) part["value"] = p.value;
    parts.push_back(std::move(part));
  }
  bool multipart = !r.parts.empty();
  return json::object{{"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"authorization", r.header("authorization")},
                      {"accept", r.header("accept")},
                      {"contentType", r.header("content-type")},
                      {"body", multipart ? std::string() : r.body},
                      {"parts", std::move(parts)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string code, token, nickname, date, ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--code" && i + 1 < argc) code = argv[++i];
    else if (arg == "--token" && i + 1 < argc) token = argv[++i];
    else if (arg == "--nickname" && i + 1 < argc) nickname = argv[++i];
    else if (arg == "--date" && i + 1 < argc) date = argv[++i];
    else if (arg == "--https" && i + 1 < argc) ca_file = argv[++i];
    else {
      std::cerr << "usage: quillomer_fake_service [--code CODE] [--token TOKEN] [--nickname NAME] [--date HTTP-DATE] "
                   "[--https CA-FILE]\n";
      return 2;
    }
  }
  std::unique_ptr<fakes::TestCa> ca;
  std::unique_ptr<fakes::ProductService> owned;
  if (!ca_file.empty()) {
    ca = std::make_unique<fakes::TestCa>(std::vector<std::string>{"localhost"});
    ca->write_ca_file(ca_file);
    owned = std::make_unique<fakes::ProductService>(ca->identity());
  } else {
    owned = std::make_unique<fakes::ProductService>();
  }
  fakes::ProductService& service = *owned;
  if (!code.empty()) service.accepted_code = code;
  if (!token.empty()) service.session_token = token;
  if (!nickname.empty()) service.service_nickname = nickname;
  if (!date.empty()) service.date = date;

  service.on("POST", "/__control/route", [&service](const fakes::ServiceRequest& r) {
    json::object o = parse_object(r.body);
    std::string method = text_of(o, "method", "GET"), path = text_of(o, "path");
    if (path.empty() || path.rfind("/__control/", 0) == 0) return bad("a service path is needed");
    fakes::Response answer;
    if (const auto* s = o.if_contains("status"); s && s->is_number()) answer.status = static_cast<int>(s->to_number<double>());
    if (const auto* h = o.if_contains("headers"); h && h->is_object()) {
      for (const auto& [k, v] : h->as_object())
        if (v.is_string()) answer.headers.emplace_back(std::string(k), std::string(v.as_string()));
    } else {
      answer.headers = {{"Content-Type", "application/json"}};
    }
    answer.body = text_of(o, "body");
    if (const auto* d = o.if_contains("delayMs"); d && d->is_number())
      answer.delay = std::chrono::milliseconds(static_cast<long>(d->to_number<double>()));
    if (const auto* h = o.if_contains("hang"); h && h->is_bool()) answer.hang = h->as_bool();
    service.on(method, path, answer);
    return ok();
  });
  service.on("GET", "/__control/requests", [&service](const fakes::ServiceRequest&) {
    json::array seen;
    for (const auto& r : service.requests())
      if (r.path.rfind("/__control/", 0) != 0 && r.method != "HEAD") seen.push_back(request_json(r));
    return fakes::json_response(200, json::serialize(seen));
  });
  service.on("POST", "/__control/grant", [&service](const fakes::ServiceRequest& r) {
    std::string token = text_of(parse_object(r.body), "token");
    if (token.empty()) return bad("a token is needed");
    service.grant(token);
    return ok();
  });
  service.on("GET", "/__control/feedback/{id}", [&service](const fakes::ServiceRequest& r) {
    return fakes::json_response(200, service.thread_json(r.params.at("id")));
  });
  service.on("POST", "/__control/feedback/{id}/reply", [&service](const fakes::ServiceRequest& r) {
    if (!service.staff_reply(r.params.at("id"), text_of(parse_object(r.body), "body", "已收到")))
      return bad("no such thread");
    return ok();
  });
  service.on("POST", "/__control/feedback/{id}/close", [&service](const fakes::ServiceRequest& r) {
    if (!service.close_thread(r.params.at("id"))) return bad("no such thread");
    return ok();
  });

  service.on("POST", "/__control/package", [&service](const fakes::ServiceRequest& r) {
    json::object o = parse_object(r.body);
    auto bytes = common::base64_decode(text_of(o, "bytesBase64"));
    std::string version = text_of(o, "version");
    if (!bytes || version.empty()) return bad("version and bytesBase64 are needed");
    fakes::PackageDelivery how;
    if (const auto* v = o.if_contains("sized"); v && v->is_bool()) how.sized = v->as_bool();
    if (const auto* v = o.if_contains("pieceBytes"); v && v->is_number()) how.piece = static_cast<std::size_t>(v->to_number<double>());
    if (const auto* v = o.if_contains("pauseMs"); v && v->is_number())
      how.pause = std::chrono::milliseconds(static_cast<long>(v->to_number<double>()));
    json::object manifest{{"version", version},
                          {"notes", text_of(o, "notes")},
                          {"url", service.base_url() + "/pkg"},
                          {"signature", text_of(o, "signature")}};
    service.on("GET", "/update/linux-x86_64", fakes::json_response(200, json::serialize(manifest)));
    service.on("GET", "/pkg", fakes::package_response(*bytes, how));
    return ok();
  });

  service.on("POST", "/__control/market", [&service](const fakes::ServiceRequest& r) {
    json::object o = parse_object(r.body);
    fakes::ProductService::MarketPack p;
    p.id = text_of(o, "id");
    p.name = text_of(o, "name");
    p.summary = text_of(o, "summary");
    p.kind = text_of(o, "kind", "canvas");
    p.min_app = text_of(o, "minApp");
    auto archive = common::base64_decode(text_of(o, "packBase64"));
    auto cover = common::base64_decode(text_of(o, "coverBase64"));
    if (p.id.empty() || !archive || !cover) return bad("id and packBase64 are needed");
    p.archive = std::move(*archive);
    p.cover = std::move(*cover);
    for (const char* key : {"tags", "nodeTypes"}) {
      const auto* list = o.if_contains(key);
      if (!list || !list->is_array()) continue;
      for (const auto& v : list->as_array())
        if (v.is_string()) (std::string_view(key) == "tags" ? p.tags : p.node_types).emplace_back(v.as_string());
    }
    if (const auto* v = o.if_contains("likeCount"); v && v->is_number()) p.like_count = v->to_number<long long>();
    if (const auto* v = o.if_contains("preview"); v && v->is_bool()) p.preview = v->as_bool();
    service.add_market_pack(std::move(p));
    return ok();
  });
  service.on("GET", "/__control/submissions", [&service](const fakes::ServiceRequest&) {
    json::array out;
    for (const auto& s : service.submissions())
      out.push_back(json::object{{"id", s.id}, {"name", s.name}, {"summary", s.summary}, {"status", s.status},
                                 {"packBase64", common::base64_encode(s.archive)}});
    return fakes::json_response(200, json::serialize(out));
  });

  std::cout << service.base_url() << std::endl;
  // Serve until whoever started us closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
