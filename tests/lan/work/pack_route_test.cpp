// The work pack route over the running service's HTTPS server, asked with curl over HTTP/1.1 and
// HTTP/2: its status table, parallel packs, and the archive removed once served or dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <map>
#include <random>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "lan/pack_work.hpp"
#include "lan/transfer/transfer_fixture.hpp"
#include "lan/work.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The entries of a complete, consistent archive with their bytes (each checked against its CRC);
// nullopt when the bytes are not one.
std::optional<std::map<std::string, std::string>> archive_entries(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    if (src) zip_source_free(src);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  bool ok = true;
  for (zip_int64_t i = 0; ok && i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      break;
    }
    std::string data;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    ok = n == 0;
    zip_fclose(f);
    out[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = std::move(data);
  }
  zip_close(z);
  if (!ok) return std::nullopt;
  return out;
}

class WorkPackRoute : public lantest::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    lan::install_work_parts();
    picture = random_bytes(300'000, 1);
    testsupport::spit(data_dir() / "outputs/pic.png", picture);
    const std::string pic = (data_dir() / "outputs/pic.png").string();
    const std::string big = (data_dir() / "outputs/big.bin").string();
    const std::string heavy = (data_dir() / "outputs/heavy.bin").string();
    // One byte past the bound, sparse: nothing of it is written.
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, lan::kWorkMaxBytes + 1);
    auto row = [](const char* id, const std::string& path) {
      return json::object{{"id", id}, {"groupId", "g"}, {"cells", json::array{json::object{{"path", path}}}}};
    };
    json::array rows{row("r1", pic), row("big", big), row("heavy", heavy)};
    rows.push_back(json::object{{"id", "plain"}, {"groupId", "closed"}});
    testsupport::spit(data_dir() / "tasks.json",
                      common::to_document_text(json::object{
                          {"groups", json::array{json::object{{"id", "g"}, {"name", "组"}, {"shared", true}},
                                                 json::object{{"id", "closed"}, {"name", "私"}}}},
                          {"rows", rows}}));
  }

  // Archives the route wrote and has not removed yet.
  std::vector<std::string> out_archives() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir() / "lan-work", ec))
      if (e.path().filename().string().starts_with("out-")) out.push_back(e.path().filename().string());
    return out;
  }
  // Waits a little for the server to learn that a body ended.
  bool out_archives_gone() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out_archives().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return out_archives().empty();
  }

  void expect_complete_pack(const lanhttp::CurlResult& r, const std::string& protocol) {
    EXPECT_EQ(r.status, 200) << protocol;
    EXPECT_NE(r.headers.find("application/zip"), std::string::npos) << r.headers;
    // No length of the route's own: HTTP/1.1 sends the body chunked.
    EXPECT_EQ(lower(r.headers).find("content-length"), std::string::npos) << r.headers;
    auto entries = archive_entries(r.body);
    ASSERT_TRUE(entries) << protocol << ": not a complete archive of " << r.body.size() << " bytes";
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ(entries->at("files/0"), picture);
    EXPECT_EQ(json::parse(entries->at("payload.json")).at("cells").at(0).at("path"), "__lan/0");
  }

  static std::string lower(std::string s) { return common::lower_ascii(std::move(s)); }

  std::string picture;
};

TEST_F(WorkPackRoute, StatusTableOverBothProtocols) {
  start();
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string body;  // empty: a complete pack
    const char* type;
  };
  const std::string not_found = R"({"error":"没有这份工作"})";
  const std::vector<Case> cases{
      {"shared row", "?kind=grid-row&id=r1", 200, "", "application/zip"},
      {"no id", "?kind=grid-row", 400, "Failed to deserialize query string: missing field `id`", "text/plain"},
      {"kind in other case", "?kind=Grid-Row&id=r1", 400, not_found, "application/json"},
      {"blank id", "?kind=grid-row&id=%20%E3%80%80", 404, not_found, "application/json"},
      {"trailing space", "?kind=grid-row&id=r1%20", 404, not_found, "application/json"},
      {"unshared row", "?kind=grid-row&id=plain", 404, not_found, "application/json"},
      {"unknown id", "?kind=grid-row&id=nobody", 404, not_found, "application/json"},
      {"other kind", "?kind=canvas-graph&id=r1", 404, not_found, "application/json"},
      {"over 2 GiB", "?kind=grid-row&id=big", 413, R"({"error":"这份太大，超过 2 GB"})", "application/json"},
  };
  for (const char* protocol : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + c.name);
      auto r = lanhttp::curl(protocol, "/api/quillomer/work/v1/pack" + c.query);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.version, std::string(protocol) == "--http2" ? "2" : "1.1");
      if (c.body.empty()) {
        expect_complete_pack(r, protocol);
      } else {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_NE(r.headers.find(c.type), std::string::npos) << r.headers;
      }
      EXPECT_TRUE(out_archives_gone());
    }
    // HEAD gets the head alone; the archive made for it goes too.
    auto head = lanhttp::curl(std::string(protocol) + " -I", "/api/quillomer/work/v1/pack?kind=grid-row&id=r1");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("application/zip"), std::string::npos);
    EXPECT_TRUE(out_archives_gone());
  }

  // An HTTP/1.0 client, which knows no chunks, reads the archive until the connection closes.
  expect_complete_pack(lanhttp::curl("--http1.0", "/api/quillomer/work/v1/pack?kind=grid-row&id=r1"), "--http1.0");
  EXPECT_TRUE(out_archives_gone());

  with_state([](lan::LanState& st) { st.visible = false; });
  for (const char* protocol : {"--http1.1", "--http2"}) {
    auto hidden = lanhttp::curl(protocol, "/api/quillomer/work/v1/pack?kind=grid-row&id=r1");
    EXPECT_EQ(hidden.status, 403);
    EXPECT_EQ(hidden.body, R"({"error":"已隐身，未接收"})");
  }
  EXPECT_TRUE(out_archives().empty());
}

