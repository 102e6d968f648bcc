// The IMAP back end against a local Dovecot: listing 20 and 100 messages and reading one 5 MB
// message, each through a fresh back end (connect, sign in, work, log out), as one run of the
// program does it. Reports wall time per run, the process's peak memory and the IMAP commands
// the server logged per run. Run it through scripts/bench-imap.sh, which starts the server.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dovecot_env.h"
#include "imap_box.h"

namespace mail {
namespace {

const DovecotEnv* env() { return testServers(); }

const std::string kUser = "box-bench-" + std::to_string(::getpid());

// Loads the mailbox once: 100 small messages and one 5 MB message in a folder of its own.
bool loadMailbox() {
  static const bool loaded = [] {
    for (int i = 1; i <= 100; ++i) {
      const std::string msg = "From: Sender " + std::to_string(i) +
                              " <s@example.com>\r\nTo: box@example.com\r\nSubject: Message " +
                              std::to_string(i) +
                              "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\nHello number " +
                              std::to_string(i) + ", a short body for the snippet.\r\n";
      if (!addMaildirMessage(*env(), env()->modern, kUser, "INBOX", msg, i % 3 == 0).empty())
        return false;
    }
    std::string big =
        "From: big@example.com\r\nSubject: Five megabytes\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string line(76, 'a');
    while (big.size() < 5 * 1000 * 1000) big += line + "\r\n";
    return addMaildirMessage(*env(), env()->modern, kUser, "Big", big, true).empty();
  }();
  return loaded;
}

// Commands the server finished for this user so far (it logs every command after sign-in).
long serverCommands() {
  const std::string root = env()->modern.mailRoot;
  std::ifstream log(root.substr(0, root.rfind('/')) + "/log");
  long n = 0;
  const std::string who = "imap(" + kUser + ")";
  for (std::string l; std::getline(log, l);)
    if (l.find(who) != std::string::npos && l.find("Command finished") != std::string::npos) ++n;
  return n;
}

ImapGrant grant() {
  return ImapGrant{"box@example.com", kUser, env()->boxPassword,
                   Endpoint{"127.0.0.1", env()->modern.imapsPort, "TLS"}, {}};
}

template <class Work>
void measure(benchmark::State& state, Work work) {
  if (!env() || !loadMailbox()) {
    state.SkipWithError("no test server: run scripts/bench-imap.sh");
    return;
  }
  const long before = serverCommands();
  for (auto _ : state) {
    ImapBox box(grant());
    if (!work(box)) {
      state.SkipWithError("the back end failed");
      break;
    }
    box.close();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // LOGIN is not logged by the server: add it to each run's count.
  state.counters["imap_commands"] =
      static_cast<double>(serverCommands() - before) / static_cast<double>(state.iterations()) + 1;
}

void BM_List(benchmark::State& state) {
  const int max = static_cast<int>(state.range(0));
  measure(state, [&](ImapBox& box) {
    Query q;
    q.Max = max;
    auto listing = box.list(Context{}, q);
    return listing && listing->messages.size() == static_cast<std::size_t>(max);
  });
}
BENCHMARK(BM_List)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFiveMegabytes(benchmark::State& state) {
  measure(state, [](ImapBox& box) {
    auto msg = box.read(Context{}, "1@Big");
    return msg && msg->Text.size() > 4000000;
  });
}
BENCHMARK(BM_ReadFiveMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mail
