// lan_work_clone against a fake colleague: an HTTPS server of the test's own on loopback.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "lan/clock.hpp"
#include "lan/identity.hpp"
#include "lan/pack_work.hpp"
#include "lan/server/http_fixture.hpp"
#include "lan/transfer/transfer_fixture.hpp"
#include "lan/work.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// An answer body sent in pieces without an announced length, as the pack route sends its archives.
class PiecewiseBody : public lan::http::BodySource {
 public:
  explicit PiecewiseBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out at most 16 KiB a call and 0 once the bytes are used up, which ends the body. 40000
  // bytes go out as 16384, 16384, 7232 and then 0.
  common::Result<std::size_t> read(char* into, std::size_t size) override {
    const std::size_t n = std::min({size, std::size_t{16 * 1024}, bytes_.size() - at_});
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  void finished(bool) override {}

 private:
  std::string bytes_;
  // Does not pass the size of bytes_, so the subtraction in read() cannot wrap.
  std::size_t at_ = 0;
};

// The SHA-256 of the certificate in DER form, which is the id a peer must be listed under for this
// server to be accepted as that peer. It is computed from the test certificate, so replacing the
// certificate needs no change here.
std::string fake_fingerprint() {
  BIO* bio = BIO_new_mem_buf(lanhttp::kCertPem, -1);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // Starting from null tells i2d_X509 to allocate the buffer itself, which then has to be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string fp = lan::sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(bio);
  return fp;
}

// Runs the service under test next to a second server that plays the colleague. A test sets the
// answer fields, lists the colleague with add_peer(), runs a command and then checks the result,
// the requests seen and the folders left behind.
class WorkClone : public lantest::TransferTest {
 protected:
  static constexpr std::uint16_t kPeerPort = 53399;

  void SetUp() override {
    TransferTest::SetUp();
    auto router = std::make_shared<lan::http::Router>();
    for (const char* route : {"/api/quillomer/work/v1/pack", "/api/quillomer/work/v1/catalog"})
      router->add("GET", route, [this](lan::http::ExchangePtr ex) {
        // Requests are handled on the server's side while the test waits in its own thread, so the
        // recorded targets and held exchanges are changed under the lock.
        std::lock_guard g(lock);
        // Recorded before the answer is chosen, so refused and unanswered requests are counted
        // too.
        targets.push_back(ex->request().path + "?" + ex->request().query);
        if (hang) return held.push_back(ex);  // never answered: the asker times out
        lan::http::Response r{answer_status, {}, answer_body};
        if (stream_answer) r.stream = std::make_shared<PiecewiseBody>(answer_body);
        ex->respond(std::move(r));
      });
    auto options = lanhttp::RunningServer::test_options();
    options.port = kPeerPort;
    peer_server = std::make_unique<lanhttp::RunningServer>(common::runtime(), router, options);
  }
  void TearDown() override {
    ::unsetenv("QUILLOMER_TEST_WORK_DOWNLOAD_LIMIT");
    ::unsetenv("QUILLOMER_TEST_WORK_CATALOG_SECONDS");
    // Unanswered exchanges are let go while their server still exists. The server goes next,
    // before the base fixture, because its handlers use members of this object.
    held.clear();
    peer_server.reset();
    TransferTest::TearDown();
  }

  // Puts the peer straight into the service's state, so no discovery is needed. The current time
  // as last sighting makes it a fresh entry, and a model other than Quillomer lets a test list a
  // peer that does not offer works.
  void add_peer(std::string id, std::optional<std::string> model = "Quillomer") {
    lan::LanPeer p;
    p.id = id;
    p.alias = "小王";
    p.deviceModel = std::move(model);
    p.ip = "127.0.0.1";
    p.port = kPeerPort;
    p.lastSeenAt = lan::now_ms();
    with_state([&](lan::LanState& st) { st.peers[p.id] = p; });
  }

  common::Result<json::value> clone(const std::string& peer, const std::string& kind, const std::string& id) {
    return call("lan_work_clone", json::object{{"peerId", peer}, {"kind", kind}, {"remoteId", id}, {"mode", "new"}});
  }

