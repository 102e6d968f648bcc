// The writing half of the IMAP back end: a draft is appended to the Drafts folder over the IMAP
// connection, a message is sent over SMTP on a connection of its own that lives only as long
// as the one send.
#include <chrono>
#include <thread>

#include "imap_box.h"
#include "mime_builder.h"
#include "text.h"
#include "untrusted.h"

namespace mail {
namespace {

constexpr const char* kNothingSent = " Nothing was sent.";
// How long a server that files sent mail itself is given to do so before a copy is made.
constexpr std::chrono::milliseconds kSentSettle{1500};

std::string domainOf(const std::string& account) {
  const std::size_t at = account.rfind('@');
  return at == std::string::npos ? account : account.substr(at + 1);
}

// The sign-in name for SMTP: the username when it is an address, else the account.
std::string smtpUser(const ImapGrant& g) {
  return g.Username.find('@') != std::string::npos ? g.Username : g.Account;
}

}  // namespace

Result<Report> ImapBox::draft(const Context& ctx, const Outgoing& msg) {
  auto found = findFolder("Drafts");
  if (!found) return found.error();
  if (!*found)
    return Failure{"This mailbox has no Drafts folder, so no draft was saved; nothing was sent."};
  const std::string& drafts = **found;

  Outgoing out = msg;
  out.From = g_.Account;
  out.MessageID.clear();
  const Stamp now = ctx.clock();
  auto message = buildMessage(false, out, MessageSources{[now] { return now; }, newBoundary});
  if (!message) return message.error();

  auto c = client();
  if (!c) return c.error();
  auto appended = (*c)->append(drafts, *message, {"\\Draft", "\\Seen"}, timeOf(now));
  if (!appended) {
    if (appended.error().isStatus() || appended.error().kind == ImapError::Kind::kInvalid) {
      Fault f = imapFault("save the draft", appended.error());
      // A request IMAP cannot carry says already that nothing was sent to the server.
      if (f.outcome.empty()) f = std::move(f).leaving("nothing was sent");
      return f.failure();
    }
    return Failure{"The IMAP connection failed while saving the draft; nothing was sent."};
  }
  // The new message may sit in the folder under a selection we hold; what we knew of the
  // folder list stays true.
  Report report;
  if (*appended) {
    const std::string id = imapID(drafts, (*appended)->uid);
    report.report = "Draft " + id + " saved in " + outsideFence(drafts) + "; nothing was sent.";
    report.made.ID = id;
  } else {
    report.report = "Draft saved in " + outsideFence(drafts) + "; nothing was sent.";
  }
  return report;
}

Failure ImapBox::smtpFailure(const SmtpError& e) const {
  const Endpoint& s = g_.SMTP;
  const long long port = static_cast<long long>(s.Port);
  const Failure unreachable{
      hostPortSentence("Could not reach %s on port %lld; try again later. Nothing was sent.",
                       s.Host, port)};
  // The server's own words stand outside any fence: scrubbed of the password first.
  const auto serverText = [&] {
    const std::string said = e.enhanced.empty() ? e.text : e.enhanced + " " + e.text;
    return outsideFence(secrets_.str(said));
  };
  using Kind = SmtpError::Kind;
  switch (e.kind) {
    case Kind::kCertificate:
      return Failure{hostPortSentence(
          "%s on port %lld did not prove it is that server (its certificate was not trusted); "
          "nothing was sent.",
          s.Host, port)};
    case Kind::kUnconfirmed:
      // The whole message was handed over and only the confirmation is missing: the server may
      // well have taken it, and saying otherwise would have the reader send it twice.
      return Failure{hostPortSentence(
          "The connection to %s on port %lld ended after the whole message was handed over and "
          "before the server confirmed it; the message may have been sent, so check with a "
          "recipient before sending it again.",
          s.Host, port)};
    case Kind::kInvalid:
      if (e.stage == SmtpStage::kAuth)
        return Failure{"The mail server refused the sign-in for " + g_.Account +
                       " to send. A person updates the app password in Admin, Connections." +
                       kNothingSent};
      if (e.stage == SmtpStage::kMail)
        return Failure{"The account " + quote(g_.Account) +
                       " cannot be written as an SMTP sender (" + e.text +
                       "); a person fixes it in Admin, Connections." + kNothingSent};
      if (e.stage == SmtpStage::kRcpt)
        return Failure{"The address " + quote(outsideFence(e.recipient)) +
                       " cannot be written in SMTP (" +
                       e.text + ")." + kNothingSent};
      return Failure{"Mail could not send the message: " + e.text + "." + kNothingSent};
    case Kind::kNotOffered:
      if (e.stage == SmtpStage::kAuth)
        return Failure{"The mail server did not accept the sign-in to send; try again later." +
                       std::string(kNothingSent)};
      return Failure{s.Host + " does not offer STARTTLS, so the password was not sent; nothing "
                              "was sent."};
    case Kind::kRefused:
      if (e.stage == SmtpStage::kGreeting) return unreachable;
      if (e.stage == SmtpStage::kEhlo) {
        if (asciiLower(s.Security) == "starttls")
          return Failure{s.Host + " does not offer STARTTLS, so the password was not sent; "
                                  "nothing was sent."};
        return unreachable;
      }
      if (e.stage == SmtpStage::kStartTls) return unreachable;
      if (e.stage == SmtpStage::kAuth) {
        if (e.code >= 500)
          return Failure{"The mail server refused the sign-in for " + g_.Account +
                         " to send. A person updates the app password in Admin, Connections." +
                         kNothingSent};
        return Failure{"The mail server did not accept the sign-in to send; try again later." +
                       std::string(kNothingSent)};
      }
      if (e.code >= 400 && e.code <= 499) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "The mail server answered %d (", e.code);
        return Failure{buf + serverText() + "); try again later." + kNothingSent};
      }
      {
        char buf[64];
        std::snprintf(buf, sizeof buf, "The mail server refused the message: %d ", e.code);
        const std::string text = withoutFinalStop(serverText());
        return Failure{buf + text + "." + kNothingSent};
      }
    case Kind::kConnect:
    case Kind::kBroken:
    case Kind::kProtocol:
      if (e.stage == SmtpStage::kAuth)
        return Failure{"The mail server did not accept the sign-in to send; try again later." +
                       std::string(kNothingSent)};
      return unreachable;
  }
  return unreachable;
}

