/*
 * Runs the program's start sequence against a fake shell, so the order of registration and the
 * reaction to events can be checked without a display. The fakes write each call to a log; the
 * shell also stores the hooks it is given and fires them only in run(), setup first and a second
 * launch after it. Separate tests cover the thread with a chosen stack size, a failing or absent
 * window, and the pixels of the window icon.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/start.hpp"
#include "support/temp_home.hpp"

namespace {

// Writes to a log owned by the caller, which must outlive the window. It keeps the last icon it
// was given for later checks.
class FakeWindow : public app::ShellWindow {
 public:
  explicit FakeWindow(std::vector<std::string>& log, bool failing = false) : log_(log), failing_(failing) {}
  common::Status unminimize() override { return step("unminimize"); }
  common::Status show() override { return step("show"); }
  common::Status set_focus() override { return step("focus"); }
  common::Status set_icon(const app::RgbaImage& image) override {
    icon = image;
    return step("icon");
  }
  app::RgbaImage icon;

 private:
  common::Status step(const char* what) {
    // The step is logged before it may fail, so the log shows attempts and not only successes.
    log_.push_back(what);
    if (failing_) return common::fail(std::string(what) + " failed");
    return {};
  }
  std::vector<std::string>& log_;
  bool failing_;
};

class FakeApp : public app::AppHandle {
 public:
  explicit FakeApp(app::ShellWindow* main) : main_(main) {}
  // Gives null for any label but "main", and for "main" too when built without a window.
  app::ShellWindow* window(std::string_view label) override { return label == "main" ? main_ : nullptr; }

 private:
  app::ShellWindow* main_;
};

// A shell that records what the start sequence asks of it, and on run() plays the events a real
// shell would: the setup hook, then a second launch.
class FakeShell : public app::ShellBuilder {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> window_log;
  // Declaration order matters: window binds to window_log and app_handle points at window, so each
  // must come after the member it uses. A copied shell would still refer to the original's
  // members.
  FakeWindow window{window_log};
  FakeApp app_handle{&window};
  std::shared_ptr<const bridge::Dispatcher> dispatcher;
  app::SecondInstanceHandler second;
  app::SetupHook hook;
  size_t config_stack = 0;
  // Set by a test to choose what run() returns after the events have been played.
  common::Result<int> result = 0;

  void plugin_single_instance(app::SecondInstanceHandler h) override {
    calls.push_back("single-instance");
    second = std::move(h);
  }
  void plugin_notifications() override { calls.push_back("notifications"); }
  void plugin_dialogs() override { calls.push_back("dialogs"); }
  void register_shell_commands(bridge::CommandTable& table) override {
    calls.push_back("shell-commands");
    table.add_sync("app_version", [](const bridge::Args&) -> bridge::Answer { return "0.1.3"; });
  }
  void invoke_handler(std::shared_ptr<const bridge::Dispatcher> d) override {
    calls.push_back("invoke-handler");
    dispatcher = std::move(d);
  }
  void setup(app::SetupHook h) override {
    calls.push_back("setup");
    hook = std::move(h);
  }
  common::Result<int> run(const app::BuildConfiguration& config) override {
    calls.push_back("run " + config.main_window.label);
    // The hook goes first, which is why "icon" comes ahead of "unminimize" in the expected window
    // log.
    hook(app_handle);
    second(app_handle, {"--ignored", "file.png"}, "/somewhere");
    return result;
  }
};

class StartSequence : public testsupport::TempHome {};

TEST_F(StartSequence, RegistersInOrderThenRunsTheLoopWithTheConfiguration) {
  FakeShell shell;
  EXPECT_EQ(app::start(shell), 0);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"single-instance", "notifications", "dialogs", "shell-commands",
                                                   "invoke-handler", "setup", "run main"}));
  // The setup hook gave the window its icon; the second launch brought it forward.
  EXPECT_EQ(shell.window_log, (std::vector<std::string>{"icon", "unminimize", "show", "focus"}));
  EXPECT_EQ(shell.window.icon.width, 512);
  // One table holds the program's commands and the shell's.
  ASSERT_TRUE(shell.dispatcher);
  // The fake shell never adds append_log, so finding it shows that the start sequence registered
  // the program's own commands in the same table.
  EXPECT_NE(shell.dispatcher->table().find("append_log"), nullptr);
  EXPECT_EQ(*bridge::call(*shell.dispatcher, "app_version", {}), boost::json::value("0.1.3"));
  EXPECT_EQ(bridge::call(*shell.dispatcher, "window_title", {}).error(), "Command window_title not found");
}

// A failed run becomes exit code 1 with its message on stderr. Capture has to begin before start()
// and ends when the captured text is fetched.
TEST_F(StartSequence, AFailingBuildEndsTheProcessWithAnError) {
  FakeShell shell;
  shell.result = common::fail("no display");
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::start(shell), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no display"), std::string::npos);
}

TEST(RunWithStack, RunsOnAThreadWithTheRequestedStack) {
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The lambda writes to locals by reference and they are read right after the call, so
  // run_with_stack must not return before the thread has finished.
  auto r = app::run_with_stack(app::kConfigStackSize, [&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread itself, so the check sees the stack it really got
    // and not the size that was asked for.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), caller);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(other_thread);
  // At least, not exactly, 8 MiB, since the system may give more than was requested.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // A stack below the system minimum cannot be set: the thread is refused with a message.
  auto refused = app::run_with_stack(1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unable to create thread"), std::string::npos);
}

// Each step fails, yet all three are logged: a failure must not stop the steps after it.
TEST(SecondLaunch, BringsTheWindowForwardEvenWhenAStepFails) {
  std::vector<std::string> log;
  FakeWindow failing(log, true);
  FakeApp app(&failing);
  app::on_second_instance(app, {"x"}, "/tmp");
  EXPECT_EQ(log, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// The setup hook migrates and builds the tray in the data directory: keep it in a temporary one.
class SetupWithoutWindow : public testsupport::TempHome {};

TEST_F(SetupWithoutWindow, SecondLaunchAndSetupDoNothing) {
  FakeApp app(nullptr);
  app::on_second_instance(app, {}, "");
  app::setup_app(app);  // no crash, nothing to do
}

TEST(WindowIcon, IsA512SquareOfRgbaPixelsWithTheLogoColours) {
  auto icon = app::window_icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  ASSERT_EQ(icon.pixels.size(), 1048576u);
  // Pixels are stored row by row, four bytes each, so (176, 176) starts at (176 * 512 + 176) * 4 =
  // 361152. The size checks above must be fatal, as this indexes without a bounds check.
  auto px = [&](int x, int y) { return &icon.pixels[(static_cast<size_t>(y) * 512 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);  // the corner outside the rounded plate is transparent
  const std::uint8_t* red = px(176, 176);
  EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}), (std::vector<int>{0xFF, 0x3B, 0x30, 0xFF}));
  const std::uint8_t* plate = px(256, 40);
  EXPECT_EQ((std::vector<int>{plate[0], plate[1], plate[2], plate[3]}), (std::vector<int>{0xF2, 0xF2, 0xF7, 0xFF}));
}

}  // namespace
