// Runs the built mail-plugin binary as the host does: the request on standard input, the lines
// read from standard output, and the exit status. The child inherits this process's
// environment (MAIL_PLUGIN_TEST_CA_FILE included).
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace mail::testing {

struct PluginRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;
  std::vector<JsonIn> decoded;

  const JsonIn& result() const { return decoded.back(); }
  std::string text() const;  // the result's output or error
};

PluginRun runPlugin(const std::string& binary, const std::string& request);

}  // namespace mail::testing
