/*
 * Manages the settings and API keys of two channels: a configurable relay and a direct one with a
 * fixed entry name. The relay's settings live in a JSON document in the data directory, while the
 * keys of both live in the credential store, under the entry names. Commands validate their
 * arguments, change the document or the store, and answer with a view that holds only a masked
 * hint, except for the two reveal commands. resolve_channel joins address and key into what a
 * request needs. Nothing is cached, so each call reads the current state.
 */
#include "relay/channels.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "app/settings.hpp"
#include "bridge/command.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "platform/credentials.hpp"
#include "relay/doc_reader.hpp"
#include "relay/text.hpp"

namespace relay {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKey = "尚未保存 API Key";

std::string open_store_error(const std::string& detail) { return "无法打开系统凭据库: " + detail; }

// The credential store, reached; "无法打开系统凭据库: {}" when it cannot be.
common::Result<std::shared_ptr<platform::CredentialStore>> open_store() {
  auto store = platform::credential_store();
  if (auto opened = store->open(); !opened) return common::fail(open_store_error(opened.error()));
  return store;
}

// The stored key of an entry, trimmed; nothing when there is none or it cannot be read.
std::optional<std::string> stored_key(platform::CredentialStore& store, std::string_view entry) {
  auto secret = store.get(platform::kCredentialService, entry);
  // A failed read and an absent entry look alike from here on; callers that need the store's
  // failure text must go through open_store() first.
  if (!secret || !*secret) return std::nullopt;
  std::string key(common::trim_unicode_space(**secret));
  if (key.empty()) return std::nullopt;
  return key;
}

// Opens the store itself and drops the reason if that fails, so status views show "no key" where
// read_channel_key would report an error.
std::optional<std::string> stored_key(std::string_view entry) {
  auto store = platform::credential_store();
  if (!store->open()) return std::nullopt;
  return stored_key(*store, entry);
}

json::object config_json(const ChannelConfig& c) {
  // The member order is the document's: id, kind, name, baseUrl.
  return json::object{{"id", c.id}, {"kind", c.kind}, {"name", c.name}, {"baseUrl", c.base_url}};
}

// Carries only whether a key exists and its masked form, never the key. The hint is an empty
// string when there is none, so both members are always present.
json::value key_status(std::string_view entry) {
  auto key = stored_key(entry);
  return json::object{{"hasApiKey", key.has_value()}, {"keyHint", key ? key_hint(*key) : std::string()}};
}

json::value channel_view(const ChannelConfig& c) {
  // One lookup supplies both members, so the flag and the hint cannot disagree within a view.
  auto status = key_status(c.id);
  return json::object{{"config", config_json(c)},
                      {"hasApiKey", status.at("hasApiKey")},
                      {"keyHint", status.at("keyHint")}};
}

// Steps shared by both channels: clear or replace the key of `entry`; a blank key changes nothing.
common::Status update_key(std::string_view entry, const std::optional<std::string>& api_key, bool clear_key) {
  // Comes before the inputs are looked at, so an unreachable store fails even a call that would
  // change nothing.
  Q_TRY(store, open_store());
  // Clearing wins: when a new key is sent together with clear_key, the new key is ignored.
  if (clear_key) {
    // Clearing a key that is not there is no failure; a store that refuses is one.
    if (auto removed = store->remove(platform::kCredentialService, entry); !removed)
      return common::fail("保存 Key 失败: " + removed.error());
    return {};
  }
  if (!api_key) return {};
  std::string key(common::trim_unicode_space(*api_key));
  // A blank field means "keep the stored key"; removing one takes clear_key.
  if (key.empty()) return {};
  if (auto saved = store->set(platform::kCredentialService, entry, key); !saved)
    return common::fail("保存 Key 失败: " + saved.error());
  return {};
}

common::Status check_direct_id(std::string_view id) {
  if (id != kDirectEntry) return common::fail("不支持的官方通道");
  return {};
}

// All four members must be present and be strings, so null is rejected too. They are checked in
// the listed order and the first problem is the one reported; further members are not looked at.
bridge::Reader<ChannelConfig> config_reader() {
  return [](const json::value& v) -> common::Result<ChannelConfig> {
    if (!v.is_object()) return common::fail(bridge::unexpected_detail(v, "struct ChannelConfig"));
    const auto& o = v.get_object();
    ChannelConfig c;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &c.id},
                              {"kind", &c.kind},
                              {"name", &c.name},
                              {"baseUrl", &c.base_url}}) {
      auto* item = o.if_contains(key);
      if (!item) return common::fail(bridge::missing_field_detail(key));
      if (!item->is_string()) return common::fail(bridge::unexpected_detail(*item, "a string"));
      *field = std::string(item->get_string());
    }
    return c;
  };
}

