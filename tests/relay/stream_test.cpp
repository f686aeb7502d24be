// relay_stream against a fake vendor on 127.0.0.1: the exact message sequence the page sees,
// with the command's answer last.
#include "fakes/vendor.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;
using Seq = std::vector<std::string>;

// Compared byte for byte with the recorded messages, so key order and spacing inside these strings
// count.
const std::string kStatus200 = R"({"type":"status","status":200})";
const std::string kDone = R"({"type":"done"})";
const std::string kNull = "answer:null";

// Goes through the serializer so that quotes and line feeds in the text are escaped; the case that
// joins two data lines expects \n inside the JSON string, not a raw line feed.
std::string data(const std::string& text) { return json::serialize(json::object{{"type", "data"}, {"data", text}}); }

class RelayStream : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // The base SetUp has to come first: the relay settings written here belong to the data
    // directory it prepares.
    use_relay(vendor.base_url(), vendor.key());
  }
  // The body goes out as given. The tests change single members of the returned object (method,
  // channel) to leave the normal path.
  json::object args(const std::string& id, json::value body = {{"model", "m"}, {"stream", true}}) {
    return {{"requestId", id}, {"method", "POST"}, {"path", "/chat/completions"}, {"body", body}, {"channel", "relay"}};
  }
  // Runs one stream to its answer and returns what the page saw.
  Seq run(std::uint64_t channel, const std::string& id = "stream-1") {
    start_stream(channel, args(id));
    EXPECT_TRUE(wait_answer(channel));
    return recorder->of(channel);
  }
  // The answer is the last message, so the wait grows by one message at a time until the newest
  // one starts with "answer:". A stream that stops sending before that makes wait_for fail and
  // gives false; so does one with 999 messages and no answer.
  bool wait_answer(std::uint64_t channel) {
    for (std::size_t n = 1; n < 1000; ++n) {
      if (!recorder->wait_for(channel, n)) return false;
      auto seen = recorder->of(channel);
      if (!seen.empty() && seen.back().starts_with("answer:")) return true;
    }
    return false;
  }
  void short_read_timeout(std::chrono::milliseconds read) {
    common::HttpClientOptions o;
    // Without a total limit, the read time-out is the one left to end a silent stream, which is
    // what the stall test has to show.
    o.total_timeout.reset();
    o.read_timeout = read;
    relay::set_stream_client(std::make_shared<const common::HttpClient>(o));
  }
  fakes::FakeVendor vendor;
};

TEST_F(RelayStream, ChatStreamArrivesInOrderBeforeTheAnswer) {
  auto seen = run(1);
  Seq expected = {kStatus200};
  for (const auto& piece : vendor.stream_pieces) {
    std::string chunk = fakes::FakeVendor::chat_chunk(piece);
    // For "data: {}\n\n" (10 characters) this is substr(6, 2), which leaves "{}".
    expected.push_back(data(chunk.substr(6, chunk.size() - 8)));  // without "data: " and the blank line
  }
  // The vendor's own end marker is passed on as ordinary data; the done message after it comes
  // from the relay.
  expected.push_back(data("[DONE]"));
  expected.push_back(kDone);
  expected.push_back(kNull);
  EXPECT_EQ(seen, expected);

  auto request = vendor.requests().at(0);
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer " + vendor.key());
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // The members keep the order in which args() wrote them, model before stream.
  EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
  // The entry must be gone by the time the answer is seen, or a later cancel with this id would
  // find a finished stream.
  EXPECT_EQ(relay::stream_registry().size(), 0u);
}

struct ChunkCase {
  const char* name;
  std::vector<std::string> chunks;
  Seq data;
};

