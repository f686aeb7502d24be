// Every vendor protocol the front end's adapters speak, carried by the real relay to the fake
// vendor in its strict mode: the bodies the adapters build are accepted, and what a vendor would
// refuse is refused with its kind of message.
#include "common/base64.hpp"
#include "common/http.hpp"
#include "fakes/vendor.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;

// Each test gets a new fixture object and so its own vendor: recorded requests and settings such
// as the poll count don't carry over from one test to the next.
class VendorProtocols : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    vendor.strict = true;
    use_relay(vendor.base_url(), vendor.key());
  }
  // relay_fetch; answers {status, body}.
  std::pair<long, json::value> fetch(const std::string& method, const std::string& path, json::object extra = {}) {
    json::object args{{"method", method}, {"path", path}};
    // Entries in `extra` are written last, so one named "method" or "path" would replace the
    // argument.
    for (auto& [k, v] : extra) args[k] = v;
    auto a = call("relay_fetch", std::move(args));
    EXPECT_TRUE(a) << (a ? "" : a.error());
    // Only a failed relay call ends here; a refusal by the vendor comes back as an ordinary status
    // such as 401 or 404. Status 0 matches none of the expected ones, and message() on the null
    // body throws.
    if (!a) return {0, nullptr};
    boost::system::error_code ec;
    json::value body = json::parse(a->at("bodyText").as_string(), ec);
    // A body that isn't JSON is handed back as a plain string instead of throwing, so the status
    // can still be checked.
    if (ec) body = a->at("bodyText");
    return {static_cast<long>(a->at("status").as_int64()), body};
  }
  std::pair<long, json::value> post(const std::string& path, json::value body) {
    return fetch("POST", path, {{"body", std::move(body)}});
  }
  // Works for all the protocols here, since the vendor's chat, Gemini, image and Kling refusals
  // all carry their text in error.message. Throws if the body has no such member.
  static std::string message(const json::value& body) {
    return std::string(body.at("error").at("message").as_string());
  }
  // The data texts of one relay_stream, or the error message.
  std::vector<std::string> stream(std::uint64_t channel, const std::string& path, json::value body) {
    start_stream(channel, {{"requestId", "s-" + std::to_string(channel)}, {"method", "POST"}, {"path", path}, {"body", body}});
    std::vector<std::string> out;
    // Each round waits for one more recorded entry and stops when the newest is the "answer:" line
    // or the wait gives up. The bound of 200 keeps an endless stream from hanging the test.
    for (std::size_t n = 1; n < 200; ++n) {
      if (!recorder->wait_for(channel, n)) break;
      auto seen = recorder->of(channel);
      if (seen.back().starts_with("answer:")) break;
    }
    // Reads the recording again from the start, now that it is complete. The "answer:" lines are
    // skipped before parsing because they aren't JSON, and entries of other types than data and
    // error are dropped.
    for (const auto& entry : recorder->of(channel)) {
      if (entry.starts_with("answer:")) continue;
      json::value m = json::parse(entry);
      if (m.at("type") == "data") out.emplace_back(m.at("data").as_string());
      // The prefix lets a caller tell a failed stream from one whose data happens to hold the same
      // text.
      if (m.at("type") == "error") out.push_back("error:" + std::string(m.at("message").as_string()));
    }
    return out;
  }
  fakes::FakeVendor vendor;
};

