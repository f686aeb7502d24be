// Receiving: offers, the user's answers, uploads into lan-inbox, cancel notices.
#include <gtest/gtest.h>

#include <atomic>

#include "lan/transfer/transfer_fixture.hpp"
#include "tray/tray.hpp"

namespace {
namespace json = boost::json;
using lantest::run;
using lantest::TransferTest;

class Window : public tray::MainWindow {
 public:
  explicit Window(bool attention) : attention_(attention) {}
  bool exists() const override { return true; }
  void present() override {}
  common::Status hide() override { return {}; }
  bool needs_attention() const override { return attention_; }

 private:
  bool attention_;
};

TEST_F(TransferTest, OfferEventAnswersAndRefusals) {
  lan::set_clock([] { return std::uint64_t(1'000'000); });
  start();
  // Hidden: 403 and no event.
  with_state([](lan::LanState& st) { st.visible = false; });
  auto hidden = request(offer_request({{"k1", "a.txt", 3}}));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 403);
  EXPECT_TRUE(events->named("lan://incoming").empty());
  with_state([](lan::LanState& st) { st.visible = true; });

  auto answer = request_async(offer_request({{"k1", "a.txt", 3}, {"k2", "b.txt", 4}}, "   ", 0));
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  const auto& ev = incoming[0].as_object();
  std::string id(ev.at("sessionId").as_string());
  EXPECT_EQ(ev.at("peer").at("alias").as_string(), "未命名");
  EXPECT_EQ(ev.at("peer").at("port").to_number<std::int64_t>(), 53317);
  EXPECT_EQ(ev.at("peer").at("ip").as_string(), "127.0.0.1");
  EXPECT_EQ(ev.at("files").as_array().size(), 2u);
  EXPECT_EQ(ev.at("expiresAt").to_number<std::int64_t>(), 1'060'000);
  // A second offer while one waits: 409; also once accepted.
  EXPECT_EQ(request(offer_request({{"x", "x", 1}}))->status, 409);
  // An answer for another id does nothing; the right one accepts; a second answer is ignored.
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", "nope"}, {"accept", false}}));
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", id}, {"accept", true}}));
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", id}, {"accept", false}}));
  auto res = answer.get();
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200);
  auto tokens = lan::read_prepare_res(res->body);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->sessionId, id);
  EXPECT_EQ(tokens->files.size(), 2u);
  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  for (const auto& t : h) {
    EXPECT_EQ(t.status, "receiving");
    EXPECT_EQ(t.direction, "in");
    EXPECT_EQ(t.peerAlias, "未命名");
  }
  EXPECT_EQ(request(offer_request({{"x", "x", 1}}))->status, 409);
  EXPECT_FALSE(wait_events("lan://history", 2).empty());
}

TEST_F(TransferTest, DeclineTimeOutAndNotification) {
  auto notes = std::make_shared<std::vector<std::string>>();
  auto noted = std::make_shared<std::atomic<int>>(0);
  for (bool attention : {true, false}) {
    SCOPED_TRACE(attention);
    tray::uninstall();
    tray::Outputs out{.emit = [](std::string_view, json::value) {}, .exit = [](int) {},
                      .notify = [notes, noted](std::string_view body) {
                        notes->emplace_back(body);
                        ++*noted;
                        return common::Status{};
                      }};
    auto controller = tray::Controller::create(std::make_shared<Window>(attention),
                                               common::runtime().io().get_executor(), out);
    tray::install(controller);
    notes->clear();
    *noted = 0;
    if (!service) start();
    events->clear();
    auto answer = request_async(offer_request({{"k1", "a.txt", 3}, {"k2", "b", 1}}, "小王"));
    auto incoming = wait_events("lan://incoming", 1);
    ASSERT_EQ(incoming.size(), 1u);
    // The tray blinks and the notification goes out just after the event.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         attention && *noted == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(controller->flashing(), attention);
    EXPECT_EQ(*notes, attention ? std::vector<std::string>{"小王 想发给你 2 个文件"} : std::vector<std::string>{});
    std::string id(incoming[0].at("sessionId").as_string());
    EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", id}, {"accept", false}}));
    EXPECT_EQ(answer.get()->status, 403);
    EXPECT_FALSE(controller->flashing());
    auto clear = wait_events("lan://incoming-clear", 1);
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(clear[0].at("sessionId").as_string(), id);
    EXPECT_FALSE(has_incoming());
  }
  // No answer in time: 403, cleared, no record; a late answer changes nothing.
  lan::timings().offer_wait = std::chrono::milliseconds(300);
  events->clear();
  auto answer = request_async(offer_request({{"k1", "a.txt", 3}}));
  EXPECT_EQ(answer.get()->status, 403);
  auto clear = wait_events("lan://incoming-clear", 1);
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", clear[0].at("sessionId")}, {"accept", true}}));
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(has_incoming());
  tray::uninstall();
}

