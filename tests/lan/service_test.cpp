// The LAN service's start and stop, its slot, the own alias, the outbox clean-up and the peer
// table's expiry and event.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utime.h>

#include "lan/identity.hpp"
#include "lan_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lantest::run;
using testsupport::slurp;
using testsupport::spit;

// Nothing is started here, so that a test can put its seams, clock and files in place before it
// calls lan_start itself.
class LanServiceTest : public lantest::LanTest {};

// Waits (up to 10 s) until `done` holds: for what the service runs detached.
template <class F>
void wait_until(F done) {
  // The steady clock keeps the limit independent of lan::set_clock and of changes to the system
  // time. Running out of time is not reported, so the caller has to check the condition
  // afterwards.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(LanServiceTest, StartAnswersTheIdentityOfLanStateAndASecondStartOnlyItsInfo) {
  // Atomic because the detached tasks count from other threads. They are captured by reference, so
  // the tasks must have run before the test returns.
  std::atomic<int> servers{0}, loops{0}, startups{0};
  lan::seams().run_server = [&](lan::Service, std::string cert, std::string key) -> lan::Task<void> {
    EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
    // The check leaves out BEGIN, so a PEM header that names the key's algorithm passes as well as
    // the plain one.
    EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
    ++servers;
    co_return;
  };
  lan::seams().discovery_loop = [&](lan::Service) -> lan::Task<void> {
    ++loops;
    co_return;
  };
  lan::seams().probe_known_peers = [&](lan::Service) -> lan::Task<void> {
    ++startups;
    co_return;
  };

  auto first = call("lan_start", json::object{});
  ASSERT_TRUE(first) << first.error();
  auto doc = json::parse(slurp(data_dir() / "lan-state.json"));
  const auto& o = first->as_object();
  // The answer must carry the fingerprint that was written to disk, since that document is what
  // keeps the identity over a restart.
  EXPECT_EQ(o.at("fingerprint"), doc.at("fingerprint"));
  EXPECT_EQ(o.at("visible"), json::value(true));
  EXPECT_EQ(o.at("alias"), json::value("未命名"));
  EXPECT_EQ(o.at("ips"), json::array());
  // Compact, in the order visible, alias, fingerprint, ips.
  EXPECT_EQ(json::serialize(*first).rfind("{\"visible\":true,\"alias\":\"未命名\",\"fingerprint\":\"", 0), 0u);
  // The whole list of names is compared, so this fixes the order, visible before history, and also
  // that a start without errors emits nothing else.
  EXPECT_EQ(events->names(), (std::vector<std::string>{"lan://visible", "lan://history"}));
  EXPECT_EQ(events->named("lan://history")[0], json::parse(R"({"items":[]})"));

  // The account's nickname changes; a second start answers the running service as it stands.
  spit(data_dir() / "account.json", R"({"nickname":"小王"})");
  events->clear();
  auto second = call("lan_start", json::object{});
  ASSERT_TRUE(second);
  // The alias is part of the comparison: it is still 未命名, although account.json now says 小王.
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(events->names().empty());
  // The first start's server, loop and start-up task run detached: each is waited for, then a
  // moment more, in which a second one of any would show.
  wait_until([&] { return servers >= 1 && loops >= 1 && startups >= 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(servers.load(), 1);
  EXPECT_EQ(loops.load(), 1);
  EXPECT_EQ(startups.load(), 1);
}

TEST_F(LanServiceTest, OverlappingStartsEndWithOneService) {
  std::atomic<int> servers{0};
  lan::seams().run_server = [&](lan::Service, std::string, std::string) -> lan::Task<void> {
    ++servers;
    co_return;
  };
  // Stretches each start, so that the four calls are likely to be under way together and not one
  // after another.
  lan::timings().start_answer_delay = std::chrono::milliseconds(50);
  std::vector<std::future<bridge::Answer>> calls;
  // The async policy gives each call a thread of its own. A deferred call would run only at get(),
  // and the starts would never overlap.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call("lan_start", json::object{}); }));
  std::vector<json::value> answers;
  for (auto& c : calls) {
    auto a = c.get();
    ASSERT_TRUE(a) << a.error();
    answers.push_back(*a);
  }
  // Equal answers mean equal fingerprints too: no call may have made an identity of its own.
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  // The server runs detached: waited for, then a moment for a second one to show.
  wait_until([&] { return servers >= 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(servers.load(), 1);
}

TEST_F(LanServiceTest, StopThenStartBuildsANewServiceWithTheSameIdentityAndHistory) {
  ASSERT_TRUE(call("lan_stop", json::object{}));  // nothing running: null
  EXPECT_EQ(text(call("lan_stop", json::object{})), "ok:null");

  auto first = call("lan_start", json::object{});
  ASSERT_TRUE(first);
  // Holding this handle keeps the old service alive after the stop. Its flags can then be read,
  // and its address cannot be reused by the second service, which the pointer comparison below
  // relies on.
  auto s1 = lan::lan_handle();
  ASSERT_TRUE(s1);
  {
    lan::LanPeer p;
    p.id = "peer";
    // Seen just now, so that the empty table after the restart cannot be put down to expiry.
    p.lastSeenAt = lan::now_ms();
    // The handle and the peer are parameters, not captures, so the coroutine holds its own copies
    // in its frame and does not depend on the lambda object. The lock ends with the body.
    run([](lan::Service s, lan::LanPeer p) -> lan::Task<void> {
      auto st = co_await s->state.lock();
      st->peers[p.id] = p;
    }(*s1, p));
    // The status receiving marks a transfer still under way, the kind of record that the next
    // start has to close.
    lan::LanTransfer t{lan::new_uuid_v4(), "in", "小李", "peer", "a.txt", 3, {}, "receiving", {}, 1, {}};
    run(lan::push_history(*s1, t));
  }
  EXPECT_EQ(text(call("lan_stop", json::object{})), "ok:null");
  // A repeated stop succeeds just like the first, so callers need not ask whether the service
  // runs.
  EXPECT_EQ(text(call("lan_stop", json::object{})), "ok:null");
  EXPECT_EQ(text(call("lan_history", json::object{})), "邻座还没启动");
  // Both must already be requested when lan_stop answers: the stop signal for the service's tasks
  // and the shutdown of its server.
  EXPECT_TRUE((*s1)->stop.stopped());
  EXPECT_TRUE((*s1)->server->shutdown_requested());

  auto second = call("lan_start", json::object{});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("fingerprint"), first->at("fingerprint"));
  auto s2 = lan::lan_handle();
  ASSERT_TRUE(s2);
  EXPECT_NE(s1->get(), s2->get());
  EXPECT_FALSE((*s2)->stop.stopped());
  // Peers live in the service object and go with it, while the history comes back from the earlier
  // run.
  EXPECT_TRUE(run(lan::snapshot_peers(*s2)).empty());
  auto history = call("lan_history", json::object{});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->as_array().size(), 1u);
  // The record was open when the service went; the new start closes it as interrupted.
  EXPECT_EQ(history->as_array()[0].at("status"), json::value("failed"));
  EXPECT_EQ(history->as_array()[0].at("error"), json::value("程序退出时传输中断"));
}

TEST_F(LanServiceTest, CommandsOnTheServiceAnswerNotStartedWhileStopped) {
  EXPECT_EQ(lan::lan_handle().error(), "邻座还没启动");
  for (const char* name : {"lan_history"}) EXPECT_EQ(text(call(name, json::object{})), "邻座还没启动") << name;
  ASSERT_TRUE(call("lan_start", json::object{}));
  EXPECT_EQ(text(call("lan_history", json::object{})), "ok:[]");
  ASSERT_TRUE(call("lan_stop", json::object{}));
  EXPECT_EQ(text(call("lan_history", json::object{})), "邻座还没启动");
}

TEST_F(LanServiceTest, AnUnreadableStateDocumentFailsTheStartAndALaterStartTriesAgain) {
  // A directory in the document's place makes the read fail with EISDIR, number 21 on Linux. That
  // also works for root, for whom removing read permission would change nothing.
  fs::create_directories(data_dir() / "lan-state.json");
  std::atomic<int> servers{0};
  lan::seams().run_server = [&](lan::Service, std::string, std::string) -> lan::Task<void> {
    ++servers;
    co_return;
  };
  EXPECT_EQ(text(call("lan_start", json::object{})), "读取邻座状态失败: Is a directory (os error 21)");
  // A failed start leaves no handle, no event and no server behind, so the slot is free for the
  // next attempt.
  EXPECT_FALSE(lan::lan_handle());
  EXPECT_TRUE(events->names().empty());
  EXPECT_EQ(servers.load(), 0);
  // The directory is empty, so a plain remove is enough to free the path for the document.
  fs::remove(data_dir() / "lan-state.json");
  EXPECT_TRUE(call("lan_start", json::object{}));
  // The server runs detached.
  wait_until([&] { return servers >= 1; });
  EXPECT_EQ(servers.load(), 1);
}

TEST_F(LanServiceTest, NetworkErrorsBecomeAnEventAndTheStartStillAnswers) {
  lan::seams().open_interfaces = [](lan::Service) -> lan::Task<common::Status> {
    co_return common::fail("没有可用的局域网网卡");
  };
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("ips"), json::array());
  EXPECT_EQ(events->named("lan://error"), (std::vector<json::value>{json::parse(R"({"message":"没有可用的局域网网卡"})")}));
}

TEST_F(LanServiceTest, InfoListsTheAddressesOfTheNetworkSide) {
  // Stands in for opening real interfaces: it puts a NetState that has only addresses in place
  // under the net lock. The answer must be built after this has finished, or ips would be empty.
  lan::seams().open_interfaces = [](lan::Service s) -> lan::Task<common::Status> {
    auto net = co_await s->net.lock();
    auto ns = std::make_shared<lan::NetState>();
    ns->addrs = {boost::asio::ip::make_address_v4("192.168.77.1"), boost::asio::ip::make_address_v4("10.0.0.7")};
    *net = ns;
    co_return common::Status{};
  };
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("ips"), json::parse(R"(["192.168.77.1","10.0.0.7"])"));
}

