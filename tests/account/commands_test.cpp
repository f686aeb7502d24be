/*
 * Drives the account commands for codes, verification, nickname, unbinding and avatar, and checks
 * the answer as well as what remains on disk, in the credential store and in the fake service's
 * request log. Each result is folded into one string by text(), so a table row can hold success or
 * failure alike. Commands that talk to the service return tasks that wait_for_task() completes;
 * unbinding and the avatar calls answer directly. File, session and request log last for a whole
 * test, so later steps build on what earlier ones left.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/commands.hpp"
#include "common/task.hpp"
#include "account_support.hpp"
#include "common/base64.hpp"

namespace {
namespace json = boost::json;
using accounttest::AccountTest;
using accounttest::kFakeNowMs;

// The prefix keeps a success from matching an error of the same wording. Serializing keeps the
// order of the members, so expected strings pin that order too.
std::string text(const common::Result<json::value>& r) { return r ? "ok:" + json::serialize(*r) : "err:" + r.error(); }

// Normalizing strips blanks at both ends, the full-width space U+3000 included, and lower-cases
// beyond ASCII: Ä becomes ä.
TEST(EmailRule, NormalizesAndChecksLikeTheService) {
  EXPECT_EQ(account::normalize_email("  Me.Name@Example.CN\u3000"), "me.name@example.cn");
  EXPECT_EQ(account::normalize_email("ÄBC@X.CN"), "äbc@x.cn");
  struct Case {
    const char* address;
    bool valid;
  };
  // The accepted rows show how loose the rule is: a second @ and a domain that starts or ends with
  // a dot all pass. Refused are an empty side, a domain without a dot, a missing @ and a blank
  // inside, the no-break space U+00A0 included.
  const Case cases[] = {
      {"me@example.cn", true},  {"me@.cn", true},          {"me@a@b.cn", true},   {"a@b.", true},
      {"", false},              {"@example.cn", false},    {"me@", false},        {"me@example", false},
      {"me example@x.cn", false}, {"me@exa\u00a0mple.cn", false}, {"meexample.cn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::is_valid_email(c.address), c.valid) << c.address;
}

// A blank text, a non-string, a body that is no object and a body that is no JSON all give
// nullopt, which leaves the wording to the caller.
TEST(ServiceError, OnlyANonBlankErrorText) {
  EXPECT_EQ(account::account_service_error(R"({"error":"  太频繁了 "})"), "太频繁了");
  EXPECT_EQ(account::account_service_error(R"({"error":"  "})"), std::nullopt);
  EXPECT_EQ(account::account_service_error(R"({"error":5})"), std::nullopt);
  EXPECT_EQ(account::account_service_error(R"(["error"])"), std::nullopt);
  EXPECT_EQ(account::account_service_error("<html>502</html>"), std::nullopt);
}

class AccountCommands : public AccountTest {
 protected:
  void SetUp() override {
    // The base goes first: remote() copies store and machine_id into the configuration, and both
    // get their values there.
    AccountTest::SetUp();
    ctx = remote();
  }
  std::shared_ptr<account::Context> ctx;
};

// A success does not pass the service's numbers on: a cooldownSec of 5 still answers 60, as does
// an empty 204. An error text from the service is trimmed and shown; without a usable one the
// general text stands in. A 200 with a body that is not JSON has a text of its own.
TEST_F(AccountCommands, CodeRequestMapsTheServicesAnswers) {
  struct Case {
    fakes::Response response;
    const char* expected;
  };
  auto plain = [](int status, std::string body) { return fakes::Response{status, {}, std::move(body), {}, {}, false}; };
  const Case cases[] = {
      {fakes::json_response(200, R"({"cooldownSec":5,"sent":true})"), R"(ok:{"cooldownSec":60})"},
      {plain(204, ""), R"(ok:{"cooldownSec":60})"},
      {fakes::json_response(429, R"({"error":"  发送太频繁  "})"), "err:发送太频繁"},
      {fakes::json_response(429, R"({"error":""})"), "err:账号服务暂时不可用"},
      {fakes::json_response(500, R"({"error":{"m":1}})"), "err:账号服务暂时不可用"},
      {plain(502, "<html>bad gateway</html>"), "err:账号服务暂时不可用"},
      {plain(200, "<html>ok</html>"), "err:账号服务返回无法解析"},
  };
  for (const auto& c : cases) {
    service.on("POST", "/auth/email/code", c.response);
    EXPECT_EQ(text(common::wait_for_task(account::send_email_code(*ctx, " Me@Example.CN "))), c.expected) << c.response.body;
  }
  auto sent = service.requests("/auth/email/code");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "");
  // Parsed before comparing, so spacing does not matter. The address arrives normalized although
  // it was typed with blanks and capitals.
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"email":"me@example.cn"})"));
  // Asking for a code binds nothing yet, so no account file may appear.
  EXPECT_FALSE(std::filesystem::exists(account_path()));
}

TEST_F(AccountCommands, CodeRequestRefusesBadAddressesWithoutSending) {
  for (const char* bad : {"", "@x.cn", "me@", "me@example", "m e@x.cn"})
    EXPECT_EQ(text(common::wait_for_task(account::send_email_code(*ctx, bad))), "err:邮箱格式不对") << bad;
  // The error text alone would not prove that the check comes before the request; the empty log
  // does.
  EXPECT_TRUE(service.requests("/auth/email/code").empty());
}

TEST_F(AccountCommands, TransportFailureIsWordedAndMasked) {
  // Only the service address is dead. The clock in this configuration still asks the fake, so the
  // failure belongs to the account request.
  auto c = config("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  auto dead = std::make_shared<account::Context>(c);
  auto r = common::wait_for_task(account::send_email_code(*dead, "me@example.cn"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("连不上账号服务")) << r.error();
}

// The binding time 784111777000 is the fake's Date, not the 1700000000000 of system_now, which
// shows that the trusted clock is used. The nickname comes from the service because none is
// stored, and the answer carries no session token.
TEST_F(AccountCommands, VerifyBindsTheAddressAndKeepsTheSessionInTheStore) {
  auto r = common::wait_for_task(account::verify_email_code(*ctx, " Me@Example.CN ", " 246810 "));
  EXPECT_EQ(text(r), R"(ok:{"nickname":"服务端昵称","email":"me@example.cn","emailVerifiedAt":784111777000,"mode":"remote"})");
  auto sent = service.requests("/auth/email/verify");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body).as_object();
  EXPECT_EQ(body.at("email"), "me@example.cn");
  EXPECT_EQ(body.at("code"), "246810");
  // The hash of the fixture's machine id, the same digest as kFixtureHash in the device hash
  // tests.
  EXPECT_EQ(body.at("deviceHash"), "c29e8a0de1899b0f363f35d6179ceaa33a3ce9637f43bba95be8e5dbd25c8fd4");
  EXPECT_FALSE(body.contains("nickname"));  // none stored yet
  // Compared as text to pin the member order, the two-space indent and the absence of the token,
  // of which the file holds just the expiry.
  EXPECT_EQ(read_account(),
            "{\n  \"version\": 1,\n  \"nickname\": \"服务端昵称\",\n  \"email\": \"me@example.cn\",\n"
            "  \"emailVerifiedAt\": 784111777000,\n  \"sessionExpiresAt\": 4102444800000\n}");
  EXPECT_EQ(stored_token(), "fake-session-token");
  EXPECT_EQ(account::require_session_token(*ctx, kFakeNowMs), "fake-session-token");
}

// A nickname already on file wins over the service's. It is sent and kept with its blanks, and the
// file's version 3 is not reset to 1.
TEST_F(AccountCommands, VerifySendsAStoredNicknameAndKeepsIt) {
  write_account(R"({"version":3,"nickname":" 小明 ","email":""})");
  ASSERT_TRUE(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "246810")));
  auto body = json::parse(service.requests("/auth/email/verify")[0].body).as_object();
  EXPECT_EQ(body.at("nickname"), " 小明 ");
  auto f = account::load_account_file(*ctx);
  EXPECT_EQ(f->nickname, " 小明 ");
  EXPECT_EQ(f->version, 3u);
}

TEST_F(AccountCommands, VerifyAnswersWithoutAUsableSession) {
  struct Case {
    const char* answer;
    std::uint64_t expires;
    bool session;
  };
  // The address is bound in each row, session or not. Expiries of 1.5 and -1 are saved as 0, and a
  // token with expiry 0 still counts as valid. The row after the empty token has expiry 0 and no
  // session, so the "t" of the earlier rows must be gone from the store.
  const Case cases[] = {
      {R"({"nickname":"x"})", 0, false},
      {R"({"sessionToken":"t","sessionExpiresAt":1.5})", 0, true},
      {R"({"sessionToken":"t","sessionExpiresAt":-1})", 0, true},
      {R"({"sessionToken":"","sessionExpiresAt":99})", 99, false},
      {R"([1,2])", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    service.on("POST", "/auth/email/verify", fakes::json_response(200, c.answer));
    ASSERT_TRUE(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "1"))) << c.answer;
    auto f = account::load_account_file(*ctx, account::Token::Read);
    EXPECT_EQ(f->email, "me@example.cn");
    EXPECT_EQ(f->email_verified_at, kFakeNowMs);
    EXPECT_EQ(f->session_expires_at, c.expires) << c.answer;
    EXPECT_EQ(account::has_valid_session(*ctx, kFakeNowMs), c.session) << c.answer;
  }
}

TEST_F(AccountCommands, AFailedVerificationLeavesTheFileAlone) {
  write_account(R"({"version":1,"nickname":"n","email":"old@example.cn","emailVerifiedAt":5})");
  EXPECT_EQ(text(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "000000"))), "err:验证码错误");
  // A rewrite would bring the indented layout, so equal text means that the file was not written
  // at all.
  EXPECT_EQ(read_account(), R"({"version":1,"nickname":"n","email":"old@example.cn","emailVerifiedAt":5})");
  write_account("{broken");
  EXPECT_EQ(text(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "246810"))), "err:账号数据损坏");
  EXPECT_EQ(service.requests("/auth/email/verify").size(), 1u);  // the corrupt file stopped the second
}

// The name is trimmed first and then cut to 20 characters, not bytes: the first row keeps twenty
// Chinese characters, 60 bytes in UTF-8. In the second row, cutting before trimming would have
// lost two letters.
TEST_F(AccountCommands, NicknameIsSavedLocallyFirstAndSentOnlyWithASession) {
  struct Case {
    const char* typed;
    const char* saved;
  };
  const Case cases[] = {
      {"一二三四五六七八九十一二三四五六七八九十多出五个", "一二三四五六七八九十一二三四五六七八九十"},
      {"  abcdefghijabcdefghij  ", "abcdefghijabcdefghij"},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto r = common::wait_for_task(account::save_nickname(*ctx, c.typed));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("nickname"), c.saved);
    EXPECT_EQ(account::load_account_file(*ctx)->nickname, c.saved);
  }
  EXPECT_TRUE(service.requests("/auth/nickname").empty());  // no session: nothing sent

  ASSERT_TRUE(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "246810")));
  // The service fails with 500, yet the command succeeds: the local save decides the answer, and
  // the log holds a single PUT, so nothing is tried again.
  service.on("PUT", "/auth/nickname", fakes::json_response(500, R"({"error":"down"})"));
  EXPECT_EQ(text(common::wait_for_task(account::save_nickname(*ctx, "小红"))),
            R"(ok:{"nickname":"小红","email":"me@example.cn","emailVerifiedAt":784111777000,"mode":"remote"})");
  auto sent = service.requests("/auth/nickname");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer fake-session-token");
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"nickname":"小红"})"));
}

TEST_F(AccountCommands, UnbindClearsAddressAndSessionButKeepsTheNickname) {
  ASSERT_TRUE(common::wait_for_task(account::verify_email_code(*ctx, "me@example.cn", "246810")));
  EXPECT_EQ(text(account::unbind_email(*ctx)), R"(ok:{"nickname":"服务端昵称","email":"","mode":"remote"})");
  // The file keeps emailVerifiedAt as 0 and drops sessionExpiresAt, while the answer leaves
  // emailVerifiedAt out.
  EXPECT_EQ(read_account(), "{\n  \"version\": 1,\n  \"nickname\": \"服务端昵称\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}");
  EXPECT_FALSE(stored_token().has_value());
  // Unbinding without an address still writes the document.
  std::filesystem::remove(account_path());
  EXPECT_EQ(text(account::unbind_email(*ctx)), R"(ok:{"nickname":"","email":"","mode":"remote"})");
  EXPECT_TRUE(std::filesystem::exists(account_path()));
}

// --- avatar ----------------------------------------------------------------------------------

class Avatar : public AccountTest {};

TEST_F(Avatar, ChecksInOrderAndStoresAJpeg) {
  std::string jpeg = "\xFF\xD8\xFF";
  // The limit of 400000 counts decoded bytes and is inclusive: both sizes encode to 533336 base64
  // characters, so the text length could not tell them apart. The larger one has no JPEG start
  // either, and its error shows that size is checked before type.
  std::string big(400000, 'x');
  big.replace(0, 3, jpeg);
  std::string over(400001, 'x');
  std::string path = (data_dir() / "avatar.jpg").string();
  struct Case {
    std::string base64;
    std::string expected;
  };
  // "/9j/" decodes to FF D8 FF, the shortest picture accepted; FF D8 alone is refused. A line
  // break is tolerated at the end but not inside, and missing padding is an error.
  const Case cases[] = {
      {common::base64_encode(jpeg), "ok:\"" + path + "\""},
      {common::base64_encode(jpeg) + "\n", "ok:\"" + path + "\""},
      {common::base64_encode(big), "ok:\"" + path + "\""},
      {common::base64_encode(over), "err:头像太大"},
      {common::base64_encode("\xFF\xD8"), "err:头像须是 JPEG"},
      {common::base64_encode("\x89PNG\r\n\x1a\n"), "err:头像须是 JPEG"},
      {"/9j/", "ok:\"" + path + "\""},
      {"/9j", "err:头像数据不是合法的 base64"},
      {"/9\nj/", "err:头像数据不是合法的 base64"},
      {"not base64!", "err:头像数据不是合法的 base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(account::set_avatar(c.base64)), c.expected) << c.base64.substr(0, 20);
  // The last stored picture is the three bytes of "/9j/".
  std::ifstream in(path, std::ios::binary);
  // The 400000-byte picture was stored before this one, so three bytes also prove a full
  // replacement, and that the refused rows afterwards left the file alone.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), jpeg);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Having no picture is a normal state: the path is null, and clearing succeeds with nothing to
// clear.
TEST_F(Avatar, PathAndRemoval) {
  EXPECT_EQ(text(account::avatar_path()), "ok:null");
  EXPECT_EQ(text(account::clear_avatar()), "ok:null");
  ASSERT_TRUE(account::set_avatar("/9j/"));
  EXPECT_EQ(text(account::avatar_path()), "ok:\"" + (data_dir() / "avatar.jpg").string() + "\"");
  EXPECT_EQ(text(account::clear_avatar()), "ok:null");
  EXPECT_EQ(text(account::avatar_path()), "ok:null");

  // A directory in the picture's place is not reported as an avatar, and clearing must fail. The
  // directory is empty on purpose, since a plain std::filesystem::remove would delete it.
  std::filesystem::create_directory(data_dir() / "avatar.jpg");
  EXPECT_EQ(text(account::avatar_path()), "ok:null");
  auto removed = account::clear_avatar();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("移除头像失败: ")) << removed.error();
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "avatar.jpg"));
}

}  // namespace
