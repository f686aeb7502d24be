#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <curl/curl.h>

#include "common/http.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace {
using namespace std::chrono_literals;

common::HttpClient short_client() {
  common::HttpClientOptions o;
  o.total_timeout = 300ms;
  o.connect_timeout = 2s;
  return common::HttpClient(o);
}

TEST(DescribeRequestError, TimeOutNamesTheLabelThenDistinctCauses) {
  fakes::HttpServer server([](const fakes::Request&) { return fakes::Response{.hang = true}; });
  auto client = short_client();
  auto r = client.send({.method = "GET", .url = server.url("/v1/models")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::HttpError::Kind::Timeout);
  std::string text = common::describe_request_error(r.error(), "我的中转");
  EXPECT_TRUE(text.starts_with("我的中转长时间没有响应（超时）；")) << text;
  // Each cause appears once.
  EXPECT_EQ(text.find(r.error().message), text.rfind(r.error().message));
}

TEST(DescribeRequestError, RefusedConnectionSaysItCannotConnect) {
  auto client = short_client();
  auto r = client.send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::HttpError::Kind::Connect);
  std::string text = common::describe_request_error(r.error(), "中转站");
  EXPECT_TRUE(text.starts_with("连不上中转站；")) << text;
}

TEST(DescribeRequestError, JoinsDistinctPartsAndMasks) {
  common::HttpError e{common::HttpError::Kind::Other, "boom sk-abc", {"boom sk-abc", "inner Bearer t0k"}};
  EXPECT_EQ(common::describe_request_error(e, "x"), "boom sk-***；inner Bearer ***");
}

