/*
 * Checks how calls travel from a command table through the dispatcher to their answers: the exact
 * text of argument errors, the order of sync bodies, late answers from async ones, and what
 * happens when a body, a body reader or a callback throws. A typical test fills a CommandTable,
 * builds a Dispatcher on it with the shared runtime, and then either blocks in bridge::call or
 * passes a callback to dispatch. Callbacks run on other threads, so results collected in locals
 * are guarded by a mutex and announced through a promise or condition variable. Tests that look at
 * the log file use a temporary home.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <future>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "bridge/task.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "support/temp_home.hpp"

namespace {
namespace json = boost::json;
using bridge::Answer;

// The text must hold a JSON object; an array or scalar does not get through as_object.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// A table shaped like the real commands: sync and async bodies that decode typical arguments.
bridge::CommandTable sample_table() {
  bridge::CommandTable t;
  // Supplies append_log, which the first two decoding cases call.
  bridge::register_commands(t);
  t.add_sync("read_data_json", [](const bridge::Args& a) -> Answer {
    // Q_TRY leaves the body with the decoding error when the argument does not fit, so the first
    // argument that fails decides the answer.
    Q_TRY(name, a.str("fileName"));
    return json::value(name);
  });
  t.add_sync("save_local_file", [](const bridge::Args& a) -> Answer {
    Q_TRY(name, a.str("suggestedName"));
    Q_TRY(data, a.str("contentsBase64"));
    Q_TRY(sub, a.opt_str("subdirectory"));
    return json::value(name + "|" + data + "|" + (sub ? *sub : std::string("<none>")));
  });
  t.add_sync("save_channel", [](const bridge::Args& a) -> Answer {
    // The order of these three lines is part of what is tested: with config null, apiKey 3 and
    // clearKey "x", the error names config, and with a good config and no clearKey it names
    // apiKey.
    Q_TRY(config, a.json("config"));
    Q_TRY(key, a.opt_str("apiKey"));
    Q_TRY(clear, a.boolean("clearKey"));
    return json::value(clear);
  });
  t.add_sync("app_data_files_exist", [](const bridge::Args& a) -> Answer {
    Q_TRY(paths, a.strings("paths"));
    return json::value(paths.size());
  });
  t.add_sync("copy_into_app_data", [](const bridge::Args& a) -> Answer {
    Q_TRY(max, a.opt_u64("maxBytes"));
    // The number stays unsigned, so 18446744073709551615, which does not fit a signed 64-bit
    // integer, comes back unchanged.
    return max ? json::value(*max) : json::value(nullptr);
  });
  // Async, so that a decoding error is also seen to reach the caller from a body that runs in a
  // task.
  t.add_async("lan_cancel", [](const bridge::Args& a) -> Answer {
    Q_TRY(id, a.str("sessionId"));
    return json::value(id);
  });
  return t;
}

struct DecodeCase {
  const char* name;
  const char* command;
  const char* args;
  std::string expected;  // "ok:<json>" or the exact error text
};

class ArgumentDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentDecoding, AnswersWordForWord) {
  static const bridge::CommandTable table = sample_table();
  bridge::Dispatcher d(table, common::runtime());
  const auto& c = GetParam();
  Answer a = bridge::call(d, c.command, obj(c.args));
  // The prefix keeps a successful string answer apart from an error with the same text. Successes
  // are serialized, so a string keeps its JSON quotes, as in ok:"tasks.json".
  std::string got = a ? "ok:" + json::serialize(*a) : a.error();
  EXPECT_EQ(got, c.expected);
}

// Names are looked up exactly, without trimming or folding case: "read_data_json " with its
// trailing blank is not found, and the message repeats the blank, which gives two spaces before
// "not found".
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        DecodeCase{"missing_second_key", "append_log", R"({"level":"info"})",
                   "invalid args `message` for command `append_log`: command append_log missing required key message"},
        DecodeCase{"missing_both_names_first", "append_log", R"({})",
                   "invalid args `level` for command `append_log`: command append_log missing required key level"},
        DecodeCase{"null_for_required_string", "read_data_json", R"({"fileName":null})",
                   "invalid args `fileName` for command `read_data_json`: invalid type: null, expected a string"},
        DecodeCase{"integer_for_string", "read_data_json", R"({"fileName":5})",
                   "invalid args `fileName` for command `read_data_json`: invalid type: integer `5`, expected a string"},
        DecodeCase{"string_for_bool", "save_channel", R"({"config":{},"clearKey":"yes"})",
                   "invalid args `clearKey` for command `save_channel`: invalid type: string \"yes\", expected a boolean"},
        DecodeCase{"null_optional_is_absent", "save_local_file", R"({"suggestedName":"a","contentsBase64":"b","subdirectory":null})",
                   "ok:\"a|b|<none>\""},
        DecodeCase{"missing_optional_is_absent", "save_local_file", R"({"suggestedName":"a","contentsBase64":"b"})",
                   "ok:\"a|b|<none>\""},
        DecodeCase{"wrong_type_optional_fails", "save_local_file", R"({"suggestedName":"a","contentsBase64":"b","subdirectory":1})",
                   "invalid args `subdirectory` for command `save_local_file`: invalid type: integer `1`, expected a string"},
        DecodeCase{"extra_keys_ignored", "read_data_json", R"({"fileName":"tasks.json","extra":1})", "ok:\"tasks.json\""},
        DecodeCase{"first_failing_argument_wins", "save_channel", R"({"config":null,"apiKey":3,"clearKey":"x"})",
                   "invalid args `config` for command `save_channel`: invalid type: null, expected any valid JSON value"},
        DecodeCase{"optional_checked_before_later_required", "save_channel", R"({"config":{},"apiKey":3})",
                   "invalid args `apiKey` for command `save_channel`: invalid type: integer `3`, expected a string"},
        DecodeCase{"string_list_element_type", "app_data_files_exist", R"({"paths":["a",true]})",
                   "invalid args `paths` for command `app_data_files_exist`: invalid type: boolean `true`, expected a string"},
        DecodeCase{"string_list_not_array", "app_data_files_exist", R"({"paths":{}})",
                   "invalid args `paths` for command `app_data_files_exist`: invalid type: map, expected a sequence"},
        DecodeCase{"negative_u64", "copy_into_app_data", R"({"maxBytes":-1})",
                   "invalid args `maxBytes` for command `copy_into_app_data`: invalid value: integer `-1`, expected u64"},
        DecodeCase{"float_u64", "copy_into_app_data", R"({"maxBytes":1.5})",
                   "invalid args `maxBytes` for command `copy_into_app_data`: invalid type: floating point `1.5`, expected u64"},
        DecodeCase{"u64_ok", "copy_into_app_data", R"({"maxBytes":18446744073709551615})", "ok:18446744073709551615"},
        DecodeCase{"unknown_command", "no_such_command", R"({})", "Command no_such_command not found"},
        DecodeCase{"case_changed_name", "Read_data_json", R"({"fileName":"a.json"})", "Command Read_data_json not found"},
        DecodeCase{"trailing_blank_name", "read_data_json ", R"({"fileName":"a.json"})", "Command read_data_json  not found"},
        DecodeCase{"async_missing_argument", "lan_cancel", R"({})",
                   "invalid args `sessionId` for command `lan_cancel`: command lan_cancel missing required key sessionId"}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands registered without keys of their own share one: they keep today's strict order.
TEST(Dispatcher, UnkeyedSyncBodiesRunOffTheCallingThreadOneAtATimeInArrivalOrder) {
  bridge::CommandTable t;
  std::mutex lock;
  std::vector<int> order;
  // `running` counts bodies in progress; a body that finds it above zero on entry has met another
  // one and adds to `overlaps`.
  std::atomic<int> running{0}, overlaps{0};
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    t.add_sync(fmt::format("sync_cmd_{}", i), [&, i](const bridge::Args& a) -> Answer {
      if (running.fetch_add(1) != 0) overlaps++;
      // Stretches the body so that a second one running beside it would be likely to be noticed.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard g(lock);
        order.push_back(static_cast<int>(a.object().at("n").as_int64()));
        threads.insert(std::this_thread::get_id());
      }
      running.fetch_sub(1);
      return json::value(i);
    });
  }
  bridge::Dispatcher d(t, common::runtime());
  constexpr int kCalls = 60;
  std::vector<int> answers;
  std::promise<void> all;
  for (int n = 0; n < kCalls; ++n) {
    // Calls rotate through the three commands (call 4 goes to sync_cmd_1), so the order is checked
    // across commands and not just within one.
    ASSERT_TRUE(d.dispatch(fmt::format("sync_cmd_{}", n % 3), json::object{{"n", n}}, [&, n](Answer) {
      std::lock_guard g(lock);  // answers come from a command thread, never the caller's
      answers.push_back(n);
      // The size reaches 60 once, so the promise is set once; setting it again would throw.
      if (answers.size() == kCalls) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expected(kCalls);
  // The calls are numbered 0 to 59 in sending order, and both the bodies and their answers must
  // follow it.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Dispatcher, AsyncCallReturnsAtOnceAndAnswersLater) {
  bridge::CommandTable t;
  std::promise<void> release;
  // A shared_future can be copied together with the lambda that captures it; a plain future
  // cannot.
  auto released = release.get_future().share();
  t.add_async("slow_cmd", [released](const bridge::Args& a) -> Answer {
    released.wait();  // the body (argument decoding included) runs only in the task
    Q_TRY(id, a.str("sessionId"));
    return json::value(id);
  });
  t.add_sync("quick_cmd", [](const bridge::Args&) -> Answer { return json::value("quick"); });
  bridge::Dispatcher d(t, common::runtime());

  std::promise<Answer> slow_answer;
  // A plain bool is enough: the callback cannot run before `release` is set, and the test reads
  // the flag before that.
  bool answered_inside = false;
  ASSERT_TRUE(d.dispatch("slow_cmd", {}, [&](Answer a) { answered_inside = true; slow_answer.set_value(std::move(a)); }));
  // The async call did not answer yet; a sync call after it is not held up.
  EXPECT_FALSE(answered_inside);
  EXPECT_EQ(*bridge::call(d, "quick_cmd", {}), json::value("quick"));
  // Has to come before the wait on slow_answer, because the body blocks until this is set.
  release.set_value();
  auto a = slow_answer.get_future().get();
  ASSERT_FALSE(a);
  // The call was sent with no arguments, yet this error arrives just now, since decoding comes
  // after the wait inside the body.
  EXPECT_EQ(a.error(), "invalid args `sessionId` for command `slow_cmd`: command slow_cmd missing required key sessionId");
}

TEST(Dispatcher, AsyncRawBodiesMayAnswerFromAnotherThread) {
  bridge::CommandTable t;
  // The answering thread is the test's, joined before the test ends.
  std::mutex lock;
  std::vector<std::thread> answerers;
  t.add_async_raw("raw_cmd", [&](bridge::Args a, bridge::Reply reply) {
    // Held until emplace_back has returned. The new thread may answer before that, which lets the
    // test go on while the vector is still being changed; taking the same lock before the joins
    // makes the test wait for the finished vector.
    std::lock_guard g(lock);
    answerers.emplace_back([a = std::move(a), reply = std::move(reply)] { reply(json::value(a.command())); });
  });
  bridge::Dispatcher d(t, common::runtime());
  EXPECT_EQ(*bridge::call(d, "raw_cmd", {}), json::value("raw_cmd"));
  std::lock_guard g(lock);
  for (auto& th : answerers) th.join();
}

TEST(CommandTable, RefusesADuplicateName) {
  bridge::CommandTable t;
  t.add_sync("same_name", [](const bridge::Args&) -> Answer { return nullptr; });
  // The second registration must throw and not replace the first body silently.
  EXPECT_THROW(t.add_sync("same_name", [](const bridge::Args&) -> Answer { return nullptr; }), std::logic_error);
}

class DispatcherCommands : public testsupport::TempHome {};

TEST_F(DispatcherCommands, AppendLogWritesOneMaskedLineAndWritesNothingOnArgumentError) {
  bridge::CommandTable t;
  bridge::register_commands(t);
  bridge::Dispatcher d(t, common::runtime());
  // This failing call comes first, while no log exists, so the missing file proves that an
  // argument error is found before anything is written.
  EXPECT_FALSE(bridge::call(d, "append_log", obj(R"({"level":"info"})")));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "logs" / "app.log"));
  // The level is free text and is written as given, while the key in the message is masked: "key
  // sk-abc" becomes "key sk-***".
  auto a = bridge::call(d, "append_log", obj(R"({"level":"anything","message":"key sk-abc"})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());
  std::ifstream in(data_dir() / "logs" / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  // Just the end is compared, because other text stands before the level on the line.
  EXPECT_TRUE(ss.str().ends_with(" [anything] key sk-***\n")) << ss.str();
}

// Gives an empty string when the log does not exist yet, so callers can poll it before the first
// line is written.
std::string read_log(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "logs" / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments are taken by value so that they live in the coroutine's frame. The body comes as a
// pointer and is not kept alive here: the caller must hold it until the task has finished.
common::Task<Answer> run_in_task(const std::function<Answer(const bridge::Args&)>* body, bridge::Args args) {
  co_return (*body)(args);
}

// A body that throws, registered each way a module registers one.
struct ThrowCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table of cases cannot capture anything; the
  // body is handed to them as an argument.
  void (*add)(bridge::CommandTable&, std::function<Answer(const bridge::Args&)>);
};

class ThrowingBody : public testsupport::TempHome, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingBody, IsAnsweredOnceWithTheInternalErrorAndTheNextCallWorks) {
  bridge::CommandTable t;
  GetParam().add(t, [](const bridge::Args& a) -> Answer {
    // Thrown just for calls that carry "fail", so the same command can be called again and
    // succeed. The text holds a key-like word to show that the log masks it.
    if (a.object().contains("fail")) throw std::runtime_error("disk gone, key sk-abcdef123");
    return json::value("fine");
  });
  // No main loop runs in this test, so the runner is cleared; the sync_main case must be answered
  // without one.
  bridge::set_main_thread_runner(nullptr);
  bridge::Dispatcher d(t, common::runtime());

  std::mutex lock;
  std::condition_variable cv;
  std::vector<Answer> answers;
  auto send = [&](json::object args) {
    ASSERT_TRUE(d.dispatch("flaky_cmd", std::move(args), [&](Answer a) {
      std::lock_guard g(lock);
      answers.push_back(std::move(a));
      cv.notify_all();
    }));
  };
  send(obj(R"({"fail":true})"));
  {
    std::unique_lock g(lock);
    // The second call is sent after the first has been answered, so it shows that the throw did
    // not block the command.
    cv.wait(g, [&] { return !answers.empty(); });
  }
  send({});
  {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return answers.size() >= 2; });
  }
  // A third, ordinary call: had the throwing call been answered twice, its extra answer would
  // have come before this one's.
  EXPECT_EQ(*bridge::call(d, "flaky_cmd", {}), json::value("fine"));
  std::lock_guard g(lock);
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& a : answers) texts.push_back(a ? json::serialize(*a) : a.error());
  std::sort(texts.begin(), texts.end());  // async calls answer in any order
  // In byte order the quote (0x22) sorts before the first byte of "内" (0xE5), so "fine" is listed
  // first. The caller gets the general error text; the exception's own text goes to the log.
  EXPECT_EQ(texts, (std::vector<std::string>{"\"fine\"", "内部错误"}));
  const std::string log = read_log(data_dir());
  EXPECT_NE(log.find("disk gone, key sk-***"), std::string::npos) << log;
  EXPECT_EQ(log.find("abcdef123"), std::string::npos) << log;
}

// Each case registers the same body under the same name by a different route, and all must show
// the same behaviour.
INSTANTIATE_TEST_SUITE_P(
    Registrations, ThrowingBody,
    ::testing::Values(
        ThrowCase{"sync", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) { t.add_sync("flaky_cmd", b); }},
        ThrowCase{"sync_keyed", [](bridge::CommandTable& t,
                                   std::function<Answer(const bridge::Args&)> b) { t.add_sync("flaky_cmd", {"store"}, b); }},
        ThrowCase{"sync_main", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) { t.add_sync_main("flaky_cmd", b); }},
        ThrowCase{"async", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) { t.add_async("flaky_cmd", b); }},
        ThrowCase{"async_raw", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) {
                    // The body runs while the argument of `reply` is being evaluated, so when it
                    // throws, no answer has been given yet.
                    t.add_async_raw("flaky_cmd", [b](bridge::Args a, bridge::Reply reply) { reply(b(a)); });
                  }},
        ThrowCase{"blocking_raw", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) {
                    bridge::add_blocking_raw(t, "flaky_cmd", [b](bridge::Args a, bridge::Reply reply) { reply(b(a)); });
                  }},
        // A coroutine body that throws inside its task.
        ThrowCase{"task", [](bridge::CommandTable& t, std::function<Answer(const bridge::Args&)> b) {
                    // Shared ownership by the registered lambda keeps the body at a fixed address
                    // after this function returns; the coroutine holds just a raw pointer to it.
                    auto body = std::make_shared<std::function<Answer(const bridge::Args&)>>(std::move(b));
                    t.add_async_raw("flaky_cmd", [body](bridge::Args a, bridge::Reply reply) {
                      bridge::answer_with_task(run_in_task(body.get(), std::move(a)), std::move(reply));
                    });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A call whose body cannot be read (its reader throws, as on a body too large to hold) is answered
// once with the internal error and gives its turn up: the next call on its key, and a call of
// another command whose keys come from its arguments, are answered.
struct UnreadableCase {
  const char* name;
  const char* command;
};

class UnreadableBody : public testsupport::TempHome, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableBody, IsAnsweredOnceWithTheInternalErrorAndFreesItsKey) {
  bridge::CommandTable t;
  // Answers with the command's name and the file, so the checks below can tell which command
  // replied and that its arguments arrived.
  auto echo = [](const bridge::Args& a) -> Answer {
    Q_TRY(file, a.str("file"));
    return json::value(a.command() + " " + file);
  };
  // The key is the file name itself: {"file":"a.json"} gives the key "a.json". Without a usable
  // file the list is empty, and the body then reports the argument error.
  auto file_keys = bridge::Keys::of_args([](const bridge::Args& a) {
    auto file = a.str("file");
    return file ? std::vector<std::string>{*file} : std::vector<std::string>{};
  });
  // These registrations cover the shared default key, a fixed key, keys taken from the arguments,
  // and an async command.
  t.add_sync("serial_cmd", echo);
  t.add_sync("store_cmd", {"store"}, echo);
  t.add_sync("file_cmd", file_keys, echo);
  t.add_sync("other_file_cmd", file_keys, echo);
  t.add_async("async_cmd", echo);
  bridge::set_main_thread_runner(nullptr);
  bridge::Dispatcher d(t, common::runtime());
  const std::string command = GetParam().command;

  std::mutex lock;
  std::vector<std::string> answers;
  std::promise<void> first;
  // dispatch_body still returns true: the reader's exception must not reach the caller but come
  // back as the call's answer.
  ASSERT_TRUE(d.dispatch_body(command, []() -> std::string { throw std::bad_alloc(); }, [&](Answer a) {
    std::lock_guard g(lock);
    answers.push_back(a ? json::serialize(*a) : a.error());
    // Limited to the first answer because a promise can be set once; a second answer would still
    // be recorded and fail the check on `answers` below.
    if (answers.size() == 1) first.set_value();
  }));
  // The bound only turns a call that is never answered into a failure instead of a hang.
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The same command again, now with readable arguments. If the failed call still held its turn,
  // this one would run into the time limit.
  auto again = bridge::call(d, command, obj(R"({"file":"a.json"})"), std::chrono::seconds(60));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, json::value(command + " a.json"));
  auto other = bridge::call(d, "other_file_cmd", obj(R"({"file":"b.json"})"), std::chrono::seconds(60));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, json::value("other_file_cmd b.json"));
  std::lock_guard g(lock);
  // Checked after two further calls have been answered, which leaves time for a wrong second
  // answer to show up.
  EXPECT_EQ(answers, std::vector<std::string>{"内部错误"});
  const std::string log = read_log(data_dir());
  // The log names the command and says that its arguments failed, not its body. The end of the
  // line is the exception's what() text, which the C++ standard leaves to the library.
  EXPECT_NE(log.find("命令 " + command + " 的参数 异常结束: std::bad_alloc"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Keys, UnreadableBody,
                         ::testing::Values(UnreadableCase{"serial_key", "serial_cmd"}, UnreadableCase{"fixed_key", "store_cmd"},
                                           UnreadableCase{"argument_key", "file_cmd"}, UnreadableCase{"async", "async_cmd"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw body that answered and then threw keeps its answer: the call is not answered twice.
TEST_F(DispatcherCommands, ARawBodyThatThrowsAfterAnsweringIsNotAnsweredAgain) {
  bridge::CommandTable t;
  t.add_async_raw("raw_cmd", [](bridge::Args, bridge::Reply reply) {
    reply(json::value("done"));
    // By now the call has its answer, so this exception may be logged but must not produce a
    // second one.
    throw std::runtime_error("after the answer");
  });
  bridge::Dispatcher d(t, common::runtime());
  std::atomic<int> count{0};
  std::promise<Answer> first;
  ASSERT_TRUE(d.dispatch("raw_cmd", {}, [&](Answer a) {
    // Further answers are counted but not passed on, since setting the promise twice would throw
    // and hide the count.
    if (count.fetch_add(1) == 0) first.set_value(std::move(a));
  }));
  EXPECT_EQ(*first.get_future().get(), json::value("done"));
  // The throw is logged after the answer; once it is, the wrapper has finished with the call.
  for (;;) {
    if (read_log(data_dir()).find("after the answer") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(count.load(), 1);
}

// A call a toolkit callback answers later (a file dialog's response) is answered at that edge
// through guarded_reply: whether the callback throws before or after answering, the call gets
// exactly one answer and the throw is logged.
TEST_F(DispatcherCommands, ACallbackThatThrowsAnswersItsCallOnce) {
  struct Case {
    bool answers_first;
    const char* expected;
  };
  for (const Case c : {Case{false, "内部错误"}, Case{true, "\"chosen\""}}) {
    SCOPED_TRACE(c.expected);
    bridge::CommandTable t;
    // Carries the thread out of the raw body so that the test can join it.
    std::promise<std::thread> callback;
    t.add_async_raw("pick_cmd", [&](bridge::Args, bridge::Reply reply) {
      // `reply` and `c` are copied because the thread may outlive the raw body's parameters.
      callback.set_value(std::thread([reply, c] {
        common::guarded_reply("对话框", reply, [&] {
          // When this is skipped, guarded_reply has to send the internal error itself; when it
          // runs, "chosen" must remain the one answer although the throw follows in both cases.
          if (c.answers_first) reply(json::value("chosen"));
          throw std::runtime_error("chooser broke, key sk-abcdef123");
        });
      }));
    });
    bridge::Dispatcher d(t, common::runtime());
    std::mutex lock;
    std::vector<std::string> answers;
    ASSERT_TRUE(d.dispatch("pick_cmd", {}, [&](Answer a) {
      std::lock_guard g(lock);
      answers.push_back(a ? json::serialize(*a) : a.error());
    }));
    // Waits until the raw body has started the thread and handed it over.
    std::thread answering = callback.get_future().get();
    answering.join();  // the callback has done all it will do with the call
    std::lock_guard g(lock);
    EXPECT_EQ(answers, std::vector<std::string>{c.expected});
    const std::string log = read_log(data_dir());
    EXPECT_NE(log.find("对话框 异常结束: chooser broke, key sk-***"), std::string::npos) << log;
  }
}

TEST_F(DispatcherCommands, QuitAppAsksTheEventLoopToExitWithZero) {
  bridge::CommandTable t;
  bridge::register_commands(t);
  bridge::Dispatcher d(t, common::runtime());
  // Starts at -1 so that the 0 checked at the end can only come from the handler.
  int code = -1;
  bridge::set_quit_handler([&](int c) { code = c; return true; });
  auto a = bridge::call(d, "quit_app", {});
  // The handler refers to the local `code`, so it is removed before that variable goes out of
  // scope, and before an assertion can leave the test early.
  bridge::set_quit_handler(nullptr);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_null());
  EXPECT_EQ(code, 0);
}

}  // namespace
