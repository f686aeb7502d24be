// The updater's download of a 100 MB signed package from the loopback HTTPS fake, signature check
// included, against `curl --cacert` fetching the same package to /dev/null (the floor): the time
// of each, their ratio, and the peak memory growth of the download over the package's size. The
// fake runs as its own process (build/quillomer_fake_service --https), so its copy of the package
// does not count. Run: build/bench_update_download
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "common/base64.hpp"
#include "proc_status.hpp"
#include "../tests/updater/signing.hpp"
#include "updater/updater.hpp"

namespace {

constexpr std::size_t kPackageBytes = 100 * 1000 * 1000;

// posix_spawn takes the environment as an argument. The C linkage makes this name the C library's
// own variable, although it stands in an unnamed namespace.
extern "C" char** environ;

// Both benchmarks share one of these. The constructor's order matters: base_url is empty until
// start_fake has read it, and only then can curl publish. ca_file is built from dir, so dir has to
// stay declared first.
struct Fixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quillomer-bench-" + std::to_string(::getpid()));
  std::filesystem::path ca_file = dir / "ca.pem";
  updatertest::SigningKey key;
  std::string signature;
  std::string base_url;
  pid_t child = 0;
  int child_stdin = -1;

  Fixture() {
    std::filesystem::create_directories(dir);
    std::string package(kPackageBytes, '\0');
    std::mt19937_64 random(7);
    // The fixed seed gives the same package on each run. Eight-byte words fill it exactly,
    // 12,500,000 of them; a size that is no multiple of 8 would keep zeros at its end.
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      auto v = random();
      std::memcpy(package.data() + i, &v, 8);
    }
    signature = key.sign(package);
    start_fake();
    // Publish through the control route, the way the end-to-end tests do.
    std::string body = boost::json::serialize(boost::json::object{
        {"version", "0.1.4"}, {"bytesBase64", common::base64_encode(package)}, {"signature", signature}, {"pieceBytes", 1 << 20}});
    // About 133 MB of Base64 would not fit on a command line, hence the file. The unnamed stream
    // closes at the end of this statement, so everything is written out before curl reads it.
    std::ofstream(dir / "publish.json", std::ios::binary) << body;
    std::string publish = "curl -s -f -o /dev/null --cacert " + ca_file.string() + " --data-binary @" +
                          (dir / "publish.json").string() + " " + base_url + "/__control/package";
    if (std::system(publish.c_str()) != 0) std::abort();
    std::filesystem::remove(dir / "publish.json");
  }
  ~Fixture() {
    if (child_stdin >= 0) ::close(child_stdin);  // the fake ends when its input closes
    if (child > 0) ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
  }

  void start_fake() {
    auto program = std::filesystem::canonical("/proc/self/exe").parent_path() / "quillomer_fake_service";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must drop the parent's ends: with its own copy of in[1] open, its input would
    // never reach end of file and the destructor's waitpid would hang.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = program.string(), flag = "--https", ca = ca_file.string();
    char* argv[] = {path.data(), flag.data(), ca.data(), nullptr};
    if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child_stdin = in[1];
    // The first line the fake prints is its base address. The parent's copy of out[1] is closed by
    // now, so a child that dies early ends this loop instead of blocking it.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') base_url.push_back(c);
    ::close(out[0]);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UpdaterDownload(benchmark::State& state) {
  auto& f = fixture();
  updater::LinuxConfig config;
  config.running_version = "0.1.3";
  config.public_key = f.key.public_key_setting();
  config.ca_file = f.ca_file.string();
  auto component = updater::make_linux_component(config);
  updater::UpdateDescriptor update{"0.1.4", f.base_url + "/pkg", f.signature};
  const updater::DownloadHooks hooks;
  double growth = 0;
  for (auto _ : state) {
    bench::reset_peak();
    long before = bench::status_kib("VmRSS:");
    auto bytes = common::wait_for_task(component->download(update, hooks));
    if (!bytes || bytes->size() != kPackageBytes) state.SkipWithError("download failed");
    // KiB times 1024 over the package's bytes: 97,656 KiB of growth gives about 1.0, one whole
    // package. The counter reports the last pass.
    growth = static_cast<double>(bench::status_kib("VmHWM:") - before) * 1024.0 / kPackageBytes;
  }
  state.counters["peak_growth_per_package_byte"] = growth;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_CurlFloor(benchmark::State& state) {
  auto& f = fixture();
  // Each pass starts a new curl, so process start and TLS handshake are part of the floor.
  std::string command = "curl -s -f -o /dev/null --cacert " + f.ca_file.string() + " " + f.base_url + "/pkg";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

BENCHMARK(BM_UpdaterDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Wall time, because curl works in another process, whose CPU time this one's clock would miss.
BENCHMARK(BM_CurlFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
