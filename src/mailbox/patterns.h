// The regular expressions that several commands share, compiled once per process. main()
// compiles them all before the request is read; afterwards they are only read.
#pragma once

#include <re2/re2.h>

namespace mail {

struct SharedPatterns {
  // One Message-ID token, angle brackets included; group 1 is the id inside them.
  RE2 messageIdToken{"<([^<>\\s]+)>"};
};

const SharedPatterns& sharedPatterns();

// Compiles every shared pattern now, those of the HTML-to-text conversion included.
void compilePatterns();

}  // namespace mail
