// The built program as the host runs it: faults that only a real process shows (its stack, its
// signals).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_request.h"
#include "plugin_process.h"

namespace mail {
namespace {

using testing::PluginRun;
using testing::runPlugin;

const char kUnreadable[] = "The request on stdin could not be read.";

// A Gmail connection. The tests that run its operations point the program at a closed local
// port, so every one of them fails at once without leaving the machine.
JsonIn gmailRequest(const std::vector<std::string>& work) {
  return testing::hostRequest(work, {{"kind", "google"}, {"accessToken", "token-0123456789"}});
}

TEST(Process, DeeplyNestedRequestsAreRefusedNotCrashed) {
  const std::string arrays(50000, '[');
  const std::string closes(50000, ']');
  std::string request = gmailRequest({"list"}).dump();
  request.insert(request.size() - 1, ",\"ignored\":" + arrays + closes);
  std::string storedDoc = R"({"work":[{"instruction":"list"}],"sites":[{"site":"mail",)"
                          R"("collection":"watch","documents":[{"id":"seen-1","doc":)" +
                          std::string(65000, '[') + std::string(65000, ']') + "}]}]}";
  for (const std::string& text : {request, storedDoc}) {
    const PluginRun run = runPlugin(MAIL_PLUGIN_BINARY, text);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u) << run.err;
    EXPECT_EQ(run.text(), kUnreadable);
  }
}

TEST(Process, AClosedOutputDoesNotKillTheProcess) {
  ::setenv("MAIL_PLUGIN_TEST_GMAIL_BASE", "http://127.0.0.1:1", 1);
  const PluginRun run =
      runPlugin(MAIL_PLUGIN_BINARY, gmailRequest({"list", "folders", "read 1"}).dump(),
                /*closedOutput=*/true);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);  // every Gmail instruction fails: nothing answers there
}

}  // namespace
}  // namespace mail
