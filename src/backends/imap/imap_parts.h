// The MIME parts of a message as an IMAP server describes them (BODYSTRUCTURE, ENVELOPE): which
// part holds the text, which parts are attachments, and how a fetched part becomes UTF-8 text.
// Pure functions over the parser's records; nothing here talks to a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_parser.h"
#include "provider.h"

namespace mail {

// Decodes a fetched body part to UTF-8 text with LF line ends: transfer encoding, then the
// part's character set, then every invalid run as one U+FFFD. `truncated` says the bytes were
// cut short of the part's end.
std::string decodePart(std::string_view bytes, const ImapBodyPart& part, bool truncated);
// The first text part of that subtype that is not an attachment, multiparts entered.
const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype);
bool isAttachment(const ImapBodyPart& part);
// Every attachment below the structure, multiparts entered, as the member is shown them.
std::vector<Attachment> attachmentList(const ImapBodyPart& structure);
std::string addressList(const std::vector<ImapAddress>& addresses);
// The instant of the envelope's Date; none when the message has no Date or one that does not
// parse.
std::optional<Time> envelopeDate(const ImapFetched& f);

}  // namespace mail
