// Many AI exchanges at once against the fake vendor run as a program of its own, each stream
// sending one piece every 100 ms for 10 s (the first after 100 ms):
//   - the time from a stream's call to its first piece, one stream alone and 200 at once;
//   - app_version (p99 of a run of calls) and download_to_local of 1 MiB from 127.0.0.1, with no
//     stream running and while the 200 run;
//   - Threads: of this process with 10 and with 200 streams running;
//   - one relay_fetch against the fake (p50) divided by a bare libcurl request to it.
// Each figure is a counter of its benchmark; the ratios are the goals (see the names).
// Run: build-release/bench_relay_load
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "common/runtime.hpp"
#include "fakes/http_server.hpp"
#include "files/data_files.hpp"
#include "platform/credentials.hpp"
#include "relay/commands.hpp"
#include "app/settings.hpp"

// Times relay calls made through the bridge's dispatcher against the same requests made with bare
// libcurl. Both benchmarks share one setup(), built on first use, which saves a channel pointing
// at vendor() and installs a Recorder as the bridge's outlet. A run of streams first queues one
// paced answer per stream at the vendor, then dispatches the calls under consecutive channel ids;
// the Recorder stamps the messages by id, and the stamps minus the call times give the latencies.
// Queueing has to come before the calls, and the busy figures have to be taken before the streams
// end.
extern char** environ;

namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One key for three places: the vendor's --key argument, the saved channel and the bare requests.
// They have to agree.
constexpr const char* kKey = "sk-bench-0123456789abcdef";
// With kPieceMs this fixes how long a stream lasts: 100 pieces x 100 ms = 10 s. The busy
// measurements in BM_StreamsAtOnce must fit inside that time.
constexpr int kPieces = 100;
constexpr int kPieceMs = 100;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The fake vendor as its own process: its first line of output is its address; it ends when its
// standard input closes.
class VendorProcess {
 public:
  VendorProcess() {
    // Index 0 of a pipe is the read end and 1 the write end: `in` feeds the child's standard
    // input, `out` carries its standard output back.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own standard input: it would then never see end
    // of file, and the waitpid in the destructor would not return.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string key = kKey;
    char* argv[] = {const_cast<char*>(QUILLOMER_FAKE_VENDOR), const_cast<char*>("--key"), key.data(), nullptr};
    if (posix_spawn(&pid_, QUILLOMER_FAKE_VENDOR, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With out[1] closed here, a child that dies before
    // printing gives fgets an end of file, so the constructor aborts instead of waiting for ever.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[256] = {0};
    // Blocks until the child has printed its line, so origin() is filled in by the time the
    // constructor returns.
    if (!fgets(line, sizeof line, f)) std::abort();
    fclose(f);
    // fgets keeps the line ending. It is trimmed because paths are appended to the origin, and a
    // newline would end up in the middle of the URL.
    origin_ = line;
    while (!origin_.empty() && (origin_.back() == '\n' || origin_.back() == '\r')) origin_.pop_back();
  }
  ~VendorProcess() {
    // Close first, then wait: the closed pipe is what tells the child to end, and waitpid then
    // collects it.
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string origin_;
};

// Started by the first caller. Setup's constructor calls this, so the process object is complete
// before the Setup object is and is destroyed after it.
VendorProcess& vendor() {
  static VendorProcess v;
  return v;
}

// libcurl takes a return value other than the full byte count as a write error and ends the
// transfer. Without a callback it would print the body to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One plain libcurl request on `easy` (a kept handle keeps its connection, as the relay's client
// does), or on a fresh handle.
long bare_request(const std::string& url, const std::string& body, bool post, CURL* kept = nullptr) {
  CURL* easy = kept ? kept : curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(kKey)).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and does not copy the body, so `body` has to live until
  // curl_easy_perform returns.
  if (post) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  // Stays 0 when the transfer itself fails, so callers that compare with 200 catch both a failed
  // transfer and a wrong status.
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A kept handle still holds the pointer to this freed list; the next call sets a new list before
  // it performs.
  curl_slist_free_all(headers);
  if (!kept) curl_easy_cleanup(easy);
  return status;
}

// The floor: `count` streams at once through one bare libcurl multi handle on this thread; the
// time from the start to each stream's first body bytes, in ms.
std::vector<double> bare_first_pieces(int count) {
  struct Stream {
    Clock::time_point started;
    std::optional<Clock::time_point> first;
  };
  // Sized once and never grown: each handle is given the address of its element, which a
  // reallocation would invalidate.
  std::vector<Stream> streams(static_cast<std::size_t>(count));
  auto on_body = [](char*, size_t size, size_t n, void* user) -> size_t {
    auto* st = static_cast<Stream*>(user);
    // Only the first call for a stream sets the time; later pieces leave it alone.
    if (!st->first) st->first = Clock::now();
    return size * n;
  };
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(kKey)).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string url = vendor().origin() + "/v1/chat/completions";
  std::vector<CURL*> handles;
  for (auto& st : streams) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"stream\":true}");
    // The plus turns the captureless lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    // Adding a handle sends nothing yet. The transfers move in the loop below, so an early
    // stream's time includes the setting up of the handles after it.
    st.started = Clock::now();
    curl_multi_add_handle(multi, easy);
    handles.push_back(easy);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    // Sleeps until a socket has something to do, at most 100 ms, instead of spinning. When
    // `running` reaches 0 there is nothing left to wait for.
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Each handle leaves the multi handle before it is cleaned up. The header list is shared by them
  // all, so it is freed after the last one.
  for (CURL* easy : handles) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  std::vector<double> out;
  for (const auto& st : streams)
    if (st.first) out.push_back(std::chrono::duration<double, std::milli>(*st.first - st.started).count());
  return out;
}

