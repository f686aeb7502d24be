// Peer avatars: the endpoint, the fetch and its re-check rule, the folder index.
#include <gtest/gtest.h>

#include "lan/transfer/transfer_fixture.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using lantest::run;

class AvatarTest : public lantest::TransferTest {
 protected:
  // The peer is the server under test itself, reached over loopback, and its id is also the digest
  // that the fetch pins the certificate to. Only the right fingerprint can therefore succeed.
  lan::LanPeer self_peer(const std::string& id, std::optional<std::string> model = "Quillomer") {
    lan::LanPeer p;
    p.id = id;
    p.ip = "127.0.0.1";
    p.port = 53317;
    p.deviceModel = std::move(model);
    return p;
  }
  void set_avatar(const std::string& bytes) { testsupport::spit(data_dir() / "avatar.jpg", bytes); }
  std::map<std::string, std::string> avatars() {
    // Returns a copy made under the lock, so the test can look through the map without holding up
    // the service.
    return run([](lan::Service s) -> lan::Task<std::map<std::string, std::string>> {
      auto a = co_await s->avatars.lock();
      co_return *a;
    }(service));
  }
  bool tried(const std::string& id) {
    return run([](lan::Service s, std::string k) -> lan::Task<bool> {
      auto t = co_await s->avatar_tried_at.lock();
      co_return t->contains(k);
    }(service, id));
  }
  void fetch(const lan::LanPeer& p, bool force) { run(lan::fetch_peer_avatar(service, p, force)); }
  fs::path saved(const std::string& id) { return data_dir() / "lan-avatars" / (id + ".jpg"); }
};

const std::string kJpeg3("\xFF\xD8\xFF", 3);

TEST_F(AvatarTest, EndpointTable) {
  start();
  EXPECT_EQ(lanhttp::curl("", "/api/quillomer/v1/avatar").status, 404);
  // A file that does not begin like a JPEG answers 404, just as no file does.
  set_avatar("\x89PNG....");
  EXPECT_EQ(lanhttp::curl("", "/api/quillomer/v1/avatar").status, 404);
  set_avatar(kJpeg3 + "jpeg");
  auto ok = lanhttp::curl("", "/api/quillomer/v1/avatar");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kJpeg3 + "jpeg");
  EXPECT_NE(ok.headers.find("image/jpeg"), std::string::npos);
  // The avatar is still in place, so the 403 comes from visibility alone.
  with_state([](lan::LanState& st) { st.visible = false; });
  EXPECT_EQ(lanhttp::curl("", "/api/quillomer/v1/avatar").status, 403);
}

TEST_F(AvatarTest, FetchBodiesAndRecheckRule) {
  // The clock reads this variable by reference, so each addition below moves the service's time.
  std::uint64_t now = 10'000'000;
  lan::set_clock([&now] { return now; });
  start();
  // The case that is kept has to come last: once the file is saved, the checks for a missing file
  // would fail. The large body is 3 + 399,998 = 400,001 bytes, one over the limit.
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  } cases[] = {
      {"two bytes", std::string("\xFF\xD8", 2), false},
      {"png", "\x89PNG\r\n", false},
      {"over 400,000 bytes", kJpeg3 + std::string(400'000 - 2, 'x'), false},
      {"three bytes", kJpeg3, true},
  };
  // The own endpoint serves what it has (a non-JPEG answers 404), so the fetch is forced each time.
  for (const auto& c : cases) {
    set_avatar(c.body);
    fetch(self_peer(fingerprint), true);
    EXPECT_EQ(fs::exists(saved(fingerprint)), c.kept) << c.name;
  }
  EXPECT_TRUE(tried(fingerprint));
  EXPECT_EQ(avatars().at(fingerprint), saved(fingerprint).string());
  EXPECT_FALSE(events->named("lan://avatars").empty());

  // Another model, or none: never asked.
  const std::string upper = [&] {
    // Gives an id that still matches the certificate but has its own file name and key, so the
    // file saved above cannot be mistaken for it.
    std::string u = fingerprint;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  // Force lifts the waiting time only; it does not override the model check, which is exact in
  // case.
  fetch(self_peer(upper, "quillomer"), true);
  fetch(self_peer(upper, std::nullopt), true);
  EXPECT_FALSE(fs::exists(saved(upper)));
  // An upper-case fingerprint pins in lower case; the file and key keep its case.
  fetch(self_peer(upper), false);
  EXPECT_TRUE(fs::exists(saved(upper)));
  EXPECT_TRUE(avatars().contains(upper));
  // A digest that is not the server's certificate: the pin fails, nothing is written.
  const std::string other(64, 'a');
  fetch(self_peer(other), true);
  EXPECT_FALSE(fs::exists(saved(other)));
  EXPECT_FALSE(tried(other));

  // 404 is conclusive: no new request for 10 minutes unless forced.
  fs::remove(data_dir() / "avatar.jpg");
  const std::string id = fingerprint;
  fs::remove(saved(id));
  // The fetches above noted a try for this id. Ten minutes on, that no longer blocks an unforced
  // request.
  now += 600'000;
  fetch(self_peer(id), false);  // 404: tried now
  EXPECT_FALSE(fs::exists(saved(id)));
  set_avatar(kJpeg3 + "new");
  // 599,999 ms after the 404 the fetch is still skipped, though a new avatar is there. One
  // millisecond more makes 600,000, and the request goes out.
  now += 599'999;
  fetch(self_peer(id), false);
  EXPECT_FALSE(fs::exists(saved(id)));
  now += 1;
  fetch(self_peer(id), false);
  EXPECT_EQ(lantest::TransferTest::slurp(saved(id)), kJpeg3 + "new");
  // The clock has not moved since the last fetch, so only force can bring this one in.
  set_avatar(kJpeg3 + "forced");
  fetch(self_peer(id), true);
  EXPECT_EQ(lantest::TransferTest::slurp(saved(id)), kJpeg3 + "forced");
  // No temporary file is left beside the avatars.
  for (const auto& e : fs::directory_iterator(data_dir() / "lan-avatars"))
    EXPECT_TRUE(e.path().extension() == ".jpg") << e.path();
  auto listed = call("lan_avatars", json::object{});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(id), saved(id).string().c_str());
}

TEST_F(AvatarTest, IndexAtStart) {
  fs::create_directories(data_dir() / "lan-avatars");
  // Two of the five count: abc and x.y, where only the last extension is cut off. An upper-case
  // extension, an empty name and another type are passed over.
  for (const char* name : {"abc.jpg", "ABD.JPG", ".jpg", "abc.png", "x.y.jpg"})
    testsupport::spit(data_dir() / "lan-avatars" / name, kJpeg3);
  // The real loader has to be in the seam before start(), since the index is read during the
  // start.
  lan::seams().load_avatar_index = lan::load_avatar_index;
  start();
  auto map = avatars();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("abc"));
  EXPECT_TRUE(map.contains("x.y"));
  auto ev = events->named("lan://avatars");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().at("items").as_object().size(), 2u);
}

}  // namespace