TEST(HttpClient, SendsBodyAndHeadersAndReadsTheAnswer) {
  fakes::HttpServer server([](const fakes::Request& req) {
    return fakes::Response{.status = 201, .headers = {{"X-Seen", req.header("x-test")}}, .body = req.method + ":" + req.body};
  });
  auto client = common::http_client();
  ASSERT_TRUE(client);
  auto r = (*client)->send({.method = "PUT", .url = server.url("/p"), .headers = {{"X-Test", "yes"}}, .body = "payload"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "PUT:payload");
  EXPECT_EQ(r->header("x-seen"), "yes");
  // The process-wide client is one object.
  EXPECT_EQ(common::http_client()->get(), client->get());
}

TEST(HttpClient, StreamsChunksAsTheyArriveAndCanBeStopped) {
  fakes::HttpServer server([](const fakes::Request&) {
    return fakes::Response{.status = 200, .chunks = {"a", "b", "c"}, .chunk_delay = 20ms};
  });
  auto client = short_client();
  long status = 0;
  std::string got;
  auto r = client.send_streaming({.url = server.url("/s")},
                                 {.on_status = [&](long s, const auto&) { status = s; },
                                  .on_data = [&](std::string_view d) { got += d; return true; }});
  ASSERT_TRUE(r);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "abc");

  std::string first;
  auto stopped = client.send_streaming({.url = server.url("/s")},
                                       {.on_data = [&](std::string_view d) { first += d; return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, common::HttpError::Kind::Cancelled);
  EXPECT_EQ(first, "a");
}

TEST(HttpClient, MultipartFormCarriesTextAndFileParts) {
  fakes::HttpServer server([](const fakes::Request& req) { return fakes::Response{.body = req.header("content-type") + "\n" + req.body}; });
  auto client = short_client();
  auto r = client.send({.method = "POST", .url = server.url("/f"),
                        .form = std::vector<common::FormPart>{{"prompt", "猫", {}, {}}, {"image", std::string("\x89PNG", 4), "a.png", "image/png"}}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(r->body.find("name=\"prompt\"\r\n\r\n猫"), std::string::npos);
  EXPECT_NE(r->body.find("filename=\"a.png\""), std::string::npos);
  EXPECT_NE(r->body.find("Content-Type: image/png"), std::string::npos);
}

}  // namespace

namespace {

TEST(HttpClient, RefusesRedirectsAndAddressesOutsideTheWeb) {
  fakes::HttpServer server([](const fakes::Request&) {
    return fakes::Response{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
  });
  auto client = short_client();
  auto redirected = client.send({.url = server.url("/r")});
  EXPECT_FALSE(redirected);
  auto direct = client.send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(direct);
}

}  // namespace

namespace {

// Requests from many threads through one client each get their own answer, while connections
// are reused between requests.
TEST(HttpClient, ManyThreadsShareOneClient) {
  fakes::HttpServer server([](const fakes::Request& req) { return fakes::Response{.body = req.target}; });
  common::HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(20);
  common::HttpClient client(o);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send({.url = server.url(path)});
        if (!r || r->body != path) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// HTTPS against a fake with a CA made for the test: the client trusts only the CA file it is
// given, and connect-to reaches the fake while the request keeps its official name.
TEST(HttpClient, TrustsTheGivenCaAndConnectsWhereConnectToSays) {
  fakes::TestCa ca({"api.example.test"});
  fakes::HttpServer server(
      [](const fakes::Request& req) { return fakes::Response{.status = 200, .body = req.header("host") + " " + req.target}; },
      ca.identity());
  ASSERT_TRUE(server.tls());
  const std::string route = "api.example.test:443:127.0.0.1:" + std::to_string(server.port());

  common::HttpClientOptions trusted;
  trusted.connect_timeout = 2s;
  trusted.ca_file = ca.ca_file().string();
  trusted.connect_to = {route};
  auto r = common::HttpClient(trusted).send({.method = "GET", .url = "https://api.example.test/v1/x?y=1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "api.example.test /v1/x?y=1");

  // The fake's certificate is worth nothing without its CA: no answer at all.
  common::HttpClientOptions untrusted = trusted;
  untrusted.ca_file.reset();
  auto refused = common::HttpClient(untrusted).send({.method = "GET", .url = "https://api.example.test/"});
  ASSERT_FALSE(refused);

  // A name the certificate does not carry fails the check even with the CA trusted.
  common::HttpClientOptions other = trusted;
  other.connect_to = {"other.example.test:443:127.0.0.1:" + std::to_string(server.port())};
  ASSERT_FALSE(common::HttpClient(other).send({.method = "GET", .url = "https://other.example.test/"}));
  // Only the request that went through reached the server's handler.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpServer, TlsModeDropsAndHangsLikeThePlainOne) {
  fakes::TestCa ca;
  fakes::HttpServer server(
      [](const fakes::Request& req) {
        if (req.target == "/drop") return fakes::Response{.drop = true};
        return fakes::Response{.hang = true};
      },
      ca.identity());
  common::HttpClientOptions o;
  o.total_timeout = 30s;
  o.connect_timeout = 2s;
  o.ca_file = ca.ca_file().string();
  // The drop must not race the time limit: a TLS handshake on a loaded machine (or under the
  // sanitizers) can take longer than the short limit the hang is checked with.
  auto dropped = common::HttpClient(o).send({.method = "POST", .url = server.url("/drop"), .body = "x"});
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().kind, common::HttpError::Kind::Timeout);
  o.total_timeout = 300ms;
  auto hung = common::HttpClient(o).send({.method = "POST", .url = server.url("/hang"), .body = "x"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, common::HttpError::Kind::Timeout);
}

namespace {

// A server that answers the first request on a connection and then closes every connection
// without answering: the first POST goes out on the connection kept alive by the warm-up.
struct ClosingAfterWarmUp {
  explicit ClosingAfterWarmUp(std::optional<fakes::TlsIdentity> tls = std::nullopt)
      : handler([this](const fakes::Request&) {
          if (answered.exchange(true)) return fakes::Response{.drop = true};
          return fakes::Response{.status = 200, .body = "warm"};
        }),
        server(tls ? fakes::HttpServer(handler, *tls) : fakes::HttpServer(handler)) {}
  std::size_t arrivals(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }
  std::atomic<bool> answered{false};
  std::function<fakes::Response(const fakes::Request&)> handler;
  fakes::HttpServer server;
};

TEST(HttpClient, ABodyIsNeverSentAgainWhenAKeptConnectionDies) {
  fakes::TestCa ca;
  const std::vector<std::pair<std::string, common::HttpRequest>> kinds = {
      {"json", {.method = "POST", .body = "{}"}},
      {"form", {.method = "POST", .form = std::vector<common::FormPart>{{"media", "bytes", "a.png", {}}}}},
      {"put", {.method = "PUT", .body = "x"}},
  };
  for (bool tls : {false, true}) {
    for (const auto& [kind, shape] : kinds) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + kind);
      ClosingAfterWarmUp fake(tls ? std::optional(ca.identity()) : std::nullopt);
      common::HttpClientOptions o;
      o.total_timeout = 5s;
      o.connect_timeout = 2s;
      if (tls) o.ca_file = ca.ca_file().string();
      common::HttpClient client(o);
      ASSERT_TRUE(client.send({.url = fake.server.url("/warm")}));
      common::HttpRequest request = shape;
      request.url = fake.server.url("/" + kind);
      auto r = client.send(request);
      ASSERT_FALSE(r);
      // Reported as a connection that gave no answer, not as a cancel by the caller.
      EXPECT_EQ(r.error().kind, common::HttpError::Kind::Other);
      EXPECT_EQ(r.error().message, curl_easy_strerror(CURLE_GOT_NOTHING));
      EXPECT_EQ(fake.arrivals("/" + kind), 1u);
    }
  }
}

// A GET may still be tried again on a new connection: it changes nothing on the server.
TEST(HttpClient, AGetOnADeadKeptConnectionIsStillRetried) {
  std::atomic<int> n{0};
  fakes::HttpServer server([&](const fakes::Request&) {
    int i = n++;
    if (i == 1) return fakes::Response{.drop = true};
    return fakes::Response{.status = 200, .body = "ok"};
  });
  auto client = short_client();
  ASSERT_TRUE(client.send({.url = server.url("/a")}));
  auto again = client.send({.url = server.url("/b")});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
}

// A file part without a type of its own carries none: libcurl would guess image/png from the name.
TEST(HttpClient, FilePartWithoutATypeCarriesNoContentType) {
  fakes::HttpServer server([](const fakes::Request& req) { return fakes::Response{.body = req.body}; });
  auto client = short_client();
  auto r = client.send({.method = "POST", .url = server.url("/f"),
                        .form = std::vector<common::FormPart>{{"image", "PNGDATA", "a \"b\".png", {}},
                                                              {"doc", "x", "c.pdf", "application/pdf"}}});
  ASSERT_TRUE(r);
  const std::string& body = r->body;
  const auto at = body.find("name=\"image\"");
  ASSERT_NE(at, std::string::npos) << body;
  const auto line_start = body.rfind("\r\n", at) + 2;
  const auto headers_end = body.find("\r\n\r\n", at);
  const std::string headers = body.substr(line_start, headers_end - line_start);
  EXPECT_EQ(headers, "Content-Disposition: form-data; name=\"image\"; filename=\"a %22b%22.png\"");
  EXPECT_EQ(body.substr(headers_end + 4, 7), "PNGDATA");
  // A part that names its type keeps it.
  EXPECT_NE(body.find("filename=\"c.pdf\"\r\nContent-Type: application/pdf\r\n"), std::string::npos) << body;
}

}  // namespace
