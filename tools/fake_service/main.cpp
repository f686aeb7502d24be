// The fake product service of tests/fakes as a program: prints its base address
// ("http://127.0.0.1:PORT") on the first line of standard output and serves until standard input
// closes. Every route of the service answers as the service would (see fakes::ProductService).
//
//   quillomer_fake_service [--code CODE] [--token TOKEN] [--nickname NAME] [--date HTTP-DATE]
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
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "fakes/product_service.hpp"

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
  fakes::ProductService service;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--code" && i + 1 < argc) service.accepted_code = argv[++i];
    else if (arg == "--token" && i + 1 < argc) service.session_token = argv[++i];
    else if (arg == "--nickname" && i + 1 < argc) service.service_nickname = argv[++i];
    else if (arg == "--date" && i + 1 < argc) service.date = argv[++i];
    else {
      std::cerr << "usage: quillomer_fake_service [--code CODE] [--token TOKEN] [--nickname NAME] [--date HTTP-DATE]\n";
      return 2;
    }
  }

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

  std::cout << service.base_url() << std::endl;
  // Serve until whoever started us closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
