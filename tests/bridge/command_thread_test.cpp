// Sync bodies on the command threads, with a real GLib main loop standing in for the window's:
// bodies marked for the main thread run on that loop, calls on one key keep the order of arrival,
// and a busy main loop neither stalls nor changes what the document commands write.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <optional>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "docs/documents.hpp"
#include "support/command_test.hpp"

namespace {
namespace json = boost::json;
using bridge::Answer;
using namespace std::chrono_literals;

// A main loop on a thread of its own, installed as the dispatcher's main thread.
class MainLoop {
 public:
  MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    id_ = id.get();
    bridge::set_main_thread_runner([this](std::function<void()> work) { post(std::move(work)); });
  }
  ~MainLoop() {
    bridge::set_main_thread_runner(nullptr);
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::thread::id id() const { return id_; }

  // Keeps the loop busy: every millisecond a timer that spins for `spin`.
  void keep_busy(std::chrono::microseconds spin) {
    spin_ = spin;
    GSource* timer = g_timeout_source_new(1);
    g_source_set_callback(timer, +[](gpointer self) -> gboolean {
      auto until = std::chrono::steady_clock::now() + static_cast<MainLoop*>(self)->spin_;
      while (std::chrono::steady_clock::now() < until) {}
      static_cast<MainLoop*>(self)->ticks_++;
      return G_SOURCE_CONTINUE;
    }, this, nullptr);
    g_source_attach(timer, context_);
    g_source_unref(timer);
  }
  int ticks() const { return ticks_.load(); }

 private:
  void post(std::function<void()> work) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, +[](gpointer w) -> gboolean {
      (*static_cast<std::function<void()>*>(w))();
      return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(work)), +[](gpointer w) { delete static_cast<std::function<void()>*>(w); });
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id id_;
  std::chrono::microseconds spin_{0};
  std::atomic<int> ticks_{0};
};

// The document commands plus a window-like body and a slow async one.
struct Probe {
  std::mutex lock;
  std::vector<std::thread::id> window_threads;
};

void register_probes(bridge::CommandTable& t, Probe& probe, std::shared_future<void> release) {
  t.add_sync_main("window_probe", [&probe](const bridge::Args&) -> Answer {
    std::this_thread::sleep_for(2ms);
    std::lock_guard g(probe.lock);
    probe.window_threads.push_back(std::this_thread::get_id());
    return json::value("window");
  });
  t.add_async("slow_async", [release](const bridge::Args&) -> Answer {
    release.wait();
    return json::value("slow");
  });
}

class CommandThread : public testsupport::TempHome {};

