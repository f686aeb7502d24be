// Cost of one command call through the dispatcher, sync and async, so regressions show.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <future>

#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"

namespace {
namespace json = boost::json;

// Times single command calls from dispatch until the answer is in hand. table() registers two
// handlers with identical bodies, one sync and one async, so the handler's own work is the same on
// both paths. Each benchmark builds its table and dispatcher once, before the loop; each iteration
// then passes a callback that fulfils a promise and blocks on the future.
bridge::CommandTable table() {
  bridge::CommandTable t;
  t.add_sync("sync_echo", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(name, a.str("fileName"));
    return json::value(name);
  });
  t.add_async("async_echo", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(name, a.str("fileName"));
    return json::value(name);
  });
  return t;
}

void BM_SyncCall(benchmark::State& state) {
  auto t = table();
  bridge::Dispatcher d(t, common::runtime());
  // Parsed before the loop, so the reading of the text is not timed here; BM_SyncCallFromText
  // passes the raw text instead.
  json::object args = json::parse(R"({"fileName":"tasks.json","extra":[1,2,3]})").as_object();
  for (auto _ : state) {
    std::promise<bridge::Answer> p;
    auto f = p.get_future();
    // The callback holds p by reference and p lives for one iteration, so f.get() must wait for
    // the answer before the iteration ends.
    d.dispatch("sync_echo", args, [&](bridge::Answer a) { p.set_value(std::move(a)); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_SyncCall);

// The same call with its arguments as the page sends them: read on the command thread.
void BM_SyncCallFromText(benchmark::State& state) {
  auto t = table();
  bridge::Dispatcher d(t, common::runtime());
  for (auto _ : state) {
    std::promise<bridge::Answer> p;
    auto f = p.get_future();
    d.dispatch_text("sync_echo", R"({"fileName":"tasks.json","extra":[1,2,3]})", [&](bridge::Answer a) { p.set_value(std::move(a)); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_SyncCallFromText);

void BM_AsyncCallRoundTrip(benchmark::State& state) {
  auto t = table();
  bridge::Dispatcher d(t, common::runtime());
  json::object args = json::parse(R"({"fileName":"tasks.json"})").as_object();
  for (auto _ : state) {
    std::promise<bridge::Answer> p;
    auto f = p.get_future();
    d.dispatch("async_echo", args, [&](bridge::Answer a) { p.set_value(std::move(a)); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_AsyncCallRoundTrip);

}  // namespace

BENCHMARK_MAIN();
