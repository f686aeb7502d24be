// Robot test runs against the fake robot platform over HTTPS.
#include <gtest/gtest.h>
#include "common/task.hpp"

#include <boost/json/serialize.hpp>

#include <thread>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "support/command_test.hpp"
#include "webhook/fixture.hpp"
#include "webhook/test_run.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWecomHost = "qyapi.weixin.qq.com";
const std::string kWecomUrl = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1";
const std::string kFeishuUrl = "https://open.feishu.cn/open-apis/bot/v2/hook/abc";
// The answer of a text test that worked. It has one step, even when a token had to be fetched on
// the way.
const std::string kOkText = R"({"ok":true,"steps":[{"label":"发到群里","ok":true}]})";

// Inputs go in as JSON and answers come out as JSON, so each test covers decoding, the run against
// the fake platform and the encoding of the steps.
class WebhookTestRun : public testsupport::RobotPlatformTest {
 protected:
  void SetUp() override {
    RobotPlatformTest::SetUp();
    // The picture has to lie under the data directory, since a path outside it is reported as not
    // found. Its bytes are plain text that an upload check can recognise.
    picture = (data_dir() / "webhook-tmp" / "webhook-test.png").string();
    testsupport::spit(picture, "PNGDATA");
  }
  std::string save(const std::string& draft_json) {
    auto d = webhook::draft_from_json(*common::parse_json_text(draft_json));
    EXPECT_TRUE(d) << d.error();
    auto r = webhook::save_webhook(*d);
    EXPECT_TRUE(r) << r.error();
    return r ? std::string(r->at("id").as_string()) : "";
  }
  // The answer as compact JSON, or the error text.
  std::string run(const std::string& input_json) {
    auto input = webhook::test_input_from_json(*common::parse_json_text(input_json));
    // The prefix separates input that could not be decoded from errors of the run itself, which
    // are returned bare.
    if (!input) return "decode: " + input.error();
    auto r = common::wait_for_task(webhook::test_webhook(*svc, *input));
    return r ? json::serialize(webhook::test_result_json(*r)) : r.error();
  }
  // Gives an empty result both for an unknown robot and for a robot without a recorded test, so
  // callers rely on the id being saved.
  std::optional<webhook::LastTest> last_test(const std::string& id) {
    auto robots = webhook::load_webhook_store();
    for (const auto& r : *robots)
      if (r.id == id) return r.last_test;
    return std::nullopt;
  }

  std::string picture;
};

TEST_F(WebhookTestRun, UnsavedRobotPostsTheDefaultTextAndTouchesNoFile) {
  // Asks for recording but names no id, so there is no robot to record on, and the test must not
  // create a store file for it.
  EXPECT_EQ(run(R"({"platform":"wecom","url":")" + kWecomUrl + R"(","keyword":"日报","kind":"text","record":true})"), kOkText);
  EXPECT_EQ(json::serialize(fake.requests().at(0).json), R"({"msgtype":"text","text":{"content":"日报\nQuillomer 测试消息"}})");
  EXPECT_FALSE(fs::exists(data_dir() / "webhooks.json"));
}

TEST_F(WebhookTestRun, CommandErrorsBeforeAnyStep) {
  const std::string id = save(R"({"name":"w","platform":"wecom","url":")" + kWecomUrl + R"("})");
  // A malformed id such as "wh_" counts as no id, so the missing address is reported; a
  // well-formed but unknown id asks for a save instead. Platform names are case-sensitive. In the
  // feishu case the stored WeCom address is filled in and then fails against the platform named in
  // the form. A null kind fails while decoding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"platform":"wecom"})", "请填写 Webhook"},
      {R"({"id":"wh_","platform":"wecom"})", "请填写 Webhook"},
      {R"({"id":"wh_0123456789abcdef0123456789abcdef","platform":"wecom"})", "请先保存 Webhook"},
      {R"({"url":")" + kWecomUrl + R"("})", "群机器人配置无效"},
      {R"({"platform":"Wecom","url":")" + kWecomUrl + R"("})", "群机器人配置无效"},
      {R"({"platform":"wecom","url":"http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"})", "Webhook 必须是 https"},
      {R"({"id":")" + id + R"(","platform":"feishu","record":true})", "这个地址不是飞书 / 钉钉 / 企微的官方机器人"},
      {R"({"platform":"wecom","kind":null})", "decode: invalid type: null, expected a string"},
  };
  for (const auto& [input, expect] : cases) EXPECT_EQ(run(input), expect) << input;
  EXPECT_TRUE(fake.requests().empty());
  // One case asked for recording on this robot. Errors raised before the first step are not test
  // results, so its entry stays empty.
  EXPECT_EQ(last_test(id), std::nullopt);
}

