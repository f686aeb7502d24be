// A shared grid row that references 40 incompressible files of 1 GiB in all: packing it for a
// colleague (pack_work) and unpacking the pack on the receiving side (extract_work_pack, which
// inflates into lan-work/ and copies the files into the data directory), each against copying
// the same bytes with a plain read/write loop (the floor); packing also against the same files
// deflated at level 6 on all cores and written out in order (the parallel floor). Reports the time of each, the ratios
// pack/floor and extract/floor, and the peak memory growth of each step (VmHWM over the RSS
// before it). The data directory is a temporary XDG_DATA_HOME; about 4 GiB of disk are used for
// a moment. Run: build/bench_lan_work_pack
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.hpp"
#include "common/data_dir.hpp"
#include "lan/pack_work.hpp"
#include "lan/work_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Builds one grid row with large random files and times four steps on it: a plain copy, a parallel
// deflate, packing and unpacking. Each benchmark takes its input from the shared fixture(),
// watches memory with a PeakWatch and adds its time and peak to results through record(). main()
// reads results after the run and prints the ratios, so a ratio appears only if both of its steps
// ran. Packing leaves its archive in place for unpacking, which makes one itself if there is none.
constexpr std::uint64_t kTotalBytes = 1ull << 30;
constexpr int kFiles = 40;
constexpr std::size_t kBuffer = 64 * 1024;
constexpr const char* kRowId = "row-bench";

// The input of all four benchmarks, written once. root is declared before pack because members are
// initialised in that order and pack is built from root. XDG_DATA_HOME must be set before
// app_data_dir() is called, so that the files land in the temporary tree.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("quillomer-bench-pack-" + std::to_string(::getpid()));
  fs::path data_dir;
  std::vector<fs::path> sources;
  fs::path pack = root / "pack.zip";

  Fixture() {
    fs::create_directories(root / "data");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto dir = common::app_data_dir();
    if (!dir) std::abort();
    data_dir = *dir;
    fs::create_directories(data_dir / "grid-files");

    // Random bytes: Deflate finds nothing to shorten, as with photographs and videos.
    std::mt19937_64 random(42);
    std::vector<char> block(1 << 20);
    json::array media;
    for (int i = 0; i < kFiles; ++i) {
      // The last file takes the remainder, so the sizes add up to exactly kTotalBytes: 2^30 / 40
      // is 26,843,545 bytes with 24 left over, and the last file has 26,843,569.
      const std::uint64_t size = kTotalBytes / kFiles + (i == kFiles - 1 ? kTotalBytes % kFiles : 0);
      fs::path file = data_dir / "grid-files" / ("1765000000000-" + std::to_string(i) + "-素材" + std::to_string(i) + ".png");
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t done = 0; done < size;) {
        // The block is refilled before every write, because repeating one block could give an
        // archiver something to shorten. Its size is a multiple of 8, so the loop leaves no byte
        // unfilled.
        for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
          const auto v = random();
          std::memcpy(block.data() + k, &v, 8);
        }
        // The last write of a file is shorter: 26,843,545 bytes are 25 full blocks and then
        // 629,145 bytes.
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done));
        out.write(block.data(), n);
        done += static_cast<std::uint64_t>(n);
      }
      if (!out) std::abort();
      sources.push_back(file);
      media.push_back(json::object{{"name", file.filename().string()}, {"dataUrl", ""}, {"path", file.string()},
                                   {"mimeType", "image/png"}});
    }
    json::object cell{{"id", "cell-1"},      {"cellIndex", 1},         {"moduleKey", "image-upload-multi"},
                      {"moduleName", "多图上传"}, {"moduleType", "input"},   {"vendor", ""},
                      {"model", ""},         {"aspectRatio", ""},      {"imageResolution", ""},
                      {"imageQuality", ""},  {"inputSources", json::array{}}, {"outputMode", "multiple"},
                      {"inputData", json::array{}}, {"mediaFiles", std::move(media)}, {"styleId", ""}};
    // The row's id is the one the benchmarks pass to pack_work, and its cell lists the source
    // files by full path.
    json::object row{{"id", kRowId},      {"name", "四十张大图"}, {"groupId", "group-1"},
                     {"shared", true},    {"imageHistory", json::array{}},
                     {"cells", json::array{std::move(cell)}}};
    json::object tasks{{"version", 3},
                       {"groups", json::array{json::object{
                                      {"id", "group-1"}, {"name", "默认分组"}, {"shared", false}, {"collapsed", false}}}},
                       {"rows", json::array{std::move(row)}}};
    // The stream is a temporary, so tasks.json is flushed and closed at the end of this statement,
    // before a benchmark can read it.
    std::ofstream(data_dir / "tasks.json", std::ios::binary) << json::serialize(tasks);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The first call writes the whole 1 GiB. The benchmarks therefore call it ahead of their loops,
