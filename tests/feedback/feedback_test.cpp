/*
 * Tests the feedback feature in three layers. The checks of ids, texts, images and service answers
 * are called directly with tables of input and expected wording. The bridge commands are then run
 * by name against a fake HTTP service, through a fixture that installs a process-wide account
 * context before each test and clears it afterwards. Results are flattened to strings, "ok:" plus
 * JSON or the bare error, so one comparison covers both outcomes. Commands that need a session
 * require sign_in() first. The last test checks which image origins the content security policy
 * admits.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "../account/account_support.hpp"
#include "app/build_configuration.hpp"
#include "app/settings.hpp"
#include "bridge/dispatcher.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "feedback/feedback.hpp"

namespace {
namespace json = boost::json;
using feedback::FeedbackFileIn;

// The "ok:" prefix keeps a success apart from an error with the same words: the JSON string "x"
// gives ok:"x", while an error x gives just x.
std::string text(const common::Result<json::value>& r) { return r ? "ok:" + json::serialize(*r) : r.error(); }
std::string status_text(const common::Status& s) { return s ? "ok" : s.error(); }

// Repeats a whole unit, which may be several bytes long. Forty times "标" is 40 characters but 120
// bytes in UTF-8, so the limits tested with it must count characters, not bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
// The explicit length 16 is needed because the header holds three NUL bytes. Built from the
// pointer alone, the string would end after 5 bytes and lose the WEBP mark at offset 8.
const std::string kWebp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
const std::string kGif = "GIF89a....";

// Takes raw bytes and encodes them, so table rows can be written as file contents. Rows about the
// encoding itself build the struct by hand.
FeedbackFileIn file(std::string name, const std::string& bytes) { return {std::move(name), common::base64_encode(bytes)}; }

// Blanks around the id are trimmed before its characters are checked, so an id of blanks ends up
// empty and is refused like "". A slash or dot must be refused because the id becomes a segment of
// the request path.
TEST(FeedbackChecks, ThreadIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"  ab-C_9 ", "ab-C_9"}, {"a/b", "编号无效"}, {"a.b", "编号无效"}, {"反馈", "编号无效"}, {" \t ", "编号无效"}, {"", "编号无效"},
  };
  for (const auto& [id, expected] : cases) {
    auto r = feedback::check_feedback_id(id);
    EXPECT_EQ(r ? *r : r.error(), expected) << id;
  }
}

// Rows with two faults pin the order of the checks: kind, then title, then body. "Bug" with 41
// characters and no body reports the kind on a new thread, but the title on a reply.
TEST(FeedbackChecks, TextsInOrder) {
  struct Case {
    std::string kind, title, body;
    bool new_thread;
    const char* expected;
  };
  const Case cases[] = {
      {"bug", repeat("标", 40), "x", true, "ok"},
      {"bug", repeat("标", 41), "x", true, "标题最多 40 字"},
      {"feature", "", repeat("正", 2000), true, "ok"},
      {"feature", "", repeat("正", 2001), true, "正文最多 2000 字"},
      {"feature", "", "", true, "请写正文"},
      {"Bug", repeat("标", 41), "", true, "种类不对"},
      {"Bug", repeat("标", 41), "", false, "标题最多 40 字"},  // a reply never tests the kind
      {"", "", "x", false, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_text(feedback::check_feedback_text(c.kind, c.title, c.body, c.new_thread)), c.expected)
        << c.kind << "|" << c.title.size() << "|" << c.body.size();
}

TEST(FeedbackChecks, Attachments) {
  // Sized so that kPng + big is exactly the limit: kPng takes 14 bytes and the padding fills the
  // rest. One more byte must then be refused.
  const std::string big(feedback::kMaxImageBytes - kPng.size(), 'p');
  struct Case {
    const char* name;
    std::vector<FeedbackFileIn> files;
    const char* expected;
  };
  // "!!" is not base64, so getting the answer about the count shows that the number of files is
  // tested before their contents are decoded.
  const std::vector<FeedbackFileIn> broken(5, FeedbackFileIn{"x.png", "!!"});
  // The row of 'z' bytes is both too large and no image; it must report the size, so size is
  // tested before type. Blanks around the base64 are trimmed, but a line break inside it is an
  // error.
  const Case cases[] = {
      {"five broken", broken, "最多 4 张图"},
      {"third of four bad", {file("a.png", kPng), file("b.png", kPng), file("c.png", kGif), file("d.png", kPng)},
       "只支持 JPG、PNG 或 WebP"},
      {"exactly 4 MiB", {file("big.png", kPng + big)}, "ok"},
      {"one byte more, an image", {file("big.png", kPng + big + "x")}, "单张图片不能超过 4MB"},
      {"one byte more, no image", {file("big.bin", std::string(feedback::kMaxImageBytes + 1, 'z'))},
       "单张图片不能超过 4MB"},
      {"GIF named .png", {file("a.png", kGif)}, "只支持 JPG、PNG 或 WebP"},
      {"too short", {file("a.jpg", "\xFF\xD8")}, "只支持 JPG、PNG 或 WebP"},
      {"line break inside", {{"a.png", common::base64_encode(kPng).insert(4, "\n")}}, "只支持 JPG、PNG 或 WebP"},
      {"blanks around", {{"a.png", "  " + common::base64_encode(kPng) + "\n"}}, "ok"},
  };
  for (const auto& c : cases) {
    // Starts with one text part, so a size of 1 after a refusal also proves that the good files
    // ahead of a bad one were not left in the form.
    std::vector<common::FormPart> form{{"body", "x", {}, {}}};
    auto r = feedback::collect_feedback_images(form, c.files);
    EXPECT_EQ(status_text(r), c.expected) << c.name;
    if (!r) EXPECT_EQ(form.size(), 1u) << c.name << ": nothing is appended on a refusal";
  }

  // The type comes from the bytes, the name from the user's file with that type's extension.
  std::vector<common::FormPart> form;
  // The form is shared by both calls, so new images go behind those already there. Folders are
  // dropped from either kind of path, "a.b.webp" loses its inner dot and becomes "ab.png", and
  // "截图" leaves nothing usable, so the name falls back to "image".
  ASSERT_TRUE(feedback::collect_feedback_images(
      form, {file("shot.jpg", kPng), file("C:\\shots\\bug 1.PNG", kPng), file("截图.jpeg", kJpeg), file("a.b.webp", kPng)}));
  ASSERT_TRUE(feedback::collect_feedback_images(form, {file("/tmp/", kWebp)}));
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& p : form) {
    EXPECT_EQ(p.name, "images");
    sent.emplace_back(*p.file_name, *p.content_type);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"shot.png", "image/png"},
                                                                     {"bug 1.png", "image/png"},
                                                                     {"image.jpg", "image/jpeg"},
                                                                     {"ab.png", "image/png"},
                                                                     {"tmp.webp", "image/webp"}}));
  EXPECT_EQ(feedback::feedback_file_name("..", "png"), "image.png");
  EXPECT_EQ(feedback::feedback_file_name(".png", "png"), "image.png");
  // The stem is cut to 40 characters before the extension is joined, so the whole name here has
  // 44.
  EXPECT_EQ(feedback::feedback_file_name(repeat("a", 50) + ".x", "jpg"), repeat("a", 40) + ".jpg");
}

// On success a blank body counts as {} and anything else must parse as JSON. On failure a
// non-blank `error` text wins, trimmed; otherwise the status picks the wording, as with 401 and
// 409, and other failures get the general message.
TEST(FeedbackChecks, ServiceAnswers) {
  struct Case {
    long status;
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {200, "  ", "ok:{}"},
      {201, "[1]", "ok:[1]"},
      {200, "\"text\"", "ok:\"text\""},
      {200, "not json", "暂时发不出去，稍后再试"},
      {400, R"({"error":" 太快了 "})", "太快了"},
      {500, R"({"error":"服务维护"})", "服务维护"},
      {401, R"({"error":"  "})", "请重新验证邮箱"},
      {409, "<html>", "这条已经关闭，请新开一条"},
      {500, R"({"message":"x"})", "暂时发不出去，稍后再试"},
      {200, "\"\xff\"", "ok:\"\xEF\xBF\xBD\""},  // invalid UTF-8 read as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(text(feedback::read_feedback_response(c.status, c.body)), c.expected) << c.body;
}

// Against the fake service with the process-wide context, through the dispatcher.
class FeedbackService : public accounttest::AccountTest {
 protected:
  // The context is kept in ctx and also installed process-wide, which is where the commands pick
  // it up, since call() passes them none.
  void SetUp() override {
    AccountTest::SetUp();
    ctx = remote();
    account::set_context(ctx);
  }
  void TearDown() override {
    // Cleared before the base tears down, so the process-wide pointer does not carry this test's
    // context into the next one.
    account::set_context(nullptr);
    AccountTest::TearDown();
  }
  // Sets up the sides that must agree on a session: the account file with a verified email, the
  // token in the credential store, and the service, which is told to accept that same token.
  void sign_in() {
    write_account(R"({"version":1,"nickname":"","email":"me@x.cn","emailVerifiedAt":5})");
    ASSERT_TRUE(store->set(platform::kCredentialService, "account-session", service.session_token));
    service.grant(service.session_token);
  }
  // Runs a command by name, so argument parsing is tested along with the feature. The static table
  // is registered once per process, while each call gets its own dispatcher.
  std::string call(std::string_view name, json::object args) {
    static const bridge::CommandTable table = [] {
      bridge::CommandTable t;
      feedback::register_commands(t);
      return t;
    }();
    bridge::Dispatcher d(table, common::runtime());
    auto a = bridge::call(d, name, std::move(args));
    return a ? "ok:" + json::serialize(*a) : a.error();
  }
  // Filters by path because the service records other requests too, and a test about feedback must
  // not count those.
  std::vector<fakes::ServiceRequest> feedback_requests() {
    std::vector<fakes::ServiceRequest> out;
    for (auto& r : service.requests())
      if (r.path.starts_with("/feedback")) out.push_back(r);
    return out;
  }
  std::shared_ptr<account::Context> ctx;
};

// Without a session the two commands that only ask for state answer with an empty inbox and false,
// while reading, replying and creating fail. A bad id or blank body is reported ahead of the
// missing session, so "a/b" and "t1" get different errors.
TEST_F(FeedbackService, WithoutASessionNothingIsSentAndArgumentsComeFirst) {
  EXPECT_EQ(call("feedback_inbox", {}), R"(ok:{"items":[],"unreadCount":0})");
  EXPECT_EQ(call("feedback_ready", {}), R"(ok:{"ok":false})");
  EXPECT_TRUE(service.requests().empty()) << "no session: not even the trusted clock is asked";
  EXPECT_EQ(call("feedback_thread", {{"id", "a/b"}}), "编号无效");
  EXPECT_EQ(call("feedback_thread", {{"id", "t1"}}), "请先到「账号」验证邮箱");
  EXPECT_EQ(call("feedback_reply", {{"id", "t1"}, {"body", "  "}}), "请写正文");
  // Five undecodable files and an empty body at once: the body is reported, so the text checks run
  // before the images are looked at.
  EXPECT_EQ(call("feedback_create", {{"kind", "feature"}, {"body", ""}, {"files", json::array(5, json::object{{"name", "x"}, {"bytesBase64", "!"}})}}),
            "请写正文");
  EXPECT_EQ(call("feedback_create", {{"kind", "bug"}, {"body", "x"}}), "请先到「账号」验证邮箱");
  EXPECT_TRUE(feedback_requests().empty());

  // A wrong shape of `files` is the bridge's own error.
  auto wrong = call("feedback_create", {{"kind", "bug"}, {"body", "x"}, {"files", json::array{"a"}}});
  EXPECT_NE(wrong.find("invalid args `files` for command `feedback_create`"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("struct FeedbackFileIn"), std::string::npos) << wrong;
  // An array is read as the fields in order, so one with a single element lacks the bytes and is
  // refused as a FeedbackFileIn.
  EXPECT_NE(call("feedback_reply", {{"id", "t1"}, {"body", "x"}, {"files", json::array{json::array{"a"}}}}).find(
                "struct FeedbackFileIn"),
            std::string::npos);
}

TEST_F(FeedbackService, ABaseWithTrailingSlashesReachesTheSamePaths) {
  sign_in();
  // Replaces the context from SetUp. Exactly one request recorded under "/feedback" shows that the
  // extra slashes do not end up in the path.
  account::set_context(std::make_shared<account::Context>(config(service.base_url() + "//")));
  EXPECT_EQ(call("feedback_inbox", {}), R"(ok:{"items":[],"unreadCount":0})");
  EXPECT_EQ(service.requests("/feedback").size(), 1u);
}

// No session is a plain false, but a damaged account file must surface as an error, or the caller
// could not tell the two apart.
TEST_F(FeedbackService, ReadyPassesOnAnUnreadableAccountFile) {
  write_account("{broken");
  EXPECT_EQ(call("feedback_ready", {}), "账号数据损坏");
}

TEST_F(FeedbackService, CreateSendsItsPartsInOrderWithTheBearerAndNoAccept) {
  sign_in();
  // Kind and body carry blanks that must be trimmed before sending. The files come in both
  // accepted shapes, an object, whose unknown key `mime` is ignored, and an array of name and
  // bytes.
  auto answer = call("feedback_create", {{"kind", " bug "},
                                         {"body", " 打不开 "},
                                         {"files", json::array{json::object{{"name", "s.jpg"}, {"bytesBase64", common::base64_encode(kPng)}, {"mime", "x"}},
                                                               json::array{"b.png", common::base64_encode(kPng)}}}});
  ASSERT_TRUE(answer.starts_with("ok:{\"id\":")) << answer;
  auto sent = service.requests("/feedback").back();
  EXPECT_EQ(sent.header("authorization"), "Bearer " + service.session_token);
  EXPECT_EQ(sent.header("accept"), "");
  // Two parallel lists in the order sent. A file is written as "name|type", so the PNG bytes named
  // s.jpg are expected as "s.png|image/png", and text parts must carry no content type.
  std::vector<std::string> names, values;
  for (const auto& p : sent.parts) {
    names.push_back(p.name);
    values.push_back(p.file_name ? *p.file_name + "|" + p.content_type.value_or("") : p.value);
    if (!p.file_name) EXPECT_FALSE(p.content_type) << p.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "title", "body", "appVersion", "os", "images", "images"}));
  EXPECT_EQ(values, (std::vector<std::string>{"bug", "", "打不开", app::version(), "linux", "s.png|image/png", "b.png|image/png"}));

  // A title of blanks is sent empty too; reading a thread asks for JSON, with the trimmed id.
  std::string id(json::parse(answer.substr(3)).at("id").as_string());
  call("feedback_create", {{"kind", "feature"}, {"title", "   "}, {"body", "x"}});
  // Index 1 is the title, by the order of parts checked above.
  EXPECT_EQ(service.requests("/feedback").back().parts.at(1).value, "");
  EXPECT_TRUE(call("feedback_thread", {{"id", "  " + id + " "}}).starts_with("ok:{"));
  auto read = service.requests("/feedback/" + id).back();
  EXPECT_EQ(read.header("accept"), "application/json");
  EXPECT_EQ(read.header("authorization"), "Bearer " + service.session_token);
  EXPECT_TRUE(call("feedback_mark_seen", {{"id", id}}).starts_with("ok:"));
  EXPECT_EQ(service.requests("/feedback/" + id + "/seen").back().header("accept"), "application/json");

  // The inbox with a session; a reply to a closed thread is refused by the service's 409.
  EXPECT_TRUE(call("feedback_inbox", {}).starts_with(R"(ok:{"items":[)"));
  service.close_thread(id);
  EXPECT_EQ(call("feedback_reply", {{"id", id}, {"body", "还在"}}), "这条已经关闭，请新开一条");
}

// Repeats the answer rules over real HTTP: each row replaces the fake reply for the same path, so
// the rows can share one id.
TEST_F(FeedbackService, AnswersOfTheServiceReachTheCaller) {
  sign_in();
  struct Case {
    fakes::Response response;
    const char* expected;
  };
  auto plain = [](int status, std::string body) {
    fakes::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const Case cases[] = {
      {plain(200, ""), "ok:{}"},
      {plain(200, "<html>"), "暂时发不出去，稍后再试"},
      {plain(400, R"({"error":" 太频繁 "})"), "太频繁"},
      {plain(500, R"({"error":"维护中"})"), "维护中"},
      {plain(401, "{}"), "请重新验证邮箱"},
      {plain(409, ""), "这条已经关闭，请新开一条"},
      {plain(500, "{}"), "暂时发不出去，稍后再试"},
  };
  for (const auto& c : cases) {
    service.on("GET", "/feedback/t1", c.response);
    EXPECT_EQ(call("feedback_thread", {{"id", "t1"}}), c.expected);
  }
  // A connection dropped without a reply gets the same wording as an unreadable one.
  service.on("GET", "/feedback/t1", fakes::Response{.drop = true});
  EXPECT_EQ(call("feedback_thread", {{"id", "t1"}}), "暂时发不出去，稍后再试");
}

TEST(ContentSecurityPolicy, ImagesOfAnHttpServiceAreAllowedByItsOrigin) {
  struct Case {
    const char* base;
    // Ends with the semicolon that closes the directive, so an unexpected extra origin would also
    // fail the search.
    const char* img_src_tail;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/", "https: http://127.0.0.1:8123;"},
      {" http://svc.local:9/api ", "https: http://svc.local:9;"},
      {"https://svc.example.com", "https:;"},
      {"", "https:;"},
  };
  for (const auto& c : cases) {
    setenv("QUILLOMER_TEST_SERVICE_BASE_URL", c.base, 1);
    std::string csp = app::content_security_policy();
    EXPECT_NE(csp.find(std::string("img-src 'self' asset: http://asset.localhost data: blob: ") + c.img_src_tail),
              std::string::npos)
        << csp;
  }
  // The variable belongs to the whole process, so it is removed again before other tests run.
  unsetenv("QUILLOMER_TEST_SERVICE_BASE_URL");
}

}  // namespace