TEST_F(WebhookTestRun, SavedRobotGivesEverythingTheFormLeavesBlank) {
  const std::string id = save(R"({"name":"f","platform":"feishu","url":")" + kFeishuUrl +
                              R"(","secret":"SECfeishu1","keyword":"kw","app":{"appId":"cli","appSecret":"as"}})");
  // Only the id is given. Platform, address, secret and keyword must all come from the saved
  // robot, which the checks on path, text and signature confirm.
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"text","record":false})"), kOkText);
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.path, "/open-apis/bot/v2/hook/abc");
  EXPECT_EQ(sent.json.at("content").at("text"), "kw\nQuillomer 测试消息");
  EXPECT_EQ(sent.json.at("sign").as_string(), webhook::feishu_sign(std::string(sent.json.at("timestamp").as_string()), "SECfeishu1"));

  // The image test: token, upload, post; " image " is the image test, "Image" the text test.
  fake.clear();
  // The kind is trimmed but compared with case, and an image test posts no text: its three
  // requests match the three steps.
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":" image ","imagePath":")" + picture + R"("})"),
            R"({"ok":true,"steps":[{"label":"获取凭证","ok":true},{"label":"上传图片","ok":true},{"label":"发到群里","ok":true}]})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Part 0 holds the image type, so the file itself is part 1.
  EXPECT_EQ(seen[1].parts.at(1).filename, "webhook-test.png");
  EXPECT_EQ(seen[1].parts.at(1).data, "PNGDATA");
  fake.clear();
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"Image","imagePath":")" + picture + R"("})"), kOkText);
  EXPECT_EQ(fake.requests().size(), 1u);

  // "app": null: no application, whatever is stored.
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image","app":null,"imagePath":")" + picture + R"("})"),
            R"({"ok":false,"steps":[{"label":"发到群里","ok":false,"message":"另有 1 张图片没发：飞书机器人要填应用凭证才能发图"}]})");
}

TEST_F(WebhookTestRun, ImageStepFailures) {
  const std::string id = save(R"({"name":"f","platform":"feishu","url":")" + kFeishuUrl + R"(","app":{"appId":"cli","appSecret":"as"}})");
  // The common start of the answers in which the picture is refused before any token or upload
  // step; each check adds its own message and the closing brackets.
  const std::string fail_group = R"({"ok":false,"steps":[{"label":"发到群里","ok":false,"message":")";
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image"})"), fail_group + R"(请提供测试图片"}]})");
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image","imagePath":"  "})"), fail_group + R"(请提供测试图片"}]})");
  // The file exists, so the refusal comes from its place outside the data directory.
  testsupport::spit(root() / "outside.png", "x");
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image","imagePath":")" + (root() / "outside.png").string() + R"("})"),
            fail_group + R"(图片文件找不到了"}]})");
  // The path is checked before the token is fetched, so a bad picture costs no request.
  EXPECT_TRUE(fake.requests().empty());
  // The status is 400, but the JSON body carries a code, and the step's message is built from that
  // code and the platform's own text. Steps stop at the failed upload, with the token step kept as
  // passed.
  fake.next("open.feishu.cn", "/open-apis/im/v1/images", fakes::FakeRobotPlatform::json_answer(400, R"({"code":99991672,"msg":"no permission"})"));
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image","imagePath":")" + picture + R"("})"),
            R"({"ok":false,"steps":[{"label":"获取凭证","ok":true},{"label":"上传图片","ok":false,"message":"上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本（no permission）"}]})");
}

TEST_F(WebhookTestRun, DingtalkEnterpriseRobotWithoutAddress) {
  // No address is saved. Complete application credentials are enough for this platform, because
  // messages go through the application interface.
  const std::string id = save(R"({"name":"d","platform":"dingtalk","app":{"appId":"ak","appSecret":"as","robotCode":"rc","conversationId":"cid"}})");
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"text"})"), kOkText);
  EXPECT_EQ(fake.requests().back().path, "/v1.0/robot/groupMessages/send");
  fake.clear();
  // The token step is listed although the token comes from the cache, so the answer has three
  // steps while only two requests are made.
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"image","imagePath":")" + picture + R"("})"),
            R"({"ok":true,"steps":[{"label":"获取凭证","ok":true},{"label":"上传图片","ok":true},{"label":"发到群里","ok":true}]})");
  std::vector<std::string> paths;
  for (const auto& r : fake.requests()) paths.push_back(r.host + r.path);
  // The token was cached by the text test: no token request now.
  EXPECT_EQ(paths, (std::vector<std::string>{"oapi.dingtalk.com/media/upload", "api.dingtalk.com/v1.0/robot/groupMessages/send"}));
}

