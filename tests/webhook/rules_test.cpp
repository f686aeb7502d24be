/*
 * Checks the rules around sending to a robot without a network: which addresses are accepted, how
 * text is cut, how requests are signed, how a platform's reply becomes an error message and how
 * often a robot may send. Most of these are functions of their input and are tested with tables.
 * Signing and rate limits go through a Service that is given its clock, and for the rate tests its
 * wait, as functions. Time therefore moves only when a test or that wait moves it, and limits of a
 * minute can be checked to the millisecond.
 */
#include <gtest/gtest.h>
#include "common/task.hpp"

#include <boost/json/parse.hpp>

#include "webhook/rules.hpp"
#include "webhook/send.hpp"
#include "webhook/service.hpp"
#include "webhook/signing.hpp"

namespace {
using webhook::Platform;

struct UrlCase {
  const char* name;
  Platform platform;
  std::string url;
  std::string expect;  // "ok:<address as answered>" or the error
};

class ValidateWebhookUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ValidateWebhookUrl, Judges) {
  auto r = webhook::validate_webhook_url(GetParam().platform, GetParam().url);
  // Joins both outcomes into one string, so a row can expect either the normalised address or the
  // exact error.
  EXPECT_EQ(r ? "ok:" + *r : r.error(), GetParam().expect);
}

