// The DeviceInfo reader and writer on the records a LAN sees: every announcement, register and
// offer goes through them.
#include <benchmark/benchmark.h>

#include <string>

#include "lan/device_info.hpp"

namespace {

const std::string kRecord =
    R"({"alias":"小王的电脑","version":"2.1","deviceModel":"Quillomer","deviceType":"desktop",)"
    R"("fingerprint":"b439bed8ec8ca243661a4a3dd1487f7655077d14e5a5d9c3e9f1b100e96a4600","port":53317,)"
    R"("protocol":"https","download":false,"announce":true})";

// A peer that sends much the record does not know (skipped whole, nested values included).
std::string with_unknown_members() {
  std::string s = R"({"extra":[)";
  for (int i = 0; i < 200; ++i) s += std::string(i ? "," : "") + R"({"k":[1,2,{"x":"yyyyyyyy"}]})";
  return s + "]," + kRecord.substr(1);
}

void BM_ReadRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lan::read_device_info(kRecord));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_ReadRecordWithUnknownMembers(benchmark::State& state) {
  const std::string text = with_unknown_members();
  for (auto _ : state) benchmark::DoNotOptimize(lan::read_device_info(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordWithUnknownMembers);

void BM_WriteRecord(benchmark::State& state) {
  auto info = *lan::read_device_info(kRecord).info;
  for (auto _ : state) benchmark::DoNotOptimize(lan::device_info_json(info));
}
BENCHMARK(BM_WriteRecord);

}  // namespace

BENCHMARK_MAIN();
