/*
 * Checks for a newer version, downloads it in the background and holds the checked package in
 * memory until it is installed on request or at quit. update_download starts a task that repeats
 * the check, decides under `lock_` what the answer means and goes on into the download; progress
 * leaves as numbered snapshots, sent after the lock is released. `generation_` rises with each new
 * download and each cancel, so work begun under an older number knows that it may no longer write
 * the record. Tasks use the Updater by plain pointer, so its destructor signals them and waits for
 * the last one.
 */
#include "updater/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "app/settings.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "bridge/task.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "tray/tray.hpp"

namespace updater {
namespace json = boost::json;
namespace asio = boost::asio;

// Only the first call runs the actions. They are taken out under the lock and run after it, so an
// action may use the signal again without a deadlock.
void CancelSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> actions;
  {
    std::lock_guard g(lock_);
    if (flag_.exchange(true)) return;
    actions.swap(actions_);
  }
  for (auto& [id, action] : actions) action();
}

// The flag is tested under the lock fire() takes, so an action is either stored in time for fire()
// or run here, never lost or run twice. No id comes back when it ran here.
std::optional<std::uint64_t> CancelSignal::on_fire(std::function<void()> action) {
  {
    std::lock_guard g(lock_);
    if (!flag_.load()) {
      actions_.emplace_back(++next_id_, std::move(action));
      return next_id_;
    }
  }
  action();
  return std::nullopt;
}

// Does not wait for an action that fire() has already taken out, so one may still run after this
// returns; actions must own what they touch, as the callers do with shared pointers.
void CancelSignal::forget(std::uint64_t id) {
  std::lock_guard g(lock_);
  std::erase_if(actions_, [id](const auto& a) { return a.first == id; });
}

Updater::Updater(Config config) : config_(std::move(config)) {}

Updater::~Updater() {
  // The order matters: `closing_` silences events and stops new attempts, then the signals cut
  // short what is running, and only then does the wait begin.
  closing_ = true;
  stop_.fire();
  {
    std::lock_guard g(lock_);
    // Runs the actions with `lock_` held, so an action must never take that lock; the stored ones
    // only cancel an exchange or post to a timer's executor.
    if (cancel_) cancel_->fire();
  }
  wait_for_tasks();
}

void Updater::wait_for_tasks() {
  std::unique_lock g(tasks_lock_);
  tasks_done_.wait(g, [&] { return running_ == 0; });
}

void Updater::start_task(common::Task<void> work) {
  // Counts the task until the pool is done with it: ended, or dropped by a pool that stopped.
  struct Running {
    explicit Running(Updater* u) : owner(u) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Updater* owner;
    ~Running() {
      // Notified under the lock: the waiting destructor cannot go on and destroy the condition
      // variable while it is in use.
      std::lock_guard g(owner->tasks_lock_);
      if (--owner->running_ == 0) owner->tasks_done_.notify_all();
    }
  };
  {
    std::lock_guard g(tasks_lock_);
    ++running_;
  }
  auto running = std::make_shared<Running>(this);
  // A strand of its own: the task's timer is cancelled from other threads through it.
  asio::co_spawn(asio::make_strand(common::runtime().blocking_pool().get_executor()), std::move(work),
                 [running](std::exception_ptr e) {
                   if (e) common::log_exception("更新任务", e);
                 });
}