TEST_F(RelayStream, EventsAreCutAsTheyArrive) {
  // An event ends at a blank line, wherever the chunks were cut: "data: a\n" alone sends nothing
  // until the next chunk starts with "\n". Blocks without a data line send nothing, and data lines
  // of one event are joined with a line feed. One space after the colon is dropped, so "data:
  // indented" keeps its second.
  const ChunkCase cases[] = {
      {"blank line split across chunks", {"data: a\n", "\ndata: b\n\n"}, {"a", "b"}},
      {"two events in one chunk", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
      {"CR LF CR LF", {"data: a\r\n\r\n", "data: b\r\n", "\r\n"}, {"a", "b"}},
      {"comments and other fields", {": keep-alive\n\n", "event: ping\n\n", "id: 3\nevent: x\ndata: c\n\n"}, {"c"}},
      {"several data lines", {"data: line 1\ndata:line 2\ndata:  indented\n\n"}, {"line 1\nline 2\n indented"}},
      {"no final blank line", {"data: a\n\n", "data: last"}, {"a", "last"}},
      {"UTF-8 split inside a character", {"data: \xe4\xbd", "\xa0\xe5\xa5\xbd\n\n"}, {"你好"}},
  };
  // Each case records on a channel of its own, 101 onwards, while the request id is the same one
  // each time; that works because run() returns after the earlier stream has ended.
  std::uint64_t channel = 100;
  for (const auto& c : cases) {
    vendor.next("POST", "/v1/chat/completions", fakes::FakeVendor::sse(c.chunks, std::chrono::milliseconds(5)));
    Seq expected = {kStatus200};
    for (const auto& d : c.data) expected.push_back(data(d));
    expected.push_back(kDone);
    expected.push_back(kNull);
    EXPECT_EQ(run(++channel), expected) << c.name;
  }
}

TEST_F(RelayStream, ErrorStatusSendsTheRawBodyAndNoDone) {
  use_relay(vendor.base_url(), "sk-wrong-key-000000");
  auto seen = run(2);
  // Status, error and answer: the error message takes the place of the done message.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"({"type":"status","status":401})");
  EXPECT_EQ(json::parse(seen[1]).at("message").as_string(), fakes::FakeVendor::unauthorized().body);
  EXPECT_EQ(seen[2], kNull);
}

TEST_F(RelayStream, ErrorBodyNeverShowsTheKey) {
  // This server puts the Authorization header into its error body, so the key would reach the page
  // unless the relay replaced it with ***.
  fakes::HttpServer echoing([](const fakes::Request& r) {
    return fakes::Response{403, {}, "denied for " + r.header("authorization")};
  });
  use_relay(echoing.url(), "rk-live-SECRET-123456");
  auto seen = run(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], R"({"type":"error","message":"denied for Bearer ***"})");
}

TEST_F(RelayStream, AStallEndsWithTheReadTimeOut) {
  short_read_timeout(std::chrono::seconds(1));
  // One event, then silence: the read time-out, not a total one, ends the stream.
  auto stalled = fakes::FakeVendor::sse({"data: first\n\n"});
  // The connection stays open after the event, so neither an end of body nor a broken connection
  // can end the stream.
  stalled.after_chunks = fakes::Response::After::Stall;
  vendor.next("POST", "/v1/chat/completions", stalled);
  auto seen = run(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], kStatus200);
  EXPECT_EQ(seen[1], data("first"));
  auto message = std::string(json::parse(seen[2]).at("message").as_string());
  EXPECT_TRUE(message.starts_with("中转站长时间没有响应（超时）")) << message;
  EXPECT_EQ(seen[3], kNull);
}

TEST_F(RelayStream, ABodyCutShortIsAnError) {
  auto cut = fakes::FakeVendor::sse({"data: a\n\n"});
  // The body breaks off after a complete event. That event is still delivered, and then an error
  // follows instead of done, so the page can tell a broken answer from a finished one.
  cut.after_chunks = fakes::Response::After::Cut;
  vendor.next("POST", "/v1/chat/completions", cut);
  auto seen = run(5);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], data("a"));
  EXPECT_EQ(json::parse(seen[2]).at("type"), "error");
}

TEST_F(RelayStream, ConnectFailureIsAnErrorMessageWithoutStatus) {
  use_relay("http://127.0.0.1:" + std::to_string(fakes::closed_port()), vendor.key());
  auto seen = run(6);
  // No response head ever came, so there is no status to report and the error is the first
  // message.
  ASSERT_EQ(seen.size(), 2u);
  auto message = std::string(json::parse(seen[0]).at("message").as_string());
  EXPECT_TRUE(message.starts_with("连不上中转站")) << message;
  EXPECT_EQ(seen[1], kNull);
}

TEST_F(RelayStream, SetUpFailuresAnswerTheCommandAndSendNothing) {
  json::object bad_method = args("s");
  // A space cannot be part of an HTTP method, so the command refuses before it opens a connection.
  // The error text is the answer itself, with no message ahead of it.
  bad_method["method"] = "PO ST";
  start_stream(7, bad_method);
  ASSERT_TRUE(wait_answer(7));
  EXPECT_EQ(recorder->of(7), Seq{"answer:\"不支持的 HTTP 方法\""});

  // With the saved channel gone there is no base URL to send to, although use_relay ran in SetUp.
  std::filesystem::remove(data_dir() / "channel.json");
  start_stream(8, args("s"));
  ASSERT_TRUE(wait_answer(8));
  EXPECT_EQ(recorder->of(8), Seq{"answer:\"尚未配置 Base URL\""});
  EXPECT_EQ(vendor.requests().size(), 0u);
}

TEST_F(RelayStream, CancelDuringStreamingEndsWithDone) {
  auto stalled = fakes::FakeVendor::sse({"data: one\n\n"});
  stalled.after_chunks = fakes::Response::After::Stall;
  vendor.next("POST", "/v1/chat/completions", stalled);
  start_stream(9, args("stream-cancel"));
  // Two messages are the status and "one". Waiting for them puts the cancel in the middle of a
  // running stream, not ahead of it.
  ASSERT_TRUE(recorder->wait_for(9, 2));
  EXPECT_EQ(relay::stream_registry().size(), 1u);
  EXPECT_EQ(text(call("relay_stream_cancel", {{"requestId", "stream-cancel"}})), "ok:null");
  ASSERT_TRUE(wait_answer(9));
  EXPECT_EQ(recorder->of(9), (Seq{kStatus200, data("one"), kDone, kNull}));
  EXPECT_EQ(relay::stream_registry().size(), 0u);
}

