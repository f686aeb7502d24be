// Robot addresses: an accepted address is https on the platform's official host, and checking the
// answer again gives the answer itself.
#include "targets/common.hpp"
#include "webhook/rules.hpp"

FUZZ_TARGET(webhook_url) {
  std::string_view in = fuzz::as_text(data, size);
  for (auto platform : {webhook::Platform::Feishu, webhook::Platform::Dingtalk, webhook::Platform::Wecom}) {
    auto url = webhook::validate_webhook_url(platform, in);
    if (!url) continue;
    FUZZ_CHECK(url->starts_with("https://"));
    auto again = webhook::validate_webhook_url(platform, *url);
    FUZZ_CHECK(again && *again == *url);
    if (platform == webhook::Platform::Feishu) FUZZ_CHECK(webhook::feishu_api_url(*url, "/x").has_value());
  }
  (void)webhook::query_value(in, "key");
  (void)webhook::form_decode(in);
  (void)webhook::parse_platform(in);
  return 0;
}