TEST_F(WorkPackRoute, ParallelPacksCompleteAndADroppedBodyLeavesNoArchive) {
  start();
  std::vector<std::future<lanhttp::CurlResult>> parallel;
  for (const char* protocol : {"--http1.1", "--http1.1", "--http2", "--http2"})
    parallel.push_back(std::async(std::launch::async, [protocol] {
      return lanhttp::curl(protocol, "/api/quillomer/work/v1/pack?kind=grid-row&id=r1");
    }));
  for (auto& f : parallel) expect_complete_pack(f.get(), "parallel");
  EXPECT_TRUE(out_archives_gone());

  // A chunked body ends cleanly: the kept-alive connection serves the next pack.
  const fs::path first = root() / "first.zip", second = root() / "second.zip";
  const std::string url = "'https://127.0.0.1:53317/api/quillomer/work/v1/pack?kind=grid-row&id=r1'";
  const std::string twice = "curl -k -sS --http1.1 --max-time 30 -w '%{num_connects} ' -o " + first.string() + " " + url +
                            " -o " + second.string() + " " + url;
  FILE* p = ::popen(twice.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char connects[64] = {};
  ASSERT_NE(std::fgets(connects, sizeof connects, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(connects), "1 0 ");
  for (const auto& file : {first, second}) {
    auto entries = archive_entries(testsupport::slurp(file));
    ASSERT_TRUE(entries) << file;
    EXPECT_EQ(entries->at("files/0"), picture);
  }

  // An archive far larger than what the sockets between the two ends can hold, so the client
  // leaves while the server is still sending.
  testsupport::spit(data_dir() / "outputs/heavy.bin", random_bytes(24u << 20, 2));
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const std::string cmd = std::string("curl -k -sS --max-time 60 ") + protocol +
                            " 'https://127.0.0.1:53317/api/quillomer/work/v1/pack?kind=grid-row&id=heavy'"
                            " 2>/dev/null | head -c 100000 | wc -c";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char got[32] = {};
    ASSERT_NE(std::fgets(got, sizeof got, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::atoi(got), 100000);
    EXPECT_TRUE(out_archives_gone());
  }
}

// Slow clients over both protocols that hold a large pack's body open; the helper waits until both
// archives are finished (no packer's temporary file is left).
class SlowClients {
 public:
  explicit SlowClients(std::function<std::vector<std::string>()> archives) {
    const fs::path folder = fs::temp_directory_path() / ("qslow-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* protocol : {"--http1.1", "--http2"}) {
      outputs_.push_back(folder / (std::string(protocol).substr(2) + ".zip"));
      const std::string out = outputs_.back().string();
      const char* argv[] = {"curl", "-k", "-sS", "--limit-rate", "1K", "-o", out.c_str(), protocol,
                            "https://127.0.0.1:53317/api/quillomer/work/v1/pack?kind=grid-row&id=heavy", nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pids_.push_back(pid);
    }
    // Serving: both archives are whole (no packer's temporary beside them) and both bodies have
    // begun to arrive.
    auto serving_pair = [&] {
      const auto names = archives();
      if (names.size() != 2 || !std::ranges::all_of(names, [](const std::string& n) { return n.ends_with(".zip"); }))
        return false;
      std::error_code ec;
      return std::ranges::all_of(outputs_, [&](const fs::path& p) { return fs::file_size(p, ec) > 0 && !ec; });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!serving_pair() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    serving = pids_.size() == 2 && serving_pair();
  }
  ~SlowClients() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!outputs_.empty()) fs::remove_all(outputs_.front().parent_path(), ec);
  }
  bool serving = false;

 private:
  std::vector<pid_t> pids_;
  std::vector<fs::path> outputs_;
};

// A client that stops taking the body (its machine went to sleep) holds no archive for longer
// than the idle limit.
TEST_F(WorkPackRoute, AStalledClientIsDroppedAfterTheIdleLimit) {
  lan::lan_server_options().idle_limit = std::chrono::milliseconds(1000);
  start();
  testsupport::spit(data_dir() / "outputs/heavy.bin", random_bytes(24u << 20, 3));
  SlowClients clients([this] { return out_archives(); });
  ASSERT_TRUE(clients.serving);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!out_archives().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(out_archives().empty());
}

// Stopping the service cuts the bodies being sent, and their archives go with them.
TEST_F(WorkPackRoute, StoppingTheServiceRemovesTheArchivesBeingSent) {
  start();
  testsupport::spit(data_dir() / "outputs/heavy.bin", random_bytes(24u << 20, 4));
  SlowClients clients([this] { return out_archives(); });
  ASSERT_TRUE(clients.serving);
  lantest::run(lan::lan_stop());
  EXPECT_TRUE(out_archives_gone());
}

}  // namespace
