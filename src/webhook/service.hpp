#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "webhook/store.hpp"

namespace webhook {

// The process-wide state of the robots: the HTTP client slot, the access-token cache and the
// per-robot rate windows, each behind its own lock (never two held together, none across a
// request). Tests make a fresh one with a clock and client options of their own.
class Service {
 public:
  struct Options {
    common::HttpClientOptions client;
    std::function<std::int64_t()> clock;  // Unix milliseconds
    // How a sequence of this program's own requests waits for Feishu's gap (tests move their
    // clock instead of sleeping); none waits on a timer of the run time.
    std::function<void(std::int64_t ms)> sleep;
  };

  // 15 s per exchange, connect 10 s, idle connections kept 15 s, two per host, no redirects; a
  // test build also takes QUILLOMER_TEST_ROBOT_CONNECT_TO (comma-separated libcurl connect-to
  // entries) and QUILLOMER_TEST_ROBOT_CA_FILE from the environment.
  static Options default_options();

  explicit Service(Options options);

  common::Result<std::shared_ptr<const common::HttpClient>> client();
  std::int64_t now() const;
  // Waits `ms` without holding a thread (or through the options' sleep).
  common::Task<void> pause(std::int64_t ms) const;

  // A cached token whose expiry lies more than 300,000 ms ahead.
  std::optional<std::string> cached_token(const std::string& key);
  void cache_access_token(const std::string& key, std::string token, std::uint64_t expiry);

  // Counts one request of the robot when its window allows it, else "群机器人发太快了，等一分钟再跑".
  // Never waits. Limits per minute: Feishu 100 (and 220 ms between two), DingTalk 18 (20 with a
  // complete enterprise application), WeCom 20.
  common::Status check_send_rate(std::string_view id, Platform platform, bool with_app);
  // The same, for a request that follows one of this program's own: on Feishu it first waits out
  // what is left of the 220 ms gap, so a text and its images do not refuse one another.
  common::Task<common::Status> take_send_slot(std::string id, Platform platform, bool with_app);

 private:
  struct Window {
    std::deque<std::uint64_t> times;
    std::uint64_t last = 0;
  };
  struct Token {
    std::string token;
    std::uint64_t expiry = 0;
  };

  Options options_;
  std::mutex client_lock_;
  std::shared_ptr<const common::HttpClient> client_;
  std::mutex token_lock_;
  std::map<std::string, Token, std::less<>> tokens_;
  std::mutex rate_lock_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The service of the running program (built on first use with the default options).
Service& service();
// Replaces it (tests); nullptr goes back to a fresh default one on next use.
void set_service(std::shared_ptr<Service> s);

// One HTTP exchange with a platform: the status and the whole body as text.
struct PlatformReply {
  unsigned status = 0;
  std::string body;
};
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNoConnection = "连不上平台，检查网络或代理";
inline constexpr std::string_view kTooFast = "群机器人发太快了，等一分钟再跑";

// POSTs `body` (compact JSON) with up to two attempts: a missing answer, 429 or 5xx on the first is
// followed at once by the second. Two missing answers: "连不上平台，检查网络或代理".
common::Task<common::Result<PlatformReply>> post_json_with_retry(Service& svc, std::string url, boost::json::value body,
                                                                 Headers headers = {});
// One multipart POST, never repeated.
common::Task<common::Result<PlatformReply>> post_multipart(Service& svc, std::string url,
                                                           std::vector<common::FormPart> form, Headers headers = {});

// Whether an answer means success; `operation` is "text", "send", "file", "image", "upload" or
// "token" (only "send", "token" and "upload" change the wording).
common::Status check_platform_response(Platform platform, unsigned status, std::string_view body,
                                       std::string_view operation);
std::string friendly_platform_error(Platform platform, const boost::json::value& value, std::string_view operation);
std::string platform_error_message(Platform platform, const boost::json::value& value);
// Robot secrets masked, then at most 80 characters ("…" appended when cut).
std::string mask_and_cut_message(std::string_view text);

// The body parsed as JSON, or null when it is none.
boost::json::value parse_body(std::string_view body);
// An integer member that fits in a signed 64-bit value.
std::optional<std::int64_t> integer_member(const boost::json::value& v, std::string_view key);
std::optional<std::string> string_member(const boost::json::value& v, std::string_view key);

}  // namespace webhook