// where it is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Peak memory growth of one step: the high-water mark is reset to the current size first.
struct PeakWatch {
  long before;
  // The peak is reset before the current size is read, so both start from about the same level.
  // Create the watch just before the step, since memory already held then is not counted as
  // growth.
  PeakWatch() {
    bench::reset_peak();
    before = bench::status_kib("VmRSS:");
  }
  double growth_mib() const { return static_cast<double>(bench::status_kib("VmHWM:") - before) / 1024.0; }
};

// One step's figures over its rounds: seconds grows into the mean, peak_mib keeps the maximum.
struct Result {
  double seconds = 0;
  double peak_mib = 0;
};
// Keyed by step name. main() looks up the same strings, so a name changed in a benchmark must be
// changed there too.
std::map<std::string, Result> results;

// Seconds per iteration and the largest peak growth, for the ratios printed after the run.
void record(benchmark::State& state, const std::string& name, double seconds, double peak) {
  auto& r = results[name];
  // Each round adds its share of the mean: rounds of 6, 9 and 6 seconds add 2, 3 and 2, which
  // gives 7.
  r.seconds += seconds / static_cast<double>(state.max_iterations);
  r.peak_mib = std::max(r.peak_mib, peak);
}

// After the loop: bytes per second and the step's peak growth beside the times.
void finish(benchmark::State& state, const std::string& name) {
  state.counters["peak_growth_MiB"] = results[name].peak_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// Copies through one 64 KiB buffer and returns false if opening, reading or writing fails.
// Whichever descriptors were opened are closed on every path.
bool copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  auto buffer = std::make_unique<char[]>(kBuffer);
  while (ok) {
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    // Zero means the end of the file and a good copy; a negative count is a read error.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than it is given, so the rest is offered again until the block is
    // out.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      ok = w > 0;
      done += w;
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

void BM_CopyFloor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path copies = f.root / "copies";
  for (auto _ : state) {
    fs::create_directories(copies);
    PeakWatch watch;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < f.sources.size(); ++i)
      if (!copy_bytes(f.sources[i], copies / std::to_string(i))) state.SkipWithError("copy failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    record(state, "floor", took.count(), watch.growth_mib());
    // Removing the copies is not part of the floor. It is kept out of the library's time here, and
    // `took` was read before it.
    state.PauseTiming();
    fs::remove_all(copies);
    state.ResumeTiming();
  }
  finish(state, "floor");
}

// The floor of packing: every file deflated whole at level 6 (zlib, as the archive needs it) on
// all cores, files handed out one at a time, and each compressed stream written out in order into
// one file, the way an archive holds them.
bool deflate_file(const fs::path& from, std::string& out) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto buffer = std::make_unique<char[]>(kBuffer);
  std::vector<char> chunk(kBuffer * 2);
  bool ok = true;
  // End of file is seen as a read of 0 bytes, and only then is Z_FINISH passed, with no new input.
  // Even an empty file thus gets one finishing call, which writes the end of the stream.
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    if (n < 0) {
      ok = false;
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(buffer.get());
    z.avail_in = static_cast<uInt>(n);
    // A full output chunk means deflate may hold more, so it is called again until it leaves room
    // in the chunk. Stopping earlier would lose output.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  ::close(in);
  return ok;
}

// Worker threads compress whole files while this thread writes the streams in file order.
// hardware_concurrency may return 0, hence the minimum of one worker.
void BM_ParallelDeflateFloor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out_path = f.root / "deflated.bin";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    PeakWatch watch;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> streams(f.sources.size());
    // vector<bool> packs its flags into shared words, so even flags of different files may only be
    // touched under the lock.
    std::vector<bool> ready(f.sources.size(), false);
    std::mutex lock;
    std::condition_variable done;
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < cores; ++t)
      threads.emplace_back([&] {
        // The atomic increment gives each index to one worker. A worker stops at its first index
        // past the end, so with 40 files and 8 workers the counter finishes at 48.
        for (std::size_t i; (i = next++) < f.sources.size();) {
          std::string s;
          deflate_file(f.sources[i], s);
          // Taken only after the file is compressed; holding it during the compression would make
          // the workers run one after another.
          std::lock_guard l(lock);
          streams[i] = std::move(s);
          ready[i] = true;
          done.notify_all();
        }
      });
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t i = 0; i < f.sources.size(); ++i) {
      std::string s;
      {
        std::unique_lock l(lock);
        // A file that is finished early stays in streams until all files before it are written,
        // and this shows in the peak memory.
        done.wait(l, [&] { return ready[i]; });
        // Moved out under the lock and written after it is released, so a slow disk does not hold
        // up the workers. The memory is freed at the end of this pass.
        s = std::move(streams[i]);
      }
      for (std::size_t at = 0; at < s.size();) {
        const ssize_t w = ::write(out, s.data() + at, s.size() - at);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
    }
    ::close(out);
    // Destroying the jthreads joins them, so the measured time includes their end.
    threads.clear();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    record(state, "deflate floor", took.count(), watch.growth_mib());
    state.PauseTiming();
    fs::remove(out_path);
    state.ResumeTiming();
  }
  finish(state, "deflate floor");
}