TEST_F(CommandThread, SyncAnswersKeepArrivalOrderPerKeyAcrossTheMainThreadAndASlowAsyncCall) {
  std::filesystem::create_directories(data_dir());
  MainLoop main;
  Probe probe;
  std::promise<void> release;
  bridge::CommandTable t;
  docs::register_commands(t);
  register_probes(t, probe, release.get_future().share());
  bridge::Dispatcher d(t, common::runtime());

  std::mutex lock;
  std::vector<std::string> answers;
  std::promise<void> syncs_done;
  auto record = [&](std::string label, bool last = false) {
    return [&, label, last](Answer a) {
      std::lock_guard g(lock);
      answers.push_back(label + (a ? "" : " " + a.error()));
      if (last) syncs_done.set_value();
    };
  };
  ASSERT_TRUE(d.dispatch_text("slow_async", "{}", record("slow")));
  ASSERT_TRUE(d.dispatch_text("write_data_json", R"({"fileName":"a.json","value":{"n":1}})", record("write a")));
  ASSERT_TRUE(d.dispatch_text("window_probe", "", record("window")));
  ASSERT_TRUE(d.dispatch_text("write_data_json", R"({"fileName":"a.json","value":{"n":2}})", record("write b")));
  ASSERT_TRUE(d.dispatch_text("read_data_json", R"({"fileName":"a.json"})", record("read")));
  ASSERT_TRUE(d.dispatch_text("window_probe", "[1]", record("refused")));
  ASSERT_TRUE(d.dispatch_text("window_probe", "{}", record("window again", true)));

  // Every sync call is answered while the async one still waits; the document's calls in the
  // order sent, and the window's calls in the order sent.
  ASSERT_EQ(syncs_done.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 1000 && [&] { std::lock_guard g(lock); return answers.size() < 6; }(); ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard g(lock);
    std::vector<std::string> document, window;
    for (const auto& a : answers) {
      const bool on_window = a == "window" || a == "window again" || a.starts_with("refused");
      (on_window ? window : document).push_back(a);
    }
    EXPECT_EQ(document, (std::vector<std::string>{"write a", "write b", "read"}));
    EXPECT_EQ(window, (std::vector<std::string>{
                          "window", "refused invalid args for command `window_probe`: the body is not a JSON object", "window again"}));
  }
  release.set_value();
  for (int i = 0; i < 1000 && answers.size() < 7; ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard g(lock);
  EXPECT_EQ(answers.back(), "slow");
  EXPECT_EQ(testsupport::slurp(data_dir() / "a.json"), "{\n  \"n\": 2\n}");
  EXPECT_EQ(probe.window_threads, (std::vector<std::thread::id>{main.id(), main.id()}));
}

// The window stays free while documents are written: with the main loop kept busy by a timer,
// writes still go through on the command thread and their bytes are exactly the document format.
TEST_F(CommandThread, DocumentsWrittenWhileTheMainLoopIsBusyKeepTheirExactBytes) {
  std::filesystem::create_directories(data_dir());
  MainLoop main;
  main.keep_busy(900us);
  bridge::CommandTable t;
  docs::register_commands(t);
  bridge::Dispatcher d(t, common::runtime());

  struct Golden {
    const char* value;
    const char* bytes;
  } goldens[] = {
      {R"({"z":{"y":1,"x":{"d":true,"c":null}},"a":[{"k":2,"j":"s"}]})",
       "{\n  \"a\": [\n    {\n      \"j\": \"s\",\n      \"k\": 2\n    }\n  ],\n"
       "  \"z\": {\n    \"x\": {\n      \"c\": null,\n      \"d\": true\n    },\n    \"y\": 1\n  }\n}"},
      {"[1e-7,0.0001,1.5e300,1e16,1e15,-0.0,9.994906808226347,1e3]",
       "[\n  1e-7,\n  0.0001,\n  1.5e300,\n  1e16,\n  1000000000000000.0,\n  -0.0,\n  9.994906808226347,\n  1000.0\n]"},
      {R"({"标题":"你好，世界 🌏","e":["a\"b\\c\/d\n\t\u0001\u007f"],"b":{},"c":[[]]})",
       "{\n  \"b\": {},\n  \"c\": [\n    []\n  ],\n  \"e\": [\n    \"a\\\"b\\\\c/d\\n\\t\\u0001\x7f\"\n  ],\n"
       "  \"标题\": \"你好，世界 🌏\"\n}"},
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(goldens); ++i) {
      std::string name = "golden-" + std::to_string(i) + ".json";
      auto a = bridge::call_text(d, "write_data_json", std::string(R"({"fileName":")") + name + R"(","value":)" + goldens[i].value + "}");
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(testsupport::slurp(data_dir() / name), goldens[i].bytes) << name;
    }
  }
  EXPECT_GT(main.ticks(), 0);
}


// --- calls side by side ---------------------------------------------------------------------

