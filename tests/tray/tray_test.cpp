/*
 * Tests the tray controller and its bridge commands against a fake window, a fake icon and a
 * recorder of what is sent out. A test acts through the controller or a named command, then reads
 * what the fakes saw. The quit fallback and the blink run on the runtime while the test thread
 * watches, so recorded images, events and notices sit behind locks, and results that depend on a
 * timer are polled. Two further tests check the icon pixels and the notification text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "support/temp_home.hpp"
#include "tray/icons.hpp"
#include "tray/notify.hpp"
#include "tray/tray.hpp"

namespace {
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using tray::Image;

// Window whose state the test sets directly. The flags are atomic because the blink reads them
// from the runtime while the test changes them.
class FakeWindow : public tray::MainWindow {
 public:
  std::atomic<bool> exists_{true}, hidden_{false}, minimised_{false};
  std::atomic<int> presented{0};
  // A non-empty text makes hide() fail with it before hidden_ changes. It is a plain string, so
  // set it before the call that reads it.
  std::string hide_error;

  bool exists() const override { return exists_; }
  void present() override {
    ++presented;
    hidden_ = false;
    minimised_ = false;
  }
  common::Status hide() override {
    if (!hide_error.empty()) return common::fail(hide_error);
    hidden_ = true;
    return {};
  }
  // A missing window does not need attention, whatever the other two flags say. A blink lasts only
  // while this holds.
  bool needs_attention() const override { return exists_ && (hidden_ || minimised_); }
};

class FakeIcon : public tray::TrayIcon {
 public:
  std::atomic<bool> up{true};
  bool available() const override { return up; }
  void set_image(Image image) override {
    std::lock_guard lock(mu);
    images.push_back(image);
  }
  // Returns a copy, so a test can compare or index it while further images are being added.
  std::vector<Image> seen() const {
    std::lock_guard lock(mu);
    return images;
  }
  mutable std::mutex mu;
  std::vector<Image> images;
};

// Everything the controller sends out, recorded.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> notices;
  // Counts exits with code 0 only, so a quit with another code looks to the tests like no exit at
  // all.
  std::atomic<int> exits{0};

  // The callbacks keep a pointer to this Recorder, so it must outlive the controller that is given
  // them.
  tray::Outputs outputs() {
    return {
        .emit = [this](std::string_view name, boost::json::value payload) {
          std::lock_guard lock(mu);
          events.push_back(std::string(name) + " " + boost::json::serialize(payload));
        },
        .exit = [this](int code) { if (code == 0) ++exits; },
        .notify = [this](std::string_view body) -> common::Status {
          std::lock_guard lock(mu);
          notices.emplace_back(body);
          return {};
        },
    };
  }
  std::vector<std::string> event_list() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> notice_list() {
    std::lock_guard lock(mu);
    return notices;
  }
};

// Polls until `done` holds; fails the test after a generous limit (this is no timing assertion).
template <class F>
bool eventually(F done) {
  // 1000 rounds of 5 ms make a limit of about five seconds, and the check after the loop covers
  // the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

constexpr tray::Timings kFast{.quit_fallback = 40ms, .blink_interval = 10ms};

class Tray : public ::testing::Test {
 protected:
  common::Runtime rt{2, 1};
  Recorder rec;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::shared_ptr<tray::Controller> ctl;

  void SetUp() override {
    ctl = tray::Controller::create(window, rt.io().get_executor(), rec.outputs(), kFast);
    ctl->set_icon(icon);
  }
  // Shut down before the members are destroyed, because tasks on the runtime use the window, the
  // icon and rec.
  void TearDown() override { rt.shutdown(); }
};

// ---------------------------------------------------------------------------------------------
// Quit from the tray menu

TEST_F(Tray, QuitTwiceWhilePendingGivesOneExitFromTheFirstRequest) {
  ctl->on_menu_item("quit");
  const auto first = ctl->pending_quit();
  ctl->on_menu_item("quit");
  EXPECT_EQ(ctl->pending_quit(), first);
  // Both choices ask the page again.
  EXPECT_THAT(rec.event_list(), ElementsAre("app://quit-requested null", "app://quit-requested null"));
  ASSERT_TRUE(eventually([&] { return rec.exits.load() >= 1; }));
  // Four times the fallback leaves room for a second exit, had the second request armed a timer of
  // its own.
  std::this_thread::sleep_for(kFast.quit_fallback * 4);
  EXPECT_EQ(rec.exits.load(), 1);
}

TEST_F(Tray, CancelDisarmsTheFallbackAndALaterQuitAsksAgain) {
  ctl->on_menu_item("quit");
  ctl->clear_pending_quit();  // app_quit_cancel
  std::this_thread::sleep_for(kFast.quit_fallback * 4);
  EXPECT_EQ(rec.exits.load(), 0);

  ctl->on_menu_item("quit");
  // The cancelled request used up number 1; the number is not handed out again.
  EXPECT_EQ(ctl->pending_quit(), 2u);
  ASSERT_TRUE(eventually([&] { return rec.exits.load() == 1; }));
}

TEST_F(Tray, MenuOpenShowsTheWindowAndUnknownItemsAreIgnored) {
  window->hidden_ = true;
  ctl->on_menu_item("open");
  ctl->on_menu_item("settings");
  EXPECT_EQ(window->presented.load(), 1);
  EXPECT_FALSE(window->hidden_);
  EXPECT_TRUE(rec.event_list().empty());  // no blink, no nearby page
  EXPECT_FALSE(ctl->pending_quit());
}

// ---------------------------------------------------------------------------------------------
// Blink

TEST_F(Tray, BlinkAlternatesFromTheAlertImageAndTakeEndsItExactlyOnce) {
  // Without this needs_attention() is false and the blink would end at its first tick.
  window->minimised_ = true;
  ctl->start_tray_flash();
  ctl->start_tray_flash();  // already blinking: nothing new
  EXPECT_EQ(ctl->flash_generation(), 1u);
  ASSERT_TRUE(eventually([&] { return icon->seen().size() >= 3; }));
  auto seen = icon->seen();
  EXPECT_EQ(seen[0], Image::Alert);
  EXPECT_EQ(seen[1], Image::Normal);
  EXPECT_EQ(seen[2], Image::Alert);

  EXPECT_TRUE(ctl->take_tray_flash());
  const auto taken = icon->seen().size();  // the take shows the normal image at once
  EXPECT_FALSE(ctl->take_tray_flash());
  EXPECT_FALSE(ctl->flashing());
  // The task notices at its next tick, shows the normal image once more and stops (a tick that was
  // under way during the take may show one alert image before that). Its end is waited for, not
  // guessed: on a busy machine the tick can come long after its interval.
  ASSERT_TRUE(eventually([&] {
    const auto seen = icon->seen();
    return seen.size() > taken && seen.back() == Image::Normal;
  }));
  const auto settled = icon->seen();
  std::this_thread::sleep_for(kFast.blink_interval * 5);
  EXPECT_EQ(icon->seen(), settled);
}

TEST_F(Tray, ANewerBlinkIsNotTouchedByTheEndOfAnOlderOne) {
  window->hidden_ = true;
  ctl->start_tray_flash();
  EXPECT_TRUE(ctl->take_tray_flash());
  ctl->start_tray_flash();  // before the first blink's task has woken up
  EXPECT_EQ(ctl->flash_generation(), 2u);
  // Long after the old task ended, the new blink still runs.
  std::this_thread::sleep_for(kFast.blink_interval * 6);
  EXPECT_TRUE(ctl->flashing());
  // Three more images from here can only come from the second blink, since the first one was
  // taken.
  const auto before = icon->seen().size();
  ASSERT_TRUE(eventually([&] { return icon->seen().size() > before + 2; }));

  // Shown by other means: the blink ends by itself with the normal image.
  window->hidden_ = false;
  ASSERT_TRUE(eventually([&] { return !ctl->flashing(); }));
  ASSERT_TRUE(eventually([&] { return icon->seen().back() == Image::Normal; }));
}

TEST_F(Tray, BlinkForAVisibleWindowEndsAtItsFirstTick) {
  // The fake window starts visible, so the tick finds nothing to call attention to and shows only
  // the normal image.
  ctl->start_tray_flash();
  ASSERT_TRUE(eventually([&] { return !ctl->flashing(); }));
  ASSERT_TRUE(eventually([&] { return !icon->seen().empty(); }));
  EXPECT_THAT(icon->seen(), ElementsAre(Image::Normal));
}

TEST_F(Tray, ClickWhileBlinkingOpensTheNearbyPageOtherwiseOnlyShows) {
  window->hidden_ = true;
  ctl->on_activate();
  EXPECT_EQ(window->presented.load(), 1);
  EXPECT_TRUE(rec.event_list().empty());

  // The click above cleared hidden_ through present(); hide the window again so that the blink has
  // a reason to run.
  window->hidden_ = true;
  ctl->start_tray_flash();
  ctl->on_activate();
  EXPECT_EQ(window->presented.load(), 2);
  EXPECT_THAT(rec.event_list(), ElementsAre("app://open-page \"nearby\""));
  EXPECT_FALSE(ctl->flashing());
}

TEST(TrayIcons, AreTwoDifferent32By32RgbaImages) {
  const auto& normal = tray::icon_rgba(Image::Normal);
  const auto& alert = tray::icon_rgba(Image::Alert);
  EXPECT_EQ(normal.size(), 4096u);
  EXPECT_EQ(alert.size(), 4096u);
  EXPECT_NE(normal, alert);
  EXPECT_EQ(normal[3], 0);                              // transparent corner
  // Row 16, column 2 is pixel 514, so its alpha byte is at 514 * 4 + 3 = 2059.
  EXPECT_EQ(normal[(16 * 32 + 2) * 4 + 3], 255);        // opaque inside
}

TEST(TrayNotification, BodyIsEscapedOnlyForServersThatReadMarkup) {
  // The ampersand that an escaped bracket brings in must not be escaped again, so ampersands have
  // to be dealt with before or together with the brackets.
  EXPECT_EQ(tray::notification_body("<b>小王</b> & co", true), "&lt;b&gt;小王&lt;/b&gt; &amp; co");
  EXPECT_EQ(tray::notification_body("<b>小王</b> & co", false), "<b>小王</b> & co");
}

// ---------------------------------------------------------------------------------------------
// Commands

class TrayCommands : public testsupport::TempHome {
 protected:
  common::Runtime rt{2, 1};
  Recorder rec;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  bridge::CommandTable table;
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  void SetUp() override {
    TempHome::SetUp();
    tray::uninstall();
    tray::register_commands(table);
    dispatcher = std::make_unique<bridge::Dispatcher>(table, rt);
  }
  // Undoes the process-wide settings a test may have made: controller, quit installer and
  // environment variable. The installer may refer to locals of a finished test, so it must not
  // stay set. The runtime stops before the temporary home goes.
  void TearDown() override {
    tray::uninstall();
    tray::set_quit_installer(nullptr);
    unsetenv("QUILLOMER_TEST_SERVICE_BASE_URL");
    rt.shutdown();
    TempHome::TearDown();
  }
  std::shared_ptr<tray::Controller> install() {
    auto c = tray::Controller::create(window, rt.io().get_executor(), rec.outputs(), kFast);
    c->set_icon(icon);
    tray::install(c);
    return c;
  }
  // Gives the answer as JSON or the error behind a "!", so a command that succeeds without a value
  // reads "null".
  std::string call(const char* name) {
    auto a = bridge::call(*dispatcher, name, {});
    return a ? boost::json::serialize(*a) : "!" + a.error();
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(TrayCommands, HideAnswersWhyItCannotHide) {
  EXPECT_EQ(call("app_hide_to_tray"), "!托盘没有建好");  // no tray state
  install();
  // A controller with an unavailable icon answers just like no controller, since a hidden window
  // could not be brought back from the tray.
  icon->up = false;  // the tray host went away
  EXPECT_EQ(call("app_hide_to_tray"), "!托盘没有建好");
  icon->up = true;
  window->exists_ = false;
  EXPECT_EQ(call("app_hide_to_tray"), "!找不到主窗口");
  window->exists_ = true;
  window->hide_error = "窗口隐藏失败";
  EXPECT_EQ(call("app_hide_to_tray"), "!窗口隐藏失败");
  EXPECT_FALSE(window->hidden_);
  EXPECT_TRUE(rec.notice_list().empty());
}

TEST_F(TrayCommands, FirstHideShowsTheHintOncePerDataDirectory) {
  install();
  EXPECT_EQ(call("app_hide_to_tray"), "null");
  EXPECT_TRUE(window->hidden_);
  EXPECT_EQ(read(data_dir() / "tray.json"), "{\n  \"hintShown\": true\n}");
  EXPECT_EQ(call("app_hide_to_tray"), "null");
  EXPECT_THAT(rec.notice_list(), ElementsAre("已缩到托盘，右下角图标可以重新打开"));

  // Removing the file brings the hint back, so the file alone remembers it, not the process.
  std::filesystem::remove(data_dir() / "tray.json");
  EXPECT_EQ(call("app_hide_to_tray"), "null");
  EXPECT_EQ(rec.notice_list().size(), 2u);

  // An invalid file reads as not shown yet.
  std::ofstream(data_dir() / "tray.json") << "{oops";
  EXPECT_EQ(call("app_hide_to_tray"), "null");
  EXPECT_EQ(rec.notice_list().size(), 3u);
  EXPECT_EQ(read(data_dir() / "tray.json"), "{\n  \"hintShown\": true\n}");
}

TEST_F(TrayCommands, HintIsSkippedWhenItCannotBeRemembered) {
  install();
  // A directory that is not empty takes the file's name, so the mark can be neither read nor
  // written. Hiding still works, but the hint stays away because it would otherwise return at each
  // hide.
  std::filesystem::create_directories(data_dir() / "tray.json" / "in-the-way");
  EXPECT_EQ(call("app_hide_to_tray"), "null");
  EXPECT_TRUE(window->hidden_);
  EXPECT_TRUE(rec.notice_list().empty());
}

TEST_F(TrayCommands, ShowStopsTheBlinkWithoutOpeningThePage) {
  auto c = install();
  window->hidden_ = true;
  c->start_tray_flash();
  EXPECT_EQ(call("app_show"), "null");
  EXPECT_FALSE(c->flashing());
  EXPECT_EQ(window->presented.load(), 1);
  EXPECT_TRUE(rec.event_list().empty());

  window->hidden_ = true;
  c->start_tray_flash();
  EXPECT_EQ(call("tray_flash_stop"), "null");
  EXPECT_FALSE(c->flashing());
  EXPECT_EQ(window->presented.load(), 1);
}

TEST_F(TrayCommands, QuitCancelClearsThePendingRequest) {
  auto c = install();
  c->on_menu_item("quit");
  EXPECT_EQ(call("app_quit_cancel"), "null");
  EXPECT_FALSE(c->pending_quit());
  std::this_thread::sleep_for(kFast.quit_fallback * 4);
  EXPECT_EQ(rec.exits.load(), 0);
}

TEST_F(TrayCommands, QuitInstallsAPendingUpdateOnlyWithAServiceAddress) {
  auto c = install();
  int installs = 0;
  tray::set_quit_installer([&]() -> std::optional<std::string> {
    ++installs;
    return std::string("安装包校验失败");
  });

  setenv("QUILLOMER_TEST_SERVICE_BASE_URL", "  ", 1);  // local mode
  c->on_menu_item("quit");
  EXPECT_EQ(call("app_quit"), "null");
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(rec.exits.load(), 1);
  EXPECT_FALSE(c->pending_quit());

  setenv("QUILLOMER_TEST_SERVICE_BASE_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(call("app_quit"), "null");
  EXPECT_EQ(installs, 1);
  // A failed install is only logged; the program exits all the same.
  EXPECT_EQ(rec.exits.load(), 2);
  EXPECT_THAT(read(data_dir() / "logs" / "app.log"), ::testing::HasSubstr("[error] 退出时安装更新失败: 安装包校验失败"));
}

}  // namespace
