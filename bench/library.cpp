// The library's walks against the floor of the same work: 20,000 files in nested folders searched
// for a name that matches nothing and listed folder by folder, against a bare recursive walk with
// one stat per entry; one folder of 20,000 files listed, against readdir plus stat.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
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
  bridge::CommandTable table;

  Fixture() {
    base = fs::temp_directory_path() / ("quillomer-bench-library-" + std::to_string(::getpid()));
    fs::remove_all(base);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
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
    fs::create_directories(lib / "flat");
    for (int c = 0; c < 20'000; ++c) std::ofstream(lib / "flat" / ("图片 " + std::to_string(c) + ".jpg")) << "x";
    library::register_commands(table);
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

void BM_SearchNothing(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.run("library_search", json::object{{"relative", "nested"}, {"query", "无此名"}}));
}

void BM_ListEveryFolder(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    for (const auto& r : f.folders) benchmark::DoNotOptimize(f.run("library_list", json::object{{"relative", r}}));
}

void BM_FloorRecursiveWalk(benchmark::State& state) {
  auto& f = fixture();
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
  for (auto _ : state) benchmark::DoNotOptimize(f.run("library_list", json::object{{"relative", "flat"}}));
}

void BM_FloorReaddirStat(benchmark::State& state) {
  auto& f = fixture();
  const fs::path flat = f.base / "lib" / "flat";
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
BENCHMARK(BM_FloorReaddirStat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
