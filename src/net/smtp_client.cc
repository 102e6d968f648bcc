#include "smtp_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "text.h"

namespace mail {
namespace {

using Kind = SmtpError::Kind;
using Clock = TlsStream::Clock;

// RFC 5321 §4.5.3.1.5 allows a reply line of 512 octets; servers write longer texts than that,
// so allow eight times as much before calling it a runaway.
constexpr std::size_t kMaxReplyLine = 4096;
// An EHLO reply is the longest a server normally sends, some twenty lines.
constexpr int kMaxReplyLines = 128;
// The message is written in pieces of this size, so a large message is never held twice over
// in the TLS layer's buffers.
constexpr std::size_t kDataChunk = 64 * 1024;
// RFC 5321 §4.5.3.1: local part 64 octets, domain 255, path (with "<" and ">") 256.
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxDomain = 255;
constexpr std::size_t kMaxAddress = 254;

SmtpError error(Kind kind, SmtpStage stage, std::string text) {
  SmtpError e;
  e.kind = kind;
  e.stage = stage;
  e.text = std::move(text);
  return e;
}

std::string shown(std::string_view s) { return quote(firstChars(s, 80)); }

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5321 §4.1.2: atext of a Dot-string.
bool isAtext(char c) { return isAlnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr; }

// Domain = sub-domain *("." sub-domain), each a Let-dig [Ldh-str] of at most 63 octets
// (RFC 1035 §2.3.4), or an address literal in brackets (RFC 5321 §4.1.3).
bool checkDomain(std::string_view d, std::string* why) {
  auto no = [why](std::string w) {
    if (why) *why = std::move(w);
    return false;
  };
  if (d.empty()) return no("the domain is empty");
  if (d.size() > kMaxDomain) return no("the domain is longer than 255 characters");
  if (d.front() == '[') {
    if (d.size() < 3 || d.back() != ']') return no("an address literal without its closing ]");
    for (char ch : d.substr(1, d.size() - 2)) {
      // dcontent: %d33-90 / %d94-126; angle brackets are refused too, as in an address.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 33 || c > 126 || std::strchr("[]\\<>", c)) {
        return no(
            "an address literal holds a character other than printable ASCII without "
            "brackets and backslashes");
      }
    }
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label =
        d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    if (label.empty()) return no("the domain has an empty label");
    if (label.size() > 63) return no("a label of the domain is longer than 63 characters");
    if (label.front() == '-' || label.back() == '-') {
      return no("a label of the domain starts or ends with a hyphen");
    }
    for (char c : label) {
      if (!isAlnum(c) && c != '-') {
        return no("the domain holds a character other than letters, digits, hyphens and dots");
      }
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Overwrites a string that held a credential before its memory goes back to the heap.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool hasWord(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (j > i && asciiLower(list.substr(i, j - i)) == asciiLower(word)) return true;
    i = j;
  }
  return false;
}

// Takes an enhanced status code (RFC 3463 §2: class "." subject "." detail, 1 to 3 digits
// each) off the front of a reply line's text, when one is there and its class agrees with the
// reply code (RFC 2034 §4).
std::string takeEnhanced(std::string& text, int code) {
  if (text.size() < 5 || text[0] != static_cast<char>('0' + code / 100) || text[1] != '.') {
    return "";
  }
  std::size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start || i - start > 3) return "";
    if (part == 0) {
      if (i >= text.size() || text[i] != '.') return "";
      ++i;
    }
  }
  if (i < text.size() && text[i] != ' ') return "";
  std::string enhanced = text.substr(0, i);
  text.erase(0, i < text.size() ? i + 1 : i);
  return enhanced;
}

// Writes the message as DATA carries it, a piece at a time: CR LF line ends, and a "." at the
// start of a line doubled (RFC 5321 §4.5.2) so that no line of the message can end the data.
class DataEncoder {
 public:
  // Appends the encoded form of `in` to out.
  void add(std::string_view in, std::string& out) {
    for (char c : in) {
      if (afterCr_ && c == '\n') {  // the LF of a CR LF already written
        afterCr_ = false;
        continue;
      }
      afterCr_ = false;
      if (c == '\r' || c == '\n') {
        // RFC 5321 §2.3.8: a bare CR or LF is not a line end, and servers differ on what they
        // make of one; write every line break as CR LF.
        out += "\r\n";
        afterCr_ = c == '\r';
        lineStart_ = true;
        continue;
      }
      if (lineStart_ && c == '.') out += '.';
      lineStart_ = false;
      out += c;
    }
  }
  // The CR LF that ends an unfinished last line, so the final "." stands on a line of its own.
  void finish(std::string& out) {
    if (!lineStart_) out += "\r\n";
    lineStart_ = true;
  }

