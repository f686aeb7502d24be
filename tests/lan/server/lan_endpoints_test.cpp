// The running service's HTTPS server: info and register through curl and the Python LocalSend
// peer, the peer table and its command, and how the server task reports its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "http_fixture.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/peer_table.hpp"
#include "lan/peers_known.hpp"
#include "lan/lan_fixture.hpp"
#include "lan/rig.hpp"

namespace {
namespace json = boost::json;
using lanhttp::curl;
using lantest::run;

// The answers are compared as strings, so key order and spacing matter here. Only the fingerprint
// differs between runs.
std::string own_info(const std::string& fingerprint) {
  return R"({"alias":"未命名","version":"2.0","deviceModel":"Quillomer","deviceType":"desktop","fingerprint":")" +
         fingerprint + R"(","port":53317,"protocol":"https","download":false})";
}

// Runs the service with its real HTTPS server. SetUp installs the hooks, start() issues lan_start
// and blocks until the listening hook fulfils the promise, and TearDown stops the service and
// waits for the server's end report before clearing the hooks.
class LanServerTest : public lantest::LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    lan::seams().run_server = lan::run_lan_server;
    // The hook shares ownership of the promise because it outlives this function. A promise can be
    // set only once, so a test that starts the server a second time must install a new hook first.
    auto listening = std::make_shared<std::promise<void>>();
    listening_ = listening->get_future();
    lan::lan_server_options().listening = [listening] { listening->set_value(); };
  }
  void TearDown() override {
    // Read before lan_stop, which ends the run the handle stands for.
    bool was_running = static_cast<bool>(lan::lan_handle());
    run(lan::lan_stop());
    // The end report arrives as an event, so wait for it before the options are reset. A test that
    // never saw the server listen skips the wait.
    if (was_running && listening_ready_) wait_events("lan://port-busy", busy_events_ + 1);
    lan::lan_server_options() = {};
    lan::route_seams() = {};
    LanTest::TearDown();
  }

  // Starts the service with its server and waits until it listens.
  void start() {
    auto info = call("lan_start", json::object{});
    ASSERT_TRUE(info) << info.error();
    // The identity comes from the command's reply, and own_info needs it for the expected answers.
    fingerprint = std::string(info->at("fingerprint").as_string());
    ASSERT_EQ(listening_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    listening_ready_ = true;
    // This handle belongs to the current run; after a restart it has to be fetched again.
    service = *lan::lan_handle();
  }

  // Polls every 10 ms until `count` events exist or the limit passes. It does not fail on a
  // timeout and may return fewer or more than asked, so callers check the size themselves.
  std::vector<json::value> wait_events(const std::string& name, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (events->named(name).size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return events->named(name);
  }

  std::vector<lan::LanPeer> peers() { return run(lan::snapshot_peers(service)); }

  // POSTs `body` to register with curl; `type` is the Content-Type header ("" sends none).
  lanhttp::CurlResult post_register(const std::string& type, const std::string& body,
                                    const char* protocol = "--http1.1") {
    // Passing the body through a file keeps its quotes, braces and newlines away from command-line
    // quoting, and --data-binary sends it unchanged. A header given to curl as a bare
    // "Content-Type:" is removed; otherwise curl would add its form type.
    auto file = root() / "register-body";
    testsupport::spit(file, body);
    return curl(std::string(protocol) + " -H 'Content-Type:" + (type.empty() ? "" : " " + type) +
                    "' --data-binary @" + file.string(),
                "/api/localsend/v2/register");
  }

  std::string fingerprint;
  lan::Service service;
  // How many port-busy events the test has already consumed; TearDown waits for one more than
  // this.
  std::size_t busy_events_ = 0;

 private:
  std::future<void> listening_;
  bool listening_ready_ = false;
};

TEST_F(LanServerTest, InfoAnswersTheOwnRecordOverBothProtocolsAlsoWhileHidden) {
  start();
  auto h1 = curl("--http1.1", "/api/localsend/v2/info");
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.body, own_info(fingerprint));
  EXPECT_NE(h1.headers.find("application/json"), std::string::npos);
  // --data-binary would turn the request into a POST, hence the explicit -X GET. The query and the
  // body must not change the answer.
  auto h2 = curl("--http2 -X GET --data-binary ignored", "/api/localsend/v2/info?fingerprint=abc");
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h2.body, own_info(fingerprint));
  // The service is a parameter, not a capture, because parameters are copied into the coroutine
  // frame while captures stay in the lambda object. The state lock is released when the coroutine
  // finishes.
  run([](lan::Service s) -> lan::Task<void> {
    auto st = co_await s->state.lock();
    st->visible = false;
  }(service));
  // Hiding does not affect info, while the work routes below answer 403.
  EXPECT_EQ(curl("--http2", "/api/localsend/v2/info").body, own_info(fingerprint));
  // The work routes are mounted and refuse while hidden.
  EXPECT_EQ(curl("--http1.1", "/api/quillomer/work/v1/catalog").status, 403);
  EXPECT_EQ(curl("--http1.1", "/api/quillomer/work/v1/pack?kind=a&id=b").status, 403);
  // The transfer handlers are mounted: an offer without a body is refused as unreadable.
  EXPECT_EQ(curl("--http1.1 -X POST", "/api/localsend/v2/prepare-upload").status, 400);
}

