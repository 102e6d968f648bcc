// The reply command: answers a message the member was shown, to its sender or to everybody,
// threaded to it, optionally quoting it, with every recipient checked against sendAllowlist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailer.h"
#include "result.h"
#include "words.h"

namespace mail {

// `reply <id> [all] [quote] [draft]`: args are the words after the command, rest the reply text.
Result<std::string> replyTo(Mailer& m, const Context& ctx, const Words& args,
                            std::string_view rest);

// "Re: " and the subject on one line without its leading reply prefixes.
std::string replySubject(std::string_view subject);
// The plain addresses of a header value: its RFC 5322 address list, or, when it does not
// parse, every address-like stretch of it.
std::vector<std::string> addresses(std::string_view value);
// `list` with those of `more` appended that are neither `own` nor already there, compared
// under Unicode case folding.
std::vector<std::string> addUnique(std::vector<std::string> list, std::string_view own,
                                   const std::vector<std::string>& more);
// Each line as "> " + the line without trailing blanks (an empty line as ">").
std::string quoteLines(std::string_view text);

}  // namespace mail