// Holds every write_data_json whose value carries "held" until the test opens it: the real body
// runs afterwards, so the call keeps its key for as long as it is held.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;

  void pass() {
    std::unique_lock g(lock);
    ++entered;
    changed.notify_all();
    changed.wait(g, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock g(lock);
    return changed.wait_for(g, 10s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard g(lock);
    open = true;
    changed.notify_all();
  }
  bool is_open() {
    std::lock_guard g(lock);
    return open;
  }
};

// The real document, file and history commands, with write_data_json behind the gate, a window
// body and a body that touches nothing.
bridge::CommandTable gated_table(std::shared_ptr<Gate> gate) {
  bridge::CommandTable real;
  docs::register_commands(real);
  bridge::CommandTable t;
  for (const auto& name : real.names()) {
    bridge::Command c = *real.find(name);
    if (name == "write_data_json") {
      c.run = [run = c.run, gate](bridge::Args a, bridge::Reply reply) {
        const auto* v = a.object().if_contains("value");
        if (v && v->is_object() && v->get_object().contains("held")) gate->pass();
        run(std::move(a), std::move(reply));
      };
    }
    t.add(name, std::move(c));
  }
  t.add_sync_main("window_probe", [](const bridge::Args&) -> Answer { return json::value("window"); });
  t.add_sync("keyless_probe", bridge::Keys{}, [](const bridge::Args&) -> Answer { return json::value("free"); });
  return t;
}

struct SideBySideCase {
  const char* name;
  const char* command;
  const char* body;  // "{dir}" stands for the data directory
  bool answers_while_held;
  const char* answer;   // the answer as JSON, or "error"
  const char* a_bytes;  // a.json afterwards; empty: the held write's own
};

class SideBySide : public testsupport::TempHome, public ::testing::WithParamInterface<SideBySideCase> {};

// While writes of a.json and of four more documents are held (every command thread the pool
// starts with is taken), a call on another key is answered, and a call on a held key waits for
// the write before it and is answered after it.
TEST_P(SideBySide, CallsOnOtherKeysAnswerWhileAWriteIsHeldAndCallsOnItsKeyWait) {
  const auto& c = GetParam();
  std::filesystem::create_directories(data_dir());
  MainLoop main;
  auto gate = std::make_shared<Gate>();
  const bridge::CommandTable t = gated_table(gate);
  bridge::Dispatcher d(t, common::runtime());
  ASSERT_TRUE(bridge::call_text(d, "write_data_json", R"({"fileName":"b.json","value":{"n":"b"}})"));

  std::mutex lock;
  std::vector<std::string> order;
  std::condition_variable answered;
  std::optional<Answer> probe;
  bool probe_after_release = false;
  for (const char* doc : {"a", "h1", "h2", "h3", "h4"}) {
    auto body = fmt::format(R"({{"fileName":"{}.json","value":{{"held":true,"n":1}}}})", doc);
    ASSERT_TRUE(d.dispatch_text("write_data_json", body, [&, doc = std::string(doc)](Answer a) {
      std::lock_guard g(lock);
      order.push_back(a ? doc : doc + " " + a.error());
      answered.notify_all();
    }));
  }
  ASSERT_TRUE(gate->wait_entered(5));

  std::string body = c.body;
  for (auto at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}")) body.replace(at, 5, data_dir().string());
  ASSERT_TRUE(d.dispatch_text(c.command, body, [&](Answer a) {
    std::lock_guard g(lock);
    probe_after_release = gate->is_open();
    probe = std::move(a);
    order.push_back("probe");
    answered.notify_all();
  }));
  if (c.answers_while_held) {
    std::unique_lock g(lock);
    ASSERT_TRUE(answered.wait_for(g, 10s, [&] { return probe.has_value(); })) << "no answer while the write is held";
  } else {
    // A call on no key at all, sent after the probe, is answered at once: by then the probe had
    // every chance to overtake the held write.
    ASSERT_TRUE(bridge::call_text(d, "keyless_probe", "{}"));
  }
  gate->release();
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(answered.wait_for(g, 10s, [&] { return order.size() == 6; }));
  }
  ASSERT_TRUE(probe.has_value());
  if (std::string_view(c.answer) == "error") {
    EXPECT_FALSE(*probe);
  } else {
    ASSERT_TRUE(*probe) << probe->error();
    EXPECT_EQ(json::serialize(**probe), c.answer);
  }
  auto a_at = std::find(order.begin(), order.end(), "a") - order.begin();
  auto probe_at = std::find(order.begin(), order.end(), "probe") - order.begin();
  EXPECT_EQ(probe_after_release, !c.answers_while_held);
  if (!c.answers_while_held) EXPECT_LT(a_at, probe_at) << "answered before the write it followed";
  const std::string a_bytes = *c.a_bytes ? c.a_bytes : "{\n  \"held\": true,\n  \"n\": 1\n}";
  EXPECT_EQ(testsupport::slurp(data_dir() / "a.json"), a_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SideBySide,
    ::testing::Values(
        SideBySideCase{"read_of_another_document", "read_data_json", R"({"fileName":"b.json"})", true, R"({"n":"b"})", ""},
        SideBySideCase{"read_of_the_held_document_sees_the_write", "read_data_json", R"({"fileName":" a.json "})", false,
                       R"({"held":true,"n":1})", ""},
        SideBySideCase{"second_write_of_the_held_document_wins", "write_data_json",
                       R"({"fileName":"a.json","value":{"n":2}})", false, "null", "{\n  \"n\": 2\n}"},
        SideBySideCase{"history_beside_a_document_write", "append_history",
                       R"({"entry":{"id":"h","kind":"image","title":"t","createdAt":1}})", true, "null", ""},
        SideBySideCase{"several_files_one_of_them_held", "app_data_files_exist",
                       R"({"paths":["{dir}/b.json","{dir}/./a.json"]})", false, "[true,true]", ""},
        SideBySideCase{"several_files_none_held", "app_data_files_exist",
                       R"({"paths":["{dir}/b.json","{dir}/c.json"]})", true, "[true,false]", ""},
        SideBySideCase{"window_body_while_the_pool_is_busy", "window_probe", "{}", true, R"("window")", ""},
        SideBySideCase{"body_on_no_key", "keyless_probe", "{}", true, R"("free")", ""},
        SideBySideCase{"unreadable_body_answers_its_error", "read_data_json", "[", true, "error", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
