// Runs whole requests through run() with a fake back end and hands back the raw output lines,
// their decoded form and the exit status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_provider.h"
#include "json.h"

namespace mail::testing {

struct RunOutput {
  int status = -1;
  std::string raw;                 // everything written, byte for byte
  std::vector<std::string> lines;  // raw lines without their LF
  std::vector<JsonIn> decoded;
  std::string backendKind;         // the kind word the run asked the factory for

  const JsonIn& result() const { return decoded.back(); }
  // The result's output or error text.
  std::string text() const;
  std::vector<JsonIn> linesOf(const std::string& t) const;
};

// A request with an IMAP connection (password "app password 1234"), the given work texts and
// config, and a "watch" collection handed in empty unless sites are given.
JsonIn imapRequest(const std::vector<std::string>& work, JsonIn config = JsonIn::object());

// Runs the request text in this process; the factory hands out `box` (never deleted by the
// run: the harness wraps it), which may be any back end.
RunOutput runText(const std::string& request, Provider* box);
RunOutput runRequest(const JsonIn& request, Provider* box);

}  // namespace mail::testing
