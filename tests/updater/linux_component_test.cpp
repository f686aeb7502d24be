// The Linux component against the HTTPS fake product service with a CA made by the test.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "common/base64.hpp"
#include "fakes/product_service.hpp"
#include "fakes/test_ca.hpp"
#include "signing.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using updatertest::SigningKey;

std::string text_of(const std::expected<void, updater::UpdateError>& r) {
  return r ? "ok" : updater::update_error_message(r.error(), false);
}

TEST(Minisign, SignaturesMadeWithOpenSsl) {
  SigningKey key, other;
  const std::string data = "the package bytes";
  struct Case {
    const char* name;
    std::string signature;
    std::string expected;
  };
  // The trusted comment is changed inside the decoded file and the file encoded again; both texts
  // have 11 characters and the signature lines stay as they were. It must fail because the
  // signature also covers that comment.
  std::string altered = *common::base64_decode(key.sign(data, true, "timestamp:1"));
  altered.replace(altered.find("timestamp:1"), 11, "timestamp:2");
  // The byte E9 followed by a line feed is not valid UTF-8, though it survives Base64 unharmed.
  std::string latin1 = "untrusted comment: \xE9\n";
  const Case cases[] = {
      {"prehashed", key.sign(data, true), "ok"},
      {"legacy", key.sign(data, false), "ok"},
      {"other key", other.sign(data), "安装包签名不对，已停止安装"},
      {"altered trusted comment", common::base64_encode(altered), "安装包签名不对，已停止安装"},
      {"other bytes", key.sign("other bytes"), "安装包签名不对，已停止安装"},
      {"not Base64", "%%%", "安装包签名不对，已停止安装"},
      {"not UTF-8", common::base64_encode(latin1), "安装包签名不对，已停止安装"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(updater::verify_minisign(key.public_key_setting(), c.signature, data)), c.expected) << c.name;
  auto kind = [&](std::string sig) { return updater::verify_minisign(key.public_key_setting(), sig, data).error().kind; };
  // The message is the same for every refusal above, so only the kind tells a broken encoding from
  // a wrong signature.
  EXPECT_EQ(kind("%%%"), updater::UpdateError::Kind::SignatureBase64);
  EXPECT_EQ(kind(common::base64_encode(latin1)), updater::UpdateError::Kind::SignatureUtf8);
  EXPECT_FALSE(updater::verify_minisign("", key.sign(data), data));  // no key configured
}

// The minisign program signs; our check accepts it (and refuses other bytes).
TEST(Minisign, SignatureOfTheMinisignProgram) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps.sh)";
  auto dir = std::filesystem::temp_directory_path() / ("quillomer-minisign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "pkg", std::ios::binary) << "package made for minisign";
  // -W makes a key without a password, since nobody can answer a prompt here.
  std::string cmd = "cd " + dir.string() +
                    " && minisign -G -W -f -p key.pub -s key.sec >/dev/null 2>&1 && minisign -S -s key.sec -m pkg -x pkg.sig >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // verify_minisign takes both the key and the signature as Base64 of the whole minisign file, not
  // of its single lines.
  std::string pub = common::base64_encode(slurp(dir / "key.pub")), sig = common::base64_encode(slurp(dir / "pkg.sig"));
  EXPECT_EQ(text_of(updater::verify_minisign(pub, sig, "package made for minisign")), "ok");
  EXPECT_EQ(text_of(updater::verify_minisign(pub, sig, "package made for minisign!")), "安装包签名不对，已停止安装");
  std::filesystem::remove_all(dir);
}

