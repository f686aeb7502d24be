// The fake robot platform of tests/fakes as a program, for the end-to-end tests. It serves
// Feishu, DingTalk and WeCom over HTTPS on 127.0.0.1 with a CA made at start, writes that CA to
// --ca-file and prints one JSON line on standard output:
//   {"control":"http://127.0.0.1:PORT","connectTo":"host::127.0.0.1:PORT,...","caFile":"PATH"}
// (connectTo and caFile are what QUILLOMER_TEST_ROBOT_CONNECT_TO and QUILLOMER_TEST_ROBOT_CA_FILE
// take). It serves until standard input closes.
//
//   quillomer_fake_robots --ca-file PATH
//
// Control routes, plain HTTP on 127.0.0.1:
//   GET  /requests  every platform request so far: [{host, method, path, query, headers, json, body,
//                   parts: [{name, filename, contentType, size, md5}]}] (body only when not JSON)
//   POST /next      {"host","path","status","body"}, {"host","path","drop":true} or
//                   {"host","path","hang":true} queues one answer
//   POST /clear     forgets the requests seen
#include <boost/json.hpp>
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "common/digest.hpp"
#include "fakes/robot_platform.hpp"

namespace json = boost::json;

namespace {

fakes::Response answer(int status, std::string body) { return fakes::FakeRobotPlatform::json_answer(status, std::move(body)); }

}  // namespace

int main(int argc, char** argv) {
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      std::cerr << "usage: quillomer_fake_robots --ca-file PATH\n";
      return 2;
    }
  }
  if (ca_file.empty()) {
    std::cerr << "usage: quillomer_fake_robots --ca-file PATH\n";
    return 2;
  }

  fakes::FakeRobotPlatform platform;
  platform.ca().write_ca_file(ca_file);

  fakes::HttpServer control([&platform](const fakes::Request& r) {
    if (r.method == "GET" && r.target == "/requests") {
      json::array seen;
      for (const auto& q : platform.requests()) {
        json::object headers;
        for (const auto& [k, v] : q.headers) headers[k] = v;
        json::array parts;
        for (const auto& p : q.parts)
          parts.push_back(json::object{{"name", p.name},
                                       {"filename", p.filename ? json::value(*p.filename) : json::value(nullptr)},
                                       {"contentType", p.content_type},
                                       {"size", p.data.size()},
                                       {"md5", common::md5_hex(p.data)}});
        json::object o{{"host", q.host}, {"method", q.method}, {"path", q.path}, {"query", q.query},
                       {"headers", headers}, {"json", q.json}, {"parts", parts}};
        if (q.json.is_null() && q.parts.empty()) o["body"] = q.body;
        seen.push_back(o);
      }
      return answer(200, json::serialize(seen));
    }
    if (r.method == "POST" && r.target == "/clear") {
      platform.clear();
      return answer(200, "{}");
    }
    if (r.method == "POST" && r.target == "/next") {
      boost::system::error_code ec;
      json::value v = json::parse(r.body, ec);
      if (ec || !v.is_object()) return answer(400, R"({"error":"not a JSON object"})");
      const auto& o = v.as_object();
      auto text = [&](const char* key, std::string fallback) {
        const auto* m = o.if_contains(key);
        return m && m->is_string() ? std::string(m->as_string()) : fallback;
      };
      fakes::Response response;
      if (const auto* d = o.if_contains("drop"); d && *d == true) {
        response.drop = true;
      } else if (const auto* h = o.if_contains("hang"); h && *h == true) {
        response.hang = true;
      } else {
        int status = o.contains("status") ? static_cast<int>(o.at("status").to_number<double>()) : 200;
        response = answer(status, text("body", "{}"));
      }
      platform.next(text("host", ""), text("path", ""), std::move(response));
      return answer(200, "{}");
    }
    return answer(404, R"({"error":"no such control route"})");
  });

  std::string connect_to;
  for (const auto& entry : platform.connect_to()) connect_to += (connect_to.empty() ? "" : ",") + entry;
  std::cout << json::serialize(json::object{{"control", control.url()}, {"connectTo", connect_to}, {"caFile", ca_file}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
