// Sends against the fake robot platform over HTTPS: the official addresses, reached through
// connect-to and a CA made for the test.
#include <gtest/gtest.h>
#include "common/task.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "support/command_test.hpp"
#include "webhook/fixture.hpp"
#include "webhook/commands.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using webhook::SendImage;
using namespace std::chrono_literals;

const std::string kWecomHost = "qyapi.weixin.qq.com";
// The key holds an escaped plus sign. A later check expects the query "key=k%2B1" unchanged in the
// request, so decoding it to k+1 or escaping the percent sign a second time would fail there.
const std::string kWecomUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k%2B1";
const std::string kFeishuHost = "open.feishu.cn";
const std::string kFeishuUrl = "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b-2c";
const std::string kDingUrl = "https://oapi.dingtalk.com/robot/send?access_token=dt1";

// Each test saves a robot and then sends by its id, so settings travel through the store before
// they reach a request. The fixture's fake records requests and hands out queued answers, svc does
// the sending and keeps the rate windows, and now is its clock in milliseconds, which tests move
// by hand.
class WebhookSend : public testsupport::RobotPlatformTest {
 protected:
  // A failed save is recorded as a non-fatal failure and yields an empty id, so the test goes on
  // and the later send fails too.
  std::string save(webhook::WebhookDraft d) {
    auto r = webhook::save_webhook(d);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::string(r->at("id").as_string()) : "";
  }
  std::string wecom(std::string keyword = "") {
    return save({std::nullopt, "w", "wecom", kWecomUrl, std::nullopt, keyword, std::nullopt, std::nullopt});
  }
  // The outer optional stays empty when with_app is false, so the draft says nothing about an app.
  // That differs from an outer optional holding an empty inner one. The default app id lets two
  // calls make robots that share one application.
  std::string feishu(bool with_app, std::optional<std::string> secret = std::nullopt, std::string app_id = "cli_1") {
    std::optional<std::optional<webhook::WebhookAppDraft>> app;
    if (with_app) app = std::optional<webhook::WebhookAppDraft>(webhook::WebhookAppDraft{app_id, "appsecret", std::nullopt, std::nullopt});
    return save({std::nullopt, "f", "feishu", kFeishuUrl, secret, "", app, std::nullopt});
  }
  // An enterprise robot is saved with the webhook address as well, yet its messages are expected
  // at the application interface and not at that address. Passing the same app_id twice gives two
  // robots with one application.
  std::string dingtalk(bool enterprise, std::optional<std::string> secret = std::nullopt, std::string app_id = "ak") {
    std::optional<std::optional<webhook::WebhookAppDraft>> app;
    if (enterprise) app = std::optional<webhook::WebhookAppDraft>(webhook::WebhookAppDraft{app_id, "as", "rc", "cid"});
    return save({std::nullopt, "d", "dingtalk", kDingUrl, secret, "", app, std::nullopt});
  }
  // Blocks until the task has finished. It reads svc at the time of the call, so a test that
  // replaces the service sends through the new one.
  common::Result<webhook::SendReceipt> send(const std::string& id, std::string text, std::vector<SendImage> images = {},
                                            std::vector<SendImage> files = {}, bool mention = false) {
    return common::wait_for_task(webhook::send_webhook(*svc, {id, std::move(text), std::move(images), std::move(files), mention}));
  }
  // Turns success and failure alike into one string, so a single comparison covers both the
  // receipt and the error text.
  static std::string result(const common::Result<webhook::SendReceipt>& r) {
    return r ? json::serialize(webhook::receipt_json(*r)) : r.error();
  }
  // A file in the data directory with `size` bytes.
  std::string file(const std::string& rel, size_t size, char fill = 'p') {
    // The content is one repeated byte, not a real picture; tests vary only path, size and
    // declared type. Paths lie under the data directory because pictures outside it are refused.
    testsupport::spit(data_dir() / rel, std::string(size, fill));
    return (data_dir() / rel).string();
  }

};

