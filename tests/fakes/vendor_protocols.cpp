// The vendor protocols the front end's adapters speak, as the fake vendor answers and checks them:
// Gemini generateContent and its SSE stream, the images API (generations and edits), Kling's
// omni-image tasks, and public result files.
#include <boost/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/base64.hpp"
#include "fakes/vendor.hpp"

namespace fakes {
namespace json = boost::json;

namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Malformed JSON and valid JSON that is not an object, such as [], both give nullopt, so callers
// need a single test.
std::optional<json::object> body_object(const Request& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// A missing key, a value of another type and an empty string all count as absent.
bool has_text(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && !v->as_string().empty();
}

// Looks at the form only and does not decode the payload: "data:image/png;base64,AAAA" passes,
// while a web address or bare Base64 does not.
bool is_data_image(const json::value& v) {
  return v.is_string() && std::string_view(v.as_string()).rfind("data:image/", 0) == 0 &&
         std::string_view(v.as_string()).find(";base64,") != std::string_view::npos;
}

// A size as the images API takes it: WIDTHxHEIGHT, WIDTH*HEIGHT, a class such as 2K, or auto.
bool valid_size(std::string_view size) {
  // The classes are case-sensitive here: "2K" passes, but "2k" has no separator and fails below.
  if (size == "auto" || size == "1K" || size == "2K" || size == "4K") return true;
  auto sep = size.find_first_of("x*");
  // Both sides of the separator need at least one character. In "1024x" the separator is at 4 and
  // the length is 5, so it is refused, as is "x1024".
  if (sep == std::string_view::npos || sep == 0 || sep + 1 >= size.size()) return false;
  // Everything but the first separator must be a digit, so "1024x1536" passes and "1x2x3" fails at
  // its second x.
  for (std::size_t i = 0; i < size.size(); ++i)
    if (i != sep && (size[i] < '0' || size[i] > '9')) return false;
  return true;
}

Response image_answer() {
  json::object answer{{"created", 1}, {"data", json::array{json::object{{"b64_json", FakeVendor::sample_png_base64()}}}}};
  return FakeVendor::json_answer(200, json::serialize(answer));
}

// Why a Gemini body would be refused, or "".
std::string gemini_problem(const json::object& body) {
  // Checks go from the outside in and stop at the first problem, so a body with several faults
  // reports only one. The image settings are reached only when all contents have passed.
  const auto* contents = body.if_contains("contents");
  if (!contents || !contents->is_array() || contents->as_array().empty()) return "contents is required";
  for (const auto& c : contents->as_array()) {
    if (!c.is_object()) return "content must be an object";
    const auto& content = c.as_object();
    const auto* role = content.if_contains("role");
    if (!role || !role->is_string() || (role->as_string() != "user" && role->as_string() != "model"))
      return "Please use a valid role: user, model.";
    const auto* parts = content.if_contains("parts");
    if (!parts || !parts->is_array() || parts->as_array().empty()) return "contents.parts must not be empty";
    for (const auto& p : parts->as_array()) {
      if (!p.is_object()) return "part must be an object";
      const auto& part = p.as_object();
      int kinds = 0;
      for (const char* k : {"text", "inlineData", "inline_data", "functionCall", "functionResponse"})
        if (part.contains(k)) ++kinds;
      // A part with both text and inlineData counts 2 and an empty one counts 0; both are refused.
      // The two spellings of inline data count separately, so giving both is refused too.
      if (kinds != 1) return "each part must hold exactly one kind of data";
      for (const char* k : {"inlineData", "inline_data"}) {
        const auto* blob = part.if_contains(k);
        if (!blob) continue;
        // The MIME key has to follow the spelling of its parent: inlineData goes with mimeType and
        // inline_data with mime_type. A mixed pair is refused as having no MIME type.
        const char* mime_key = std::string_view(k) == "inlineData" ? "mimeType" : "mime_type";
        if (!blob->is_object() || !has_text(blob->as_object(), mime_key) || !has_text(blob->as_object(), "data"))
          return "inline data needs a MIME type and data";
        // The data must be bare Base64, so a whole data URL is turned down. has_text has already
        // shown that "data" is a string, so at() and as_string() cannot throw here.
        if (std::string_view(blob->as_object().at("data").as_string()).rfind("data:", 0) == 0)
          return "Base64 decoding failed for inline data";
      }
    }
  }
  // Both settings objects are optional, and a value that is not an object is passed over.
  if (const auto* config = body.if_contains("generationConfig"); config && config->is_object()) {
    if (const auto* image = config->as_object().if_contains("imageConfig"); image && image->is_object()) {
      static const std::set<std::string> aspects = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9",
                                                    "21:9", "1:4", "4:1", "1:8", "8:1"};
      static const std::set<std::string> sizes = {"512", "1K", "2K", "4K"};
      const auto* a = image->as_object().if_contains("aspectRatio");
      const auto* s = image->as_object().if_contains("imageSize");
      // Once imageConfig is given, both of its fields are required: {"aspectRatio":"1:1"} alone
      // gets past this line and is refused by the next.
      if (!a || !a->is_string() || !aspects.contains(std::string(a->as_string()))) return "Unsupported aspect ratio";
      if (!s || !s->is_string() || !sizes.contains(std::string(s->as_string()))) return "Unsupported image size";
    }
  }
  return "";
}

// Any unexpected shape counts as no, because without `strict` the body arrives here unchecked. The
// match is case-sensitive.
bool wants_image(const json::object& body) {
  const auto* config = body.if_contains("generationConfig");
  if (!config || !config->is_object()) return false;
  const auto* modalities = config->as_object().if_contains("responseModalities");
  if (!modalities || !modalities->is_array()) return false;
  for (const auto& m : modalities->as_array())
    if (m == "IMAGE") return true;
  return false;
}

// A null `finish` leaves finishReason out altogether, which is how stream events before the last
// one are told from the last.
json::value gemini_candidate(json::array parts, const char* finish) {
  json::object candidate{{"content", json::object{{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  if (finish) candidate["finishReason"] = finish;
  return json::object{{"candidates", json::array{std::move(candidate)}}};
}

}  // namespace

// The adjacent literals join into one string, built on the first call and kept for the life of the
// program, so the returned reference stays valid.
const std::string& FakeVendor::sample_png_base64() {
  static const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAUAAAAFACAIAAABC8jL9AAACtklEQVR42u3TQQkAAAgEwYtjJtMZ1Q7+hIFJsLCpHuCpSAAGBgwM"
      "GBgMDBgYMDBgYDAwYGDAwGBgwMCAgQEDg4EBAwMGBgwMBgYMDBgYDAwYGDAwYGAwMGBgwMCAgcHAgIEBA4OBAQMDBgYMDAYGDAwY"
      "GAysAhgYMDBgYDAwYGDAwICBwcCAgQEDg4EBAwMGBgwMBgYMDBgYMDAYGDAwYGAwMGBgwMCAgcHAgIEBAwMGBgMDBgYMDAYGDAwY"
      "GDAwGBgwMGBgMDBgYMDAgIHBwICBAQMDBgYDAwYGDAwGBgwMGBgwMBgYMDBgYMDAYGDAwICBwcCAgQEDAwYGAwMGBgwMGBgMDBgY"
      "MDAYGDAwYGDAwGBgwMCAgcHAgIEBAwMGBgMDBgYMDBgYDAwYGDAwGBgwMGBgwMBgYMDAgIEBA4OBAQMDBgYDAwYGDAwYGAwMGBgw"
      "MBhYBTAwYGDAwGBgwMCAgQEDg4EBAwMGBgMDBgYMDBgYDAwYGDAwYGAwMGBgwMBgYMDAgIEBA4OBAQMDBgYMDAYGDAwYGAwMGBgw"
      "MGBgMDBgYMDAYGDAwICBAQODgQEDAwYGDAwGBgwMGBgMDBgYMDBgYDAwYGDAwICBwcCAgQEDg4EBAwMGBgwMBgYMDBgYMDAYGDAw"
      "YGAwMGBgwMCAgcHAgIEBA4OBAQMDBgYMDAYGDAwYGDAwGBgwMGBgMDBgYMDAgIHBwICBAQMDBgYDAwYGDAwGBgwMGBgwMBgYMDBg"
      "YDCwBGBgwMCAgcHAgIEBAwMGBgMDBgYMDAYGDAwYGDAwGBgwMGBgwMBgYMDAgIHBwICBAQMDBgYDAwYGDAwYGAwMGBgwMBgYMDBg"
      "YMDAYGDAwICBwcAqgIEBAwMGBgMDBgYMDBgYDAwYGDAwGBgwMGBgwMBgYMDAgIEBA4OBAQMDNwuSJTqM3eXKzAAAAABJRU5ErkJg"
      "gg==";
  return png;
}

Response FakeVendor::bad_request(const std::string& message) {
  return json_answer(400, json::serialize(json::object{
                              {"error", json::object{{"message", message}, {"type", "invalid_request_error"}}}}));
}

void FakeVendor::add_protocol_routes() {
  // Chat completions: a model and at least one message with a known role.
  Handler chat = routes_.at("POST /v1/chat/completions");
  on("POST", "/v1/chat/completions", [this, chat](const Request& r) {
    if (strict) {
      auto body = body_object(r);
      if (!body) return bad_request("We could not parse the JSON body of your request.");
      if (!has_text(*body, "model")) return bad_request("you must provide a model parameter");
      const auto* messages = body->if_contains("messages");
      if (!messages || !messages->is_array() || messages->as_array().empty())
        return bad_request("'messages' must contain at least one message");
      static const std::set<std::string> roles = {"system", "user", "assistant", "tool"};
      for (const auto& m : messages->as_array()) {
        // A message that is not an object gets a null role and is refused with the same answer as
        // a missing role.
        const auto* role = m.is_object() ? m.as_object().if_contains("role") : nullptr;
        if (!role || !role->is_string() || !roles.contains(std::string(role->as_string())))
          return bad_request("Invalid value for 'messages.role'");
        // A tool message answers a particular call, so it must carry that call's id; the other
        // roles need none.
        if (role->as_string() == "tool" && !has_text(m.as_object(), "tool_call_id"))
          return bad_request("'tool_call_id' is required for tool messages");
      }
    }
    return chat(r);
  });

  on("POST", "/v1/images/generations", [this](const Request& r) {
    if (strict) {
      auto body = body_object(r);
      if (!body) return bad_request("We could not parse the JSON body of your request.");
      if (!has_text(*body, "model")) return bad_request("you must provide a model parameter");
      if (!has_text(*body, "prompt")) return bad_request("'prompt' is a required property");
      // `n` may be left out. As only integers pass, 2 is accepted while 0, 1.0 and "1" are
      // refused. The answer holds one image whatever `n` says.
      if (const auto* n = body->if_contains("n"); n && !(n->is_int64() && n->as_int64() >= 1))
        return bad_request("'n' must be a positive integer");
      if (const auto* size = body->if_contains("size"); size && !(size->is_string() && valid_size(size->as_string())))
        return bad_request("Invalid value for 'size'");
      if (const auto* image = body->if_contains("image")) {
        // `image` may be one data URL or a list of them. For a list this first result is false and
        // gets replaced: the list must not be empty, and one bad entry refuses the whole request.
        bool ok = is_data_image(*image);
        if (image->is_array()) {
          ok = !image->as_array().empty();
          for (const auto& one : image->as_array()) ok = ok && is_data_image(one);
        }
        if (!ok) return bad_request("Invalid image: expected a data URL or a list of them");
      }
    }
    return image_answer();
  });

  // Edits: text fields model and prompt, and image files.
  Handler edits = routes_.at("POST /v1/images/edits");
  on("POST", "/v1/images/edits", [this, edits](const Request& r) {
    if (strict) {
      auto parts = parse_multipart(r);
      if (parts.empty()) return bad_request("Expected a multipart/form-data body");
      // The flags are gathered over all parts and judged after the loop, so fields may come in any
      // order.
      bool model = false, prompt = false, image = false;
      for (const auto& p : parts) {
        // Fields and files are kept apart: a file part named "model" does not count as the model,
        // nor does a plain text field named "image" count as an image.
        if (!p.filename) {
          model = model || (p.name == "model" && !p.data.empty());
          prompt = prompt || (p.name == "prompt" && !p.data.empty());
        } else if (p.name == "image" || p.name == "image[]") {
          // A part without a content type holds "" here, so it is refused as well.
          if (p.content_type.rfind("image/", 0) != 0) return bad_request("Invalid file type for 'image'");
          image = true;
        }
      }
      if (!model) return bad_request("you must provide a model parameter");
      if (!prompt) return bad_request("'prompt' is a required property");
      if (!image) return bad_request("'image' is a required property");
    }
    return edits(r);
  });

  // Gemini: /v1beta/models/{model}:generateContent and :streamGenerateContent?alt=sse.
  on_prefix("POST", "/v1beta/models/", [this](const Request& r) {
    const std::string path = path_of(r.target);
    const std::string tail = path.substr(std::string("/v1beta/models/").size());
    // Splits at the last colon, so a model name may contain colons itself: "a:b:generateContent"
    // gives model "a:b" and action "generateContent". Without a colon both stay empty and the
    // request gets the 404.
    const auto colon = tail.rfind(':');
    const std::string model = colon == std::string::npos ? "" : tail.substr(0, colon);
    const std::string action = colon == std::string::npos ? "" : tail.substr(colon + 1);
    if (model.empty() || (action != "generateContent" && action != "streamGenerateContent"))
      return json_answer(404, R"({"error":{"code":404,"message":"Not found","status":"NOT_FOUND"}})");
    // Parsed even without `strict`, because the choice between image and text below needs it. A
    // body that is not a JSON object then leads to the text answer.
    auto body = body_object(r);
    if (strict) {
      if (!body) return bad_request("Invalid JSON payload received.");
      if (auto problem = gemini_problem(*body); !problem.empty()) return bad_request(problem);
    }
    if (action == "streamGenerateContent") {
      if (query_of(r.target).find("alt=sse") == std::string::npos)
        return bad_request("streamGenerateContent is served here as server-sent events only (alt=sse)");
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < stream_pieces.size(); ++i) {
        // With the default three pieces, the event at i = 2 is the last and alone carries the
        // finish reason and token counts. If stream_pieces is empty, the stream has no events at
        // all.
        bool last = i + 1 == stream_pieces.size();
        json::value event = gemini_candidate(json::array{json::object{{"text", stream_pieces[i]}}}, last ? "STOP" : nullptr);
        if (last)
          event.as_object()["usageMetadata"] = json::object{{"promptTokenCount", 3}, {"candidatesTokenCount", 3}};
        // These events end in CRLF pairs, while the chat stream uses bare line feeds. SSE allows
        // both, so a client reading both streams must accept either.
        chunks.push_back("data: " + json::serialize(event) + "\r\n\r\n");
      }
      return sse(std::move(chunks));
    }
    // Reached only by generateContent: the streaming branch has already returned, so a stream
    // carries text even if the body asks for IMAGE.
    if (body && wants_image(*body)) {
      json::array parts{json::object{{"text", "好的"}},
                        json::object{{"inlineData", json::object{{"mimeType", "image/png"}, {"data", sample_png_base64()}}}}};
      return json_answer(200, json::serialize(gemini_candidate(std::move(parts), "STOP")));
    }
    std::string text;
    for (const auto& p : stream_pieces) text += p;
    return json_answer(200, json::serialize(gemini_candidate(json::array{json::object{{"text", text}}}, "STOP")));
  });

  // Kling omni-image: create, then poll under the same path.
  on("POST", "/kling/v1/images/omni-image", [this](const Request& r) {
    if (strict) {
      auto body = body_object(r);
      if (!body) return bad_request("invalid json");
      static const std::set<std::string> aspects = {"16:9", "9:16", "1:1", "4:3", "3:4", "3:2", "2:3", "21:9"};
      static const std::set<std::string> resolutions = {"1k", "2k", "4k"};
      if (!has_text(*body, "model_name")) return bad_request("model_name is required");
      if (!has_text(*body, "prompt")) return bad_request("prompt is required");
      const auto* aspect = body->if_contains("aspect_ratio");
      // An absent aspect_ratio or resolution is fine, but one that is present must be in its list.
      // Resolutions are lower case here, so the "2K" that the Gemini and images routes take is
      // refused.
      if (aspect && !(aspect->is_string() && aspects.contains(std::string(aspect->as_string()))))
        return bad_request("aspect_ratio is invalid");
      const auto* resolution = body->if_contains("resolution");
      if (resolution && !(resolution->is_string() && resolutions.contains(std::string(resolution->as_string()))))
        return bad_request("resolution is invalid");
      if (const auto* list = body->if_contains("image_list")) {
        if (!list->is_array()) return bad_request("image_list is invalid");
        for (const auto& item : list->as_array()) {
          // An entry that is not an object gives a null image, so it is refused just like an
          // object without one.
          const auto* image = item.is_object() ? item.as_object().if_contains("image") : nullptr;
          if (!image || !image->is_string() || !common::base64_decode(image->as_string()))
            return bad_request("image_list.image must be Base64 without a data: prefix");
        }
      }
    }
    std::string id;
    {
      // Taken after the checks, so a refused request uses up no task number. The new id and its
      // zero poll count are stored under one lock, so two creations at once cannot share an id.
      // The first task is "task-1".
      std::lock_guard g(lock_);
      id = "task-" + std::to_string(++kling_tasks_);
      kling_polls_[id] = 0;
    }
    return json_answer(200, json::serialize(json::object{
                                {"code", 0},
                                {"message", "SUCCEED"},
                                {"data", json::object{{"task_id", id}, {"task_status", "submitted"}}}}));
  });
  // The trailing slash leaves exactly the task id after the prefix is cut off.
  on_prefix("GET", "/kling/v1/images/omni-image/", [this](const Request& r) {
    const std::string id = path_of(r.target).substr(std::string("/kling/v1/images/omni-image/").size());
    int polls = 0;
    {
      std::lock_guard g(lock_);
      auto it = kling_polls_.find(id);
      if (it == kling_polls_.end()) return json_answer(404, R"({"code":1201,"message":"task not found"})");
      // Counts this poll before reading, so the first one sees 1. The copy in `polls` lets the
      // answer be built after the lock is released.
      polls = ++it->second;
    }
    json::object data{{"task_id", id}};
    // With the default of 1, the first poll says "processing" and the second "succeed"; with 0 the
    // first already succeeds. Later polls of a finished task keep succeeding.
    if (polls <= kling_polls_until_done) {
      data["task_status"] = "processing";
    } else {
      data["task_status"] = "succeed";
      // The address falls under the /files/ prefix served below, which route answers without a
      // key, so a client can fetch the image from the address alone.
      data["task_result"] = json::object{
          {"images", json::array{json::object{{"index", 0}, {"url", file_url("kling-" + id + ".png")}}}}};
    }
    return json_answer(200, json::serialize(json::object{{"code", 0}, {"message", "SUCCEED"}, {"data", data}}));
  });

  // The name is not looked at: any path under /files/ gives the same picture, so nothing has to be
  // stored when a task finishes.
  on_prefix("GET", "/files/", [](const Request&) {
    Response res;
    res.headers = {{"Content-Type", "image/png"}};
    res.body = common::base64_decode(sample_png_base64()).value_or("");
    return res;
  });
}

}  // namespace fakes
