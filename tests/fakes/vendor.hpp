#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace fakes {

// One part of a multipart/form-data body.
struct FormPartSeen {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part carried none
  std::string data;
};

// The parts of a multipart/form-data request, in order; empty when the body is not one.
std::vector<FormPartSeen> parse_multipart(const Request& request);

// A fake AI vendor (or relay service) on 127.0.0.1 that speaks the vendors' paths under /v1:
//   POST /v1/chat/completions  one-shot JSON, or OpenAI-style SSE ending in "data: [DONE]" when
//                              the body asks for "stream": true
//   POST /v1/images/edits      multipart; answers one image per file part as b64_json
//   GET  /v1/models            a model list
// Every request needs "Authorization: Bearer {key()}", else 401 with an OpenAI-style error body.
// Tests add or replace routes with on(), or queue one-off answers with next().
class FakeVendor {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit FakeVendor(std::string key = "sk-test-0123456789abcdef");

  const std::string& key() const { return key_; }
  std::string origin() const { return server_.url(); }          // http://127.0.0.1:port
  std::string base_url() const { return server_.url("/v1"); }   // what a user types as Base URL
  std::vector<Request> requests() const { return server_.requests(); }
  std::size_t count(const std::string& method, const std::string& path) const;

  // Answers METHOD path (the query is not part of the match) with `handler` from now on.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers the next request to METHOD path with `response`, once; queued answers come first.
  void next(const std::string& method, const std::string& path, Response response);

  // The texts the chat routes send, one SSE event per piece.
  std::vector<std::string> stream_pieces = {"你", "好", "！"};

  // --- answers to build scripts from ---
  static Response json_answer(int status, std::string body);
  // The 401 that a wrong or missing key gets.
  static Response unauthorized();
  // An event stream sent as exactly these chunks, `delay` apart.
  static Response sse(std::vector<std::string> chunks, std::chrono::milliseconds delay = {});
  // OpenAI-style chat chunks for `pieces`, one event per chunk, then "data: [DONE]".
  static Response chat_stream(const std::vector<std::string>& pieces);
  static std::string chat_chunk(const std::string& piece);

 private:
  Response route(const Request& r);

  std::string key_;
  mutable std::mutex lock_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::vector<Response>> queued_;
  HttpServer server_;
};

}  // namespace fakes