// Fixture with a certificate authority, an HTTPS service whose certificate comes from it, and a
// signing key whose public half config() hands to the component.
class LinuxComponent : public testsupport::TempHome {
 protected:
  // ca is declared before service and so exists when its identity is taken; swapping the two
  // members would break this.
  LinuxComponent() : service(ca.identity()) {}
  updater::LinuxConfig config() {
    updater::LinuxConfig c;
    // The manifests are compared with this version: 0.1.4 is offered, 0.1.3 is not.
    c.running_version = "0.1.3";
    c.public_key = key.public_key_setting();
    c.ca_file = ca.ca_file().string();
    c.check_timeout = 5s;
    c.connect_timeout = 5s;
    c.stall_timeout = 2s;
    c.executable = root() / "bin" / "quillomer";
    return c;
  }
  // The component fills in the two placeholders; publish() registers the path that results, such
  // as linux-x86_64.
  std::string endpoint() { return service.base_url() + "/update/{{target}}-{{arch}}"; }
  // Writes the manifest in one of two shapes: url and signature at the top level, or nested under
  // platforms with this platform's key. The package is only signed here; serving /pkg is left to
  // the test.
  void publish(const std::string& version, const std::string& package, bool platforms = false) {
    json::object entry{{"url", service.base_url() + "/pkg"}, {"signature", key.sign(package)}};
    json::object manifest{{"version", version}, {"notes", "n"}};
    if (platforms) manifest["platforms"] = json::object{{updater::platform_key(), entry}};
    else manifest.insert(entry.begin(), entry.end());
    service.on("GET", "/update/" + updater::platform_key(), fakes::json_response(200, json::serialize(manifest)));
  }
  // A check has three outcomes: an error, no update, or an update. The outer result holds the
  // error, and the inner optional is empty when nothing newer exists.
  std::string check_text(updater::Component& c, std::string at) {
    auto r = common::wait_for_task(c.check(at));
    if (!r) return "err:" + updater::update_error_message(r.error(), false);
    return *r ? "update:" + (*r)->version + " " + (*r)->url : "none";
  }

  fakes::TestCa ca{{"localhost"}};
  fakes::ProductService service;
  SigningKey key;
};

TEST_F(LinuxComponent, ManifestAnswers) {
  auto component = updater::make_linux_component(config());
  EXPECT_EQ(check_text(*component, endpoint()), "none");  // 204
  EXPECT_EQ(service.requests("/update/linux-x86_64").back().header("accept"), "application/json");
  publish("0.1.4", "p");
  EXPECT_EQ(check_text(*component, endpoint()), "update:0.1.4 " + service.base_url() + "/pkg");
  // The leading v is ignored when versions are compared but kept in the version that is reported.
  publish("v0.2.0", "p", true);
  EXPECT_EQ(check_text(*component, endpoint()), "update:v0.2.0 " + service.base_url() + "/pkg");
  publish("0.1.3", "p");
  EXPECT_EQ(check_text(*component, endpoint()), "none");  // not newer
  service.on("GET", "/update/linux-x86_64", fakes::json_response(503, "{}"));
  EXPECT_EQ(check_text(*component, endpoint()), "err:更新信息格式不对");
  service.on("GET", "/update/linux-x86_64", fakes::json_response(200, R"({"version":"0.2.0","url":"https://x/p"})"));
  // The display text names the signature, so it reads as one (but is retried: not a signature kind).
  EXPECT_EQ(check_text(*component, endpoint()), "err:安装包签名不对，已停止安装");
  service.on("GET", "/update/linux-x86_64", fakes::json_response(200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})"));
  EXPECT_EQ(check_text(*component, endpoint()), "err:更新信息格式不对");
  // Plain http is refused before anything is sent; so is a server the test CA did not sign.
  auto before = service.requests().size();
  EXPECT_EQ(check_text(*component, "http://127.0.0.1:1/update/{{target}}-{{arch}}"), "err:连不上更新服务器");
  EXPECT_EQ(service.requests().size(), before);
  fakes::TestCa stranger;
  auto foreign = config();
  foreign.ca_file = stranger.ca_file().string();
  auto foreign_component = updater::make_linux_component(foreign);
  auto refused = common::wait_for_task(foreign_component->check(endpoint()));
  ASSERT_FALSE(refused);
  // The text must name SSL, so that a refusal for some other reason, such as a failed connection,
  // does not pass.
  EXPECT_NE(refused.error().text.find("SSL"), std::string::npos) << refused.error().text;
}

TEST_F(LinuxComponent, DownloadVerifiesAndReportsProgress) {
  std::string package(300000, '\0');
  // 13 is odd, so each run of 256 bytes holds every byte value once. Zero bytes are among them,
  // which shows that the body is not handled as text.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13);
  auto component = updater::make_linux_component(config());
  updater::UpdateDescriptor update{"0.1.4", service.base_url() + "/pkg", key.sign(package)};
  // With an announced length each chunk report carries the total; without one the total stays
  // empty, and the package must arrive whole all the same.
  for (bool sized : {true, false}) {
    service.on("GET", "/pkg", fakes::package_response(package, {.sized = sized, .piece = 65536}));
    std::vector<std::optional<std::uint64_t>> totals;
    std::uint64_t sum = 0;
    bool ended = false;
    updater::DownloadHooks hooks;
    hooks.on_chunk = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      sum += n;
      totals.push_back(total);
    };
    hooks.on_end = [&] { ended = true; };
    // The hooks refer to locals of this round, so the download has to finish before the round
    // ends.
    auto got = common::wait_for_task(component->download(update, hooks));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, package);
    EXPECT_EQ(sum, package.size());
    EXPECT_TRUE(ended);
    for (auto t : totals) EXPECT_EQ(t, sized ? std::optional<std::uint64_t>(package.size()) : std::nullopt);
  }
  auto seen = service.requests("/pkg").back();
  EXPECT_EQ(seen.header("user-agent"), "quillomer-updater/0.1.3");
  EXPECT_EQ(seen.header("accept"), "application/octet-stream");
}

