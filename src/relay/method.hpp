#pragma once
#include <string_view>

namespace relay {

// An HTTP method token: one or more of the token characters (letters, digits and !#$%&'*+-.^_`|~).
inline bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace relay