std::string ImapBox::fileInSent(const std::string& message, const std::string& messageId,
                                const Time& at) {
  auto sent = findSent();
  if (sent && !*sent)
    return " This mailbox has no Sent folder, so no copy of the message was filed.";
  const std::string notFiled =
      " No copy could be filed in " +
      (sent ? shownName(**sent) : std::string("the Sent folder")) +
      "; the message itself was sent.";
  if (!sent) return notFiled;

  // Gmail files what its SMTP server took at once, Microsoft within moments: the folder is
  // looked at twice, each time opened afresh so that a copy filed since is in view.
  const std::vector<ImapSearchKey> byId = {ImapSearchKey::header("Message-ID", messageId)};
  for (int look = 0; look < 2; ++look) {
    if (look > 0) std::this_thread::sleep_for(kSentSettle);
    selected_.clear();
    auto found = openAndSearch(**sent, byId);
    if (!found) return notFiled;
    if (!found->empty()) return "";
  }
  auto c = client();
  if (!c) return notFiled;
  auto appended = (*c)->append(**sent, message, {"\\Seen"}, at);
  return appended ? "" : notFiled;
}

Result<Report> ImapBox::send(const Context& ctx, const Outgoing& msg) {
  const Endpoint& s = g_.SMTP;
  if (s.Host.empty() || s.Port == 0)
    return Failure{
        "The mailbox connection has no SMTP server; a person fixes it in Admin, Connections. "
        "Nothing was sent."};
  if (!securityOK(s.Security))
    return Failure{
        "The mailbox connection's SMTP security must be TLS or STARTTLS; a person fixes it in "
        "Admin, Connections. Nothing was sent."};
  if (s.Port < 0 || s.Port > 65535) return smtpFailure(SmtpError{});
  // Without an account the message would go out with a null sender and no From, Date or
  // Message-ID: nothing is dialled.
  if (trimSpace(g_.Account).empty())
    return Failure{
        "The mailbox connection has no account address to send from; a person fixes it in "
        "Admin, Connections. Nothing was sent."};

  Outgoing out = msg;
  out.From = g_.Account;
  const Stamp now = ctx.clock();
  out.MessageID = newMessageID(domainOf(g_.Account), now);
  // Built before any connection is made: a message that cannot be written never reaches the
  // server, and the conversation's deadline is not spent on building.
  auto message = buildMessage(true, out, MessageSources{[now] { return now; }, newBoundary});
  if (!message) return message.error();

  SmtpClientOptions options;
  options.security = asciiLower(s.Security) == "tls" ? SmtpClientOptions::Security::kTls
                                                     : SmtpClientOptions::Security::kStartTls;
  options.tls = tlsSettingsFor(s.Host, g_.TrustFile);
  options.dialTimeout = std::chrono::seconds(30);
  options.conversationTimeout = std::chrono::seconds(60);
  auto client = SmtpClient::connect(s.Host, static_cast<int>(s.Port), std::move(options));
  if (!client) return smtpFailure(client.error());
  SmtpClient& smtp = **client;  // closed when client goes, whatever the outcome

  if (auto a = smtp.authPlain(smtpUser(g_), g_.Password); !a) return smtpFailure(a.error());
  if (auto m = smtp.mailFrom(g_.Account); !m) return smtpFailure(m.error());
  for (const auto* list : {&out.To, &out.Cc, &out.Bcc}) {
    for (const auto& rcpt : *list) {
      if (auto r = smtp.rcptTo(rcpt); !r) {
        (void)smtp.rset();
        return smtpFailure(r.error());
      }
    }
  }
  if (auto d = smtp.data(*message); !d) return smtpFailure(d.error());
  (void)smtp.quit();
  client->reset();

  Report report;
  report.report = "Sent from " + g_.Account + " over SMTP." +
                  fileInSent(*message, out.MessageID, timeOf(now));
  report.made.ID = out.MessageID;
  report.made.Thread = out.MessageID;
  return report;
}

}  // namespace mail
