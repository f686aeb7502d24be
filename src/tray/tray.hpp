#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"

// The program lives in the tray: closing the window hides it, the tray icon brings it back and
// blinks for attention, and quitting from the tray menu is a conversation with the page (which
// confirms busy work and saves its stores) with a fallback exit should the page never answer.
namespace tray {

inline constexpr const char* kTrayId = "quillomer-tray";
inline constexpr const char* kTooltip = "Quillomer";
inline constexpr const char* kMenuOpenId = "open";
inline constexpr const char* kMenuOpenText = "打开 Quillomer";
inline constexpr const char* kMenuQuitId = "quit";
inline constexpr const char* kMenuQuitText = "退出";
inline constexpr const char* kQuitRequestedEvent = "app://quit-requested";
inline constexpr const char* kOpenPageEvent = "app://open-page";
inline constexpr const char* kHintText = "已缩到托盘，右下角图标可以重新打开";
inline constexpr const char* kTrayHintFile = "tray.json";

enum class Image { Normal, Alert };

// Window "main" as the tray sees it. The shell gives the real one; every call may come from any
// thread (the implementation moves GTK work to the main thread).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual bool exists() const = 0;
  // Unminimise, show, give focus; each step's failure is ignored.
  virtual void present() = 0;
  virtual common::Status hide() = 0;
  // True when the window is hidden or minimised (false without a window).
  virtual bool needs_attention() const = 0;
};

// The icon in the tray. `available()` turns false when the tray host goes away, so that hiding
// the window never leaves it unreachable.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual bool available() const = 0;
  virtual void set_image(Image image) = 0;  // any thread
};

// Where the tray's effects go; the defaults reach the page's events, the event loop and the
// desktop's notifications. Tests record them instead.
struct Outputs {
  std::function<void(std::string_view event, boost::json::value payload)> emit;
  std::function<void(int code)> exit;
  std::function<common::Status(std::string_view body)> notify;
};
Outputs default_outputs();

struct Timings {
  std::chrono::milliseconds quit_fallback{10000};
  std::chrono::milliseconds blink_interval{500};
};

// The tray's state (a pending quit request and the blink) and everything that acts on it. The two
// locks are never held together, nor across a sleep, a window call, an icon call or an emit.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> create(std::shared_ptr<MainWindow> window, boost::asio::any_io_executor executor,
                                            Outputs outputs = default_outputs(), Timings timings = {});

  void set_icon(std::shared_ptr<TrayIcon> icon);
  bool has_tray_icon() const;
  MainWindow& window() const { return *window_; }
  const Outputs& outputs() const { return outputs_; }

  // Tray menu item chosen ("open", "quit"; others ignored) and left click on the icon.
  void on_menu_item(std::string_view id);
  void on_activate();

  // Ends a blink: answers whether one was running and, if so, restores the normal image.
  bool take_tray_flash();
  // Starts a blink unless one is running.
  void start_tray_flash();
  void set_tray_icon(Image image);
  void show_main_window();
  void show_main_window_from_tray();
  void clear_pending_quit();

  // For tests and diagnostics.
  std::optional<std::uint64_t> pending_quit() const;
  bool flashing() const;
  std::uint64_t flash_generation() const;

 private:
  Controller(std::shared_ptr<MainWindow> window, boost::asio::any_io_executor executor, Outputs outputs, Timings timings);
  void request_quit();
  void arm_quit_fallback(std::uint64_t seq);
  void blink_tick(std::uint64_t generation, int toggle);
  void end_blink(std::uint64_t generation);

  std::shared_ptr<MainWindow> window_;
  boost::asio::any_io_executor executor_;
  Outputs outputs_;
  Timings timings_;

  mutable std::mutex icon_lock_;
  std::shared_ptr<TrayIcon> icon_;

  mutable std::mutex quit_lock_;
  std::optional<std::uint64_t> pending_;
  std::uint64_t last_ = 0;

  mutable std::mutex flash_lock_;
  std::uint64_t generation_ = 0;
  bool flashing_ = false;
};

// The process-wide tray state, registered once by the setup hook (install keeps the first one).
void install(std::shared_ptr<Controller> controller);
std::shared_ptr<Controller> current();
void uninstall();  // tests

// The same operations on the process-wide state; without one there is no tray (nothing happens,
// take_tray_flash and main_window_needs_attention answer false).
bool take_tray_flash();
void start_tray_flash();
bool main_window_needs_attention();
void show_main_window();

// A desktop notification titled "Quillomer" with this body (markup escaped where the server reads
// markup). Callers ignore the error.
common::Status show_notification(std::string_view body);

// The updater's share of app_quit: installs the update it holds, if any. Answers the user-facing
// error message when the installation failed (the updater has then put the update back as ready),
// nothing when there was no update. Set by the updater; unset, app_quit installs nothing.
using QuitInstaller = std::function<std::optional<std::string>()>;
void set_quit_installer(QuitInstaller installer);

// The tray icon over D-Bus (StatusNotifierItem with its menu). Fails when there is no session bus
// or no StatusNotifierWatcher on it. Its handlers run on the thread whose main context is the
// default when it is created (the main thread).
common::Result<std::shared_ptr<TrayIcon>> create_status_notifier(std::weak_ptr<Controller> controller);

// Where the setup hook finds window "main" (the shell gives it; without one there is no window).
void set_main_window_source(std::function<std::shared_ptr<MainWindow>()> source);

// The setup hook's part, on the main thread: registers the tray state (unless one is registered)
// and builds the tray icon; a failure to build it is logged ("托盘创建失败: {}") and the program
// goes on without a tray.
void setup();

// app_hide_to_tray, app_show, app_quit, app_quit_cancel, tray_flash_stop.
void register_commands(bridge::CommandTable& table);

}  // namespace tray