TEST_F(WebhookTestRun, RecordingKeepsTheFullTextInTheAnswer) {
  // Starts from an old failed result, so the checks below show that a new run replaces it.
  const std::string id = save(R"({"name":"w","platform":"wecom","url":")" + kWecomUrl + R"(","lastTest":{"ok":false,"at":1,"message":"old"}})");
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"text","record":true})"), kOkText);
  auto last = last_test(id);
  ASSERT_TRUE(last) << testsupport::slurp(data_dir() / "webhooks.json");
  EXPECT_EQ(last->message, "已发到群里");
  EXPECT_TRUE(last->ok);
  EXPECT_GT(last->at, 1'600'000'000'000);

  // Longer than a stored message may be, and it contains the key, so one answer exercises both
  // masking and shortening.
  const std::string long_message = "see " + kWecomUrl + " " + std::string(120, 'z');
  fake.next(kWecomHost, "/cgi-bin/webhook/send", fakes::FakeRobotPlatform::json_answer(200, R"({"errcode":1,"errmsg":")" + long_message + R"("})"));
  const std::string answer = run(R"({"id":")" + id + R"(","kind":"text","record":true})");
  const std::string shown = "see https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=*** " + std::string(120, 'z');
  EXPECT_NE(answer.find(shown), std::string::npos) << answer;
  last = last_test(id);
  EXPECT_FALSE(last->ok);
  // The key is masked first and the text cut afterwards. The part before the z's is 61 characters
  // long, so the stored 80 keep 19 of them, followed by an ellipsis. The answer above still holds
  // all 120.
  EXPECT_EQ(last->message, std::string(common::first_chars(shown, 80)) + "…");

  // Without `record` the file stays as it was.
  const std::string before = testsupport::slurp(data_dir() / "webhooks.json");
  EXPECT_EQ(run(R"({"id":")" + id + R"(","kind":"text"})"), kOkText);
  EXPECT_EQ(testsupport::slurp(data_dir() / "webhooks.json"), before);
}

// A robot deleted while its test is on the wire stays deleted: the recording finds no robot.
TEST_F(WebhookTestRun, RecordingRacingADelete) {
  const std::string id = save(R"({"name":"w","platform":"wecom","url":")" + kWecomUrl + R"("})");
  // A second robot that must survive: it shows that the late recording neither brings back the
  // deleted robot nor disturbs the rest of the list.
  const std::string keep = save(R"({"name":"k","platform":"wecom","url":")" + kWecomUrl + R"("})");
  fakes::Response slow = fakes::FakeRobotPlatform::json_answer(200, "");
  slow.chunks = {R"({"errcode":0})"};
  // Holds the answer back long enough for the loop below to notice the request and for the delete
  // to finish while the test is still waiting.
  slow.chunk_delay = 300ms;
  fake.next(kWecomHost, "/cgi-bin/webhook/send", slow);
  std::string answer;
  std::thread test([&] { answer = run(R"({"id":")" + id + R"(","kind":"text","record":true})"); });
  while (fake.requests().empty()) std::this_thread::sleep_for(5ms);
  // Runs only after the fake has seen the request, so the robot was loaded and used before it
  // disappears.
  ASSERT_TRUE(webhook::delete_webhook(id));
  test.join();
  // The caller still gets the normal answer; finding no robot to record on is not an error.
  EXPECT_EQ(answer, kOkText);
  auto robots = *webhook::load_webhook_store();
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].id, keep);
}

TEST_F(WebhookTestRun, UnsavedRobotsShareOneRateWindow) {
  const std::string a = R"({"platform":"wecom","url":"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=a"})";
  const std::string b = R"({"platform":"wecom","url":"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=b"})";
  // Ten rounds with two addresses make twenty posts, which fills the window. Each key has been
  // used only ten times, so the refusal of the next run shows that robots without an id are
  // counted together and not by address.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(run(a), kOkText);
    ASSERT_EQ(run(b), kOkText);
  }
  EXPECT_EQ(run(a), R"({"ok":false,"steps":[{"label":"发到群里","ok":false,"message":"群机器人发太快了，等一分钟再跑"}]})");
}

}  // namespace
