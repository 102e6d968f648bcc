// The web-service back ends against the local fakes of Gmail and Microsoft Graph, with a fixed
// delay added to every request (20 ms, as a far service would take): listing 20 and 100
// messages through a fresh back end each time, as one run of the program does it. Reports wall
// time per listing, the HTTP requests and connections each listing cost, and how many delays it
// waited in a row. Gmail fetches the summaries eight at a time, so a listing of 20 costs about
// five delays (labels, the list, then three rounds of fetches), not twenty-two; Graph lists with
// the summaries in the answer, in pages of up to Max entries.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_service.h"
#include "gmail.h"
#include "graph.h"
#include "rest_client.h"

namespace mail {
namespace {

using testing::FakeService;

constexpr int kDelayMs = 20;

// A fake Gmail holding 100 messages, every request delayed by delayMs; the program's Gmail base
// points at it.
FakeService* startGmail(int delayMs) {
  FakeService* f = FakeService::start("gmail", "bench-token").release();
  if (f == nullptr) return f;
  f->reset();
  Json messages = Json::array();
  for (int i = 1; i <= 100; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back(
        {{"id", "m" + n},
         {"labelIds", {"INBOX", "UNREAD"}},
         {"raw", "From: Sender " + n + " <s" + n +
                     "@example.com>\r\nTo: "
                     "me@example.com\r\nSubject: Message " +
                     n + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello number " + n +
                     ", a short body for the snippet.\r\n"}});
  }
  f->load({{"messages", messages}});
  f->fault({{"path", "."}, {"delayMs", delayMs}});
  return f;
}

// The same for Microsoft Graph.
FakeService* startGraph(int delayMs) {
  FakeService* f = FakeService::start("graph", "bench-token").release();
  if (f == nullptr) return f;
  f->reset();
  Json messages = Json::array();
  for (int i = 1; i <= 100; ++i) {
    const std::string n = std::to_string(i);
    char received[32];
    std::snprintf(received, sizeof received, "2026-12-14T%02d:%02d:00Z", i / 60, i % 60);
    messages.push_back(
        {{"id", "m" + n},
         {"folder", "inbox"},
         {"conversationId", "c" + n},
         {"from", {{"name", "Sender " + n}, {"address", "s" + n + "@example.com"}}},
         {"subject", "Message " + n},
         {"receivedDateTime", received},
         {"body",
          {{"contentType", "text"}, {"content", "Hello number " + n + ", a short body."}}}});
  }
  f->load({{"messages", messages}});
  f->fault({{"path", "."}, {"delayMs", delayMs}});
  return f;
}

FakeService* gmailService() {
  static FakeService* const fake = startGmail(kDelayMs);
  return fake;
}
FakeService* graphService() {
  static FakeService* const fake = startGraph(kDelayMs);
  return fake;
}

using Factory = std::unique_ptr<Provider> (*)(std::string token, std::string_view root);

void listing(benchmark::State& state, FakeService* fake, Factory make) {
  if (fake == nullptr) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  const int max = static_cast<int>(state.range(0));
  std::size_t requests = 0, connections = 0, runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t before = fake->requests().size();
    auto box = make("bench-token", fake->root());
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
void BM_GmailList(benchmark::State& state) {
  listing(state, gmailService(), [](std::string token, std::string_view root) { return newGmail(std::move(token), root); });
}
void BM_GraphList(benchmark::State& state) {
  listing(state, graphService(), [](std::string token, std::string_view root) { return newGraph(std::move(token), root); });
}
BENCHMARK(BM_GmailList)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_GraphList)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// mark-read of 100 messages as the command does it: their subjects for the events, then the
// change, against a service that takes 50 ms a request (at 20 ms the fake's own work per
// request shows as several delays more). Reports the delays waited in a row (target: under 30;
// one request after another would wait 200).
constexpr int kMarkReadDelayMs = 50;
void markRead(benchmark::State& state, FakeService* fake, Factory make) {
  if (fake == nullptr) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  std::vector<std::string> ids;
  for (int i = 1; i <= 100; ++i) ids.push_back("m" + std::to_string(i));
  double seconds = 0;
  std::size_t runs = 0;
  bool read = true;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto box = make("bench-token", fake->root());
    (void)box->subjects(Context{}, ids);
    auto changed = box->setRead(Context{}, ids, read);
    box->close();
    if (!changed) {
      state.SkipWithError(changed.text().c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ++runs;
    read = !read;
  }
  state.counters["delays"] = seconds * 1000.0 / kMarkReadDelayMs / static_cast<double>(runs);
}
void BM_GmailMarkRead100(benchmark::State& state) {
  std::unique_ptr<FakeService> fake(startGmail(kMarkReadDelayMs));
  markRead(state, fake.get(), [](std::string token, std::string_view root) { return newGmail(std::move(token), root); });
}
void BM_GraphMarkRead100(benchmark::State& state) {
  std::unique_ptr<FakeService> fake(startGraph(kMarkReadDelayMs));
  markRead(state, fake.get(), [](std::string token, std::string_view root) { return newGraph(std::move(token), root); });
}
BENCHMARK(BM_GmailMarkRead100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GraphMarkRead100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A listing of 100 whose every message answer is 32 MiB of junk ([],[],...): each answer is
// cut at the bound of a metadata answer, and the listing ends in the could-not-be-read
// sentence. Run it in a process of its own (--benchmark_filter) to read its peak (target:
// under 200 MiB).
void BM_GmailListOfJunk(benchmark::State& state) {
  auto fake = FakeService::start("gmail", "bench-token");
  if (fake == nullptr) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  fake->reset();
  Json messages = Json::array();
  for (int i = 1; i <= 100; ++i)
    messages.push_back({{"id", "m" + std::to_string(i)},
                        {"labelIds", {"INBOX"}},
                        {"raw", "Subject: junk\r\n\r\nx\r\n"}});
  fake->load({{"messages", messages}});
  fake->fault({{"method", "GET"}, {"path", "^/messages/m"}, {"junkBytes", 32 << 20}});
  for (auto _ : state) {
    auto box = newGmail("bench-token", fake->root());
    Query q;
    q.Max = 100;
    auto listed = box->list(Context{}, q);
    box->close();
    if (listed || listed.text() != "Gmail the answer could not be read.") {
      state.SkipWithError(listed ? "the junk was listed" : listed.text().c_str());
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_GmailListOfJunk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace mail
