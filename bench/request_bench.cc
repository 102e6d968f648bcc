// Large requests through the whole run, the back end an in-memory fake: a 50 MB
// instruction, a 10 MB search of two million words, and a watch check handed a document of
// 10,000 pending entries. Reports time per run and the process's peak memory (a target: a small
// multiple of the request's size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "json.h"
#include "run_harness.h"
#include "watch_store.h"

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

// A watch document edited by hand, or kept by an older program, with 10,000 pending entries:
// the check fits its event and trims the document to its size (target: under a second).
void BM_WatchCheckOfTenThousandPending(benchmark::State& state) {
  Json pending = Json::array();
  for (int i = 0; i < 10'000; ++i)
    pending.push_back({{"id", std::to_string(i + 1)},
                       {"from", "Sender <s" + std::to_string(i) + "@example.com>"},
                       {"subject", "Pending message number " + std::to_string(i)},
                       {"date", "Mon, 14 Dec 2026 10:00:00 +0000"},
                       {"listed", 1}});
  const Json doc = {{"provider", "IMAP"},
                    {"account", "member@example.com"},
                    {"folder", "INBOX"},
                    {"position", {{"imap", {{"uidValidity", 7}, {"lastUid", 100}}}}},
                    {"pending", pending},
                    {"startedAt", "2026-12-14T10:00:00Z"},
                    {"lastCheck", "2026-12-14T10:00:00Z"},
                    {"lastFound", 0},
                    {"checks", 1}};
  const Json sites = Json::array(
      {{{"site", "mail"},
        {"collection", "watch"},
        {"missing", nullptr},
        {"documents",
         Json::array({{{"id", watchID("IMAP", "member@example.com", "INBOX")}, {"doc", doc}}})}}});
  const std::string text =
      R"({"work":[{"instruction":"watch"}],"connections":{"mailbox":{"kind":"imap",)"
      R"("account":"member@example.com","password":"app password 1234"}},"sites":)" +
      mustJSON(sites) + "}";
  {
    testing::FakeProvider box;
    const auto out = testing::runText(text, &box);
    if (out.status != 0 || out.text().find("Not acknowledged after 4 listings") == std::string::npos) {
      state.SkipWithError(("the check did not trim the document: " + out.text().substr(0, 300)).c_str());
      return;
    }
  }
  runOnce(state, text);
}
BENCHMARK(BM_WatchCheckOfTenThousandPending)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace mail
