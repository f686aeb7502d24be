#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Standard Base64 (RFC 4648: "+" and "/", "=" padding), without line breaks.
std::string base64_encode(std::string_view bytes);

// Strict decoding of standard Base64: padding required, canonical (unused bits zero), nothing but
// the alphabet inside. Surrounding Unicode white space is removed first. nullopt when invalid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common
