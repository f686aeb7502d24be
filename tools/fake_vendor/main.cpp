// The fake vendor of tests/fakes as a program: prints its base address ("http://127.0.0.1:PORT")
// on the first line of standard output and serves until standard input closes.
//
//   quillomer_fake_vendor [--key KEY] [--strict] [--kling-polls N]
//
// Control routes (with the same key) script it from another process:
//   POST /__control/next      {"method","path","status","body"} or {"method","path","sse":[...],"delayMs":n}
//                             queues one answer for METHOD path
//   GET  /__control/requests  every request seen so far: [{method, target, authorization, body}]
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/vendor.hpp"

namespace json = boost::json;

int main(int argc, char** argv) {
  std::string key = "sk-e2e-0123456789abcdef";
  bool strict = false;
  int kling_polls = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) key = argv[++i];
    else if (arg == "--strict") strict = true;
    else if (arg == "--kling-polls" && i + 1 < argc) kling_polls = std::atoi(argv[++i]);
    else {
      std::cerr << "usage: quillomer_fake_vendor [--key KEY] [--strict] [--kling-polls N]\n";
      return 2;
    }
  }

  fakes::FakeVendor vendor(key);
  vendor.strict = strict;
  vendor.kling_polls_until_done = kling_polls;

  vendor.on("POST", "/__control/next", [&vendor](const fakes::Request& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return fakes::FakeVendor::bad_request("control: not a JSON object");
    const auto& o = v.as_object();
    std::string method = o.contains("method") ? std::string(o.at("method").as_string()) : "POST";
    std::string path = o.contains("path") ? std::string(o.at("path").as_string()) : "";
    fakes::Response response;
    if (const auto* sse = o.if_contains("sse"); sse && sse->is_array()) {
      std::vector<std::string> chunks;
      for (const auto& c : sse->as_array()) chunks.emplace_back(c.as_string());
      long delay = o.contains("delayMs") ? static_cast<long>(o.at("delayMs").to_number<double>()) : 0;
      response = fakes::FakeVendor::sse(std::move(chunks), std::chrono::milliseconds(delay));
      if (o.contains("stall") && o.at("stall") == true) response.after_chunks = fakes::Response::After::Stall;
    } else {
      int status = o.contains("status") ? static_cast<int>(o.at("status").to_number<double>()) : 200;
      std::string body = o.contains("body") ? std::string(o.at("body").as_string()) : "";
      response = fakes::FakeVendor::json_answer(status, body);
    }
    vendor.next(method, path, std::move(response));
    return fakes::FakeVendor::json_answer(200, "{}");
  });
  vendor.on("GET", "/__control/requests", [&vendor](const fakes::Request&) {
    json::array seen;
    for (const auto& r : vendor.requests()) {
      if (r.target.rfind("/__control/", 0) == 0) continue;
      seen.push_back(json::object{{"method", r.method},
                                  {"target", r.target},
                                  {"authorization", r.header("authorization")},
                                  {"contentType", r.header("content-type")},
                                  {"body", r.body}});
    }
    return fakes::FakeVendor::json_answer(200, json::serialize(seen));
  });

  std::cout << vendor.origin() << std::endl;
  // Serve until whoever started us closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