common::Status save_channel_config(const ChannelConfig& config) {
  Q_TRY(dir, common::app_data_dir());
  // Written through the atomic helper, with the members in the order config_json gives them.
  auto written = docs::write_file_atomic(dir / kChannelFile, common::to_document_text_in_order(config_json(config)));
  if (!written) return common::fail("保存通道配置失败: " + written.error());
  return {};
}

}  // namespace

ChannelConfig default_channel_config() {
  return ChannelConfig{std::string(kRelayEntry), "custom", "自定义中转站", ""};
}

// Drops surrounding space and then every trailing slash, so " host/v1// " becomes "host/v1" and a
// path can be appended with a single slash. Text made only of slashes becomes empty, which
// resolve_channel reports as not configured.
std::string normalize_base_url(std::string_view text) {
  std::string_view t = common::trim_unicode_space(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

common::Result<ChannelConfig> load_channel_config() {
  Q_TRY(dir, common::app_data_dir());
  const fs::path path = dir / kChannelFile;
  // Only a missing document yields the defaults. One that exists but cannot be read or parsed is
  // an error, so damaged settings are not mistaken for a fresh start.
  if (!path_exists(path)) return default_channel_config();
  auto text = read_file_bytes(path);
  if (!text) return common::fail("读取通道配置失败: " + text.error());
  auto fields = read_string_record(*text, {"id", "kind", "name", "baseUrl"}, {});
  if (!fields) return common::fail("通道配置损坏: " + fields.error());
  auto& f = *fields;
  return ChannelConfig{f.at("id"), f.at("kind"), f.at("name"), f.at("baseUrl")};
}

common::Result<std::string> read_channel_key(std::string_view entry) {
  Q_TRY(store, open_store());
  auto key = stored_key(*store, entry);
  if (!key) return common::fail(std::string(kNoKey));
  return *key;
}

bool has_credential(std::string_view entry) { return stored_key(entry).has_value(); }

// Counts code points rather than bytes, so a multi-byte character is never cut. Ten characters
// such as "sk-abcdefg" give "sk", 10 - 6 = 4 bullets and "defg"; an empty key gives an empty hint.
std::string key_hint(std::string_view key) {
  const auto starts = code_point_starts(key);
  const std::size_t n = starts.size();
  std::string hint;
  if (n == 0) return hint;
  auto bullets = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) hint += "\u2022";
  };
  // Two leading and four trailing characters would reveal a key of six completely, so short keys
  // become bullets only. This also keeps the unsigned n - 6 below from wrapping.
  if (n <= 6) {
    bullets(n);
    return hint;
  }
  // starts[2] is the byte offset of the third character, hence the byte length of the first two.
  hint.append(key.substr(0, starts[2]));
  bullets(n - 6);
  hint.append(key.substr(starts[n - 4]));
  return hint;
}

std::string channel_key_hint(std::string_view entry) {
  auto key = stored_key(entry);
  return key ? key_hint(*key) : std::string();
}

