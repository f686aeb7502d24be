/*
 * Drives the save, list and delete commands for group robots with JSON input and checks their
 * effects in the places they can show. A save answers the public record, writes the robot to
 * webhooks.json and puts address and secrets in the credential store under "webhook:<id>:url",
 * ":secret" and ":app_secret". The tests compare answer, file and store, since a change must reach
 * them together or not at all. The failure tests block the file, the store's opening or a single
 * credential write, then look for the old values. The closing test runs against a real Secret
 * Service instead of the store in memory.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <thread>

#include "platform/credentials.hpp"
#include "support/command_test.hpp"
#include "webhook/commands.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using testsupport::slurp;

// The key value "k1" is also the text the first test searches for in webhooks.json, so changing it
// here means changing that search too.
const std::string kWecom = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1";
// Lies on a host the WeCom and DingTalk rules refuse. The tests that switch a saved robot's
// platform without a new address depend on that.
const std::string kFeishu = "https://open.feishu.cn/open-apis/bot/v2/hook/abc";
// Expected when an id is given but belongs to no saved robot. Save also answers this for malformed
// ids, while delete has a separate answer for those.
const std::string kNotSaved = "请先在「账号 › 群机器人」保存这个机器人";

class WebhookCommands : public testsupport::CommandTest<webhook::register_commands> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A new store for each test, so entries left by one test can't satisfy or break the checks of
    // the next.
    store = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(store);
  }
  void TearDown() override {
    // Takes the test's store out again before the base class cleans up. This also drops a wrapper
    // that a test installed over it.
    platform::set_credential_store(nullptr);
    CommandTest::TearDown();
  }
  // The input is pasted into the envelope as raw text, so callers can send wrong types, null or
  // missing keys exactly as written. It has to be valid JSON.
  bridge::Answer save(const std::string& input_json) { return call("save_webhook", R"({"input":)" + input_json + "}"); }
  // Saves and answers the new id (fails the test otherwise).
  std::string add(const std::string& input_json) {
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be used in
    // a function that returns a string. After a failed save the test goes on with an empty id.
    auto r = save(input_json);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::string(r->at("id").as_string()) : "";
  }
  // The dereference unwraps the Result; the optional that remains tells a missing entry (nullopt)
  // from a stored one. It reads the fixture's own store, not the installed one, so it still sees
  // the true contents when a test puts a wrapper in front.
  std::optional<std::string> secret(const std::string& entry) { return *store->get("quillomer", entry); }
  json::array items() {
    auto r = call("list_webhooks", json::object{});
    EXPECT_TRUE(r);
    return r ? r->at("items").as_array() : json::array{};
  }
  std::shared_ptr<platform::MemoryCredentialStore> store;
};

TEST_F(WebhookCommands, NewRobotIsTrimmedCutAndAppended) {
  // A robot saved beforehand makes the position visible: the new one must come second in the list.
  add(R"({"name":"first","platform":"wecom","url":")" + kWecom + R"("})");
  // Between the blanks the name has 20 Chinese characters and ABCDE, 25 in all. It is trimmed
  // first and then cut to 20 characters, which are 60 bytes, so the limit counts characters and
  // not bytes.
  auto r = save(R"({"name":"  一二三四五六七八九十一二三四五六七八九十ABCDE  ","platform":" wecom ","url":")" + kWecom + R"(","keyword":" kw "})");
  ASSERT_TRUE(r) << r.error();
  const auto& v = r->as_object();
  std::string id(v.at("id").as_string());
  // 35 is three characters for "wh_" and 32 after it.
  EXPECT_TRUE(webhook::is_webhook_id(id) && id.size() == 35) << id;
  EXPECT_EQ(v.at("name"), "一二三四五六七八九十一二三四五六七八九十");
  // Comparing the serialised text also fixes the order of the keys and shows that "app" and
  // "lastTest" are left out when unset. The address itself is not answered, just hasUrl.
  EXPECT_EQ(json::serialize(*r), R"({"id":")" + id +
                                     R"(","name":"一二三四五六七八九十一二三四五六七八九十","platform":"wecom","keyword":"kw","hasUrl":true,"hasSecret":false,"hasAppSecret":false,"canSendImages":true})");
  EXPECT_EQ(secret("webhook:" + id + ":url"), kWecom);
  auto list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("id").as_string(), id);
  // No secret in the file.
  EXPECT_EQ(slurp(data_dir() / "webhooks.json").find("k1"), std::string::npos);
}

TEST_F(WebhookCommands, TwentyRobotsAtMostButTheyCanStillChange) {
  std::string last;
  // Twenty robots with the same name and address are accepted, so duplicates are no error. The id
  // of the last one is kept for the change below.
  for (int i = 0; i < 20; ++i) last = add(R"({"name":"r","platform":"wecom","url":")" + kWecom + R"("})");
  EXPECT_EQ(text(save(R"({"name":"r","platform":"wecom","url":")" + kWecom + R"("})")), "群机器人最多 20 个");
  // An id turns the save into a change, which adds no robot and so passes at the limit. No address
  // is sent; the stored one is used.
  auto changed = save(R"({"id":")" + last + R"(","name":"renamed","platform":"wecom"})");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->at("name"), "renamed");
}

TEST_F(WebhookCommands, SaveErrorsTable) {
  // The last row of the table needs a saved robot, and the checks after the loop use it to show
  // that no refused save altered the list.
  const std::string saved = add(R"({"name":"r","platform":"feishu","url":")" + kFeishu + R"("})");
  // Several rows fix the order and strictness of the checks. The rows with an id carry no address,
  // yet the answer is about the id, so the id is looked up first. An id of blanks doesn't count as
  // a new robot, and "wh_a " isn't trimmed into shape. The DingTalk token "%20" decodes to a blank
  // and counts as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"n","platform":"Wecom","url":")" + kWecom + R"("})", "群机器人配置无效"},
      {R"({"name":"n","url":")" + kWecom + R"("})", "群机器人配置无效"},
      {R"({"name":"  ","platform":"wecom","url":")" + kWecom + R"("})", "请填写名称"},
      {R"({"id":"wh_","name":"n","platform":"wecom"})", kNotSaved},
      {R"({"id":"   ","name":"n","platform":"wecom"})", kNotSaved},
      {R"({"id":"wh_a ","name":"n","platform":"wecom"})", kNotSaved},
      {R"({"id":"wh_0123456789abcdef0123456789abcdef","name":"n","platform":"wecom"})", kNotSaved},
      {R"({"name":"n","platform":"wecom"})", "请填写 Webhook"},
      {R"({"name":"n","platform":"wecom","url":"http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"})", "Webhook 必须是 https"},
      {R"({"name":"n","platform":"dingtalk","url":"https://oapi.dingtalk.com/robot/send?access_token=%20"})",
       "这个地址不是飞书 / 钉钉 / 企微的官方机器人"},
      // A platform change without a new address: the stored Feishu address fails the WeCom rule.
      {R"({"id":")" + saved + R"(","name":"r","platform":"wecom"})", "这个地址不是飞书 / 钉钉 / 企微的官方机器人"},
  };
  for (const auto& [input, expect] : cases) EXPECT_EQ(text(save(input)), expect) << input;
  EXPECT_NE(slurp(data_dir() / "webhooks.json").find("\"feishu\""), std::string::npos);
  EXPECT_EQ(items().size(), 1u);
  // Wrong types are the bridge's refusals.
  EXPECT_TRUE(text(save(R"({"name":5,"platform":"wecom"})")).starts_with("invalid args `input` for command `save_webhook`"));
  // Null is a wrong type and stops at the bridge, whereas the table's row with no platform at all
  // gets through and is refused by the command itself.
  EXPECT_TRUE(text(save(R"({"name":"n","platform":null})")).starts_with("invalid args `input`"));
  // An app object must carry an appId. Other saves in these tests leave out robotCode and
  // conversationId and are accepted.
  EXPECT_TRUE(text(save(R"({"name":"n","platform":"wecom","app":{"appSecret":"x"}})")).starts_with("invalid args `input`"));
}

TEST_F(WebhookCommands, DingtalkEnterpriseRobotNeedsNoWebhook) {
  // With the application's id, secret, robot code and conversation id all present, DingTalk can be
  // reached without a webhook address.
  auto r = save(R"({"name":"d","platform":"dingtalk","app":{"appId":"ak","appSecret":"as","robotCode":"rc","conversationId":"cid"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("hasUrl"), false);
  EXPECT_EQ(r->at("canSendImages"), true);
  // The answer repeats the ids but not the app secret.
  EXPECT_EQ(json::serialize(r->at("app")), R"({"appId":"ak","robotCode":"rc","conversationId":"cid"})");
  // Without the app secret it is no enterprise robot.
  EXPECT_EQ(text(save(R"({"name":"d","platform":"dingtalk","app":{"appId":"ak","robotCode":"rc","conversationId":"cid"}})")),
            "请填写 Webhook");
}

TEST_F(WebhookCommands, BlankSecretsKeepAndNullAppRemoves) {
  // Saves an address, a signing secret, an app secret and a test result at once, so each later
  // save can show what it keeps and what it drops.
  const std::string id = add(R"({"name":"f","platform":"feishu","url":")" + kFeishu +
                             R"(","secret":"SECabc","app":{"appId":"cli","appSecret":"s1"},"lastTest":{"ok":true,"at":5,"message":"已发到群里"}})");
  // A blank address or secret means "keep the stored one", and so does leaving out "app" or
  // "lastTest". A form can therefore be saved again without knowing the secrets.
  auto kept = save(R"({"id":")" + id + R"(","name":"f","platform":"feishu","url":"  ","secret":""})");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->at("hasSecret"), true);
  EXPECT_EQ(kept->at("hasAppSecret"), true);
  EXPECT_EQ(kept->at("canSendImages"), true);
  EXPECT_EQ(json::serialize(kept->at("lastTest")), R"({"ok":true,"at":5,"message":"已发到群里"})");
  auto replaced = save(R"({"id":")" + id + R"(","name":"f","platform":"feishu","lastTest":{"ok":false,"at":6,"message":"x"}})");
  EXPECT_EQ(replaced->at("lastTest").at("at"), 6);
  // An explicit null differs from a missing key: it removes the application and its secret entry,
  // while the signing secret stays.
  auto removed = save(R"({"id":")" + id + R"(","name":"f","platform":"feishu","app":null})");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("hasAppSecret"), false);
  EXPECT_FALSE(removed->as_object().contains("app"));
  EXPECT_EQ(secret("webhook:" + id + ":app_secret"), std::nullopt);
  EXPECT_EQ(secret("webhook:" + id + ":secret"), "SECabc");
}

TEST_F(WebhookCommands, DeleteRemovesRecordAndEntries) {
  const std::string id = add(R"({"name":"f","platform":"feishu","url":")" + kFeishu + R"(","secret":"SECabc"})");
  // A well-formed id that is unknown and a malformed one get different answers, and neither
  // touches the saved robot's entries.
  EXPECT_EQ(text(call("delete_webhook", json::object{{"id", "wh_0123456789abcdef0123456789abcdef"}})), kNotSaved);
  EXPECT_EQ(text(call("delete_webhook", json::object{{"id", "nope"}})), "群机器人配置无效");
  EXPECT_EQ(secret("webhook:" + id + ":url"), kFeishu);
  EXPECT_EQ(text(call("delete_webhook", json::object{{"id", id}})), "ok:null");
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(secret("webhook:" + id + ":url"), std::nullopt);
  EXPECT_EQ(secret("webhook:" + id + ":secret"), std::nullopt);
}

TEST_F(WebhookCommands, ListWithoutFileIsEmpty) {
  // Listing must not create webhooks.json; a missing file just reads as no robots.
  EXPECT_EQ(text(call("list_webhooks", json::object{})), R"(ok:{"items":[]})");
  EXPECT_FALSE(fs::exists(data_dir() / "webhooks.json"));
}

// A save that fails changes no secret: the address of a robot that breaks a later check is not
// stored, and a list that cannot be written puts the entries back.
TEST_F(WebhookCommands, FailedSaveChangesNoSecret) {
  const std::string id = add(R"({"name":"f","platform":"feishu","url":")" + kFeishu + R"(","secret":"SEC1"})");
  // The new address passes the Feishu rule but the platform switch makes the saved one no fit:
  // (WeCom address with a Feishu platform fails before anything is written.)
  EXPECT_EQ(text(save(R"({"id":")" + id + R"(","name":"f","platform":"dingtalk","secret":"SEC2"})")),
            "这个地址不是飞书 / 钉钉 / 企微的官方机器人");
  // SEC2 came with the refused input, so finding SEC1 shows that the entry was left as it was.
  EXPECT_EQ(secret("webhook:" + id + ":secret"), "SEC1");

  // webhooks.json cannot be replaced (a folder stands where its temporary file goes).
  fs::create_directories(data_dir() / "webhooks.json.tmp");
  // Replaces two entries and would create a third. Undoing it must therefore put old values back
  // and also remove an entry that did not exist before.
  auto r = save(R"({"id":")" + id + R"(","name":"f","platform":"feishu","url":"https://open.feishu.cn/open-apis/bot/v2/hook/new","secret":"SEC3","app":{"appId":"a","appSecret":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入群机器人失败: ")) << r.error();
  EXPECT_EQ(secret("webhook:" + id + ":url"), kFeishu);
  EXPECT_EQ(secret("webhook:" + id + ":secret"), "SEC1");
  EXPECT_EQ(secret("webhook:" + id + ":app_secret"), std::nullopt);

  // A refused credential write undoes the entries written before it.
  fs::remove_all(data_dir() / "webhooks.json.tmp");
}

// Entries go only after the shorter list is written: a failed write keeps robot and secrets.
TEST_F(WebhookCommands, FailedDeleteKeepsTheSecrets) {
  const std::string id = add(R"({"name":"f","platform":"feishu","url":")" + kFeishu + R"("})");
  // Made after the robot is saved, because from here on the list can't be written. Reading it
  // still works, as the last check shows.
  fs::create_directories(data_dir() / "webhooks.json.tmp");
  auto r = call("delete_webhook", json::object{{"id", id}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入群机器人失败: ")) << r.error();
  EXPECT_EQ(secret("webhook:" + id + ":url"), kFeishu);
  EXPECT_EQ(items().size(), 1u);
}

// Changes from several threads at once are serialised: none is lost.
TEST_F(WebhookCommands, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  // Eight threads with two saves each make 16 robots, which stays under the limit of 20. A missing
  // robot is then a lost update and not a refusal.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      webhook::WebhookDraft d;
      d.name = "r" + std::to_string(i);
      d.platform = "wecom";
      d.url = kWecom;
      // The draft has no id, so saving it twice makes two robots.
      for (int k = 0; k < 2; ++k) EXPECT_TRUE(webhook::save_webhook(d));
    });
  // All threads must be done before the list is read and before the fixture goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(items().size(), 16u);
}

TEST_F(WebhookCommands, CredentialStoreThatCannotOpen) {
  store->fail_open("no secret service");
  EXPECT_EQ(text(save(R"({"name":"n","platform":"wecom","url":")" + kWecom + R"("})")), "无法打开系统凭据库: no secret service");
  // The save stops before the list is written, so no robot is left whose address was never stored.
  EXPECT_FALSE(fs::exists(data_dir() / "webhooks.json"));
}

TEST_F(WebhookCommands, RefusedCredentialWriteUndoesEarlierOnes) {
  const std::string id = add(R"({"name":"f","platform":"feishu","url":")" + kFeishu + R"(","secret":"SEC1"})");
  // Writes fail after the first: let the url write through, then refuse.
  struct Once : platform::CredentialStore {
    std::shared_ptr<platform::MemoryCredentialStore> inner;
    int writes = 0;
    common::Status open() override { return inner->open(); }
    common::Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override { return inner->get(s, a); }
    common::Status set(std::string_view s, std::string_view a, std::string_view v) override {
      // Refuses exactly the second write. The first stores the new address, the second would store
      // the secret, and the third is the undo putting the old address back. With ">= 2" the undo
      // would be refused as well and the test could not pass.
      if (++writes == 2) return common::fail("locked");
      return inner->set(s, a, v);
    }
    common::Result<bool> remove(std::string_view s, std::string_view a) override { return inner->remove(s, a); }
  };
  auto once = std::make_shared<Once>();
  once->inner = store;
  // Installed only after the robot exists, so the count starts with the writes of the save under
  // test.
  platform::set_credential_store(once);
  auto r = save(R"({"id":")" + id + R"(","name":"f","platform":"feishu","url":"https://open.feishu.cn/open-apis/bot/v2/hook/new","secret":"SEC2"})");
  EXPECT_EQ(text(r), "保存群机器人失败: locked");
  EXPECT_EQ(secret("webhook:" + id + ":url"), kFeishu);
  EXPECT_EQ(secret("webhook:" + id + ":secret"), "SEC1");
}

// The one test against the real keyring (gnome-keyring under scripts/with-keyring.sh).
class WebhookKeyring : public testsupport::TempHome {};

TEST_F(WebhookKeyring, SaveListDeleteThroughTheSecretService) {
  // Machines without a Secret Service skip the test instead of failing it.
  if (!platform::secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus";
  // With no test store set, the calls below reach the system's own keyring.
  platform::set_credential_store(nullptr);
  webhook::WebhookDraft d;
  d.name = "keyring";
  d.platform = "wecom";
  d.url = kWecom;
  auto saved = webhook::save_webhook(d);
  ASSERT_TRUE(saved) << saved.error();
  const std::string id(saved->at("id").as_string());
  EXPECT_EQ(saved->at("hasUrl"), true);
  EXPECT_EQ(*webhook::read_webhook_secret("webhook:" + id + ":url"), kWecom);
  ASSERT_TRUE(webhook::delete_webhook(id));
  // A deleted entry reads as an empty string, not as an error.
  EXPECT_EQ(*webhook::read_webhook_secret("webhook:" + id + ":url"), "");
}

}  // namespace
