#include "common/task.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/guard.hpp"

namespace common {
namespace asio = boost::asio;

namespace {

// Resumes the awaiting coroutine on its own executor with the exchange's result.
template <class Handler>
std::function<void(HttpResult)> resumer(Handler handler) {
  auto resume = std::make_shared<Handler>(std::move(handler));
  return [resume](HttpResult result) {
    auto executor = asio::get_associated_executor(*resume);
    asio::post(executor, [resume, result = std::move(result)]() mutable { (*resume)(std::move(result)); });
  };
}

// Holds an exchange's result back until the step that started the exchange has finished: the
// result may come at once, on another thread, and the coroutine it resumes may then end and free
// what that step still uses.
class Gate {
 public:
  explicit Gate(std::function<void(HttpResult)> resume) : resume_(std::move(resume)) {}
  // From the completion: resumes now when open, else keeps the result for open().
  void pass(HttpResult result) {
    {
      std::lock_guard g(lock_);
      if (!open_) {
        held_ = std::move(result);
        return;
      }
    }
    resume_(std::move(result));
  }
  void open() {
    std::optional<HttpResult> held;
    {
      std::lock_guard g(lock_);
      open_ = true;
      held.swap(held_);
    }
    if (held) resume_(std::move(*held));
  }

 private:
  std::function<void(HttpResult)> resume_;
  std::mutex lock_;
  bool open_ = false;
  std::optional<HttpResult> held_;
};

}  // namespace

// The initiations hold references only: they run while the awaiting frame keeps the objects (and
// GCC 12 destroys an initiation's owning captures twice).
Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [&client, &request](auto handler) { client.start(request, {}, resumer(std::move(handler))); }, asio::use_awaitable);
}

Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request, const StreamHooks& hooks) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [&client, &request, &hooks](auto handler) { client.start(request, hooks, resumer(std::move(handler))); },
      asio::use_awaitable);
}

Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request, const StreamHooks& hooks,
                            const std::function<void(std::shared_ptr<HttpExchange>)>& started) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [&client, &request, &hooks, &started](auto handler) {
        // The coroutine resumes only after `started` has returned, on whatever executor it runs:
        // `started` may write into the awaiting frame. Nothing of the frame (this initiation's
        // references included) is touched once the gate opens.
        auto gate = std::make_shared<Gate>(resumer(std::move(handler)));
        auto exchange = client.start(request, hooks, [gate](HttpResult result) { gate->pass(std::move(result)); });
        // A `started` that throws gives no owner: the exchange is cut short instead of running on
        // unwatched.
        if (!guarded("HTTP 请求开始", [&] { started(exchange); })) exchange->cancel();
        gate->open();
      },
      asio::use_awaitable);
}

}  // namespace common
