/*
 * Checks how service addresses are built and fetched, then runs the account commands in local
 * mode. feature_address() turns a base address and a feature into a full address or an error text,
 * and get_service_json() turns an HTTP exchange into a JSON value or a text. The last test goes
 * through the command table, whose handlers work on the context given to set_context(), so a
 * context is set before the first call and removed at the end.
 */
#include <gtest/gtest.h>

#include "common/task.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/commands.hpp"
#include "account/service.hpp"
#include "account_support.hpp"
#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"

namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using accounttest::AccountTest;

account::Config with_base(std::string base) {
  account::Config c;
  c.service_base_url = std::move(base);
  return c;
}

std::string answer_text(const common::Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

// A base address of nothing but blanks counts as none, the full-width space, tab and line break
// included.
TEST(ServiceAddress, LocalModeGivesEachFeatureItsOwnTextWithoutAnAddress) {
  for (const char* base : {"", "   ", "\u3000\t\n"}) {
    auto c = with_base(base);
    EXPECT_TRUE(account::is_local_mode(c)) << base;
    EXPECT_EQ(answer_text(account::feature_address(c, account::kDownloadLink)), "err:本地模式没有下载地址");
    EXPECT_EQ(answer_text(account::feature_address(c, account::kNotices)), "err:本地模式没有通知");
    EXPECT_EQ(answer_text(account::feature_address(c, account::kCatalog)), "err:本地模式没有远程清单");
    EXPECT_EQ(answer_text(account::feature_address(c, account::kAgreement)), "err:本地模式没有远程协议");
  }
}

TEST(ServiceAddress, JoinsOneSlashAndTestsTheScheme) {
  struct Case {
    const char* base;
    const account::ServiceFeature* feature;
    const char* expected;
  };
  const Case cases[] = {
      {"https://svc.example.com", &account::kNotices, "ok:https://svc.example.com/notices"},
      {" https://svc.example.com/// ", &account::kNotices, "ok:https://svc.example.com/notices"},
      {"http://127.0.0.1:8080/", &account::kCatalog, "ok:http://127.0.0.1:8080/catalog/models.json"},
      {"svc.example.com", &account::kNotices, "err:通知地址必须以 http:// 或 https:// 开头"},
      {"svc.example.com", &account::kCatalog, "err:清单地址必须以 http:// 或 https:// 开头"},
      {"svc.example.com", &account::kAgreement, "err:协议地址必须以 http:// 或 https:// 开头"},
      {"HTTPS://svc.example.com", &account::kNotices, "err:通知地址必须以 http:// 或 https:// 开头"},
      {"svc.example.com/", &account::kDownloadLink, "ok:svc.example.com/dl/linux"},  // no scheme test
  };
  for (const auto& c : cases) {
    auto config = with_base(c.base);
    EXPECT_FALSE(account::is_local_mode(config));
    EXPECT_EQ(answer_text(account::feature_address(config, *c.feature)), c.expected) << c.base;
  }
}

// A blank becomes + and a real + becomes %2B, so the two stay distinct. Other text is encoded by
// its UTF-8 bytes: 中 gives %E4%B8%AD.
TEST(FormUrlencode, EncodesPairsInOrder) {
  EXPECT_EQ(account::form_urlencode({{"email", "a+b@x.cn"}, {"deviceHash", "ab 12"}, {"k", "中/&="}}),
            "email=a%2Bb%40x.cn&deviceHash=ab+12&k=%E4%B8%AD%2F%26%3D");
}

// The first text takes the HTTP status in its braces; the second is for a body that does not
// parse.
const account::ServiceTexts kNoticeTexts{"拉取通知失败 ({})", "远程通知不是合法 JSON"};

fakes::Response answer(int status, std::string body) { return fakes::Response{status, {}, std::move(body), {}, {}, false}; }

TEST(GetServiceJson, StatusBeforeBodyAndAnyJsonValue) {
  struct Case {
    fakes::Response response;
    const char* expected;  // "ok:<json>" or "err:<text>"
  };
  // The 503 row has a valid body and still fails by its status. An empty 204 passes the status
  // check but is not JSON, unlike the code request, which accepts it. Text after the value is an
  // error too, while null and plain numbers are fine.
  const Case cases[] = {
      {answer(404, "<html>not here</html>"), "err:拉取通知失败 (404)"},
      {answer(503, "{}"), "err:拉取通知失败 (503)"},
      {answer(200, "<html>hi</html>"), "err:远程通知不是合法 JSON"},
      {answer(200, "{\"a\":1} x"), "err:远程通知不是合法 JSON"},
      {answer(200, " null "), "ok:null"},
      {answer(200, "42"), "ok:42"},
      {answer(204, ""), "err:远程通知不是合法 JSON"},
      {answer(200, "{\n  \"items\": [1, 2]\n}"), "ok:{\"items\":[1,2]}"},
  };
  for (const auto& c : cases) {
    // The handler refers to the row's answer, so the server lives inside the loop and ends before
    // the row does.
    fakes::HttpServer server([&](const fakes::Request&) { return c.response; });
    auto r = common::wait_for_task(account::get_service_json(server.url("/notices"), {}, 5s, kNoticeTexts));
    std::string got = r ? "ok:" + json::serialize(*r) : "err:" + r.error();
    EXPECT_EQ(got, c.expected) << c.response.body;
  }
}

TEST(GetServiceJson, SendsAcceptAndTheQueryWithoutACredential) {
  fakes::HttpServer server([](const fakes::Request&) { return answer(200, "[]"); });
  auto r = common::wait_for_task(account::get_service_json(server.url("/catalog/models.json"), {{"email", "a@b.cn"}, {"deviceHash", "x y"}},
                                     5s, kNoticeTexts));
  ASSERT_TRUE(r) << r.error();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The pairs follow the path in the order given, form-encoded: @ as %40 and the blank as +.
  EXPECT_EQ(seen[0].target, "/catalog/models.json?email=a%40b.cn&deviceHash=x+y");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "");
}

