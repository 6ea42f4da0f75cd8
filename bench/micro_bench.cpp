// Micro-benchmarks of the pure functions on the drawing and store paths.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "display/frame.h"
#include "duration.h"
#include "store/json.h"
#include "store/timestamp.h"

using namespace store;

namespace {

// Times formatting, parsing, encoding and decoding in isolation, handing each result to
// DoNotOptimize so the compiler cannot drop the work. The encode and decode benchmarks build their
// input with entries, which stamps each item with sample, before the timed loop starts. The
// duration here moves on by 1 ms per pass, so the digits change from frame to frame.
void formatFrameBench(benchmark::State& state) {
  char buf[frameCapacity];
  Duration d = 93'784'567'000'000;  // 1d 02h 03m 04s 567ms
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatFrame(d, buf));
    d += 1'000'000;
  }
}
BENCHMARK(formatFrameBench);

void parseDurationBench(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseDuration("1h30m15.5s"));
}
BENCHMARK(parseDurationBench);

Instant sample() {
  Instant i;
  i.wallSeconds = 1'727'450'531;
  i.wallNanos = 123'456'789;
  i.offsetSeconds = 7200;
  return i;
}

void writeTimestampBench(benchmark::State& state) {
  Instant i = sample();
  std::string out;
  for (auto _ : state) {
    // The text is appended, so without this it would grow with every pass. Clearing normally keeps
    // the capacity, so later passes measure writing and not allocation.
    out.clear();
    if (!appendTimestamp(out, i).ok()) state.SkipWithError("cannot write the timestamp");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(writeTimestampBench);

void readTimestampBench(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(parseTimestamp("2024-09-27T17:22:11.123456789+02:00"));
}
BENCHMARK(readTimestampBench);

Stopwatches entries(int n) {
  Stopwatches s;
  char name[32];
  for (int k = 0; k < n; ++k) {
    snprintf(name, sizeof name, "entry%07d", k);
    s.push_back({name, sample()});  // in name order
  }
  return s;
}

void encodeBench(benchmark::State& state) {
  Stopwatches s = entries(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encodeStopwatches(s));
  // Counts entries, not calls, so the rates of the three sizes compare directly: 1,000 passes over
  // 10 entries are 10,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(encodeBench)->Arg(10)->Arg(1'000)->Arg(100'000);

void decodeBench(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  std::string text = encodeStopwatches(entries(static_cast<int>(state.range(0)))).value;
  for (auto _ : state) benchmark::DoNotOptimize(decodeStopwatches(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(decodeBench)->Arg(10)->Arg(1'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
