#pragma once
#include <string>
#include <string_view>

namespace webhook {

// Replaces group-robot credentials with "***": access tokens in queries and headers, app secrets,
// bearer tokens, keys, hook path tokens, JSON string values of secret keys and "SEC…" signing secrets.
// Pure; a text without secrets comes back byte for byte unchanged.
std::string mask_webhook_secrets(std::string_view text);

// For every case-insensitive occurrence of `key`, the run of token characters right after it
// becomes "***".
std::string mask_after_key(std::string_view text, std::string_view key);

// For every case-insensitive `"key":"`, the characters up to the next double quote become "***".
std::string mask_json_value(std::string_view text, std::string_view key);

}  // namespace webhook