 private:
  bool lineStart_ = true;
  bool afterCr_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

const char* smtpStageName(SmtpStage stage) {
  switch (stage) {
    case SmtpStage::kConnect:
      return "connect";
    case SmtpStage::kGreeting:
      return "greeting";
    case SmtpStage::kEhlo:
      return "EHLO";
    case SmtpStage::kStartTls:
      return "STARTTLS";
    case SmtpStage::kAuth:
      return "AUTH";
    case SmtpStage::kMail:
      return "MAIL";
    case SmtpStage::kRcpt:
      return "RCPT";
    case SmtpStage::kRset:
      return "RSET";
    case SmtpStage::kData:
      return "DATA";
    case SmtpStage::kEndOfData:
      return "end of data";
    case SmtpStage::kQuit:
      return "QUIT";
  }
  return "?";
}

const char* smtpErrorKindName(SmtpError::Kind kind) {
  switch (kind) {
    case Kind::kConnect:
      return "connect";
    case Kind::kCertificate:
      return "certificate";
    case Kind::kNotOffered:
      return "not-offered";
    case Kind::kRefused:
      return "refused";
    case Kind::kBroken:
      return "broken";
    case Kind::kProtocol:
      return "protocol";
    case Kind::kUnconfirmed:
      return "unconfirmed";
    case Kind::kInvalid:
      return "invalid";
  }
  return "?";
}

std::string SmtpReply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string SmtpError::dump() const {
  std::string out = std::string(smtpErrorKindName(kind)) + " " + smtpStageName(stage);
  if (!recipient.empty()) out += " " + quote(recipient);
  if (code) out += " " + std::to_string(code);
  if (!enhanced.empty()) out += " " + enhanced;
  return out + " " + quote(text);
}

std::string smtpEncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  DataEncoder enc;
  enc.add(message, out);
  enc.finish(out);
  return out;
}

bool isValidSmtpAddress(std::string_view a, std::string* why) {
  auto no = [why](std::string w) {
    if (why) *why = std::move(w);
    return false;
  };
  if (a.empty()) return no("the address is empty");
  if (a.size() > kMaxAddress) return no("the address is longer than 254 characters");
  for (char ch : a) {
    const auto c = static_cast<unsigned char>(ch);
    // CR and LF would end the command and start another; the rest of these would let a
    // server that reads the line loosely see the path end early and take what follows for
    // parameters. Quoted local parts with blanks or angle brackets are legal but never needed.
    if (c < 0x20 || c == 0x7f) return no("the address holds a control character");
    if (c == ' ') return no("the address holds a blank");
    if (c == '<' || c == '>') return no("the address holds an angle bracket");
    if (c >= 0x80) return no("the address holds a non-ASCII character, which needs SMTPUTF8");
  }
  std::size_t i = 0;
  if (a[0] == '"') {
    // Quoted-string: qtextSMTP or a backslash and any printable character (RFC 5321 §4.1.2).
    for (i = 1; i < a.size() && a[i] != '"'; ++i) {
      if (a[i] == '\\') {
        if (++i == a.size()) break;
      }
    }
    if (i >= a.size()) return no("the quoted local part is not closed");
    ++i;
    if (i == 2) return no("the local part is empty");
  } else {
    // Dot-string: atoms of atext separated by single dots.
    bool dotOk = false;
    for (; i < a.size() && a[i] != '@'; ++i) {
      if (a[i] == '.') {
        if (!dotOk) return no("the local part has a misplaced dot");
        dotOk = false;
      } else if (isAtext(a[i])) {
        dotOk = true;
      } else {
        return no("the local part holds " + quote(std::string_view(&a[i], 1)));
      }
    }
    if (i == 0) return no("the local part is empty");
    if (!dotOk) return no("the local part has a misplaced dot");
  }
  if (i > kMaxLocalPart) return no("the local part is longer than 64 characters");
  if (i >= a.size() || a[i] != '@') return no("the address has no @ after its local part");
  return checkDomain(a.substr(i + 1), why);
}

// ---------------------------------------------------------------------------------------------

// Reply lines from the connection. Reads ahead in pieces; whatever it holds beyond the lines
// taken is there for hasBuffered() to report.
class SmtpClient::Reader {
 public:
  explicit Reader(TlsStream& s) : stream_(s) {}

