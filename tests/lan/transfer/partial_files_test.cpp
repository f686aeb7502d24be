// The receiver's partial files: where an upload is written until it is whole, what becomes of it
// after a failure, a cancel and a restart, and an offer of thousands of files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "lan/transfer/transfer_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lantest::TransferTest;

class PartialFiles : public TransferTest {
 protected:
  fs::path partial() { return data_dir() / "lan-partial"; }
  std::vector<std::string> partial_names() { return names_in(partial()); }
  std::map<std::string, std::string> inbox_contents() {
    std::map<std::string, std::string> out;
    for (const auto& name : inbox_names()) out[name] = slurp(inbox() / name);
    return out;
  }
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    for (const auto& t : history()) out[t.fileName] = t.status;
    return out;
  }
  // Waits until the record of `name` leaves "receiving" (a failed upload is booked after its
  // connection broke, on the server's own time).
  std::string settled_status(const std::string& name) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string s = statuses()[name];
      if (s != "receiving" || std::chrono::steady_clock::now() > until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// A name that ends in ".part" and the name it would have been the partial file of, offered
// together or meeting a file the user already keeps: every file arrives whole under its own name.
TEST_F(PartialFiles, NoOfferedOrKeptNameMeetsAPartialFile) {
  struct Upload {
    std::string key, name, body;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> kept;  // in the inbox before the offer
    std::vector<Upload> uploads;              // offered, and uploaded in this order
    std::map<std::string, std::string> inbox;
  } cases[] = {
      {"x.part first, then x, in one offer",
       {},
       {{"k1", "trap.txt.part", "first file"}, {"k2", "trap.txt", "second file"}},
       {{"trap.txt", "second file"}, {"trap.txt.part", "first file"}}},
      {"x first, then x.part, in one offer",
       {},
       {{"k1", "trap.txt", "second file"}, {"k2", "trap.txt.part", "first file"}},
       {{"trap.txt", "second file"}, {"trap.txt.part", "first file"}}},
      {"x.part kept by the user, x offered",
       {{"keep.doc.part", "the user's own"}},
       {{"k1", "keep.doc", "from the peer"}},
       {{"keep.doc", "from the peer"}, {"keep.doc.part", "the user's own"}}},
      {"x kept by the user, x and x.part offered",
       {{"keep.doc", "the user's own"}},
       {{"k1", "keep.doc.part", "peer part"}, {"k2", "keep.doc", "peer doc"}},
       {{"keep (2).doc", "peer doc"}, {"keep.doc", "the user's own"}, {"keep.doc.part", "peer part"}}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inbox());
    fs::create_directories(inbox());
    for (const auto& [name, text] : c.kept) std::ofstream(inbox() / name, std::ios::binary) << text;
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> offer;
    for (const auto& u : c.uploads) offer.emplace_back(u.key, u.name, u.body.size());
    auto [id, tokens] = accepted_offer(offer);
    ASSERT_FALSE(id.empty());
    for (const auto& u : c.uploads) {
      auto r = request(upload_request(id, u.key, tokens[u.key], {u.body.substr(0, 3), u.body.substr(3)}));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200) << u.name;
    }
    EXPECT_EQ(inbox_contents(), c.inbox);
    for (const auto& u : c.uploads) EXPECT_EQ(statuses()[u.name], "done") << u.name;
    EXPECT_TRUE(partial_names().empty());
    EXPECT_FALSE(has_incoming());
  }
}

