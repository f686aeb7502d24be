#pragma once
#include <string>
#include <string_view>

namespace common {

// Hides secrets before a text is logged or returned: every "sk-" key becomes "sk-***", every token
// after the word "bearer " (any case) becomes "***", and group-robot secrets are masked last.
std::string mask_secrets(std::string_view text);

}  // namespace common
