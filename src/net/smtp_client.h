// The SMTP client for sending one message: one connection, secured by TLS from the first byte
// or by STARTTLS before anything but EHLO is said, signing in with AUTH PLAIN, then MAIL, RCPT,
// DATA. Every failure is a value that names the stage and the server's reply, so the back end
// can word it. An SmtpClient owns its connection; one thread uses it; nothing is pipelined.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "tls_stream.h"

namespace mail {

// Where in the conversation something happened.
enum class SmtpStage {
  kConnect,    // dialling, and the handshake of TLS from the first byte
  kGreeting,   // the server's 220 (RFC 5321 §4.3.1)
  kEhlo,       // EHLO, first and after STARTTLS
  kStartTls,   // STARTTLS and the handshake it begins (RFC 3207)
  kAuth,       // AUTH PLAIN (RFC 4954)
  kMail,       // MAIL FROM
  kRcpt,       // RCPT TO; the error names the recipient
  kRset,       // RSET
  kData,       // DATA and the writing of the message
  kEndOfData,  // the reply to the final "." line
  kQuit,       // QUIT
};

// "connect", "greeting", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "RSET", "DATA",
// "end of data", "QUIT".
const char* smtpStageName(SmtpStage stage);

// One reply, single- or multi-line (RFC 5321 §4.2).
struct SmtpReply {
  int code = 0;
  // The enhanced status code of the first line ("5.7.8"; RFC 2034, RFC 3463), empty when the
  // server gave none. It is taken off the front of every line that carries it.
  std::string enhanced;
  std::vector<std::string> lines;  // the text of each line, without code and separator

  std::string text() const;  // the lines joined by LF
};

struct SmtpError {
  enum class Kind {
    kConnect,      // could not connect, or the TLS handshake failed (not for the certificate)
    kCertificate,  // the server's certificate did not verify for the server name
    kNotOffered,   // EHLO did not offer what this client needs: STARTTLS, or AUTH PLAIN
    kRefused,      // the server answered 4xx or 5xx; code, enhanced and text hold its reply
    kBroken,       // no reply: the connection closed, failed, or the deadline passed
    kProtocol,     // the server's words broke the protocol (a malformed or unasked-for reply);
                   // the connection is closed, since nothing after it can be trusted
    kUnconfirmed,  // the end of the data was written and no reply came: the server may have
                   // accepted the message, so the caller must not say that nothing was sent
    kInvalid,      // the request cannot be sent as asked; nothing was sent
  };
  Kind kind = Kind::kBroken;
  SmtpStage stage = SmtpStage::kConnect;
  int code = 0;           // kRefused: the reply code; otherwise 0
  std::string enhanced;   // kRefused: the enhanced status code, or empty
  std::string text;       // kRefused: the server's text (lines joined by LF); else what happened
  std::string recipient;  // stage kRcpt: the address refused

  bool refused() const { return kind == Kind::kRefused; }
  // One line: `refused RCPT <bob@example.org> 550 5.1.1 "No such user"`, `broken DATA "..."`.
  std::string dump() const;
};

const char* smtpErrorKindName(SmtpError::Kind kind);  // "connect", "certificate", ...

template <class T>
using SmtpResult = Expected<T, SmtpError>;
using SmtpStatus = Expected<void, SmtpError>;

struct SmtpClientOptions {
  enum class Security { kTls, kStartTls };
  Security security = Security::kTls;
  // The certificate checks; tlsSettingsFor(host, trustFile) gives the usual ones. An empty
  // server name is taken to mean the host dialled.
  TlsSettings tls;
  // The dial, with the handshake of implicit TLS.
  std::chrono::milliseconds dialTimeout{30000};
  // Everything after the dial, from the greeting to QUIT: a server that stalls or trickles
  // cannot hold the run longer than this.
  std::chrono::milliseconds conversationTimeout{60000};
  // QUIT's answer tells nothing the caller still needs, so it is not waited for long (within
  // the conversation's deadline still).
  std::chrono::milliseconds quitTimeout{2000};
  // The EHLO argument (RFC 5321 §4.1.1.1). The name of the machine we run on would tell the
  // server more than it needs; "localhost" is what most clients without a public name send.
  std::string heloName = "localhost";
};

class SmtpClient {
 public:
  // Dials, starts the conversation deadline, reads the greeting and sends EHLO. With kStartTls
  // the connection starts in plain text and STARTTLS follows the first EHLO; a server that does
  // not offer it (kNotOffered), refuses it (kRefused) or sends anything after its 220 before
  // the handshake (kProtocol) is left at once, so nothing but EHLO is ever said in plain text.
  // EHLO is sent again over TLS and only that answer counts (RFC 3207 §4.2).
  static SmtpResult<std::unique_ptr<SmtpClient>> connect(std::string_view host, int port,
                                                         SmtpClientOptions options);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // The EHLO keywords of the encrypted connection, in upper case ("AUTH", "PIPELINING").
  bool hasExtension(std::string_view keyword) const;
  // The parameters after a keyword ("PLAIN LOGIN" for AUTH), none when it was not offered.
  std::optional<std::string> extensionParams(std::string_view keyword) const;
  const SmtpReply& greeting() const { return greeting_; }