// The start answers after the fixed delay, and the start-up task it launched runs. The delay is
// measured from the call: when the task itself gets a thread is up to the machine, so timing the
// answer against the task's first step would fail on a busy one.
TEST_F(LanServiceTest, StartAnswersNoEarlierThanTheFixedDelayAfterTheStartUpTask) {
  lan::timings().start_answer_delay = std::chrono::milliseconds(80);
  std::promise<void> probed;
  lan::seams().probe_known_peers = [&](lan::Service) -> lan::Task<void> {
    // A promise takes one value only; a second run of the task would throw here.
    probed.set_value();
    co_return;
  };
  // Taken before the call, so the measured time includes the whole delay and a slow machine can
  // only lengthen it. Only the lower bound is checked for that reason.
  const auto called = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("lan_start", json::object{}));
  EXPECT_GE(std::chrono::steady_clock::now() - called, std::chrono::milliseconds(80));
  EXPECT_EQ(probed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(LanServiceTest, AliasComesFromTheTrimmedNickname) {
  struct Case {
    const char* account;  // nullptr: no account.json
    const char* alias;
  };
  // In the second case the escape sits in a raw string, so the JSON parser turns it into U+3000
  // and the trim has to know Unicode blanks. Spaces inside a name stay. A nickname that is
  // missing, blank or not a string, a document that is no object, and text that is no JSON all
  // give the default.
  const Case cases[] = {
      {nullptr, "未命名"},
      {R"({"nickname":"  小王 \u3000"})", "小王"},
      {R"({"nickname":" 王 小 "})", "王 小"},
      {R"({"nickname":"   "})", "未命名"},
      {R"({"nickname":42})", "未命名"},
      {R"({"email":"a@b.c"})", "未命名"},
      {R"(["nickname"])", "未命名"},
      {"not json", "未命名"},
  };
  for (const auto& c : cases) {
    // Each case starts without the file of the one before it, which the nullptr case depends on.
    // Removing an absent file is no error.
    fs::remove(data_dir() / "account.json");
    if (c.account) spit(data_dir() / "account.json", c.account);
    EXPECT_EQ(lan::local_alias(), c.alias) << (c.account ? c.account : "(none)");
  }
  spit(data_dir() / "account.json", R"({"nickname":" 小王 "})");
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("alias"), json::value("小王"));
}

