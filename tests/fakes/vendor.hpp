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

// A fake AI vendor (or relay service) on 127.0.0.1 that speaks the vendors' paths:
//   POST /v1/chat/completions  one-shot JSON, or OpenAI-style SSE ending in "data: [DONE]" when
//                              the body asks for "stream": true
//   POST /v1/images/generations  JSON; answers one image as b64_json
//   POST /v1/images/edits      multipart; answers one image per file part as b64_json
//   GET  /v1/models            a model list
//   POST /v1beta/models/{model}:generateContent        Gemini: text, or an inlineData image when
//                                                       the body asks for IMAGE
//   POST /v1beta/models/{model}:streamGenerateContent  Gemini as SSE (needs ?alt=sse)
//   POST /kling/v1/images/omni-image       Kling: creates a task
//   GET  /kling/v1/images/omni-image/{id}  Kling: "processing" for `kling_polls_until_done` polls,
//                                          then "succeed" with an image address under /files/
//   GET  /files/{name}         the sample PNG, without a key (result addresses are public)
// Every other request needs "Authorization: Bearer {key()}", else 401 with an OpenAI-style error
// body. With `strict` set, each request is checked as the vendor would (required fields, their
// forms, multipart parts) and refused with 400 and the vendor's kind of message.
// Tests add or replace routes with on() / on_prefix(), or queue one-off answers with next().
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
  // Answers every METHOD path that begins with `prefix` and has no route of its own.
  void on_prefix(const std::string& method, const std::string& prefix, Handler handler);
  // Answers the next request to METHOD path with `response`, once; queued answers come first.
  void next(const std::string& method, const std::string& path, Response response);

  // The texts the chat routes send, one SSE event per piece.
  std::vector<std::string> stream_pieces = {"你", "好", "！"};
  // Check requests as the vendor would (off for tests that exercise the relay with bare bodies).
  bool strict = false;
  // How many polls of a Kling task answer "processing" before it succeeds.
  int kling_polls_until_done = 1;

  // A 320 x 320 PNG (one blue colour) in Base64: the image every image route answers.
  static const std::string& sample_png_base64();
  // Where the fake serves a result image by address.
  std::string file_url(const std::string& name) const { return server_.url("/files/" + name); }

  // --- answers to build scripts from ---
  static Response json_answer(int status, std::string body);
  // The 401 that a wrong or missing key gets.
  static Response unauthorized();
  // An event stream sent as exactly these chunks, `delay` apart.
  static Response sse(std::vector<std::string> chunks, std::chrono::milliseconds delay = {});
  // OpenAI-style chat chunks for `pieces`, one event per chunk, then "data: [DONE]".
  static Response chat_stream(const std::vector<std::string>& pieces);
  static std::string chat_chunk(const std::string& piece);
  // 400 with an OpenAI-style error body holding `message`.
  static Response bad_request(const std::string& message);

 private:
  Response route(const Request& r);
  void add_protocol_routes();

  std::string key_;
  mutable std::mutex lock_;
  std::map<std::string, Handler> routes_;
  std::vector<std::pair<std::string, Handler>> prefix_routes_;  // "METHOD prefix"
  std::map<std::string, int> kling_polls_;                      // task id -> polls so far
  int kling_tasks_ = 0;
  std::map<std::string, std::vector<Response>> queued_;
  HttpServer server_;
};

}  // namespace fakes
