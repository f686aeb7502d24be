#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/page_messages.hpp"

namespace {
namespace json = boost::json;

// The messages of one batch, in order.
std::vector<json::object> messages_in(const std::string& batch) {
  std::vector<json::object> out;
  if (batch.empty()) return out;
  const json::value parsed = json::parse(batch);
  for (const auto& m : parsed.as_array()) out.push_back(m.as_object());
  return out;
}

// The batch as a script of its own carries it in one JSON string, for JSON.parse.
std::string batch_in_script(const std::string& script) {
  const std::string open = "})(", close = ");";
  const auto from = script.rfind(open);
  if (from == std::string::npos || !script.ends_with(close)) {
    ADD_FAILURE() << "not a batch script: " << script;
    return {};
  }
  return std::string(json::parse(script.substr(from + open.size(), script.size() - close.size() - from - open.size())).as_string());
}

TEST(PageMessages, NumbersMessagesPerPageAndDeliversThemInOrder) {
  app::PageMessages m;
  EXPECT_TRUE(m.push_event("lan://peers", json::array{1}));  // before any page: held, then dropped
  m.page_started();
  EXPECT_EQ(m.last_seq(), 0u);

  EXPECT_TRUE(m.push_event("app://open-page", "nearby"));  // first push asks for a flush
  EXPECT_FALSE(m.push_channel(7, json::object{{"type", "done"}}));  // one is pending already
  EXPECT_EQ(m.last_seq(), 2u);

  std::string batch = m.take_batch();
  EXPECT_NE(app::PageMessages::batch_function().find("window.__quillomerDispatch || (m => (window.__quillomerPending ||= []).push(m))"),
            std::string::npos);
  EXPECT_EQ(batch_in_script(app::PageMessages::batch_script(batch)), batch);
  auto sent = messages_in(batch);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json::object{{"type", "event"}, {"event", "app://open-page"}, {"payload", "nearby"}, {"seq", 1}}));
  EXPECT_EQ(sent[1], (json::object{{"type", "channel"}, {"id", 7}, {"payload", {{"type", "done"}}}, {"seq", 2}}));
  EXPECT_EQ(m.take_batch(), "");

  EXPECT_TRUE(m.push_event("x", nullptr));  // the flush ended, so a new push asks again
  m.page_started();                          // reload: the old page's message is dropped
  EXPECT_EQ(m.last_seq(), 0u);
  EXPECT_EQ(m.take_batch(), "");
  m.push_event("y", nullptr);
  EXPECT_EQ(messages_in(m.take_batch()).at(0).at("seq"), 1);
}

// Of the whole events of one name queued for one batch, only the newest goes with its payload; the
// older ones keep their numbers as skips. Other messages, and a whole event that comes after the
// batch was taken, are untouched.
TEST(PageMessages, AWholeEventStandsInForOlderOnesOfItsNameInTheSameBatch) {
  app::PageMessages m;
  m.page_started();
  const json::object skip{{"type", "skip"}};
  const auto event = [](const char* name, int n) {
    return json::object{{"type", "event"}, {"event", name}, {"payload", n}};
  };
  m.push_whole_event("lan://history", 1);
  m.push_event("lan://outgoing", 2);
  m.push_event("lan://outgoing", 3);
  m.push_whole_event("lan://history", 4);
  m.push_whole_event("lan://peers", 5);
  m.push_channel(9, 6);
  m.push_whole_event("lan://history", 7);
  std::vector<json::object> expected{skip,
                                     event("lan://outgoing", 2),
                                     event("lan://outgoing", 3),
                                     skip,
                                     event("lan://peers", 5),
                                     {{"type", "channel"}, {"id", 9}, {"payload", 6}},
                                     event("lan://history", 7)};
  for (size_t i = 0; i < expected.size(); ++i) expected[i]["seq"] = i + 1;
  EXPECT_EQ(messages_in(m.take_batch()), expected);

  m.push_whole_event("lan://history", 8);  // the older one has gone to the page already
  auto next = event("lan://history", 8);
  next["seq"] = 8;
  EXPECT_EQ(messages_in(m.take_batch()), std::vector<json::object>{next});
}