namespace {

// Waits `d` without holding a thread; true when `signal` fired first (or had fired already).
common::Task<bool> wait_unless(CancelSignal& signal, std::chrono::milliseconds d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  // A timer may not be touched from two threads at once, so the cancel is posted to the task's
  // strand. It can run there only once the coroutine is suspended, so a signal that fires just
  // before async_wait is not lost.
  auto watch = signal.on_fire([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  if (!watch) co_return true;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  signal.forget(*watch);
  co_return signal.fired();
}

const char* phase_name(int phase) {
  static const char* kNames[] = {"idle", "downloading", "ready", "error"};
  return kNames[phase];
}

}  // namespace

// `lock_` must be held. Snapshots are sent after it is released and may overtake each other, so
// `seq` tells a receiver which is newer; plain reads do not raise it.
json::value Updater::snapshot_locked(bool raise) {
  if (raise) ++seq_;
  json::object o;
  o["phase"] = phase_name(static_cast<int>(phase_));
  o["version"] = version_;
  o["downloaded"] = downloaded_;
  o["total"] = total_ ? json::value(*total_) : json::value(nullptr);
  o["error"] = error_;
  o["seq"] = seq_;
  return o;
}

void Updater::emit(const json::value& snapshot) {
  if (closing_) return;
  if (config_.emit) config_.emit(snapshot);
}

bool Updater::local_mode() const { return common::trim_unicode_space(config_.service_base_url).empty(); }

bool Updater::checking() {
  std::lock_guard g(lock_);
  return checking_;
}

// Attempts count from 1: after attempt 1 comes waits[0]. Past the end of the list there is no
// wait.
std::chrono::milliseconds Updater::wait_after(int attempt) const {
  size_t i = static_cast<size_t>(attempt - 1);
  return i < config_.waits.size() ? config_.waits[i] : std::chrono::milliseconds(0);
}

json::value Updater::update_state() {
  std::lock_guard g(lock_);
  return snapshot_locked(false);
}

json::value Updater::update_clear_error() {
  json::value snapshot;
  {
    std::lock_guard g(lock_);
    if (phase_ != Phase::Error) return nullptr;
    phase_ = Phase::Idle;
    error_.clear();
    pending_.reset();
    snapshot = snapshot_locked(true);
  }
  emit(snapshot);
  return nullptr;
}

// Asks once, without retries, and leaves the record alone. The coroutine uses `this`, so its
// caller must keep the Updater alive.
common::Task<common::Result<json::value>> Updater::update_check() {
  Q_CO_TRY(endpoint, update_endpoint(config_.service_base_url));
  auto found = co_await config_.component->check(endpoint, &stop_);
  if (!found) co_return common::fail(update_error_message(found.error(), false));
  json::object o;
  o["available"] = found->has_value();
  o["version"] = found->has_value() ? json::value((*found)->version) : json::value(nullptr);
  o["currentVersion"] = config_.running_version;
  co_return o;
}

common::Result<json::value> Updater::update_download() {
  Q_TRY(endpoint, update_endpoint(config_.service_base_url));
  std::uint64_t generation;
  {
    std::lock_guard g(lock_);
    // A second request during a check is a success that starts nothing. `checking_` covers the
    // check only, so a new check may run beside a download.
    if (checking_) return nullptr;
    checking_ = true;
    generation = generation_;
  }
  start_task(run_update_task(endpoint, generation));
  return nullptr;
}

common::Task<void> Updater::run_update_task(std::string endpoint, std::uint64_t generation) {
  CheckResult result;
  bool stale = false;
  for (int attempt = 1;; ++attempt) {
    result = co_await config_.component->check(endpoint, &stop_);
    if (stop_.fired()) co_return;
    if (result || result.error().is_signature() || attempt >= 4) break;
    // The check's waits are not cut short by a cancel; the cancel makes the result stale instead.
    // Only the updater's end cuts them short.
    if (co_await wait_unless(stop_, wait_after(attempt))) co_return;
    std::lock_guard g(lock_);
    if (generation_ != generation) {
      stale = true;
      break;
    }
  }

  json::value snapshot;
  std::optional<std::pair<UpdateDescriptor, std::shared_ptr<CancelSignal>>> start;
  std::uint64_t download_generation = 0;
  {
    std::lock_guard g(lock_);
    checking_ = false;
    // Compared again, since a cancel can come during the last check, after the test in the loop.
    if (stale || generation_ != generation) {
      snapshot = snapshot_locked(true);
    } else if (!result) {
      // A failed check must not overwrite a running download or a package that is ready.
      if (phase_ == Phase::Idle || phase_ == Phase::Error) {
        phase_ = Phase::Error;
        error_ = update_error_message(result.error(), false);
      }
      snapshot = snapshot_locked(true);
    } else if (!result->has_value()) {
      if (phase_ == Phase::Idle || phase_ == Phase::Error) {
        phase_ = Phase::Idle;
        error_.clear();
        pending_.reset();
      }
      snapshot = snapshot_locked(true);
    } else {
      const UpdateDescriptor& found = **result;
      bool busy = phase_ == Phase::Downloading || phase_ == Phase::Ready;
      // With 1.4.0 downloading or ready, finding 1.4.0 again changes nothing; a newer version
      // replaces it, and a ready package is dropped.
      if (busy && !version_is_newer(found.version, version_)) {
        snapshot = snapshot_locked(true);
      } else {
        if (cancel_) cancel_->fire();
        cancel_ = std::make_shared<CancelSignal>();
        ++generation_;
        phase_ = Phase::Downloading;
        version_ = found.version;
        total_.reset();
        error_.clear();
        downloaded_ = 0;
        pending_.reset();
        snapshot = snapshot_locked(true);
        start.emplace(found, cancel_);
        download_generation = generation_;
      }
    }
  }
  emit(snapshot);
  if (start) co_await run_download(std::move(start->first), download_generation, std::move(start->second));
}

common::Task<void> Updater::run_download(UpdateDescriptor update, std::uint64_t generation, std::shared_ptr<CancelSignal> cancel) {
  for (int attempt = 1;; ++attempt) {
    // A download can start after the destructor fired the previous cancel signal, so this flag is
    // what stops it.
    if (closing_) co_return;
    {
      std::lock_guard g(lock_);
      if (generation_ == generation) downloaded_ = 0;
    }
    std::optional<std::chrono::steady_clock::time_point> last_event;
    DownloadHooks hooks;
    hooks.cancel = cancel.get();
    // Every piece is counted, but events keep a distance: with an interval of 100 ms, pieces at 0,
    // 40 and 110 ms send at 0 and 110. `seq` rises for the withheld one too, so gaps in it are
    // normal.
    hooks.on_chunk = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      json::value snapshot;
      {
        std::lock_guard g(lock_);
        if (generation_ != generation) return;
        downloaded_ += n;
        total_ = total;
        snapshot = snapshot_locked(true);
        auto now = config_.monotonic_now();
        if (last_event && now - *last_event < config_.event_interval) return;
        last_event = now;
      }
      emit(snapshot);
    };
    // Sends the full count, which the spacing of events may have held back, before the signature
    // check.
    hooks.on_end = [&] {
      json::value snapshot;
      {
        std::lock_guard g(lock_);
        if (generation_ != generation) return;
        snapshot = snapshot_locked(true);
      }
      emit(snapshot);
    };
    auto result = co_await config_.component->download(update, hooks);
    if (cancel->fired()) co_return;  // the canceller has set the record
    if (result) {
      json::value snapshot;
      {
        std::lock_guard g(lock_);
        if (generation_ != generation) co_return;
        phase_ = Phase::Ready;
        downloaded_ = result->size();
        error_.clear();
        cancel_.reset();
        pending_ = Pending{update, std::move(*result)};
        snapshot = snapshot_locked(true);
      }
      emit(snapshot);
      co_return;
    }
    if (result.error().is_signature() || attempt >= 4) {
      std::string text = update_error_message(result.error(), true);
      json::value snapshot;
      {
        std::lock_guard g(lock_);
        if (generation_ != generation) co_return;
        phase_ = Phase::Error;
        error_ = std::move(text);
        cancel_.reset();
        snapshot = snapshot_locked(true);
      }
      emit(snapshot);
      co_return;
    }
    if (co_await wait_unless(*cancel, wait_after(attempt)) || closing_) co_return;
  }
}

common::Result<json::value> Updater::update_cancel() {
  if (local_mode()) return common::fail("本地模式没有更新地址");
  json::value snapshot;
  {
    std::lock_guard g(lock_);
    // Raised in any phase, so that a check still running is made stale. A ready package stays.
    ++generation_;
    if (phase_ == Phase::Downloading) {
      if (cancel_) cancel_->fire();
      cancel_.reset();
      phase_ = Phase::Idle;
      total_.reset();
      error_.clear();
      downloaded_ = 0;
    }
    snapshot = snapshot_locked(true);
  }
  emit(snapshot);
  return nullptr;
}

// Taking the package out under the lock gives it to one caller: a second call, or the quit, finds
// nothing and cannot install it again. A failure puts it back for another try.
common::Result<json::value> Updater::update_install_now() {
  if (local_mode()) return common::fail("本地模式没有更新地址");
  std::optional<Pending> taken;
  {
    std::lock_guard g(lock_);
    taken.swap(pending_);
  }
  if (!taken) return common::fail("更新还没下载好");
  auto installed = config_.component->install(taken->update, taken->package);
  if (installed) {
    if (config_.restart) config_.restart(config_.executable);
    return nullptr;
  }
  std::string text = update_error_message(installed.error(), false);
  json::value snapshot;
  {
    std::lock_guard g(lock_);
    pending_ = std::move(taken);
    phase_ = Phase::Ready;
    error_ = text;
    snapshot = snapshot_locked(true);
  }
  emit(snapshot);
  return common::fail(text);
}

// Returns the error text, or nothing when there was no package or it was installed. It neither
// restarts nor emits.
std::optional<std::string> Updater::install_at_quit() {
  std::optional<Pending> taken;
  {
    std::lock_guard g(lock_);
    taken.swap(pending_);
  }
  if (!taken) return std::nullopt;
  auto installed = config_.component->install(taken->update, taken->package);
  if (installed) return std::nullopt;
  std::string text = update_error_message(installed.error(), false);
  std::lock_guard g(lock_);
  pending_ = std::move(taken);
  phase_ = Phase::Ready;
  error_ = text;
  return text;
}

namespace {

// Guards both globals below. production_config() runs under it, so building an Updater must not
// call instance().
std::mutex g_lock;
std::shared_ptr<Updater> g_instance;
std::optional<std::filesystem::path> g_relaunch;

Config production_config() {
  auto platform = production_linux_config();
  Config c;
  c.service_base_url = app::service_base_url();
  c.running_version = platform.running_version;
  c.executable = platform.executable;
  c.component = make_linux_component(platform);
  c.emit = [](const json::value& snapshot) { bridge::emit_event("update-progress", snapshot); };
  c.restart = [](const std::filesystem::path& executable) {
    {
      std::lock_guard g(g_lock);
      g_relaunch = executable;
    }
    // The new file starts once the shell has let go of the single-instance name (in main).
    bridge::request_exit(0);
  };
  return c;
}

}  // namespace

std::shared_ptr<Updater> instance() {
  std::lock_guard g(g_lock);
  if (!g_instance) g_instance = std::make_shared<Updater>(production_config());
  return g_instance;
}

void set_instance(std::shared_ptr<Updater> next) {
  std::shared_ptr<Updater> previous;
  {
    std::lock_guard g(g_lock);
    previous = std::exchange(g_instance, std::move(next));
  }
  // The previous updater waits for its tasks as it goes: not under the lock instance() takes.
}

std::optional<std::filesystem::path> take_relaunch() {
  std::lock_guard g(g_lock);
  auto out = std::move(g_relaunch);
  // A moved-from optional still holds a value, so it is emptied by hand; a second call then gets
  // nothing.
  g_relaunch.reset();
  return out;
}

void register_commands(bridge::CommandTable& table) {
  table.add_sync("update_state", {"updater"}, [](const bridge::Args&) -> bridge::Answer { return instance()->update_state(); });
  table.add_sync("update_clear_error", {"updater"}, [](const bridge::Args&) -> bridge::Answer { return instance()->update_clear_error(); });
  table.add_async_raw("update_check", [](bridge::Args, bridge::Reply reply) {
    auto up = instance();
    // The answer can come after this lambda has returned, so `up` travels with the task to keep
    // `this` valid in update_check.
    bridge::answer_with_task(bridge::holding(up, up->update_check()), std::move(reply));
  });
  table.add_async("update_download", [](const bridge::Args&) { return instance()->update_download(); });
  table.add_async("update_cancel", [](const bridge::Args&) { return instance()->update_cancel(); });
  table.add_async("update_install_now", [](const bridge::Args&) { return instance()->update_install_now(); });
  tray::set_quit_installer([] { return instance()->install_at_quit(); });
}

}  // namespace updater