  // One line without its CR LF. Errors carry kBroken or kProtocol; the caller sets the stage.
  SmtpResult<std::string> line() {
    for (;;) {
      const std::size_t lf = buf_.find('\n', scanned_);
      const std::size_t pending = (lf == std::string::npos ? buf_.size() : lf) - pos_;
      if (pending > kMaxReplyLine) {
        return error(Kind::kProtocol, SmtpStage::kConnect,
                     "a reply line longer than " + std::to_string(kMaxReplyLine) + " bytes");
      }
      if (lf != std::string::npos) {
        if (lf == pos_ || buf_[lf - 1] != '\r') {
          return error(Kind::kProtocol, SmtpStage::kConnect, "a reply line ended by LF alone");
        }
        std::string l = buf_.substr(pos_, lf - 1 - pos_);
        pos_ = scanned_ = lf + 1;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = scanned_ = 0;
        }
        return l;
      }
      scanned_ = buf_.size();
      char chunk[4096];
      auto r = stream_.read(chunk, sizeof chunk);
      if (!r) return error(Kind::kBroken, SmtpStage::kConnect, r.error().detail);
      buf_.append(chunk, *r);
    }
  }

  bool hasBuffered() const { return pos_ < buf_.size(); }

 private:
  TlsStream& stream_;
  std::string buf_;
  std::size_t pos_ = 0;      // the start of the next line
  std::size_t scanned_ = 0;  // where the search for its LF goes on
};

// ---------------------------------------------------------------------------------------------

SmtpClient::SmtpClient(std::unique_ptr<TlsStream> stream, SmtpClientOptions options)
    : stream_(std::move(stream)), options_(std::move(options)) {
  reader_ = std::make_unique<Reader>(*stream_);
}

SmtpClient::~SmtpClient() { close(); }

SmtpResult<std::unique_ptr<SmtpClient>> SmtpClient::connect(std::string_view host, int port,
                                                            SmtpClientOptions options) {
  if (std::string why; !checkDomain(options.heloName, &why)) {
    return error(Kind::kInvalid, SmtpStage::kEhlo,
                 "the EHLO name " + shown(options.heloName) + " is not a domain: " + why);
  }
  if (options.tls.serverName.empty()) options.tls.serverName = std::string(host);
  // The dial time-out covers the greeting too: a server that accepts and says nothing (a port
  // that waits for a TLS handshake we are not sending) is left as one that does not answer.
  const auto greetingDeadline = Clock::now() + options.dialTimeout;
  TlsStream::Options so;
  so.dialTimeout = options.dialTimeout;
  so.ioTimeout = options.conversationTimeout;
  const bool implicitTls = options.security == SmtpClientOptions::Security::kTls;
  auto s = implicitTls ? TlsStream::dialTls(host, port, options.tls, so)
                       : TlsStream::dial(host, port, so);
  if (!s) {
    const NetError& e = s.error();
    return error(e.kind == NetError::Kind::kCertificate ? Kind::kCertificate : Kind::kConnect,
                 SmtpStage::kConnect, e.detail);
  }
  const auto deadline = Clock::now() + options.conversationTimeout;
  (*s)->setDeadline(deadline);
  std::unique_ptr<SmtpClient> c(new SmtpClient(std::move(*s), std::move(options)));
  c->deadline_ = deadline;

  // RFC 5321 §4.3.1: the greeting is 220; a 554 (or 421) says the server will not talk to us,
  // and nothing is sent after it.
  c->stream_->setDeadline(std::min(deadline, greetingDeadline));
  auto g = c->command(SmtpStage::kGreeting, "", 220);
  c->stream_->setDeadline(deadline);
  if (!g) return g.error();
  c->greeting_ = std::move(*g);
  auto e = c->ehlo();
  if (!e) return e.error();
  if (!implicitTls) {
    // RFC 3207 §4: STARTTLS is asked for only when offered. A server that does not offer it
    // gets nothing more from us: no AUTH, no envelope, in plain text.
    if (!c->hasExtension("STARTTLS")) {
      return c->fail(
          error(Kind::kNotOffered, SmtpStage::kStartTls, "the server does not offer STARTTLS"));
    }
    auto up = c->startTls();
    if (!up) return up.error();
    auto again = c->ehlo();
    if (!again) return again.error();
  }
  return c;
}

