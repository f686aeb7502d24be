#pragma once
// The LAN service's small asynchronous toolkit on Asio coroutines: a first-come-first-served
// mutex, a value guarded by one, a wake-all signal, and a hop onto the blocking pool.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/runtime.hpp"

namespace lan {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// An asynchronous mutex: waiting suspends the coroutine, never a thread, and waiters get the lock
// in the order they asked for it. Unlocking hands the lock straight to the next waiter.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(m_, nullptr)) m->release();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          if (!held_) {
            held_ = true;
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          // Kept type-erased; whoever unlocks resumes the waiter on its own executor.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.emplace_back([h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          });
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(m_);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(this);
  }

  bool locked() const {
    std::lock_guard l(m_);
    return held_;
  }

 private:
  void release() {
    std::function<void()> next;
    {
      std::lock_guard l(m_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // The lock stays held: it passes to the waiter.
    next();
  }

  mutable std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A value that only the holder of its asynchronous mutex may touch.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void unlock() {
      g_.unlock();
      v_ = nullptr;
    }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Task<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }
  std::optional<Access> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_);
  }
  bool locked() const { return mutex_.locked(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// A wake-all signal with a latched "stopped" value: wait() returns when notify_all() or stop() is
// called after it began waiting, or at once once stopped. Used as the service's stop signal and
// as the notification that the network side changed.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)),
        timer_(std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max())) {}

  // The posted cancel keeps the timer alive: the signal's owner may be gone by the time it runs
  // (lan_stop stops the service and lets go of it at once).
  void notify_all() {
    asio::post(strand_, [timer = timer_] { timer->cancel(); });
  }
  void stop() {
    stopped_ = true;
    notify_all();
  }
  bool stopped() const { return stopped_; }

  Task<void> wait() {
    co_await asio::post(strand_, asio::use_awaitable);
    if (stopped_) co_return;
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::atomic<bool> stopped_{false};
};

namespace detail {

// The coroutine half of on_blocking_pool. It takes the callable through a shared pointer: GCC 12
// destroys a lambda passed by value as a coroutine argument twice. For the same reason the
// initiations below (which Asio hands to a coroutine of its own) capture only references.
template <class F>
auto run_on_blocking_pool(std::shared_ptr<F> fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  // A throw in `fn` is carried back and rethrown in the awaiting coroutine: a thread of the
  // blocking pool cannot resume after one, and the awaiting coroutine must not wait for good.
  auto failure = std::make_shared<std::exception_ptr>();
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&fn, &ex, &failure](auto handler) {
          asio::post(common::runtime().blocking_pool(), [fn, ex, failure, h = std::move(handler)]() mutable {
            try {
              (*fn)();
            } catch (...) {
              *failure = std::current_exception();
            }
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    if (*failure) std::rethrow_exception(*failure);
  } else {
    auto out = std::make_shared<std::optional<R>>();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&fn, &out, &ex, &failure](auto handler) {
          asio::post(common::runtime().blocking_pool(), [fn, out, ex, failure, h = std::move(handler)]() mutable {
            try {
              out->emplace((*fn)());
            } catch (...) {
              *failure = std::current_exception();
            }
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    if (*failure) std::rethrow_exception(*failure);
    co_return std::move(**out);
  }
}

}  // namespace detail

// Runs `fn` on the run time's blocking pool and resumes with its result on the caller's executor.
// `fn` must capture by reference or pointer only: GCC 12 destroys a temporary of a co_await
// expression twice, which frees an owning capture twice.
template <class F>
auto on_blocking_pool(F fn) -> Task<std::invoke_result_t<F&>> {
  static_assert(std::is_trivially_destructible_v<F>,
                "capture by reference or pointer: GCC 12 destroys co_await temporaries twice");
  return detail::run_on_blocking_pool(std::make_shared<F>(std::move(fn)));
}

// Work started on the blocking pool at once and awaited later, so that the caller goes on
// meanwhile: `fill` runs there on `value`, which `take` hands back once it has ended. The pool's
// task keeps what `fill` holds until it has ended, also when nobody takes the value.
template <class T>
class PoolWork {
 public:
  template <class F>
  PoolWork(T value, F fill) : s_(std::make_shared<State>(std::move(value))) {
    auto held = std::make_shared<AsyncMutex::Guard>(std::move(*s_->gate.try_lock()));
    common::runtime().post_blocking([s = s_, held, fill = std::move(fill)] {
      fill(s->value);
      held->unlock();
    });
  }
  // Once only.
  Task<T> take() {
    auto gate = co_await s_->gate.lock();
    co_return std::move(s_->value);
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    AsyncMutex gate;
    T value;
  };
  std::shared_ptr<State> s_;
};

// Suspends the coroutine for `d` (a timer on its own executor).
inline Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace lan
