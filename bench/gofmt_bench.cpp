// Cost of formatting and writing log lines, the work every handler does on every event.
#include <benchmark/benchmark.h>

#include "base/gofmt.h"
#include "logger/sync.h"

namespace {

struct Answer {
  int Code = 200;
  std::string Message = "success";
  // goFields pairs each member with its name, so formatting an Answer with %v walks these two
  // fields.
  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Message", Message)};
  }
};

void BM_SprintfRecord(benchmark::State& state) {
  const Answer a;
  // DoNotOptimize keeps each formatted string alive, so the compiler cannot drop the Sprintf call
  // being timed.
  for (auto _ : state)
    benchmark::DoNotOptimize(base::Sprintf("Gate In response: %v", a));
}
BENCHMARK(BM_SprintfRecord);

void BM_SprintfNumbers(benchmark::State& state) {
  for (auto _ : state) {
    // Mixes an integer verb and a %v on a double in one line.
    benchmark::DoNotOptimize(base::Sprintf("check parking rate latency: %d ms %v", 1234, 0.25));
  }
}
BENCHMARK(BM_SprintfNumbers);

void BM_FormatLine(benchmark::State& state) {
  // The time is read once outside the loop, so only formatting is timed, not the clock.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        logger::FormatLine(now, logger::Level::kInfo, "[GPIO   ]", "loop 1 detected"));
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