// Overwrites the same f.pack in each round and leaves the last one for BM_ExtractWorkPack and for
// the size counter below.
void BM_PackWork(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    PeakWatch watch;
    const auto start = std::chrono::steady_clock::now();
    if (auto packed = lan::pack_work(f.data_dir, lan::WorkKind::grid_row, kRowId, f.pack); !packed)
      state.SkipWithError(packed.error().c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    record(state, "pack", took.count(), watch.growth_mib());
  }
  finish(state, "pack");
  state.counters["pack_MiB"] = static_cast<double>(fs::file_size(f.pack)) / (1 << 20);
}

// Every path of the cloned row, so the copies can go before the next round.
void collect_paths(const json::value& v, std::vector<std::string>& out) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collect_paths(e, out);
  } else if (const auto* o = v.if_object()) {
    // Takes a "path" member only if it is a non-empty string; the walk then goes on into every
    // member, so paths at any depth are found.
    if (const auto* p = o->if_contains("path"); p && p->is_string() && !p->get_string().empty())
      out.emplace_back(p->get_string());
    for (const auto& kv : *o) collect_paths(kv.value(), out);
  }
}

void BM_ExtractWorkPack(benchmark::State& state) {
  auto& f = fixture();
  // With a filter that selects only this benchmark there is no pack yet, so one is made here,
  // outside the timed loop.
  if (!fs::exists(f.pack) && !lan::pack_work(f.data_dir, lan::WorkKind::grid_row, kRowId, f.pack)) {
    state.SkipWithError("pack failed");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    // A new folder for each round, bench-0, bench-1 and so on, so no round starts with the remains
    // of another.
    const fs::path folder = f.data_dir / "lan-work" / ("bench-" + std::to_string(round++));
    PeakWatch watch;
    const auto start = std::chrono::steady_clock::now();
    auto answer = lan::extract_work_pack(folder, f.pack, "peer", "同事");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    record(state, "extract", took.count(), watch.growth_mib());
    state.PauseTiming();
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
    } else {
      std::vector<std::string> copies;
      collect_paths(*answer, copies);
      // The answer must name one path per source file, 40 in all. The copies are then deleted, or
      // each round would leave another 1 GiB on the disk.
      if (copies.size() != kFiles) state.SkipWithError("not every file was copied");
      for (const auto& c : copies) fs::remove(c);
    }
    state.ResumeTiming();
  }
  finish(state, "extract");
}

// The fixed count makes the library call each function once with 3 rounds. Trial runs to find a
// count would also add to results. Real time is used because much of the work is disk waits and
// other threads, which the main thread's CPU time leaves out.
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParallelDeflateFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PackWork)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractWorkPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Initialize takes out the library's own flags, and whatever is left over ends the program with 1.
// The ratios come after the run, when results is filled.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto floor = results.find("floor");
  if (floor != results.end() && floor->second.seconds > 0) {
    for (const char* name : {"pack", "extract"}) {
      const auto it = results.find(name);
      // A step left out by a filter has no entry and gets no line.
      if (it == results.end()) continue;
      std::printf("%s/floor: %.2f  (%.2f s against %.2f s; peak growth %.1f MiB, floor %.1f MiB)\n", name,
                  it->second.seconds / floor->second.seconds, it->second.seconds, floor->second.seconds,
                  it->second.peak_mib, floor->second.peak_mib);
    }
  }
  // Only packing is compared with this floor, as unpacking does not deflate.
  const auto deflate_floor = results.find("deflate floor");
  const auto pack = results.find("pack");
  if (deflate_floor != results.end() && pack != results.end() && deflate_floor->second.seconds > 0)
    std::printf("pack/parallel-deflate floor (%u cores): %.2f  (%.2f s against %.2f s)\n",
                std::max(1u, std::thread::hardware_concurrency()), pack->second.seconds / deflate_floor->second.seconds,
                pack->second.seconds, deflate_floor->second.seconds);
  return 0;
}
