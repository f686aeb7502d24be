// The status record and its tasks with a scripted component: phases, sequence numbers, retries,
// cancellation by generation and the throttle of progress events.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <deque>
#include <thread>

#include "updater/updater.hpp"

namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using updater::UpdateDescriptor;
using updater::UpdateError;

class ScriptedComponent final : public updater::Component {
 public:
  using Check = std::expected<std::optional<UpdateDescriptor>, UpdateError>;
  std::mutex lock;
  std::deque<Check> checks;  // the last one repeats
  std::function<std::expected<std::string, UpdateError>(const UpdateDescriptor&, const updater::DownloadHooks&)> on_download;
  std::expected<void, UpdateError> install_result;
  int check_calls = 0, download_calls = 0;
  int calls() {
    std::lock_guard g(lock);
    return check_calls;
  }
  std::vector<std::string> installed;

  common::Task<Check> check(std::string, updater::CancelSignal*) override {
    std::lock_guard g(lock);
    ++check_calls;
    Check c = checks.front();
    if (checks.size() > 1) checks.pop_front();
    co_return c;
  }
  common::Task<updater::DownloadResult> download(const UpdateDescriptor& u, const updater::DownloadHooks& h) override {
    {
      std::lock_guard g(lock);
      ++download_calls;
    }
    co_return on_download ? on_download(u, h) : std::expected<std::string, UpdateError>("package-" + u.version);
  }
  std::expected<void, UpdateError> install(const UpdateDescriptor&, const std::string& package) override {
    std::lock_guard g(lock);
    installed.push_back(package);
    return install_result;
  }
};

UpdateDescriptor found(std::string version) { return {std::move(version), "https://x/pkg", "sig"}; }
UpdateError network() { return {UpdateError::Kind::Other, "Couldn't connect to server"}; }

class UpdaterStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    component = std::make_shared<ScriptedComponent>();
    component->checks.push_back(std::optional<UpdateDescriptor>());
    updater::Config c;
    c.service_base_url = "https://svc.example.com";
    c.running_version = "0.1.3";
    c.component = component;
    c.waits = {5ms, 15ms, 45ms};
    c.monotonic_now = [this] { return clock.load(); };
    c.emit = [this](const json::value& v) {
      std::lock_guard g(events_lock);
      events.push_back(v.as_object());
    };
    c.restart = [this](const std::filesystem::path&) { ++restarts; };
    up = std::make_shared<updater::Updater>(c);
  }
  // The updater goes (waiting for its tasks) before what its events are written into.
  void TearDown() override { up.reset(); }
  // Waits until the updater's tasks have ended; the record then holds `phase`.
  void settle(const char* phase) {
    up->wait_for_tasks();
    EXPECT_EQ(up->update_state().at("phase"), phase) << json::serialize(up->update_state());
  }
  std::vector<json::object> seen() {
    std::lock_guard g(events_lock);
    return events;
  }
  std::shared_ptr<ScriptedComponent> component;
  std::shared_ptr<updater::Updater> up;
  std::mutex events_lock;
  std::vector<json::object> events;
  std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::time_point()};
  std::atomic<int> restarts{0};
};

TEST_F(UpdaterStatus, InitialStateAndClearError) {
  EXPECT_EQ(json::serialize(up->update_state()), R"({"phase":"idle","version":"","downloaded":0,"total":null,"error":"","seq":0})");
  EXPECT_EQ(up->update_clear_error(), json::value(nullptr));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(up->update_state(), up->update_state());

  component->checks = {std::unexpected(UpdateError{UpdateError::Kind::Signature, "bad"})};
  ASSERT_TRUE(up->update_download());
  settle("error");
  EXPECT_EQ(component->check_calls, 1);  // a signature kind is not retried
  EXPECT_EQ(up->update_state().at("error"), "安装包签名不对，已停止安装");
  auto before = up->update_state().at("seq").as_uint64();
  up->update_clear_error();
  EXPECT_EQ(json::serialize(seen().back()),
            R"({"phase":"idle","version":"","downloaded":0,"total":null,"error":"","seq":)" + std::to_string(before + 1) + "}");
}

