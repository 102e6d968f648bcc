// `read <id> attachment:<n> [from:<n>]`: the text of one attachment, or the message it holds,
// shown inside the fence. Only text and messages are fetched; any other attachment is listed,
// never downloaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mailer.h"
#include "result.h"

namespace mail {

// An attachment: word of read: the attachment's number (from 1), when the word is one; nothing
// when it is not an attachment: term.
Result<std::optional<std::size_t>> parseAttachment(const std::string& word);

Result<std::string> readAttachment(Mailer& m, const Context& ctx, const std::string& id,
                                   std::size_t n, std::size_t from);

// A message held in an attachment (message/rfc822), as read shows a message: its header lines,
// body texts and attachment list. `cut` says the bytes stop short of the message's end.
FullMessage embeddedMessage(std::string_view bytes, bool cut);

}  // namespace mail
