// The MIME parts of a message as an IMAP server describes them (BODYSTRUCTURE, ENVELOPE): which
// part holds the text, which parts are attachments, and how a fetched part becomes UTF-8 text.
// Pure functions over the parser's records; only fetchDecoded talks to a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_client.h"
#include "imap_response.h"
#include "provider.h"

namespace mail {

// The MIME words of a FETCH answer decoded, as the member reads them: RFC 2047 encoded words in
// the envelope's subject and display names, also of messages embedded in the body, and the
// parameters of every body part joined and decoded as RFC 2231 says. What cannot be decoded
// stays as the server sent it.
void decodeMimeWords(ImapFetched& answer);
// A UID FETCH with every answer's MIME words decoded: how this back end fetches envelopes and
// body structures.
ImapResult<std::vector<ImapFetched>> fetchDecoded(ImapClient& c, const ImapUidSet& uids,
                                                  const ImapFetchItems& items);

// Decodes a fetched body part to UTF-8 text with LF line ends: transfer encoding, then the
// part's character set, then every invalid run as one U+FFFD. `truncated` says the bytes were
// cut short of the part's end.
std::string decodePart(std::string_view bytes, const ImapBodyPart& part, bool truncated);
// The first text part of that subtype that is not an attachment, multiparts entered.
const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype);
bool isAttachment(const ImapBodyPart& part);
// Every attachment below the structure, multiparts entered, as the member is shown them, with
// the size the server gives (the encoded size).
std::vector<Attachment> attachmentList(const ImapBodyPart& structure);
// The parts attachmentList lists, in the same order.
std::vector<const ImapBodyPart*> attachmentParts(const ImapBodyPart& structure);

// How many bytes at the end of a base64 part tell its decoded size.
inline constexpr std::uint64_t kBase64Tail = 240;
// The decoded size of a base64 part of `encodedSize` bytes, from its last bytes `tail` (the
// whole part when it is no longer): every line before the last is as long as the full lines
// the tail shows, with the same line break, and the tail ends in the padding. Nothing when the
// tail does not show such a layout, so the caller keeps the size the server gave.
std::optional<std::uint64_t> base64DecodedSize(std::uint64_t encodedSize, std::string_view tail);
std::string addressList(const std::vector<ImapAddress>& addresses);
// The instant of the envelope's Date; none when the message has no Date or one that does not
// parse.
std::optional<Time> envelopeDate(const ImapFetched& f);

}  // namespace mail
