// Sending through the IMAP back end's SMTP path against the local submission service: a
// message with a 1 MB Markdown body is rendered to HTML, built as multipart/alternative and
// sent over STARTTLS with AUTH PLAIN to one recipient, through a fresh back end per run (as
// one run of the program does it). Reports wall time per send, the bytes handed over and the
// process's peak memory. Run it through scripts/bench-imap.sh, which starts the servers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "server_env.h"
#include "imap_box.h"
#include "markdown.h"

namespace mail {
namespace {

const std::string kUser = "box-send-" + std::to_string(::getpid());

// About 1 MB of Markdown: paragraphs of ordinary prose with some emphasis and a link.
std::string megabyteBody() {
  std::string body;
  const std::string para =
      "The quarterly figures are in, and **most** regions grew; see "
      "https://example.org/report for the details. Please check the *Nordic* numbers\n"
      "before Friday, and tell me if anything looks wrong.\n\n";
  while (body.size() < 1000 * 1000) body += para;
  return body;
}

void BM_SendOneMegabyte(benchmark::State& state) {
  const ServerEnv* env = testServers();
  if (!env) {
    state.SkipWithError("no test server: run scripts/bench-imap.sh");
    return;
  }
  const std::string body = megabyteBody();
  const ImapGrant grant{kUser + "@lmtp.test", kUser + "@lmtp.test", env->boxPassword,
                        Endpoint{"127.0.0.1", env->modern.imapsPort, "TLS"},
                        Endpoint{"127.0.0.1", env->modern.submissionPort, "STARTTLS"},
                        env->caFile};
  std::size_t handed = 0;
  for (auto _ : state) {
    Outgoing msg;
    msg.From = grant.Account;
    msg.To = {grant.Account};
    msg.Subject = "One megabyte";
    msg.Body = body;
    msg.HTML = renderHTML(body);
    handed = msg.Body.size() + msg.HTML.size();
    ImapBox box(grant);
    auto sent = box.send(Context{}, msg);
    box.close();
    if (!sent) {
      state.SkipWithError(("the send failed: " + sent.text()).c_str());
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["body_and_html_MB"] = static_cast<double>(handed) / 1e6;
}
BENCHMARK(BM_SendOneMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mail
