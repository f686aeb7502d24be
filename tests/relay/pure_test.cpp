// Tables for the relay's pure rules: joining addresses, key hints, event splitting and parsing,
// and the cancel registry.
#include <gtest/gtest.h>

#include "relay/channels.hpp"
#include "relay/relay_url.hpp"
#include "relay/stream.hpp"
#include "relay/text.hpp"

namespace {

// One row: a base address, the path asked for, and the exact address the two must join into.
struct JoinCase {
  const char* base;
  const char* path;
  const char* expected;
};

TEST(JoinRelayUrl, Table) {
  const JoinCase cases[] = {
      {"https://r.example/v1", "/chat/completions", "https://r.example/v1/chat/completions"},
      {"  https://r.example/v1///  ", "/chat/completions", "https://r.example/v1/chat/completions"},
      {"https://r.example", "chat/completions", "https://r.example/chat/completions"},
      {"https://r.example", "", "https://r.example/"},
      // Gemini and Kling paths sit beside the /v1 root.
      {"https://r.example/v1", "/v1beta/models/g:generateContent", "https://r.example/v1beta/models/g:generateContent"},
      {"https://r.example/V1", "/kling/v1/images/generations", "https://r.example/kling/v1/images/generations"},
      {"https://r.example/v1/", "/kling/x", "https://r.example/kling/x"},
      // Only those two prefixes remove it.
      {"https://r.example/v1", "/v1/chat/completions", "https://r.example/v1/v1/chat/completions"},
      {"https://r.example/api/v1", "/v1betax", "https://r.example/api/v1betax"},
      {"https://r.example/v2", "/v1beta/x", "https://r.example/v2/v1beta/x"},
      {"https://r.example/xv1", "/v1beta/x", "https://r.example/xv1/v1beta/x"},
      {"/v1", "/kling/x", "/kling/x"},
      {"https://r.example//v1", "/kling/x", "https://r.example//kling/x"},
      {"https://r.example/v1", "/Kling/x", "https://r.example/v1/Kling/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::join_relay_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

// A hint keeps the first two and last four code points and puts one dot for each one between. Keys
// of up to six code points become all dots, because 2 + 4 would show them whole. With seven,
// "abcdefg" gives "ab", one dot, "defg".
TEST(KeyHint, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a", "•"},
      {"abcdef", "••••••"},
      {"abcdefg", "ab•defg"},
      {"sk-0123456789abcdefg", "sk••••••••••••••defg"},
      {"密钥一二三四五", "密钥•二三四五"},  // counted in code points, not bytes
      {"密钥一二三", "•••••"},
  };
  for (const auto& [key, hint] : cases) {
    EXPECT_EQ(relay::key_hint(key), hint) << key;
    // The hint has as many code points as the key, so its length still tells the user which key it
    // is. Byte lengths differ, since a dot takes three bytes in UTF-8.
    EXPECT_EQ(relay::code_point_starts(relay::key_hint(key)).size(), relay::code_point_starts(key).size());
  }
}

TEST(HideKey, MasksTheKeyAndVendorKeys) {
  // A key without the sk- form is replaced whole, while the next line keeps the "sk-" in front of
  // the stars.
  EXPECT_EQ(relay::hide_key("bad key AIzaSyA-0123456789 here", "AIzaSyA-0123456789"), "bad key *** here");
  EXPECT_EQ(relay::hide_key("bad key sk-abcdef0123456789", "sk-abcdef0123456789"), "bad key sk-***");
  // The bearer token is masked although it is not the key passed in, so the header form alone is
  // enough to hide it.
  EXPECT_EQ(relay::hide_key("Authorization: Bearer tok-123", "other-key-123"), "Authorization: Bearer ***");
  EXPECT_EQ(relay::hide_key("a b a", "a"), "a b a");  // too short to be a real key
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(relay::utf8_lossy("ok 你好"), "ok 你好");
  // The literal is split before "b" because b is a hex digit: "\xffb" would be read as one escape.
  EXPECT_EQ(relay::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(relay::utf8_lossy("\xe4\xbd"), "\xEF\xBF\xBD");              // a cut sequence is one
  EXPECT_EQ(relay::utf8_lossy("\xc0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two
}

// --- event splitting ---

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  // One inner list per chunk, empty where that chunk completes no event. The loop indexes it by
  // chunk number, so it needs at least as many entries as `chunks`.
  std::vector<std::vector<std::string>> blocks_per_chunk;
  // The bytes still waiting for a boundary after the last chunk.
  std::string rest;
};

TEST(SseSplitter, Table) {
  const SplitCase cases[] = {
      {"one event", {"data: a\n\n"}, {{"data: a"}}, ""},
      {"blank line split across chunks", {"data: a\n", "\ndata: b"}, {{}, {"data: a"}}, "data: b"},
      {"two events in one chunk", {"data: a\n\ndata: b\n\n"}, {{"data: a", "data: b"}}, ""},
      {"CRLF CRLF", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {{"data: a", "data: b"}}, ""},
      {"CRLF boundary split in every place", {"data: a\r", "\n", "\r", "\ndata: b"}, {{}, {}, {}, {"data: a"}}, "data: b"},
      {"first boundary wins", {"data: a\n\r\n\r\n"}, {{"data: a\n"}}, ""},
      {"CR CR is no boundary", {"data: a\r\rdata: b\n\n"}, {{"data: a\r\rdata: b"}}, ""},
      {"LF CR LF is no boundary", {"data: a\n\r\ndata: b"}, {{}}, "data: a\n\r\ndata: b"},
      {"empty blocks", {"\n\n\n\n"}, {{"", ""}}, ""},
      {"no final blank line", {"data: a\n\ndata: b\n"}, {{"data: a"}}, "data: b\n"},
      {"byte by byte", {"d", ":", "\n", "\n"}, {{}, {}, {}, {"d:"}}, ""},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh splitter, because unfinished bytes carry over from one feed to the
    // next. In the split CRLF row the first three feeds return nothing; the fourth completes the
    // boundary, returns "data: a" and leaves "data: b".
    relay::SseSplitter s;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(s.feed(c.chunks[i]), c.blocks_per_chunk[i]) << c.name << ", chunk " << i;
    EXPECT_EQ(s.take_rest(), c.rest) << c.name;
  }
}

TEST(SseSplitter, KeepsOnlyTheUnfinishedTail) {
  relay::SseSplitter s;
  for (int i = 0; i < 1000; ++i) s.feed("data: x\n\n");
  // Each event is 9 bytes, so a splitter that held on to finished ones would have 9000 bytes here.
  EXPECT_EQ(s.buffered(), 0u);
  s.feed("data: partial");
  // "data: partial" is 13 bytes and has no boundary yet, so all of it waits.
  EXPECT_EQ(s.buffered(), 13u);
}

// An event with no data line gives nullopt, but a bare "data:" gives an empty string; callers can
// tell the two apart. One space after the colon is dropped and further ones are kept. Several data
// lines are joined with a newline, so "data:" followed by "data: x" gives "\nx".
TEST(ParseSseEvent, Table) {
  using O = std::optional<std::string>;
  const std::pair<std::string, O> cases[] = {
      {"data: hello", O("hello")},
      {"data:hello", O("hello")},
      {"data:  two spaces", O(" two spaces")},
      {"data: a\ndata: b", O("a\nb")},
      {"data: a\r\ndata: b\r\r", O("a\nb")},
      {"data:", O("")},
      {"data:\ndata: x", O("\nx")},
      {": a comment", std::nullopt},
      {"event: ping", std::nullopt},
      {"event: message\nid: 7\nretry: 10\ndata: {\"a\":1}", O("{\"a\":1}")},
      {":data: not data\ndata: yes", O("yes")},
      {"Data: wrong case", std::nullopt},
      {"dat", std::nullopt},
      {"data: [DONE]", O("[DONE]")},
      {"data: \xff", O("\xEF\xBF\xBD")},
      {"", std::nullopt},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(relay::parse_sse_event(block), expected) << block;
}

// --- cancel registry ---

TEST(CancelRegistry, CancelFiresAndRemoves) {
  relay::CancelRegistry r;
  auto h = std::make_shared<relay::CancelHandle>();
  // False means that no cancel was waiting for this id, so the stream may run.
  EXPECT_FALSE(r.add("s1", h));
  r.cancel("s1");
  EXPECT_TRUE(h->fired());
  EXPECT_EQ(r.size(), 0u);
}

TEST(CancelRegistry, NewerStreamReplacesAndFiresTheOlder) {
  relay::CancelRegistry r;
  auto older = std::make_shared<relay::CancelHandle>();
  auto newer = std::make_shared<relay::CancelHandle>();
  r.add("s", older);
  r.add("s", newer);
  // Adding under an id in use fires the handle it displaces, so the older stream is told to stop.
  EXPECT_TRUE(older->fired());
  EXPECT_FALSE(newer->fired());
  // The older stream ends: the newer entry is not its own and stays.
  r.remove("s", older.get());
  // remove compares the handle as well as the id. By id alone, the older stream's cleanup would
  // drop the newer entry and the cancel below would find nothing to fire.
  EXPECT_EQ(r.size(), 1u);
  r.cancel("s");
  EXPECT_TRUE(newer->fired());
}

TEST(CancelRegistry, CancelBeforeRegistrationIsKept) {
  relay::CancelRegistry r;
  r.cancel("early");
  EXPECT_EQ(r.pending_cancels(), 1u);
  auto h = std::make_shared<relay::CancelHandle>();
  // True reports that a cancel came first. The handle is fired at once and not registered, hence
  // the size of 0 below.
  EXPECT_TRUE(r.add("early", h));
  EXPECT_TRUE(h->fired());
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.pending_cancels(), 0u);
  // It was used up: a later stream under another id runs.
  auto other = std::make_shared<relay::CancelHandle>();
  EXPECT_FALSE(r.add("later", other));
}

TEST(CancelRegistry, EarlyCancelsAreBounded) {
  relay::CancelRegistry r;
  // Every id is different and never added, so each cancel would leave an entry for good if there
  // were no cap.
  for (std::size_t i = 0; i < relay::CancelRegistry::kMaxPending + 50; ++i) r.cancel("gone-" + std::to_string(i));
  EXPECT_EQ(r.pending_cancels(), relay::CancelRegistry::kMaxPending);
}

}  // namespace
