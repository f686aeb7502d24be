// relay_fetch against a fake vendor on 127.0.0.1.
#include "common/base64.hpp"
#include "fakes/vendor.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;

// Each test starts with the fake vendor saved as the relay, together with the key that the vendor
// accepts. A test that needs another address or key calls use_relay again.
class RelayFetch : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    use_relay(vendor.base_url(), vendor.key());
  }
  // The request that most tests send. The path has no /v1, because that belongs to the base
  // address.
  json::object chat_args() {
    return {{"method", "POST"}, {"path", "/chat/completions"}, {"body", {{"model", "m"}, {"temperature", 0.5}}}};
  }
  // A client like the shared one, with a short time-out for the whole exchange.
  void short_timeout(std::chrono::milliseconds total) {
    // Everything but the total time keeps its default. The new client takes the place of the one
    // relay_fetch uses, so calls made before this are not affected.
    common::HttpClientOptions o;
    o.total_timeout = total;
    relay::set_fetch_client(std::make_shared<const common::HttpClient>(o));
  }
  // A new vendor for each test, constructed before SetUp asks for its address, so request counts
  // start from zero.
  fakes::FakeVendor vendor;
};

TEST_F(RelayFetch, SendsJsonWithTheStoredKeyAndAnswersStatusAndBody) {
  auto a = call("relay_fetch", chat_args());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 200);
  // bodyText is a string holding the vendor's answer as it came, so it has to be parsed once more
  // to look inside.
  auto answer = json::parse(a->at("bodyText").as_string());
  EXPECT_EQ(answer.at("choices").at(0).at("message").at("content"), "你好！");
  auto seen = vendor.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + vendor.key());
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Compared as parsed values, so the spelling of the number 0.5 does not matter. The check after
  // it makes sure the body is sent on a single line.
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"model":"m","temperature":0.5})"));
  EXPECT_EQ(seen[0].body.find('\n'), std::string::npos);
  // The one-shot relay writes nothing to the log, and the key never reaches it.
  EXPECT_EQ(log_text().find(vendor.key()), std::string::npos);
}

// A path without a leading slash is joined with one: "models" becomes /v1/models.
TEST_F(RelayFetch, MethodsAndPaths) {
  auto a = call("relay_fetch", {{"method", "GET"}, {"path", "models"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 200);
  EXPECT_EQ(vendor.requests().back().target, "/v1/models");
  EXPECT_EQ(vendor.requests().back().body, "");
  // Tokens go out exactly as given.
  vendor.on("patch", "/v1/x", [](const fakes::Request&) { return fakes::FakeVendor::json_answer(200, "{}"); });
  EXPECT_EQ(text(call("relay_fetch", {{"method", "patch"}, {"path", "/x"}})), R"(ok:{"status":200,"bodyText":"{}"})");
  // A method must be an HTTP token. Blanks, line breaks and parentheses are not allowed in one,
  // and a line break would otherwise let the method carry a header of its own.
  for (const char* bad : {"", "PO ST", "GET\r\nX: y", "(GET)"})
    EXPECT_EQ(text(call("relay_fetch", {{"method", bad}, {"path", "/x"}})), "不支持的 HTTP 方法") << bad;
  // Only the GET and the patch request arrived; the four refused methods sent nothing.
  EXPECT_EQ(vendor.requests().size(), 2u);
}

// A status is the vendor's answer and is passed on, even where it says to try later, as 429 and
// 503 do. Seven statuses must therefore make exactly seven requests.
TEST_F(RelayFetch, ErrorStatusesAreAnswersAndNeverRetried) {
  for (int status : {400, 401, 404, 429, 500, 502, 503}) {
    // The prepared answer is used up by one request. A retry would get the normal answer with
    // status 200, so the status check would notice it too.
    vendor.next("POST", "/v1/chat/completions", fakes::FakeVendor::json_answer(status, R"({"error":"busy"})"));
    auto a = call("relay_fetch", chat_args());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->at("status"), status);
    EXPECT_EQ(a->at("bodyText"), R"({"error":"busy"})");
  }
  EXPECT_EQ(vendor.count("POST", "/v1/chat/completions"), 7u);
}

TEST_F(RelayFetch, WrongKeyGets401WithItsBody) {
  use_relay(vendor.base_url(), "sk-wrong-key-000000");
  auto a = call("relay_fetch", chat_args());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 401);
  EXPECT_NE(std::string(a->at("bodyText").as_string()).find("Incorrect API key provided"), std::string::npos);
}