// Queues `count` paced event streams for the next chat calls.
void queue_streams(int count) {
  json::array pieces;
  for (int i = 0; i < kPieces; ++i) pieces.emplace_back("data: {\"n\":" + std::to_string(i) + "}\n\n");
  const std::string control = json::serialize(
      json::object{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"sse", pieces}, {"delayMs", kPieceMs}});
  // One control request per stream: a caller must then start exactly `count` chat calls, or
  // leftover answers would meet the next run.
  for (int i = 0; i < count; ++i)
    if (bare_request(vendor().origin() + "/__control/next", control, true) != 200) std::abort();
}

// Records when each channel sees its first data message and when it ends.
class Recorder : public bridge::Outlet {
 public:
  void emit_event(std::string_view, json::value) override {}
  // The lock covers the whole message, because the benchmark thread reads the same map while
  // streams are running.
  void send_channel(std::uint64_t id, json::value payload) override {
    std::lock_guard g(lock_);
    auto& s = streams_[id];
    const auto& type = payload.as_object().at("type").as_string();
    if (type == "status") s.head = Clock::now();
    if (type == "data" && !s.first) s.first = Clock::now();
    // An error ends a stream just as done does, so a failed stream releases wait_ended too and
    // shows up in errors() instead.
    if (type == "done" || type == "error") {
      s.ended = true;
      if (type == "error") ++errors_;
      cv_.notify_all();
    }
  }
  // Puts a blank entry in place before the call is dispatched, so that no message can arrive ahead
  // of it and be wiped.
  void expect(std::uint64_t id) {
    std::lock_guard g(lock_);
    streams_[id] = {};
  }
  std::optional<Clock::time_point> first(std::uint64_t id) {
    std::lock_guard g(lock_);
    return streams_[id].first;
  }
  std::optional<Clock::time_point> head(std::uint64_t id) {
    std::lock_guard g(lock_);
    return streams_[id].head;
  }
  // Counts the streams in [from, to) that have had a data message; a status message alone does not
  // count.
  int started(std::uint64_t from, std::uint64_t to) {
    std::lock_guard g(lock_);
    int n = 0;
    for (auto id = from; id < to; ++id) n += streams_[id].first.has_value();
    return n;
  }
  // Waits for the ids in [from, to), `to` excluded. An id for which no call was made would get a
  // blank entry here and keep the wait from ending.
  void wait_ended(std::uint64_t from, std::uint64_t to) {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] {
      for (auto id = from; id < to; ++id)
        if (!streams_[id].ended) return false;
      return true;
    });
  }
  // A total since the Recorder was made, over the single, ten and two hundred streams together.
  int errors() const { return errors_.load(); }

 private:
  struct Stream {
    std::optional<Clock::time_point> head;
    std::optional<Clock::time_point> first;
    bool ended = false;
  };
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Stream> streams_;
  std::atomic<int> errors_{0};
};

struct Setup {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  bridge::CommandTable table;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::unique_ptr<fakes::HttpServer> files;
  // Never reset, so an id is not used twice and late messages of one run cannot be taken for those
  // of another.
  std::uint64_t next_channel = 1;

