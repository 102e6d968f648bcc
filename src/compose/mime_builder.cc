#include "mime_builder.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "hex.h"
#include "mime_codecs.h"
#include "timeutil.h"

namespace mail {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 5322 §2.1.1: a line MUST NOT pass 998 characters without its CR LF, and SHOULD NOT pass 78.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kFoldAt = 78;

constexpr char kNothingBuilt[] = "; nothing was sent or drafted.";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 §2.2 leaves a header field body printable characters and blanks (and UTF-8 under
// RFC 6532). A CR or LF would end the line and start a header of the value's choosing; the
// other control bytes have no use in a header, and a NUL cuts the value short for readers in C.
bool holdsControl(std::string_view value) {
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

Failure controlRefusal(std::string_view name) {
  return Failure{
      "Refused: Mailer does not write a line break or another control character into "
      "the " +
      std::string(name) + " header of a message" + kNothingBuilt};
}

// "Name: value" CR LF, on one line when it fits in 998 bytes, which keeps every ordinary header
// exactly as written. A longer one is folded (RFC 5322 §2.2.3: CR LF inserted before a blank)
// at the last blank that keeps the line within 78 characters, or the first one after when there
// is none. A blank is a fold point only after a non-blank and before more non-blank text, so no
// line is left holding nothing but white space (§3.2.2). Nothing when some run of the value
// has no fold point within 998 bytes.
std::optional<std::string> headerLines(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size() + 2);
  line.append(name).append(": ").append(value);
  if (line.size() <= kMaxLine) return line.append(kCrlf);

  const std::size_t valueStart = name.size() + 2;
  std::vector<std::size_t> points;
  std::size_t lastText = line.size();  // index of the last non-blank, to skip trailing blanks
  while (lastText > valueStart && isBlank(line[lastText - 1])) --lastText;
  for (std::size_t i = valueStart + 1; i < lastText; ++i)
    if (isBlank(line[i]) && !isBlank(line[i - 1])) points.push_back(i);

  std::string out;
  out.reserve(line.size() + line.size() / kFoldAt * 2 + 2);
  std::size_t start = 0, next = 0;
  while (true) {
    // The fold point that ends this line: the last one within kFoldAt, else the first one.
    std::size_t end = line.size();
    while (next < points.size() && points[next] <= start) ++next;
    if (next < points.size() && line.size() - start > kFoldAt) {
      std::size_t k = next;
      while (k + 1 < points.size() && points[k + 1] - start <= kFoldAt) ++k;
      end = points[k];
      next = k + 1;
    }
    if (end - start > kMaxLine) return std::nullopt;
    out.append(line, start, end - start).append(kCrlf);
    if (end == line.size()) return out;
    start = end;
  }
}

Status appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (holdsControl(value)) return controlRefusal(name);
  std::optional<std::string> lines = headerLines(name, value);
  if (!lines)
    return Failure{"Refused: the " + std::string(name) +
                   " header of the message holds a word longer than a mail header line may be "
                   "(998 bytes)" +
                   kNothingBuilt};
  out += *lines;
  return {};
}

// The recipients of one list joined with ", ". Each one is checked on its own: a line break in
// an address is refused whatever the joined text looks like.
Status appendAddresses(std::string& out, std::string_view name,
                       const std::vector<std::string>& addresses) {
  std::string joined;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (holdsControl(addresses[i])) return controlRefusal(name);
    if (i > 0) joined += ", ";
    joined += addresses[i];
  }
  return appendHeader(out, name, joined);
}

// RFC 2047 encoded words with "Q" encoding carry any subject, CR and LF included, as printable
// ASCII, so the subject is never refused. When the line would pass 998 bytes each word goes on
// a line of its own; RFC 2047 §6.2 has readers drop the folding white space between two words,
// and kAlways makes words of a printable subject too, since its longest run may not fold.
void appendSubject(std::string& out, std::string_view subject) {
  std::string value = encodeHeaderWords(subject);
  if (std::string_view("Subject: ").size() + value.size() > kMaxLine)
    value = encodeHeaderWords(subject, "\r\n ", HeaderWords::kAlways);
  out.append("Subject: ").append(value).append(kCrlf);
}

// RFC 5322 §2.3: a CR or LF on its own may not stand in a message, so every line end of the
// member's text, whichever kind, becomes one CR LF.
std::string crlfLines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out.append(kCrlf);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool endsWithCrlf(std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == kCrlf; }


// RFC 2046 §5.1.1: 1 to 70 characters of bcharsnospace. Ours always are; one from elsewhere that
// is not could break the header line it stands in.
bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  for (const char c : b) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("'()+_,-./:=?").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string newMessageID(std::string_view domain, const Stamp& time) {
  return "<" + std::to_string(time.unixNanos) + ".mail-plugin@" + std::string(domain) + ">";
}

