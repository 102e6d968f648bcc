// The commands that change messages: mark-read and mark-unread, move and label. They take ids
// written with spaces, commas or both, touch at most maxResults messages at once, and are off
// until a person allows them (markRead; moveTo, which also lists the allowed targets).
#pragma once

#include <string>
#include <vector>

#include "mailer.h"
#include "result.h"
#include "words.h"

namespace mail {

// The ids written in the words from the one numbered `from` on: split at commas, trimmed,
// empty pieces dropped, each once, in first-seen order. It stops once it holds more than
// `atMost` ids.
std::vector<std::string> splitIDs(const Words& words, std::size_t from = 0,
                                  std::size_t atMost = static_cast<std::size_t>(-1));
// The ids of the arguments from the one numbered `from` on: split at commas, trimmed, each
// once, in first-seen order.
Result<std::vector<std::string>> parseIDs(const Mailer& m, const Words& args,
                                          const std::string& command, std::size_t from = 0);
// mark-read (read true) and mark-unread.
Result<std::string> markRead(Mailer& m, const Context& ctx, const Words& args,
                             bool read);
// move and label: `word` is "move" or "label".
Result<std::string> moveMessages(Mailer& m, const Context& ctx, const std::string& word,
                                 const Words& args);
// Makes sure the target of move or label exists; the name it created, or "" when none.
Result<std::string> ensureFolder(Mailer& m, const Context& ctx, const std::string& word,
                                 const std::string& target);

}  // namespace mail