TEST_F(TransferTest, UploadRefusalsLeaveNoFile) {
  start();
  // Before the answer: 403.
  auto pending = request_async(offer_request({{"k1", "a.txt", 3}, {"k2", "b.txt", 3}}));
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  std::string id(incoming[0].at("sessionId").as_string());
  auto early = request(upload_request(id, "k1", "t", {"abc"}));
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->status, 403);
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", id}, {"accept", true}}));
  auto tokens = lan::read_prepare_res(pending.get()->body)->files;
  struct Case {
    const char* name;
    std::string session, key, token;
  } cases[] = {
      {"wrong session", "other", "k1", tokens["k1"]},
      {"wrong token", id, "k1", "nope"},
      {"token of the other file", id, "k1", tokens["k2"]},
      {"unknown key", id, "zz", tokens["k1"]},
  };
  for (const auto& c : cases) {
    auto r = request(upload_request(c.session, c.key, c.token, {"abc"}));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, 403) << c.name;
  }
  // Another address, even with the right token.
  auto other = curl_from_other("-X POST --data-binary abc",
                               "/api/localsend/v2/upload?sessionId=" + id + "&fileId=k1&token=" + tokens["k1"]);
  EXPECT_EQ(other.status, 403);
  auto missing = lanhttp::curl("-X POST --data-binary abc", "/api/localsend/v2/upload?sessionId=" + id + "&token=x");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `fileId`");
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(TransferTest, UploadsSaveFilesAndEndTheSession) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "报告.txt", 100'000}, {"k2", "b.bin", 0}});
  ASSERT_FALSE(id.empty());
  std::string body(100'000, 'x');
  auto first = request(upload_request(id, "k1", tokens["k1"], {body.substr(0, 65'536), body.substr(65'536)}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(slurp(inbox() / "报告.txt"), body);
  EXPECT_TRUE(has_incoming());
  EXPECT_TRUE(events->named("lan://incoming-clear").empty());
  // The same file again: a second file " (2)", the record names it.
  EXPECT_EQ(request(upload_request(id, "k1", tokens["k1"], {"again"}))->status, 200);
  EXPECT_EQ(slurp(inbox() / "报告 (2).txt"), "again");
  auto progress = events->named("lan://progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().at("received").to_number<std::int64_t>(), 0);
  EXPECT_EQ(progress.front().at("direction").as_string(), "in");
  EXPECT_EQ(progress[progress.size() - 3].at("received").to_number<std::int64_t>(), 100'000);
  // The empty second file ends the session.
  EXPECT_EQ(request(upload_request(id, "k2", tokens["k2"], {}))->status, 200);
  EXPECT_EQ(slurp(inbox() / "b.bin"), "");
  EXPECT_FALSE(has_incoming());
  auto clear = wait_events("lan://incoming-clear", 1);
  ASSERT_EQ(clear.size(), 1u);
  for (const auto& t : history()) {
    EXPECT_EQ(t.status, "done") << t.fileName;
    ASSERT_TRUE(t.path);
    if (t.fileName == "报告.txt") {
      EXPECT_EQ(*t.path, (inbox() / "报告 (2).txt").string());
    }
  }
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"b.bin", "报告 (2).txt", "报告.txt"}));
  // A session that ended refuses uploads.
  EXPECT_EQ(request(upload_request(id, "k1", tokens["k1"], {"late"}))->status, 403);
}

TEST_F(TransferTest, ConcurrentUploadsOfOneNameGiveTwoWholeFiles) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "same.txt", 200'000}, {"k2", "same.txt", 200'000}});
  ASSERT_FALSE(id.empty());
  // Both uploads hold their name at once: each waits in the middle of its body for the other.
  std::promise<void> a_mid, b_mid;
  auto a_mid_f = a_mid.get_future().share(), b_mid_f = b_mid.get_future().share();
  std::string a(100'000, 'a'), b(100'000, 'b');
  auto up_a = request_async(upload_request(id, "k1", tokens["k1"], {a, a}, [&, a_mid_f](std::size_t) mutable {
    a_mid.set_value();
    b_mid_f.wait_for(std::chrono::seconds(5));
  }));
  auto up_b = request_async(upload_request(id, "k2", tokens["k2"], {b, b}, [&, b_mid_f](std::size_t) mutable {
    b_mid.set_value();
    a_mid_f.wait_for(std::chrono::seconds(5));
  }));
  EXPECT_EQ(up_a.get()->status, 200);
  EXPECT_EQ(up_b.get()->status, 200);
  auto names = inbox_names();
  ASSERT_EQ(names, (std::vector<std::string>{"same (2).txt", "same.txt"}));
  std::string one = slurp(inbox() / names[0]), two = slurp(inbox() / names[1]);
  EXPECT_EQ(one.size(), 200'000u);
  EXPECT_EQ(two.size(), 200'000u);
  EXPECT_NE(one, two);
  EXPECT_TRUE(one == a + a || one == b + b);
  EXPECT_TRUE(two == a + a || two == b + b);
}

TEST_F(TransferTest, CancelMidBodyAndBodiesPastTheirSize) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "big.bin", 300'000}, {"k2", "small.txt", 4}, {"k3", "c.txt", 3}});
  ASSERT_FALSE(id.empty());
  // A body longer than offered is cut off: 500, the record "failed", nothing kept.
  auto over = request(upload_request(id, "k2", tokens["k2"], {"12345678"}));
  EXPECT_EQ(over->status, 500);
  EXPECT_TRUE(inbox_names().empty());
  auto failed = history();
  auto small = std::ranges::find_if(failed, [](const auto& t) { return t.fileName == "small.txt"; });
  ASSERT_NE(small, failed.end());
  EXPECT_EQ(small->status, "failed");
  ASSERT_TRUE(small->error);
  EXPECT_TRUE(small->error->starts_with("写入失败: ")) << *small->error;
  // c.txt is saved; then the sender cancels in the middle of big.bin.
  EXPECT_EQ(request(upload_request(id, "k3", tokens["k3"], {"abc"}))->status, 200);
  std::string piece(100'000, 'z');
  auto cancelled = request(upload_request(id, "k1", tokens["k1"], {piece, piece, piece}, [&](std::size_t i) {
    if (i != 1) return;
    EXPECT_EQ(lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=" + id).status, 200);
  }));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 403);
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"c.txt"});
  for (const auto& t : history()) {
    if (t.fileName == "big.bin") {
      EXPECT_EQ(t.status, "cancelled");
      EXPECT_EQ(t.error, std::optional<std::string>("对方取消了发送"));
    }
    if (t.fileName == "c.txt") {
      EXPECT_EQ(t.status, "done");
    }
  }
  EXPECT_FALSE(has_incoming());
  // The same cancel again finds no transfer with this device: 403.
  EXPECT_EQ(lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=" + id).status, 403);
}

