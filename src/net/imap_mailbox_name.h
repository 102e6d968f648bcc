// Mailbox names as IMAP writes them: modified UTF-7. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail {

// Mailbox names in modified UTF-7 (RFC 3501 §5.1.3). Decoding fails (nullopt) on anything that
// is not strictly that form, including forms our encoder would write differently ("&AOk-&AOk-"
// for "&AOkA6Q-"), so that every name that decodes is sent back exactly as the server wrote it.
// Encoding takes UTF-8; an invalid byte is encoded as U+FFFD.
std::optional<std::string> imapDecodeMailboxName(std::string_view mutf7);
std::string imapEncodeMailboxName(std::string_view utf8);

}  // namespace mail