Result<std::string> newBoundary() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return Failure{
        "Mail could not draw random bytes from the system for the message's MIME "
        "boundary" +
        std::string(kNothingBuilt)};
  std::string out = "mail-plugin-";
  for (const unsigned char b : bytes) appendHex(out, b);
  return out;
}

std::string messageDate(const Stamp& time) {
  std::int64_t secs = time.unixNanos / 1'000'000'000;
  if (time.unixNanos % 1'000'000'000 < 0) --secs;
  // rfc5322() writes the day as one or two digits, as RFC 5322 §3.3 allows; ours always has two,
  // the fixed-width form that most mail programs write.
  std::string date = rfc5322(Time::fromUnix(secs, time.offsetSeconds));
  if (date.size() > 6 && date[6] == ' ') date.insert(5, "0");
  return date;
}

bool plain7bit(std::string_view text) {
  std::size_t lineLength = 0;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      lineLength = 0;
      continue;
    }
    if (c >= 0x80 || (c < 0x20 && c != '\t')) return false;
    if (++lineLength > kMaxLine) return false;
  }
  return true;
}

void writePart(std::string& message, std::string_view type, std::string_view body) {
  message.append("Content-Type: ").append(type).append("; charset=\"UTF-8\"").append(kCrlf);
  // plain7bit looks at the body as given, so a CR in it, even one that only ends a line, sends
  // the part out quoted-printable. Either way the same text arrives once line ends are CR LF.
  const bool plain = plain7bit(body);
  const std::string lines = crlfLines(body);
  if (plain) {
    message.append("Content-Transfer-Encoding: 7bit\r\n\r\n").append(lines);
    if (!endsWithCrlf(lines)) message.append(kCrlf);
    return;
  }
  // RFC 2045 §6.7: every line within 76 characters and only printable ASCII, whatever the body.
  const std::string encoded = quotedPrintableEncode(lines);
  message.append("Content-Transfer-Encoding: quoted-printable\r\n\r\n").append(encoded);
  if (!endsWithCrlf(encoded)) message.append(kCrlf);
}

Result<std::string> buildMessage(bool leaveOutBcc, const Outgoing& msg,
                                 const MessageSources& sources) {
  std::string out;
  if (!msg.From.empty()) MAIL_RETURN_IF_ERROR(appendHeader(out, "From", msg.From));
  MAIL_RETURN_IF_ERROR(appendAddresses(out, "To", msg.To));
  if (!msg.Cc.empty()) MAIL_RETURN_IF_ERROR(appendAddresses(out, "Cc", msg.Cc));
  if (!msg.Bcc.empty() && !leaveOutBcc) MAIL_RETURN_IF_ERROR(appendAddresses(out, "Bcc", msg.Bcc));
  appendSubject(out, msg.Subject);
  if (!msg.From.empty()) {
    const Stamp now = sources.clock();
    out.append("Date: ").append(messageDate(now)).append(kCrlf);
    std::string id = msg.MessageID;
    if (id.empty()) {
      const std::size_t at = msg.From.rfind('@');
      id = newMessageID(at == std::string::npos ? std::string_view(msg.From)
                                                : std::string_view(msg.From).substr(at + 1),
                        now);
    }
    MAIL_RETURN_IF_ERROR(appendHeader(out, "Message-ID", id));
  }
  if (!msg.InReplyTo.empty()) MAIL_RETURN_IF_ERROR(appendHeader(out, "In-Reply-To", msg.InReplyTo));
  if (!msg.References.empty())
    MAIL_RETURN_IF_ERROR(appendHeader(out, "References", msg.References));
  out.append("MIME-Version: 1.0\r\n");

  if (msg.HTML.empty()) {
    out.reserve(out.size() + msg.Body.size() + msg.Body.size() / 8 + 64);
    writePart(out, "text/plain", msg.Body);
    return out;
  }

  std::string plain, html;
  writePart(plain, "text/plain", msg.Body);
  writePart(html, "text/html", msg.HTML);
  // RFC 2046 §5.1.1: the boundary must not occur in the parts. Twelve random bytes make that
  // certain in practice; the check makes it certain against a text that somehow holds one.
  std::string boundary;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8)
      return Failure{
          "Mail could not find a MIME boundary that the message's text does not "
          "contain" +
          std::string(kNothingBuilt)};
    Result<std::string> b = sources.boundary();
    if (!b) return b.error();
    if (validBoundary(*b) && plain.find(*b) == std::string::npos &&
        html.find(*b) == std::string::npos) {
      boundary = std::move(*b);
      break;
    }
  }
  out.reserve(out.size() + plain.size() + html.size() + 3 * boundary.size() + 96);
  out.append("Content-Type: multipart/alternative; boundary=\"")
      .append(boundary)
      .append("\"\r\n\r\n");
  out.append("--").append(boundary).append(kCrlf).append(plain);
  out.append("--").append(boundary).append(kCrlf).append(html);
  out.append("--").append(boundary).append("--").append(kCrlf);
  return out;
}

}  // namespace mail
