#pragma once
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common {

// The answer to a call or request whose work ended by an exception: the exception's own text
// goes to the log, never to the page.
inline constexpr const char* kInternalError = "内部错误";

// The text of an exception: what() for a standard one, a fixed text otherwise.
std::string exception_text(const std::exception_ptr& e);

// Logs (masked, like every log line) that the work named `where` ended by `e`. Never throws.
void log_exception(std::string_view where, const std::exception_ptr& e) noexcept;

// Runs `work`; an exception it throws is logged and goes no further. For the edges where our code
// is called by a thread loop, a library or a toolkit callback that cannot take an exception.
// False when `work` ended by an exception, so the caller can give the callback its neutral answer.
template <class F>
bool guarded(std::string_view where, F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return true;
  } catch (...) {
    log_exception(where, std::current_exception());
    return false;
  }
}

// As guarded, for work that answers a call through `reply` (later, from a toolkit callback): a
// throw is answered with the internal error. `reply` must ignore a second answer, as the command
// tables' replies do, so a call answered before the throw keeps its answer.
template <class Reply, class F>
void guarded_reply(std::string_view where, const Reply& reply, F&& work) noexcept {
  if (guarded(where, std::forward<F>(work))) return;
  guarded(where, [&] { reply(std::unexpected(std::string(kInternalError))); });
}

// The completion handler of a detached coroutine: a coroutine that ends by an exception is logged,
// so a loop that dies is noticed. Trivially destructible on purpose: spawned inside a coroutine's
// co_await expression, GCC 12 destroys such a temporary twice.
struct LogEnd {
  const char* where;
  void operator()(std::exception_ptr e) const noexcept {
    if (e) log_exception(where, e);
  }
};
static_assert(std::is_trivially_destructible_v<LogEnd>);

}  // namespace common