// A list event that repeats records the page got in the last one of its name sends those as their
// places there; the page, putting them back, sees every payload whole. A batch's skipped list is
// never a base, a payload without a list and a new page start over with whole lists.
TEST(PageMessages, RecordsThePageHasGoAsTheirPlacesInTheLastListOfThatName) {
  app::PageMessages m;
  m.page_started();
  const auto rec = [](const char* id) { return json::value{{"id", id}, {"status", "done"}}; };
  const auto list = [](std::initializer_list<json::value> items) {
    return json::value(json::object{{"items", json::array(items.begin(), items.end())}});
  };
  // The page's side: the last list of each name, and each event rebuilt from it.
  std::unordered_map<std::string, std::pair<std::int64_t, json::array>> page;
  const auto receive = [&](const std::string& batch) {
    std::vector<json::object> events;
    for (auto msg : messages_in(batch)) {
      if (msg.at("type") != "event") continue;
      const std::string name(msg.at("event").as_string());
      json::object payload = msg.at("payload").as_object();
      if (const auto* base = msg.if_contains("base")) {
        auto& [seq, items] = page.at(name);
        EXPECT_EQ(base->as_int64(), seq);
        json::array whole;
        for (const auto& item : msg.at("items").as_array()) whole.push_back(item.is_number() ? items.at(item.to_number<std::size_t>()) : item);
        payload["items"] = whole;
      }
      if (const auto* items = payload.if_contains("items")) page[name] = {msg.at("seq").as_int64(), items->as_array()};
      msg["payload"] = payload;
      events.push_back(msg);
    }
    return events;
  };
  const auto refs = [](const std::string& batch, std::size_t at) {
    const auto msg = messages_in(batch).at(at);
    return msg.contains("base") ? msg.at("items") : json::value(nullptr);
  };

  m.push_whole_event("lan://history", list({rec("a"), rec("b"), rec("c")}));
  std::string batch = m.take_batch();
  EXPECT_EQ(refs(batch, 0), nullptr);  // the first goes whole
  EXPECT_EQ(receive(batch).at(0).at("payload"), list({rec("a"), rec("b"), rec("c")}));

  m.push_whole_event("lan://history", list({rec("d"), rec("a"), rec("b")}));
  batch = m.take_batch();
  EXPECT_EQ(refs(batch, 0), (json::array{rec("d"), 0, 1}));
  EXPECT_EQ(messages_in(batch).at(0).at("payload"), json::object{});
  EXPECT_EQ(receive(batch).at(0).at("payload"), list({rec("d"), rec("a"), rec("b")}));

  // Two in one batch: the older is skipped; the newer refers to what the page has.
  m.push_whole_event("lan://history", list({rec("e"), rec("d"), rec("a")}));
  m.push_whole_event("lan://history", list({json::value{{"id", "e"}, {"status", "failed"}}, rec("d"), rec("a")}));
  batch = m.take_batch();
  EXPECT_EQ(refs(batch, 1), (json::array{json::value{{"id", "e"}, {"status", "failed"}}, 0, 1}));
  EXPECT_EQ(receive(batch).at(0).at("payload"), list({json::value{{"id", "e"}, {"status", "failed"}}, rec("d"), rec("a")}));

  // A payload without a list goes whole and the next list does too; so does a list after a reload.
  m.push_whole_event("lan://history", 5);
  m.push_event("lan://outgoing", 6);
  batch = m.take_batch();
  m.push_whole_event("lan://history", list({rec("a")}));
  batch = m.take_batch();
  EXPECT_EQ(refs(batch, 0), nullptr);
  m.page_started();
  m.push_whole_event("lan://history", list({rec("a")}));
  EXPECT_EQ(refs(m.take_batch(), 0), nullptr);
}

// Workers stream messages and answer, as a streamed command does, while the main thread flushes.
// Every message must carry a number no higher than the one its worker's answer takes right
// after sending it, and the page must get the numbers 1..n in order, without gaps.
TEST(PageMessages, AnAnswerNeverOvertakesTheMessagesSentBeforeIt) {
  app::PageMessages m;
  m.page_started();
  constexpr int kWorkers = 4, kPerWorker = 500;
  std::atomic<bool> done{false};
  std::vector<json::object> delivered;
  std::thread main_thread([&] {
    while (true) {
      bool finished = done.load();
      for (auto& msg : messages_in(m.take_batch())) delivered.push_back(std::move(msg));
      if (finished) break;
    }
  });
  std::vector<std::vector<std::uint64_t>> answer_seq(kWorkers, std::vector<std::uint64_t>(kPerWorker));
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        m.push_channel(static_cast<std::uint64_t>(w), json::object{{"i", i}});
        answer_seq[w][i] = m.last_seq();
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  main_thread.join();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kWorkers * kPerWorker));
  for (size_t k = 0; k < delivered.size(); ++k) {
    const auto& msg = delivered[k];
    ASSERT_EQ(msg.at("seq").as_int64(), static_cast<std::int64_t>(k + 1));
    auto w = msg.at("id").as_int64();
    auto i = msg.at("payload").at("i").as_int64();
    ASSERT_LE(static_cast<std::uint64_t>(msg.at("seq").as_int64()), answer_seq[w][i]);
  }
}

}  // namespace
