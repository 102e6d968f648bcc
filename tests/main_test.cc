// The built program as the host runs it: faults that only a real process shows (its stack, its
// signals).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <re2/re2.h>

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

// A person at a terminal: help and the version answer at once; anything else is refused with
// the usage; a request typed on the terminal is told what the program waits for.
TEST(CommandLine, HelpAndVersionAnswerAndOtherArgumentsAreRefused) {
  const std::string usage = "Usage: mail-plugin < request.json\n";
  for (const char* arg : {"--help", "-h"}) {
    const PluginRun run = runPlugin(MAIL_PLUGIN_BINARY, "", false, {arg});
    EXPECT_EQ(run.status, 0) << arg;
    EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("docs/request.md"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << arg;
  }
  const PluginRun version = runPlugin(MAIL_PLUGIN_BINARY, "", false, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(RE2::FullMatch(version.out,
                             R"(mail-plugin \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}|unknown)\)\n)"))
      << version.out;
  const std::vector<std::vector<std::string>> refused = {
      {"--frobnicate"}, {"list"}, {"--help", "more"}, {"-"}};
  for (const auto& args : refused) {
    const PluginRun run = runPlugin(MAIL_PLUGIN_BINARY, gmailRequest({"list"}).dump(), false, args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err.rfind(usage, 0), 0u) << run.err;
  }
}

TEST(CommandLine, ARequestTypedOnATerminalIsToldWhatTheProgramWaitsFor) {
  const std::string request = gmailRequest({"frobnicate"}).dump();
  const PluginRun typed = testing::runPluginOnTerminal(MAIL_PLUGIN_BINARY, request);
  EXPECT_EQ(typed.err,
            "mail-plugin reads one JSON request on standard input (end it with Ctrl-D); "
            "mail-plugin --help says more.\n");
  ASSERT_FALSE(typed.decoded.empty()) << typed.out << typed.err;
  // The same run as from a pipe, which hears nothing of it.
  const PluginRun piped = runPlugin(MAIL_PLUGIN_BINARY, request);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(typed.out, piped.out);
  EXPECT_EQ(typed.status, piped.status);
}

}  // namespace
}  // namespace mail