TEST_F(RelayStream, CancelStopsFurtherData) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back("data: " + std::to_string(i) + "\n\n");
  vendor.next("POST", "/v1/chat/completions", fakes::FakeVendor::sse(chunks, std::chrono::milliseconds(50)));
  start_stream(10, args("stream-slow"));
  // Three messages are the status, "0" and "1", so about 38 of the 40 events are still to come
  // when the cancel is sent.
  ASSERT_TRUE(recorder->wait_for(10, 3));
  ASSERT_TRUE(call("relay_stream_cancel", {{"requestId", "stream-slow"}}));
  ASSERT_TRUE(wait_answer(10));
  auto seen = recorder->of(10);
  ASSERT_GE(seen.size(), 4u);
  // A full run would give 43 messages: status, 40 events, done and answer.
  EXPECT_LT(seen.size(), 40u);
  EXPECT_EQ(seen[seen.size() - 2], kDone);
  // The last two messages are done and the answer. Between the status and those, the numbers must
  // run from 0 without a gap: with 5 messages, seen[1] is "0" and seen[2] is "1".
  for (std::size_t i = 1; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i], data(std::to_string(i - 1)));
}

TEST_F(RelayStream, ASecondStreamWithTheSameIdReplacesTheFirst) {
  auto stalled = fakes::FakeVendor::sse({"data: old\n\n"});
  stalled.after_chunks = fakes::Response::After::Stall;
  vendor.next("POST", "/v1/chat/completions", stalled);
  auto stalled_too = fakes::FakeVendor::sse({"data: new\n\n"});
  stalled_too.after_chunks = fakes::Response::After::Stall;
  // Queued answers are used in order, so the first stream gets "old" and the second "new".
  vendor.next("POST", "/v1/chat/completions", stalled_too);

  start_stream(11, args("same-id"));
  ASSERT_TRUE(recorder->wait_for(11, 2));
  // Starting the second stream is what ends the first; no cancel is sent for it.
  start_stream(12, args("same-id"));
  // The first ends as a cancelled stream does ...
  ASSERT_TRUE(wait_answer(11));
  EXPECT_EQ(recorder->of(11), (Seq{kStatus200, data("old"), kDone, kNull}));
  ASSERT_TRUE(recorder->wait_for(12, 2));
  // ... and its end leaves the newer stream's entry alone: the id still cancels the second.
  EXPECT_EQ(relay::stream_registry().size(), 1u);
  ASSERT_TRUE(call("relay_stream_cancel", {{"requestId", "same-id"}}));
  ASSERT_TRUE(wait_answer(12));
  EXPECT_EQ(recorder->of(12), (Seq{kStatus200, data("new"), kDone, kNull}));
}

TEST_F(RelayStream, ACancelThatOvertakesTheStreamIsNotLost) {
  // No stream has this id yet, so the cancel is remembered. The stream that then starts under the
  // id ends with done before it contacts the vendor.
  EXPECT_EQ(text(call("relay_stream_cancel", {{"requestId", "stream-early"}})), "ok:null");
  auto seen = run(13, "stream-early");
  EXPECT_EQ(seen, (Seq{kDone, kNull}));
  EXPECT_EQ(vendor.requests().size(), 0u);
  // Used up: the next stream runs.
  EXPECT_EQ(run(14, "stream-early").front(), kStatus200);
}

TEST_F(RelayStream, LogsMethodAndPathButNeverTheKey) {
  run(15);
  std::string log = log_text();
  EXPECT_NE(log.find("[info] relay_stream POST /chat/completions"), std::string::npos) << log;
  EXPECT_EQ(log.find(vendor.key()), std::string::npos);
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

TEST_F(RelayStream, DirectChannel) {
  fakes::FakeVendor deepseek("ds-direct-key-0001");
  deepseek.on("POST", "/chat/completions", [](const fakes::Request&) { return fakes::FakeVendor::chat_stream({"hi"}); });
  // Set before the stream starts, so that the direct channel goes to this fake vendor and not to
  // the real service. Its path has no /v1, unlike the relay's.
  setenv("QUILLOMER_TEST_DEEPSEEK_BASE_URL", deepseek.origin().c_str(), 1);
  ASSERT_TRUE(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", deepseek.key()}, {"clearKey", false}}));
  json::object a = args("stream-direct");
  a["channel"] = "deepseek";
  start_stream(16, a);
  ASSERT_TRUE(wait_answer(16));
  auto seen = recorder->of(16);
  EXPECT_EQ(seen.front(), kStatus200);
  EXPECT_EQ(seen[seen.size() - 2], kDone);
  // The direct channel must use its own saved key, not the relay key that SetUp stored.
  EXPECT_EQ(deepseek.requests().at(0).header("authorization"), "Bearer ds-direct-key-0001");
}

}  // namespace