TEST_F(LanServerTest, RegisterContentTypeAndBodyTable) {
  start();
  const std::string ok = R"({"alias":"A","version":"2.0","fingerprint":"f1"})";
  // The statuses separate three kinds of refusal: 415 for the content type, 400 for text that is
  // not JSON, and 422 for valid JSON of the wrong shape. {"alias":"A"} parses but lacks version,
  // so it gets 422, while a lone "{" gets 400.
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string prefix;       // the answer's text starts with it
    // Left empty, it matches any answer, since find("") returns 0.
    std::string contains{};   // and holds this
  } cases[] = {
      {"json", "application/json", ok, 200, "{\"alias\":\"未命名\""},
      {"charset", "application/json; charset=utf-8", ok, 200, "{"},
      {"upper_case", "APPLICATION/JSON", ok, 200, "{"},
      {"suffix", "application/vnd.peer+json", ok, 200, "{"},
      {"text_plain", "text/plain", ok, 415, "Expected request with `Content-Type: application/json`"},
      {"text_json", "text/json", ok, 415, "Expected request with `Content-Type: application/json`"},
      {"no_type", "", ok, 415, "Expected request with `Content-Type: application/json`"},
      {"open_brace", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"empty", "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"alias_only", "application/json", R"({"alias":"A"})", 422,
       "Failed to deserialize the JSON body into the target type: ", "missing field `version`"},
      {"port_text", "application/json", R"({"alias":"A","version":"2","fingerprint":"f","port":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: port: "},
      {"trailing_x", "application/json", ok + "x", 400, "Failed to parse the request body as JSON: "},
      {"trailing_space", "application/json", ok + "  \n", 200, "{"},
  };
  for (const char* protocol : {"--http1.1", "--http2"})
    for (const auto& c : cases) {
      auto r = post_register(c.type, c.body, protocol);
      EXPECT_EQ(r.status, c.status) << protocol << " " << c.name << ": " << r.body;
      EXPECT_TRUE(r.body.starts_with(c.prefix)) << protocol << " " << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.name << ": " << r.body;
      // Refusals are plain text, and an accepted caller gets this service's own record back, not
      // its own.
      if (c.status != 200)
        EXPECT_NE(r.headers.find("text/plain; charset=utf-8"), std::string::npos) << c.name << r.headers;
      else
        EXPECT_EQ(r.body, own_info(fingerprint)) << c.name;
    }
  // One byte over the limit. The body is only spaces, which would be a 400 if it reached the
  // parser, so 413 shows that the size is checked first.
  auto big = post_register("application/json", std::string(lan::http::kWholeBodyLimit + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // Five accepted rows over two protocols make ten registrations of f1, which collapse into one
  // entry. The refused port_text row carries fingerprint f and would show up as a second one.
  auto table = peers();
  ASSERT_EQ(table.size(), 1u);  // only the accepted records, all one fingerprint
  EXPECT_EQ(table[0].id, "f1");
}

TEST_F(LanServerTest, RegisterRecordsTheCallerAtItsAddressButNotItself) {
  start();
  // The body names no address, so the IP must come from the connection. The blank alias and port 0
  // are replaced by 未命名 and 53317.
  auto r = post_register("application/json", R"({"alias":"   ","version":"2.0","fingerprint":"abc","port":0})");
  EXPECT_EQ(r.status, 200);
  auto table = peers();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].ip, "127.0.0.1");
  EXPECT_EQ(table[0].port, 53317);
  EXPECT_EQ(table[0].alias, "未命名");
  ASSERT_EQ(wait_events("lan://peers", 1).size(), 1u);
  auto answer = call("lan_peers", json::object{});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::serialize(*answer), "[" + lan::peer_json_text(table[0]) + "]");
  // Registering also reaches the saved list, not just the table in memory.
  auto known = lan::load_known_peers();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].fingerprint, "abc");

  // A caller with the service's own fingerprint still gets a normal answer, but the table keeps
  // its single entry and no second peers event is sent.
  auto self = post_register("application/json",
                            R"({"alias":"me","version":"2.0","fingerprint":")" + fingerprint + "\"}", "--http2");
  EXPECT_EQ(self.status, 200);
  EXPECT_EQ(self.body, own_info(fingerprint));
  EXPECT_EQ(peers().size(), 1u);
  EXPECT_EQ(events->named("lan://peers").size(), 1u);
}