TEST_F(VendorProtocols, ChatCompletions) {
  auto [status, body] = post("/chat/completions", json::parse(R"({"model":"gpt-5.5","messages":[
      {"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"hi"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}],"temperature":0.7,"max_tokens":8192})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.at("choices").at(0).at("message").at("content"), "你好！");

  // The refusals each leave out one thing: the messages, then the model, then the tool_call_id of
  // a tool message.
  EXPECT_EQ(message(post("/chat/completions", {{"model", "m"}}).second), "'messages' must contain at least one message");
  EXPECT_EQ(message(post("/chat/completions", json::parse(R"({"messages":[{"role":"user","content":"x"}]})")).second),
            "you must provide a model parameter");
  EXPECT_EQ(message(post("/chat/completions", json::parse(R"({"model":"m","messages":[{"role":"tool","content":"x"}]})")).second),
            "'tool_call_id' is required for tool messages");

  auto events = stream(1, "/chat/completions", json::parse(R"({"model":"m","stream":true,
      "stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})"));
  // Three JSON chunks and the closing marker. "[DONE]" is not JSON, so it must be compared as text
  // and not parsed.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), "[DONE]");
}

TEST_F(VendorProtocols, GeminiThroughARelayAddressEndingInV1) {
  // The relay drops the base's "/v1" for /v1beta paths; the vendor sees the Gemini path itself.
  auto [status, body] = post("/v1beta/models/gemini-3.7-flash:generateContent", json::parse(R"({
      "contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"AAAA"}},{"text":"hi"}]}],
      "generationConfig":{"thinkingConfig":{"includeThoughts":false,"thinkingLevel":"low"}}})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.at("candidates").at(0).at("content").at("parts").at(0).at("text"), "你好！");
  // The recorded target shows what really reached the vendor: the path as given, with no "/v1"
  // left in front of it.
  EXPECT_EQ(vendor.requests().back().target, "/v1beta/models/gemini-3.7-flash:generateContent");

  auto image = post("/v1beta/models/gemini-3.1-flash-image-preview:generateContent", json::parse(R"({
      "contents":[{"role":"user","parts":[{"text":"a cat"}]}],
      "generationConfig":{"responseModalities":["TEXT","IMAGE"],"imageConfig":{"aspectRatio":"16:9","imageSize":"2K"},
                          "thinkingConfig":{"thinkingLevel":"HIGH"}}})"));
  EXPECT_EQ(image.first, 200);
  // The picture is in the second part of the answer, index 1, so an adapter that reads only the
  // first part would miss it.
  EXPECT_EQ(image.second.at("candidates").at(0).at("content").at("parts").at(1).at("inlineData").at("data"),
            fakes::FakeVendor::sample_png_base64().c_str());

  // Looks at the message only, not the status. Each body below is meant to be wrong in a single
  // place, so the text shows which check refused it.
  auto refused = [&](const char* body) { return message(post("/v1beta/models/g:generateContent", json::parse(body)).second); };
  EXPECT_EQ(refused(R"({"contents":[]})"), "contents is required");
  EXPECT_EQ(refused(R"({"contents":[{"role":"assistant","parts":[{"text":"x"}]}]})"), "Please use a valid role: user, model.");
  EXPECT_EQ(refused(R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"data:image/png;base64,AA"}}]}]})"),
            "Base64 decoding failed for inline data");
  EXPECT_EQ(refused(R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],
      "generationConfig":{"imageConfig":{"aspectRatio":"5:3","imageSize":"2K"}}})"), "Unsupported aspect ratio");
  // Sizes are case-sensitive here: "2K" passed above, "2k" is refused. Kling's "resolution" is the
  // other way round and is sent as "2k".
  EXPECT_EQ(refused(R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],
      "generationConfig":{"imageConfig":{"aspectRatio":"1:1","imageSize":"2k"}}})"), "Unsupported image size");
}

