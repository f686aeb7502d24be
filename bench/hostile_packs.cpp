// The worst packs from outside, each refused or reduced to what it may hold: time and peak memory.
//   market_overlap   a 22 KB market archive whose 40 entries all point at one deflated 20 MiB run
//                    of zeros; the unpacking inflates until the 160 MiB bound and refuses it.
//                    Floor: inflating the same 160 MiB with zlib into a 64 KiB buffer.
//   market_hugejson  a market archive whose pack.json holds an 18 MiB string; refused at 1 MiB.
//                    Floor: inflating 1 MiB of it with zlib.
//   work_repeats     a work pack whose manifest names one 1-byte file 1,000,000 times (about 80 KB
//                    as a ZIP); the unpacking copies the file once. Floor: parsing that manifest.
// Each reports the time, the ratio to its floor and the peak memory growth (VmHWM over the RSS
// before it). The data directory is a temporary XDG_DATA_HOME. Run: build/bench_hostile_packs
#include <benchmark/benchmark.h>

#include <zip.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "lan/pack_work.hpp"
#include "proc_status.hpp"
#include "templates/market.hpp"

namespace {

namespace fs = std::filesystem;

// Builds extreme archives, feeds them to the market and work unpackers, and sets their time and
// memory against a floor. Each benchmark prepares its archive before the timed loop and gives
// measure() two callables, the work and its floor, which run in turn in every iteration. Both ZIP
// builders start from plain bytes: one lays out the records by hand, the other uses libzip. env()
// sets up the shared temporary data directory on its first call, which has to come before an
// unpacker needs that directory.
std::string raw_deflate(const std::string& plain) {
  z_stream z{};
  // Negative window bits give a raw Deflate stream without zlib header or checksum, which is what
  // a ZIP entry holds. inflate_floor has to pass the same -15 to read it back.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for this input, so one deflate call with Z_FINISH completes the
  // stream; total_out then cuts the string to the bytes produced.
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ZIP numbers are little-endian. Writing them byte by byte keeps the result the same on every
// host: 0x0403 becomes 03 04.
void put16(std::string& s, unsigned v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); }
// Low half first, so 0x04034b50 is written as 50 4B 03 04.
void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A ZIP whose central directory has one record per name, all pointing at one local entry.
std::string overlapping_zip(const std::string& plain, const std::vector<std::string>& names, const std::string& pack_json) {
  const std::string packed = raw_deflate(plain);
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
  std::string body, central;
  // Appends a local header, the name and the data to body, and returns the offset where the header
  // starts. The offset is taken before anything is appended, since record() must point at the
  // header and not at the data.
  auto local = [&](const std::string& name, const std::string& data, unsigned method, std::uint32_t size, std::uint32_t c) {
    const auto at = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50), put16(body, 20), put16(body, 0), put16(body, method), put16(body, 0), put16(body, 0x21);
    put32(body, c), put32(body, static_cast<std::uint32_t>(data.size())), put32(body, size);
    put16(body, static_cast<unsigned>(name.size())), put16(body, 0);
    body += name + data;
    return at;
  };
  // Appends one central directory record. It only refers to the local entry through `at`, so
  // several records can name the same offset and share its bytes.
  auto record = [&](const std::string& name, std::uint32_t at, std::uint32_t clen, std::uint32_t size, unsigned method, std::uint32_t c) {
    put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, method);
    put16(central, 0), put16(central, 0x21), put32(central, c), put32(central, clen), put32(central, size);
    put16(central, static_cast<unsigned>(name.size())), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, at);
    central += name;
  };
  unsigned records = 0;
  // pack.json gets an entry of its own, stored with method 0, which is why its compressed and
  // plain sizes are the same number.
  if (!pack_json.empty()) {
    const auto c = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(pack_json.data()), static_cast<uInt>(pack_json.size())));
    const auto at = local("pack.json", pack_json, 0, static_cast<std::uint32_t>(pack_json.size()), c);
    record("pack.json", at, static_cast<std::uint32_t>(pack_json.size()), static_cast<std::uint32_t>(pack_json.size()), 0, c);
    ++records;
  }
  // The shared local header can carry only one name, the first; the other names exist only in the
  // central records. With 40 names and 20 MiB of zeros, the records claim 800 MiB that rest on a
  // single deflated run.
  const auto shared = local(names.front(), packed, 8, static_cast<std::uint32_t>(plain.size()), crc);
  for (const auto& n : names) record(n, shared, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(plain.size()), 8, crc), ++records;
  std::string end;
  // The record count is written twice, for this disk and for the whole archive. body comes first
  // in the file, so its size is also the offset of the central directory, and the offsets from
  // local() hold unchanged.
  put32(end, 0x06054b50), put16(end, 0), put16(end, 0), put16(end, records), put16(end, records);
  put32(end, static_cast<std::uint32_t>(central.size())), put32(end, static_cast<std::uint32_t>(body.size())), put16(end, 0);
  return body + central + end;
}