TEST_F(LanServiceTest, StartCleansOutboxFilesOlderThanADay) {
  const fs::path out = data_dir() / "lan-outbox";
  fs::create_directories(out / "folder");
  spit(out / "old.txt", "x");
  spit(out / "young.txt", "y");
  // Sets both the access and the modification time. The lambda returns void, as ASSERT_EQ needs,
  // and a failure there leaves only the lambda, not the test.
  auto age = [](const fs::path& p, int hours) {
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(hours);
    const time_t t = std::chrono::system_clock::to_time_t(when);
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  };
  // 25 and 23 hours lie an hour to either side of the one-day limit, so the test's own running
  // time cannot tip a file over it. The folder is past the limit too and must survive because it
  // is a directory.
  age(out / "old.txt", 25);
  age(out / "young.txt", 23);
  age(out / "folder", 25);
  ASSERT_TRUE(call("lan_start", json::object{}));
  // Looked at without waiting: the clean-up has to be finished when lan_start answers.
  EXPECT_FALSE(fs::exists(out / "old.txt"));
  EXPECT_TRUE(fs::exists(out / "young.txt"));
  EXPECT_TRUE(fs::is_directory(out / "folder"));
}

TEST_F(LanServiceTest, OutboxFolderErrorIsWorded) {
  spit(data_dir() / "lan-outbox", "a file where the folder goes");
  auto dir = lan::lan_outbox_dir();
  ASSERT_FALSE(dir);
  // Only the start of the message is fixed; what follows it is the cause of the failure.
  EXPECT_EQ(dir.error().rfind("无法创建发件目录: ", 0), 0u) << dir.error();
  // The start passes over it.
  EXPECT_TRUE(call("lan_start", json::object{}));
}

