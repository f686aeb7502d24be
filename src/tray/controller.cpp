/*
 * Runs the tray side of the program: bringing the window back, quitting with a fallback, and
 * blinking the icon. A quit request goes to the page as an event and arms a timer that exits
 * unless the request is cleared first; a blink is a chain of one-shot timers. Timers are not
 * cancelled: each carries the number of its request or blink and does nothing more once that
 * number is out of date. The shared state sits behind separate locks, which are released before an
 * event is emitted, the image is changed or the process is ended. The free functions at the end
 * forward to one process-wide controller and do nothing without it.
 */
#include <boost/asio/steady_timer.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "tray/tray.hpp"

namespace tray {

Outputs default_outputs() {
  return Outputs{
      .emit = [](std::string_view event, boost::json::value payload) { bridge::emit_event(event, std::move(payload)); },
      .exit = [](int code) { bridge::request_exit(code); },
      .notify = [](std::string_view body) { return show_notification(body); },
  };
}

Controller::Controller(std::shared_ptr<MainWindow> window, boost::asio::any_io_executor executor, Outputs outputs,
                       Timings timings)
    : window_(std::move(window)), executor_(std::move(executor)), outputs_(std::move(outputs)), timings_(timings) {}

// The controller must be owned by a shared_ptr, because its timers call shared_from_this.
std::shared_ptr<Controller> Controller::create(std::shared_ptr<MainWindow> window, boost::asio::any_io_executor executor,
                                               Outputs outputs, Timings timings) {
  return std::shared_ptr<Controller>(new Controller(std::move(window), std::move(executor), std::move(outputs), timings));
}

void Controller::set_icon(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(icon_lock_);
  icon_ = std::move(icon);
}

bool Controller::has_tray_icon() const {
  std::lock_guard lock(icon_lock_);
  return icon_ && icon_->available();
}

void Controller::set_tray_icon(Image image) {
  std::shared_ptr<TrayIcon> icon;
  {
    // The pointer is copied so that the image is set outside the lock, on an icon that stays alive
    // even if set_icon replaces it meanwhile.
    std::lock_guard lock(icon_lock_);
    icon = icon_;
  }
  if (icon) icon->set_image(image);
}

void Controller::show_main_window() { window_->present(); }

void Controller::show_main_window_from_tray() {
  // Taken before the window is shown: once the window no longer needs attention, a blink step
  // could clear the flag and the page would not be opened.
  const bool was_flashing = take_tray_flash();
  show_main_window();
  // The blink meant a colleague's offer: take the user to it.
  if (was_flashing) outputs_.emit(kOpenPageEvent, boost::json::value("nearby"));
}

void Controller::on_activate() { show_main_window_from_tray(); }

void Controller::on_menu_item(std::string_view id) {
  if (id == kMenuOpenId) {
    show_main_window_from_tray();
  } else if (id == kMenuQuitId) {
    request_quit();
  }
}

// ---------------------------------------------------------------------------------------------
// Quit

void Controller::request_quit() {
  // Emitted on every request, so a repeated quit reaches the page again, while only the first one
  // arms a timer.
  outputs_.emit(kQuitRequestedEvent, boost::json::value(nullptr));
  std::uint64_t seq;
  {
    std::lock_guard lock(quit_lock_);
    if (pending_) return;  // one request is already waiting for the page
    // A fresh number ties each timer to its own request. If request 1 is cancelled and request 2
    // follows, timer 1 finds 2 pending and does not exit.
    seq = ++last_;
    pending_ = seq;
  }
  arm_quit_fallback(seq);
}

// Ends the process when the page has neither quit nor cancelled this request in time (a hung or
// never loaded page must not keep the program alive behind a hidden window).
void Controller::arm_quit_fallback(std::uint64_t seq) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, timings_.quit_fallback);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait,
  // and the controller, which therefore lives at least until the timer is done.
  timer->async_wait([self = shared_from_this(), timer, seq](const boost::system::error_code& ec) {
    if (ec) return;
    bool still_pending;
    {
      std::lock_guard lock(self->quit_lock_);
      // An empty pending_ compares unequal to any number, so a cancelled request counts as no
      // longer pending.
      still_pending = self->pending_ == seq;
    }
    if (still_pending) self->outputs_.exit(0);
  });
}

