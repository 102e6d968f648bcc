// The Internet message that the Gmail back end uploads and the IMAP back end appends as a draft
// or sends over SMTP: an RFC 5322 header block and a MIME 1.0 body (RFC 2045, 2046), either one
// text/plain part or a multipart/alternative of plain text and HTML. Every function returns a
// fresh string that belongs to the caller; none keeps state.
//
// What the builder promises whatever the record holds: the message uses CR LF and nothing else
// as line end, no line is longer than 998 bytes (RFC 5322 §2.1.1), and no header line carries a
// CR or LF taken from the record, so no field can add a header of its own (a Bcc, say). A value
// that would break one of these is refused, never written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "provider.h"
#include "result.h"
#include "timeutil.h"

namespace mail {

// "<nanoseconds.mail-plugin@domain>", the domain as given.
std::string newMessageID(std::string_view domain, const Stamp& time);

// "mail-plugin-" and 24 lower-case hex digits of 12 bytes from OpenSSL's RAND_bytes; fails only
// when the random source does.
Result<std::string> newBoundary();

// "Thu, 01 Jan 2026 01:00:00 +0100": the RFC 5322 date form in the stamp's own offset, the day
// always two digits.
std::string messageDate(const Stamp& time);

// Whether the text can go out as 7bit (RFC 2045 §2.7): no line (split at LF) longer than 998
// bytes, and no byte at or above 0x80 nor a control byte other than tab and LF (DEL passes).
bool plain7bit(std::string_view text);

// Appends one body part to `message`: its Content-Type (`type` must be a bare media type such as
// "text/plain"; the charset is always UTF-8), its Content-Transfer-Encoding, an empty line and
// the body with CR LF line ends, 7bit when plain7bit holds for the body as given, else
// quoted-printable. The part always ends with CR LF.
void writePart(std::string& message, std::string_view type, std::string_view body);

// Where buildMessage takes the time and the boundary from: the run's clock (Context::clock);
// tests put fixed ones in.
struct MessageSources {
  std::function<Stamp()> clock;
  std::function<Result<std::string>()> boundary = newBoundary;
};

// The whole message with CR LF line ends. With leaveOutBcc no Bcc line is written (the IMAP
// back end's SMTP sending, whose envelope carries the recipients). From, the recipients,
// Message-ID, In-Reply-To and References are written as given and refused when they hold a
// control character; the subject becomes RFC 2047 encoded words when it is not printable ASCII.
// A line that would pass 998 bytes is folded at its blanks (RFC 5322 §2.2.3), a subject into
// one encoded word per line; a value that cannot be folded so is refused. Date and Message-ID
// are written only when From is set (the Gmail service adds its own), from the sources' clock.
Result<std::string> buildMessage(bool leaveOutBcc, const Outgoing& msg,
                                 const MessageSources& sources);

}  // namespace mail
