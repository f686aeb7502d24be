/*
 * Answers HTTP requests in place of an AI vendor, from tables that tests can change while the
 * server runs. Each request enters through route, which checks the key, then looks for a queued
 * one-off answer, an exact route and a prefix route, in that order, and falls back to 404. The
 * constructor registers plain chat, edits and model list handlers, after which add_protocol_routes
 * wraps the first two and adds the other protocols. lock_ guards the tables, but handlers run
 * after it is released.
 */
#include "fakes/vendor.hpp"

#include <boost/json.hpp>

namespace fakes {
namespace json = boost::json;

namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Returns a quoted value without its quotes, or a bare one up to the next semicolon. For
// `form-data; name="image"; filename="a.png"` and "filename" it gives a.png.
std::string param(const std::string& header, const std::string& name) {
  auto at = header.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  if (at < header.size() && header[at] == '"') {
    auto end = header.find('"', at + 1);
    return header.substr(at + 1, end - at - 1);
  }
  auto end = header.find(';', at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<FormPartSeen> parse_multipart(const Request& request) {
  std::vector<FormPartSeen> parts;
  std::string type = request.header("content-type");
  if (type.rfind("multipart/form-data", 0) != 0) return parts;
  const std::string delimiter = "--" + param(type, "boundary");
  const std::string& body = request.body;
  // At the top of the loop `at` stands on a delimiter; text before the first one is skipped.
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // Two dashes straight after the delimiter mark the closing one, so no part follows.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(at, head_end - at);
    // The line break before a delimiter belongs to the delimiter, so it is searched for as well
    // and kept out of the data. Starting right after the blank line lets an empty part match at
    // once, with length 0.
    std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    // A part with no delimiter after it is dropped, while the parts before it are still returned.
    if (next == std::string::npos) break;
    FormPartSeen part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-disposition:", 0) == 0) {
        // Only the header's name is matched in lower case; values come from `line`, so their case
        // survives.
        part.name = param(line, "name");
        // The optional is set even for an empty file name, so `filename=""` still counts as a file
        // part.
        if (line.find("filename=") != std::string::npos) part.filename = param(line, "filename");
      } else if (lower.rfind("content-type:", 0) == 0) {
        std::string v = line.substr(13);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        part.content_type = v;
      }
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // Skips the line break only, which puts `at` back on the next delimiter.
    at = next + 2;
  }
  return parts;
}

// server_ is declared last, so the lock and tables its callback uses are built before it and
// destroyed after it.
FakeVendor::FakeVendor(std::string key)
    : key_(std::move(key)), server_([this](const Request& r) { return route(r); }) {
  on("POST", "/v1/chat/completions", [this](const Request& r) {
    json::value body;
    boost::system::error_code ec;
    // With the error_code overload a malformed body does not throw; it gets the one-shot answer,
    // as does any body without "stream": true.
    body = json::parse(r.body, ec);
    bool stream = !ec && body.is_object() && body.as_object().contains("stream") && body.at("stream") == true;
    if (stream) return chat_stream(stream_pieces);
    std::string text;
    for (const auto& p : stream_pieces) text += p;
    json::value answer = {{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"choices", json::array{json::value{{"index", 0},
                                                              {"message", {{"role", "assistant"}, {"content", text}}},
                                                              {"finish_reason", "stop"}}}}};
    return json_answer(200, json::serialize(answer));
  });
  on("POST", "/v1/images/edits", [](const Request& r) {
    json::array data;
    for (const auto& part : parse_multipart(r))
      if (part.filename) data.push_back(json::object{{"b64_json", sample_png_base64()}});
    return json_answer(200, json::serialize(json::object{{"created", 1}, {"data", data}}));
  });
  on("GET", "/v1/models", [](const Request&) {
    return json_answer(200, R"({"object":"list","data":[{"id":"gpt-image-1","object":"model"},{"id":"deepseek-chat","object":"model"}]})");
  });
  add_protocol_routes();
}

std::size_t FakeVendor::count(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests())
    if (r.method == method && path_of(r.target) == path) ++n;
  return n;
}

void FakeVendor::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard g(lock_);
  routes_[method + " " + path] = std::move(handler);
}

// Entries are kept in the order added and the first match wins, so a later prefix cannot override
// an earlier one that also matches, whereas on() replaces the handler for its path.
void FakeVendor::on_prefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard g(lock_);
  prefix_routes_.emplace_back(method + " " + prefix, std::move(handler));
}

void FakeVendor::next(const std::string& method, const std::string& path, Response response) {
  std::lock_guard g(lock_);
  queued_[method + " " + path].push_back(std::move(response));
}

// The handler is copied under the lock and called outside it. Kling's handlers take lock_
// themselves, and std::mutex is not recursive, so calling them with the lock held would deadlock.
Response FakeVendor::route(const Request& r) {
  const std::string route_key = r.method + " " + path_of(r.target);
  Handler handler;
  {
    std::lock_guard g(lock_);
    // Result images are public addresses: no key.
    const bool public_file = r.method == "GET" && path_of(r.target).rfind("/files/", 0) == 0;
    // This comes before the queue, so a request with a wrong key does not use up a queued answer.
    if (!public_file && r.header("authorization") != "Bearer " + key_) return unauthorized();
    // The key is the full path, so a one-off answer also works for a path that only a prefix route
    // serves.
    if (auto q = queued_.find(route_key); q != queued_.end() && !q->second.empty()) {
      Response res = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return res;
    }
    if (auto it = routes_.find(route_key); it != routes_.end()) handler = it->second;
    for (std::size_t i = 0; !handler && i < prefix_routes_.size(); ++i)
      if (route_key.rfind(prefix_routes_[i].first, 0) == 0) handler = prefix_routes_[i].second;
  }
  if (!handler) return json_answer(404, R"({"error":{"message":"Not found"}})");
  return handler(r);
}

Response FakeVendor::unauthorized() {
  return json_answer(401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})");
}

Response FakeVendor::json_answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Response FakeVendor::sse(std::vector<std::string> chunks, std::chrono::milliseconds delay) {
  Response r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(chunks);
  r.chunk_delay = delay;
  return r;
}

// The blank line ends the SSE event. Serializing escapes line breaks inside `piece`, so the event
// stays on one data line.
std::string FakeVendor::chat_chunk(const std::string& piece) {
  json::value chunk = {{"id", "chatcmpl-1"},
                       {"object", "chat.completion.chunk"},
                       {"choices", json::array{json::value{{"index", 0}, {"delta", {{"content", piece}}}}}}};
  return "data: " + json::serialize(chunk) + "\n\n";
}

Response FakeVendor::chat_stream(const std::vector<std::string>& pieces) {
  std::vector<std::string> chunks;
  for (const auto& p : pieces) chunks.push_back(chat_chunk(p));
  chunks.push_back("data: [DONE]\n\n");
  return sse(std::move(chunks));
}

}  // namespace fakes
