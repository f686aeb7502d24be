#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bridge { class CommandTable; }

namespace relay {

// The user's relay channel, kept in channel.json.
struct ChannelConfig {
  std::string id;
  std::string kind;
  std::string name;
  std::string base_url;  // "baseUrl"
  bool operator==(const ChannelConfig&) const = default;
};

inline constexpr std::string_view kRelayEntry = "custom-default";
inline constexpr std::string_view kDirectEntry = "deepseek";
inline constexpr std::string_view kChannelFile = "channel.json";

ChannelConfig default_channel_config();

// Trimmed of white space, then every trailing "/" removed.
std::string normalize_base_url(std::string_view text);

// channel.json, or the default channel when there is none.
common::Result<ChannelConfig> load_channel_config();

// Where one request goes and with which key.
struct ResolvedChannel {
  std::string base_url;
  std::string key;
  bool direct = false;
  // How error texts name the channel.
  std::string_view label() const { return direct ? "DeepSeek 官方" : "中转站"; }
};

// "deepseek" selects the direct channel; anything else (nothing, "relay", "custom-default", ...)
// the relay of channel.json.
common::Result<ResolvedChannel> resolve_channel(const std::optional<std::string>& channel);

// The stored key of an entry, trimmed; "尚未保存 API Key" when there is none.
common::Result<std::string> read_channel_key(std::string_view entry);
// Whether a non-blank key is stored; every failure counts as no.
bool has_credential(std::string_view entry);
// The hint shown for a key: "" for none, all "•" up to 6 code points, else the first 2 and the last
// 4 code points around n - 6 "•".
std::string key_hint(std::string_view key);
std::string channel_key_hint(std::string_view entry);

// Replaces the key, wherever it appears in a text from outside (an answer's body), by a mask.
std::string hide_key(std::string text, std::string_view key);

void register_channel_commands(bridge::CommandTable& table);

}  // namespace relay