// A lost answer, a 429 or a 5xx earns one more attempt, while other refusals end the send at once.
// The request count is checked beside the text, since the text alone can't tell one attempt from
// two.
TEST_F(WebhookSend, RetriesOnceAfterNoAnswer429Or5xx) {
  auto client = fake.client_options();
  svc = make_service(client);
  const std::string id = wecom();
  const std::string path = "/cgi-bin/webhook/send";
  struct Case {
    std::vector<fakes::Response> answers;
    std::string expect;
    size_t requests;
  };
  auto answer = [](int status, std::string body) { return fakes::FakeRobotPlatform::json_answer(status, std::move(body)); };
  // Queued answers are used up first, then the fake falls back to a normal success. One hang or
  // one 429 is thus followed by a success on request 2, while two drops or two 503s use up both
  // attempts and give the connection error. The 400 and the 302 stop after request 1; the redirect
  // is not followed, although its target is on the same host.
  const std::vector<Case> cases = {
      {{fakes::Response{.hang = true}}, R"({"receipt":"已发送 · 企微 · 文字 1 条","sentImages":0,"skipped":[]})", 2},
      {{fakes::Response{.drop = true}, fakes::Response{.drop = true}}, "连不上平台，检查网络或代理", 2},
      {{answer(503, ""), answer(503, "")}, "连不上平台，检查网络或代理", 2},
      {{answer(429, "")}, R"({"receipt":"已发送 · 企微 · 文字 1 条","sentImages":0,"skipped":[]})", 2},
      {{answer(400, "not json")}, "群机器人请求失败 (400)", 1},
      {{fakes::Response{.status = 302, .headers = {{"Location", "https://qyapi.weixin.qq.com/elsewhere"}}}}, "群机器人请求失败 (302)", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Forgets the requests of the previous case, so that the size checked below counts this case
    // alone.
    fake.clear();
    for (auto a : cases[i].answers) fake.next(kWecomHost, path, a);
    // A fresh client: libcurl itself sends again when a kept connection turns out closed. Only
    // the hang needs a short limit; the others must not race it with their TLS handshakes on a
    // loaded machine or under the sanitizers, and the hang's limit leaves room for one as well.
    client.total_timeout = cases[i].answers.front().hang ? 3s : 30s;
    svc = make_service(client);
    EXPECT_EQ(result(send(id, "hi")), cases[i].expect) << "case " << i;
    EXPECT_EQ(fake.requests().size(), cases[i].requests) << "case " << i;
  }
}

TEST_F(WebhookSend, WecomTextImageAndFilesAsThePlatformWantsThem) {
  // The text "hello" lacks this keyword, so the send has to put it in front on a line of its own.
  const std::string id = wecom("关键词");
  const std::string png = file("pics/a.png", 1000);
  const std::string jpg = file("webhook-tmp/b.jpg", 2000, 'j');
  // Both pictures pass false, yet the receipt counts one as compressed; they differ in folder,
  // type and size. The same png is also sent as an original file, which takes a separate upload
  // and message.
  auto r = send(id, "hello", {{png, false, "image/png"}, {jpg, false, "image/jpeg"}}, {{png, false, "image/png"}}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->receipt, "已发送 · 企微 · 文字 1 条 · 图片 2 张（1 张已压缩） · 原图文件 1 个");
  auto seen = fake.requests();
  // The five requests in order are the text, two image messages, the file upload and the file
  // message. Pictures go inline here, so only the file needs an upload.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) EXPECT_EQ(s.host, kWecomHost);
  EXPECT_EQ(seen[0].path, "/cgi-bin/webhook/send");
  EXPECT_EQ(seen[0].query, "key=k%2B1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(json::serialize(seen[0].json), R"({"msgtype":"text","text":{"content":"关键词\nhello","mentioned_list":["@all"]}})");
  const auto& image = seen[1].json.at("image");
  EXPECT_EQ(seen[1].json.at("msgtype"), "image");
  // The digest is taken over the raw 1000 bytes, not over their base64 text, so both values are
  // checked against the same source string.
  EXPECT_EQ(*common::base64_decode(std::string(image.at("base64").as_string())), std::string(1000, 'p'));
  EXPECT_EQ(image.at("md5").as_string(), common::md5_hex(std::string(1000, 'p')));
  EXPECT_EQ(seen[3].path, "/cgi-bin/webhook/upload_media");
  // The upload address takes its key from the saved send address, still escaped, and adds the
  // type.
  EXPECT_EQ(seen[3].query, "key=k%2B1&type=file");
  ASSERT_EQ(seen[3].parts.size(), 1u);
  EXPECT_EQ(seen[3].parts[0].name, "media");
  EXPECT_EQ(seen[3].parts[0].filename, "a.png");
  EXPECT_EQ(seen[3].parts[0].data, std::string(1000, 'p'));
  // The fake numbers its ids by request: the upload was request 4, so its id ends in 4. Finding it
  // here proves that the message uses the id from the upload's answer.
  EXPECT_EQ(json::serialize(seen[4].json), R"({"msgtype":"file","file":{"media_id":"file-media-4"}})");
}

TEST_F(WebhookSend, FeishuSignsUploadsAndSharesItsToken) {
  const std::string id = feishu(true, "SECabcdefgh");
  // This robot differs from the first only in having no signing secret, which lets the second half
  // test token sharing and the unsigned form together.
  const std::string other = feishu(true, std::nullopt);  // the same app id
  const std::string png = file("pics/a.png", 10);
  auto r = send(id, "hi", {{png, false, "image/png"}}, {}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->receipt, "已发送 · 飞书 · 文字 1 条 · 图片 1 张");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.host, kFeishuHost);
  EXPECT_EQ(seen[0].path, "/open-apis/bot/v2/hook/0a1b-2c");
  // The timestamp is read back from the request and signed again, so the check ties the signature
  // to the time that was really sent.
  const std::string t(seen[0].json.at("timestamp").as_string());
  EXPECT_EQ(seen[0].json.at("sign").as_string(), webhook::feishu_sign(t, "SECabcdefgh"));
  EXPECT_EQ(seen[0].json.at("content").at("text").as_string(), "hi<at user_id=\"all\">所有人</at>");
  // The token is fetched only after the text has gone out, because the text needs the hook address
  // alone and the image upload is the first step that needs the application.
  EXPECT_EQ(seen[1].path, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(json::serialize(seen[1].json), R"({"app_id":"cli_1","app_secret":"appsecret"})");
  EXPECT_EQ(seen[2].path, "/open-apis/im/v1/images");
  // The token came from request 2, hence t-2; the upload that carries it is request 3, hence img-3
  // below.
  EXPECT_EQ(seen[2].header("authorization"), "Bearer t-2");
  ASSERT_EQ(seen[2].parts.size(), 2u);
  EXPECT_EQ(seen[2].parts[0].name, "image_type");
  EXPECT_EQ(seen[2].parts[0].data, "message");
  EXPECT_EQ(seen[2].parts[1].name, "image");
  EXPECT_EQ(seen[2].parts[1].filename, "a.png");
  EXPECT_EQ(seen[3].json.at("content").at("image_key"), "img-3");
  EXPECT_TRUE(seen[3].json.as_object().contains("sign"));

  // The other robot shares the token; without a secret its image message has exactly two members.
  fake.clear();
  // One second on the test clock, far inside the token's life, so the cached token has to serve
  // the other robot.
  now += 1000;
  ASSERT_TRUE(send(other, "", {{png, false, "image/png"}}));
  seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t-2");
  // Clearing the fake doesn't restart its numbering: four requests came before, so this upload is
  // number 5. The exact string also shows that no timestamp or sign is sent without a secret.
  EXPECT_EQ(json::serialize(seen[1].json), R"({"msg_type":"image","content":{"image_key":"img-5"}})");
}

TEST_F(WebhookSend, DingtalkWebhookAndEnterpriseRobot) {
  const std::string hook = dingtalk(false, "SECdd");
  ASSERT_TRUE(send(hook, "hi", {}, {}, true));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "oapi.dingtalk.com");
  EXPECT_EQ(seen[0].query_value("access_token"), "dt1");
  EXPECT_EQ(seen[0].query_value("timestamp"), std::to_string(now.load()));
  // Compares the raw query text, so the signature must already be in its escaped form and must be
  // the last parameter. "&sign=" is six characters long, hence the 6.
  EXPECT_EQ(seen[0].query.substr(seen[0].query.find("&sign=") + 6), webhook::dingtalk_sign(std::to_string(now.load()), "SECdd"));
  EXPECT_EQ(json::serialize(seen[0].json), R"({"msgtype":"text","text":{"content":"hi"},"at":{"isAtAll":true}})");

  fake.clear();
  const std::string ent = dingtalk(true);
  const std::string png = file("pics/a.png", 10);
  auto r = send(ent, "hi", {{png, false, std::nullopt}}, {}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->receipt, "已发送 · 钉钉 · 文字 1 条 · 图片 1 张");
  seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Unlike the Feishu send above, the token comes first, because here the text itself goes through
  // the application interface.
  EXPECT_EQ(seen[0].host + seen[0].path, "api.dingtalk.com/v1.0/oauth2/accessToken");
  EXPECT_EQ(json::serialize(seen[0].json), R"({"appKey":"ak","appSecret":"as"})");
  EXPECT_EQ(seen[1].host + seen[1].path, "api.dingtalk.com/v1.0/robot/groupMessages/send");
  EXPECT_EQ(seen[1].header("x-acs-dingtalk-access-token"), "dt-token-2");
  // msgParam is a string that holds JSON, which explains the escaped quotes. The send asked for a
  // mention, but this message form carries none.
  EXPECT_EQ(json::serialize(seen[1].json),
            R"({"robotCode":"rc","openConversationId":"cid","msgKey":"sampleText","msgParam":"{\"content\":\"hi\"}"})");
  EXPECT_EQ(seen[2].host + seen[2].path, "oapi.dingtalk.com/media/upload");
  // The upload goes to the older host with the token in the query, while the messages go to the
  // newer host with the token in a header.
  EXPECT_EQ(seen[2].query, "access_token=dt-token-2&type=image");
  ASSERT_EQ(seen[2].parts.size(), 1u);
  EXPECT_EQ(seen[2].parts[0].name, "media");
  EXPECT_EQ(seen[3].json.at("msgKey"), "sampleImageMsg");
  EXPECT_EQ(seen[3].json.at("msgParam"), "{\"photoURL\":\"@media-4\"}");
}

TEST_F(WebhookSend, TokensExpireFiveMinutesEarlyAndFetchesTakeARateSlot) {
  const std::string a = dingtalk(true, std::nullopt, "shared");
  const std::string b = dingtalk(true, std::nullopt, "shared");
  // The store keeps the order of saving, so index 0 is robot a and index 1 is robot b. The inputs
  // carry the app secret directly, with address and signing secret left empty.
  webhook::RobotInputs ra{*webhook::load_webhook_store()->begin(), "", "", "as"};
  webhook::RobotInputs rb{webhook::load_webhook_store()->at(1), "", "", "as"};
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, ra)), "dt-token-1");
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, rb)), "dt-token-1");  // shared by app id
  // After 6,899 s the token still serves. Another 1,001 ms makes 6,900.001 s, just past the point
  // that lies 300 s before a life of 7,200 s, so a new one is fetched. Four calls have then cost
  // two requests.
  now += 6'899'000;
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, ra)), "dt-token-1");
  now += 1'001;
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, ra)), "dt-token-2");
  EXPECT_EQ(fake.requests().size(), 2u);

  // A full window refuses a fetch before any request; a cached token costs no place.
  now += 7'200'000;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(svc->check_send_rate(b, webhook::Platform::Dingtalk, true));
  EXPECT_EQ(common::wait_for_task(webhook::dingtalk_access_token(*svc, rb)).error(), "群机器人发太快了，等一分钟再跑");
  EXPECT_EQ(fake.requests().size(), 2u);
  // Robot a has its own window with room left, so it can fetch token 3. Robot b then gets that
  // token from the cache although its own window is still full.
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, ra)), "dt-token-3");
  ASSERT_EQ(*common::wait_for_task(webhook::dingtalk_access_token(*svc, rb)), "dt-token-3");

  // Feishu: a token answer without a token caches nothing; a wrong host fails even when cached.
  const std::string f = feishu(true);
  webhook::RobotInputs rf{webhook::load_webhook_store()->at(2), kFeishuUrl, "", "appsecret"};
  // The answer reports success with code 0 but holds no token, so the code alone must not count as
  // success. The fetch after it succeeds, which shows that the empty result was not kept.
  fake.next(kFeishuHost, "/open-apis/auth/v3/tenant_access_token/internal", fakes::FakeRobotPlatform::json_answer(200, R"({"code":0,"expire":-1})"));
  EXPECT_EQ(common::wait_for_task(webhook::feishu_tenant_token(*svc, rf)).error(), "App ID 或 App Secret 不对");
  now += 1000;
  ASSERT_TRUE(common::wait_for_task(webhook::feishu_tenant_token(*svc, rf)));
  // The app's token is cached by now, so this error proves that the host is checked before the
  // cache is consulted.
  rf.url = "https://oapi.dingtalk.com/open-apis/bot/v2/hook/x";
  EXPECT_EQ(common::wait_for_task(webhook::feishu_tenant_token(*svc, rf)).error(), "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
}