// An upload that ends because its session was cancelled touches only that session: an offer
// another device made in the meantime keeps waiting for the user.
TEST_F(TransferTest, AnEndedUploadLeavesAnotherDevicesOfferWaiting) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "big.bin", 300'000}});
  ASSERT_FALSE(id.empty());
  std::future<lanhttp::CurlResult> other_offer;
  std::string other_id;
  std::string piece(75'000, 'z');
  // The client holds each piece until it has the next: by the third, the upload is being received.
  auto cancelled = request(upload_request(id, "k1", tokens["k1"], {piece, piece, piece, piece}, [&](std::size_t i) {
    if (i != 2) return;
    ASSERT_FALSE(wait_events("lan://progress", 1).empty());
    EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", id}}));
    const std::size_t seen = events->named("lan://incoming").size();
    other_offer = std::async(std::launch::async, [] {
      return curl_from_other("-X POST -H 'Content-Type: application/json' --data-binary '" +
                                 offer_request({{"k9", "other.txt", 3}}, "另一台").body + "'",
                             "/api/localsend/v2/prepare-upload");
    });
    auto incoming = wait_events("lan://incoming", seen + 1);
    ASSERT_EQ(incoming.size(), seen + 1);
    other_id = std::string(incoming.back().at("sessionId").as_string());
  }));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 403);
  ASSERT_FALSE(other_id.empty());
  // The other offer is still there and still the user's to answer.
  EXPECT_TRUE(has_incoming());
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", other_id}, {"accept", true}}));
  auto answered = other_offer.get();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("sessionId"), std::string::npos) << answered.body;
}

