/*
 * Runs the online calls (catalog, notices, download address) against a fake service on the local
 * machine and checks both the answers and what goes over the wire. A test sets up the account file
 * or a config, builds an account::Context from it, waits for the task that the call returns, and
 * then reads the fake's request log. That log grows throughout a test, so expected counts depend
 * on which calls came before. Answers are mostly compared as one string made by text(), while
 * local mode is checked with a credential store that counts its uses.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>

#include "account/device_hash.hpp"
#include "../account/account_support.hpp"
#include "common/task.hpp"
#include "online/online.hpp"

namespace {
namespace json = boost::json;
using accounttest::AccountTest;

// Folds a result into one string, so that a single comparison checks success or failure together
// with the content. A JSON null gives "ok:null", which stays distinct from an error, whose message
// follows "err:".
std::string text(const common::Result<json::value>& r) { return r ? "ok:" + json::serialize(*r) : "err:" + r.error(); }

class OnlineTest : public AccountTest {
 protected:
  // Uses the same hash function as the code under test. The tests therefore check that the hash of
  // this identifier is sent, not how the hash is formed.
  std::string machine_hash() const { return account::hash_device_identifier("0123456789abcdef0123456789abcdef"); }
};

TEST_F(OnlineTest, CatalogQueryCarriesTheVerifiedAddressOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> account;  // account.json text; none: no file
    std::string email_value;             // as encoded in the query
  };
  const Case cases[] = {
      {"no account file", std::nullopt, ""},
      {"never verified", R"({"version":1,"nickname":"","email":"ab@x.com","emailVerifiedAt":0})", ""},
      {"verified, capitals and blanks", R"({"version":1,"nickname":"","email":" Ab@X.COM ","emailVerifiedAt":5})",
       "ab%40x.com"},
      {"non-ASCII letters keep their case",
       R"({"version":1,"nickname":"","email":"ÄbC@Ö.CN","emailVerifiedAt":5})", "%C3%84bc%40%C3%96.cn"},
      {"verified but no at sign", R"({"version":1,"nickname":"","email":"abx.com","emailVerifiedAt":5})", ""},
      {"verified but nothing after the at sign", R"({"version":1,"nickname":"","email":"ab@xcom","emailVerifiedAt":5})",
       ""},
      {"unreadable account file", "{not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the case that has no account file would depend on whatever was left there
    // before it.
    std::filesystem::remove(account_path());
    if (c.account) write_account(*c.account);
    auto ctx = remote();
    // The log keeps the requests of the earlier cases, so the check below is for exactly one more
    // than this count.
    auto before = service.requests("/catalog/models.json").size();
    auto answer = common::wait_for_task(online::fetch_server_catalog(*ctx));
    ASSERT_TRUE(answer) << answer.error();
    // Passing the expected text through the same parser and serializer removes differences in
    // white space; the order of members still counts.
    EXPECT_EQ(json::serialize(*answer), json::serialize(json::parse(fakes::default_catalog_json())));
    auto seen = service.requests("/catalog/models.json");
    ASSERT_EQ(seen.size(), before + 1);
    // Comparing the whole query also pins the order of the parameters and shows that nothing else
    // is sent along.
    EXPECT_EQ(seen.back().query, "email=" + c.email_value + "&deviceHash=" + machine_hash());
    EXPECT_EQ(seen.back().header("accept"), "application/json");
    EXPECT_EQ(seen.back().header("authorization"), "");
  }
}

TEST_F(OnlineTest, CatalogAnswersTheServiceValueOrItsOwnTexts) {
  struct Case {
    fakes::Response response;
    const char* expected;
  };
  // Sets status and body alone, leaving the other members of the response at their defaults.
  auto plain = [](int status, std::string body) {
    fakes::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // A failing status is reported by its number, and the service's own error body is not quoted.
  // With status 200 the body only has to parse, whatever its shape.
  const Case cases[] = {
      {plain(500, R"({"error":"x"})"), "err:拉取模型清单失败 (500)"},
      {plain(200, "<html>down</html>"), "err:远程清单不是合法 JSON"},
      {plain(200, "{}"), "ok:{}"},  // the front end refuses it, not the back end
      {plain(200, "null"), "ok:null"},
  };
  // One context serves all the cases while the expected answers differ, so a catalog remembered
  // from an earlier call would fail the test.
  auto ctx = remote();
  for (const auto& c : cases) {
    service.on("GET", "/catalog/models.json", c.response);
    EXPECT_EQ(text(common::wait_for_task(online::fetch_server_catalog(*ctx))), c.expected);
  }
}

// Counts every use of the credential store: local mode must not touch it.
class CountingStore final : public platform::CredentialStore {
 public:
  common::Status open() override { ++uses; return {}; }
  // Answers with an identifier instead of an error, so a caller that did ask would get a usable
  // value and only the counter would give it away.
  common::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
    ++uses;
    return std::optional<std::string>("fallback-id");
  }
  common::Status set(std::string_view, std::string_view, std::string_view) override { ++uses; return {}; }
  common::Result<bool> remove(std::string_view, std::string_view) override { ++uses; return false; }
  // Atomic, so that a use from a thread other than the test's is counted correctly too.
  std::atomic<int> uses{0};
};

TEST_F(OnlineTest, LocalModeSendsNothingAndReadsNoIdentity) {
  auto counting = std::make_shared<CountingStore>();
  // A base address of nothing but blanks means local mode.
  auto config = this->config("  ");
  config.machine_id_paths = {root() / "missing"};  // the identity would come from the store
  config.credentials = counting;
  account::Context ctx(config);
  EXPECT_EQ(text(common::wait_for_task(online::fetch_server_catalog(ctx))), "err:本地模式没有远程清单");
  EXPECT_EQ(text(common::wait_for_task(online::fetch_notices(ctx))), "err:本地模式没有通知");
  EXPECT_EQ(text(online::notices_download_url(ctx.config())), "err:本地模式没有下载地址");
  EXPECT_EQ(counting->uses.load(), 0);
  // HEAD requests are tolerated here; a request with another method fails the test and names its
  // path.
  for (const auto& r : service.requests()) EXPECT_EQ(r.method, "HEAD") << r.path;
}

TEST_F(OnlineTest, CatalogAddressWithoutSchemeIsRefusedWithoutARequest) {
  // Cuts the scheme off the address of a running server. Code that added a scheme by itself would
  // reach that server, and the request would show up in the log checked below.
  auto config = this->config(service.base_url().substr(std::string("http://").size()));
  account::Context ctx(config);
  EXPECT_EQ(text(common::wait_for_task(online::fetch_server_catalog(ctx))), "err:清单地址必须以 http:// 或 https:// 开头");
  EXPECT_TRUE(service.requests("/catalog/models.json").empty());
}

TEST_F(OnlineTest, NoticesAnswerTheListOrTheirOwnTexts) {
  auto ctx = remote();
  EXPECT_EQ(text(common::wait_for_task(online::fetch_notices(*ctx))), R"(ok:{"items":[]})");
  // Taken before the answers are replaced below, while exactly one fetch has been made.
  auto seen = service.requests("/notices");
  ASSERT_EQ(seen.size(), 1u);
  // Unlike the catalog request, this one carries neither an address nor a device hash.
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header("accept"), "application/json");

  service.on("GET", "/notices", fakes::json_response(503, "{}"));
  EXPECT_EQ(text(common::wait_for_task(online::fetch_notices(*ctx))), "err:拉取通知失败 (503)");
  service.on("GET", "/notices", fakes::json_response(200, "<p>hi</p>"));
  EXPECT_EQ(text(common::wait_for_task(online::fetch_notices(*ctx))), "err:远程通知不是合法 JSON");

  account::Context bare(config("svc.example.com"));
  EXPECT_EQ(text(common::wait_for_task(online::fetch_notices(bare))), "err:通知地址必须以 http:// 或 https:// 开头");

  // Nothing listens on this port, so the failure comes from the connection and not from a status.
  // Only the start of the message is compared, because more text may follow it.
  account::Context down(config("http://127.0.0.1:" + std::to_string(fakes::closed_port())));
  auto failed = common::wait_for_task(online::fetch_notices(down));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("连不上中转站")) << failed.error();
}

// The address is put together from the config alone, with no context and no task. All trailing
// slashes are dropped before the path is added, so "///" does not end up in the result.
TEST_F(OnlineTest, DownloadAddressIsTheLinuxPageWithoutARequest) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://svc.example.com///", R"(ok:"https://svc.example.com/dl/linux")"},
      {" \t ", "err:本地模式没有下载地址"},
      {"svc.example.com", R"(ok:"svc.example.com/dl/linux")"},  // no scheme test
  };
  for (const auto& c : cases) {
    account::Config config;
    config.service_base_url = c.base;
    EXPECT_EQ(text(online::notices_download_url(config)), c.expected) << c.base;
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