TEST_F(WebhookSend, TextRules) {
  const std::string w = wecom();
  EXPECT_EQ(result(send(w, "   ")), "没有可发送的内容");
  EXPECT_TRUE(fake.requests().empty());
  // The limit is in bytes and includes the ellipsis, which takes three in UTF-8: 2045 + 3 = 2048.
  ASSERT_TRUE(send(w, std::string(3000, 'x')));
  EXPECT_EQ(std::string(fake.requests().back().json.at("text").at("content").as_string()), std::string(2045, 'x') + "…");

  const std::string f = feishu(false);
  fake.clear();
  // Here 17997 + 3 = 18000 bytes. The mention is added after the cut, so a long text can't push it
  // out or break its tag.
  ASSERT_TRUE(send(f, std::string(20000, 'y'), {}, {}, true));
  EXPECT_EQ(std::string(fake.requests().back().json.at("content").at("text").as_string()),
            std::string(17997, 'y') + "…<at user_id=\"all\">所有人</at>");
  // Three images without app credentials: the text carries the note; nothing is skipped.
  fake.clear();
  const std::string png = file("pics/a.png", 10);
  auto r = send(f, "结果", {{png}, {png}, {png}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(result(r), R"({"receipt":"已发送 · 飞书 · 文字 1 条","sentImages":0,"skipped":[]})");
  EXPECT_EQ(fake.requests().back().json.at("content").at("text"), "结果\n另有 3 张图片没发：飞书机器人要填应用凭证才能发图");
  // The note alone, behind the keyword.
  const std::string kw = save({std::nullopt, "f", "feishu", kFeishuUrl, std::nullopt, "日报", std::nullopt, std::nullopt});
  fake.clear();
  ASSERT_TRUE(send(kw, "", {{png}}));
  EXPECT_EQ(fake.requests().back().json.at("content").at("text"), "日报\n另有 1 张图片没发：飞书机器人要填应用凭证才能发图");
  // The keyword already occurs inside the text, so it is not put in front a second time.
  ASSERT_TRUE(send(kw, "今天的日报"));
  EXPECT_EQ(fake.requests().back().json.at("content").at("text"), "今天的日报");
}

TEST_F(WebhookSend, WecomImageRulesAndSkips) {
  const std::string id = wecom();
  // 2,097,152 bytes is exactly 2 MiB and passes; the next file has one byte more and is refused.
  const std::string ok = file("pics/ok.png", 2'097'152);
  const std::string big = file("pics/big.png", 2'097'153);
  const std::string empty = file("pics/empty.png", 0);
  const std::string gif = file("pics/a.gif", 10);
  // The file exists, but its path leaves the data directory through "..". It is reported in the
  // same words as a missing file.
  const std::string outside = (data_dir() / ".." / "x.png").string();
  testsupport::spit(data_dir().parent_path() / "x.png", "x");
  std::vector<SendImage> images = {{ok}, {big}, {empty}, {gif, false, "image/gif"}, {outside}, {data_dir().string() + "/none.png"}};
  for (int i = 0; i < 6; ++i) images.push_back({ok});  // positions 6..11: 9, 10 and 11 are too many
  auto r = send(id, "", images);
  ASSERT_TRUE(r) << r.error();
  // Positions 0, 6, 7 and 8 go out, and the other eight of twelve are skipped. The limit of nine
  // counts positions in the list, not accepted pictures: position 9 is refused although only four
  // were sent.
  EXPECT_EQ(r->sent_images, 4u);
  EXPECT_EQ(r->skipped.size(), 8u);
  std::vector<std::pair<size_t, std::string>> skipped;
  for (const auto& s : r->skipped) skipped.emplace_back(s.index, s.reason);
  EXPECT_EQ(skipped, (std::vector<std::pair<size_t, std::string>>{{1, "图片不符合企微要求"},
                                                                   {2, "图片不符合企微要求"},
                                                                   {3, "图片不符合企微要求"},
                                                                   {4, "图片文件找不到了"},
                                                                   {5, "图片文件找不到了"},
                                                                   {9, "一次最多发 9 张"},
                                                                   {10, "一次最多发 9 张"},
                                                                   {11, "一次最多发 9 张"}}));
  EXPECT_EQ(r->receipt, "已发送 · 企微 · 图片 4 张 · 跳过 8 张");
}

TEST_F(WebhookSend, AFailedImageAfterOthersNamesWhatWasSent) {
  const std::string id = wecom();
  const std::string png = file("pics/a.png", 10);
  const std::string path = "/cgi-bin/webhook/send";
  auto ok = fakes::FakeRobotPlatform::json_answer(200, R"({"errcode":0})");
  // These three successes serve the text and the first two pictures. The next answer has HTTP
  // status 200 but a non-zero errcode, and that counts as a failure.
  for (int i = 0; i < 3; ++i) fake.next(kWecomHost, path, ok);
  fake.next(kWecomHost, path, fakes::FakeRobotPlatform::json_answer(200, R"({"errcode":40058,"errmsg":"bad image"})"));
  auto r = send(id, "t", {{png}, {png}, {png}, {png}, {png}});
  EXPECT_EQ(result(r), "已发文字和 2 张图，第 3 张失败：消息内容不合法（多半是图片不符合要求）（bad image）");
  // One text and three pictures make four requests; pictures four and five are not tried after the
  // failure.
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(WebhookSend, FilesAloneAndNothingSent) {
  const std::string id = wecom();
  const std::string png = file("pics/a.png", 10);
  // Files have their own count in the receipt, so sentImages stays 0.
  EXPECT_EQ(result(send(id, "", {}, {{png}, {png}})),
            R"({"receipt":"已发送 · 企微 · 原图文件 2 个","sentImages":0,"skipped":[]})");
  // Only images, every one refused by the window.
  now += 60'000;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(svc->check_send_rate(id, webhook::Platform::Wecom, false));
  EXPECT_EQ(result(send(id, "", {{png}, {png}})), "群机器人发太快了，等一分钟再跑");
  // Nothing posted for other reasons: no "已发送" receipt.
  now += 60'000;
  // With no message posted the result is an error that joins the reasons of the skipped pictures
  // in list order.
  EXPECT_EQ(result(send(id, "", {{data_dir().string() + "/none.png"}, {file("pics/a.gif", 5)}})),
            "没有可发送的内容（图片文件找不到了；图片不符合企微要求）");
}

TEST_F(WebhookSend, PlatformAnswersNeverShowTheAddress) {
  const std::string id = wecom();
  // The platform's error text repeats the full address with its key. The error must keep that text
  // readable but show the key as three asterisks.
  fake.next(kWecomHost, "/cgi-bin/webhook/send",
            fakes::FakeRobotPlatform::json_answer(200, R"({"errcode":93000,"errmsg":"invalid webhook url )" + kWecomUrl + R"("})"));
  auto r = send(id, "hi");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("key=***"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("k%2B1"), std::string::npos) << r.error();
}

TEST_F(WebhookSend, CommandChecksBeforeSending) {
  // The checks run from cheap to specific: the form of the id, then the robot's entry in the
  // store, then its saved address. Each stops the send before a request is made.
  EXPECT_EQ(result(send("bad id", "x")), "群机器人配置无效");
  EXPECT_EQ(result(send("wh_0123456789abcdef0123456789abcdef", "x")), "请先在「账号 › 群机器人」保存这个机器人");
  const std::string id = wecom();
  // The address lives in the secret store, apart from the robot list, so removing it leaves a
  // robot that is still listed but can't send.
  store->remove("quillomer", "webhook:" + id + ":url");
  EXPECT_EQ(result(send(id, "x")), "请先保存 Webhook");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace

namespace {

// The header lines of the form part named `name`, read from the raw body.
std::string raw_part_headers(const std::string& body, const std::string& name) {
  // Works on the raw body because the parsed parts used elsewhere expose name, file name and data,
  // but not extra header lines.
  const auto at = body.find("Content-Disposition: form-data; name=\"" + name + "\"");
  if (at == std::string::npos) return "(no part " + name + ")";
  // Cuts at the blank line that ends a part's headers, so an additional header would remain in the
  // result and break an exact comparison.
  return body.substr(at, body.find("\r\n\r\n", at) - at);
}

// When the platform starts closing every connection without answering, a message is posted at
// most twice (the robots' own second attempt) and an upload once, also on a kept connection.
TEST_F(WebhookSend, NothingIsPostedAgainBehindTheRobotsBack) {
  const std::string id = feishu(true);
  const std::string hook = "/open-apis/bot/v2/hook/0a1b-2c";
  const std::string png = file("pics/a.png", 10);
  ASSERT_TRUE(send(id, "warm"));  // leaves a connection to the platform open
  fake.clear();
  for (int i = 0; i < 2; ++i) fake.next(kFeishuHost, hook, fakes::Response{.drop = true});
  EXPECT_EQ(result(send(id, "hi")), "连不上平台，检查网络或代理");
  // Two is the robots' own limit; a third request would mean that the HTTP library had sent again
  // on the kept connection.
  EXPECT_EQ(fake.requests_to(kFeishuHost, hook).size(), 2u);

  now += 1000;
  ASSERT_TRUE(send(id, "warm again"));
  fake.clear();
  // One drop is enough, since a second upload attempt would meet a normal answer and let the send
  // succeed. The message count below stays 0 because there is no image key to post.
  fake.next(kFeishuHost, "/open-apis/im/v1/images", fakes::Response{.drop = true});
  now += 1000;
  EXPECT_FALSE(send(id, "", {{png, false, "image/png"}}));
  EXPECT_EQ(fake.requests_to(kFeishuHost, "/open-apis/im/v1/images").size(), 1u);
  EXPECT_EQ(fake.requests_to(kFeishuHost, hook).size(), 0u);
}

// File parts of every upload carry their name and file name and no content type of their own.
TEST_F(WebhookSend, UploadFilePartsCarryNoContentType) {
  const std::string png = file("pics/a.png", 10);
  struct Case {
    std::string robot, host, path, part;
    std::vector<SendImage> images, files;
  };
  const std::vector<Case> cases = {
      {feishu(true), kFeishuHost, "/open-apis/im/v1/images", "image", {{png, false, "image/png"}}, {}},
      {dingtalk(true), "oapi.dingtalk.com", "/media/upload", "media", {{png, false, "image/png"}}, {}},
      {wecom(), kWecomHost, "/cgi-bin/webhook/upload_media", "media", {}, {{png, false, "image/png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake.clear();
    now += 60'000;
    ASSERT_TRUE(send(c.robot, "", c.images, c.files));
    auto seen = fake.requests_to(c.host, c.path);
    ASSERT_EQ(seen.size(), 1u);
    // Equality covers everything up to the blank line, so a content type or any other header in
    // the part fails the test.
    EXPECT_EQ(raw_part_headers(seen[0].body, c.part),
              "Content-Disposition: form-data; name=\"" + c.part + "\"; filename=\"a.png\"");
  }
}

}  // namespace
