// Replays the fuzz targets' seed corpora and every input a fuzzer once crashed on, through the same
// entry functions the fuzzers call: a parser that crashes, hangs or breaks a property on one of
// them fails here, without a fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_under(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzReplay, SeedsAndKeptCrashInputsPass) {
  const fuzz::Target& target = GetParam();
  const fs::path source(QUILLOMER_SOURCE_DIR);
  auto seeds = inputs_under(source / "fuzz" / "corpus" / std::string(target.name));
  // A target without seeds would replay nothing: every target keeps a few real inputs.
  ASSERT_FALSE(seeds.empty()) << "no seed inputs for " << target.name;
  auto kept = inputs_under(source / "tests" / "fuzz-regressions" / std::string(target.name));
  seeds.insert(seeds.end(), kept.begin(), kept.end());
  for (const auto& file : seeds) {
    SCOPED_TRACE(file.string());
    const std::string bytes = read_bytes(file);
    EXPECT_EQ(target.fuzz_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::targets().begin(), fuzz::targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
