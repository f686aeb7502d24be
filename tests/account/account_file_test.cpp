/*
 * Tests how the account document is parsed, how it is split between account.json and the
 * credential store, and how a session is checked and renewed against a fake service. Most cases
 * seed the file or bind a session, call the account function with an explicit time in
 * milliseconds, then compare the file's text, the stored token and the requests the fake received.
 * The contexts matter as well: a new one over the same data starts without a record of earlier
 * touches, which several tests rely on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/account_file.hpp"
#include "account_support.hpp"

namespace {
using accounttest::AccountTest;
using accounttest::kFakeNowMs;
using account::AccountFile;

// Folds success and failure into one string, so a single table can hold both kinds of expectation.
std::string describe(const common::Result<AccountFile>& r) {
  if (!r) return "err:" + r.error();
  return "ok:" + account::serialize_account_file(*r);
}

TEST(AccountFileParse, ObjectAndArrayFormsAndEveryCorruption) {
  struct Case {
    const char* text;
    const char* expected;  // the re-serialized document, or "err:..."
  };
  // emailVerifiedAt is written even when 0, whereas an empty token and a session end of 0 are left
  // out.
  const char* kBasic = "ok:{\n  \"version\": 1,\n  \"nickname\": \"\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}";
  const Case cases[] = {
      {R"({"version":1,"nickname":"","email":""})", kBasic},
      {R"(  {"email":"","nickname":"","version":1,"extra":[1,{"x":2}],"extra":3}  )", kBasic},
      {R"([1,"",""])", kBasic},
      {R"([7,"小明","a@b.cn",5,"tok",9])",
       "ok:{\n  \"version\": 7,\n  \"nickname\": \"小明\",\n  \"email\": \"a@b.cn\",\n  \"emailVerifiedAt\": 5,\n"
       "  \"sessionToken\": \"tok\",\n  \"sessionExpiresAt\": 9\n}"},
      {R"({"version":4294967295,"nickname":"n\"q","email":"e","emailVerifiedAt":18446744073709551615,"sessionToken":""})",
       "ok:{\n  \"version\": 4294967295,\n  \"nickname\": \"n\\\"q\",\n  \"email\": \"e\",\n"
       "  \"emailVerifiedAt\": 18446744073709551615\n}"},
      {R"({"nickname":"","email":""})", "err:账号数据损坏"},
      {R"({"version":1,"email":""})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":""})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"","emailVerifiedAt":null})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"","emailVerifiedAt":-1})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"","sessionExpiresAt":1.5})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"","sessionExpiresAt":"5"})", "err:账号数据损坏"},
      {R"({"version":4294967296,"nickname":"","email":""})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":2,"email":""})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"","email":"x"})", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":""} x)", "err:账号数据损坏"},
      {R"({"version":1,"nickname":"","email":"",})", "err:账号数据损坏"},
      {R"([1,""])", "err:账号数据损坏"},
      {R"([1,"","",0,"",0,7])", "err:账号数据损坏"},
      {R"("text")", "err:账号数据损坏"},
      {"", "err:账号数据损坏"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(account::parse_account_file(c.text)), c.expected) << c.text;
}

// A session needs a non-empty token and an end that is either 0, meaning no end, or strictly later
// than now. With now at 1000, an end of 1001 is open and 1000 is already over.
TEST(SessionValidity, AtItsBounds) {
  EXPECT_TRUE(account::session_valid_at("t", 0, 0));
  EXPECT_TRUE(account::session_valid_at("t", 0, UINT64_MAX));
  EXPECT_TRUE(account::session_valid_at("t", 1001, 1000));
  EXPECT_FALSE(account::session_valid_at("t", 1000, 1000));
  EXPECT_FALSE(account::session_valid_at("t", 999, 1000));
  EXPECT_FALSE(account::session_valid_at("", 0, 0));
  EXPECT_FALSE(account::session_valid_at("", 5000, 1000));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AccountFileStore : public AccountTest {};

TEST_F(AccountFileStore, NoDocumentIsTheDefaultAndNothingCreatesIt) {
  auto ctx = remote();
  auto f = account::load_account_file(*ctx, account::Token::Read);
  ASSERT_TRUE(f);
  EXPECT_EQ(account::serialize_account_file(*f), "{\n  \"version\": 1,\n  \"nickname\": \"\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}");
  EXPECT_EQ(account::has_valid_session(*ctx, kFakeNowMs), false);
  // The two checks fail with different messages: this one is handed the time, while
  // require_account_session finds the time itself.
  EXPECT_EQ(account::require_session_token(*ctx, kFakeNowMs).error(), "请重新验证邮箱");
  EXPECT_EQ(account::require_account_session(*ctx).error(), "请先到「账号」验证邮箱");
  EXPECT_EQ(account::touch_session(*ctx, kFakeNowMs), false);
  EXPECT_FALSE(std::filesystem::exists(account_path()));
  // HEAD is how the service's clock is read, so it is allowed here; a POST would mean a touch was
  // sent without a session.
  for (const auto& r : service.requests()) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(AccountFileStore, ReadFailuresKeepTheFile) {
  auto ctx = remote();
  // The byte 0xff cannot occur in UTF-8, so this fails while the text is decoded, before any JSON
  // parsing, and gets its own message.
  write_account("{\"version\":1,\"nickname\":\"\xff\",\"email\":\"\"}");
  EXPECT_EQ(account::load_account_file(*ctx).error(), "读取账号失败: 文件内容不是有效的 UTF-8");
  std::filesystem::create_directories(data_dir());
  // The file has to go first, because a directory cannot be created over it. Reading a directory
  // then gives error 21 (EISDIR), a failure that must not be taken for a missing document.
  std::filesystem::remove(account_path());
  std::filesystem::create_directory(account_path());
  auto dir = account::load_account_file(*ctx);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("读取账号失败: ")) << dir.error();
  EXPECT_TRUE(dir.error().ends_with("(os error 21)")) << dir.error();
}

TEST_F(AccountFileStore, TheTokenLivesInTheCredentialStoreNotInTheFile) {
  auto ctx = remote();
  AccountFile f;
  f.nickname = "小明";
  f.email = "me@example.cn";
  f.email_verified_at = 10;
  f.session_token = "secret-token";
  f.session_expires_at = 20;
  ASSERT_TRUE(account::write_account_file(*ctx, f));
  // The file keeps the session's end but has no sessionToken key.
  EXPECT_EQ(read_account(),
            "{\n  \"version\": 1,\n  \"nickname\": \"小明\",\n  \"email\": \"me@example.cn\",\n"
            "  \"emailVerifiedAt\": 10,\n  \"sessionExpiresAt\": 20\n}");
  EXPECT_EQ(stored_token(), "secret-token");
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "account.json.tmp"));

  auto back = account::load_account_file(*ctx, account::Token::Read);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token(), "secret-token");
  // A write that did not look the token up leaves it where it is.
  auto skipped = account::load_account_file(*ctx, account::Token::Skip);
  ASSERT_TRUE(skipped);
  // An unset token means "not looked up", which the write below must not treat as "remove it".
  EXPECT_FALSE(skipped->session_token.has_value());
  skipped->nickname = "改名";
  ASSERT_TRUE(account::write_account_file(*ctx, *skipped));
  EXPECT_EQ(stored_token(), "secret-token");
}

// Covers a document that still holds its token. Reading works before any move; the next write puts
// the token in the credential store and drops it from the file, together with the unknown key and
// the zero session end.
TEST_F(AccountFileStore, AnOlderFilesTokenMovesToTheStoreOnTheNextWrite) {
  auto ctx = remote();
  write_account(R"({"version":1,"nickname":"n","email":"me@example.cn","emailVerifiedAt":3,"sessionToken":"old-token","sessionExpiresAt":0,"legacy":true})");
  EXPECT_EQ(account::require_session_token(*ctx, kFakeNowMs), "old-token");
  auto f = account::load_account_file(*ctx);
  ASSERT_TRUE(f);
  ASSERT_TRUE(account::write_account_file(*ctx, *f));
  EXPECT_EQ(read_account(), "{\n  \"version\": 1,\n  \"nickname\": \"n\",\n  \"email\": \"me@example.cn\",\n  \"emailVerifiedAt\": 3\n}");
  EXPECT_EQ(stored_token(), "old-token");
  EXPECT_EQ(account::require_session_token(*ctx, kFakeNowMs), "old-token");
}

// The email is empty here, so a token found in the credential store is not enough for a session.
TEST_F(AccountFileStore, ATokenLeftInTheStoreIsNoSessionWithoutAnAddress) {
  auto ctx = remote();
  ASSERT_TRUE(store->set(platform::kCredentialService, "account-session", "stale"));
  write_account(R"({"version":1,"nickname":"","email":""})");
  EXPECT_EQ(account::has_valid_session(*ctx, kFakeNowMs), false);
}

TEST_F(AccountFileStore, AStoreThatCannotKeepTheTokenFailsTheWriteAndKeepsTheFile) {
  auto ctx = remote();
  write_account(R"({"version":1,"nickname":"","email":""})");
  store->fail_writes("钥匙串已锁定");
  AccountFile f;
  f.email = "me@example.cn";
  f.session_token = "t";
  EXPECT_EQ(account::write_account_file(*ctx, f).error(), "保存账号失败: 钥匙串已锁定");
  // Compared with the original compact text: any rewrite, even of the same values, would show up
  // as the indented form.
  EXPECT_EQ(read_account(), R"({"version":1,"nickname":"","email":""})");
}

// --- session touch ---------------------------------------------------------------------------

class SessionTouch : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    ctx = remote();
  }
  // Leaves a verified account with this token and end. It writes through write_account_file, so
  // the token lands in the credential store as it would in use. The email in the seed is needed,
  // since without an address the token would not count as a session.
  void bind(const std::string& token, std::uint64_t expires) {
    write_account(R"({"version":1,"nickname":"n","email":"me@example.cn","emailVerifiedAt":1})");
    AccountFile f = *account::load_account_file(*ctx);
    f.session_token = token;
    f.session_expires_at = expires;
    ASSERT_TRUE(account::write_account_file(*ctx, f));
  }
  // Counts from the start of the test, so expectations add up across contexts and changed answers.
  size_t touches() { return service.requests("/auth/session/touch").size(); }
  std::uint64_t stored_end() { return account::load_account_file(*ctx)->session_expires_at; }

  std::shared_ptr<account::Context> ctx;
};

TEST_F(SessionTouch, TheVerifiedSessionIsJudgedByTheTrustedClock) {
  // The fake's Date says 1994; the computer's clock says 2023. A session ending in 2001 is open.
  bind("tok", 1000000000000);
  EXPECT_EQ(account::require_account_session(*ctx), "tok");
  bind("tok", kFakeNowMs);  // ends exactly now
  EXPECT_EQ(account::require_account_session(*ctx).error(), "请先到「账号」验证邮箱");
  EXPECT_EQ(account::require_session_token(*ctx, kFakeNowMs).error(), "请重新验证邮箱");
  bind("tok", kFakeNowMs + 1);
  EXPECT_EQ(account::require_account_session(*ctx), "tok");
  EXPECT_EQ(service.requests("/").size(), 1u);  // one HEAD: later readings came from the cache
}

// The window is 21600000 ms, or six hours, from the last touch at 1000. A call one millisecond
// short of it sends nothing, and a call exactly at its end sends the second request.
TEST_F(SessionTouch, SendsTheBearerTokenAndThrottlesForSixHours) {
  bind("tok-1", 0);
  EXPECT_EQ(account::touch_session(*ctx, 1000), true);
  ASSERT_EQ(touches(), 1u);
  auto r = service.requests("/auth/session/touch")[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.body, "");
  // The end given in the answer replaces the 0 that was bound.
  EXPECT_EQ(stored_end(), service.touch_expires_at);

  EXPECT_EQ(account::touch_session(*ctx, 1000 + 21599999), true);
  EXPECT_EQ(account::touch_session(*ctx, 500), true);  // before the last touch: no time passed
  EXPECT_EQ(touches(), 1u);
  EXPECT_EQ(account::touch_session(*ctx, 1000 + 21600000), true);
  EXPECT_EQ(touches(), 2u);
}

// A positive number becomes the new end: 9000.75 is cut to 9000 and 1e300 is capped at the largest
// 64-bit value. Zero, negative, non-numeric, missing or unreadable ends keep the stored one. The
// return value is then judged by the resulting end, so 4500 is saved but is already over at 5000.
TEST_F(SessionTouch, AnswersOf200) {
  struct Case {
    const char* body;
    std::uint64_t stored_before;
    std::uint64_t stored_after;
    bool valid;
  };
  const std::uint64_t now = 5000;
  const Case cases[] = {
      {R"({"sessionExpiresAt":9000})", 0, 9000, true},
      {R"({"sessionExpiresAt":9000.75})", 0, 9000, true},
      {R"({"sessionExpiresAt":1e300})", 0, UINT64_MAX, true},
      {R"({"sessionExpiresAt":-5})", 7000, 7000, true},
      {R"({"sessionExpiresAt":0})", 7000, 7000, true},
      {R"({"sessionExpiresAt":"9000"})", 7000, 7000, true},
      {R"({})", 7000, 7000, true},
      {"not json", 7000, 7000, true},
      {"", 0, 0, true},
      // A confirmation without a new end does not revive an end that has passed.
      {R"({})", 4000, 4000, false},
      {R"({"sessionExpiresAt":4500})", 0, 4500, false},
  };
  for (const auto& c : cases) {
    auto fresh = remote();  // no touch recorded yet
    // bind and stored_end work through the member ctx, so it has to be the fresh context too.
    ctx = fresh;
    bind("tok", c.stored_before);
    service.on("POST", "/auth/session/touch", fakes::json_response(200, c.body));
    std::filesystem::remove(account_path().string() + ".tmp");
    auto before = std::filesystem::last_write_time(account_path());
    EXPECT_EQ(account::touch_session(*ctx, now), c.valid) << c.body;
    EXPECT_EQ(stored_end(), c.stored_after) << c.body;
    // Not earlier, rather than later: cases that keep the old end need not rewrite the file, and a
    // quick rewrite may show the same timestamp.
    EXPECT_GE(std::filesystem::last_write_time(account_path()), before);
    EXPECT_EQ(stored_token(), "tok");
  }
}

// A 401 removes the token and its end but leaves the address and the time it was verified.
TEST_F(SessionTouch, A401EndsTheSessionButKeepsTheAddress) {
  bind("tok", 9000);
  service.on("POST", "/auth/session/touch", fakes::json_response(401, R"({"error":"expired"})"));
  EXPECT_EQ(account::touch_session(*ctx, 5000), false);
  EXPECT_EQ(read_account(), "{\n  \"version\": 1,\n  \"nickname\": \"n\",\n  \"email\": \"me@example.cn\",\n  \"emailVerifiedAt\": 1\n}");
  EXPECT_FALSE(stored_token().has_value());
  // 30000000 ms is beyond the six-hour window, so the throttle cannot be what holds back a second
  // request.
  EXPECT_EQ(account::touch_session(*ctx, 5000 + 30000000), false);
  EXPECT_EQ(touches(), 1u);  // no token: nothing more is sent
}

// A 500 or a timeout leaves the file as it was and does not start the throttle window, so the call
// only 4000 ms later sends again. The return value comes from the stored end of 9000: open at
// 5000, over at 9000.
TEST_F(SessionTouch, OtherStatusesAndFailuresChangeNothingAndAskAgain) {
  bind("tok", 9000);
  service.on("POST", "/auth/session/touch", fakes::json_response(500, "{}"));
  std::string before = read_account();
  EXPECT_EQ(account::touch_session(*ctx, 5000), true);
  EXPECT_EQ(account::touch_session(*ctx, 9000), false);  // the stored end has passed
  EXPECT_EQ(touches(), 2u);
  EXPECT_EQ(read_account(), before);

  service.on("POST", "/auth/session/touch", [](const fakes::ServiceRequest&) {
    fakes::Response r;
    r.hang = true;
    return r;
  });
  // this-> is required, because the new variable already hides the fixture's config() inside its
  // own initializer.
  auto config = this->config(service.base_url());
  // Keeps the hanging answer from holding up the test for the normal timeout.
  config.session_touch_timeout = std::chrono::milliseconds(200);
  ctx = std::make_shared<account::Context>(config);
  EXPECT_EQ(account::touch_session(*ctx, 5000), true);
  EXPECT_EQ(read_account(), before);
  // The two requests answered with 500 plus the one that timed out.
  EXPECT_EQ(touches(), 3u);
}

TEST_F(SessionTouch, LocalModeAnswersFromTheFileWithoutARequest) {
  bind("tok", 9000);
  // Switched after bind, so the local context reads the session that the remote one saved.
  ctx = local();
  EXPECT_EQ(account::touch_session(*ctx, 5000), true);
  EXPECT_EQ(account::touch_session(*ctx, 9000), false);
  EXPECT_EQ(touches(), 0u);
}

// The handler swaps the session while the touch is still waiting, then answers 401 for the old
// token. touch_session must notice that the stored token has changed and leave the new one alone.
TEST_F(SessionTouch, NeverWritesTheOldSessionOverANewOne) {
  bind("old", 9000);
  // While the touch of the old token is under way, the user verifies again and gets a new session.
  service.on("POST", "/auth/session/touch", [&](const fakes::ServiceRequest&) {
    AccountFile f = *account::load_account_file(*ctx);
    f.session_token = "new";
    f.session_expires_at = 123456;
    EXPECT_TRUE(account::write_account_file(*ctx, f));
    return fakes::json_response(401, "{}");
  });
  // True because the new session, which ends at 123456, is what gets judged at 5000.
  EXPECT_EQ(account::touch_session(*ctx, 5000), true);
  EXPECT_EQ(stored_token(), "new");
  EXPECT_EQ(stored_end(), 123456u);
  // The decisive answer was about the old token: the new one is asked about next time.
  service.on("POST", "/auth/session/touch", fakes::json_response(200, "{}"));
  // One millisecond later a request still goes out, so the answer about the old token started no
  // throttle window for the new one.
  EXPECT_EQ(account::touch_session(*ctx, 5001), true);
  EXPECT_EQ(touches(), 2u);
}

}  // namespace