  // AUTH PLAIN with an empty authorisation identity and the credentials as the initial
  // response (RFC 4954 §4, RFC 4616). Refused without sending anything (kInvalid) when the
  // connection is not encrypted or a credential holds a NUL byte; kNotOffered when EHLO did
  // not list PLAIN. The server's 535 (bad credentials) and 454 (try later) come as kRefused.
  SmtpStatus authPlain(std::string_view user, std::string_view password);

  // MAIL FROM:<sender> and RCPT TO:<recipient>. An address is a bare addr-spec in ASCII
  // ("bob@example.org", no angle brackets, no display name); anything else, and above all
  // anything that could end or extend the command line, is refused as kInvalid unsent. An
  // empty sender is the null reverse-path "<>" (RFC 5321 §4.5.5).
  SmtpStatus mailFrom(std::string_view sender);
  SmtpStatus rcptTo(std::string_view recipient);
  // Ends the transaction; the connection stays usable.
  SmtpStatus rset();
  // DATA, then the message with CR LF line ends (a bare LF or CR becomes CR LF) and every
  // line starting with "." doubled (RFC 5321 §4.5.2), then the final "." line. Needs at least
  // one recipient accepted since MAIL (kInvalid otherwise). Gives the server's reply to the
  // end of the data. A failure after that line was written is kUnconfirmed, never kBroken.
  SmtpResult<SmtpReply> data(std::string_view message);
  // QUIT, then the connection is closed whatever the answer.
  SmtpStatus quit();

  bool encrypted() const;
  bool isOpen() const;
  void close();

 private:
  class Reader;
  struct Extension {
    std::string keyword;
    std::string params;
  };

  SmtpClient(std::unique_ptr<TlsStream> stream, SmtpClientOptions options);
  // Writes one command line (or none when `line` is empty) and reads one reply. A reply whose
  // first digit is not that of `expected` and is 4 or 5 is kRefused; any other unexpected
  // reply is kProtocol.
  SmtpResult<SmtpReply> command(SmtpStage stage, std::string_view line, int expected);
  SmtpResult<SmtpReply> readReply(SmtpStage stage);
  SmtpStatus ehlo();
  SmtpStatus startTls();
  SmtpStatus envelope(SmtpStage stage, std::string_view verb, std::string_view address);
  SmtpStatus writeData(std::string_view message);
  SmtpError fail(SmtpError e);
  SmtpError deadConnection(SmtpStage stage) const;

  std::unique_ptr<TlsStream> stream_;
  SmtpClientOptions options_;
  std::unique_ptr<Reader> reader_;
  SmtpReply greeting_;
  std::vector<Extension> extensions_;
  TlsStream::Clock::time_point deadline_;  // of the whole conversation
  bool dead_ = false;
  bool inTransaction_ = false;  // MAIL was accepted
  int accepted_ = 0;            // recipients accepted since MAIL
};

// The message as DATA carries it, without the final "." line: CR LF line ends, a CR LF after
// the last line, and "." doubled at the start of every line (RFC 5321 §4.5.2).
std::string smtpEncodeData(std::string_view message);

// Whether text can go into MAIL FROM:<...> or RCPT TO:<...>: a Mailbox of RFC 5321 §4.1.2 in
// ASCII (a dot-string or quoted local part, "@", a domain of letters, digits and hyphens or an
// address literal in brackets) within the lengths of §4.5.3.1. *why tells what is wrong.
bool isValidSmtpAddress(std::string_view address, std::string* why = nullptr);

}  // namespace mail