// Inflates `plain` deflated, `times` over, through a 64 KiB buffer: the least an unpacking that
// reads those bytes must do.
void inflate_floor(const std::string& packed, int times) {
  std::vector<unsigned char> buffer(64 * 1024);
  for (int i = 0; i < times; ++i) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Each call overwrites the same buffer, so memory stays flat however long the output is. The
    // loop ends when inflate returns something other than Z_OK, which for a whole stream is
    // Z_STREAM_END.
    while (rc == Z_OK) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_NO_FLUSH);
      benchmark::DoNotOptimize(buffer.data());
    }
    inflateEnd(&z);
  }
}

// The temporary tree for the run, with the process id in its name to keep parallel runs apart.
// XDG_DATA_HOME has to be set before app_data_dir() is asked, or the benchmarks would work in the
// user's own data directory. The destructor removes the tree and passes an error_code, so a failed
// removal does not throw.
struct Env {
  fs::path root = fs::temp_directory_path() / ("quillomer-bench-hostile-" + std::to_string(::getpid()));
  fs::path data_dir;
  Env() {
    fs::create_directories(root / "data");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto dir = common::app_data_dir();
    if (!dir) std::abort();
    data_dir = *dir;
    fs::create_directories(data_dir);
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
Env& env() {
  static Env e;
  return e;
}

// Runs the floor, then the work, in every iteration and times them with its own clock. The
// library's time for the benchmark covers both together, so the split is found only in the work_ms
// and floor_ms counters.
template <class Work, class Floor>
void measure(benchmark::State& state, Work work, Floor floor) {
  double work_s = 0, floor_s = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    const auto f0 = std::chrono::steady_clock::now();
    floor();
    const auto f1 = std::chrono::steady_clock::now();
    // Read after the floor has finished and just before the peak is reset, so the growth is
    // counted from the memory held when the work starts.
    const long before = bench::status_kib("VmRSS:");
    bench::reset_peak();
    const auto w0 = std::chrono::steady_clock::now();
    work();
    const auto w1 = std::chrono::steady_clock::now();
    peak_kib = std::max(peak_kib, bench::status_kib("VmHWM:") - before);
    floor_s += std::chrono::duration<double>(f1 - f0).count();
    work_s += std::chrono::duration<double>(w1 - w0).count();
  }
  // Times are means per iteration, while the peak is the largest of the iterations. The ratio can
  // use the plain sums because both cover the same number of rounds.
  const double n = static_cast<double>(state.iterations());
  state.counters["work_ms"] = work_s / n * 1000;
  state.counters["floor_ms"] = floor_s / n * 1000;
  state.counters["ratio"] = work_s / floor_s;
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
}

void BM_MarketOverlap(benchmark::State& state) {
  const std::string zeros(20u << 20, '\0');
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("assets/" + std::to_string(i) + ".png");
  const std::string archive = overlapping_zip(zeros, names, R"({"name":"p","assets":[]})");
  const std::string packed = raw_deflate(zeros);
  state.counters["archive_KiB"] = static_cast<double>(archive.size()) / 1024;
  const fs::path inbox = env().data_dir / "template-inbox" / "bench";
  measure(state, [&] {
    fs::create_directories(inbox);
    templates::UnpackTally tally;
    auto r = templates::unpack_market_archive(archive, inbox, &tally);
    // A refusal is the expected result here, so success is what marks the benchmark as failed.
    if (r) state.SkipWithError("the bomb was accepted");
    state.counters["written_MiB"] = static_cast<double>(tally.bytes_written) / (1 << 20);
    // The floor inflates the 20 MiB run as often as it fits into the bound: 160 / 20 gives 8
    // passes.
    fs::remove_all(inbox);
  }, [&] { inflate_floor(packed, static_cast<int>(templates::kMaxUnpackedBytes / zeros.size())); });
}
BENCHMARK(BM_MarketOverlap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarketHugeJson(benchmark::State& state) {
  const std::string json = R"({"name":")" + std::string(18u << 20, 'x') + R"("})";
  int code = 0;
  const fs::path path = env().root / "hugejson.zip";
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // The last argument 0 leaves the buffer with the caller, and libzip reads it only in zip_close,
  // so json must stay alive and unchanged until then.
  zip_file_add(z, "pack.json", zip_source_buffer(z, json.data(), json.size(), 0), 0);
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the first kMaxPackJsonBytes of the text go into the floor, since reading may stop at that
  // limit.
  const std::string packed = raw_deflate(json.substr(0, templates::kMaxPackJsonBytes));
  state.counters["archive_KiB"] = static_cast<double>(archive.size()) / 1024;
  const fs::path inbox = env().data_dir / "template-inbox" / "bench-json";
  measure(state, [&] {
    fs::create_directories(inbox);
    if (templates::unpack_market_archive(archive, inbox)) state.SkipWithError("the huge pack.json was accepted");
    fs::remove_all(inbox);
  }, [&] { inflate_floor(packed, 1); });
}
BENCHMARK(BM_MarketHugeJson)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WorkRepeats(benchmark::State& state) {
  std::string manifest = R"({"version":1,"kind":"grid-row","originId":"r","files":[)";
  // Every entry names index 0, so a million mentions lead to the single entry files/0. The comma
  // goes before each entry except the first.
  for (int i = 0; i < 1'000'000; ++i) manifest += std::string(i ? "," : "") + R"({"index":0,"destDir":"outputs"})";
  manifest += "]}";
  const std::string payload = R"({"id":"r","cells":[{"path":"__lan/0"}]})";
  const fs::path source = env().root / "repeats.zip";
  {
    int code = 0;
    zip_t* z = zip_open(source.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
    zip_file_add(z, "payload.json", zip_source_buffer(z, payload.data(), payload.size(), 0), 0);
    zip_file_add(z, "files/0", zip_source_buffer(z, "x", 1, 0), 0);
    zip_close(z);
  }
  state.counters["archive_KiB"] = static_cast<double>(fs::file_size(source)) / 1024;
  const fs::path folder = env().data_dir / "lan-work" / "11111111-2222-4333-8444-555555555555";
  measure(state, [&] {
    fs::create_directories(folder);
    // The pack is copied into the folder anew in each round, and this copy counts as part of the
    // work time.
    fs::copy_file(source, folder / "pack.zip", fs::copy_options::overwrite_existing);
    auto r = lan::extract_work_pack(folder, folder / "pack.zip", "peer", "同事");
    if (!r) state.SkipWithError(r.error().c_str());
    std::size_t made = 0;
    // Counts the files that came out of the million mentions. outputs is removed afterwards so
    // that one round's files do not add to the next count.
    for (auto& e : fs::directory_iterator(env().data_dir / "outputs")) made += e.is_regular_file();
    state.counters["files_made"] = static_cast<double>(made);
    fs::remove_all(env().data_dir / "outputs");
  }, [&] { benchmark::DoNotOptimize(common::parse_json_text(manifest)); });
}
BENCHMARK(BM_WorkRepeats)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
