#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  // A host that stopped reading must not kill the run half way: writes to a closed standard
  // output fail quietly and the instructions still run to their end.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // The patterns and the Markdown extensions are made ready on first use: a request refused
  // before any mail is touched pays nothing for them.
  return mail::commandLine(argc, argv, isatty(STDIN_FILENO) == 1, std::cin, std::cout,
                           std::cerr);
}
