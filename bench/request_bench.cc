// Large requests through the whole run, the back end a stand-in that answers at once: a 50 MB
// instruction and a 10 MB search of two million words. Reports time per run and the process's
// peak memory (a target: a small multiple of the request's size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <sstream>
#include <string>

#include "run.h"

namespace mail {
namespace {

class Stand : public Provider {
 public:
  void close() override {}
  Status createFolder(const Context&, const std::string&) override { return no(); }
  Result<Report> draft(const Context&, const Outgoing&) override { return no(); }
  Result<FolderList> folders(const Context&) override { return no(); }
  Result<bool> hasFolder(const Context&, const std::string&) override { return no(); }
  Status label(const Context&, const std::vector<std::string>&, const std::string&) override {
    return no();
  }
  Result<bool> labelUsesFolder(const Context&) override { return no(); }
  Result<Listing> list(const Context&, const Query&) override { return Listing{{}, "in INBOX"}; }
  MoveOutcome move(const Context&, const std::vector<std::string>&, const std::string&) override {
    return {{}, no()};
  }
  std::string name() const override { return "IMAP"; }
  Result<FullMessage> read(const Context&, const std::string&) override { return no(); }
  Result<std::optional<SentReply>> replied(const Context&, const Original&) override {
    return no();
  }
  Result<Report> send(const Context&, const Outgoing&) override { return no(); }
  Status setRead(const Context&, const std::vector<std::string>&, bool) override { return no(); }
  std::optional<IdMap> subjects(const Context&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  Result<WatchStep> watchNext(const Context&, const WatchSpec&, const Position&) override {
    return no();
  }
  Result<WatchStep> watchStart(const Context&, const WatchSpec&) override { return no(); }

 private:
  static Failure no() { return Failure{"not here"}; }
};

std::string request(const std::string& instruction) {
  return R"({"work":[{"instruction":")" + instruction +
         R"("}],"connections":{"mailbox":{"kind":"imap","password":"app password 1234"}}})";
}

void runOnce(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::istringstream in(text);
    std::ostringstream out;
    run(Context{}, in, out, [](const std::string&, const Connection&) {
      return Result<std::unique_ptr<Provider>>(std::make_unique<Stand>());
    });
    benchmark::DoNotOptimize(out.str().size());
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

void BM_FiftyMegabyteInstruction(benchmark::State& state) {
  runOnce(state, request("list " + std::string(50'000'000, 'x')));
}
BENCHMARK(BM_FiftyMegabyteInstruction)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace mail
