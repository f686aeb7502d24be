#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "account/account_file.hpp"
#include "account/commands.hpp"
#include "account_support.hpp"
#include "common/task.hpp"
#include "feedback/feedback.hpp"

namespace {
namespace json = boost::json;
using accounttest::AccountTest;

// The service's calls that read an answer: the account's JSON post, the feedback requests and the
// session touch.
enum class Caller { AccountPost, Feedback, Touch };
const char* const kCallerNames[] = {"account post", "feedback request", "session touch"};

class BrokenAnswers : public AccountTest {
 protected:
  // A bound address with a session open for decades, and a key of the file's own that only a
  // rewrite of the file drops.
  void sign_in() {
    write_account(R"({"version":1,"nickname":"n","email":"me@x.cn","emailVerifiedAt":5,)"
                  R"("sessionExpiresAt":4102444800000,"kept":"until rewritten"})");
    ASSERT_TRUE(store->set(platform::kCredentialService, "account-session", service.session_token));
    service.grant(service.session_token);
  }

  static std::string text(const common::Result<json::value>& r) { return r ? "ok:" + json::serialize(*r) : r.error(); }

  std::string run(Caller caller, int status) {
    auto ctx = remote();  // no touch recorded yet
    sign_in();
    switch (caller) {
      case Caller::AccountPost:
        service.on("POST", "/auth/email/code", fakes::json_broken_off(status));
        return text(common::wait_for_task(account::account_post_json(*ctx, "/auth/email/code", json::object{{"email", "me@x.cn"}})));
      case Caller::Feedback:
        service.on("GET", "/feedback/t1", fakes::json_broken_off(status));
        return text(common::wait_for_task(feedback::feedback_request(*ctx, "GET", "/feedback/t1")));
      case Caller::Touch: {
        service.on("POST", "/auth/session/touch", fakes::json_broken_off(status));
        constexpr std::uint64_t now = 5000;
        auto valid = account::touch_session(*ctx, now);
        if (!valid) return valid.error();
        std::string out = *valid ? "valid" : "not valid";
        out += stored_token() ? ", session kept" : ", session cleared";
        out += read_account().find("\"kept\"") == std::string::npos ? ", file rewritten" : ", file as it was";
        out += ctx->last_touch() == now ? ", touch recorded" : ", no touch recorded";
        return out;
      }
    }
    return "unknown caller";
  }
};

// An answer whose head came and whose body broke off is an answer without a body: its status
// decides, as it would for an empty body. The start of an error text that did arrive is not read.
TEST_F(BrokenAnswers, TheStatusDecidesAsForAnEmptyBody) {
  struct Case {
    Caller caller;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {Caller::AccountPost, 200, "ok:{}"},
      {Caller::AccountPost, 401, "账号服务暂时不可用"},
      {Caller::AccountPost, 409, "账号服务暂时不可用"},
      {Caller::AccountPost, 503, "账号服务暂时不可用"},
      {Caller::Feedback, 200, "ok:{}"},
      {Caller::Feedback, 401, "请重新验证邮箱"},
      {Caller::Feedback, 409, "这条已经关闭，请新开一条"},
      {Caller::Feedback, 503, "暂时发不出去，稍后再试"},
      {Caller::Touch, 200, "valid, session kept, file rewritten, touch recorded"},
      {Caller::Touch, 401, "not valid, session cleared, file rewritten, touch recorded"},
      {Caller::Touch, 409, "valid, session kept, file as it was, no touch recorded"},
      {Caller::Touch, 503, "valid, session kept, file as it was, no touch recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kCallerNames[static_cast<int>(c.caller)]) + ", status " + std::to_string(c.status));
    EXPECT_EQ(run(c.caller, c.status), c.expected);
  }
}

}  // namespace