TEST_F(RelayFetch, AnErrorBodyNeverShowsTheKey) {
  use_relay(vendor.base_url(), "rk-live-SECRET-123456");
  vendor.on("POST", "/v1/echo", [](const fakes::Request& r) {
    return fakes::FakeVendor::json_answer(401, "{\"error\":\"bad key " + r.header("authorization").substr(7) + "\"}");
  });
  // The fake rejects this key, so answer with the echo by hand.
  auto echo = [](const fakes::Request& r) {
    // Cuts off "Bearer " with its blank, seven characters, so that the answer contains the bare
    // key.
    return fakes::FakeVendor::json_answer(401, "{\"error\":\"bad key " + r.header("authorization").substr(7) + "\"}");
  };
  fakes::HttpServer echoing(echo);
  use_relay(echoing.url(), "rk-live-SECRET-123456");
  // The key that the server sent back is replaced by *** before the body is handed on; the text
  // around it stays.
  EXPECT_EQ(text(call("relay_fetch", chat_args())), R"(ok:{"status":401,"bodyText":"{\"error\":\"bad key ***\"}"})");
}

// Each of the two bytes that are not valid UTF-8 is replaced by U+FFFD, which takes three bytes,
// so the text handed on is longer than the one received.
TEST_F(RelayFetch, InvalidUtf8IsReplaced) {
  vendor.next("POST", "/v1/chat/completions", fakes::FakeVendor::json_answer(200, "ok \xff\xfe end"));
  auto a = call("relay_fetch", chat_args());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("bodyText"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(RelayFetch, MultipartForm) {
  // The fields are deliberately given out of order. The files cover the trimming of the type, a
  // blank type that becomes application/octet-stream, blanks around the Base64 text, and contents
  // that begin with a zero byte.
  json::object form = {
      {"fields", {{"prompt", "一只猫"}, {"model", "gpt-image-1"}, {"n", "1"}}},
      {"files", json::array{
                    json::object{{"field", "image[]"}, {"filename", "a.png"}, {"mimeType", " image/png "}, {"contentsBase64", common::base64_encode("PNG-A")}},
                    json::object{{"field", "image[]"}, {"filename", "参考.bin"}, {"mimeType", "  "}, {"contentsBase64", " " + common::base64_encode(std::string("\0\1\2", 3)) + "\n"}},
                }}};
  auto a = call("relay_fetch", {{"method", "POST"}, {"path", "/images/edits"}, {"form", form}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 200);
  EXPECT_EQ(json::parse(a->at("bodyText").as_string()).at("data").as_array().size(), 2u);
  auto parts = fakes::parse_multipart(vendor.requests().back());
  // Three fields and two files.
  ASSERT_EQ(parts.size(), 5u);
  // Fields in ascending order of their names, then the files in the order given.
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[1].name, "n");
  EXPECT_EQ(parts[2].name, "prompt");
  EXPECT_EQ(parts[2].data, "一只猫");
  // A plain field has no file name at all, which is different from an empty one.
  EXPECT_FALSE(parts[2].filename);
  EXPECT_EQ(parts[3].name, "image[]");
  EXPECT_EQ(parts[3].filename, "a.png");
  EXPECT_EQ(parts[3].content_type, "image/png");
  EXPECT_EQ(parts[3].data, "PNG-A");
  EXPECT_EQ(parts[4].filename, "参考.bin");
  EXPECT_EQ(parts[4].content_type, "application/octet-stream");
  EXPECT_EQ(parts[4].data, std::string("\0\1\2", 3));
  EXPECT_EQ(vendor.requests().back().header("authorization"), "Bearer " + vendor.key());
}

// Refusals that must come before anything is sent, which the request count of zero confirms for
// the first three kinds.
TEST_F(RelayFetch, FormRefusals) {
  auto file = [](std::string b64, std::string mime = "image/png") {
    return json::object{{"field", "image"}, {"filename", "a.png"}, {"mimeType", mime}, {"contentsBase64", b64}};
  };
  // Sends the files with an empty set of fields and lays the extra arguments over the rest, so a
  // test can add to the arguments or replace them.
  auto send = [&](json::array files, json::object extra = {}) {
    json::object args = {{"method", "POST"}, {"path", "/images/edits"}, {"form", {{"fields", json::object{}}, {"files", files}}}};
    for (auto& kv : extra) args[kv.key()] = kv.value();
    return text(call("relay_fetch", args));
  };
  EXPECT_EQ(send({}, {{"body", {{"a", 1}}}}), "不能同时发送 JSON 和表单");
  // In order: a control character, a missing "=" at the end, an "=" in the middle, too many of
  // them, a blank inside, and the URL alphabet with "-" and "_". Blanks around the text are
  // accepted, as MultipartForm shows, but not within it.
  for (const char* bad : {"QUJD\x01", "QUJ", "QU=D", "QUJD====", "QU JD", "QUJD-_=="})
    EXPECT_EQ(send({file(bad)}), "表单图片不是合法的 base64") << bad;
  // The line break would start a header of its own in the part, so the type is refused and not
  // sent. A result of 0 from rfind means that the message starts with this text.
  EXPECT_EQ(send({file("QUJD", "image/png\r\nX-Injected: 1")}).rfind("无法识别的文件类型", 0), 0u);
  EXPECT_EQ(vendor.requests().size(), 0u);
  // The bridge's own argument errors.
  EXPECT_EQ(text(call("relay_fetch", {{"method", "POST"}, {"path", "/x"}, {"form", {{"files", json::array{}}}}})),
            "invalid args `form` for command `relay_fetch`: missing field `fields`");
  EXPECT_EQ(send({json::object{{"field", "f"}, {"filename", "a"}, {"mimeType", ""}}}),
            "invalid args `form` for command `relay_fetch`: missing field `contentsBase64`");
}

TEST_F(RelayFetch, FilesUpTo50MiBTogether) {
  const std::size_t half = relay::kMaxFormFileBytes / 2;
  // Works by doubling: "YWFh" is "aaa", and the text is appended to itself until all whole groups
  // of three are there. The remainder gets its padded ending. For n = 5 there is one whole group
  // and two letters left, giving "YWFhYWE=".
  auto encoded_a = [](std::size_t n) {  // n letters "a" in Base64, built without encoding
    std::string out = "YWFh";
    const std::size_t whole = n / 3 * 4;
    while (out.size() < whole) out.append(out, 0, std::min(out.size(), whole - out.size()));
    // Needed for n below 3, where there is no whole group and the four letters put in at the start
    // must go again. For n = 0 the result is empty.
    out.resize(whole);
    if (n % 3 == 1) out += "YQ==";
    if (n % 3 == 2) out += "YWE=";
    return out;
  };
  // Calls the function directly with a request structure, without packing texts of this size into
  // command arguments.
  auto request = [&](std::size_t first, std::size_t second) {
    relay::FetchRequest r;
    r.method = "POST";
    r.path = "/images/edits";
    relay::FormBody form;
    form.files.push_back({"image", "a.png", "image/png", encoded_a(first)});
    form.files.push_back({"image", "b.png", "image/png", encoded_a(second)});
    r.form = std::move(form);
    return r;
  };
  // Both pairs are one byte over the limit, once as the sum of two files and once through a single
  // file. The bytes counted are the decoded ones, which are fewer than the Base64 letters.
  for (auto [first, second] : {std::pair{std::size_t{1}, relay::kMaxFormFileBytes}, std::pair{std::size_t{0}, relay::kMaxFormFileBytes + 1}}) {
    auto over = relay::relay_fetch(request(first, second));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "参考图总体积超过 50MB 上限");
  }
  EXPECT_EQ(vendor.requests().size(), 0u);
  // Two equal halves reach the limit exactly and must pass, so the limit itself is allowed. The
  // size check below relies on the limit being an even number.
  auto exact = relay::relay_fetch(request(half, half));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->status, 200);
  auto parts = fakes::parse_multipart(vendor.requests().back());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data.size() + parts[1].data.size(), relay::kMaxFormFileBytes);
}

