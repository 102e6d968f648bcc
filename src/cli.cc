#include "cli.h"

#include <cstdlib>
#include <istream>
#include <ostream>
#include <string_view>

#include "run.h"

// Set by the build from the project's version and the commit it was configured at.
#ifndef MAIL_PLUGIN_VERSION
#define MAIL_PLUGIN_VERSION "0.0.0"
#endif
#ifndef MAIL_PLUGIN_COMMIT
#define MAIL_PLUGIN_COMMIT "unknown"
#endif

namespace mail {

std::string usageText() {
  return "Usage: mail-plugin < request.json\n"
         "\n"
         "mail-plugin reads one JSON request on standard input, carries out its mail\n"
         "instructions against the member's mailbox (Gmail, Microsoft Graph, or IMAP with\n"
         "SMTP), and writes JSON lines on standard output: progress, events, documents to\n"
         "store and one result. The exit status is 0 when every instruction succeeded and 1\n"
         "otherwise.\n"
         "\n"
         "  -h, --help   this text\n"
         "  --version    the version and the commit it was built from\n"
         "\n"
         "docs/request.md in the source is the reference: the request, its settings, the\n"
         "lines the program writes and the documents the host keeps, with worked examples.\n";
}

std::string versionText() {
  return std::string("mail-plugin ") + MAIL_PLUGIN_VERSION + " (commit " + MAIL_PLUGIN_COMMIT +
         ")\n";
}

namespace {

// The run's context from the process's environment: the system clock, and the test services and
// test CA when a test names them. The one place the program reads them.
Context environmentContext() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  Context ctx;
  ctx.gmailRoot = variable("MAIL_PLUGIN_TEST_GMAIL_BASE");
  ctx.graphRoot = variable("MAIL_PLUGIN_TEST_GRAPH_BASE");
  ctx.caFile = variable("MAIL_PLUGIN_TEST_CA_FILE");
  return ctx;
}

}  // namespace

int commandLine(int argc, const char* const* argv, bool inputIsTerminal, std::istream& in,
                std::ostream& out, std::ostream& err) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "-h" || arg == "--help")) {
      out << usageText() << std::flush;
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      out << versionText() << std::flush;
      return 0;
    }
    err << usageText() << std::flush;
    return 2;
  }
  if (inputIsTerminal)
    err << "mail-plugin reads one JSON request on standard input (end it with Ctrl-D); "
           "mail-plugin --help says more.\n"
        << std::flush;
  return run(environmentContext(), in, out);
}

}  // namespace mail