  // Makes a real archive with one row whose cell refers to the packed picture by a placeholder,
  // __lan/0. Unpacking has to replace that with the path of the stored file.
  std::string pack_bytes(const std::string& picture = "picture bytes") {
    const fs::path src = data_dir() / "outputs/pic.png";
    testsupport::spit(src, picture);
    lan::WorkFile f{src.string(), "outputs", "pic.png", 0};
    const fs::path out = root() / "fixture.zip";
    EXPECT_TRUE(lan::write_work_pack(out, {lan::WorkKind::grid_row, "r1", "行", "组", 1},
                                     json::parse(R"({"id":"r1","cells":[{"path":"__lan/0"}]})"), {f}));
    // With the source gone, a picture found later under outputs can only have come out of the
    // archive.
    fs::remove(src);
    return testsupport::slurp(out);
  }

  // A missing folder and an empty one both count as clean, so the check does not depend on whether
  // the parent folder is kept.
  bool no_work_folders() {
    const fs::path dir = data_dir() / "lan-work";
    return !fs::exists(dir) || fs::is_empty(dir);
  }

  std::mutex lock;
  std::vector<std::string> targets;
  unsigned answer_status = 200;
  std::string answer_body;
  bool stream_answer = false;  // the body without a length, in pieces
  bool hang = false;
  std::vector<lan::http::ExchangePtr> held;
  std::unique_ptr<lanhttp::RunningServer> peer_server;
};

TEST_F(WorkClone, BeforeStartTheServiceIsNotRunning) {
  auto got = clone("x", "grid-row", "r1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "邻座还没启动");
}

// The user's message comes from the status code, with the number added for a status without its
// own text. The last three cases must fail without a request: a kind in the wrong letter case, a
// peer of another program and an unknown peer.
TEST_F(WorkClone, StatusTableAndRefusalsBeforeAnyRequest) {
  start();
  const std::string fp = fake_fingerprint();
  add_peer(fp);
  add_peer("localsend-peer", "LocalSend");
  struct Case {
    std::string peer, kind;
    unsigned status;
    std::string error;
    bool asked;
  };
  const std::vector<Case> cases{
      {fp, "grid-row", 404, "没有这份工作", true},
      {fp, "grid-row", 413, "这份太大，超过 2 GB", true},
      {fp, "grid-row", 403, "对方不在线", true},
      {fp, "grid-row", 500, "下载失败 500", true},
      {fp, "Grid-Row", 200, "没有这份工作", false},
      {"localsend-peer", "grid-row", 200, "对方不在线", false},
      {"nobody", "grid-row", 200, "对方不在线", false},
  };
  for (const auto& c : cases) {
    targets.clear();
    answer_status = c.status;
    // The colleague's own error text is sent along to show that it does not reach the user.
    answer_body = R"({"error":"not shown"})";
    auto got = clone(c.peer, c.kind, "r1");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(), c.error) << c.status;
    EXPECT_EQ(targets.size(), c.asked ? 1u : 0u) << c.status;
    EXPECT_TRUE(no_work_folders());
  }
  // A pack that is not an archive fails with the reader's text and leaves nothing.
  answer_status = 200;
  // The download itself succeeds, so this reaches the unpacking step, whose failure must clean up
  // as well.
  answer_body = "not a zip";
  auto broken = clone(fp, "grid-row", "r1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(no_work_folders());
}

TEST_F(WorkClone, DownloadsWithProgressAndUnpacks) {
  start();
  const std::string fp = fake_fingerprint();
  std::string upper = fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  add_peer(fp);
  answer_body = pack_bytes();
  // The id holds characters that need escaping in a query: the space, slash and tilde become %20,
  // %2F and %7E, while hyphen, dot and underscore stay as they are.
  auto got = clone(fp, "grid-row", "a b/c-d.e_f~");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "/api/quillomer/work/v1/pack?kind=grid-row&id=a%20b%2Fc-d.e_f%7E");
  EXPECT_EQ(got->at("kind"), "grid-row");
  // The origin's remoteId is r1, the id written inside the archive, and not the one that was asked
  // for.
  EXPECT_EQ(got->at("origin"), json::parse(R"({"peerId":")" + fp + R"(","remoteId":"r1","alias":"小王"})"));
  const std::string path(got->at("row").at("cells").at(0).at("path").as_string());
  EXPECT_TRUE(path.starts_with((data_dir() / "outputs").string() + "/")) << path;
  EXPECT_EQ(testsupport::slurp(path), "picture bytes");
  EXPECT_TRUE(no_work_folders());
  const auto progress = events->named("lan://work-progress");
  ASSERT_FALSE(progress.empty());
  // With an announced length, the last event reports the full size as both received and total.
  EXPECT_EQ(progress.back(), (json::value(json::object{{"received", answer_body.size()}, {"total", answer_body.size()}, {"fileId", "work"}})));

  // A peer id that differs in letter case is another peer.
  auto other = clone(upper, "grid-row", "r1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "对方不在线");
}

// Bytes deflate cannot shrink, so an archive of them arrives in several pieces.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // Any start value but zero will do, since zero would stay zero through the shifts. Being fixed,
  // it gives the same bytes on each run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Without a length the total is unknown and is reported as 0, while the received count still has
// to grow from event to event and end at the archive's size.
TEST_F(WorkClone, WithoutAnAnnouncedLengthEveryEventCarriesTotalZero) {
  start();
  const std::string fp = fake_fingerprint();
  add_peer(fp);
  const std::string picture = noise(300'000);
  answer_body = pack_bytes(picture);
  stream_answer = true;
  auto got = clone(fp, "grid-row", "r1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(testsupport::slurp(std::string(got->at("row").at("cells").at(0).at("path").as_string())), picture);
  const auto progress = events->named("lan://work-progress");
  // More than one event is needed for the growth check to mean something, hence the large picture
  // that does not compress.
  ASSERT_GT(progress.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& e : progress) {
    EXPECT_EQ(e.at("total").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(e.at("fileId"), "work");
    const auto received = e.at("received").to_number<std::uint64_t>();
    EXPECT_GT(received, last);
    last = received;
  }
  EXPECT_EQ(last, answer_body.size());
}

// The bound is inclusive: an archive of exactly the limit is accepted and one byte less room
// refuses it. Both kinds of body are tried because a streamed one announces no size, so the excess
// shows up only while the bytes are counted.
TEST_F(WorkClone, ADownloadPastTheBoundStopsAndLeavesNoWorkFolder) {
  start();
  const std::string fp = fake_fingerprint();
  add_peer(fp);
  answer_body = pack_bytes(noise(300'000));
  const std::uint64_t size = answer_body.size();
  for (bool streamed : {false, true}) {
    for (std::uint64_t limit : {size, size - 1}) {
      SCOPED_TRACE((streamed ? "streamed, limit " : "with length, limit ") + std::to_string(limit));
      stream_answer = streamed;
      ::setenv("QUILLOMER_TEST_WORK_DOWNLOAD_LIMIT", std::to_string(limit).c_str(), 1);
      // Removes the progress of the round before, whose counts could be above the smaller limit.
      events->clear();
      auto got = clone(fp, "grid-row", "r1");
      if (limit == size) {
        EXPECT_TRUE(got) << got.error();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "这份太大，超过 2 GB");
        // The piece that passed the bound was neither written nor reported.
        for (const auto& e : events->named("lan://work-progress"))
          EXPECT_LE(e.at("received").to_number<std::uint64_t>(), limit);
      }
      EXPECT_TRUE(no_work_folders());
    }
  }
}

class WorkCatalogRefresh : public WorkClone {
 protected:
  // The refreshed entry of one peer, or null when it is not listed.
  json::value entry(const json::value& list, const std::string& id) {
    for (const auto& e : list.as_array())
      if (e.at("peerId") == json::value(id)) return e;
    return nullptr;
  }
};

// The steps share one service and build on each other: the first fills the cache, and the
// following ones show which failures keep it, which mark the peer offline and which empty it.
// Reordering them changes what is expected.
TEST_F(WorkCatalogRefresh, OutcomeTableAcrossRefreshes) {
  for (const char* command : {"lan_work_refresh", "lan_work_catalog"}) {
    auto early = call(command, json::object{});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "邻座还没启动");
  }
  start();
  // With no peers listed, both commands give an empty list and not an error.
  EXPECT_EQ(*call("lan_work_catalog", json::object{}), json::array{});
  EXPECT_EQ(*call("lan_work_refresh", json::object{}), json::array{});
  const std::string fp = fake_fingerprint();
  add_peer(fp);
  add_peer("localsend-peer", "LocalSend");
  add_peer("00ab");  // its certificate is not the one it claims

  const std::string card = R"({"kind":"grid-row","id":"a","name":"甲","groupName":"组","updatedAt":5,"fileCount":1,"byteSize":9,"extra":1})";
  // Cards are judged singly: b has a kind in the wrong letter case and c a negative count, so both
  // are dropped while a and d stay. The unknown key of a and the null nodeCount of d disappear
  // from the result.
  const std::string three_cards = R"({"items":[)" + card +
                                  R"(,{"kind":"Grid-Row","id":"b","name":"","groupName":"","updatedAt":0,"fileCount":0,"byteSize":0},)"
                                  R"({"kind":"canvas-graph","id":"c","name":"","groupName":"","updatedAt":0,"fileCount":-1,"byteSize":0},)"
                                  R"({"kind":"canvas-graph","id":"d","name":"丁","groupName":"","updatedAt":1,"fileCount":0,"byteSize":0,"nodeCount":null}]})";
  const json::value kept = json::parse(
      R"([{"kind":"grid-row","id":"a","name":"甲","groupName":"组","updatedAt":5,"fileCount":1,"byteSize":9},)"
      R"({"kind":"canvas-graph","id":"d","name":"丁","groupName":"","updatedAt":1,"fileCount":0,"byteSize":0}])");
  struct Step {
    const char* name;
    unsigned status;
    std::string body;
    bool online;
    json::value items;
    // Defaults to false so that only the time-out step has to name it. That step relies on the
    // one-second limit set below.
    bool hang = false;
  };
  ::setenv("QUILLOMER_TEST_WORK_CATALOG_SECONDS", "1", 1);
  // The 403 step keeps the works but marks the peer offline, and the 404 step after it brings the
  // peer back online with no works. The oversized body is valid JSON padded with 5 MiB of spaces,
  // so its size is the only reason to refuse it.
  const std::vector<Step> steps{
      {"cards read one by one", 200, three_cards, true, kept},
      {"time-out keeps the last state", 200, three_cards, true, kept, true},
      {"server error keeps the last state", 500, "oops", true, kept},
      {"not JSON keeps the last state", 200, "<html>", true, kept},
      {"over 4 MiB keeps the last state", 200, R"({"items":[)" + std::string(5u << 20, ' ') + "]}", true, kept},
      {"hidden keeps the works, offline", 403, R"({"error":"已隐身，未接收"})", false, kept},
      {"no catalog route", 404, "", true, json::array{}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    targets.clear();
    answer_status = s.status;
    answer_body = s.body;
    hang = s.hang;
    auto list = call("lan_work_refresh", json::object{});
    ASSERT_TRUE(list) << list.error();
    // The two are the real colleague and 00ab. The peer with the wrong certificate is still
    // listed, offline and without works, while the LocalSend one is left out.
    EXPECT_EQ(list->as_array().size(), 2u);
    const auto own = entry(*list, fp);
    ASSERT_TRUE(own.is_object());
    EXPECT_EQ(own.at("alias"), "小王");
    EXPECT_EQ(own.at("online"), json::value(s.online));
    EXPECT_EQ(own.at("items"), s.items);
    const auto pinned_out = entry(*list, "00ab");
    ASSERT_TRUE(pinned_out.is_object());
    EXPECT_EQ(pinned_out.at("online"), json::value(false));
    EXPECT_EQ(pinned_out.at("items"), json::array{});
    EXPECT_TRUE(entry(*list, "localsend-peer").is_null());
    EXPECT_EQ(targets.size(), 1u);  // only the peer whose certificate matched was served
    // Reading the catalog must give the same list the refresh has just returned, including what
    // was kept after a failure.
    EXPECT_EQ(*call("lan_work_catalog", json::object{}), *list);
  }
  // A peer that left the table is gone from the next answer and the cache.
  with_state([&](lan::LanState& st) { st.peers.erase(fp); });
  auto after = call("lan_work_refresh", json::object{});
  ASSERT_TRUE(after);
  EXPECT_TRUE(entry(*after, fp).is_null());
  EXPECT_TRUE(entry(*call("lan_work_catalog", json::object{}), fp).is_null());
}

}  // namespace
