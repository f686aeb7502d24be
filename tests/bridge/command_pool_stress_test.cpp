// Several threads send a few hundred mixed sync calls at once, through the real document, file
// and history commands. Every call is answered exactly once, a read sees exactly the write sent
// last before it on that document, and each document ends with the bytes of its last write.
// No GLib here: the test is also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "docs/documents.hpp"
#include "docs/history.hpp"
#include "support/command_test.hpp"

namespace {
namespace json = boost::json;
using bridge::Answer;
using namespace std::chrono_literals;

// Four senders with 100 calls apiece make 400 calls, and sharing five documents between them makes
// different threads meet on the same one often.
constexpr int kSenders = 4;
constexpr int kCallsPerSender = 100;
constexpr int kDocuments = 5;

// The result depends on the arguments alone, so the expected file bytes can be worked out at
// sending time. Reads are checked by "v". The prompts carry the version too: row 1 of version 4
// reads "第1行 row 4", with x = 1/7 and ok = false.
json::value document_value(int doc, int version, int rows) {
  json::array list;
  for (int i = 0; i < rows; ++i) {
    list.push_back(json::object{{"id", i}, {"prompt", fmt::format("第{}行 row {}", i, version)}, {"x", i / 7.0}, {"ok", i % 2 == 0}});
  }
  return json::object{{"doc", doc}, {"v", version}, {"rows", std::move(list)}};
}

class CommandPoolStress : public testsupport::TempHome {};

TEST_F(CommandPoolStress, MixedCallsFromSeveralThreadsAreAnsweredOnceAndKeepEachDocumentsOrder) {
  std::filesystem::create_directories(data_dir());
  bridge::CommandTable t;
  docs::register_commands(t);
  // Atomic because the probe takes no key, so two of its bodies may run at the same time.
  std::atomic<int> keyless{0};
  t.add_sync("keyless_probe", bridge::Keys{}, [&](const bridge::Args&) -> Answer { return json::value(++keyless); });
  t.add_sync_main("window_probe", [](const bridge::Args&) -> Answer { return json::value("window"); });
  bridge::Dispatcher d(t, common::runtime());

  constexpr int kTotal = kSenders * kCallsPerSender;
  // Indexed by call id; atomic because `done` counts here before it takes the lock.
  std::array<std::atomic<int>, kTotal> answers{};
  std::mutex lock;  // the order of sending, and what the test expects of it
  std::condition_variable all_answered;
  int answered = 0;
  std::array<int, kDocuments> last_version{};
  std::array<std::string, kDocuments> last_bytes{};
  int appended = 0;
  std::vector<std::string> faults;

  // Called from answer callbacks. It takes `lock`, which is not recursive, so a caller must not
  // hold it already; that is why `done` reports a double answer before locking.
  auto fault = [&](std::string text) {
    std::lock_guard g(lock);
    faults.push_back(std::move(text));
  };
  auto done = [&](int id) {
    if (answers[id].fetch_add(1) != 0) fault(fmt::format("call {} answered twice", id));
    std::lock_guard g(lock);
    if (++answered == kTotal) all_answered.notify_all();
  };

  auto sender = [&](int who) {
    // The fixed seeds 1, 7920, 15839 and 23758 give each sender the same choices on every run;
    // just the interleaving varies.
    std::mt19937 random(static_cast<unsigned>(who) * 7919u + 1u);
    for (int n = 0; n < kCallsPerSender; ++n) {
      // Ids run from 0 to 399 without overlap: call 5 of sender 2 is 205.
      const int id = who * kCallsPerSender + n;
      const int doc = static_cast<int>(random() % kDocuments);
      const auto file = fmt::format("doc-{}.json", doc);
      // Held until the end of this iteration, dispatch included, so the order in which versions
      // are counted is the order in which calls are sent. The callbacks take the same lock, so an
      // answer given on the sending thread inside dispatch would deadlock.
      std::unique_lock g(lock);
      switch (random() % 6) {
        case 0:
        case 1: {
          const int version = ++last_version[doc];
          // Every seventh write is large, so bodies of very different sizes race each other.
          auto value = document_value(doc, version, version % 7 == 0 ? 2000 : 3);
          // Must come before the value is moved into the request body below.
          last_bytes[doc] = common::to_document_text(value);
          auto body = json::serialize(json::object{{"fileName", file}, {"value", std::move(value)}});
          d.dispatch_text("write_data_json", std::move(body), [&, id, doc](Answer a) {
            if (!a) fault(fmt::format("write of doc {} failed: {}", doc, a.error()));
            done(id);
          });
          break;
        }
        case 2: {
          // Taken under the lock and captured by value, since later writes may raise the version
          // before this read is answered.
          const int expected = last_version[doc];
          d.dispatch_text("read_data_json", fmt::format(R"({{"fileName":"{}"}})", file), [&, id, doc, expected](Answer a) {
            if (!a) {
              fault(fmt::format("read of doc {} failed: {}", doc, a.error()));
            } else {
              // Null is the answer for a document not written yet and counts as version 0, the
              // starting value of last_version.
              const int got = a->is_null() ? 0 : static_cast<int>(a->at("v").as_int64());
              if (got != expected) fault(fmt::format("read of doc {} saw version {}, sent after version {}", doc, got, expected));
            }
            done(id);
          });
          break;
        }
        case 3: {
          ++appended;
          auto entry = json::object{{"id", fmt::format("e{}", id)}, {"kind", "image"}, {"title", "t"}, {"createdAt", id}};
          d.dispatch("append_history", json::object{{"entry", std::move(entry)}}, [&, id](Answer a) {
            if (!a) fault("append_history failed: " + a.error());
            done(id);
          });
          break;
        }
        case 4: {
          auto paths = json::array{(data_dir() / file).string(), (data_dir() / fmt::format("doc-{}.json", (doc + 1) % kDocuments)).string()};
          // True as soon as a write has been sent, even if it has not run yet, so the call has to
          // wait for that write to answer correctly. Just the first path's result is compared.
          const bool first_written = last_version[doc] > 0;
          d.dispatch("app_data_files_exist", json::object{{"paths", std::move(paths)}}, [&, id, first_written](Answer a) {
            if (!a || a->at(0).as_bool() != first_written) fault("app_data_files_exist answered wrongly");
            done(id);
          });
          break;
        }
        default:
          d.dispatch(n % 2 ? "keyless_probe" : "window_probe", json::object{}, [&, id](Answer a) {
            if (!a) fault("probe failed: " + a.error());
            done(id);
          });
      }
    }
  };
  std::vector<std::thread> senders;
  for (int who = 0; who < kSenders; ++who) senders.emplace_back(sender, who);
  // Joining proves that all calls were sent, not that they were answered; the wait below covers
  // that.
  for (auto& s : senders) s.join();
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(all_answered.wait_for(g, 60s, [&] { return answered == kTotal; })) << answered << " of " << kTotal;
  }
  // The total alone could hide one call answered twice and another not at all; the count per id
  // shows both.
  for (int id = 0; id < kTotal; ++id) EXPECT_EQ(answers[id].load(), 1) << "call " << id;
  std::lock_guard g(lock);
  EXPECT_EQ(faults, std::vector<std::string>{});
  for (int doc = 0; doc < kDocuments; ++doc) {
    // Version 0 means no write was sent, so there are no bytes to compare.
    if (last_version[doc] == 0) continue;
    EXPECT_EQ(testsupport::slurp(data_dir() / fmt::format("doc-{}.json", doc)), last_bytes[doc]) << "doc " << doc;
  }
  auto history = docs::list_history();
  ASSERT_TRUE(history) << history.error();
  // The history keeps at most kHistoryLimit entries, so appends beyond it do not raise the size.
  EXPECT_EQ(history->size(), std::min<size_t>(static_cast<size_t>(appended), docs::kHistoryLimit));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.json.tmp"));
}

}  // namespace
