#pragma once
#include <exception>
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
template <class F>
void guarded(std::string_view where, F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
    log_exception(where, std::current_exception());
  }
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
