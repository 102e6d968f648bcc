// The SMTP client against Dovecot's submission service (started by CTest with the IMAP servers,
// see tests/servers/servers.sh): both security modes, the sign-in, and what reaches the relay's
// sink and, through LMTP, the recipient's mailbox. Every message carries a Message-ID of its
// own and every mailbox read is a box-... user of its own, so tests may run side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "server_env.h"
#include "imap_client.h"
#include "smtp_client.h"

namespace mail {
namespace {

using namespace std::chrono_literals;
using Security = SmtpClientOptions::Security;

const ServerEnv* env() { return testServers(); }

std::string why() {
  std::string w;
  loadServerEnv(&w);
  return w;
}

#define NEED_DOVECOT()                                        \
  do {                                                        \
    if (!env()) GTEST_SKIP() << "no test servers: " << why(); \
  } while (0)

SmtpClientOptions options(Security security) {
  SmtpClientOptions o;
  o.security = security;
  o.tls = tlsSettingsFor("localhost", env()->caFile);  // trusts the test CA
  o.dialTimeout = 5s;
  o.conversationTimeout = 20s;
  return o;
}

int portOf(const ServerInstance& inst, Security security) {
  return security == Security::kTls ? inst.submissionsPort : inst.submissionPort;
}

SmtpResult<std::unique_ptr<SmtpClient>> dial(const ServerInstance& inst, Security security) {
  return SmtpClient::connect("localhost", portOf(inst, security), options(security));
}

std::string what(const ServerInstance& inst, Security security) {
  return inst.name + (security == Security::kTls ? " submissions" : " submission STARTTLS");
}

// A Message-ID no other test or run uses.
std::string newMessageId(const char* tag) {
  static std::atomic<int> n{0};
  return "<smtp-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++n) + "@localhost>";
}

// A message as the back end builds one: CR LF line ends, no Bcc line, and lines that only
// dot-stuffing keeps from ending the data.
std::string message(const std::string& messageId, const std::string& to) {
  return "From: Alice <alice@localhost>\r\nTo: " + to +
         "\r\nCc: cc@example.net\r\nSubject: Sent over submission\r\nMessage-ID: " + messageId +
         "\r\nDate: Mon, 5 Feb 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
         "First line.\r\n.\r\n.. two dots\r\n.leading dot\r\n\r\n" +
         std::string(900, 'x') + "\r\nLast line.\r\n";
}

// The message without the leading header fields that carry only the route it took (RFC 5321
// §4.4: Received; Return-Path and Delivered-To from delivery), and how many Received it had.
std::string withoutTrace(const std::string& data, int* received) {
  std::size_t at = 0;
  *received = 0;
  for (;;) {
    const bool isReceived = data.compare(at, 9, "Received:") == 0;
    if (!isReceived && data.compare(at, 12, "Return-Path:") != 0 &&
        data.compare(at, 13, "Delivered-To:") != 0) {
      return data.substr(at);
    }
    if (isReceived) ++*received;
    // The field goes on over folded lines, which start with a blank or a tab.
    std::size_t end = data.find("\r\n", at);
    while (end != std::string::npos && end + 2 < data.size() &&
           (data[end + 2] == ' ' || data[end + 2] == '\t')) {
      end = data.find("\r\n", end + 2);
    }
    if (end == std::string::npos) return "";
    at = end + 2;
  }
}

// Signs in as the ASCII test user and sends `data` from alice@localhost to `rcpts`.
std::string send(const ServerInstance& inst, Security security,
                 const std::vector<std::string>& rcpts, const std::string& data) {
  auto c = dial(inst, security);
  if (!c) return c.error().dump();
  if (!(*c)->encrypted()) return "not encrypted";
  if (auto s = (*c)->authPlain(env()->user, env()->password); !s) return s.error().dump();
  if (auto s = (*c)->mailFrom("alice@localhost"); !s) return s.error().dump();
  for (const auto& r : rcpts) {
    if (auto s = (*c)->rcptTo(r); !s) return s.error().dump();
  }
  auto d = (*c)->data(data);
  if (!d) return d.error().dump();
  if (auto q = (*c)->quit(); !q) return q.error().dump();
  return std::to_string(d->code);
}

TEST(SmtpDovecot, MessagesArriveWithTheirEnvelopeOverBothPorts) {
  NEED_DOVECOT();
  struct Case {
    const ServerInstance* inst;
    Security security;
  };
  const Case cases[] = {
      {&env()->modern, Security::kStartTls},
      {&env()->modern, Security::kTls},
      {&env()->legacy, Security::kStartTls},
      {&env()->legacy, Security::kTls},
  };
  // To, then Cc, then Bcc: every one a RCPT, only the first two in the message.
  const std::vector<std::string> rcpts = {"to@example.org", "cc@example.net", "hidden@example.com"};
  for (const Case& c : cases) {
    const std::string id = newMessageId("envelope");
    const std::string data = message(id, "to@example.org");
    EXPECT_EQ(send(*c.inst, c.security, rcpts, data), "250") << what(*c.inst, c.security);
    auto got = sinkMessages(*c.inst, id, 10s);
    ASSERT_EQ(got.size(), 1u) << what(*c.inst, c.security);
    EXPECT_EQ(got[0].mailFrom, "alice@localhost") << what(*c.inst, c.security);
    EXPECT_EQ(got[0].rcptTo, rcpts) << what(*c.inst, c.security);
    EXPECT_EQ(got[0].data.rfind("Received: ", 0), 0u) << what(*c.inst, c.security);
    int received = 0;
    EXPECT_EQ(withoutTrace(got[0].data, &received), data) << what(*c.inst, c.security);
    EXPECT_EQ(received, 1) << what(*c.inst, c.security);
    EXPECT_EQ(got[0].data.find("hidden@"), std::string::npos) << what(*c.inst, c.security);
  }
}

TEST(SmtpDovecot, SignsInWithEveryKindOfPassword) {
  NEED_DOVECOT();
  struct Case {
    std::string user, password;
  };
  const Case cases[] = {
      {env()->user, env()->password},
      {env()->quoteUser, env()->quotePassword},
      {env()->utf8User, env()->utf8Password},
  };
  for (const Case& c : cases) {
    auto client = dial(env()->modern, Security::kStartTls);
    ASSERT_TRUE(client) << client.error().dump();
    auto s = (*client)->authPlain(c.user, c.password);
    EXPECT_TRUE(s) << c.user << ": " << s.error().dump();
    EXPECT_TRUE((*client)->quit()) << c.user;
  }
}

TEST(SmtpDovecot, AWrongPasswordIsRefusedWith535) {
  NEED_DOVECOT();
  for (Security security : {Security::kStartTls, Security::kTls}) {
    auto client = dial(env()->modern, security);
    ASSERT_TRUE(client) << client.error().dump();
    auto s = (*client)->authPlain(env()->user, "not-the-password");
    ASSERT_FALSE(s) << what(env()->modern, security);
    EXPECT_EQ(s.error().dump(), R"(refused AUTH 535 5.7.8 "Authentication failed.")")
        << what(env()->modern, security);
    // Nothing goes without a sign-in: the server refuses the envelope.
    auto m = (*client)->mailFrom("alice@localhost");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, SmtpError::Kind::kRefused) << m.error().dump();
    EXPECT_EQ(m.error().code / 100, 5) << m.error().dump();
  }
}

TEST(SmtpDovecot, ARelayedMessageIsDeliveredToTheRecipientsMailbox) {
  NEED_DOVECOT();
  for (const ServerInstance* inst : {&env()->modern, &env()->legacy}) {
    const std::string user = "box-smtp-delivery-" + std::to_string(::getpid());
    const std::string id = newMessageId("delivery");
    const std::string data = message(id, user + "@localhost");
    ASSERT_EQ(send(*inst, Security::kTls, {user + "@localhost"}, data), "250") << inst->name;
    auto sunk = sinkMessages(*inst, id, 10s);
    ASSERT_EQ(sunk.size(), 1u) << inst->name;
    EXPECT_EQ(sunk[0].lmtp, std::vector<std::string>{user + " 250 delivered"}) << inst->name;

    ImapClientOptions io;
    io.tls = tlsSettingsFor("localhost", env()->caFile);
    io.dialTimeout = 5s;
    io.ioTimeout = 10s;
    io.commandTimeout = 20s;
    auto imap = ImapClient::connect("localhost", inst->imapsPort, io);
    ASSERT_TRUE(imap) << imap.error().dump();
    ASSERT_TRUE((*imap)->login(user, env()->boxPassword));
    ASSERT_TRUE((*imap)->examine("INBOX"));
    auto uids = (*imap)->uidSearch({ImapSearchKey::header("Message-ID", id)});
    ASSERT_TRUE(uids) << uids.error().dump();
    ASSERT_EQ(uids->size(), 1u) << inst->name;
    ImapFetchItems items;
    items.sections = {ImapBodySection::of("")};
    auto f = (*imap)->uidFetch(ImapUidSet::of(*uids), items);
    ASSERT_TRUE(f) << f.error().dump();
    ASSERT_EQ(f->size(), 1u);
    const ImapSection* whole = (*f)[0].section("");
    ASSERT_TRUE(whole && whole->data) << inst->name;
    // Delivery adds its own trace fields above submission's Received line; below them is the
    // message as sent, byte for byte.
    int received = 0;
    EXPECT_EQ(withoutTrace(*whole->data, &received), data) << inst->name;
    EXPECT_GE(received, 1) << inst->name;
    EXPECT_TRUE((*imap)->logout());
  }
}

}  // namespace
}  // namespace mail
