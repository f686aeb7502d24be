/*
 * Checks how the robot list is read from and written to webhooks.json in a temporary home, along
 * with the small helpers around it. The reading tests place a file by hand, load it and compare
 * either the robots or the error text; the writing tests save a list and compare the file's exact
 * bytes. Both sides guard one rule: a damaged or unreadable store is reported as an error and left
 * untouched, since treating it as empty would lose the robots at the next save. Separate tests
 * cover robot ids, app credentials and the millisecond clock.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <set>

#include "common/clock.hpp"
#include "support/command_test.hpp"
#include "webhook/store.hpp"

namespace {
namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::spit;
using webhook::Platform;

class WebhookStore : public testsupport::TempHome {
 protected:
  // The base class has to run first, because the data directory lies inside the temporary home
  // that it sets up. The directory is made here so that tests can place a file before anything is
  // saved.
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_dir());
  }
  fs::path file() const { return data_dir() / "webhooks.json"; }
  // "ok:<n> robots" or the error text.
  std::string load_text() {
    auto r = webhook::load_webhook_store();
    return r ? "ok:" + std::to_string(r->size()) : r.error();
  }
};

// A valid robot, so that the bare list built from it is refused for its missing outer layer and
// not for its content.
const std::string kRobot = R"({"id":"wh_1","name":"设计群","platform":"wecom","createdAt":1})";

struct ReadCase {
  const char* name;
  std::string text;
  std::string expect;  // "ok:N", an exact error, or a prefix ending in ": "
};

class WebhookStoreRead : public WebhookStore, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WebhookStoreRead, ReadsOrRefuses) {
  spit(file(), GetParam().text);
  const std::string got = load_text();
  const std::string& want = GetParam().expect;
  // A trailing ": " means that a parser's detail must follow. Its wording is left open, but an
  // empty detail fails through the size check.
  if (want.ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
  } else {
    EXPECT_EQ(got, want);
  }
  // Reading never rewrites the file.
  EXPECT_EQ(slurp(file()), GetParam().text);
}

// Objects may also be written as arrays in field order, both for the store and for a robot with
// its app and last test. Unknown keys are ignored, but duplicate keys, a null keyword and a
// fractional time are refused. An unknown version gives the bare error, a wrong type or shape
// gives it with a detail, and invalid UTF-8 counts as a failed read.
INSTANTIATE_TEST_SUITE_P(
    Table, WebhookStoreRead,
    ::testing::Values(
        ReadCase{"version_1", R"({"version":1,"items":[]})", "ok:0"},
        ReadCase{"version_3", R"({"version":3,"items":[]})", "群机器人配置损坏"},
        ReadCase{"missing_version", R"({"items":[]})", "群机器人配置损坏: "},
        ReadCase{"positional_store", "[2, []]", "ok:0"},
        ReadCase{"bare_list_of_robots", "[" + kRobot + "]", "群机器人配置损坏: "},
        ReadCase{"extra_keys_ignored", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"feishu","createdAt":1,"hasUrl":true}],"x":1})", "ok:1"},
        ReadCase{"keyword_null_refused", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"feishu","keyword":null,"createdAt":1}]})", "群机器人配置损坏: "},
        ReadCase{"platform_capital", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"Feishu","createdAt":1}]})", "群机器人配置损坏: "},
        ReadCase{"created_negative", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"wecom","createdAt":-5}]})", "ok:1"},
        ReadCase{"created_fraction", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"wecom","createdAt":1.5}]})", "群机器人配置损坏: "},
        ReadCase{"duplicate_key", R"({"version":2,"version":2,"items":[]})", "群机器人配置损坏: "},
        ReadCase{"duplicate_key_in_robot", R"({"version":2,"items":[{"id":"a","id":"b","name":"a","platform":"wecom","createdAt":1}]})", "群机器人配置损坏: "},
        ReadCase{"trailing_text", R"({"version":2,"items":[]} x)", "群机器人配置损坏: "},
        ReadCase{"positional_robot_and_app", R"({"version":2,"items":[["wh_1","a","dingtalk","kw",5,["app","rc"],[true,9,"ok"]]]})", "ok:1"},
        ReadCase{"positional_robot_too_short", R"({"version":2,"items":[["wh_1","a","dingtalk","kw"]]})", "群机器人配置损坏: "},
        ReadCase{"app_without_app_id", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"feishu","createdAt":1,"app":{"robotCode":"x"}}]})", "群机器人配置损坏: "},
        ReadCase{"last_test_partial", R"({"version":2,"items":[{"id":"wh_1","name":"a","platform":"feishu","createdAt":1,"lastTest":{"ok":true}}]})", "群机器人配置损坏: "},
        ReadCase{"version_negative", R"({"version":-1,"items":[]})", "群机器人配置损坏: "},
        ReadCase{"not_utf8", "{\"version\":2,\"items\":[\xff]}", "读取群机器人失败: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebhookStore, MissingFileIsAnEmptyStoreAndStaysMissing) {
  EXPECT_EQ(load_text(), "ok:0");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WebhookStore, ReadsEveryFieldAndDefaults) {
  // Mixes the layouts on purpose of coverage: an array for lastTest, a null robotCode and an
  // absent conversationId, which both load as empty, and a second robot without a keyword, which
  // loads as an empty string.
  spit(file(), R"({"version":1,"items":[
    {"id":"wh_a","name":"n","platform":"dingtalk","keyword":"kw","createdAt":-5,
     "app":{"appId":"ak","robotCode":null},"lastTest":[false,7,"m"]},
    {"id":"wh_b","name":"m","platform":"feishu","createdAt":2,"app":null}]})");
  auto r = webhook::load_webhook_store();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (webhook::WebhookItem{"wh_a", "n", Platform::Dingtalk, "kw", -5, webhook::WebhookApp{"ak", std::nullopt, std::nullopt},
                                          webhook::LastTest{false, 7, "m"}}));
  EXPECT_EQ((*r)[1], (webhook::WebhookItem{"wh_b", "m", Platform::Feishu, "", 2, std::nullopt, std::nullopt}));
}

TEST_F(WebhookStore, WritesTheDocumentLayoutAndReadsItBack) {
  std::vector<webhook::WebhookItem> robots = {
      {"wh_1", "群", Platform::Wecom, "", -3, std::nullopt, std::nullopt},
      {"wh_2", "b", Platform::Dingtalk, "k", 1700000000000, webhook::WebhookApp{"ak", "rc", std::nullopt},
       webhook::LastTest{true, 5, "已发到群里"}}};
  ASSERT_TRUE(webhook::save_webhook_store(robots));
  // The comparison fixes the whole layout: version 2, two-space indent, empty optionals written as
  // null, Chinese text unescaped and no newline at the end.
  EXPECT_EQ(slurp(file()), R"({
  "version": 2,
  "items": [
    {
      "id": "wh_1",
      "name": "群",
      "platform": "wecom",
      "keyword": "",
      "createdAt": -3,
      "app": null,
      "lastTest": null
    },
    {
      "id": "wh_2",
      "name": "b",
      "platform": "dingtalk",
      "keyword": "k",
      "createdAt": 1700000000000,
      "app": {
        "appId": "ak",
        "robotCode": "rc",
        "conversationId": null
      },
      "lastTest": {
        "ok": true,
        "at": 5,
        "message": "已发到群里"
      }
    }
  ]
})");
  EXPECT_EQ(*webhook::load_webhook_store(), robots);
}

// A store that exists but cannot be looked at is no empty store: reading it as one would let the
// next save write every robot away.
TEST_F(WebhookStore, UnreadableMetadataIsAnErrorNotAnEmptyStore) {
  // The relative target is resolved in the link's own directory, so the link leads back to itself.
  // Looking it up fails with an error other than "not found", the one case that may count as
  // empty.
  fs::create_symlink("webhooks.json", file());  // a link to itself: ELOOP
  std::string got = load_text();
  EXPECT_TRUE(got.starts_with("读取群机器人失败: ")) << got;
}

// A write that fails part-way (here: the file size limit) leaves the old file whole.
TEST_F(WebhookStore, FailedWriteKeepsTheOldFile) {
  std::vector<webhook::WebhookItem> robots;
  for (int i = 0; i < 5; ++i) robots.push_back({"wh_" + std::to_string(i), "robot", Platform::Wecom, "", i, std::nullopt, std::nullopt});
  ASSERT_TRUE(webhook::save_webhook_store(robots));
  const std::string before = slurp(file());
  robots.push_back({"wh_9", "one more", Platform::Wecom, "", 9, std::nullopt, std::nullopt});

  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the store can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops, so the process may raise it again without privileges. 64 bytes is
  // less than even one robot takes in this layout.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  auto saved = webhook::save_webhook_store(robots);
  // Restored before the first assertion, because a failed ASSERT leaves the function and later
  // tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入群机器人失败: ")) << saved.error();
  EXPECT_EQ(slurp(file()), before);
}

TEST(WebhookIds, FormAndCheck) {
  // 12 + 1 + 3 + 1 + 15 gives 32 hex digits, the form of a random version 4 UUID without hyphens:
  // the 4 marks the version and [89ab] the variant.
  const std::regex form("wh_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = webhook::new_webhook_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(webhook::is_webhook_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // The check is looser than the generator: short ids, capitals and hyphens pass. An empty tail, a
  // space, a second underscore or a non-ASCII letter does not.
  for (const char* bad : {"wh_", "   ", "wh_a b", "xh_abc", "wh_ä", "wh_a_b"}) EXPECT_FALSE(webhook::is_webhook_id(bad)) << bad;
  for (const char* good : {"wh_a", "wh_A-1"}) EXPECT_TRUE(webhook::is_webhook_id(good)) << good;
}

TEST(HasAppCredentials, Table) {
  using webhook::WebhookApp;
  struct Case {
    Platform platform;
    std::optional<WebhookApp> app;
    bool secret;
    bool expect;
  };
  const WebhookApp full{"ak", "rc", "cid"};
  // WeCom needs no application at all. Feishu needs an app id and a stored secret, DingTalk also a
  // robot code and a conversation id. A value of blanks counts as missing.
  const std::vector<Case> cases = {
      {Platform::Wecom, std::nullopt, false, true},
      {Platform::Feishu, std::nullopt, true, false},
      {Platform::Feishu, WebhookApp{"cli", std::nullopt, std::nullopt}, true, true},
      {Platform::Feishu, WebhookApp{"cli", std::nullopt, std::nullopt}, false, false},
      {Platform::Feishu, WebhookApp{"  ", std::nullopt, std::nullopt}, true, false},
      {Platform::Dingtalk, full, true, true},
      {Platform::Dingtalk, full, false, false},
      {Platform::Dingtalk, WebhookApp{"ak", "rc", std::nullopt}, true, false},
      {Platform::Dingtalk, WebhookApp{"ak", " ", "cid"}, true, false},
      {Platform::Dingtalk, std::nullopt, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    webhook::WebhookItem robot{"wh_1", "n", cases[i].platform, "", 0, cases[i].app, std::nullopt};
    EXPECT_EQ(webhook::has_app_credentials(robot, cases[i].secret), cases[i].expect) << "case " << i;
  }
}

}  // namespace

namespace {

TEST(NowMs, WholeMillisecondsAndZeroBefore1970) {
  using namespace std::chrono;
  // Microseconds are cut, not rounded: 123.999 ms becomes 123. A time before 1970 gives 0 instead
  // of a negative number.
  EXPECT_EQ(common::unix_ms_of(system_clock::time_point(microseconds(1'700'000'000'123'999))), 1'700'000'000'123);
  EXPECT_EQ(common::unix_ms_of(system_clock::time_point(milliseconds(-5))), 0);
  // The bound tells milliseconds from seconds, which would be a thousand times smaller.
  EXPECT_GT(common::now_ms(), 1'600'000'000'000);
}

}  // namespace