void Controller::clear_pending_quit() {
  std::lock_guard lock(quit_lock_);
  pending_.reset();
}

std::optional<std::uint64_t> Controller::pending_quit() const {
  std::lock_guard lock(quit_lock_);
  return pending_;
}

// ---------------------------------------------------------------------------------------------
// Blink

void Controller::start_tray_flash() {
  std::uint64_t generation;
  {
    std::lock_guard lock(flash_lock_);
    if (flashing_) return;
    flashing_ = true;
    // If a blink is stopped and restarted within one interval, the old step still fires. It sees
    // generation 2 instead of its own 1 and stops, so two chains never drive the icon together.
    generation = ++generation_;
  }
  blink_tick(generation, 0);
}

// One step of a blink: wait, then show the other image, as long as this blink is the current one
// and the window still needs attention. The first image shown is the alert image.
void Controller::blink_tick(std::uint64_t generation, int toggle) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, timings_.blink_interval);
  timer->async_wait([self = shared_from_this(), timer, generation, toggle](const boost::system::error_code& ec) {
    if (ec) return;
    bool current;
    {
      std::lock_guard lock(self->flash_lock_);
      current = self->flashing_ && self->generation_ == generation;
    }
    if (!current || !self->window_->needs_attention()) {
      self->end_blink(generation);
      return;
    }
    // The toggle starts at 0, so the steps give 1 (alert), 0 (normal), 1 and so on. The icon stays
    // unchanged for the first interval.
    const int next = toggle ^ 1;
    self->set_tray_icon(next ? Image::Alert : Image::Normal);
    self->blink_tick(generation, next);
  });
}

// Reached from a step that found its blink replaced, stopped or no longer needed. Only the current
// generation may clear the flag.
void Controller::end_blink(std::uint64_t generation) {
  bool newer_running;
  {
    std::lock_guard lock(flash_lock_);
    if (flashing_ && generation_ == generation) flashing_ = false;
    newer_running = flashing_ && generation_ != generation;
  }
  // A newer blink owns the icon now; an old one leaves it alone.
  if (!newer_running) set_tray_icon(Image::Normal);
}

// Stops the blink and tells whether one was running, in one locked step, so of several callers
// only one gets true for the same blink. The waiting step ends itself when it finds the flag
// cleared.
bool Controller::take_tray_flash() {
  bool was;
  {
    std::lock_guard lock(flash_lock_);
    was = flashing_;
    flashing_ = false;
  }
  if (was) set_tray_icon(Image::Normal);
  return was;
}

bool Controller::flashing() const {
  std::lock_guard lock(flash_lock_);
  return flashing_;
}

std::uint64_t Controller::flash_generation() const {
  std::lock_guard lock(flash_lock_);
  return generation_;
}

// ---------------------------------------------------------------------------------------------
// The process-wide state

namespace {
std::mutex g_lock;
std::shared_ptr<Controller> g_controller;
}  // namespace

void install(std::shared_ptr<Controller> controller) {
  std::lock_guard lock(g_lock);
  // The first controller stays; a later one is ignored until uninstall.
  if (!g_controller) g_controller = std::move(controller);
}

// Returns a shared owner, so a caller can finish its work even if uninstall runs meanwhile.
std::shared_ptr<Controller> current() {
  std::lock_guard lock(g_lock);
  return g_controller;
}

void uninstall() {
  std::lock_guard lock(g_lock);
  g_controller.reset();
}

bool take_tray_flash() {
  auto c = current();
  return c ? c->take_tray_flash() : false;
}

void start_tray_flash() {
  if (auto c = current()) c->start_tray_flash();
}

bool main_window_needs_attention() {
  auto c = current();
  return c ? c->window().needs_attention() : false;
}

void show_main_window() {
  if (auto c = current()) c->show_main_window();
}

}  // namespace tray
