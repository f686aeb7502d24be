#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/config.hpp"
#include "app/build_config.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace account {

// The service base address trimmed of Unicode white space; empty means local mode.
std::string service_base(const Config& config);
bool is_local_mode(const Config& config);

// The base address without its trailing "/" characters, followed directly by `path` ("/notices").
std::string join_service_path(std::string_view base, std::string_view path);

// Whether an address begins with exactly "https://" or "http://" (lower case).
bool has_web_scheme(std::string_view address);

// A feature of the product's web service that has a local-mode text of its own.
struct ServiceFeature {
  std::string_view path;
  std::string_view local_mode_text;
  // The refusal of an address without an http(s) scheme; none when the feature does not test it.
  std::optional<std::string_view> scheme_text;
};

inline constexpr ServiceFeature kDownloadLink{app::build::kDownloadPagePath, "本地模式没有下载地址", std::nullopt};
inline constexpr ServiceFeature kNotices{"/notices", "本地模式没有通知", "通知地址必须以 http:// 或 https:// 开头"};
inline constexpr ServiceFeature kCatalog{"/catalog/models.json", "本地模式没有远程清单",
                                         "清单地址必须以 http:// 或 https:// 开头"};
inline constexpr ServiceFeature kAgreement{"/agreement", "本地模式没有远程协议", "协议地址必须以 http:// 或 https:// 开头"};

// The request address of a feature, or its local-mode text, or its scheme text. Sends nothing.
common::Result<std::string> feature_address(const Config& config, const ServiceFeature& feature);

// What a failed status and an answer that is not JSON are called by one feature.
struct ServiceTexts {
  std::string_view status_format;  // one "{}" for the status code: "拉取通知失败 ({})"
  std::string_view not_json;       // "远程通知不是合法 JSON"
};

// The read-only JSON GET of the notices, the online catalog and the agreement: Accept
// application/json, no credential, the given time-out for the whole exchange; query pairs are
// form-encoded in the order given. Transport failures are worded with the remote "中转站".
common::Task<common::Result<boost::json::value>> get_service_json(std::string address,
                                                                  std::vector<std::pair<std::string, std::string>> query,
                                                                  std::chrono::milliseconds timeout, ServiceTexts texts);

// application/x-www-form-urlencoded: "a=1&b=x+y" (space as "+", everything but A-Z a-z 0-9 * - . _ escaped).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace account