TEST_F(UpdaterStatus, FailedChecksRetryThenOneEvent) {
  component->checks = {std::unexpected(network())};
  ASSERT_TRUE(up->update_download());
  EXPECT_EQ(*up->update_download(), json::value(nullptr));  // a check runs: nothing more starts
  settle("error");
  EXPECT_EQ(component->check_calls, 4);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].at("error"), "连不上更新服务器");
}

TEST_F(UpdaterStatus, DownloadsTheFoundVersionAndKeepsItUntilANewerOne) {
  component->checks = {std::optional(found("2.4.0"))};
  up->update_download();
  settle("ready");
  auto state = up->update_state();
  EXPECT_EQ(state.at("version"), "2.4.0");
  EXPECT_EQ(state.at("downloaded").as_uint64(), std::string("package-2.4.0").size());

  // The same version with a "v": nothing changes but one event.
  component->checks = {std::optional(found("v2.4.0"))};
  auto count = seen().size();
  up->update_download();
  settle("ready");
  EXPECT_EQ(seen().size(), count + 1);
  EXPECT_EQ(seen().back().at("seq").as_uint64(), state.at("seq").as_uint64() + 1);
  EXPECT_EQ(component->download_calls, 1);

  // A newer one replaces the held package.
  component->checks = {std::optional(found("2.5.0"))};
  up->update_download();
  settle("ready");
  EXPECT_EQ(up->update_state().at("version"), "2.5.0");
  ASSERT_TRUE(up->update_install_now());
  EXPECT_EQ(component->installed, std::vector<std::string>{"package-2.5.0"});
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(UpdaterStatus, FailedInstallKeepsThePackageForAnotherTry) {
  EXPECT_EQ(up->update_install_now().error(), "更新还没下载好");
  EXPECT_TRUE(seen().empty());
  component->checks = {std::optional(found("0.2.0"))};
  up->update_download();
  settle("ready");
  component->install_result = std::unexpected(UpdateError{UpdateError::Kind::Other, "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新"});
  EXPECT_EQ(up->update_install_now().error(), "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新");
  EXPECT_EQ(up->update_state().at("phase"), "ready");
  EXPECT_EQ(seen().back().at("error"), "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新");
  EXPECT_FALSE(up->update_install_now());
  EXPECT_EQ(component->installed, (std::vector<std::string>{"package-0.2.0", "package-0.2.0"}));
  EXPECT_EQ(restarts.load(), 0);

  // At quit: no event, the package back as ready with the text.
  auto count = seen().size();
  EXPECT_EQ(up->install_at_quit(), "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新");
  EXPECT_EQ(seen().size(), count);
  component->install_result = {};
  EXPECT_EQ(up->install_at_quit(), std::nullopt);
  EXPECT_EQ(restarts.load(), 0);  // quitting installs without a restart
}

TEST_F(UpdaterStatus, CancelBetweenAttemptsEndsTheDownloadQuietly) {
  std::atomic<int> attempts{0};
  component->checks = {std::optional(found("0.2.0"))};
  component->on_download = [&](const UpdateDescriptor&, const updater::DownloadHooks& h) -> std::expected<std::string, UpdateError> {
    ++attempts;
    h.on_chunk(10, 100);
    return std::unexpected(network());
  };
  updater::Config slow = up->config();
  slow.waits = {10s, 10s, 10s};
  up = std::make_shared<updater::Updater>(slow);
  up->update_download();
  for (int i = 0; i < 400 && attempts.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(up->update_cancel());
  auto last = seen().back();
  EXPECT_EQ(last.at("phase"), "idle");
  EXPECT_EQ(last.at("downloaded").as_uint64(), 0u);
  EXPECT_TRUE(last.at("total").is_null());
  EXPECT_EQ(last.at("version"), "0.2.0");
  up->wait_for_tasks();  // the cancel ends the 10 s wait at once
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(seen().back(), last);
}

TEST_F(UpdaterStatus, ACancelMakesAWaitingCheckStaleAndAFailedCheckLeavesADownloadAlone) {
  // A check that fails, then would find an update: the cancel during its wait makes it stale.
  component->checks = {std::unexpected(network()), std::optional(found("0.2.0"))};
  updater::Config slow = up->config();
  slow.waits = {150ms, 150ms, 150ms};
  up = std::make_shared<updater::Updater>(slow);
  up->update_download();
  // The cancel lands in the wait after the first, failed attempt: not before it (a check that has
  // not begun), and well inside the wait on a busy machine.
  for (int i = 0; i < 2000 && component->calls() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(up->update_cancel());
  EXPECT_EQ(*up->update_download(), json::value(nullptr));  // the stale check still runs: nothing starts
  // The check clears its flag before it emits: its end is the task's end, not the flag.
  up->wait_for_tasks();
  EXPECT_EQ(up->update_state().at("phase"), "idle");
  EXPECT_EQ(component->check_calls, 1);
  EXPECT_EQ(component->download_calls, 0);
  EXPECT_EQ(seen().size(), 2u);  // the cancel's and the stale check's

  // While a download runs, a check that finds nothing leaves it running.
  std::atomic<bool> release{false};
  component->checks = {std::optional(found("0.3.0"))};
  component->on_download = [&](const UpdateDescriptor& u, const updater::DownloadHooks&) -> std::expected<std::string, UpdateError> {
    while (!release.load()) std::this_thread::sleep_for(2ms);
    return "package-" + u.version;
  };
  up->update_download();
  for (int i = 0; i < 2000 && up->update_state().at("phase") != "downloading"; ++i) std::this_thread::sleep_for(5ms);
  component->checks = {std::optional<UpdateDescriptor>()};
  for (int i = 0; i < 2000 && up->checking(); ++i) std::this_thread::sleep_for(5ms);
  up->update_download();
  for (int i = 0; i < 2000 && up->checking(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(up->update_state().at("phase"), "downloading");
  release = true;
  settle("ready");
  EXPECT_EQ(up->update_state().at("version"), "0.3.0");
}

// An updater that goes while its task waits between attempts (a check's, a download's) ends the
// task at once, and nothing is emitted after it has gone.
TEST_F(UpdaterStatus, DestroyingTheUpdaterEndsItsTaskWithoutAnotherEvent) {
  struct Case {
    const char* name;
    bool check_fails;
  } cases[] = {{"check waiting", true}, {"download waiting", false}};
  updater::Config slow = up->config();
  slow.waits = {1h, 1h, 1h};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> downloads{0};
    component->checks = {c.check_fails ? ScriptedComponent::Check(std::unexpected(network()))
                                       : ScriptedComponent::Check(std::optional(found("0.2.0")))};
    component->on_download = [&](const UpdateDescriptor&, const updater::DownloadHooks&) -> std::expected<std::string, UpdateError> {
      ++downloads;
      return std::unexpected(network());
    };
    up = std::make_shared<updater::Updater>(slow);
    const int calls_before = component->calls();
    up->update_download();
    // Into the first wait: the failed attempt has been made.
    while (c.check_fails ? component->calls() == calls_before : downloads.load() == 0) std::this_thread::sleep_for(1ms);
    const auto count = seen().size();
    up.reset();  // returns once the task has ended, an hour early
    EXPECT_EQ(seen().size(), count);
    EXPECT_EQ(downloads.load(), c.check_fails ? 0 : 1);
  }
}

TEST_F(UpdaterStatus, ProgressEventsAreThrottledByTheMonotonicClock) {
  component->checks = {std::optional(found("0.2.0"))};
  component->on_download = [&](const UpdateDescriptor&, const updater::DownloadHooks& h) -> std::expected<std::string, UpdateError> {
    using namespace std::chrono;
    for (int i = 0; i < 10; ++i) {
      clock.store(clock.load() + 30ms);  // 10 chunks, 30 ms apart
      h.on_chunk(1, std::nullopt);
    }
    h.on_end();
    return std::string(10, 'x');
  };
  up->update_download();
  settle("ready");
  std::vector<std::uint64_t> downloading;
  std::uint64_t last_seq = 0;
  for (const auto& e : seen()) {
    EXPECT_GT(e.at("seq").as_uint64(), last_seq);
    last_seq = e.at("seq").as_uint64();
    if (e.at("phase") == "downloading") {
      EXPECT_TRUE(e.at("total").is_null());
      downloading.push_back(e.at("downloaded").as_uint64());
    }
  }
  // The start, chunks 1, 5 and 9 (120 ms apart at most every 100 ms), the end of the data.
  EXPECT_EQ(downloading, (std::vector<std::uint64_t>{0, 1, 5, 9, 10}));
}

}  // namespace