// Applies the general masking first and then replaces exact occurrences of this key, whatever its
// format.
std::string hide_key(std::string text, std::string_view key) {
  // The size is in bytes. This return also stops an empty key, which would match at every position
  // and keep the loop below inserting masks without end.
  text = common::mask_secrets(text);
  // Very short keys would turn ordinary words into masks; real keys are long.
  if (key.size() < 8) return text;
  const std::string mask = key.starts_with("sk-") ? "sk-***" : "***";
  // The search resumes behind the inserted mask: a match at 4 replaced by "sk-***" continues at
  // 10, so the mask itself is not scanned again.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size()))
    text.replace(at, key.size(), mask);
  return text;
}

common::Result<ResolvedChannel> resolve_channel(const std::optional<std::string>& channel) {
  // Only the exact direct entry name selects the direct channel; no value or any other value falls
  // through to the relay.
  if (channel && *channel == kDirectEntry) {
    Q_TRY(key, read_channel_key(kDirectEntry));
    return ResolvedChannel{app::deepseek_base_url(), std::move(key), true};
  }
  Q_TRY(config, load_channel_config());
  // The address is checked before the key is read, so with both missing the user is told about the
  // address first.
  if (config.base_url.empty()) return common::fail("尚未配置 Base URL");
  if (!config.base_url.starts_with("https://") && !config.base_url.starts_with("http://"))
    return common::fail("Base URL 必须以 http:// 或 https:// 开头");
  // The key is looked up under the id in the document; save_channel writes kRelayEntry there, the
  // same entry it stores the key under.
  Q_TRY(key, read_channel_key(config.id));
  return ResolvedChannel{config.base_url, std::move(key), false};
}

void register_channel_commands(bridge::CommandTable& table) {
  table.add_sync("get_channel", {"channel"}, [](const bridge::Args&) -> bridge::Answer {
    Q_TRY(config, load_channel_config());
    return channel_view(config);
  });

  table.add_sync("save_channel", {"channel"}, [](const bridge::Args& a) -> bridge::Answer {
    // All arguments are read before anything is written, so a malformed call changes neither
    // document nor key.
    Q_TRY(sent, a.record<ChannelConfig>("config", config_reader()));
    Q_TRY(api_key, a.opt_str("apiKey"));
    Q_TRY(clear_key, a.boolean("clearKey"));
    // The id and kind that were sent must be present but are not used; fixed values keep the
    // document tied to the relay's key entry.
    ChannelConfig config{std::string(kRelayEntry), "custom", sent.name, normalize_base_url(sent.base_url)};
    // The document first: when it cannot be written, the key stays as it was.
    Q_CHECK(save_channel_config(config));
    // If this step fails, the command answers with an error while the new document is already in
    // place.
    Q_CHECK(update_key(kRelayEntry, api_key, clear_key));
    // Reads the document back, so the answer shows what is stored rather than what was sent.
    Q_TRY(saved, load_channel_config());
    return channel_view(saved);
  });

  table.add_sync("reveal_channel_key", {"channel"}, [](const bridge::Args&) -> bridge::Answer {
    Q_TRY(config, load_channel_config());
    // Answers the whole key; a missing one is an error here, unlike in the views, where it is just
    // a false flag.
    Q_TRY(key, read_channel_key(config.id));
    return json::value(key);
  });

  table.add_sync("get_direct_channel", {"channel"}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    // The id only confirms which channel is meant; the fixed entry name is used afterwards, so a
    // caller cannot reach other credentials through it.
    Q_CHECK(check_direct_id(id));
    return key_status(kDirectEntry);
  });

  table.add_sync("save_direct_key", {"channel"}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    Q_TRY(api_key, a.opt_str("apiKey"));
    Q_TRY(clear_key, a.boolean("clearKey"));
    // Must precede update_key, so that an unsupported id leaves the stored key untouched.
    Q_CHECK(check_direct_id(id));
    Q_CHECK(update_key(kDirectEntry, api_key, clear_key));
    return key_status(kDirectEntry);
  });

  table.add_sync("reveal_direct_key", {"channel"}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    Q_CHECK(check_direct_id(id));
    Q_TRY(key, read_channel_key(kDirectEntry));
    return json::value(key);
  });
}

}  // namespace relay
