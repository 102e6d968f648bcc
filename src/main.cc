#include <csignal>
#include <iostream>

#include "markdown.h"
#include "patterns.h"
#include "run.h"

int main() {
  // A host that stopped reading must not kill the run half way: writes to a closed standard
  // output fail quietly and the instructions still run to their end.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  mail::compilePatterns();
  mail::setupMarkdown();
  return mail::run(mail::Context{}, std::cin, std::cout);
}