TEST_F(LanServerTest, APythonLocalSendPeerRegistersAndShowsInThePeerList) {
  start();
  // The peer takes 53318 because the service holds 53317 on the same host.
  lantest::LineProcess peer({"python3", lantest::source_path("tests/lan/peer/peer.py"), "--ip", "127.0.0.1",
                             "--port", "53318", "--no-multicast", "--alias", "树莓派"});
  auto ready = peer.wait_for("ready");
  ASSERT_TRUE(ready);
  // The peer reports its fingerprint in its ready line; it is kept to compare with the id in the
  // list.
  const std::string peer_fp(ready->at("info").at("fingerprint").as_string());
  peer.send(json::parse(R"({"cmd":"info","ip":"127.0.0.1","port":53317,"fingerprint":")" + fingerprint + "\"}"));
  auto info = peer.wait_for("info-result");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("status"), json::value(200)) << json::serialize(*info);
  EXPECT_EQ(info->at("body").at("fingerprint"), json::value(fingerprint));

  peer.send(json::parse(R"({"cmd":"register","ip":"127.0.0.1","port":53317,"fingerprint":")" + fingerprint + "\"}"));
  auto reg = peer.wait_for("register-result");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->at("status"), json::value(200)) << json::serialize(*reg);
  auto answer = call("lan_peers", json::object{});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->as_array().size(), 1u);
  // Port 53318 can only come from the registration itself, as the fallback would give 53317.
  const auto& p = answer->as_array()[0];
  EXPECT_EQ(p.at("id"), json::value(peer_fp));
  EXPECT_EQ(p.at("alias"), json::value("树莓派"));
  EXPECT_EQ(p.at("ip"), json::value("127.0.0.1"));
  EXPECT_EQ(p.at("port"), json::value(53318));
  EXPECT_EQ(p.at("protocol"), json::value("https"));
}

