/*
 * Checks that tokens and secrets inside free text are replaced by "***" while the text around them
 * stays readable. A table runs whole messages through the masking function, with near misses
 * beside the matches. The last test calls two of the part functions directly for values of no
 * length.
 */
#include <gtest/gtest.h>

#include "webhook/mask.hpp"

namespace {

struct Case {
  // Becomes part of the test's name, so it must be unique and use letters, digits and underscores
  // only.
  const char* name;
  std::string in;
  std::string out;
};

class WebhookMask : public ::testing::TestWithParam<Case> {};

TEST_P(WebhookMask, Masks) { EXPECT_EQ(webhook::mask_webhook_secrets(GetParam().in), GetParam().out); }

// The rows mark where a masked run ends. In "/hook/abcxyz" the run stops at the first character
// that is no hex digit, which leaves "xyz". After "SEC" the length decides: the three letters in
// "SECRET" are kept, the eight in "SECTIONALLY" are masked.
INSTANTIATE_TEST_SUITE_P(
    Table, WebhookMask,
    ::testing::Values(
        Case{"dingtalk_query", "https://oapi.dingtalk.com/robot/send?access_token=ab12.cd+_-", "https://oapi.dingtalk.com/robot/send?access_token=***"},
        Case{"tenant_token_query", "x?tenant_access_token=t-123&y=2", "x?tenant_access_token=***&y=2"},
        Case{"wecom_key", "send?key=693a91f6-7xxx&type=file", "send?key=***&type=file"},
        Case{"key_inside_longer_name_caps", "APIKEY=abc", "APIKEY=***"},
        Case{"feishu_hook", "https://open.feishu.cn/open-apis/bot/v2/hook/0a1B-ff", "https://open.feishu.cn/open-apis/bot/v2/hook/***"},
        Case{"feishu_hook_caps", "/HOOK/abcdef", "/HOOK/***"},
        Case{"hook_token_stops_at_non_hex", "/hook/abcxyz", "/hook/***xyz"},
        Case{"json_app_secret_no_space", R"({"app_id":"a","app_secret":"s3cr3t!"})", R"({"app_id":"a","app_secret":"***"})"},
        Case{"json_app_secret_with_space", R"({"app_secret": "s3cr3t"})", R"({"app_secret": "s3cr3t"})"},
        Case{"json_value_unterminated", R"({"appSecret":"abc)", R"({"appSecret":"***)"},
        Case{"key_then_equals_stays", "app_secret=x", "app_secret=x"},
        Case{"key_followed_by_quote", R"("app_secret")", R"("app_secret")"},
        Case{"header_token", "x-acs-dingtalk-access-token: abc", "x-acs-dingtalk-access-token: abc"},
        Case{"header_token_direct", "x-acs-dingtalk-access-tokenabc", "x-acs-dingtalk-access-token***"},
        Case{"signing_secret", "SEC" + std::string(64, 'a'), "SEC***"},
        Case{"secret_word_kept", "SECRET is a word", "SECRET is a word"},
        Case{"long_sec_word", "SECTIONALLY", "SEC***"},
        Case{"lower_sec_kept", "sec12345678901", "sec12345678901"},
        Case{"plain_unicode_unchanged", "机器人发送失败：网络错误", "机器人发送失败：网络错误"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing to hide, no "***" is put in, so an empty value still reads as empty.
TEST(WebhookMaskParts, EmptyRunChangesNothing) {
  EXPECT_EQ(webhook::mask_after_key("access_token=&x", "access_token="), "access_token=&x");
  EXPECT_EQ(webhook::mask_json_value(R"("appSecret":"")", "appSecret"), R"("appSecret":"")");
}

}  // namespace