// Port and protocol keep the defaults of LanPeer, which the expected texts below show as 53317 and
// https; model and type stay unset.
lan::LanPeer peer(std::string id, std::uint64_t seen) {
  lan::LanPeer p;
  p.id = std::move(id);
  p.alias = "同事";
  p.ip = "192.168.77.2";
  p.lastSeenAt = seen;
  return p;
}

TEST_F(LanServiceTest, ExpiryKeepsAPeerExactly30000MsOldAndDropsOneAMillisecondOlder) {
  const std::uint64_t now = 1'700'000'000'000;
  // The clock stands still, so an age is exact to the millisecond, and it is set before the start
  // so that the service does not begin on real time.
  lan::set_clock([now] { return now; });
  ASSERT_TRUE(call("lan_start", json::object{}));
  auto s = *lan::lan_handle();
  run([](lan::Service s, std::uint64_t now) -> lan::Task<void> {
    auto st = co_await s->state.lock();
    // The ages are 30,000, 30,001 and 0 ms. The limit itself still counts as alive, so only the
    // peer named stale goes.
    for (auto p : {peer("edge", now - 30'000), peer("stale", now - 30'001), peer("fresh", now)}) st->peers[p.id] = p;
  }(s, now));
  events->clear();
  run(lan::expire_peers(s));
  auto left = run(lan::snapshot_peers(s));
  std::set<std::string> ids;
  for (const auto& p : left) ids.insert(p.id);
  EXPECT_EQ(ids, (std::set<std::string>{"edge", "fresh"}));
  auto emitted = events->named("lan://peers");
  // One sweep emits one event, with the peers that are left.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].at("peers").as_array().size(), 2u);

  // Nothing removed: nothing emitted.
  events->clear();
  run(lan::expire_peers(s));
  EXPECT_TRUE(events->named("lan://peers").empty());

  // A clock before 30 s after 1970 expires nothing.
  lan::set_clock([] { return std::uint64_t{29'999}; });
  run([](lan::Service s) -> lan::Task<void> {
    auto st = co_await s->state.lock();
    st->peers["zero"] = peer("zero", 0);
  }(s));
  run(lan::expire_peers(s));
  EXPECT_EQ(run(lan::snapshot_peers(s)).size(), 3u);
}

TEST(LanPeerForms, CompactWriterAndEventFormDifferOnlyInKeyOrder) {
  lan::LanPeer with = peer("fp1", 7);
  with.deviceModel = "Quillomer";
  with.deviceType = "desktop";
  // The quotes must come out escaped in both forms, while the Chinese characters stay plain UTF-8.
  with.alias = "小\"王\"";
  // The compact text begins with id and ends with lastSeenAt; the event form has its keys in
  // alphabetical order. Whoever compares texts must know which of the two is meant.
  EXPECT_EQ(lan::peer_json_text(with),
            R"({"id":"fp1","alias":"小\"王\"","deviceModel":"Quillomer","deviceType":"desktop","ip":"192.168.77.2","port":53317,"protocol":"https","lastSeenAt":7})");
  EXPECT_EQ(json::serialize(lan::peer_event_value(with)),
            R"({"alias":"小\"王\"","deviceModel":"Quillomer","deviceType":"desktop","id":"fp1","ip":"192.168.77.2","lastSeenAt":7,"port":53317,"protocol":"https"})");
  lan::LanPeer without = peer("fp2", 8);
  EXPECT_EQ(lan::peers_json_text({without}),
            R"([{"id":"fp2","alias":"同事","ip":"192.168.77.2","port":53317,"protocol":"https","lastSeenAt":8}])");
  EXPECT_EQ(json::serialize(lan::peer_event_value(without)),
            R"({"alias":"同事","id":"fp2","ip":"192.168.77.2","lastSeenAt":8,"port":53317,"protocol":"https"})");
  EXPECT_EQ(lan::peers_json_text({}), "[]");
}

TEST_F(LanServiceTest, EmitPeersSendsTheWholeList) {
  lan::emit_peers({peer("a", 1), peer("b", 2)});
  // An empty list is sent as well, so a listener learns that the last peer has gone. No service is
  // running here: emitting needs none.
  lan::emit_peers({});
  auto sent = events->named("lan://peers");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("peers").as_array().size(), 2u);
  EXPECT_EQ(json::serialize(sent[1]), R"({"peers":[]})");
}

