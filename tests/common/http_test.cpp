#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http.hpp"
#include "fakes/http_server.hpp"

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
