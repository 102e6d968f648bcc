// Large requests through the whole run, the back end an in-memory fake: a 50 MB
// instruction and a 10 MB search of two million words. Reports time per run and the process's
// peak memory (a target: a small multiple of the request's size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "run_harness.h"

namespace mail {
namespace {

std::string request(const std::string& instruction) {
  return R"({"work":[{"instruction":")" + instruction +
         R"("}],"connections":{"mailbox":{"kind":"imap","password":"app password 1234"}}})";
}

void runOnce(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    testing::FakeProvider box;
    benchmark::DoNotOptimize(testing::runText(text, &box).status);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["request_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void BM_SearchOfTwoMillionWords(benchmark::State& state) {
  std::string words;
  for (int i = 0; i < 2'000'000; ++i) words += " word";
  runOnce(state, request("search" + words));
}
BENCHMARK(BM_SearchOfTwoMillionWords)->Unit(benchmark::kMillisecond)->Iterations(2);

// Ten megabytes of one-letter words: the most words a request of that size can hold. Run each
// benchmark in a process of its own (--benchmark_filter) to read its peak; the target is under
// ten times the request plus 64 MiB.
std::string oneLetterWords(const std::string& command) {
  std::string text = command;
  text.reserve(10'000'000 + command.size());
  while (text.size() < 10'000'000) text += " a";
  return text;
}

void BM_TenMegabyteSearchOfOneLetterWords(benchmark::State& state) {
  runOnce(state, request(oneLetterWords("search")));
}
BENCHMARK(BM_TenMegabyteSearchOfOneLetterWords)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TenMegabyteUnknownCommandOfOneLetterWords(benchmark::State& state) {
  runOnce(state, request(oneLetterWords("frobnicate")));
}
BENCHMARK(BM_TenMegabyteUnknownCommandOfOneLetterWords)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_FiftyMegabyteInstruction(benchmark::State& state) {
  runOnce(state, request("list " + std::string(50'000'000, 'x')));
}
BENCHMARK(BM_FiftyMegabyteInstruction)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace mail
