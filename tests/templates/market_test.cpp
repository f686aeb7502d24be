/*
 * Runs the template market commands against a fake product service and compares each answer as one
 * string, "ok:" plus JSON or the error text the user sees. The Market fixture installs an account
 * context that points at the service; sign_in adds a session, and market_requests shows what was
 * really sent. Submissions are checked by unpacking the posted archive with Python, downloads by
 * serving archives that a Python script builds once for the suite. A context has to be installed
 * before a command is called, and a changed config takes effect through use().
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <set>

#include "../account/account_support.hpp"
#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "fakes/http_server.hpp"
#include "templates/hostile_archives.hpp"
#include "templates/market.hpp"

namespace {
namespace json = boost::json;

// Text, not a number, because sign_in pastes it into the account JSON as it stands.
constexpr const char* kValidUntil = "4102444800000";

// A file that cannot be opened reads as "", so a comparison with non-empty content also proves
// that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the parent folders and replaces an existing file. The stream is a temporary, so the
// bytes are flushed and the file closed when the statement ends.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(TemplateIds, OnlyLettersDigitsHyphenUnderscore) {
  // An id becomes part of a request path and the name of an inbox folder, so separators, dots and
  // spaces are refused, and so are letters outside ASCII.
  const std::pair<const char*, bool> cases[] = {
      {"aZ09-_", true}, {"", false}, {"a b", false}, {"a/b", false}, {"a.b", false}, {"模板", false}, {" a", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(templates::check_template_id(id).has_value(), ok) << id;
}

TEST(TemplateWording, NetworkErrors) {
  using K = common::HttpError::Kind;
  EXPECT_EQ(templates::template_network_error({K::Timeout, "", {}}), "模板市场长时间没有响应");
  EXPECT_EQ(templates::template_network_error({K::Connect, "", {}}), "连不上模板市场");
  EXPECT_EQ(templates::template_network_error({K::Other, "", {}}), "暂时连不上模板市场");
  // A cancelled request has no wording of its own and shares the general one.
  EXPECT_EQ(templates::template_network_error({K::Cancelled, "", {}}), "暂时连不上模板市场");
}

class Market : public accounttest::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Needs the base SetUp before it, which prepares the service and the store that the context
    // and sign_in rely on.
    use(config(service.base_url()));
  }
  void TearDown() override {
    // The commands read the context from a global, so it is cleared before the base fixture takes
    // down what it refers to.
    account::set_context(nullptr);
    AccountTest::TearDown();
  }
  void use(account::Config c) {
    // A new context each time: a test that needs another address or time-out builds a config and
    // calls this again, and the commands that follow see the new one.
    ctx = std::make_shared<account::Context>(std::move(c));
    account::set_context(ctx);
  }
  // A session lives in three places that have to agree: the account record with its expiry, the
  // token in the credential store, and the service's own list of granted tokens. Calling it again
  // overwrites the record, which is how a test moves from an expired session to a valid one.
  void sign_in(const char* expires_at = kValidUntil) {
    write_account(std::string(R"({"version":1,"nickname":"","email":"me@x.cn","emailVerifiedAt":5,"sessionExpiresAt":)") +
                  expires_at + "}");
    ASSERT_TRUE(store->set(platform::kCredentialService, "account-session", service.session_token));
    service.grant(service.session_token);
  }
  std::string call(std::string_view name, json::object args = {}) {
    // The table is the same for all tests and is built on the first call; the context is looked up
    // apart from it, so tests can still swap that.
    static const bridge::CommandTable table = [] {
      bridge::CommandTable t;
      templates::register_commands(t);
      return t;
    }();
    bridge::Dispatcher d(table, common::runtime());
    auto a = bridge::call(d, name, std::move(args));
    return a ? "ok:" + json::serialize(*a) : a.error();
  }
  // Requests that reached the market (the trusted clock's probes left out).
  std::vector<fakes::ServiceRequest> market_requests() {
    std::vector<fakes::ServiceRequest> out;
    // Probes may come at any point between two commands. Leaving them out lets a test take back()
    // as the request of the command it just called, and compare counts before and after.
    for (auto& r : service.requests())
      if (r.method != "HEAD" && r.path != "/auth/session/touch") out.push_back(r);
    return out;
  }
  std::shared_ptr<account::Context> ctx;
};

TEST_F(Market, FailedAnswersAreWorded) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* expected;
  };
  // The service's own text is shown, trimmed, when it reads like a sentence for the user. Blank
  // text, or text that gives away an address or a transport error, is replaced by a general
  // wording chosen by status: 401 asks for a new sign-in, 403 does not. Address and host are found
  // in any case, but the path is matched exactly, so "/TEMPLATES/ missing" is shown as it came.
  const Case cases[] = {
      {"plain sentence", 500, R"({"error":"  模板已下架 \n"})", "模板已下架"},
      {"blank text", 500, R"({"error":"   "})", "模板服务暂时不可用"},
      {"web address in capitals", 502, R"({"error":"upstream HTTPS://cdn.example failed"})", "模板服务暂时不可用"},
      {"local host in mixed case", 500, R"({"error":"LocalHost refused"})", "模板服务暂时不可用"},
      {"loopback address", 500, R"({"error":"dial 127.0.0.1:9"})", "模板服务暂时不可用"},
      {"sending failure", 500, R"({"error":"Error sending request"})", "模板服务暂时不可用"},
      {"templates path", 404, R"({"error":"/templates/x missing"})", "模板服务暂时不可用"},
      {"templates path in capitals", 404, R"({"error":"/TEMPLATES/ missing"})", "/TEMPLATES/ missing"},
      {"401 with HTML", 401, "<html>login</html>", "请重新验证邮箱"},
      {"401 with its own text", 401, R"({"error":"账号已停用"})", "账号已停用"},
      {"403 with HTML", 403, "<html>forbidden</html>", "模板服务暂时不可用"},
      {"error not a string", 500, R"({"error":{"m":"x"}})", "模板服务暂时不可用"},
  };
  for (const auto& c : cases) {
    service.on("GET", "/templates/market", fakes::json_response(c.status, c.body));
    EXPECT_EQ(call("template_market_list"), c.expected) << c.name;
  }
}

TEST_F(Market, TransportFailuresAreWorded) {
  unsigned short closed;
  {
    fakes::HttpServer gone([](const fakes::Request&) { return fakes::Response{}; });
    // The port is taken from a server that is destroyed at the end of this block, so nothing
    // listens there and the connection is refused.
    closed = gone.port();
  }
  use(config("http://127.0.0.1:" + std::to_string(closed)));
  EXPECT_EQ(call("template_market_list"), "连不上模板市场");

  auto slow = config(service.base_url());
  // Short enough to keep the test quick; the hanging answer below never comes, so this limit is
  // what ends the request.
  slow.market_timeout = std::chrono::milliseconds(300);
  use(std::move(slow));
  fakes::Response hang;
  hang.hang = true;
  service.on("GET", "/templates/market", hang);
  EXPECT_EQ(call("template_market_list"), "模板市场长时间没有响应");

  use(config(""));  // local mode: the bare path is no address
  EXPECT_EQ(call("template_market_list"), "暂时连不上模板市场");
}

// An answer whose head came but whose body broke off or stalled counts as one with an empty
// body: the status decides, as it would with no body at all.
TEST_F(Market, AnswersWhoseBodyCannotBeRead) {
  sign_in();
  auto slow = config(service.base_url());
  // Has to run out for the stalled case. It applies to the other cases as well, so it also has to
  // leave time for an ordinary answer.
  slow.market_timeout = std::chrono::milliseconds(600);
  use(std::move(slow));
  using After = fakes::Response::After;
  struct Case {
    const char* name;
    const char* command;
    const char* path;
    int status;
    After after;
    const char* expected;
  };
  // With the body counted as empty, 200 gives "{}", 503 the general wording and 401 the request to
  // sign in again. The 401 case uses the submissions command, which needs the session set up
  // above.
  const Case cases[] = {
      {"2xx cut short", "template_market_list", "/templates/market", 200, After::Cut, "ok:{}"},
      {"2xx stalled past the time-out", "template_market_list", "/templates/market", 200, After::Stall, "ok:{}"},
      {"5xx cut short", "template_market_list", "/templates/market", 503, After::Cut, "模板服务暂时不可用"},
      {"401 cut short", "template_my_submissions", "/templates/submissions", 401, After::Cut, "请重新验证邮箱"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.on("GET", c.path, fakes::json_broken_off(c.status, c.after));
    EXPECT_EQ(call(c.command), c.expected);
  }

  // A submission answered 2xx with a broken body cannot be read as the service's answer.
  service.on("POST", "/templates/submissions", fakes::json_broken_off(201, After::Cut));
  EXPECT_EQ(call("template_submit", {{"pack", json::object{{"name", "p"}}}, {"files", json::array()}, {"name", "名"}, {"summary", "说明"}}),
            "模板服务返回无法解析");
  // A failed submission without a usable text has its own wording, different from the one the list
  // command gives for a 5xx.
  service.on("POST", "/templates/submissions", fakes::json_broken_off(500, After::Cut));
  EXPECT_EQ(call("template_submit", {{"pack", json::object{{"name", "p"}}}, {"files", json::array()}, {"name", "名"}, {"summary", "说明"}}),
            "送审失败");

  // A pack whose archive breaks off is no pack.
  service.on("GET", "/templates/market/m-9",
             fakes::json_response(200, R"({"packUrl":")" + service.base_url() + R"(/packs/cut"})"));
  // The item's answer is whole and names this address; it is the second request, for the archive,
  // that breaks off.
  service.on("GET", "/packs/cut", fakes::json_broken_off(200, After::Cut));
  EXPECT_EQ(call("template_market_download", {{"id", "m-9"}}), "下载模板失败");
}

TEST_F(Market, SuccessfulBodies) {
  sign_in();
  struct Case {
    const char* body;
    const char* list;    // every market request
    const char* submit;  // the submission, which needs a JSON answer
  };
  // Blank bodies count as "{}" for the list but not for a submission. Any valid JSON is passed on
  // as it is, even null, and text that is not JSON is an error for both.
  const Case cases[] = {
      {"", "ok:{}", "模板服务返回无法解析"},
      {" \n\t ", "ok:{}", "模板服务返回无法解析"},
      {"null", "ok:null", "ok:null"},
      {"[]", "ok:[]", "ok:[]"},
      {"<html>", "模板服务返回无法解析", "模板服务返回无法解析"},
      {R"({"items":[],"nextCursor":null})", R"(ok:{"items":[],"nextCursor":null})", R"(ok:{"items":[],"nextCursor":null})"},
  };
  for (const auto& c : cases) {
    service.on("GET", "/templates/market", fakes::json_response(200, c.body));
    service.on("POST", "/templates/submissions", fakes::json_response(200, c.body));
    EXPECT_EQ(call("template_market_list"), c.list) << c.body;
    // Name and summary have to be non-blank, or the command would refuse before it sends anything
    // and the body under test would never be read.
    json::object args{{"pack", json::object{{"name", "p"}}}, {"files", json::array()}, {"name", "p"}, {"summary", "s"}};
    EXPECT_EQ(call("template_submit", args), c.submit) << c.body;
  }
}

TEST_F(Market, ListQueries) {
  struct Case {
    std::optional<std::string> cursor, q;
    const char* target;
  };
  // Both values are trimmed, and a blank one is left out together with its name. The query is
  // percent-encoded as UTF-8: a space becomes %20, not "+", a real "+" becomes %2B, and "~" and
  // "." stay. The cursor comes before q.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/templates/market"},
      {" ", "\t ", "/templates/market"},
      {std::nullopt, "中文 字", "/templates/market?q=%E4%B8%AD%E6%96%87%20%E5%AD%97"},
      {"c2", " a~b.c ", "/templates/market?cursor=c2&q=a~b.c"},
      {std::nullopt, "a+b&c/d", "/templates/market?q=a%2Bb%26c%2Fd"},
  };
  for (const auto& c : cases) {
    json::object args;
    if (c.cursor) args["cursor"] = *c.cursor;
    if (c.q) args["q"] = *c.q;
    ASSERT_EQ(call("template_market_list", args), R"(ok:{"items":[],"nextCursor":null})");
    auto sent = market_requests().back();
    EXPECT_EQ(sent.query.empty() ? sent.path : sent.path + "?" + sent.query, c.target);
  }
  // An explicit null counts as an argument that was not given.
  EXPECT_EQ(call("template_market_list", {{"cursor", nullptr}, {"q", nullptr}}), R"(ok:{"items":[],"nextCursor":null})");
  EXPECT_EQ(market_requests().back().query, "");
}

TEST_F(Market, AuthorizationOfEachCommand) {
  fakes::ProductService::MarketPack pack;
  pack.id = "m1";
  pack.name = "套装";
  service.add_market_pack(pack);
  // The withdraw case further down needs a pending submission under this id.
  service.add_submission({"sub-9", "旧投稿", "s", "pending", "", ""});

  // Without a session: the item goes out bare, the session commands send nothing.
  EXPECT_TRUE(call("template_market_get", {{"id", "m1"}}).starts_with("ok:"));
  EXPECT_EQ(market_requests().back().header("authorization"), "");
  EXPECT_EQ(call("template_session"), R"(ok:{"ok":false})");

  sign_in("5");  // expired long before the trusted time
  // The touch request is refused too, so the expired session cannot be renewed. It is not counted
  // below, because market_requests leaves it out.
  service.on("POST", "/auth/session/touch", fakes::json_response(401, "{}"));
  const std::size_t before = market_requests().size();
  for (const char* command : {"template_market_like", "template_market_unlike", "template_withdraw"})
    EXPECT_EQ(call(command, {{"id", "m1"}}), "请重新验证邮箱") << command;
  EXPECT_EQ(call("template_my_submissions"), "请重新验证邮箱");
  // These commands check the session first and give up locally. Reading an item does not depend on
  // a session, so it still works and simply goes out without the header.
  EXPECT_EQ(market_requests().size(), before) << "an expired session sends nothing";
  EXPECT_TRUE(call("template_market_get", {{"id", "m1"}}).starts_with("ok:"));
  EXPECT_EQ(market_requests().back().header("authorization"), "");

  sign_in();
  const std::string bearer = "Bearer " + service.session_token;
  struct Case {
    const char* command;
    json::object args;
    const char* path;
    bool with_bearer;
  };
  // The list and the install count go out without the session even when there is one. The order
  // matters: the like is taken back by the unlike that follows it.
  const Case cases[] = {
      {"template_market_list", {}, "/templates/market", false},
      {"template_market_get", {{"id", "m1"}}, "/templates/market/m1", true},
      {"template_market_like", {{"id", "m1"}}, "/templates/market/m1/like", true},
      {"template_market_unlike", {{"id", "m1"}}, "/templates/market/m1/like", true},
      {"template_market_installed", {{"id", "m1"}}, "/templates/market/m1/install", false},
      {"template_my_submissions", {}, "/templates/submissions", true},
      {"template_withdraw", {{"id", "sub-9"}}, "/templates/submissions/sub-9/withdraw", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.command, c.args).starts_with("ok:")) << c.command;
    auto sent = market_requests().back();
    EXPECT_EQ(sent.path, c.path) << c.command;
    EXPECT_EQ(sent.header("authorization"), c.with_bearer ? bearer : "") << c.command;
  }
  EXPECT_EQ(call("template_session"), R"(ok:{"ok":true})");
  // The table's like and unlike cancelled each other out, so this new like brings the count to 1.
  EXPECT_EQ(call("template_market_like", {{"id", "m1"}}), R"(ok:{"likeCount":1,"liked":true})");
}

TEST_F(Market, ABadIdSendsNothing) {
  // Signed in, so that a refusal can only come from the id and not from the lack of a session.
  sign_in();
  const std::size_t before = service.requests().size();
  for (const char* command : {"template_market_get", "template_market_like", "template_market_unlike",
                              "template_market_installed", "template_withdraw", "template_market_download"})
    for (const char* id : {"", "a/b", "a.b", "模板", "a b"})
      EXPECT_EQ(call(command, {{"id", id}}), "编号无效") << command << " " << id;
  // Counts all requests, not just the market's: the id is checked before even a clock probe or a
  // session touch goes out.
  EXPECT_EQ(service.requests().size(), before);
}

// ---- submission --------------------------------------------------------------------------------

// What Python's zipfile reads in an archive, as JSON.
json::value inspect_zip(const std::filesystem::path& dir, const std::string& bytes) {
  // Archive, script and result share this folder, and write_file creates it if needed. A later
  // call with the same folder overwrites them.
  write_file(dir / "in.zip", bytes);
  write_file(dir / "inspect.py", R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    out.append({"name": i.filename, "madeBy": i.create_version | (i.create_system << 8),
                "attr": i.external_attr, "date": list(i.date_time), "method": i.compress_type,
                "extra": len(i.extra), "text": z.read(i).decode("utf-8", "replace") if i.filename == "pack.json" else "",
                "size": i.file_size})
print(json.dumps(out))
)PY");
  // Needs python3 on the PATH. The shell writes the JSON into a file, since std::system gives back
  // the exit status and no output.
  const std::string cmd = "python3 " + (dir / "inspect.py").string() + " " + (dir / "in.zip").string() + " > " +
                          (dir / "out.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return json::parse(read_file(dir / "out.json"));
}

TEST_F(Market, SubmissionArchiveAndParts) {
  sign_in();
  const auto files_dir = data_dir() / "template-files";
  write_file(files_dir / "a.png", "png-bytes");
  write_file(files_dir / "b.bin", std::string(5000, 'b'));
  // The members are out of alphabetical order on purpose, z before a and name before id, so that
  // the sorted pack.json below differs from the input.
  const json::value pack = json::parse(
      R"({"name":"我的","id":"tpk-1","inputs":[{"id":"in-1","z":1,"a":2}],"assets":[{"id":"a1","path":"assets/a1.png"}]})");
  // The first path has spaces around it and must be trimmed before the file is opened. The second
  // zipPath lies outside assets/, so that entry is named after the file's id: "other/b.bin"
  // becomes "assets/a2".
  json::array files{json::object{{"id", "a1"}, {"path", "  " + (files_dir / "a.png").string() + " "}, {"zipPath", "assets/a1.png"}},
                    json::object{{"id", "a2"}, {"path", (files_dir / "b.bin").string()}, {"zipPath", "other/b.bin"}}};
  ASSERT_EQ(call("template_submit", {{"pack", pack}, {"files", files}, {"name", " 名 "}, {"summary", " 说明 "}}),
            R"(ok:{"submissionId":"sub-1","status":"pending"})");

  auto sent = service.requests("/templates/submissions").back();
  EXPECT_EQ(sent.header("authorization"), "Bearer " + service.session_token);
  // Exactly the archive, the name and the summary, in this order; both texts arrive trimmed.
  ASSERT_EQ(sent.parts.size(), 3u);
  EXPECT_EQ(sent.parts[0].name, "pack");
  EXPECT_EQ(sent.parts[0].file_name.value_or(""), "pack.zip");
  EXPECT_EQ(sent.parts[0].content_type.value_or(""), "application/zip");
  EXPECT_EQ(sent.parts[1].name, "name");
  EXPECT_EQ(sent.parts[1].value, "名");
  EXPECT_EQ(sent.parts[2].name, "summary");
  EXPECT_EQ(sent.parts[2].value, "说明");

  auto entries = inspect_zip(root() / "zip", sent.parts[0].value).as_array();
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"pack.json", "assets/a1.png", "assets/a2"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = entries[i].as_object();
    EXPECT_EQ(e.at("name").as_string(), names[i]);
    // High byte 3 is Unix, low byte 0x14 is 20, which stands for ZIP version 2.0. The host system
    // matters because it tells a reader to take the attributes below as Unix modes.
    EXPECT_EQ(e.at("madeBy").to_number<int>(), 0x0314);
    // The upper 16 bits are the Unix mode: 0x81A4 is octal 100644, a regular file that its owner
    // can write and others can read.
    EXPECT_EQ(e.at("attr").to_number<std::uint64_t>(), 0x81A40000u);
    // The earliest date a ZIP entry can hold. A fixed date keeps the time of packing, and of the
    // source files, out of the archive.
    EXPECT_EQ(json::serialize(e.at("date")), "[1980,1,1,0,0,0]");
    // 8 is deflate.
    EXPECT_EQ(e.at("method").to_number<int>(), 8);
    EXPECT_EQ(e.at("extra").to_number<int>(), 0) << "no ZIP64 or other extra fields";
  }
  // Keys are sorted at each depth, also inside the inputs array, while the array elements keep
  // their order.
  EXPECT_EQ(entries[0].at("text").as_string(),
            R"({"assets":[{"id":"a1","path":"assets/a1.png"}],"id":"tpk-1","inputs":[{"a":2,"id":"in-1","z":1}],"name":"我的"})");
  EXPECT_EQ(entries[2].at("size").to_number<int>(), 5000);
}

TEST_F(Market, SubmissionLimits) {
  sign_in();
  const auto dir = root() / "limits";
  // Exactly the limit and one byte more, so a change from "greater" to "greater or equal" in the
  // size check shows up here.
  write_file(dir / "max.bin", std::string(templates::kMaxEntryBytes, '\0'));
  write_file(dir / "over.bin", std::string(templates::kMaxEntryBytes + 1, '\0'));
  write_file(dir / "small.png", "x");
  auto file = [&](const char* id, const char* name) { return templates::ExportFile{id, (dir / name).string(), std::string("assets/") + id}; };
  const json::value pack = json::object{{"name", "p"}};

  // Calls the packer directly, without session or service, to reach each limit by itself. The
  // message is read only on failure, as error() needs a result that holds one.
  auto max = templates::build_pack_zip(pack, {file("a1", "max.bin")}, dir);
  EXPECT_TRUE(max.has_value()) << max.error();
  EXPECT_EQ(templates::build_pack_zip(pack, {file("a1", "over.bin")}, dir).error(), "单个文件不能超过 20MB");
  // The message names the id of the file that could not be found, not the first one and not its
  // path.
  EXPECT_EQ(templates::build_pack_zip(pack, {file("a1", "small.png"), file("a7", "missing.png")}, dir).error(), "缺少素材 a7");
  // A folder is no file, so it is reported like one that does not exist.
  EXPECT_EQ(templates::build_pack_zip(pack, {templates::ExportFile{"a8", dir.string(), "assets/a8"}}, dir).error(), "缺少素材 a8");
  std::vector<templates::ExportFile> forty;
  // All forty entries read the same small file under different ids, since the limit counts entries
  // and not distinct sources.
  for (int i = 0; i < 40; ++i) forty.push_back({"a" + std::to_string(i), (dir / "small.png").string(), "assets/a" + std::to_string(i)});
  EXPECT_TRUE(templates::build_pack_zip(pack, forty, dir).has_value());
  forty.push_back(file("a99", "small.png"));
  EXPECT_EQ(templates::build_pack_zip(pack, forty, dir).error(), "素材不能超过 40 个");

  json::array none;
  EXPECT_EQ(call("template_submit", {{"pack", pack}, {"files", none}, {"name", " "}, {"summary", "s"}}), "先写名称");
  EXPECT_EQ(call("template_submit", {{"pack", pack}, {"files", none}, {"name", "n"}, {"summary", "\t"}}), "先补说明");
  // The body is not JSON, so there is no text to show and the submission's own wording is used.
  service.on("POST", "/templates/submissions", fakes::json_response(500, "oops"));
  EXPECT_EQ(call("template_submit", {{"pack", pack}, {"files", none}, {"name", "n"}, {"summary", "s"}}), "送审失败");
  // Comes last because it replaces the valid session that the calls above depend on.
  sign_in("5");
  EXPECT_EQ(call("template_submit", {{"pack", pack}, {"files", none}, {"name", "n"}, {"summary", "s"}}), "请重新验证邮箱");
}

// A submission goes out once: when the service closes the connection kept from the request
// before without answering, it is not sent again behind the user's back.
TEST_F(Market, ASubmissionIsPostedOnce) {
  sign_in();
  ASSERT_TRUE(call("template_market_list").starts_with("ok:"));  // leaves a connection open
  fakes::Response drop;
  // The connection is closed without an answer. An HTTP client may take that for a stale kept
  // connection and send again, which would submit the template twice.
  drop.drop = true;
  service.on("POST", "/templates/submissions", drop);
  const json::value pack = json::object{{"name", "p"}};
  EXPECT_EQ(call("template_submit", {{"pack", pack}, {"files", json::array()}, {"name", "n"}, {"summary", "s"}}),
            "暂时连不上模板市场");
  EXPECT_EQ(service.requests("/templates/submissions").size(), 1u);
}

// The page names the files of a submission; only those in the template folder are read.
TEST_F(Market, SubmissionReadsOnlyTheTemplateFolder) {
  sign_in();
  const auto inside = data_dir() / "template-files";
  write_file(inside / "ok.png", "ok");
  write_file(inside / "sub" / "deep.png", "deep");
  write_file(data_dir() / "secret.txt", "secret");
  // Begins with the same characters as the allowed folder. A comparison of plain strings would let
  // it through; one by path component does not.
  write_file(data_dir() / "template-files-x" / "near.png", "near");
  write_file(root() / "home.png", "home");
  // Two links in opposite directions. The file a link leads to decides, not the place of the link:
  // this one points out of the folder and is refused, the next one points into it and is read.
  std::filesystem::create_symlink(root() / "home.png", inside / "link.png");
  std::filesystem::create_symlink(inside / "ok.png", root() / "into.png");
  struct Case {
    std::string path;
    bool read;
  };
  // Besides files elsewhere, a path that climbs out with "..", a relative path and the folder
  // itself are refused.
  const Case cases[] = {
      {(inside / "ok.png").string(), true},
      {(inside / "sub" / "deep.png").string(), true},
      {(root() / "into.png").string(), true},  // a link from elsewhere to a file of the folder
      {(data_dir() / "secret.txt").string(), false},
      {(inside / ".." / "secret.txt").string(), false},
      {(data_dir() / "template-files-x" / "near.png").string(), false},
      {(inside / "link.png").string(), false},  // a link in the folder that leads out
      {(root() / "home.png").string(), false},
      {"/etc/passwd", false},
      {"template-files/ok.png", false},
      {inside.string(), false},
  };
  const json::value pack = json::object{{"name", "p"}};
  for (const auto& c : cases) {
    const std::size_t before = service.requests("/templates/submissions").size();
    json::array files{json::object{{"id", "a1"}, {"path", c.path}, {"zipPath", "assets/a1"}}};
    const std::string got = call("template_submit", {{"pack", pack}, {"files", files}, {"name", "n"}, {"summary", "s"}});
    // A refused path gets the same message as a file that does not exist, so the answer does not
    // tell the page whether there is something at that path.
    EXPECT_EQ(got.starts_with("ok:") ? "ok" : got, c.read ? "ok" : "缺少素材 a1") << c.path;
    // One bad file stops the whole submission before anything is posted.
    EXPECT_EQ(service.requests("/templates/submissions").size(), before + (c.read ? 1 : 0)) << c.path;
  }
}

// ---- download ----------------------------------------------------------------------------------

class MarketDownload : public Market {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that go on at the same time from sharing, or deleting, each
    // other's archives.
    archives_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                          ("quillomer-market-archives-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*archives_);
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before python3 reads it.
    std::ofstream(*archives_ / "make.py") << kHostileArchivesScript;
    const std::string cmd = "python3 " + (*archives_ / "make.py").string() + " " + archives_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*archives_);
    delete archives_;
  }
  // The archive is named without ".zip" and read whole into the fake service. The id also serves
  // as the pack's name.
  void publish(const std::string& id, const std::string& archive, std::vector<std::string> tags = {}) {
    fakes::ProductService::MarketPack p;
    p.id = id;
    p.name = id;
    p.archive = read_file(*archives_ / (archive + ".zip"));
    p.tags = std::move(tags);
    service.add_market_pack(std::move(p));
  }
  // Every regular file under the test's root, outside the given inbox.
  std::set<std::string> files_outside(const std::filesystem::path& inbox) {
    std::set<std::string> out;
    // The "/" at the end keeps the inbox of "m-1" from also covering a folder such as "m-10".
    for (auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (!e.is_directory() && !e.path().string().starts_with(inbox.string() + "/")) out.insert(e.path().string());
    return out;
  }
  std::filesystem::path inbox(const std::string& id) { return data_dir() / "template-inbox" / id; }
  static inline std::filesystem::path* archives_ = nullptr;
};

// Every hostile archive is refused whole: the answer names why, and neither a staging folder nor
// the id's inbox folder is left; nothing ever lands outside the inbox.
TEST_F(MarketDownload, HostileArchives) {
  struct Case {
    const char* archive;
    const char* expected;  // the error, or "ok"
  };
  // Both "dotdot" and "backslash" climb out with "..", since a backslash counts as a separator. In
  // "lying", a 20 MiB + 1 entry claims 100 bytes, and the real output decides. "exact" has
  // 83886080 bytes and "over" one more. The pack.json of "packjson_max" is exactly 1 MiB: 9 +
  // 1048565 + 2 bytes. "pack_null" passes because null is valid JSON.
  const Case cases[] = {
      {"dotdot", "压缩包路径不对"},        {"abs", "压缩包路径不对"},
      {"backslash", "压缩包路径不对"},     {"drive", "ok"},
      {"symlink", "ok"},                   {"encrypted", "压缩包无效"},
      {"bzip2", "压缩包无效"},             {"method99", "压缩包无效"},
      {"lying", "单个文件不能超过 20MB"},  {"many", "压缩包无效"},
      {"bomb", "压缩包无效"},              {"overlap", "压缩包无效"},
      {"truncated", "压缩包无效"},
      {"duplicate", "ok"},                 {"hugestring", "压缩包无效"},
      {"packjson_max", "ok"},              {"pack_null", "ok"},
      {"exact", "ok"},                     {"over", "压缩包不能超过 80MB"},
      {"nopack", "缺少 pack.json"},        {"badpack", "pack.json 不是合法 JSON"},
      {"notzip", "压缩包无效"},
      {"longname", "写临时文件失败: File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    publish(c.archive, c.archive);
    // Taken anew for each case, as the inboxes of accepted archives stay on disk and belong to the
    // picture the next case starts from.
    const auto before = files_outside(inbox(c.archive));
    const std::string got = call("template_market_download", {{"id", c.archive}});
    const bool ok = got.starts_with("ok:");
    EXPECT_EQ(ok ? "ok" : got, c.expected) << c.archive;
    EXPECT_EQ(files_outside(inbox(c.archive)), before) << c.archive << ": nothing lands outside the inbox";
    EXPECT_EQ(std::filesystem::exists(inbox(c.archive)), ok) << c.archive << ": a refusal leaves no folder";
    // This iterator throws if its folder does not exist, so template-inbox itself has to be there
    // even after the first case, a refusal.
    for (auto& e : std::filesystem::directory_iterator(data_dir() / "template-inbox"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << c.archive << ": " << e.path();
    // is_regular_file follows links, so a link to a plain file would pass it; the second check
    // rules that out.
    if (ok)
      for (auto& e : std::filesystem::directory_iterator(inbox(c.archive)))
        EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
  }
  // The archive marks this entry as a symbolic link whose content is its target. The content is
  // written out as text and no link is made.
  EXPECT_EQ(read_file(inbox("symlink") / "assets_link"), "/etc/passwd") << "a link entry is a plain file";
  // Two entries with one name are written in archive order, and the later one stays.
  EXPECT_EQ(read_file(inbox("duplicate") / "assets_a.png"), "second");
  // The "drive" archive is accepted, but its entry "C:/x" must not turn into a folder.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "C:"));
}

// What an unpacking puts on disk before it refuses stays within the bounds: entries, and the bytes
// that really came out of the archive, whatever its headers claim.
TEST_F(MarketDownload, RefusalsWriteNoMoreThanTheBounds) {
  struct Case {
    const char* archive;
    std::uint64_t max_entries, max_bytes;
  };
  // (The other bombs of the table above are refused the same way; one of each shape is enough.)
  const Case cases[] = {
      {"overlap_nopack", 8, templates::kMaxUnpackedBytes},
      {"lying", 0, 0},
      {"hugestring", 0, 0},
      {"many", 0, 0},
  };
  for (const auto& c : cases) {
    const auto dir = root() / "unpack" / c.archive;
    std::filesystem::create_directories(dir);
    templates::UnpackTally tally;
    // Called directly, because the download command clears its folder after a refusal and would
    // leave nothing to measure.
    auto r = templates::unpack_market_archive(read_file(*archives_ / (std::string(c.archive) + ".zip")), dir, &tally);
    EXPECT_FALSE(r) << c.archive;
    EXPECT_LE(tally.entries_made, c.max_entries) << c.archive;
    EXPECT_LE(tally.bytes_written, c.max_bytes) << c.archive;
    std::uint64_t on_disk = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) on_disk += e.file_size();
    // Compares the tally with the files themselves; without this, a counter that missed some
    // writes would pass the bounds above.
    EXPECT_EQ(on_disk, tally.bytes_written) << c.archive;
  }
}

// A crash during a download leaves its staging folder; the next start removes it and nothing else.
TEST_F(MarketDownload, StartRemovesStagingLeftBehind) {
  // The ".staging-" prefix tells a half-finished folder from a finished download, which is named
  // by its id alone.
  write_file(data_dir() / "template-inbox" / ".staging-abc123" / "assets_a.png", "half");
  write_file(data_dir() / "template-inbox" / "m-1" / "assets_b.png", "kept");
  templates::remove_staging_left_behind();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "template-inbox" / ".staging-abc123"));
  EXPECT_EQ(read_file(data_dir() / "template-inbox" / "m-1" / "assets_b.png"), "kept");
}

TEST_F(MarketDownload, FilesTagsAndASecondDownload) {
  // In this archive "assets/a_b.png" and "assets/a/b.png" both become the file "assets_a_b.png",
  // because "/" turns into "_" in the flat inbox folder.
  publish("m-1", "collision", {"  风景 ", "", "人像"});
  fakes::ProductService::MarketPack odd;
  // Stands for a file of an earlier download under the same id.
  write_file(inbox("m-1") / "stale.png", "left over");
  const std::string got = call("template_market_download", {{"id", "m-1"}});
  ASSERT_TRUE(got.starts_with("ok:")) << got;
  const json::value answer = json::parse(got.substr(3));
  const std::string dir = inbox("m-1").string();
  // Each entry is listed under its own zipPath, even where two share one file on disk; that file
  // then holds the later entry, "second". The backslash in "assets\c.png" is given back as "/".
  EXPECT_EQ(json::serialize(answer.at("files")),
            json::serialize(json::array{json::object{{"zipPath", "assets/a_b.png"}, {"path", dir + "/assets_a_b.png"}},
                                        json::object{{"zipPath", "assets/a/b.png"}, {"path", dir + "/assets_a_b.png"}},
                                        json::object{{"zipPath", "assets/c.png"}, {"path", dir + "/assets_c.png"}}}));
  EXPECT_EQ(read_file(inbox("m-1") / "assets_a_b.png"), "second");
  EXPECT_EQ(json::serialize(answer.at("tags")), R"(["风景","人像"])");
  // The pack keeps the member order of the archive, name before assets, unlike a submission, which
  // sorts them.
  EXPECT_EQ(json::serialize(answer.at("pack")), R"({"name":"p","assets":[]})");
  EXPECT_FALSE(std::filesystem::exists(inbox("m-1") / "stale.png")) << "a download empties its folder first";
  const auto pack_get = service.requests("/packs/m-1").back();  // a copy: requests() answers a new list
  EXPECT_EQ(pack_get.header("authorization"), "");

  // An item without a pack address; a pack address that fails.
  service.on("GET", "/templates/market/m-2", fakes::json_response(200, R"({"packUrl":5})"));
  EXPECT_EQ(call("template_market_download", {{"id", "m-2"}}), "没有可下载的模板包");
  service.on("GET", "/templates/market/m-3",
             fakes::json_response(200, R"({"packUrl":")" + service.base_url() + R"(/packs/none"})"));
  EXPECT_EQ(call("template_market_download", {{"id", "m-3"}}), "下载模板失败");
  // The inbox folder is made only once the archive has arrived, so a failed download leaves no
  // empty folder behind.
  EXPECT_FALSE(std::filesystem::exists(inbox("m-3"))) << "nothing is written before the archive is in";
}

TEST(TemplateTags, OnlyNamedObjects) {
  // Bare strings, empty names and names that are not strings are skipped one by one without
  // spoiling the rest; the names that stay are trimmed and keep their order. If tags is no array,
  // the result is empty and not an error.
  const json::value item = json::parse(R"({"tags":[{"name":"  山水 "},"裸字",{"name":""},{"name":5},{"name":"人"}]})");
  EXPECT_EQ(templates::parse_template_tags(item), (std::vector<std::string>{"山水", "人"}));
  EXPECT_TRUE(templates::parse_template_tags(json::parse(R"({"tags":"x"})")).empty());
}

}  // namespace
