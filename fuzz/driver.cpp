// The libFuzzer entry of one target; FUZZ_NAME is set per executable by the build.
#include "fuzz_target.hpp"

namespace fuzz::FUZZ_NAME {
int fuzz_one(const std::uint8_t* data, std::size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::FUZZ_NAME::fuzz_one(data, size);
}
