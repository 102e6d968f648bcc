// The IMAP back end against a local Dovecot: listing 20 and 100 messages, reading one 5 MB
// message, a watch check with nothing new and with 20 new messages, and moving 100 messages to
// another folder, each through a fresh back end (connect, sign in, work, log out), as one run of
// the program does it. Reports wall time per run, the process's peak memory and the IMAP
// commands the server logged per run. Run it through scripts/bench-imap.sh, which starts the
// server.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "server_env.h"
#include "imap_box.h"

namespace mail {
namespace {

const ServerEnv* env() { return testServers(); }

const std::string kUser = "box-bench-" + std::to_string(::getpid());

std::string smallMessage(int i) {
  return "From: Sender " + std::to_string(i) +
         " <s@example.com>\r\nTo: box@example.com\r\nSubject: Message " + std::to_string(i) +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello number " +
         std::to_string(i) + ", a short body for the snippet.\r\n";
}

// Loads the mailbox once: 100 small messages, one 5 MB message in a folder of its own, and five
// read messages in Watched, where a watch is to find new mail.
bool loadMailbox() {
  static const bool loaded = [] {
    for (int i = 1; i <= 100; ++i) {
      if (!addMessage(*env(), env()->modern, kUser, "INBOX", smallMessage(i), i % 3 == 0)
               .empty())
        return false;
    }
    for (int i = 1; i <= 5; ++i) {
      if (!addMessage(*env(), env()->modern, kUser, "Watched", smallMessage(i), true)
               .empty())
        return false;
    }
    std::string big =
        "From: big@example.com\r\nSubject: Five megabytes\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string line(76, 'a');
    while (big.size() < 5 * 1000 * 1000) big += line + "\r\n";
    return addMessage(*env(), env()->modern, kUser, "Big", big, true).empty();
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
                   Endpoint{"127.0.0.1", env()->modern.imapsPort, "TLS"}, {}, env()->caFile};
}

// The position a watch of `folder` took once, with `fresh` unread messages put in after it;
// every check starts from this same stored position. None when there is no server or the watch
// could not start.
std::optional<Position> watchedFrom(const std::string& folder, int fresh) {
  if (!env() || !loadMailbox()) return std::nullopt;
  ImapBox box(grant());
  auto start = box.watchStart(Context{}, WatchSpec{folder, true, 0, 20});
  box.close();
  if (!start) return std::nullopt;
  for (int i = 1; i <= fresh; ++i)
    if (!addMessage(*env(), env()->modern, kUser, folder, smallMessage(i), false).empty())
      return std::nullopt;
  return start->position;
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

// A watch check of the inbox that finds nothing new: the sign-in, one EXAMINE and the LOGOUT,
// no search (imap_commands counts those three). Watching a folder other than the inbox adds the
// LIST that finds its name.
void BM_WatchNothingNew(benchmark::State& state) {
  static const std::optional<Position> from = watchedFrom("INBOX", 0);
  measure(state, [](ImapBox& box) {
    if (!from) return false;
    auto step = box.watchNext(Context{}, WatchSpec{"INBOX", true, 0, 20}, *from);
    return step && step->messages.empty() && step->note.empty();
  });
}
BENCHMARK(BM_WatchNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// A watch check of a folder that finds 20 new messages: the sign-in, the LIST that finds the
// folder, EXAMINE, one UID SEARCH, one UID FETCH of the summaries, one snippet fetch per message
// and the LOGOUT (imap_commands counts all 26).
void BM_WatchTwentyNew(benchmark::State& state) {
  static const std::optional<Position> from = watchedFrom("Watched", 20);
  measure(state, [](ImapBox& box) {
    if (!from) return false;
    auto step = box.watchNext(Context{}, WatchSpec{"Watched", true, 0, 20}, *from);
    return step && step->messages.size() == 20;
  });
}
BENCHMARK(BM_WatchTwentyNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// Moving 100 messages from one folder to another, back and forth, each move naming the new ids
// the one before it gave. On a server with MOVE (the local Dovecot): the sign-in, the LIST that
// finds the target, SELECT of the source, one UID SEARCH that finds the messages there, one UID
// MOVE and the LOGOUT (imap_commands counts all 6). Without MOVE, a UID COPY, a UID STORE of
// \Deleted and a UID EXPUNGE take the MOVE's place (8).
void BM_MoveHundred(benchmark::State& state) {
  static const bool shelved = [] {
    if (!env()) return false;
    for (int i = 1; i <= 100; ++i) {
      if (!addMessage(*env(), env()->modern, kUser, "Shelf A", smallMessage(i), true)
               .empty())
        return false;
    }
    // The other folder, with a message that stays.
    return addMessage(*env(), env()->modern, kUser, "Shelf B", smallMessage(0), true)
        .empty();
  }();
  static std::string target = "Shelf B";
  static std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (std::uint32_t uid = 1; uid <= 100; ++uid) out.push_back(imapID("Shelf A", uid));
    return out;
  }();
  measure(state, [](ImapBox& box) {
    if (!shelved) return false;
    MoveOutcome out = box.move(Context{}, ids, target);
    if (!out.status || out.moved.size() != ids.size()) return false;
    std::vector<std::string> moved;
    for (const auto& id : ids) moved.push_back(out.moved.at(id));
    ids = std::move(moved);
    target = target == "Shelf B" ? "Shelf A" : "Shelf B";
    return true;
  });
}
BENCHMARK(BM_MoveHundred)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mail
