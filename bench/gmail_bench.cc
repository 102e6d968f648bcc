// The Gmail back end against the local fake Gmail service, with a fixed delay added to every
// request (20 ms, as a far service would take): listing 20 and 100 messages through a fresh back
// end each time, as one run of the program does it. Reports wall time per listing and the HTTP
// requests and connections each listing cost. The summaries are fetched eight at a time, so a
// listing of 20 costs about four delays in a row (labels, the list, then three rounds of
// fetches), not twenty.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "fake_service.h"
#include "gmail.h"
#include "rest_client.h"

namespace mail {
namespace {

using testing::FakeService;

constexpr int kDelayMs = 20;

FakeService* service() {
  static FakeService* const fake = [] {
    FakeService* f = FakeService::start("gmail", "bench-token").release();
    if (f == nullptr) return f;
    f->reset();
    Json messages = Json::array();
    for (int i = 1; i <= 100; ++i) {
      const std::string n = std::to_string(i);
      messages.push_back({{"id", "m" + n},
                          {"labelIds", {"INBOX", "UNREAD"}},
                          {"raw", "From: Sender " + n + " <s" + n + "@example.com>\r\nTo: "
                                  "me@example.com\r\nSubject: Message " + n +
                                  "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello number " +
                                  n + ", a short body for the snippet.\r\n"}});
    }
    f->load({{"messages", messages}});
    f->fault({{"path", "."}, {"delayMs", kDelayMs}});
    ::setenv("MAIL_PLUGIN_TEST_GMAIL_BASE", f->root().c_str(), 1);
    return f;
  }();
  return fake;
}

void BM_GmailList(benchmark::State& state) {
  FakeService* fake = service();
  if (fake == nullptr) {
    state.SkipWithError("the fake Gmail service did not start");
    return;
  }
  const int max = static_cast<int>(state.range(0));
  std::size_t requests = 0, connections = 0, runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t before = fake->requests().size();
    auto box = newGmail("bench-token");
    Query q;
    q.Max = max;
    auto listed = box->list(Context{}, q);
    box->close();
    if (!listed || listed->messages.size() != static_cast<std::size_t>(max)) {
      state.SkipWithError(listed ? "too few messages listed" : listed.text().c_str());
      return;
    }
    state.PauseTiming();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto all = fake->requests();
    std::set<long long> ports;
    for (std::size_t k = before; k < all.size(); ++k)
      ports.insert(all[k]["connection"].get<long long>());
    requests += all.size() - before;
    connections += ports.size();
    ++runs;
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(runs);
  state.counters["connections"] = static_cast<double>(connections) / static_cast<double>(runs);
  // Wall time per listing in units of the added delay: how many delays it waited in a row.
  state.counters["delays"] = seconds * 1000.0 / kDelayMs / static_cast<double>(runs);
}
BENCHMARK(BM_GmailList)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace mail