bool SmtpClient::hasExtension(std::string_view keyword) const {
  return extensionParams(keyword).has_value();
}

std::optional<std::string> SmtpClient::extensionParams(std::string_view keyword) const {
  const std::string want = asciiLower(keyword);
  for (const auto& x : extensions_) {
    if (asciiLower(x.keyword) == want) return x.params;
  }
  return std::nullopt;
}

bool SmtpClient::encrypted() const { return stream_ && stream_->encrypted(); }

bool SmtpClient::isOpen() const { return !dead_ && stream_ && stream_->isOpen(); }

void SmtpClient::close() {
  if (stream_) stream_->close();
  dead_ = true;
}

SmtpError SmtpClient::fail(SmtpError e) {
  close();
  return e;
}

SmtpError SmtpClient::deadConnection(SmtpStage stage) const {
  return error(Kind::kBroken, stage, "the connection is closed");
}

SmtpResult<SmtpReply> SmtpClient::readReply(SmtpStage stage) {
  SmtpReply reply;
  for (int n = 0;; ++n) {
    if (n == kMaxReplyLines) {
      return fail(error(Kind::kProtocol, stage,
                        "a reply of more than " + std::to_string(kMaxReplyLines) + " lines"));
    }
    auto got = reader_->line();
    if (!got) {
      SmtpError e = std::move(got).error();
      e.stage = stage;
      return fail(std::move(e));
    }
    const std::string& l = *got;
    // RFC 5321 §4.2: Reply-code = %x32-35 %x30-35 %x30-39, then SP or "-" and the text, or
    // nothing at all.
    const bool codeOk = l.size() >= 3 && l[0] >= '2' && l[0] <= '5' && l[1] >= '0' && l[1] <= '5' &&
                        l[2] >= '0' && l[2] <= '9' && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
    if (!codeOk) return fail(error(Kind::kProtocol, stage, "not a reply: " + shown(l)));
    const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    if (n > 0 && code != reply.code) {
      return fail(error(Kind::kProtocol, stage,
                        "a multi-line reply changed its code from " + std::to_string(reply.code) +
                            " to " + std::to_string(code)));
    }
    reply.code = code;
    // textstring is HT and printable characters (RFC 5321 §4.2); a control character, a bare
    // CR above all, has no business in a reply that may end up in a sentence. It is dropped:
    // the code still says what the server answered.
    std::string text;
    if (l.size() > 4)
      for (char ch : std::string_view(l).substr(4)) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 0x20 && c != 0x7f) || c == '\t') text += ch;
      }
    std::string enhanced = takeEnhanced(text, code);
    if (n == 0) reply.enhanced = std::move(enhanced);
    reply.lines.push_back(std::move(text));
    if (l.size() == 3 || l[3] == ' ') return reply;
  }
}