// --- retries ---

TEST_F(RelayFetch, ATransportFailureOfTheFirstAttemptIsTriedOnceMore) {
  // The connection is dropped without an answer. Just one such answer is queued, so the second
  // attempt gets the normal one.
  fakes::Response dropped;
  dropped.drop = true;
  vendor.next("POST", "/v1/chat/completions", dropped);
  auto a = call("relay_fetch", chat_args());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 200);
  EXPECT_EQ(vendor.count("POST", "/v1/chat/completions"), 2u);
}

// The second attempt sends the very bytes of the first, however large the body and whether it is
// JSON or a form: both go out from the one copy the call holds.
TEST_F(RelayFetch, ARetriedUploadSendsTheSameBytes) {
  // Bytes of every value, more than libcurl reads from a part at a time.
  std::string bytes(300 * 1024 + 7, '\0');
  // The factor 131 runs through all byte values, and the slowly growing i / 977 shifts the
  // pattern, so it does not repeat every 256 bytes. A block that was skipped or sent twice would
  // therefore show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  const json::object big_json = {{"model", "m"}, {"prompt", std::string(200 * 1024, 'p') + "一只猫"}};
  struct Row {
    const char* name;
    const char* path;  // on the vendor
    json::object args;
  };
  const Row rows[] = {
      {"plain body", "/v1/chat/completions", {{"method", "POST"}, {"path", "/chat/completions"}, {"body", big_json}}},
      {"multipart form",
       "/v1/images/edits",
       {{"method", "POST"},
        {"path", "/images/edits"},
        {"form",
         {{"fields", {{"model", "gpt-image-1"}, {"prompt", "一只猫"}}},
          {"files", json::array{json::object{{"field", "image[]"}, {"filename", "a.png"}, {"mimeType", "image/png"},
                                             {"contentsBase64", common::base64_encode(bytes)}},
                                json::object{{"field", "image[]"}, {"filename", "b.png"}, {"mimeType", "image/png"},
                                             {"contentsBase64", common::base64_encode(bytes.substr(1000))}}}}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes::Response dropped;
    dropped.drop = true;
    vendor.next("POST", row.path, dropped);
    // Queuing an answer makes no request, so this counts only what the earlier rows sent. The two
    // attempts of this row are the next two entries.
    const std::size_t before = vendor.requests().size();
    auto a = call("relay_fetch", row.args);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->at("status"), 200);
    // A copy of the log that has to live as long as the two references into it.
    const auto seen = vendor.requests();
    ASSERT_EQ(seen.size(), before + 2);
    const fakes::Request& first = seen[before];
    const fakes::Request& second = seen[before + 1];
    // The plain body is compared byte by byte with the serialized JSON; the rest of the loop is
    // for the form.
    if (row.args.contains("body")) {
      EXPECT_EQ(first.body, json::serialize(big_json));
      EXPECT_EQ(second.body, first.body);
      continue;
    }
    // Describes each part as name, file name, type and data. The boundary between the parts is
    // left out of the comparison, and "-" marks a field without a file name.
    auto parts = [](const fakes::Request& r) {
      std::vector<std::string> out;
      for (const auto& p : fakes::parse_multipart(r))
        out.push_back(p.name + "|" + p.filename.value_or("-") + "|" + p.content_type + "|" + p.data);
      return out;
    };
    // Plain fields have no type either, hence the empty place before their data.
    const std::vector<std::string> expected = {
        "model|-||gpt-image-1", "prompt|-||一只猫", "image[]|a.png|image/png|" + bytes,
        "image[]|b.png|image/png|" + bytes.substr(1000)};
    EXPECT_EQ(parts(first), expected);
    EXPECT_EQ(parts(second), expected);
  }
}

TEST_F(RelayFetch, TheSecondFailureIsFinal) {
  fakes::Response dropped;
  dropped.drop = true;
  vendor.next("POST", "/v1/chat/completions", dropped);
  vendor.next("POST", "/v1/chat/completions", dropped);
  // This answer would turn a third attempt into a success. The call has to fail with it still
  // unused.
  vendor.next("POST", "/v1/chat/completions", fakes::FakeVendor::json_answer(200, "{}"));
  auto a = call("relay_fetch", chat_args());
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().empty());
  EXPECT_EQ(vendor.count("POST", "/v1/chat/completions"), 2u);
}

// Running out of time counts as a transport failure: one hang is made good by the second attempt,
// and two in a row end in the time-out message.
TEST_F(RelayFetch, ATimeOutIsRetried) {
  // Long enough for the answered retry on a busy machine; each hang costs it once.
  short_timeout(std::chrono::milliseconds(1000));
  fakes::Response hang;
  hang.hang = true;
  vendor.next("POST", "/v1/chat/completions", hang);
  auto a = call("relay_fetch", chat_args());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("status"), 200);
  EXPECT_EQ(vendor.count("POST", "/v1/chat/completions"), 2u);

  // One hang for each attempt, so this call lasts about two seconds.
  vendor.next("POST", "/v1/chat/completions", hang);
  vendor.next("POST", "/v1/chat/completions", hang);
  auto timed_out = call("relay_fetch", chat_args());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("中转站长时间没有响应（超时）")) << timed_out.error();
}

