// The library's walks against the floor of the same work: 20,000 files in nested folders searched
// for a name that matches nothing and listed folder by folder, against a bare recursive walk with
// one stat per entry; one folder of 20,000 files listed, against readdir plus stat.
// QUILLOMER_BENCH_FLAT_FOLDER names an existing folder for BM_ListFlatFolder to list instead (its
// parent becomes the library root), so that a measurement of the program has the native floor of
// the very folder it opens; the other benchmarks then skip.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "library/library.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

struct Fixture {
  fs::path base;
  std::vector<std::string> folders;  // relative paths of every nested folder, the start included
  std::string flat = "flat";         // the folder BM_ListFlatFolder lists, relative to the root
  fs::path flat_path;
  bool given = false;                // the flat folder was named from outside: nothing else exists
  bridge::CommandTable table;

  Fixture() {
    base = fs::temp_directory_path() / ("quillomer-bench-library-" + std::to_string(::getpid()));
    fs::remove_all(base);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    library::register_commands(table);
    if (const char* named = std::getenv("QUILLOMER_BENCH_FLAT_FOLDER"); named && *named) {
      given = true;
      flat_path = fs::canonical(named);
      flat = flat_path.filename().string();
      run("library_set_root", json::object{{"path", flat_path.parent_path().string()}});
      return;
    }
    const fs::path lib = base / "lib";
    folders.push_back("nested");
    // 20 folders of 10 sub-folders of 100 files: 20,000 files.
    for (int a = 0; a < 20; ++a) {
      const std::string ra = "nested/dir" + std::to_string(a);
      folders.push_back(ra);
      for (int b = 0; b < 10; ++b) {
        const std::string rb = ra + "/sub" + std::to_string(b);
        folders.push_back(rb);
        fs::create_directories(lib / rb);
        for (int c = 0; c < 100; ++c) std::ofstream(lib / rb / ("photo " + std::to_string(c) + ".png")) << "x";
      }
    }
    flat_path = lib / flat;
    fs::create_directories(flat_path);
    for (int c = 0; c < 20'000; ++c) std::ofstream(flat_path / ("图片 " + std::to_string(c) + ".jpg")) << "x";
    run("library_set_root", json::object{{"path", lib.string()}});
  }
  ~Fixture() { fs::remove_all(base); }

  json::value run(const std::string& name, json::object args) {
    json::value out;
    table.find(name)->run(bridge::Args(name, std::move(args)), [&](bridge::Answer a) {
      if (!a) std::abort();
      out = std::move(*a);
    });
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The benchmarks of the nested tree, which does not exist when a flat folder was named.
bool skip_without_tree(benchmark::State& state, const Fixture& f) {
  if (f.given) state.SkipWithError("a flat folder was named: no nested tree");
  return f.given;
}

void BM_SearchNothing(benchmark::State& state) {
  auto& f = fixture();
  if (skip_without_tree(state, f)) return;
  for (auto _ : state) benchmark::DoNotOptimize(f.run("library_search", json::object{{"relative", "nested"}, {"query", "无此名"}}));
}

void BM_ListEveryFolder(benchmark::State& state) {
  auto& f = fixture();
  if (skip_without_tree(state, f)) return;
  for (auto _ : state)
    for (const auto& r : f.folders) benchmark::DoNotOptimize(f.run("library_list", json::object{{"relative", r}}));
}

void BM_FloorRecursiveWalk(benchmark::State& state) {
  auto& f = fixture();
  if (skip_without_tree(state, f)) return;
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.base / "lib" / "nested")) {
      struct stat st {};
      n += ::stat(e.path().c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(n);
  }
}

void BM_ListFlatFolder(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.run("library_list", json::object{{"relative", f.flat}}));
}

// The listing as the bridge sends it: the answer written out as JSON text.
void BM_ListFlatFolderSerialised(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(json::serialize(f.run("library_list", json::object{{"relative", f.flat}})));
}

void BM_FloorReaddirStat(benchmark::State& state) {
  auto& f = fixture();
  const fs::path& flat = f.flat_path;
  for (auto _ : state) {
    DIR* dir = ::opendir(flat.c_str());
    size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      struct stat st {};
      n += ::stat((flat / e->d_name).c_str(), &st) == 0;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_SearchNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEveryFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorRecursiveWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFlatFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFlatFolderSerialised)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReaddirStat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