TEST_F(LanServerTest, APortHeldElsewhereIsReportedBusyOnce) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero initialisation leaves the address at INADDR_ANY, so the holder claims the port on all
  // local IPv4 addresses.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53317);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters: on Linux, two sockets that both set SO_REUSEADDR may bind one port as long
  // as neither listens.
  ASSERT_EQ(::listen(holder, 1), 0);
  // start() would wait for a listening signal that never comes here. The command still succeeds,
  // and the failed bind is reported by the event.
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info) << info.error();
  auto busy = wait_events("lan://port-busy", 1);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0], json::parse(R"({"busy":true,"message":"53317 被占用。请关掉占用这个端口的程序后重试。"})"));
  // Leaves time for a repeated report to arrive before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events->named("lan://port-busy").size(), 1u);
  EXPECT_TRUE(events->named("lan://error").empty());
  // The service itself keeps running.
  EXPECT_TRUE(call("lan_peers", json::object{}));
  ::close(holder);
}

TEST_F(LanServerTest, StopCutsConnectionsAndReportsNotBusyAndARestartServesAtOnce) {
  start();
  lanhttp::CurlResult first = curl("--http1.1", "/api/localsend/v2/info");
  ASSERT_EQ(first.status, 200);
  run(lan::lan_stop());
  auto ended = wait_events("lan://port-busy", 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], json::parse(R"({"busy":false})"));
  // The first stop's report is consumed, so TearDown has to wait for the second one.
  busy_events_ = 1;

  // The first promise is already fulfilled and setting it again would throw, so a new one goes in
  // before the restart.
  auto listening = std::make_shared<std::promise<void>>();
  auto up = listening->get_future();
  lan::lan_server_options().listening = [listening] { listening->set_value(); };
  auto again = call("lan_start", json::object{});
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  service = *lan::lan_handle();
  EXPECT_EQ(curl("--http2", "/api/localsend/v2/info").status, 200);
  EXPECT_EQ(events->named("lan://port-busy").size(), 1u);  // no busy report for the restart
}

TEST_F(LanServerTest, AnUnusableKeyIsReportedAsAnError) {
  start();
  // Runs a second server directly, with two key texts joined into one string. The first server
  // still holds the port, so getting the key error and not a busy report shows that the key is
  // examined before the port is taken.
  run(lan::run_lan_server(service, lanhttp::kCertPem, std::string(lanhttp::kKeyPem) + lanhttp::kSec1KeyPem));
  auto errors = wait_events("lan://error", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], json::parse(R"({"message":"private key format not supported"})"));
}

// server_end_event turns the server's final status into an optional pair of event name and
// payload, so it can be tested without a running service.
TEST(LanServerEnd, EventTable) {
  // A busy port is recognised in several spellings, from a bare "(os error 10048)" to "AddrInUse",
  // and code 99 counts as busy too. A null payload means that only the event name is compared.
  struct Case {
    const char* name;
    common::Status end;
    const char* event;  // "" for none
    const char* payload;
  } cases[] = {
      {"shutdown", {}, "lan://port-busy", R"({"busy":false})"},
      {"linux_in_use", common::fail("Address already in use (os error 98)"), "lan://port-busy",
       R"({"busy":true,"message":"53317 被占用。请关掉占用这个端口的程序后重试。"})"},
      {"windows_code", common::fail("(os error 10048)"), "lan://port-busy", nullptr},
      {"kind_name", common::fail("AddrInUse"), "lan://port-busy", nullptr},
      {"any_address", common::fail("Cannot assign requested address (os error 99)"), "lan://port-busy", nullptr},
      {"runtime_shutdown", common::fail("runtime is shutting down: shutdown"), "", nullptr},
      {"other", common::fail("其他错误"), "lan://error", R"({"message":"其他错误"})"},
  };
  for (const auto& c : cases) {
    auto event = lan::server_end_event(c.end);
    // An empty name expects no event at all; the continue keeps the checks below from reading an
    // empty optional.
    if (!*c.event) {
      EXPECT_FALSE(event) << c.name;
      continue;
    }
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->first, c.event) << c.name;
    if (c.payload) {
      EXPECT_EQ(json::serialize(event->second), c.payload) << c.name;
    }
  }
}

}  // namespace
