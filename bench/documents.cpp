// Writing and reading a large data document (5 MB of nested objects and long texts) through the
// document commands' bodies, against the floor: the same bytes written, flushed and renamed (or
// read) with nothing else done.
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "bridge/dispatcher.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "docs/documents.hpp"
#include "docs/fs_util.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

json::value big_document() {
  // Grid-like rows: each with a long prompt, nested cells with numbers and paths.
  std::string prompt;
  while (prompt.size() < 2000) prompt += "一只在雨夜街头漫步的橘猫，霓虹灯倒映在水洼里，电影感光影，35mm 胶片质感。";
  json::array rows;
  size_t approx = 0;
  for (int r = 0; approx < 6'500'000; ++r) {  // about 5 MB once written
    json::array cells;
    for (int c = 0; c < 12; ++c) {
      json::object cell;
      cell["id"] = fmt::format("cell-{}-{}", r, c);
      cell["status"] = c % 3 ? "done" : "idle";
      cell["x"] = 12.5 * c + r / 7.0;
      cell["y"] = 0.1 * r;
      cell["createdAt"] = 1700000000000LL + r * 1000 + c;
      cell["output"] = json::object{{"path", fmt::format("/home/u/.local/share/com.quillomer.desktop/outputs/{}-{}.png", r, c)},
                                    {"width", 1024}, {"height", 1024}};
      // Cut on a character boundary: every character of the prompt is three bytes in UTF-8 or one.
      std::string text = prompt.substr(0, 300 + 30 * c);
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
      if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
      cell["text"] = std::move(text);
      cells.push_back(std::move(cell));
    }
    json::object row{{"id", fmt::format("row-{}", r)}, {"title", fmt::format("第 {} 行", r)}, {"prompt", prompt},
                     {"cells", std::move(cells)}, {"params", json::object{{"seed", r}, {"scale", 7.5}, {"steps", 30}}}};
    approx += 2000 + 12 * 1150;
    rows.push_back(std::move(row));
  }
  return json::object{{"version", 3}, {"rows", std::move(rows)}};
}

const json::value& doc() {
  static const json::value d = big_document();
  return d;
}

// The document the page saves in ui/e2e/bridge.measure.ts: 20,000 rows of {id, prompt, n, x, ok},
// about 2 MB as the page sends it. Built the way the page builds it, so the bytes on disk match.
json::value rows_document() {
  json::array rows;
  for (int i = 0; i < 20000; ++i) {
    rows.push_back(json::object{{"id", fmt::format("row-{}", i)}, {"prompt", fmt::format("雨夜街头的橘猫 a cat in the rain {}", i)},
                                {"n", i}, {"x", i / 7.0}, {"ok", i % 2 == 0}});
  }
  return json::object{{"rows", std::move(rows)}};
}

const json::value& rows_doc() {
  static const json::value d = rows_document();
  return d;
}

void BM_WriteDataJson(benchmark::State& state) {
  const auto& v = doc();
  for (auto _ : state) {
    auto r = docs::write_data_json("bench.json", v);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(common::to_document_text(v).size()));
}
BENCHMARK(BM_WriteDataJson)->Unit(benchmark::kMillisecond);

// The same bytes written, flushed and renamed with nothing else done; with `sync_folder`, the
// folder is flushed after the rename too, which write_data_json does so that the replacement
// itself survives a power cut.
void floor_write(benchmark::State& state, bool sync_folder, const json::value& value = doc()) {
  const std::string bytes = common::to_document_text(value);
  const fs::path dir = *common::app_data_dir();
  const fs::path tmp = dir / "floor.json.tmp", target = dir / "floor.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
    if (sync_folder) {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_FloorWriteFsyncRename(benchmark::State& state) { floor_write(state, false); }
BENCHMARK(BM_FloorWriteFsyncRename)->Unit(benchmark::kMillisecond);

void BM_FloorWithFolderSync(benchmark::State& state) { floor_write(state, true); }
BENCHMARK(BM_FloorWithFolderSync)->Unit(benchmark::kMillisecond);

void BM_WriteDataJsonRows(benchmark::State& state) {
  for (auto _ : state) {
    auto r = docs::write_data_json("bench-rows.json", rows_doc());
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_WriteDataJsonRows)->Unit(benchmark::kMillisecond);

void BM_FloorWithFolderSyncRows(benchmark::State& state) { floor_write(state, true, rows_doc()); }
BENCHMARK(BM_FloorWithFolderSyncRows)->Unit(benchmark::kMillisecond);

// The parts of a save from the page: the call's body read as JSON, and the document made into text.
void BM_ReadCallBodyRows(benchmark::State& state) {
  const std::string body = json::serialize(json::object{{"fileName", "bench-rows.json"}, {"value", rows_doc()}});
  for (auto _ : state) benchmark::DoNotOptimize(bridge::read_call_body("write_data_json", body));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadCallBodyRows)->Unit(benchmark::kMillisecond);

void BM_SerialiseRows(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::to_document_text(rows_doc()));
}
BENCHMARK(BM_SerialiseRows)->Unit(benchmark::kMillisecond);

void BM_SerialiseOnly(benchmark::State& state) {
  const auto& v = doc();
  for (auto _ : state) benchmark::DoNotOptimize(common::to_document_text(v));
  state.counters["doc_bytes"] = static_cast<double>(common::to_document_text(v).size());
}
BENCHMARK(BM_SerialiseOnly)->Unit(benchmark::kMillisecond);

void BM_ReadDataJson(benchmark::State& state) {
  (void)docs::write_data_json("bench.json", doc());
  for (auto _ : state) {
    auto r = docs::read_data_json("bench.json");
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadDataJson)->Unit(benchmark::kMillisecond);

void BM_FloorRead(benchmark::State& state) {
  (void)docs::write_data_json("bench.json", doc());
  const fs::path path = *common::app_data_dir() / "bench.json";
  for (auto _ : state) benchmark::DoNotOptimize(docs::read_whole_file(path));
}
BENCHMARK(BM_FloorRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private data directory on the same disk as the working folder (not a RAM disk, where a
  // flush would cost nothing).
  const fs::path home = fs::absolute(fmt::format(".bench-documents-{}", ::getpid()));
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