SmtpResult<SmtpReply> SmtpClient::command(SmtpStage stage, std::string_view line, int expected) {
  if (dead_) return deadConnection(stage);
  if (!line.empty()) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    auto w = stream_->write(out);
    if (stage == SmtpStage::kAuth) wipe(out);
    if (!w) return fail(error(Kind::kBroken, stage, w.error().detail));
  }
  auto r = readReply(stage);
  if (!r) return r.error();
  // Nothing is pipelined (RFC 2920 is not used), so a reply ends where the server stopped
  // writing, and more bytes were not asked for. After STARTTLS's 220 they are the command
  // injection of RFC 7457 §2.2 (CVE-2011-0411): bytes sent in plain text that would be read as
  // if they had come encrypted. RFC 3207 §4.2 has us forget everything said before TLS.
  if (reader_->hasBuffered()) {
    return fail(
        error(Kind::kProtocol, stage,
              stage == SmtpStage::kStartTls
                  ? "the server sent data after its reply to STARTTLS, before the TLS "
                    "handshake"
                  : std::string("the server sent more than its reply to ") + smtpStageName(stage)));
  }
  const int cls = r->code / 100;
  if (r->code == expected || (cls == 2 && expected / 100 == 2)) return r;
  if (cls == 4 || cls == 5) {
    SmtpError e = error(Kind::kRefused, stage, r->text());
    e.code = r->code;
    e.enhanced = r->enhanced;
    // RFC 5321 §3.8: 421 means the server is closing the connection.
    if (r->code == 421 || stage == SmtpStage::kGreeting) return fail(std::move(e));
    return e;
  }
  return fail(error(Kind::kProtocol, stage,
                    "an unexpected reply " + std::to_string(r->code) + " " + shown(r->text())));
}

SmtpStatus SmtpClient::ehlo() {
  auto r = command(SmtpStage::kEhlo, "EHLO " + options_.heloName, 250);
  if (!r) return r.error();
  // RFC 5321 §4.1.1.1: the first line greets; each further line is a keyword and its
  // parameters.
  extensions_.clear();
  for (std::size_t i = 1; i < r->lines.size(); ++i) {
    const std::string& l = r->lines[i];
    const std::size_t sp = l.find(' ');
    Extension x;
    x.keyword = l.substr(0, sp);
    if (sp != std::string::npos) x.params = l.substr(sp + 1);
    if (!x.keyword.empty()) extensions_.push_back(std::move(x));
  }
  return {};
}

SmtpStatus SmtpClient::startTls() {
  auto r = command(SmtpStage::kStartTls, "STARTTLS", 220);
  if (!r) return r.error();
  auto up = stream_->startTls(options_.tls);
  if (!up) {
    const NetError& e = up.error();
    return fail(error(e.kind == NetError::Kind::kCertificate ? Kind::kCertificate : Kind::kConnect,
                      SmtpStage::kStartTls, e.detail));
  }
  // RFC 3207 §4.2: what the server said before TLS must be forgotten.
  extensions_.clear();
  return {};
}

SmtpStatus SmtpClient::authPlain(std::string_view user, std::string_view password) {
  if (dead_) return deadConnection(SmtpStage::kAuth);
  if (!encrypted()) {
    return error(Kind::kInvalid, SmtpStage::kAuth,
                 "refusing to send a password over an unencrypted connection");
  }
  if (user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    // RFC 4616 §2: NUL separates the fields, so no field can hold one.
    return error(Kind::kInvalid, SmtpStage::kAuth,
                 "a credential holds a NUL byte, which AUTH PLAIN cannot carry");
  }
  const auto mechanisms = extensionParams("AUTH");
  if (!mechanisms || !hasWord(*mechanisms, "PLAIN")) {
    return error(Kind::kNotOffered, SmtpStage::kAuth, "the server does not offer AUTH PLAIN");
  }
  std::string plain;
  plain.reserve(user.size() + password.size() + 2);
  plain.append(1, '\0').append(user).append(1, '\0').append(password);
  std::string line = "AUTH PLAIN " + base64(plain);
  wipe(plain);
  // The initial response holds all that PLAIN carries (RFC 4616 §2), so a 334 challenge after
  // it has no answer: command() treats it as a protocol fault and leaves.
  auto r = command(SmtpStage::kAuth, line, 235);
  wipe(line);
  if (!r) return r.error();
  return {};
}

SmtpStatus SmtpClient::envelope(SmtpStage stage, std::string_view verb, std::string_view address) {
  if (dead_) return deadConnection(stage);
  std::string why;
  const bool nullSender = stage == SmtpStage::kMail && address.empty();
  if (!nullSender && !isValidSmtpAddress(address, &why)) {
    SmtpError e = error(Kind::kInvalid, stage,
                        std::string(stage == SmtpStage::kMail ? "the sender " : "the recipient ") +
                            quote(address) + " cannot be sent: " + why);
    if (stage == SmtpStage::kRcpt) e.recipient = std::string(address);
    return e;
  }
  std::string line(verb);
  line.append(":<").append(address).append(">");
  auto r = command(stage, line, 250);
  if (!r) {
    SmtpError e = std::move(r).error();
    if (stage == SmtpStage::kRcpt) e.recipient = std::string(address);
    return e;
  }
  return {};
}