TEST(GetServiceJson, TransportFailuresNameTheRemote) {
  // The server takes the request and never answers, so the 300 ms limit has to end the call.
  fakes::HttpServer hanging([](const fakes::Request&) {
    fakes::Response r;
    r.hang = true;
    return r;
  });
  auto slow = common::wait_for_task(account::get_service_json(hanging.url("/notices"), {}, 300ms, kNoticeTexts));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("中转站长时间没有响应（超时）")) << slow.error();

  // Here the limit is a generous 5 s, so the refused connection ends the call, and the text
  // differs from the one for a timeout.
  auto refused = common::wait_for_task(account::get_service_json(
      "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/notices", {}, 5s, kNoticeTexts));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上中转站")) << refused.error();
}

// The local-mode promises through the command table: the probe says false, the account's e-mail
// requests answer without any request reaching the service.
class LocalMode : public AccountTest {};

TEST_F(LocalMode, ThroughTheCommandTable) {
  bridge::CommandTable table;
  account::register_commands(table);
  bridge::Dispatcher d(table, common::runtime());
  // Arguments are JSON text and must hold an object, because as_object() throws on anything else.
  auto call = [&](const char* name, const char* args) {
    auto a = bridge::call(d, name, json::parse(args).as_object());
    return a ? "ok:" + json::serialize(*a) : "err:" + a.error();
  };

  // The calls below share this context and build on each other: the verified address shows up in
  // the nickname's answer, and the nickname survives the unbinding.
  account::set_context(local());
  EXPECT_EQ(call("catalog_has_remote", "{}"), "ok:false");
  EXPECT_EQ(call("account_get", "{}"), R"(ok:{"nickname":"","email":"","mode":"local"})");
  EXPECT_EQ(call("account_send_email_code", R"({"email":" Me@Example.CN "})"), R"(ok:{"cooldownSec":60})");
  EXPECT_EQ(call("account_send_email_code", R"({"email":"me@example"})"), "err:邮箱格式不对");
  EXPECT_EQ(call("account_verify_email_code", R"({"email":"me@example.cn","code":"123456"})"),
            "err:本地模式：验证码不对（固定为 482913）");
  // The fixed code is accepted with blanks around it. The time is again the fake's Date, since
  // local() leaves out the service address but not the clock's site.
  EXPECT_EQ(call("account_verify_email_code", R"({"email":" Me@Example.CN ","code":" 482913 "})"),
            R"(ok:{"nickname":"","email":"me@example.cn","emailVerifiedAt":784111777000,"mode":"local"})");
  EXPECT_EQ(call("account_save_nickname", R"({"nickname":"小明"})"),
            R"(ok:{"nickname":"小明","email":"me@example.cn","emailVerifiedAt":784111777000,"mode":"local"})");
  EXPECT_EQ(call("account_unbind_email", "{}"), R"(ok:{"nickname":"小明","email":"","mode":"local"})");
  // Only the trusted clock's HEAD probe reached the fake; no account request was made.
  for (const auto& r : service.requests()) EXPECT_EQ(r.method, "HEAD") << r.path;
  EXPECT_FALSE(stored_token().has_value());

  // remote() differs from local() in the service address alone, so that is what turns the probe to
  // true.
  account::set_context(remote());
  EXPECT_EQ(call("catalog_has_remote", "{}"), "ok:true");
  // The context set here would outlast the test, so it is let go before the fixture's fake service
  // and directory disappear.
  account::set_context(nullptr);
}

}  // namespace