// Two uploads of one session at once, one named as the other's partial file would have been.
TEST_F(PartialFiles, AnUploadInFlightAndItsPartNameArriveTogether) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "a.bin", 200'000}, {"k2", "a.bin.part", 5}});
  ASSERT_FALSE(id.empty());
  std::string half(100'000, 'a');
  auto slow = request_async(upload_request(id, "k1", tokens["k1"], {half, half}, [&](std::size_t) {
    // a.bin is half written: a.bin.part arrives meanwhile.
    EXPECT_EQ(request(upload_request(id, "k2", tokens["k2"], {"other"}))->status, 200);
  }));
  EXPECT_EQ(slow.get()->status, 200);
  EXPECT_EQ(inbox_contents(), (std::map<std::string, std::string>{{"a.bin", half + half}, {"a.bin.part", "other"}}));
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"a.bin", "done"}, {"a.bin.part", "done"}}));
}

// A broken upload keeps its partial file for the sender's retry; the retry replaces it; a cancel
// removes it; a new start of the service clears what no session owns.
TEST_F(PartialFiles, KeptAfterAFailureGoneAfterACancelAndAtStart) {
  start();
  auto [id, tokens] = accepted_offer({{"k1", "photo.jpg", 10}, {"k2", "movie.mp4", 10}, {"k3", "c.txt", 1}});
  ASSERT_FALSE(id.empty());
  auto broken = upload_request(id, "k1", tokens["k1"], {"12345"});
  broken.next_piece = [sent = false]() mutable -> lan::Task<common::Result<std::string>> {
    if (sent) co_return common::fail("the sender's disk went away");
    sent = true;
    co_return std::string("12345");
  };
  EXPECT_FALSE(request(broken));
  EXPECT_EQ(settled_status("photo.jpg"), "failed");
  EXPECT_EQ(partial_names(), std::vector<std::string>{"photo.jpg.part"});
  EXPECT_TRUE(inbox_names().empty());
  // The retry of the same file: saved whole under its own name, the partial file gone.
  EXPECT_EQ(request(upload_request(id, "k1", tokens["k1"], {"12345", "67890"}))->status, 200);
  EXPECT_EQ(inbox_contents(), (std::map<std::string, std::string>{{"photo.jpg", "1234567890"}}));
  EXPECT_TRUE(partial_names().empty());
  EXPECT_EQ(statuses()["photo.jpg"], "done");

  // The sender cancels in the middle of movie.mp4: nothing of it stays.
  auto cancelled = request(upload_request(id, "k2", tokens["k2"], {"abc", "def"}, [&](std::size_t) {
    EXPECT_EQ(lanhttp::curl("-X POST", "/api/localsend/v2/cancel?sessionId=" + id).status, 200);
  }));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 403);
  EXPECT_TRUE(partial_names().empty());
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{
                            {"c.txt", "cancelled"}, {"movie.mp4", "cancelled"}, {"photo.jpg", "done"}}));

  // Leftovers of an earlier run (a failed upload whose session ended with the service).
  std::ofstream(partial() / "old.bin.part") << "stale";
  restart();
  EXPECT_TRUE(partial_names().empty());
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"photo.jpg"});
}

// An offer of thousands of files is accepted at once; its newest records lead the history.
TEST_F(PartialFiles, AnOfferOfThousandsOfFiles) {
  start();
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> offer;
  for (int i = 0; i < 14'000; ++i) offer.emplace_back(fmt::format("k{:05}", i), fmt::format("f{:05}.txt", i), 1);
  auto [id, tokens] = accepted_offer(offer);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(tokens.size(), 14'000u);
  auto h = history();
  ASSERT_EQ(h.size(), lan::kHistoryLimit);
  EXPECT_EQ(h.front().fileName, "f13999.txt");
  EXPECT_EQ(h.back().fileName, "f13800.txt");
  for (const auto& key : {"k13999", "k13900", "k00000"})
    EXPECT_EQ(request(upload_request(id, key, tokens[key], {"x"}))->status, 200) << key;
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", id}}));
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"f00000.txt", "f13900.txt", "f13999.txt"}));
  for (const auto& t : history())
    EXPECT_EQ(t.status, t.fileName == "f13999.txt" || t.fileName == "f13900.txt" ? "done" : "cancelled") << t.fileName;
}

}  // namespace
