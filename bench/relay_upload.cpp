// Resident memory of one 50 MiB relay_fetch form upload, the call arriving as the page sends it (a
// JSON text with the file in Base64), against a server on 127.0.0.1 that reads the body slowly:
//   - idle_mib: the process before the call (dispatcher, channel and client already warm);
//   - setup_peak_over_idle_mib: the highest point while the call is read and the form decoded
//     (the page's arguments and the decoded bytes at once), reported with no goal;
//   - upload_peak_over_idle_mib: the highest resident size while the body is on its way to the
//     server, over idle; upload_over_body is that divided by the body's size (goal <= 1.2).
// Run: build-release/bench_relay_upload
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <istream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "bridge/dispatcher.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "platform/credentials.hpp"
#include "proc_status.hpp"
#include "relay/commands.hpp"
#include "relay/fetch.hpp"

namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBodyBytes = relay::kMaxFormFileBytes;  // 50 MiB, the most a form may carry
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr auto kReadPause = 4ms;  // about 16 MB/s: the upload lasts a few seconds

// Answers each request with 200 "{}" after reading its body a piece at a time, pausing between
// pieces; one connection at a time. `received` counts the body bytes of the request under way, `expected` its length.
class SlowServer {
 public:
  SlowServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // A connection to ourselves wakes the accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> expected{0};

 private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      serve(socket);
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    {
      asio::streambuf head;
      std::size_t head_end = asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) return;
      std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(head_end));
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::size_t length = 0;
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      head.consume(head_end);
      received = 0;
      expected = length;
      std::size_t got = std::min(head.size(), length);
      head.consume(got);
      received = got;
      std::string piece(kReadPiece, '\0');
      while (got < length) {
        std::size_t n = socket.read_some(asio::buffer(piece.data(), std::min(kReadPiece, length - got)), ec);
        if (ec) return;
        got += n;
        received = got;
        std::this_thread::sleep_for(kReadPause);
      }
      // One request per connection, so that no kept connection holds this thread at the end.
      static const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The call's text as the page sends it: one form with one file of `bytes` in Base64.
std::string page_call(std::size_t bytes) {
  std::string file(bytes, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : file) {  // xorshift: bytes that do not compress or repeat
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  json::object args{{"method", "POST"},
                    {"path", "/images/edits"},
                    {"form",
                     {{"fields", {{"model", "gpt-image-1"}, {"prompt", "一只猫"}}},
                      {"files", json::array{json::object{{"field", "image"},
                                                         {"filename", "a.png"},
                                                         {"mimeType", "image/png"},
                                                         {"contentsBase64", common::base64_encode(file)}}}}}}};
  return json::serialize(args);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void BM_FormUploadMemory(benchmark::State& state) {
  auto home = std::filesystem::temp_directory_path() / ("quillomer-bench-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  bridge::CommandTable table;
  relay::register_commands(table);
  bridge::Dispatcher dispatcher(table, common::runtime());
  SlowServer server;
  if (!bridge::call(dispatcher, "save_channel",
                    json::object{{"config", {{"id", "custom-default"}, {"kind", "custom"}, {"name", "b"},
                                             {"baseUrl", server.origin() + "/v1"}}},
                                 {"apiKey", "sk-bench-0123456789abcdef"},
                                 {"clearKey", false}}))
    std::abort();
  for (auto _ : state) {
    // Warm: one small call through the same path, so what stays after it counts as idle.
    auto warm = bridge::call(dispatcher, "relay_fetch", json::object{{"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}});
    if (!warm || warm->as_object().at("status").as_int64() != 200) std::abort();
    const long idle = bench::status_kib("VmRSS:");

    std::string call = page_call(kBodyBytes);
    const std::size_t call_bytes = call.size();
    bench::reset_peak();
    std::promise<bridge::Answer> answered;
    auto answer = answered.get_future();
    if (!dispatcher.dispatch_text("relay_fetch", std::move(call), [&answered](bridge::Answer a) { answered.set_value(std::move(a)); }))
      std::abort();

    // Sampled every 5 ms: the set-up's peak once the body starts to arrive, then the highest
    // resident size while the body is under way.
    while (server.received.load() == 0 && answer.wait_for(0ms) != std::future_status::ready) std::this_thread::sleep_for(1ms);
    const long setup_peak = bench::status_kib("VmHWM:");
    long upload_peak = 0;
    int samples = 0;
    const auto started = std::chrono::steady_clock::now();
    while (answer.wait_for(5ms) != std::future_status::ready) {
      const std::size_t got = server.received.load();
      if (got == 0 || got >= server.expected.load()) continue;
      upload_peak = std::max(upload_peak, bench::status_kib("VmRSS:"));
      ++samples;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto a = answer.get();
    if (!a || a->as_object().at("status").as_int64() != 200) std::abort();

    state.counters["body_mib"] = static_cast<double>(kBodyBytes) / (1024.0 * 1024.0);
    state.counters["call_text_mib"] = static_cast<double>(call_bytes) / (1024.0 * 1024.0);
    state.counters["idle_mib"] = mib(idle);
    state.counters["setup_peak_over_idle_mib"] = mib(setup_peak - idle);
    state.counters["upload_peak_over_idle_mib"] = mib(upload_peak - idle);
    state.counters["upload_over_body"] = static_cast<double>(upload_peak - idle) * 1024.0 / static_cast<double>(kBodyBytes);  // goal <= 1.2
    state.counters["upload_samples"] = samples;
    state.counters["upload_s"] = seconds;
  }
  platform::set_credential_store(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_FormUploadMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
