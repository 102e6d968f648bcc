// Runs the built mail-plugin binary as the host does: the request on standard input, the lines
// read from standard output, and the exit status. The child inherits this process's
// environment (MAIL_PLUGIN_TEST_CA_FILE included).
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace mail::testing {

struct PluginRun {
  int status = -1;  // the exit status; -1 when the process did not exit by itself
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
  std::vector<std::string> lines;
  std::vector<JsonIn> decoded;

  const JsonIn& result() const { return decoded.back(); }
  std::string text() const;  // the result's output or error
};

// With closedOutput the reading end of standard output is closed before the request is
// written, as a host that went away would leave it.
// args: the arguments after the program's name.
PluginRun runPlugin(const std::string& binary, const std::string& request,
                    bool closedOutput = false, const std::vector<std::string>& args = {});
// The program with a pseudo-terminal as its standard input, on which the request is typed and
// ended with Ctrl-D (keep it under 4 KiB: a terminal's line is no longer); its standard output
// and error are pipes.
PluginRun runPluginOnTerminal(const std::string& binary, const std::string& request);

}  // namespace mail::testing