  Setup() {
    auto home = std::filesystem::temp_directory_path() / ("quillomer-bench-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    // Set before the commands are registered and save_channel runs, so that the run has a data
    // directory of its own, one per process id.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
    relay::register_commands(table);
    files::register_data_file_commands(table);
    // The shell's app_version (the shell itself needs a window): a sync call with no key.
    table.add_sync("app_version", bridge::Keys{}, [](const bridge::Args&) -> bridge::Answer { return json::value(app::version()); });
    dispatcher = std::make_unique<bridge::Dispatcher>(table, common::runtime());
    bridge::set_outlet(recorder);
    auto a = bridge::call(*dispatcher, "save_channel",
                          json::object{{"config", {{"id", "custom-default"}, {"kind", "custom"}, {"name", "b"},
                                                   {"baseUrl", vendor().origin() + "/v1"}}},
                                       {"apiKey", kKey},
                                       {"clearKey", false}});
    if (!a) std::abort();
    std::string megabyte(1 << 20, 'x');
    // Overwrites the first 8 bytes with the PNG signature, to match the image/png type; the size
    // stays 1,048,576 bytes.
    megabyte.replace(0, 8, "\x89PNG\r\n\x1a\n");
    // The handler captures the body by copy, since the local string is gone once the constructor
    // returns.
    files = std::make_unique<fakes::HttpServer>([megabyte](const fakes::Request&) {
      return fakes::Response{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = megabyte};
    });
  }

  // Starts `count` streams at once; answers the first channel id and each call's start time.
  std::pair<std::uint64_t, std::vector<Clock::time_point>> start_streams(int count) {
    queue_streams(count);
    const std::uint64_t first = next_channel;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = next_channel++;
      recorder->expect(id);
      // Taken for each call just before its dispatch, so started[i] belongs to channel first + i.
      // first_pieces and heads rely on this pairing.
      started.push_back(Clock::now());
      dispatcher->dispatch("relay_stream",
                           json::object{{"requestId", "s" + std::to_string(id)},
                                        {"method", "POST"},
                                        {"path", "/chat/completions"},
                                        {"body", {{"stream", true}}},
                                        {"onEvent", {{"__channel", id}}}},
                           [](bridge::Answer) {});
    }
    return {first, std::move(started)};
  }

  // A stream without a data message is left out, so the result can be shorter than `started`;
  // streams_with_piece reports its length.
  std::vector<double> first_pieces(std::uint64_t first, const std::vector<Clock::time_point>& started) {
    std::vector<double> out;
    for (std::size_t i = 0; i < started.size(); ++i)
      if (auto at = recorder->first(first + i)) out.push_back(std::chrono::duration<double, std::milli>(*at - started[i]).count());
    return out;
  }

  // The time from each call to its status message (the answer's head).
  std::vector<double> heads(std::uint64_t first, const std::vector<Clock::time_point>& started) {
    std::vector<double> out;
    for (std::size_t i = 0; i < started.size(); ++i)
      if (auto at = recorder->head(first + i)) out.push_back(std::chrono::duration<double, std::milli>(*at - started[i]).count());
    return out;
  }

  double app_version_p99(int calls) {
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
      auto t = Clock::now();
      if (!bridge::call(*dispatcher, "app_version", json::object{})) std::abort();
      times.push_back(ms_since(t));
      // Outside the timed span. It spreads the calls out: 1000 calls take at least 2 s, so they
      // sample a stretch of the load and not one moment.
      std::this_thread::sleep_for(2ms);
    }
    return percentile(times, 0.99);
  }

  // The median of three downloads: index 1 after sorting, so one slow download does not decide the
  // figure.
  double download_ms() {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      auto t = Clock::now();
      auto r = bridge::call(*dispatcher, "download_to_local",
                            json::object{{"url", files->url("/big.png")}, {"suggestedName", "big.png"}});
      if (!r) std::abort();
      times.push_back(ms_since(t));
    }
    return percentile(times, 0.5);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Counts every thread of the process, the file server's and the benchmark's included. "Threads:"
// is 8 characters and atol skips the blanks after it, so "Threads: 12" gives 12.
long threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

