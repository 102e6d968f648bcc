// The regular expressions that several commands share, compiled once per process on first use
// (a function-local static, so the first use is thread-safe) and only read afterwards. A run
// that needs none of them spends nothing on them.
#pragma once

#include <re2/re2.h>

#include <string>
#include <vector>

namespace mail {

struct SharedPatterns {
  // One Message-ID token, angle brackets included; group 1 is the id inside them.
  RE2 messageIdToken{"<([^<>\\s]+)>"};
  // A plain address: no display name, brackets, quotes or white space, and a dot in the
  // domain with something after the last one.
  RE2 plainAddress{R"re(^[^\s@<>()\[\]\\,;:"]+@[^\s@<>()\[\]\\,;:"]+\.[^\s@<>()\[\]\\,;:".]+$)re"};
  // One leading reply prefix of a subject: Re:, RE : or Re[2]:.
  RE2 replyPrefix{R"re((?i)^re\s*(\[\d+\])?\s*:\s*)re"};
  // An address inside header text that does not parse as an address list.
  RE2 addressInText{R"re([^\s<>()\[\]\\,;:"]+@[^\s<>()\[\]\\,;:"]+)re"};
  // The same address in angle brackets; group 1 is the address.
  RE2 angleAddress{R"re(<([^\s<>()\[\]\\,;:"]+@[^\s<>()\[\]\\,;:"]+)>)re"};
};

const SharedPatterns& sharedPatterns();

// The first Message-ID token of a header value, angle brackets included; empty when none.
std::string firstMessageId(const std::string& value);
// Whether one of the header value's Message-ID tokens is exactly `messageId` (angle brackets
// included), letter case and all.
bool namesMessageId(const std::string& value, const std::string& messageId);
// Every <token> of a header such as References, in order, each with its angle brackets.
std::vector<std::string> messageIds(const std::string& value);

// Compiles every shared pattern now, those of the HTML-to-text conversion included (the fuzz
// targets do, so that no input pays for it).
void compilePatterns();

}  // namespace mail