// Through the whole updater: tampered bytes stop at once; a body cut mid-way, or announced with an
// impossible length, is fetched again.
TEST_F(LinuxComponent, TamperedPackageIsRefusedOnceAndACutOneIsRetried) {
  std::string package(200000, 'q');
  std::mutex lock;
  std::vector<std::string> events;
  // The first answer may be cut, and may claim a length of its own.
  auto make = [&](std::string served, std::optional<size_t> cut_first, std::optional<std::size_t> claimed_first = {}) {
    // Shared, so that copies of the handler count together; each make() starts again at 0 and has
    // its own first answer.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    service.on("GET", "/pkg", [served, cut_first, claimed_first, calls](const fakes::ServiceRequest&) {
      fakes::PackageDelivery how{.sized = true, .piece = 16384};
      const bool first = (*calls)++ == 0;
      if (first && cut_first) how.cut_after = *cut_first;
      auto response = fakes::package_response(served, how);
      if (first && claimed_first) response.content_length = *claimed_first;
      return response;
    });
    // Signs the original package, whatever is served, so changed bytes fail the signature check.
    publish("0.1.4", package);
    updater::Config c;
    c.service_base_url = service.base_url();
    c.running_version = "0.1.3";
    c.component = updater::make_linux_component(config());
    c.waits = {10ms, 10ms, 10ms};
    c.emit = [&](const json::value& v) {
      std::lock_guard g(lock);
      events.push_back(json::serialize(v));
    };
    return std::make_shared<updater::Updater>(c);
  };
  // The phase once the updater's task has ended.
  auto wait_phase = [](updater::Updater& u) {
    u.wait_for_tasks();
    return std::string(u.update_state().at("phase").as_string());
  };

  std::string tampered = package;
  // One changed byte leaves the length the same, so only the signature can give it away.
  tampered[100] = 'x';
  auto bad = make(tampered, std::nullopt);
  bad->update_download();
  EXPECT_EQ(wait_phase(*bad), "error");
  EXPECT_EQ(bad->update_state().at("error"), "安装包签名不对，已停止安装");
  EXPECT_EQ(service.requests("/pkg").size(), 1u);
  EXPECT_EQ(bad->update_install_now().error(), "更新还没下载好");
  EXPECT_FALSE(std::filesystem::exists(config().executable));

  auto cut = make(package, 50000);
  cut->update_download();
  EXPECT_EQ(wait_phase(*cut), "ready");
  EXPECT_EQ(service.requests("/pkg").size(), 3u);  // the cut one and its retry
  // Only the complete attempt counts: 200000 bytes, not 250000 with the cut one added.
  EXPECT_EQ(cut->update_state().at("downloaded").as_uint64(), package.size());

  // A length no buffer can hold is the server's claim, not an allocation: one more failed attempt.
  auto boastful = make(package, 50000, std::size_t{1} << 62);
  boastful->update_download();
  EXPECT_EQ(wait_phase(*boastful), "ready");
  // The service counts on through the test: 1 for the tampered package, 2 for the cut one, 2 here.
  EXPECT_EQ(service.requests("/pkg").size(), 5u);
  EXPECT_EQ(boastful->update_state().at("downloaded").as_uint64(), package.size());
}