TEST_F(TransferTest, CancelEndpointTable) {
  start();
  // Nothing going on: 403 and no event.
  EXPECT_EQ(lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=x").status, 403);
  auto missing = lanhttp::curl("-X POST", "/api/localsend/v2/cancel");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `sessionId`");
  auto twice = lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=a&sessionId=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `sessionId`");
  EXPECT_TRUE(events->named("lan://incoming-clear").empty());
  EXPECT_EQ(lanhttp::curl("-X GET", "/api/localsend/v2/cancel?sessionId=x").status, 405);

  // An offer from 127.0.0.1 waits. Another device (127.0.0.2) cannot touch it.
  auto answer = request_async(offer_request({{"k1", "a.txt", 3}}));
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  std::string id(incoming[0].at("sessionId").as_string());
  EXPECT_EQ(curl_from_other("-X POST", "/api/localsend/v2/cancel?sessionId=" + id).status, 403);
  // The receiver of this device's own send (127.0.0.2) may cancel that send, and only that: the
  // waiting offer of another device stays answerable.
  auto own_flag = lan::new_flag();
  with_state([&](lan::LanState& st) {
    lan::LanPeer p;
    p.ip = "127.0.0.2";
    st.outgoing = lan::OutgoingSession{"own-send", p, own_flag};
  });
  EXPECT_EQ(curl_from_other("-X POST", "/api/localsend/v2/cancel?sessionId=own-send").status, 200);
  EXPECT_TRUE(own_flag->load());
  EXPECT_TRUE(has_incoming());
  // The offering device's cancel with any id declines its offer.
  EXPECT_EQ(lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=anything").status, 200);
  EXPECT_EQ(answer.get()->status, 403);
  EXPECT_FALSE(has_incoming());
  EXPECT_TRUE(history().empty());
  with_state([](lan::LanState& st) { st.outgoing.reset(); });
}

// A cancel notice acts on its device's transfers as they are when it acts. Here the device's offer
// ends after the notice was checked, and another device's offer starts waiting before it acts:
// that offer stays the user's to answer.
TEST_F(TransferTest, ACancelNoticeLeavesAnOfferMadeAfterItsCheck) {
  start();
  auto first = request_async(offer_request({{"k1", "a.txt", 3}}));
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  const std::string first_id(incoming[0].at("sessionId").as_string());
  std::future<lanhttp::CurlResult> other_offer;
  std::string other_id;
  lan::set_cancel_check_hook([&] {
    EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", first_id}, {"accept", false}}));
    auto declined = first.get();
    EXPECT_TRUE(declined && declined->status == 403);
    other_offer = std::async(std::launch::async, [] {
      return curl_from_other("-X POST -H 'Content-Type: application/json' --data-binary '" +
                                 offer_request({{"k9", "other.txt", 3}}, "另一台").body + "'",
                             "/api/localsend/v2/prepare-upload");
    });
    auto seen = wait_events("lan://incoming", 2);
    if (seen.size() == 2) other_id = std::string(seen[1].at("sessionId").as_string());
  });
  const int cancelled = lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=anything").status;
  lan::set_cancel_check_hook(nullptr);
  EXPECT_EQ(cancelled, 200);
  ASSERT_FALSE(other_id.empty());
  EXPECT_TRUE(has_incoming());
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", other_id}, {"accept", true}}));
  auto answered = other_offer.get();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find(other_id), std::string::npos) << answered.body;
}

// Each history record of an accepted offer reads the clock when it is made.
TEST_F(TransferTest, EachRecordOfAnOfferReadsTheClock) {
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(5'000'000);
  lan::set_clock([reads] { return reads->fetch_add(1); });
  start();
  auto [id, tokens] = accepted_offer({{"k1", "a.txt", 3}, {"k2", "b.txt", 4}, {"k3", "c.txt", 5}});
  ASSERT_FALSE(id.empty());
  auto h = history();
  ASSERT_EQ(h.size(), 3u);
  // Newest first: the record made last leads, with the latest reading.
  EXPECT_GT(h[0].createdAt, h[1].createdAt);
  EXPECT_GT(h[1].createdAt, h[2].createdAt);
}

TEST_F(TransferTest, LanRespondCancelShelfAndInbox) {
  start();
  // lan_cancel of a waiting offer declines it.
  auto answer = request_async(offer_request({{"k1", "a.txt", 3}}));
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  std::string id(incoming[0].at("sessionId").as_string());
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", id}}));
  EXPECT_EQ(answer.get()->status, 403);
  // lan_cancel of an accepted session: its records become "cancelled".
  auto [id2, tokens] = accepted_offer({{"k1", "a.txt", 3}, {"k2", "b.txt", 3}});
  ASSERT_FALSE(id2.empty());
  EXPECT_EQ(request(upload_request(id2, "k1", tokens["k1"], {"abc"}))->status, 200);
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", id2}}));
  EXPECT_FALSE(has_incoming());
  std::string done_id;
  for (const auto& t : history()) {
    if (t.fileName == "b.txt") {
      EXPECT_EQ(t.status, "cancelled");
      EXPECT_EQ(t.error, std::optional<std::string>("对方取消了发送"));
    } else {
      EXPECT_EQ(t.status, "done");
      done_id = t.id;
    }
  }
  // An id that matches nothing still clears with that id.
  events->clear();
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", "ghost"}}));
  auto clear = events->named("lan://incoming-clear");
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].at("sessionId").as_string(), "ghost");

  // The shelf: two copies of one record; unknown ids and records without a path refused.
  auto first = call("lan_add_to_shelf", json::object{{"transferId", done_id}});
  ASSERT_TRUE(first) << first.error();
  auto second = call("lan_add_to_shelf", json::object{{"transferId", done_id}});
  ASSERT_TRUE(second);
  EXPECT_NE(first->at("path"), second->at("path"));
  EXPECT_EQ(slurp(std::string(first->at("path").as_string())), "abc");
  EXPECT_EQ(call("lan_add_to_shelf", json::object{{"transferId", "nope"}}).error(), "没有可放入的文件");
  std::string cancelled_id;
  for (const auto& t : history())
    if (!t.path) cancelled_id = t.id;
  EXPECT_EQ(call("lan_add_to_shelf", json::object{{"transferId", cancelled_id}}).error(), "没有可放入的文件");
  std::filesystem::remove(inbox() / "a.txt");
  EXPECT_EQ(call("lan_add_to_shelf", json::object{{"transferId", done_id}}).error(), "源不是普通文件");

  run(lan::lan_stop());
  for (const char* cmd : {"lan_respond", "lan_cancel", "lan_add_to_shelf", "lan_open_inbox", "lan_avatars"})
    EXPECT_EQ(call(cmd, json::object{{"sessionId", "x"}, {"accept", true}, {"transferId", "x"}}).error(), "邻座还没启动")
        << cmd;
}

}  // namespace