TEST_F(VendorProtocols, GeminiStreamsOnlyAsServerSentEvents) {
  // Used for both streams below, so the query string is the only difference between them. It
  // spells the image part inline_data, where the test above uses inlineData; the vendor takes
  // both.
  const char* body = R"({"contents":[
      {"role":"user","parts":[{"text":"hi"},{"inline_data":{"mime_type":"image/png","data":"AAAA"}}]},
      {"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"result":"ok"}}}]}],
      "generationConfig":{"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"high"}}})";
  auto events = stream(1, "/v1beta/models/gemini-3.7-flash:streamGenerateContent?alt=sse", json::parse(body));
  // Gemini streams have no closing marker like "[DONE]": the last event is itself JSON and carries
  // both the finish reason and the final piece of text.
  ASSERT_EQ(events.size(), 3u);
  auto last = json::parse(events.back());
  EXPECT_EQ(last.at("candidates").at(0).at("finishReason"), "STOP");
  EXPECT_EQ(last.at("candidates").at(0).at("content").at("parts").at(0).at("text"), "！");
  EXPECT_EQ(vendor.requests().back().target, "/v1beta/models/gemini-3.7-flash:streamGenerateContent?alt=sse");

  // A channel of its own keeps these entries apart from those of the first stream.
  auto refused = stream(2, "/v1beta/models/gemini-3.7-flash:streamGenerateContent", json::parse(body));
  ASSERT_EQ(refused.size(), 1u);
  // A search and not an equality, since stream() may have put its "error:" prefix in front of the
  // message.
  EXPECT_NE(refused[0].find("alt=sse"), std::string::npos);
}

TEST_F(VendorProtocols, ImageGenerations) {
  // Returns whatever the vendor answers, so the refused bodies further down go through it as well.
  auto ok = [&](const char* body) { return post("/images/generations", json::parse(body)); };
  auto [status, body] = ok(R"({"model":"qwen-image-3.0","prompt":"p","n":1,"size":"2720x1536","watermark":false,
      "prompt_extend":true,"image":["data:image/png;base64,AAAA","data:image/jpeg;base64,BBBB"]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.at("data").at(0).at("b64_json"), fakes::FakeVendor::sample_png_base64().c_str());
  // The accepted sizes come in three forms: "2720x1536", "5456*3072" with an asterisk, and the
  // word "auto".
  EXPECT_EQ(ok(R"({"model":"wan2.7-image-pro","prompt":"p","n":1,"size":"5456*3072","watermark":false})").first, 200);
  EXPECT_EQ(ok(R"({"model":"gpt-image-2","prompt":"p","n":1,"size":"auto","background":"opaque","moderation":"low"})").first, 200);

  EXPECT_EQ(message(ok(R"({"model":"m","n":1,"size":"1024x1024"})").second), "'prompt' is a required property");
  EXPECT_EQ(message(ok(R"({"model":"m","prompt":"p","size":"big"})").second), "Invalid value for 'size'");
  // Bare Base64 is refused here, while Kling's image_list wants exactly that and refuses a data
  // URL.
  EXPECT_EQ(message(ok(R"({"model":"m","prompt":"p","image":"AAAA"})").second),
            "Invalid image: expected a data URL or a list of them");
  EXPECT_EQ(message(ok(R"({"model":"m","prompt":"p","n":0})").second), "'n' must be a positive integer");
}

TEST_F(VendorProtocols, ImageEditsNeedTheirParts) {
  auto file = [](const char* name, const char* type) {
    // "AAAA" decodes to three bytes that are no real image. The vendor accepts them all the same,
    // so it is the declared type that decides, as the octet-stream case below shows.
    return json::object{{"field", "image"}, {"filename", name}, {"mimeType", type}, {"contentsBase64", "AAAA"}};
  };
  // "n" is a string because form fields are text; the JSON routes take it as a number.
  json::object fields{{"model", "gpt-image-2"}, {"prompt", "p"}, {"n", "1"}, {"size", "1248x832"}, {"background", "opaque"}};
  auto form = [&](json::object f, json::array files) { return json::object{{"form", {{"fields", f}, {"files", files}}}}; };

  auto [status, body] = fetch("POST", "/images/edits", form(fields, {file("image-0.jpg", "image/jpeg"), file("image-1.png", "image/png")}));
  EXPECT_EQ(status, 200);
  // Two files went in with "n" at 1, and the answer holds two entries.
  EXPECT_EQ(body.at("data").as_array().size(), 2u);

  EXPECT_EQ(message(fetch("POST", "/images/edits", form(fields, {})).second), "'image' is a required property");
  // A copy, so that the octet-stream case below still sends a prompt and fails for its file type
  // alone.
  json::object no_prompt = fields;
  no_prompt.erase("prompt");
  EXPECT_EQ(message(fetch("POST", "/images/edits", form(no_prompt, {file("image-0.png", "image/png")})).second),
            "'prompt' is a required property");
  EXPECT_EQ(message(fetch("POST", "/images/edits", form(fields, {file("image-0.bin", "application/octet-stream")})).second),
            "Invalid file type for 'image'");
}

TEST_F(VendorProtocols, KlingCreateThenPollUntilTheImageAddress) {
  // With 2, the first two polls answer "processing" and the third "succeed".
  vendor.kling_polls_until_done = 2;
  auto created = post("/kling/v1/images/omni-image", json::parse(R"({"model_name":"kling-v3-omni","prompt":"p","n":1,
      "aspect_ratio":"1:1","resolution":"2k","callback_url":"","image_list":[{"image":"AAAA"}]})"));
  // Must stop the test on failure: the task id is read from this body next, and every later step
  // needs it.
  ASSERT_EQ(created.first, 200);
  EXPECT_EQ(vendor.requests().back().target, "/kling/v1/images/omni-image");  // "/v1" of the base dropped
  std::string id(created.second.at("data").at("task_id").as_string());

  // Each call is one request and moves the task on by one poll, so the number and order of the
  // calls below matter.
  auto poll = [&] { return fetch("GET", "/kling/v1/images/omni-image/" + id).second.at("data"); };
  EXPECT_EQ(poll().at("task_status"), "processing");
  EXPECT_EQ(poll().at("task_status"), "processing");
  auto done = poll();
  EXPECT_EQ(done.at("task_status"), "succeed");
  std::string url(done.at("task_result").at("images").at(0).at("url").as_string());
  EXPECT_EQ(url, vendor.file_url("kling-" + id + ".png"));

  // The result address is public: fetched without the key, it is the sample PNG.
  common::HttpClient client{common::HttpClientOptions{}};
  common::HttpRequest request;
  request.url = url;
  // Goes straight to the vendor and not through the relay, which would add the key.
  auto got = client.send(request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, common::base64_decode(fakes::FakeVendor::sample_png_base64()).value());

  // An unknown task is an HTTP 404, not a task with a failed status.
  EXPECT_EQ(fetch("GET", "/kling/v1/images/omni-image/task-404").first, 404);
  EXPECT_EQ(message(post("/kling/v1/images/omni-image", json::parse(R"({"model_name":"k","prompt":"p",
      "image_list":[{"image":"data:image/png;base64,AAAA"}]})")).second),
            "image_list.image must be Base64 without a data: prefix");
  EXPECT_EQ(message(post("/kling/v1/images/omni-image", json::parse(R"({"model_name":"k","prompt":"p","aspect_ratio":"5:4"})")).second),
            "aspect_ratio is invalid");
}

TEST_F(VendorProtocols, EveryRouteButFilesNeedsTheKey) {
  // Replaces the good key from SetUp, so the requests below reach the vendor with one it doesn't
  // know.
  use_relay(vendor.base_url(), "sk-wrong-key-000000");
  EXPECT_EQ(post("/images/generations", {{"model", "m"}, {"prompt", "p"}}).first, 401);
  // With a good key, empty contents would be refused as "contents is required". Getting 401 shows
  // that the key is checked before the body.
  EXPECT_EQ(post("/v1beta/models/g:generateContent", {{"contents", json::array{}}}).first, 401);
  // No task was created in this test, so the 401 in place of a 404 shows the key is also checked
  // before the task is looked up.
  EXPECT_EQ(fetch("GET", "/kling/v1/images/omni-image/task-1").first, 401);
}

}  // namespace
