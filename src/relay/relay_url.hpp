#pragma once
#include <string>
#include <string_view>

namespace relay {

// The address of one request: the channel's base address (trimmed, without trailing "/") and the
// request path (given a leading "/"). Gemini ("/v1beta...") and Kling ("/kling...") paths live
// beside the OpenAI-style "/v1" root of a relay, so a base ending in "/v1" (any case) loses it
// for them.
std::string join_relay_url(std::string_view base, std::string_view path);

}  // namespace relay
