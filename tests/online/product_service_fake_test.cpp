// The fake product service is what every client of the service is tested against: its thread
// store and its package delivery have to behave like the service, or the clients' tests prove nothing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/http.hpp"
#include "fakes/product_service.hpp"

namespace {
namespace json = boost::json;

// A transport failure is recorded as a test failure, and an empty response is returned so that the
// caller can carry on. ASSERT_TRUE cannot be used here, since it needs a function that returns
// void.
common::HttpResponse send(const common::HttpRequest& request) {
  common::HttpClient client(common::HttpClientOptions{.total_timeout = std::chrono::seconds(10)});
  auto answer = client.send(request);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
  return answer ? *answer : common::HttpResponse{};
}

// An empty token leaves the Authorization header out altogether, which is how the tests make an
// anonymous request. The default is the token that the thread test grants.
common::HttpRequest request(std::string method, std::string url, std::string token = "fake-session-token") {
  common::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  return r;
}

// Follows one thread through its life: created, answered by staff, read, closed. The steps depend
// on each other, since the unread count and the number of messages come from what was done before.
TEST(FakeProductService, ThreadStoreRefusesStrangersUnknownThreadsAndRepliesToClosedOnes) {
  fakes::ProductService service;
  const std::string base = service.base_url();

  // A token the fake never granted.
  EXPECT_EQ(send(request("GET", base + "/feedback")).status, 401);
  service.grant("fake-session-token");
  EXPECT_EQ(send(request("GET", base + "/feedback", "other-token")).status, 401);

  // The form has five text parts and one file. In the image bytes the escape \x89 ends before the
  // P, which is not a hexadecimal digit.
  auto create = request("POST", base + "/feedback");
  create.form = std::vector<common::FormPart>{{"kind", "bug", {}, {}},
                                              {"title", "", {}, {}},
                                              {"body", "打不开", {}, {}},
                                              {"appVersion", "0.1.3", {}, {}},
                                              {"os", "linux", {}, {}},
                                              {"images", "\x89PNG....", "a.png", "image/png"}};
  auto created = send(create);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(json::parse(created.body).at("id").as_string());
  // The two refused GET requests went to the same path, so the newest entry has to be picked to
  // get the one that created the thread.
  auto seen = service.requests("/feedback").back();
  // Parts are logged in the order they were sent: index 2 is the body text and index 5 the image.
  ASSERT_EQ(seen.parts.size(), 6u);
  EXPECT_EQ(seen.parts[2].value, "打不开");
  EXPECT_EQ(seen.parts[5].file_name, "a.png");

  EXPECT_EQ(send(request("GET", base + "/feedback/nope")).status, 404);

  // A staff reply makes the thread unread; the image is served with its type.
  ASSERT_TRUE(service.staff_reply(id, "已修复"));
  // The list is fetched over HTTP like a client would do it, so the staff reply has to show in the
  // unread count as well as in the status.
  auto inbox = json::parse(send(request("GET", base + "/feedback")).body);
  EXPECT_EQ(inbox.at("unreadCount").as_int64(), 1);
  EXPECT_EQ(inbox.at("items").at(0).at("status").as_string(), "replied");
  auto thread = json::parse(send(request("GET", base + "/feedback/" + id)).body);
  // The opening message and the staff reply.
  EXPECT_EQ(thread.at("messages").as_array().size(), 2u);
  std::string url(thread.at("messages").at(0).at("images").at(0).at("url").as_string());
  // The address from the answer is used as it stands and without a token, so it must be complete
  // and the image must be served without a session.
  auto image = send(request("GET", url, ""));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("content-type"), "image/png");
  EXPECT_EQ(image.body, "\x89PNG....");
  // Reading the thread above is not relied on to clear the count; it is checked to be zero after
  // this explicit call.
  EXPECT_EQ(send(request("POST", base + "/feedback/" + id + "/seen")).status, 200);
  EXPECT_EQ(json::parse(send(request("GET", base + "/feedback")).body).at("unreadCount").as_int64(), 0);

  // A closed thread can still be addressed, but a reply to it is refused with 409, and the JSON
  // object in that answer has no "error" member.
  ASSERT_TRUE(service.close_thread(id));
  auto reply = request("POST", base + "/feedback/" + id + "/messages");
  reply.form = std::vector<common::FormPart>{{"body", "还有问题", {}, {}}};
  auto refused = send(reply);
  EXPECT_EQ(refused.status, 409);
  EXPECT_FALSE(json::parse(refused.body).as_object().contains("error"));
}

TEST(FakeProductService, PackagesArriveSizedOrChunkedAndCanBeCutShort) {
  fakes::ProductService service;
  std::string bytes(100000, 'q');
  // Since 7 and 256 have no common factor, the pattern runs through all 256 byte values before it
  // repeats, zero bytes included. That shows the package is handled as binary data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  struct Case {
    fakes::PackageDelivery how;
    bool whole;
  };
  // The cut at 50000 falls inside a piece: twelve pieces of 4096 make 49152 bytes, and 848 more
  // come from the thirteenth. Both ways of delivery are tested whole and cut.
  const Case cases[] = {
      {{.sized = true, .piece = 4096}, true},
      {{.sized = false, .piece = 10000}, true},
      {{.sized = true, .piece = 4096, .cut_after = 50000}, false},
      {{.sized = false, .piece = 4096, .cut_after = 50000}, false},
  };
  for (const auto& c : cases) {
    service.on("GET", "/pkg", fakes::package_response(bytes, c.how));
    common::HttpClient client(common::HttpClientOptions{.total_timeout = std::chrono::seconds(10)});
    std::string got;
    std::optional<std::string> length;
    common::StreamHooks hooks;
    // The comparison is with the name in lower case, so it relies on the client handing header
    // names over that way. For a chunked delivery the length must remain unset.
    hooks.on_status = [&](long, const std::vector<std::pair<std::string, std::string>>& headers) {
      for (const auto& [k, v] : headers)
        if (k == "content-length") length = v;
    };
    // Gathers the pieces as they come, so what arrived before a cut is still at hand after the
    // call has failed.
    hooks.on_data = [&](std::string_view piece) {
      got.append(piece);
      return true;
    };
    auto answer = client.send_streaming(request("GET", service.base_url() + "/pkg", ""), hooks);
    EXPECT_EQ(length.has_value(), c.how.sized);
    if (c.whole) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(got, bytes);
    } else {
      EXPECT_FALSE(answer);  // the transport notices the missing end
      // A cut delivery is an error, yet everything up to the cut has been passed to the hook,
      // neither more nor less.
      EXPECT_EQ(got, bytes.substr(0, 50000));
    }
  }
}

}  // namespace
