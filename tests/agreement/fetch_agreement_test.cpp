/*
 * Drives the agreement module against a local fake HTTP server, with the service address passed in
 * through an environment variable. The address builder is checked on its own first, then the fetch
 * for success, a bad status, bad JSON and bad addresses, and last the same fetch through the
 * bridge's command table and dispatcher. Each fetch needs a live ServiceBase, which sets the
 * variable and puts the old state back when its scope ends.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>

#include "agreement/agreement.hpp"
#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "fakes/http_server.hpp"

namespace {
namespace json = boost::json;

// Points the service base address at `base` for one test.
class ServiceBase {
 public:
  explicit ServiceBase(const std::string& base) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to the variable.
    if (const char* v = std::getenv(kVar)) old_ = v;
    setenv(kVar, base.c_str(), 1);
  }
  ~ServiceBase() {
    // A variable that was unset before is removed again, not left as an empty string, so later
    // tests see the same environment.
    if (old_) setenv(kVar, old_->c_str(), 1); else unsetenv(kVar);
  }

 private:
  static constexpr const char* kVar = "QUILLOMER_TEST_SERVICE_BASE_URL";
  std::optional<std::string> old_;
};

TEST(AgreementUrl, TrimsAndChecksTheBase) {
  struct Case {
    const char* base;
    std::string expected;  // the address, or "!" + the error
  };
  const std::vector<Case> cases = {
      {"", "!本地模式没有远程协议"},
      {"  \t \u3000", "!本地模式没有远程协议"},
      {"///", "!本地模式没有远程协议"},
      {"https://svc.example", "https://svc.example/agreement"},
      {" http://127.0.0.1:9/api// \n", "http://127.0.0.1:9/api/agreement"},
      {"ftp://svc.example", "!协议地址必须以 http:// 或 https:// 开头"},
      {"svc.example", "!协议地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = agreement::agreement_url(c.base);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.expected);
  }
}

TEST(FetchAgreement, AnswersTheServiceJsonAndNamesEveryFailure) {
  fakes::HttpServer server([](const fakes::Request& req) {
    if (req.target == "/ok/agreement") {
      return fakes::Response{.status = 200,
                             .headers = {{"Content-Type", "application/json"}, {"X-Accept", req.header("accept")}},
                             .body = R"({"version":3,"title":"协议","body":"<p>x</p>","extra":[1]})"};
    }
    if (req.target == "/down/agreement") return fakes::Response{.status = 503, .body = "busy"};
    // Any other path gets status 200 with a body that is not JSON, so the "/html" case below can
    // fail only at parsing, not on the status.
    return fakes::Response{.status = 200, .body = "<html>not json</html>"};
  });

  {
    ServiceBase base(server.url("/ok/"));
    auto r = common::wait_for_task(agreement::fetch_agreement());
    ASSERT_TRUE(r) << r.error();
    // The value comes back unchanged: the front end decides what is a valid document.
    EXPECT_EQ(*r, json::parse(R"({"version":3,"title":"协议","body":"<p>x</p>","extra":[1]})"));
    auto seen = server.requests();
    // Exactly one request is expected, so a fetch that retries or probes first would fail here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
  }
  struct Case {
    std::string base;
    std::string error;
  };
  const std::vector<Case> cases = {
      {server.url("/down"), "拉取用户协议失败 (503)"},
      {server.url("/html"), "远程协议不是合法 JSON"},
      {"", "本地模式没有远程协议"},
      {"ws://127.0.0.1:1", "协议地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Declared inside the loop body, so the variable is restored before the next case sets it.
    ServiceBase base(c.base);
    auto r = common::wait_for_task(agreement::fetch_agreement());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing listening: the client's error in the user's wording.
  ServiceBase base("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  auto r = common::wait_for_task(agreement::fetch_agreement());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("连不上中转站")) << r.error();
}

TEST(FetchAgreement, IsAnAsyncCommand) {
  // An array body shows that the command passes on JSON that is not an object.
  fakes::HttpServer server([](const fakes::Request&) { return fakes::Response{.status = 200, .body = "[1,2]"}; });
  ServiceBase base(server.url());
  bridge::CommandTable table;
  agreement::register_commands(table);
  // Must be fatal, since the next line dereferences the entry.
  ASSERT_NE(table.find("fetch_agreement"), nullptr);
  EXPECT_EQ(table.find("fetch_agreement")->mode, bridge::Mode::Async);
  bridge::Dispatcher dispatcher(table, common::runtime());
  auto answer = bridge::call(dispatcher, "fetch_agreement", {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::parse("[1,2]"));
}

}  // namespace