TEST_F(RelayFetch, NoRetryOnceTheHeadArrived) {
  // The status and the headers arrive together with a first piece of the body, and then the
  // connection is cut. From then on the vendor has begun to answer, so the failure is reported and
  // the request is not sent again.
  fakes::Response cut = fakes::FakeVendor::sse({"{\"partial\":"});
  cut.after_chunks = fakes::Response::After::Cut;
  vendor.next("POST", "/v1/chat/completions", cut);
  auto a = call("relay_fetch", chat_args());
  ASSERT_FALSE(a);
  EXPECT_EQ(vendor.count("POST", "/v1/chat/completions"), 1u);
  EXPECT_FALSE(a.error().empty());
}

TEST_F(RelayFetch, ConnectionRefused) {
  // The port has no listener, so both the first attempt and any retry fail to connect.
  use_relay("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1", vendor.key());
  auto a = call("relay_fetch", chat_args());
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("连不上中转站")) << a.error();
  EXPECT_EQ(a.error().find(vendor.key()), std::string::npos);
}

// Both channels have a server of their own here, so a request or a key that went to the wrong one
// would be noticed.
TEST_F(RelayFetch, DirectChannelUsesTheDeepSeekAddressAndKey) {
  fakes::FakeVendor deepseek("ds-direct-key-0001");
  deepseek.on("POST", "/chat/completions", [](const fakes::Request&) { return fakes::FakeVendor::json_answer(200, "{\"direct\":true}"); });
  // This variable replaces the address of the direct channel. The origin has no /v1, so the path
  // is asked for right at the root of the server.
  setenv("QUILLOMER_TEST_DEEPSEEK_BASE_URL", deepseek.origin().c_str(), 1);
  ASSERT_TRUE(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", deepseek.key()}, {"clearKey", false}}));
  auto a = call("relay_fetch", {{"method", "POST"}, {"path", "/chat/completions"}, {"body", {{"m", 1}}}, {"channel", "deepseek"}});
  EXPECT_EQ(text(a), R"(ok:{"status":200,"bodyText":"{\"direct\":true}"})");
  EXPECT_EQ(deepseek.requests().at(0).header("authorization"), "Bearer ds-direct-key-0001");
  // The relay's vendor must not have seen the direct request.
  EXPECT_EQ(vendor.requests().size(), 0u);
  // A connect failure names the direct channel.
  setenv("QUILLOMER_TEST_DEEPSEEK_BASE_URL", ("http://127.0.0.1:" + std::to_string(fakes::closed_port())).c_str(), 1);
  auto refused = call("relay_fetch", {{"method", "POST"}, {"path", "/chat/completions"}, {"channel", "deepseek"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上DeepSeek 官方")) << refused.error();
}

TEST_F(RelayFetch, TheKeyNeverFollowsARedirectToAnotherHost) {
  // Takes any request and answers 200, so the log alone shows whether a key came along.
  fakes::HttpServer elsewhere([](const fakes::Request&) { return fakes::Response{200, {}, "{}"}; });
  const std::vector<std::string> targets = {
      elsewhere.url("/landing"),                                                       // another port
      "http://localhost:" + std::to_string(elsewhere.port()) + "/landing",             // another host name
  };
  // In both rounds the redirect is followed, as the status 200 shows, but the request arrives
  // without the Authorization header. A different port is enough to count as another place.
  for (const auto& target : targets) {
    // Status 307 keeps the method and the body, so the redirected request is again a POST.
    vendor.next("POST", "/v1/chat/completions", fakes::Response{307, {{"Location", target}}, ""});
    auto a = call("relay_fetch", chat_args());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->at("status"), 200);
    // The log holds the requests of both rounds, so the newest entry is the one for this target.
    auto seen = elsewhere.requests();
    ASSERT_FALSE(seen.empty()) << target;
    EXPECT_EQ(seen.back().header("authorization"), "") << target;
  }
  // Within the same origin the key goes along.
  vendor.next("POST", "/v1/chat/completions", fakes::Response{307, {{"Location", "/v1/models"}}, ""});
  // Registered for POST, because the redirected request keeps its method.
  vendor.on("POST", "/v1/models", [](const fakes::Request&) { return fakes::FakeVendor::json_answer(200, "{}"); });
  auto same = call("relay_fetch", chat_args());
  ASSERT_TRUE(same);
  // The vendor answers 401 to a wrong key, so the status 200 here goes with a request that still
  // carried the right one.
  EXPECT_EQ(same->at("status"), 200);
  EXPECT_EQ(vendor.requests().back().target, "/v1/models");
}

}  // namespace