void BM_StreamsAtOnce(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Alone: one stream, three times.
    std::vector<double> single, single_heads;
    // One after another: each stream is waited for before the next starts, so the vendor never
    // serves two of them at once.
    for (int i = 0; i < 3; ++i) {
      auto [first, started] = s.start_streams(1);
      s.recorder->wait_ended(first, first + 1);
      auto f = s.first_pieces(first, started);
      single.insert(single.end(), f.begin(), f.end());
      auto h = s.heads(first, started);
      single_heads.insert(single_heads.end(), h.begin(), h.end());
    }
    const double single_ms = percentile(single, 0.5);
    const double version_idle = s.app_version_p99(1000);
    const double download_idle = s.download_ms();

    // Ten streams, then two hundred.
    auto [first10, started10] = s.start_streams(10);
    while (s.recorder->started(first10, first10 + 10) < 10) std::this_thread::sleep_for(10ms);
    // Read once all ten have sent a piece and long before their 10 s are over, so the ten streams
    // are running.
    const long threads10 = threads_now();
    s.recorder->wait_ended(first10, first10 + 10);

    auto [first200, started200] = s.start_streams(200);
    // The first pieces are due after 100 ms, so the streams are well under way by now. About 8.5 s
    // remain for the version calls, which sleep for 2 s in total, and the three downloads.
    std::this_thread::sleep_for(1500ms);
    const long threads200 = threads_now();
    const double version_busy = s.app_version_p99(1000);
    const double download_busy = s.download_ms();
    // The latencies are read after the end, so that a slow first piece is still in the figures.
    s.recorder->wait_ended(first200, first200 + 200);
    auto pieces = s.first_pieces(first200, started200);

    state.counters["single_first_ms"] = single_ms;
    state.counters["single_head_ms"] = percentile(single_heads, 0.5);
    state.counters["many_head_p50_ms"] = percentile(s.heads(first200, started200), 0.5);
    state.counters["many_head_max_ms"] = percentile(s.heads(first200, started200), 1.0);
    state.counters["many_first_p50_ms"] = percentile(pieces, 0.5);
    state.counters["many_first_max_ms"] = percentile(pieces, 1.0);
    // The slowest of the 200 against the median of the single ones: with 105 ms alone, the goal
    // allows up to 126 ms.
    state.counters["many_first_max_ratio"] = percentile(pieces, 1.0) / single_ms;  // goal <= 1.2
    state.counters["streams_with_piece"] = static_cast<double>(pieces.size());
    state.counters["stream_errors"] = s.recorder->errors();
    state.counters["app_version_p99_idle_ms"] = version_idle;
    state.counters["app_version_p99_busy_ms"] = version_busy;
    state.counters["app_version_ratio"] = version_busy / version_idle;  // goal <= 1.5
    state.counters["download_idle_ms"] = download_idle;
    state.counters["download_busy_ms"] = download_busy;
    state.counters["download_ratio"] = download_busy / download_idle;  // goal <= 1.5
    // The same with bare libcurl: what the fake vendor itself allows.
    queue_streams(1);
    const double bare_single = percentile(bare_first_pieces(1), 0.5);
    queue_streams(200);
    const auto bare_many = bare_first_pieces(200);
    state.counters["bare_single_first_ms"] = bare_single;
    state.counters["bare_many_first_max_ms"] = percentile(bare_many, 1.0);
    state.counters["bare_many_first_max_ratio"] = percentile(bare_many, 1.0) / bare_single;
    state.counters["threads_10"] = static_cast<double>(threads10);
    state.counters["threads_200"] = static_cast<double>(threads200);  // goal <= threads_10
  }
}
// One iteration is long: the streams run in seven rounds of about 10 s (three single, ten, two
// hundred and the two bare ones). The counters are assigned, not summed, so a further iteration
// would overwrite them.
BENCHMARK(BM_StreamsAtOnce)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FetchAgainstBareCurl(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const std::string url = vendor().origin() + "/v1/models";
    std::vector<double> bare, relayed;
    // Kept for the whole loop, so that the bare side does not pay for a new connection at each
    // request.
    CURL* kept = curl_easy_init();
    for (int i = 0; i < 10; ++i) bare_request(url, "", false, kept);  // warm both paths
    for (int i = 0; i < 10; ++i)
      (void)bridge::call(*s.dispatcher, "relay_fetch", json::object{{"method", "GET"}, {"path", "/models"}});
    // The two requests alternate, so a slow spell of the machine falls on both sides and largely
    // cancels out of the ratio.
    for (int i = 0; i < 200; ++i) {
      auto t = Clock::now();
      if (bare_request(url, "", false, kept) != 200) std::abort();
      bare.push_back(ms_since(t));
      t = Clock::now();
      auto r = bridge::call(*s.dispatcher, "relay_fetch", json::object{{"method", "GET"}, {"path", "/models"}});
      // A call can succeed and still carry an HTTP error, so the status in the answer is checked
      // too; a fast failure must not count as a fast fetch.
      if (!r || r->as_object().at("status").as_int64() != 200) std::abort();
      relayed.push_back(ms_since(t));
    }
    curl_easy_cleanup(kept);
    state.counters["bare_p50_ms"] = percentile(bare, 0.5);
    state.counters["fetch_p50_ms"] = percentile(relayed, 0.5);
    state.counters["fetch_over_bare"] = percentile(relayed, 0.5) / percentile(bare, 0.5);
  }
}
BENCHMARK(BM_FetchAgainstBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
