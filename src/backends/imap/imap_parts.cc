/*
 * Turns the records the IMAP parser gives for a FETCH into readable text, attachment entries,
 * sizes and dates. Envelopes and body structures are decoded in place as soon as fetchDecoded has
 * its answers, so the functions that read names and parameters afterwards see decoded values.
 * Choosing text and attachment parts is left to the shared MIME helpers, while the decoded size of
 * a base64 part is worked out here by arithmetic on its last bytes.
 */
#include "imap_parts.h"

#include "mail_header.h"
#include "mime_parts.h"
#include "text.h"

namespace mail {
namespace {

// Overwrites the fields it decodes, so it should run once per answer: a second pass could decode
// text that merely looks like an encoded word.
void decodeEnvelope(ImapEnvelope& e) {
  e.subject = wordsDecoded(std::move(e.subject));
  for (auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc})
    for (ImapAddress& a : *list) a.name = wordsDecoded(std::move(a.name));
}

// The reader bounds how deeply a body structure nests, so the recursion is bounded too.
void decodeBody(ImapBodyPart& part) {
  part.params = joinedParams(std::move(part.params));
  if (part.disposition) part.disposition->params = joinedParams(std::move(part.disposition->params));
  if (part.envelope) decodeEnvelope(*part.envelope);
  for (ImapBodyPart& child : part.children) decodeBody(child);
}

Attachment attachmentOf(const ImapBodyPart& part) {
  Attachment a;
  a.Name = attachmentName(part);
  const auto [type, subtype] = mediaTypeOf(part);
  a.Type = type + "/" + subtype;
  a.Size = static_cast<std::int64_t>(part.size);
  return a;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The characters of a line that are base64 digits; nothing when it holds anything but digits
// and (at its end) padding.
std::optional<std::uint64_t> base64Digits(std::string_view line, std::uint64_t* padding) {
  std::uint64_t digits = 0, pads = 0;
  for (char c : line) {
    // Padding may only end a line: "QUI=" gives three digits and one pad, "QU=I" gives nothing. An
    // empty line counts as zero digits, not as a failure.
    if (c == '=') {
      ++pads;
    } else if (isBase64Char(c) && pads == 0) {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (padding) *padding = pads;
  return digits;
}

}  // namespace

void decodeMimeWords(ImapFetched& answer) {
  if (answer.envelope) decodeEnvelope(*answer.envelope);
  if (answer.body) decodeBody(*answer.body);
}

ImapResult<std::vector<ImapFetched>> fetchDecoded(ImapClient& c, const ImapUidSet& uids,
                                                  const ImapFetchItems& items) {
  auto fetched = c.uidFetch(uids, items);
  // A failed fetch is passed on unchanged, its error left for the caller to word.
  if (fetched) {
    for (ImapFetched& answer : *fetched) decodeMimeWords(answer);
  }
  return fetched;
}

bool isAttachment(const ImapBodyPart& part) { return isAttachmentPart(part); }

const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype) {
  return firstTextPart(structure, subtype);
}

// The pointers refer to parts the structure owns, so it must outlive them and stay unmodified.
std::vector<const ImapBodyPart*> attachmentParts(const ImapBodyPart& structure) {
  std::vector<const ImapBodyPart*> out;
  attachmentPartsOf(structure, out);
  return out;
}

std::vector<Attachment> attachmentList(const ImapBodyPart& structure) {
  std::vector<Attachment> out;
  for (const ImapBodyPart* part : attachmentParts(structure)) out.push_back(attachmentOf(*part));
  return out;
}

std::optional<std::uint64_t> base64DecodedSize(std::uint64_t encodedSize, std::string_view tail) {
  // Also keeps the unsigned subtraction for the bytes before the last line from wrapping.
  if (tail.size() > encodedSize) return std::nullopt;
  // Line breaks at the very end follow the last line.
  std::string_view text = tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::uint64_t trailing = tail.size() - text.size();
  if (tail.size() == encodedSize) {  // the whole part: count its digits
    std::uint64_t digits = 0;
    // Lines may differ in length here, since each is seen whole. Starting past the end stops the
    // loop, and empty text passes once with no digits.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto d = base64Digits(line, nullptr);
      if (!d) return std::nullopt;
      digits += *d;
      start = end + 1;
    }
    // Four digits carry three bytes, and rounding down handles the padded end: three digits give
    // 2, two give 1.
    return digits * 3 / 4;
  }
  // The last line, and the full line before it (the tail's first line may be cut).
  const std::size_t lastBreak = text.rfind('\n');
  if (lastBreak == std::string_view::npos || lastBreak == 0) return std::nullopt;
  const std::size_t breakBytes = text[lastBreak - 1] == '\r' ? 2 : 1;
  const std::string_view last = text.substr(lastBreak + 1);
  const std::size_t fullEnd = lastBreak + 1 - breakBytes;
  const std::size_t fullStart = text.rfind('\n', fullEnd == 0 ? 0 : fullEnd - 1);
  // Without the break that opens it, the full line might itself be cut and its length would mean
  // nothing.
  if (fullStart == std::string_view::npos) return std::nullopt;
  const std::string_view full = text.substr(fullStart + 1, fullEnd - fullStart - 1);
  std::uint64_t padding = 0;
  const auto lastDigits = base64Digits(last, &padding);
  const auto fullDigits = base64Digits(full, nullptr);
  // Comparing size with digit count rules out padding in a full line.
  if (!lastDigits || !fullDigits || *fullDigits == 0 || full.size() != *fullDigits ||
      last.size() > full.size())
    return std::nullopt;
  // Every line the tail shows whole before the last is such a full line.
  for (std::size_t start = text.find('\n') + 1; start < lastBreak + 1;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    if (breakBytes == 2) {
      if (line.empty() || line.back() != '\r') return std::nullopt;
      line.remove_suffix(1);
    }
    if (line.size() != full.size() || base64Digits(line, nullptr) != full.size())
      return std::nullopt;
    start = end + 1;
  }
  // Every line before the last is a full line with its break.
  const std::uint64_t stride = full.size() + breakBytes;
  const std::uint64_t before = encodedSize - trailing - last.size();
  // With 76-digit lines ending in CRLF the stride is 78. For 998 bytes, less a final CRLF and a
  // last line of 58 digits and two pads, 936 remain: 12 lines, 970 digits, 727 bytes decoded.
  if (before % stride != 0) return std::nullopt;
  const std::uint64_t digits = before / stride * full.size() + *lastDigits;
  if ((digits + padding) % 4 != 0) return std::nullopt;
  return digits * 3 / 4;
}

std::string addressList(const std::vector<ImapAddress>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const ImapAddress& a = addresses[i];
    // An entry lacking mailbox or host gets no address, so no stray "@" appears.
    const std::string address =
        !a.mailbox.empty() && !a.host.empty() ? a.mailbox + "@" + a.host : "";
    if (i) out += ", ";
    out += mailboxText({a.name, address});
  }
  return out;
}

std::optional<Time> envelopeDate(const ImapFetched& f) {
  if (!f.envelope || f.envelope->date.empty()) return std::nullopt;
  auto t = parseMailDate(f.envelope->date);
  if (!t) return std::nullopt;
  return *t;
}

std::string decodePart(std::string_view bytes, const ImapBodyPart& part, bool truncated) {
  // The parameter may be absent, hence the null check below.
  const std::string* charset = part.param("charset");
  return decodeBodyText(bytes, part.encoding, charset ? *charset : "", truncated);
}

}  // namespace mail
