#pragma once
// The fuzz targets: one entry per parser of outside input. The same entry functions run under
// libFuzzer (fuzz/driver.cpp, built with QUILLOMER_FUZZ) and in the ordinary test build, which
// replays the seed corpora and every kept crash input through them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the folder name under fuzz/corpus/ and tests/fuzz-regressions/
  Entry fuzz_one;
};

// Every target, in a fixed order.
std::span<const Target> targets();

}  // namespace fuzz

// A property that must hold for every input: when it does not, the run stops like a crash, so the
// fuzzer keeps the input and a replay fails.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// Declares and defines the entry of one target: `FUZZ_TARGET(sse) { ... }` gives
// fuzz::sse::fuzz_one(data, size).
#define FUZZ_TARGET(name)                                                \
  namespace fuzz::name {                                                 \
  int fuzz_one(const std::uint8_t* data, std::size_t size);              \
  }                                                                      \
  int fuzz::name::fuzz_one(const std::uint8_t* data, std::size_t size)