// The rule that keeps a test build's LAN service out of the root network namespace.
TEST_F(LanServiceTest, TestBuildRefusesToStartInTheRecordedRootNamespaceOrWithoutTheRig) {
  const char* recorded = std::getenv("QUILLOMER_LAN_ROOT_NETNS");
  ASSERT_TRUE(recorded && *recorded) << "run through scripts/lan-rig.sh";
  // Copied at once, because the pointer from getenv may no longer hold after the setenv and
  // unsetenv calls below.
  const std::string saved = recorded;
  // readlink writes no terminator. The zeroed buffer and the one byte held back make sure that
  // there is one.
  char own[128] = {};
  ASSERT_GT(::readlink("/proc/self/ns/net", own, sizeof own - 1), 0);
  EXPECT_NE(saved, own);

  setenv("QUILLOMER_LAN_ROOT_NETNS", own, 1);  // as if this namespace were the root one
  auto refused = call("lan_start", json::object{});
  // EXPECT and not ASSERT until the variable is restored: leaving early would hand the changed
  // environment to the tests that follow.
  EXPECT_FALSE(refused);
  // An absent record refuses the start as well; it is not taken to mean that there is no root
  // namespace to avoid.
  unsetenv("QUILLOMER_LAN_ROOT_NETNS");
  auto unrecorded = call("lan_start", json::object{});
  EXPECT_FALSE(unrecorded);
  setenv("QUILLOMER_LAN_ROOT_NETNS", saved.c_str(), 1);
  EXPECT_FALSE(lan::lan_handle());
  // The refusal comes before an identity is written to disk.
  EXPECT_FALSE(fs::exists(data_dir() / "lan-state.json"));
  // The restored variable is the only change, so the two refusals were due to it alone.
  EXPECT_TRUE(call("lan_start", json::object{}));
}

}  // namespace
