#include "common/task.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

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
        started(client.start(request, hooks, resumer(std::move(handler))));
      },
      asio::use_awaitable);
}

}  // namespace common