// An updater that goes while its check waits on the network cuts the exchange short: it does not
// wait for the server's answer, and nothing is emitted.
TEST_F(LinuxComponent, DestroyDuringACheckEndsItsExchange) {
  // Shared with the server's thread, which may still hold it after the test body has returned.
  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    // arrived says that the request is at the server, released lets the handler go on, and
    // answered records that it got that far. The lock guards all three.
    bool arrived = false, released = false, answered = false;
  };
  auto held = std::make_shared<Held>();
  service.on("GET", "/update/" + updater::platform_key(), [held](const fakes::ServiceRequest&) {
    std::unique_lock g(held->lock);
    held->arrived = true;
    held->changed.notify_all();
    // The bound only frees the server's thread should the updater wait for the answer.
    held->changed.wait_for(g, 60s, [&] { return held->released; });
    held->answered = true;
    fakes::Response none;
    none.status = 204;
    return none;
  });
  std::atomic<int> events{0};
  updater::Config c;
  c.service_base_url = service.base_url();
  c.running_version = "0.1.3";
  auto slow = config();
  // An hour, so that the check's own timeout cannot be what ends the exchange.
  slow.check_timeout = 1h;
  c.component = updater::make_linux_component(slow);
  c.emit = [&](const json::value&) { ++events; };
  auto up = std::make_shared<updater::Updater>(c);
  up->update_download();
  {
    std::unique_lock g(held->lock);
    // Without this wait the updater could be gone before its request was sent, and the test would
    // prove nothing.
    held->changed.wait(g, [&] { return held->arrived; });
  }
  // Drops the last reference held here, which destroys the updater. If that waited for the answer,
  // the handler would first run into its 60 s limit and answered would be true below.
  up.reset();
  {
    std::lock_guard g(held->lock);
    EXPECT_FALSE(held->answered);
    held->released = true;
  }
  held->changed.notify_all();
  EXPECT_EQ(events.load(), 0);
}

// --- install -----------------------------------------------------------------------------------

class Install : public testsupport::TempHome {
 protected:
  std::filesystem::path folder() { return root() / "app"; }
  std::filesystem::path exe() { return folder() / "quillomer"; }
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(folder());
    // A real program is copied in because one test runs the file while it is being replaced.
    std::filesystem::copy_file("/bin/sleep", exe());
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names everything in the folder except the program, so a temporary file left by an install
  // shows up.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(folder()))
      if (e.path() != exe()) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Install, ReplacesTheRunningFileInPlace) {
  // The copy runs while it is replaced: writing into it would fail with "Text file busy".
  pid_t child = ::fork();
  // If the exec fails, _exit ends the child at once; returning would run the rest of the test
  // twice.
  if (child == 0) {
    ::execl(exe().c_str(), "quillomer", "5", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(100ms);
  const std::string package = "#!/bin/sh\necho new\n";
  // The path must get a new file, while the running process keeps the old one open until it ends.
  ASSERT_TRUE(updater::replace_executable(exe(), package));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(read(exe()), package);
  EXPECT_EQ(std::filesystem::status(exe()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Install, AReadOnlyFolderKeepsTheOldFile) {
  const std::string before = read(exe());
  std::string error;
  if (::geteuid() == 0) {
    // Root writes anywhere: make the folder a read-only mount in a private mount namespace.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipefd[0]);
      std::string out;
      // The order matters. A private namespace comes first, then its mounts are made private so
      // nothing spreads to the host. The folder is bound onto itself to become a mount of its own,
      // and only a remount can then make it read-only, because the first bind ignores that flag.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(folder().c_str(), folder().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        out = "no mount namespace";
      } else {
        auto r = updater::replace_executable(exe(), "new bytes");
        out = r ? "ok" : r.error();
      }
      (void)!::write(pipefd[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The loop below stops at end of file, which comes only because the parent has closed its own
    // write end.
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(child, nullptr, 0);
    if (error == "no mount namespace") GTEST_SKIP() << "no private mount namespace here";
  } else {
    // Without write permission on the folder no new file can be created in it or renamed over the
    // old one.
    std::filesystem::permissions(folder(), std::filesystem::perms(0555));
    auto r = updater::replace_executable(exe(), "new bytes");
    error = r ? "ok" : r.error();
    // Given back before the checks, so that the temporary home can be removed even if one fails.
    std::filesystem::permissions(folder(), std::filesystem::perms(0755));
  }
  EXPECT_EQ(error, "程序所在的文件夹不能写入，无法自动更新，请用安装它的方式更新");
  EXPECT_EQ(read(exe()), before);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