// The one refusal for a wrong host, path or token. In the table only a blank address and plain
// http have wording of their own.
const std::string kNot = "这个地址不是飞书 / 钉钉 / 企微的官方机器人";

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateWebhookUrl,
    ::testing::Values(
        UrlCase{"blank", Platform::Wecom, "  ", "请填写 Webhook"},
        UrlCase{"not_a_url", Platform::Wecom, "qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", kNot},
        UrlCase{"http", Platform::Wecom, "http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", "Webhook 必须是 https"},
        UrlCase{"https_caps_normalised", Platform::Wecom, " HTTPS://QYAPI.weixin.qq.com/cgi-bin/x/../webhook/send?key=k ",
                "ok:https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"},
        UrlCase{"wecom_key_capital", Platform::Wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?Key=k", kNot},
        UrlCase{"wecom_key_blank", Platform::Wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=+%20&key=", kNot},
        UrlCase{"wecom_second_pair", Platform::Wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?a=1&&key=k",
                "ok:https://qyapi.weixin.qq.com/cgi-bin/webhook/send?a=1&&key=k"},
        UrlCase{"wecom_other_host", Platform::Wecom, "https://qyapi.weixin.qq.com.evil.cn/cgi-bin/webhook/send?key=k", kNot},
        UrlCase{"wecom_userinfo_trick", Platform::Wecom, "https://qyapi.weixin.qq.com@evil.cn/cgi-bin/webhook/send?key=k", kNot},
        UrlCase{"wecom_port_ignored", Platform::Wecom, "https://qyapi.weixin.qq.com:8443/cgi-bin/webhook/send?key=k#f",
                "ok:https://qyapi.weixin.qq.com:8443/cgi-bin/webhook/send?key=k#f"},
        UrlCase{"ip_host", Platform::Wecom, "https://127.0.0.1/cgi-bin/webhook/send?key=k", kNot},
        UrlCase{"localhost", Platform::Wecom, "https://LocalHost/cgi-bin/webhook/send?key=k", kNot},
        UrlCase{"dingtalk_no_query", Platform::Dingtalk, "https://oapi.dingtalk.com/robot/send", kNot},
        UrlCase{"dingtalk_token_spaces", Platform::Dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=%20%20", kNot},
        UrlCase{"dingtalk_ok", Platform::Dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=abc",
                "ok:https://oapi.dingtalk.com/robot/send?access_token=abc"},
        UrlCase{"feishu_extra_segment", Platform::Feishu, "https://open.feishu.cn/x/open-apis/bot/v2/hook/abc",
                "ok:https://open.feishu.cn/x/open-apis/bot/v2/hook/abc"},
        UrlCase{"lark_host", Platform::Feishu, "https://open.larksuite.com/open-apis/bot/v2/hook/abc",
                "ok:https://open.larksuite.com/open-apis/bot/v2/hook/abc"},
        UrlCase{"feishu_marker_on_dingtalk_host", Platform::Feishu, "https://oapi.dingtalk.com/open-apis/bot/v2/hook/abc", kNot},
        UrlCase{"feishu_without_marker", Platform::Feishu, "https://open.feishu.cn/open-apis/bot/v2/abc", kNot}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebhookRules, ParsePlatformAndAppDraft) {
  EXPECT_EQ(*webhook::parse_platform(" wecom "), Platform::Wecom);
  // Blanks around a platform name are trimmed, but capitals are not accepted.
  EXPECT_EQ(webhook::parse_platform("Wecom").error(), "群机器人配置无效");
  EXPECT_EQ(webhook::parse_platform("").error(), "群机器人配置无效");
  // The draft carries the app secret, the result has no field for it, so the secret can't reach
  // the saved record this way. Ids are trimmed, and one of blanks only becomes nullopt.
  auto app = webhook::app_from_draft({" ak ", "secret", "  ", std::nullopt});
  EXPECT_EQ(app, (webhook::WebhookApp{"ak", std::nullopt, std::nullopt}));
}

TEST(WebhookRules, FeishuApiUrlKeepsOnlyFeishuHosts) {
  // Scheme and host come from the saved address, in lower case, and the whole path is replaced by
  // the given one. The host is checked again here, so a request meant for Feishu can't be built
  // from another platform's address.
  EXPECT_EQ(*webhook::feishu_api_url("https://OPEN.feishu.cn/open-apis/bot/v2/hook/x", "/open-apis/im/v1/images"),
            "https://open.feishu.cn/open-apis/im/v1/images");
  EXPECT_EQ(webhook::feishu_api_url("https://oapi.dingtalk.com/open-apis/bot/v2/hook/x", "/p").error(), kNot);
  EXPECT_EQ(webhook::feishu_api_url("", "/p").error(), kNot);
}

TEST(WebhookRules, QueryValueDecodesTheFirstPair) {
  // "%2B" decodes to a plus and a bare "+" to a space, so "a%2Bb+c" gives "a+b c". The later
  // "key=2" is ignored.
  EXPECT_EQ(webhook::query_value("https://h/x?key=a%2Bb+c&key=2", "key"), "a+b c");
  // A missing parameter is nullopt.
  EXPECT_EQ(webhook::query_value("https://h/x?other=1", "key"), std::nullopt);
}

TEST(CutToBytes, Table) {
  EXPECT_EQ(webhook::cut_to_bytes("abc", 3), "abc");
  // The ellipsis takes three bytes in UTF-8 and counts towards the limit. A limit of 3 has room
  // for nothing else, and a limit of 5 leaves two bytes, "ab".
  EXPECT_EQ(webhook::cut_to_bytes("abcd", 3), "…");
  EXPECT_EQ(webhook::cut_to_bytes("abcdef", 5), "ab…");
  // A three-byte character is never split: 7 - 3 = 4 bytes leave room for one.
  EXPECT_EQ(webhook::cut_to_bytes("中文字", 7), "中…");
  const std::string long_text(3000, 'x');
  // One-byte characters fill the limit exactly: 2045 of them and the three bytes of the ellipsis
  // make 2048.
  auto cut = webhook::cut_to_bytes(long_text + "中", 2048);
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_TRUE(cut.ends_with("…"));
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "中";
  cut = webhook::cut_to_bytes(chinese, 2048);
  EXPECT_EQ(cut.size(), 2046u);  // 681 whole characters (2043 bytes) + "…"
}

TEST(UploadFileName, Table) {
  EXPECT_EQ(webhook::upload_file_name("/data/webhook-tmp/a.png"), "a.png");
  // A trailing slash is dropped, and the last folder gives the name.
  EXPECT_EQ(webhook::upload_file_name("/data/pics/"), "pics");
  // "..", an empty path and "/" contain no usable name, so a fixed one is used and the upload
  // still has a file name.
  EXPECT_EQ(webhook::upload_file_name("/data/.."), "image.bin");
  EXPECT_EQ(webhook::upload_file_name(""), "image.bin");
  EXPECT_EQ(webhook::upload_file_name("/"), "image.bin");
  EXPECT_EQ(webhook::upload_file_name("b.jpg"), "b.jpg");
}

// Expected values computed with `openssl dgst -sha256 -hmac`.
TEST(Signing, MatchesOpenssl) {
  // Feishu signs a timestamp in seconds and gets plain Base64, with "/" and "=" left as they are.
  EXPECT_EQ(webhook::feishu_sign("1700000000", "SEC0123456789abcdef"), "PiO7POLlSx/DM2qf8Dy/XCWeJK3exVnevp5G99LEN2M=");
  // DingTalk signs milliseconds, and its signature goes into a query string. It is therefore
  // percent-encoded: "%2B" for "+", "%2F" for "/" and "%3D" for "=".
  EXPECT_EQ(webhook::dingtalk_sign("1700000000000", "SEC0123456789abcdef"), "TSZbRFUuvaSQaRKUpF970OPCb2%2FLcQAP3wOvwZIzBZk%3D");
  EXPECT_EQ(webhook::dingtalk_sign("1", "k"), "%2BY%2FNysOI70f4DBpAAhJ12F23YD7ant6IfWD1Sviq7UI%3D");
}

TEST(Signing, DingtalkJoinsWithTheRightSeparator) {
  // The clock stands at 1, so the signature must be the one the test above expects for "1" and
  // "k". No wait function is needed, as signing doesn't wait.
  webhook::Service svc({{}, [] { return std::int64_t{1}; }, nullptr});
  EXPECT_EQ(webhook::dingtalk_signed_url(svc, "https://oapi.dingtalk.com/robot/send?access_token=t", "k"),
            "https://oapi.dingtalk.com/robot/send?access_token=t&timestamp=1&sign=%2BY%2FNysOI70f4DBpAAhJ12F23YD7ant6IfWD1Sviq7UI%3D");
  // Without a query the parameters start with "?", otherwise they are added with "&".
  EXPECT_EQ(webhook::dingtalk_signed_url(svc, "https://x/robot/send", "k"),
            "https://x/robot/send?timestamp=1&sign=%2BY%2FNysOI70f4DBpAAhJ12F23YD7ant6IfWD1Sviq7UI%3D");
  // 999 milliseconds past the second are cut off, not rounded up.
  webhook::Service later({{}, [] { return std::int64_t{1'700'000'000'999}; }, nullptr});
  EXPECT_EQ(webhook::feishu_timestamp(later), "1700000000");
}

struct ReplyCase {
  const char* name;
  Platform platform;
  unsigned status;
  std::string body;
  // Names the step that was tried. It selects the wording, so the same platform can explain a
  // failed token request differently from a failed upload.
  std::string operation;
  std::string expect;  // "" for success
};

class CheckPlatformResponse : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CheckPlatformResponse, Words) {
  const auto& c = GetParam();
  auto r = webhook::check_platform_response(c.platform, c.status, c.body, c.operation);
  EXPECT_EQ(r ? std::string() : r.error(), c.expect);
}

// Longer than the 80 characters that are quoted in the brackets, so its row shows the cut.
const std::string kLong(200, 'm');
// The hint for a failed DingTalk enterprise send. The platform's own message follows it in
// brackets.
const std::string kSendHint =
    "企业机器人发送失败：检查机器人是否已加进这个群、群会话 ID 和 RobotCode 是否正确、应用是否有机器人发消息权限";

// The status is judged first: 503 and 429 have fixed wordings whatever the body says. A body that
// isn't JSON yields the status number, as for 302 and 400. Otherwise the platform's code decides,
// even with status 400, and a known code puts a hint before the platform's message. Success looks
// different by platform and step: errcode 0 for WeCom, StatusCode 0 for Feishu, a processQueryKey
// for a DingTalk "send". Only an integer zero counts, so 0.0 is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckPlatformResponse,
    ::testing::Values(
        ReplyCase{"server_error", Platform::Wecom, 503, "", "text", "连不上平台，检查网络或代理"},
        ReplyCase{"too_many", Platform::Feishu, 429, "{}", "text", "群机器人发太快了，等一分钟再跑"},
        ReplyCase{"bad_request_not_json", Platform::Wecom, 400, "oops", "text", "群机器人请求失败 (400)"},
        ReplyCase{"redirect_judged", Platform::Wecom, 302, "", "text", "群机器人请求失败 (302)"},
        ReplyCase{"wecom_ok", Platform::Wecom, 200, R"({"errcode":0})", "text", ""},
        ReplyCase{"wecom_93000", Platform::Wecom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", "text",
                  "Webhook 失效：机器人可能已被删，或地址复制错了（invalid webhook url）"},
        ReplyCase{"wecom_40058", Platform::Wecom, 200, R"({"errcode":40058,"errmsg":"bad"})", "image", "消息内容不合法（多半是图片不符合要求）（bad）"},
        ReplyCase{"wecom_errcode_float", Platform::Wecom, 200, R"({"errcode":0.0,"errmsg":"x"})", "text", "x"},
        ReplyCase{"wecom_errmsg_number", Platform::Wecom, 200, R"({"errcode":1,"errmsg":5,"message":"m"})", "text", "群机器人请求失败"},
        // An empty or blank message never makes an empty error.
        ReplyCase{"wecom_errmsg_empty", Platform::Wecom, 200, R"({"errcode":1,"errmsg":""})", "text", "群机器人请求失败"},
        ReplyCase{"dingtalk_errmsg_blank_on_302", Platform::Dingtalk, 302, R"({"erpcode":310000,"errmsg":" "})", "text",
                  "群机器人请求失败"},
        ReplyCase{"feishu_status_code", Platform::Feishu, 200, R"({"StatusCode":0})", "text", ""},
        ReplyCase{"feishu_19021", Platform::Feishu, 200, R"({"code":19021,"msg":"sign match fail"})", "text",
                  "签名校验失败：签名密钥不对，或电脑时间不准（sign match fail）"},
        ReplyCase{"feishu_19021_no_message", Platform::Feishu, 200, R"({"code":19021})", "text",
                  "签名校验失败：签名密钥不对，或电脑时间不准（群机器人请求失败）"},
        ReplyCase{"feishu_long_message", Platform::Feishu, 200, R"({"code":9,"msg":")" + kLong + R"("})", "text",
                  kLong + "（" + std::string(80, 'm') + "…）"},
        ReplyCase{"feishu_token", Platform::Feishu, 200, R"({"code":10003,"msg":"invalid"})", "token", "App ID 或 App Secret 不对（invalid）"},
        ReplyCase{"feishu_upload", Platform::Feishu, 400, R"({"code":234,"msg":"no perm"})", "upload",
                  "上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本（no perm）"},
        ReplyCase{"feishu_no_code_token", Platform::Feishu, 200, R"({"msg":"weird"})", "token", "weird"},
        ReplyCase{"dingtalk_send_ok", Platform::Dingtalk, 200, R"({"processQueryKey":"q"})", "send", ""},
        ReplyCase{"dingtalk_send_400", Platform::Dingtalk, 400, R"({"code":"InvalidParameter","message":"bad cid"})", "send",
                  kSendHint + "（bad cid）"},
        ReplyCase{"dingtalk_310000", Platform::Dingtalk, 200, R"({"errcode":310000,"errmsg":"sign not match"})", "text",
                  "签名或关键词不匹配（也可能是 IP 白名单）（sign not match）"},
        ReplyCase{"dingtalk_token", Platform::Dingtalk, 400, R"({"errcode":40089,"errmsg":"bad key"})", "token", "AppKey 或 AppSecret 不对（bad key）"},
        ReplyCase{"dingtalk_token_masked", Platform::Dingtalk, 200, R"({"errcode":1,"errmsg":"url ?access_token=abc123 bad"})", "text",
                  "url ?access_token=*** bad"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskAndCut, MasksThenCutsAtEightyCharacters) {
  // Secrets are masked before the text is cut.
  EXPECT_EQ(webhook::mask_and_cut_message("x?access_token=abc"), "x?access_token=***");
  std::string chinese;
  // 81 characters are 243 bytes. The limit counts characters, so one too many brings the ellipsis
  // and exactly 80 come back unchanged.
  for (int i = 0; i < 81; ++i) chinese += "字";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "字";
  EXPECT_EQ(webhook::mask_and_cut_message(chinese), first80 + "…");
  EXPECT_EQ(webhook::mask_and_cut_message(first80), first80);
}

// The rate windows on a clock the test moves.
class RateWindows : public ::testing::Test {
 protected:
  std::int64_t now = 1'000'000;
  // The second function is the clock and the third the wait. Waiting adds to the same clock, so a
  // test that waits takes no real time and can measure how long the wait was.
  webhook::Service svc{{{}, [this] { return now; }, [this](std::int64_t ms) { now += ms; }}};
  // A check that passes also records the send, so calling this changes what the next call answers.
  bool pass(const char* id, Platform p, bool app = false) { return svc.check_send_rate(id, p, app).has_value(); }
};

TEST_F(RateWindows, FeishuLimitAndGap) {
  // 100 sends 220 ms apart take 22 seconds. The next one keeps the gap and is refused for the
  // count alone.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pass("f", Platform::Feishu)) << i;
    now += 220;
  }
  EXPECT_FALSE(pass("f", Platform::Feishu));  // the 101st within a minute
  // Moves on by far more than a minute and uses a new robot, so only the gap is tested from here.
  now = 10'000'000;
  ASSERT_TRUE(pass("g", Platform::Feishu));
  now += 219;
  EXPECT_EQ(svc.check_send_rate("g", Platform::Feishu, false).error(), "群机器人发太快了，等一分钟再跑");
  // 219 + 1 = 220 ms after the send that passed. The refused attempt in between did not start the
  // gap again.
  now += 1;
  EXPECT_TRUE(pass("g", Platform::Feishu));
}

TEST_F(RateWindows, DingtalkAndWecomLimits) {
  // All at the same instant, so DingTalk has no gap between sends, just a count.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(pass("d", Platform::Dingtalk));
  EXPECT_FALSE(pass("d", Platform::Dingtalk));
  // The limit follows the flag of the current call, while the earlier sends stay counted: 18 of
  // them leave two more under the limit of 20.
  EXPECT_TRUE(pass("d", Platform::Dingtalk, true));  // 19th with an enterprise application
  EXPECT_TRUE(pass("d", Platform::Dingtalk, true));
  EXPECT_FALSE(pass("d", Platform::Dingtalk, true));  // 21st
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pass("w", Platform::Wecom));
  EXPECT_FALSE(pass("w", Platform::Wecom));
  EXPECT_TRUE(pass("other", Platform::Wecom));  // robots never count against each other
}

TEST_F(RateWindows, WindowSlidesAndRefusalsDoNotCount) {
  const std::int64_t start = now;
  // Twenty sends, one millisecond apart, from start to start + 19.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pass("w", Platform::Wecom));
    now += 1;
  }
  // The oldest send is 59,999 ms old, so all twenty still count.
  now = start + 59'999;
  EXPECT_FALSE(pass("w", Platform::Wecom));
  EXPECT_FALSE(pass("w", Platform::Wecom));
  now = start + 60'000;  // exactly a minute after the oldest: it no longer counts
  EXPECT_TRUE(pass("w", Platform::Wecom));
  // The slot that came free has just been used again. The next oldest send, at start + 1, is
  // 59,999 ms old and still counts.
  EXPECT_FALSE(pass("w", Platform::Wecom));
}

TEST_F(RateWindows, TakingASlotWaitsOutTheFeishuGapOnly) {
  ASSERT_TRUE(common::wait_for_task(svc.take_send_slot("f", Platform::Feishu, false)));
  // Taken after the first slot, which leaves just the wait for the second one to be measured.
  const auto before = now;
  ASSERT_TRUE(common::wait_for_task(svc.take_send_slot("f", Platform::Feishu, false)));
  // Unlike the plain check, which refuses, taking a slot waits out the gap and then succeeds.
  EXPECT_EQ(now - before, 220);
  ASSERT_TRUE(common::wait_for_task(svc.take_send_slot("w", Platform::Wecom, false)));
  ASSERT_TRUE(common::wait_for_task(svc.take_send_slot("w", Platform::Wecom, false)));
  // Still 220 in total: two WeCom slots in a row added no wait.
  EXPECT_EQ(now - before, 220);
}

}  // namespace
