// The program's command line. A host starts mail-plugin with no argument and a JSON request on
// standard input, and that run is run()'s alone; a person at a terminal may ask for help or the
// version. Nothing here changes what a host's run reads or writes.
#pragma once

#include <iosfwd>
#include <string>

namespace mail {

// The exit status: run()'s for a run with no argument; 0 after the help or the version; 2 for
// any other argument (the usage text then goes to err). With no argument and a terminal on
// standard input, one line on err says what the program waits for before the run reads it.
int commandLine(int argc, const char* const* argv, bool inputIsTerminal, std::istream& in,
                std::ostream& out, std::ostream& err);

std::string usageText();
// "mail-plugin " + the project's version + " (commit " + the commit built from + ")".
std::string versionText();

}  // namespace mail
