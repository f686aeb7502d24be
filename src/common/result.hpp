#pragma once
#include <expected>
#include <string>

namespace common {

// Errors are values: the string is the user-facing text (Chinese for the program's own errors).
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace common

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define Q_TRY(var, expr)                                              \
  auto var##_result_ = (expr);                                        \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

// Returns the error of a Status/Result from the enclosing function, if any.
#define Q_CHECK(expr)                                                 \
  do {                                                                \
    auto q_check_result_ = (expr);                                    \
    if (!q_check_result_) return std::unexpected(std::move(q_check_result_).error()); \
  } while (0)