SmtpStatus SmtpClient::mailFrom(std::string_view sender) {
  auto s = envelope(SmtpStage::kMail, "MAIL FROM", sender);
  if (!s) return s;
  inTransaction_ = true;
  accepted_ = 0;
  return {};
}

SmtpStatus SmtpClient::rcptTo(std::string_view recipient) {
  auto s = envelope(SmtpStage::kRcpt, "RCPT TO", recipient);
  if (!s) return s;
  ++accepted_;
  return {};
}

SmtpStatus SmtpClient::rset() {
  inTransaction_ = false;
  accepted_ = 0;
  auto r = command(SmtpStage::kRset, "RSET", 250);
  if (!r) return r.error();
  return {};
}

SmtpStatus SmtpClient::writeData(std::string_view message) {
  DataEncoder enc;
  std::string out;
  out.reserve(kDataChunk + kDataChunk / 8);
  // Each input piece encodes to at most twice its size, plus CR LF.
  const std::size_t piece = kDataChunk / 2;
  for (std::size_t off = 0; off < message.size(); off += piece) {
    enc.add(message.substr(off, piece), out);
    auto w = stream_->write(out);
    if (!w) {
      return fail(
          error(Kind::kBroken, SmtpStage::kData, "writing the message: " + w.error().detail));
    }
    out.clear();
  }
  enc.finish(out);
  if (!out.empty()) {
    auto w = stream_->write(out);
    if (!w) {
      return fail(
          error(Kind::kBroken, SmtpStage::kData, "writing the message: " + w.error().detail));
    }
  }
  return {};
}

SmtpResult<SmtpReply> SmtpClient::data(std::string_view message) {
  if (dead_) return deadConnection(SmtpStage::kData);
  if (!inTransaction_ || accepted_ == 0) {
    return error(Kind::kInvalid, SmtpStage::kData,
                 "DATA needs MAIL and at least one accepted recipient first");
  }
  auto go = command(SmtpStage::kData, "DATA", 354);
  if (!go) return go.error();
  // The transaction ends here, whatever follows (RFC 5321 §4.1.1.4).
  inTransaction_ = false;
  accepted_ = 0;
  auto w = writeData(message);
  if (!w) return w.error();

  // From the first byte of the final line on, the server may have the whole message: a
  // failure now cannot mean that nothing was sent.
  auto unconfirmed = [this](std::string why) {
    return fail(error(Kind::kUnconfirmed, SmtpStage::kEndOfData, std::move(why)));
  };
  auto end = stream_->write(".\r\n");
  if (!end) return unconfirmed("writing the end of the data: " + end.error().detail);
  auto r = readReply(SmtpStage::kEndOfData);
  if (!r) return unconfirmed("no reply to the end of the data: " + r.error().text);
  // More than the reply is a fault (see command()), but it does not undo a 250: the message
  // was taken, and only this connection is no longer trusted.
  const bool extra = reader_->hasBuffered();
  const int cls = r->code / 100;
  if (cls == 2) {
    if (extra) close();
    return r;
  }
  if (cls == 4 || cls == 5) {
    SmtpError e = error(Kind::kRefused, SmtpStage::kEndOfData, r->text());
    e.code = r->code;
    e.enhanced = r->enhanced;
    if (extra || r->code == 421) close();
    return e;
  }
  return unconfirmed("an unexpected reply " + std::to_string(r->code) + " " + shown(r->text()) +
                     " to the end of the data");
}

SmtpStatus SmtpClient::quit() {
  if (stream_) stream_->setDeadline(std::min(deadline_, Clock::now() + options_.quitTimeout));
  auto r = command(SmtpStage::kQuit, "QUIT", 221);
  close();
  if (!r) return r.error();
  return {};
}

}  // namespace mail
