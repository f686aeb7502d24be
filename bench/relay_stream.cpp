// relay_stream against a bare libcurl loop reading the same loopback event stream (the floor):
// events per second, and the time from the server's write of an event to its arrival at the
// receiver. Run: build/bench_relay_stream
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "platform/credentials.hpp"
#include "relay/commands.hpp"
#include "relay/stream.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Saved with the relay's channel and sent by the bare loop, so that both make requests with the
// same Authorization header.
constexpr const char* kKey = "sk-bench-0123456789abcdef";

// The server writes this value into an event and the receiver subtracts it from its own reading.
// That works because both are threads of one process on one steady clock.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One answer per connection: a head, then events as the mode says, then the connection closes.
//   bulk:  `events` events of ~100 bytes, written 32 at a time as fast as the socket takes them
//   paced: `events` events one by one, 200 µs apart, each carrying its write time in ns
class SseServer {
 public:
  // Port 0 lets the system choose a free port, which url() reads back. The io_context is never
  // run: the server's calls are all blocking ones.
  SseServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SseServer() {
    // The flag is set before the connection is made: the connection wakes the blocked accept, and
    // serve() must then find the flag set and return. An answer still being written is finished
    // first.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Set both before starting a request: serve() reads them once per connection, after the request
  // has arrived.
  std::atomic<bool> paced{false};
  std::atomic<int> events{20000};

 private:
  // Handles one connection at a time on the server's thread; a second client waits until the first
  // answer is complete.
  void serve() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_) return;
      if (ec) continue;
      // Without this the system may hold back a small write to join it with the next one, which
      // would add to the latency of paced events.
      s.set_option(tcp::no_delay(true));
      asio::streambuf request;
      asio::read_until(s, request, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      // read_until may take in bytes beyond the blank line. With a head of 200 bytes and 215 in
      // the buffer, 15 body bytes are already here and only the rest is read.
      std::size_t have = request.size() - (head.find("\r\n\r\n") + 4);
      if (length > have) asio::read(s, request, asio::transfer_exactly(length - have), ec);
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")), ec);
      const int n = events.load();
      if (paced) {
        for (int i = 0; i < n && !ec; ++i) {
          // The time is taken right before the write, so the latency includes the write itself.
          // The payload is the bare number, which both receivers parse with stoll.
          std::string event = "data: " + std::to_string(now_ns()) + "\n\n";
          asio::write(s, asio::buffer(event), ec);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        const std::string event =
            "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"你好，世界\"}}]}\n\n";
        std::string batch;
        for (int i = 0; i < 32; ++i) batch += event;
        // Whole batches only: 20,000 / 32 = 625 writes give exactly 20,000 events, while a count
        // that is no multiple of 32 would be rounded down.
        for (int i = 0; i < n / 32 && !ec; ++i) asio::write(s, asio::buffer(batch), ec);
      }
      // The head gives no length, so the end of the connection is what tells the client that the
      // stream is over.
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Median and 99th percentile of the latencies, in microseconds.
void report(benchmark::State& state, std::vector<std::int64_t> ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  // Dividing by 1000.0 turns nanoseconds into microseconds without losing the fraction. With 4000
  // samples the median is index 2000 and the 99th percentile index 3960.
  state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

SseServer& server() {
  static SseServer s;
  return s;
}

// A data directory of its own with the relay channel pointing at the server.
void prepare_relay() {
  // The relay benchmarks each call this, and the library may run a benchmark function several
  // times; the channel is set up once.
  static bool done = false;
  if (done) return;
  done = true;
  auto home = std::filesystem::temp_directory_path() / ("quillomer-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  static bridge::CommandTable table;
  relay::register_commands(table);
  bridge::Dispatcher d(table, common::runtime());
  auto a = bridge::call(d, "save_channel",
                        json::object{{"config", {{"id", "custom-default"}, {"kind", "custom"}, {"name", "b"}, {"baseUrl", server().url()}}},
                                     {"apiKey", kKey},
                                     {"clearKey", false}});
  if (!a) std::abort();
}

// The same method, path and body as curl_stream sends, so the two sides differ in the client and
// not in the request.
relay::StreamRequest request() {
  relay::StreamRequest r;
  r.request_id = "bench";
  r.method = "POST";
  r.path = "/chat/completions";
  r.body = json::object{{"stream", true}};
  return r;
}

// The floor: libcurl alone, counting event boundaries.
struct CurlCount {
  std::int64_t events = 0;
  std::vector<std::int64_t> latencies;
  bool paced = false;
  // Bytes after the last complete event, kept for the next callback, because libcurl may cut the
  // body anywhere.
  std::string tail;
};

size_t curl_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<CurlCount*>(user);
  c->tail.append(data, size * count);
  std::size_t start = 0;
  // Each blank line ends one event. For "data: 123" and its blank line, start is 0 and at is 9:
  // skipping the 6 characters of "data: " leaves 3 digits to parse.
  for (std::size_t at; (at = c->tail.find("\n\n", start)) != std::string::npos; start = at + 2) {
    ++c->events;
    if (c->paced) c->latencies.push_back(now_ns() - std::stoll(c->tail.substr(start + 6, at - start - 6)));
  }
  // Drops the finished events in one go after the loop; erasing them one by one would move the
  // rest of the buffer each time.
  c->tail.erase(0, start);
  return size * count;
}

CurlCount curl_stream(bool paced) {
  CurlCount c;
  c.paced = paced;
  CURL* easy = curl_easy_init();
  std::string url = server().url() + "/chat/completions";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(kKey)).c_str());
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"stream\":true}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
  // Blocks until the server closes the connection; curl_body fills `c` meanwhile, through the
  // pointer given above.
  curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return c;
}

void BM_EventsPerSecond_BareCurl(benchmark::State& state) {
  server().paced = false;
  server().events = 20000;
  std::int64_t events = 0;
  for (auto _ : state) events += curl_stream(false).events;
  // kIsRate divides the total by the elapsed time: 200,000 events in 2 s show as 100,000.
  // UseRealTime makes that wall-clock time, which includes the waiting for the server's thread.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsPerSecond_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsPerSecond_RelayStream(benchmark::State& state) {
  prepare_relay();
  server().paced = false;
  server().events = 20000;
  std::int64_t events = 0;
  for (auto _ : state) {
    auto r = relay::relay_stream(request(), [&](json::value m) {
      // Messages of other types are not events of the stream and are left out, to keep the count
      // comparable with the bare loop's.
      if (m.at("type") == "data") ++events;
      benchmark::DoNotOptimize(m);
    });
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsPerSecond_RelayStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LatencyPerEvent_BareCurl(benchmark::State& state) {
  server().paced = true;
  // 2000 events at least 200 µs apart make a stream of 0.4 s or more.
  server().events = 2000;
  std::vector<std::int64_t> latencies;
  for (auto _ : state) {
    auto c = curl_stream(true);
    latencies.insert(latencies.end(), c.latencies.begin(), c.latencies.end());
  }
  report(state, latencies);
}
// Two fixed iterations of 2000 events give report() 4000 samples when both streams complete.
BENCHMARK(BM_LatencyPerEvent_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_LatencyPerEvent_RelayStream(benchmark::State& state) {
  prepare_relay();
  server().paced = true;
  server().events = 2000;
  std::vector<std::int64_t> latencies;
  for (auto _ : state) {
    auto r = relay::relay_stream(request(), [&](json::value m) {
      if (m.at("type") != "data") return;
      // The receiver sees the message as the page would: serialised once.
      std::string wire = json::serialize(m);
      benchmark::DoNotOptimize(wire);
      // The clock is read after the serialising, so its cost is part of the relay's latency. Here
      // the data field is already without the "data: " prefix.
      latencies.push_back(now_ns() - std::stoll(std::string(m.at("data").as_string())));
    });
    if (!r) state.SkipWithError(r.error().c_str());
  }
  report(state, latencies);
}
BENCHMARK(BM_LatencyPerEvent_RelayStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
