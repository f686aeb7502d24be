#pragma once
// Coroutines for work that mixes brief blocking steps (files, the credential store) with HTTP
// exchanges: a task runs on the blocking pool, and while it waits for an exchange it holds no
// thread at all.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <memory>

#include "common/http.hpp"
#include "common/runtime.hpp"

namespace common {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Waits for one exchange without holding a thread and resumes on the awaiting coroutine's
// executor. `client` and `request` are read when the wait begins: pass objects that live in the
// awaiting coroutine (not temporaries).
Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request);
// The same with streaming hooks (an lvalue of the awaiting coroutine too).
Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request, const StreamHooks& hooks);
// The same, handing the started exchange to `started` (on the awaiting thread, before the wait)
// so that its owner can cut it short.
Task<HttpResult> send_async(const HttpClient& client, const HttpRequest& request, const StreamHooks& hooks,
                            const std::function<void(std::shared_ptr<HttpExchange>)>& started);

// Runs `task` on the run time and waits for its result on the calling thread (tests and tools;
// never on a thread of the run time).
template <class T>
T wait_for_task(Task<T> task) {
  return boost::asio::co_spawn(runtime().io(), std::move(task), boost::asio::use_future).get();
}

}  // namespace common

// Q_TRY and Q_CHECK for coroutines: the error ends the task with co_return.
#define Q_CO_TRY(var, expr)                                                        \
  auto var##_result_ = (expr);                                                     \
  if (!var##_result_) co_return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

#define Q_CO_CHECK(expr)                                                                      \
  do {                                                                                        \
    auto q_check_result_ = (expr);                                                            \
    if (!q_check_result_) co_return std::unexpected(std::move(q_check_result_).error());      \
  } while (0)
