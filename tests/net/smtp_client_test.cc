// The SMTP client against a scripted peer: the exact bytes it sends, every stage's refusals,
// and the faults a real server does not produce. The main paths against a real server are in
// smtp_client_servers_test.cc.
#include "smtp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "scripted_peer.h"
#include "test_pki.h"
#include "text.h"

namespace mail {
namespace {

using namespace std::chrono_literals;
using Security = SmtpClientOptions::Security;
using Kind = SmtpError::Kind;

// Members are initialised in the order they are declared, and the leaf is signed with ca, so ca
// has to stay above server.
struct Pki {
  TestIdentity ca = makeTestCa("smtp test CA");
  TestIdentity server = makeTestLeaf(ca, {{"localhost"}, {"127.0.0.1"}});
};
// The function-local static makes the keys and certificates once, on the first call, and every
// later call gets the same pair. The CA that options() trusts is therefore the one that signed the
// certificate tlsPeer() shows.
const Pki& pki() {
  static const Pki p;
  return p;
}

// The name to verify is localhost, which the leaf in Pki carries, and the only trust root given is
// the test CA. The time-outs are short so that a hung exchange fails in seconds; tests about time
// override them on the returned copy.
SmtpClientOptions options(Security security) {
  SmtpClientOptions o;
  o.security = security;
  o.tls = TlsSettings{"localhost", pki().ca.certPem};
  o.dialTimeout = 2s;
  o.conversationTimeout = 5s;
  return o;
}

// The options are taken by value so that a test can pass a temporary or keep its own copy, and are
// then moved on into connect().
SmtpResult<std::unique_ptr<SmtpClient>> connectTo(ScriptedPeer& peer, SmtpClientOptions o) {
  return SmtpClient::connect("localhost", peer.port(), std::move(o));
}

// The flag true makes the peer speak TLS from the first byte, as Security::kTls expects. A peer
// built with the identity alone starts in clear text and turns to TLS only at a "! starttls" line
// in its script.
ScriptedPeer tlsPeer(const std::string& script) {
  return ScriptedPeer(script, {pki().server, true});
}

// base64 of NUL "user" NUL "pw" (RFC 4616), worked out by hand.
const char* kAuthLine = "C: AUTH PLAIN AHVzZXIAcHc=\n";

// The usual start over implicit TLS, up to a signed-in state.
const std::string kHello = R"(
  S: 220 smtp.example.org ESMTP ready
  C: EHLO localhost
  S: 250-smtp.example.org greets localhost
  S: 250-PIPELINING
  S: 250-ENHANCEDSTATUSCODES
  S: 250 AUTH PLAIN LOGIN
)";
// Namespace-scope objects in one file are initialised from top to bottom, so kHello must stay
// above this line. kHello ends with a line break, which puts the AUTH line on a line of its own.
const std::string kSignedIn = kHello + kAuthLine + "S: 235 2.7.0 Authentication successful\n";

// The defaults are the other half of acceptedUpToEnd(): its script spells out this sender, these
// three recipients in this order and these lines of data. A change here without the same change
// there makes the peer report a deviation.
struct Mail {
  std::string from = "me@example.org";
  std::vector<std::string> to = {"to@example.org", "cc@example.org", "bcc@example.org"};
  std::string data = "Subject: hi\r\n\r\nhello\r\n";
};

// The script of a transaction of Mail{} that the server accepts up to the final "." line.
std::string acceptedUpToEnd() {
  // The script stops right after the "." line, with a line break at its end, so a caller appends
  // only what the server does next, such as "S: 452 ..." or "! close".
  return kSignedIn + R"(
    C: MAIL FROM:<me@example.org>
    S: 250 2.1.0 Ok
    C: RCPT TO:<to@example.org>
    S: 250 2.1.5 Ok
    C: RCPT TO:<cc@example.org>
    S: 250 2.1.5 Ok
    C: RCPT TO:<bcc@example.org>
    S: 250 2.1.5 Ok
    C: DATA
    S: 354 End data with <CR><LF>.<CR><LF>
    C: Subject: hi
    C:
    C: hello
    C: .
  )";
}

// What the back end does for one message: sign in, MAIL, every RCPT, DATA, QUIT. Stops at the
// first failure and gives its dump, or "sent <code> <text>" with the reply to the data.
std::string converse(ScriptedPeer& peer, const SmtpClientOptions& o, const Mail& m = Mail()) {
  // An early return destroys the client and with it the connection, without a QUIT. That is why a
  // script for a refusal can end at the refusing reply.
  auto c = connectTo(peer, o);
  if (!c) return c.error().dump();
  SmtpClient& client = **c;
  if (auto s = client.authPlain("user", "pw"); !s) return s.error().dump();
  if (auto s = client.mailFrom(m.from); !s) return s.error().dump();
  for (const auto& r : m.to) {
    if (auto s = client.rcptTo(r); !s) return s.error().dump();
  }
  // The reply to the data decides the outcome. The QUIT after it is sent for form, and its result
  // is dropped because a failure there cannot undo an accepted message.
  auto d = client.data(m.data);
  if (!d) return d.error().dump();
  (void)client.quit();
  // text() leaves out the enhanced status code, so "250 2.0.0 Ok: queued as 4B1C2" comes back as
  // "sent 250 Ok: queued as 4B1C2".
  return "sent " + std::to_string(d->code) + " " + d->text();
}

// Walks the whole path once in clear text and then over TLS. It also shows that EHLO is repeated
// after the handshake, that PLAIN is found wherever it stands in the AUTH list, and that a 251 to
// RCPT counts as accepted just as 250 does.
TEST(SmtpClient, StartTlsThenTheWholeTransaction) {
  ScriptedPeer peer(R"(
    S: 220 smtp.example.org ESMTP
    C: EHLO localhost
    S: 250-smtp.example.org
    S: 250-AUTH PLAIN
    S: 250 STARTTLS
    C: STARTTLS
    S: 220 2.0.0 Ready to start TLS
    ! starttls
    C: EHLO localhost
    S: 250-smtp.example.org
    S: 250-SIZE 10240000
    S: 250-ENHANCEDSTATUSCODES
    S: 250 AUTH LOGIN PLAIN
    C: AUTH PLAIN AHVzZXIAcHc=
    S: 235 2.7.0 Authentication successful
    C: MAIL FROM:<me@example.org>
    S: 250 2.1.0 Ok
    C: RCPT TO:<to@example.org>
    S: 250 2.1.5 Ok
    C: RCPT TO:<cc@example.org>
    S: 251 2.1.5 Not local; will forward
    C: RCPT TO:<bcc@example.org>
    S: 250 2.1.5 Ok
    C: DATA
    S: 354 End data with <CR><LF>.<CR><LF>
    C: Subject: hi
    C:
    C: hello
    C: .
    S: 250 2.0.0 Ok: queued as 4B1C2
    C: QUIT
    S: 221 2.0.0 Bye
  )",
                    {pki().server});
  EXPECT_EQ(converse(peer, options(Security::kStartTls)), "sent 250 Ok: queued as 4B1C2");
  // finish() gives an empty string when the client kept to the script; otherwise the text tells
  // how it strayed, and gtest prints it.
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.serverName(), "localhost");
}

// What the server says before the handshake is not protected by TLS, so the extensions learnt
// there have to be forgotten. The two EHLO replies differ on purpose: whatever only the first one
// lists must be gone afterwards.
TEST(SmtpClient, OnlyTheEhloOverTlsCounts) {
  ScriptedPeer peer(R"(
    S: 220 smtp.example.org ESMTP
    C: EHLO localhost
    S: 250-smtp.example.org
    S: 250-X-PLAINTEXT-ONLY
    S: 250 STARTTLS
    C: STARTTLS
    S: 220 go ahead
    ! starttls
    C: EHLO localhost
    S: 250-smtp.example.org
    S: 250-size 1000
    S: 250 AUTH PLAIN
  )",
                    {pki().server});
  auto c = connectTo(peer, options(Security::kStartTls));
  ASSERT_TRUE(c) << c.error().dump();
  EXPECT_TRUE((*c)->encrypted());
  EXPECT_FALSE((*c)->hasExtension("X-PLAINTEXT-ONLY"));
  EXPECT_FALSE((*c)->hasExtension("STARTTLS"));
  EXPECT_EQ((*c)->extensionParams("SIZE"), "1000");  // keywords in any letter case
  // The lookup ignores case in both directions: the server wrote "size" and is asked for "SIZE",
  // and wrote "AUTH" and is asked for "auth".
  EXPECT_EQ((*c)->extensionParams("auth"), "PLAIN");
  // The greeting is the exception to the fresh start: SMTP sends none after STARTTLS, so the one
  // from the clear-text part is kept.
  EXPECT_EQ((*c)->greeting().text(), "smtp.example.org ESMTP");
  // Drops the connection before the peer is asked for its verdict. The script has no QUIT, so this
  // also checks that destroying a client sends none.
  c->reset();
  EXPECT_EQ(peer.finish(), "");
}

// In every case the client stops where the refusal came and says nothing more: the peer's
// script ends there, and anything further would be a deviation.
TEST(SmtpClient, RefusalsAtEveryStageNameTheStageAndTheReply) {
  // The expected dump reads: kind, stage, for RCPT the quoted recipient, reply code, enhanced code
  // if there is one, and the quoted text. Both 4xx and 5xx replies have the kind "refused"; the
  // code is what tells a passing failure from a lasting one.
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const std::string mail = "C: MAIL FROM:<me@example.org>\n";
  const std::string mailOk = mail + "S: 250 2.1.0 Ok\n";
  // Ends with the client's DATA line, so a case that uses it supplies only the server's answer to
  // DATA. The three recipients must match those of Mail.
  const std::string rcptsOk =
      mailOk +
      "C: RCPT TO:<to@example.org>\nS: 250 2.1.5 Ok\nC: RCPT TO:<cc@example.org>\nS: 250 2.1.5 "
      "Ok\nC: RCPT TO:<bcc@example.org>\nS: 250 2.1.5 Ok\nC: DATA\n";
  // In the Bcc case two recipients are already accepted when the third is refused, and the script
  // has no DATA after that, so a message must not go to only some of its recipients. Its two-line
  // reply loses "5.1.1" from both lines and joins the rest with a line feed, which the dump shows
  // as a backslash and an n.
  const Case cases[] = {
      {"greeting 421", "S: 421 4.3.2 Service shutting down",
       R"(refused greeting 421 4.3.2 "Service shutting down")"},
      {"greeting 554", "S: 554 No SMTP service here",
       R"(refused greeting 554 "No SMTP service here")"},
      {"EHLO 451", "S: 220 hi\nC: EHLO localhost\nS: 451 4.3.0 Try again",
       R"(refused EHLO 451 4.3.0 "Try again")"},
      {"EHLO 502", "S: 220 hi\nC: EHLO localhost\nS: 502 5.5.1 Unrecognized command",
       R"(refused EHLO 502 5.5.1 "Unrecognized command")"},
      {"AUTH 535", kHello + kAuthLine + "S: 535 5.7.8 Authentication credentials invalid",
       R"(refused AUTH 535 5.7.8 "Authentication credentials invalid")"},
      {"AUTH 454", kHello + kAuthLine + "S: 454 4.7.0 Temporary authentication failure",
       R"(refused AUTH 454 4.7.0 "Temporary authentication failure")"},
      {"AUTH 534", kHello + kAuthLine + "S: 534 5.7.9 Authentication mechanism is too weak",
       R"(refused AUTH 534 5.7.9 "Authentication mechanism is too weak")"},
      {"MAIL 451", kSignedIn + mail + "S: 451 4.3.0 Requested action aborted: local error",
       R"(refused MAIL 451 4.3.0 "Requested action aborted: local error")"},
      {"MAIL 553", kSignedIn + mail + "S: 553 5.7.1 Sender address rejected: not owned by user",
       R"(refused MAIL 553 5.7.1 "Sender address rejected: not owned by user")"},
      {"first RCPT 450",
       kSignedIn + mailOk + "C: RCPT TO:<to@example.org>\nS: 450 4.2.1 Mailbox busy",
       R"(refused RCPT "to@example.org" 450 4.2.1 "Mailbox busy")"},
      {"Bcc RCPT 550, multi-line",
       kSignedIn + mailOk +
           "C: RCPT TO:<to@example.org>\nS: 250 Ok\nC: RCPT TO:<cc@example.org>\nS: 250 Ok\n"
           "C: RCPT TO:<bcc@example.org>\nS: 550-5.1.1 No such user here\n"
           "S: 550 5.1.1 Check the address",
       R"(refused RCPT "bcc@example.org" 550 5.1.1 "No such user here\nCheck the address")"},
      {"DATA 451", kSignedIn + rcptsOk + "S: 451 4.3.0 Try later",
       R"(refused DATA 451 4.3.0 "Try later")"},
      {"DATA 554", kSignedIn + rcptsOk + "S: 554 5.5.1 No valid recipients",
       R"(refused DATA 554 5.5.1 "No valid recipients")"},
      {"end of data 452", acceptedUpToEnd() + "S: 452 4.3.1 Insufficient system storage",
       R"(refused end of data 452 4.3.1 "Insufficient system storage")"},
      {"end of data 554", acceptedUpToEnd() + "S: 554 5.7.1 Message rejected as spam",
       R"(refused end of data 554 5.7.1 "Message rejected as spam")"},
      {"MAIL 421 closes", kSignedIn + mail + "S: 421 4.4.2 Timeout exceeded\n! close",
       R"(refused MAIL 421 4.4.2 "Timeout exceeded")"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(c.script);
    // A refused greeting or EHLO makes connect() itself fail, and a later refusal comes from the
    // method for that stage. converse() turns both into the same kind of dump, so one table can
    // cover them all.
    EXPECT_EQ(converse(peer, options(Security::kTls)), c.expected) << c.name;
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// With kStartTls asked for, any outcome other than a finished handshake must make connect() fail.
// The caller then never holds a client on which it could call authPlain().
TEST(SmtpClient, NeverSignsInWithoutTls) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const std::string ehlo = "S: 220 hi\nC: EHLO localhost\n";
  // AUTH PLAIN is offered in clear text on purpose, to show that the client does not take it up.
  // The fragment stops after the client's STARTTLS, so each case adds only the server's reaction.
  const std::string offered = ehlo + "S: 250-mx\nS: 250-AUTH PLAIN\nS: 250 STARTTLS\nC: STARTTLS\n";
  // "S~" writes its bytes in one go with the escapes expanded, so the extra EHLO reply arrives
  // together with the 220. Those bytes came in clear and must not be taken later for an answer
  // received over TLS. The last two cases differ in kind: a close in place of the 220 is "broken",
  // while a close after it is a failed handshake and so "connect".
  const Case cases[] = {
      {"STARTTLS not offered, AUTH is", ehlo + "S: 250-mx\nS: 250 AUTH PLAIN",
       R"(not-offered STARTTLS "the server does not offer STARTTLS")"},
      {"EHLO refused", ehlo + "S: 554 5.7.1 Go away", R"(refused EHLO 554 5.7.1 "Go away")"},
      {"STARTTLS refused for now",
       offered + "S: 454 4.7.0 TLS not available due to temporary reason",
       R"(refused STARTTLS 454 4.7.0 "TLS not available due to temporary reason")"},
      {"STARTTLS refused", offered + "S: 502 5.5.1 Not implemented",
       R"(refused STARTTLS 502 5.5.1 "Not implemented")"},
      {"data injected after the 220",
       offered + "S~ 220 Ready to start TLS\\r\\n250-mx\\r\\n250 AUTH PLAIN\\r\\n",
       R"(protocol STARTTLS "the server sent data after its reply to STARTTLS, before the TLS handshake")"},
      {"connection closed instead of the 220", offered + "! close",
       R"(broken STARTTLS "the peer closed the connection")"},
      {"connection closed instead of the handshake", offered + "S: 220 go\n! close",
       R"(connect STARTTLS "TLS handshake: the peer closed the connection")"},
  };
  for (const Case& c : cases) {
    // The peer has a certificate ready, yet no script here has a "! starttls" line, so it never
    // begins a handshake.
    ScriptedPeer peer(c.script, {pki().server});
    auto client = connectTo(peer, options(Security::kStartTls));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().dump(), c.expected) << c.name;
    // Nothing after the refusal: no AUTH, no envelope.
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// In each half just one thing is wrong, so the text of the error can be tied to that cause. The
// stage differs as well: with STARTTLS the handshake belongs to the STARTTLS stage, with implicit
// TLS to connecting.
TEST(SmtpClient, CertificatesThatDoNotVerifyAreToldApart) {
  const TestIdentity other = makeTestCa("another CA");
  {
    // The leaf carries the right name, localhost, but is signed by a CA that options() does not
    // trust, so only the issuer can fail.
    ScriptedPeer peer(
        "S: 220 hi\nC: EHLO localhost\nS: 250-mx\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\n"
        "! starttls",
        {makeTestLeaf(other, {{"localhost"}, {}})});
    auto c = connectTo(peer, options(Security::kStartTls));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().dump(),
              R"(certificate STARTTLS "certificate did not verify: unable to get local issuer )"
              R"(certificate")");
    // Only waits for the peer to end. What it reports about a handshake that the client gave up is
    // left unchecked.
    peer.finish();
  }
  {
    // The other way round: signed by the trusted CA but made out to smtp.example.org, so the chain
    // verifies and only the name fails.
    ScriptedPeer peer("S: 220 hi", {makeTestLeaf(pki().ca, {{"smtp.example.org"}, {}}), true});
    auto c = connectTo(peer, options(Security::kTls));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().dump(),
              R"(certificate connect "certificate did not verify: hostname mismatch")");
    peer.finish();
  }
}

TEST(SmtpClient, NobodyListening) {
  // A port that was free a moment ago.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one when the
  // socket is bound.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Overwrites addr with the port the kernel picked, in network byte order, hence the ntohs()
  // below. The socket is closed without ever listening, so a connection to that port is refused.
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  auto c = SmtpClient::connect("127.0.0.1", ntohs(addr.sin_port), options(Security::kTls));
  ASSERT_FALSE(c);
  // Only the kind and the stage are compared, not the text that goes with them.
  EXPECT_EQ(c.error().kind, Kind::kConnect) << c.error().dump();
  EXPECT_EQ(c.error().stage, SmtpStage::kConnect);
}

// The greeting stands for every reply: they are all read by one reader.
TEST(SmtpClient, RepliesAreReadStrictly) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string expected;  // "code enhanced|text" of an accepted greeting, or the error's dump
  };
  // One write, so the peer has said it all before the client gives up.
  const std::string lines129 = [] {
    // 129 continued lines and a closing one make 130, which is over the limit of 128. The doubled
    // backslashes keep the escapes as text in the script, and the peer turns them into CR LF.
    std::string s = "S~ ";
    for (int i = 0; i < 129; ++i) s += "220-line\\r\\n";
    return s + "220 end\\r\\n";
  }();
  const Case cases[] = {
      {"one line", "S: 220 mx ESMTP", "220 |mx ESMTP"},
      {"code alone", "S: 220", "220 |"},
      {"multi-line", "S: 220-mx.example.org ESMTP\nS: 220-\nS: 220 last",
       "220 |mx.example.org ESMTP\n\nlast"},
      {"enhanced code on every line", "S: 554-5.7.1 one\nS: 554 5.7.1 two",
       R"(refused greeting 554 5.7.1 "one\ntwo")"},
      {"enhanced code alone", "S: 554 5.7.1", R"(refused greeting 554 5.7.1 "")"},
      {"enhanced code of another class is text", "S: 554 4.7.1 busy",
       R"(refused greeting 554 "4.7.1 busy")"},
      {"four digits are no enhanced code", "S: 554 5.1234.1 x",
       R"(refused greeting 554 "5.1234.1 x")"},
      {"an address is no enhanced code", "S: 554 5.1.1.1 x", R"(refused greeting 554 "5.1.1.1 x")"},
      {"codes differ between lines", "S: 220-a\nS: 250 b",
       R"(protocol greeting "a multi-line reply changed its code from 220 to 250")"},
      {"two digits", "S: 22 hi", R"(protocol greeting "not a reply: \"22 hi\"")"},
      {"no separator", "S: 220ready", R"(protocol greeting "not a reply: \"220ready\"")"},
      {"first digit 6", "S: 620 hi", R"(protocol greeting "not a reply: \"620 hi\"")"},
      {"second digit 6", "S: 260 hi", R"(protocol greeting "not a reply: \"260 hi\"")"},
      {"not a greeting", "S: 334 more?",
       R"(protocol greeting "an unexpected reply 334 \"more?\"")"},
      {"LF alone", "S~ 220 hi\\n", R"(protocol greeting "a reply line ended by LF alone")"},
      // A control character is dropped; the reply still says what the server answered.
      {"CR inside", "S: 220 a\\rb", "220 |ab"},
      {"escape inside", "S: 220 a\\x1b[2Jb", "220 |a[2Jb"},
      {"escape inside a refusal", "S: 550 5.1.1 bad \\x1b[31mred",
       R"(refused greeting 550 5.1.1 "bad [31mred")"},
      {"runaway line", "S: 220 " + std::string(5000, 'x'),
       R"(protocol greeting "a reply line longer than 4096 bytes")"},
      {"runaway reply", lines129, R"(protocol greeting "a reply of more than 128 lines")"},
      {"two replies at once", "S~ 220 hi\\r\\n250 extra\\r\\n",
       R"(protocol greeting "the server sent more than its reply to greeting")"},
      {"closed before a full line", "S~ 220 h\n! close",
       R"(broken greeting "the peer closed the connection")"},
  };
  for (const Case& c : cases) {
    // An error's dump starts with the name of its kind, so the prefix "220 " marks exactly the
    // accepted cases. Those need an EHLO exchange added to the script, because connect() returns a
    // client only after EHLO has succeeded.
    const bool accepted = c.expected.rfind("220 ", 0) == 0;
    ScriptedPeer peer = tlsPeer(c.greeting + (accepted ? "\nC: EHLO localhost\nS: 250 mx" : ""));
    auto client = connectTo(peer, options(Security::kTls));
    std::string got;
    if (client) {
      const SmtpReply& g = (*client)->greeting();
      // The bar keeps an empty enhanced code visible: "220 mx ESMTP" becomes "220 |mx ESMTP".
      got = std::to_string(g.code) + " " + g.enhanced + "|" + g.text();
    } else {
      got = client.error().dump();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    client = SmtpError{};  // drop the connection
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// PLAIN sends NUL, user, NUL, password as one base64 word on the AUTH line itself, so a single
// reply settles the sign-in without a round of challenges.
TEST(SmtpClient, SignsInWithPlainAsTheInitialResponse) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string wire;
  };
  // The password goes out as its UTF-8 bytes, unchanged. In the second case that is 1 + 4 + 1 + 10
  // = 16 bytes, which base64 turns into 24 characters ending in "==". If the literal is edited,
  // the character after a hex escape must not be a hex digit, or the compiler reads it as part of
  // the escape.
  const Case cases[] = {
      {"ASCII", "user", "pw", "C: AUTH PLAIN AHVzZXIAcHc="},
      {"UTF-8 password", "user", "p\xc3\xa4ssw\xc3\xb6rd",
       "C: AUTH PLAIN AHVzZXIAcMOkc3N3w7ZyZA=="},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(kHello + c.wire + "\nS: 235 2.7.0 Accepted");
    auto client = connectTo(peer, options(Security::kTls));
    ASSERT_TRUE(client) << client.error().dump();
    auto s = (*client)->authPlain(c.user, c.password);
    EXPECT_TRUE(s) << c.name << ": " << s.error().dump();
    client->reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// These failures are found before anything is written. The script ends at the EHLO reply, so an
// AUTH line would show up as a deviation.
TEST(SmtpClient, SignInThatCannotBeDoneSendsNothing) {
  struct Case {
    const char* name;
    std::string ehlo;  // the server's EHLO reply
    std::string password;
    std::string expected;
  };
  // The length 3 is needed because a string made from the bare literal would stop at the NUL.
  // PLAIN uses NUL as its separator, so a password that holds one cannot be carried. "AUTH=PLAIN"
  // is a different keyword from "AUTH" and does not count as an offer.
  const Case cases[] = {
      {"NUL in the password", "S: 250-mx\nS: 250 AUTH PLAIN", std::string("a\0b", 3),
       R"(invalid AUTH "a credential holds a NUL byte, which AUTH PLAIN cannot carry")"},
      {"no AUTH at all", "S: 250-mx\nS: 250 8BITMIME", "pw",
       R"(not-offered AUTH "the server does not offer AUTH PLAIN")"},
      {"only LOGIN", "S: 250-mx\nS: 250 AUTH LOGIN CRAM-MD5", "pw",
       R"(not-offered AUTH "the server does not offer AUTH PLAIN")"},
      {"the old AUTH= form alone", "S: 250-mx\nS: 250 AUTH=PLAIN", "pw",
       R"(not-offered AUTH "the server does not offer AUTH PLAIN")"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer("S: 220 hi\nC: EHLO localhost\n" + c.ehlo);
    auto client = connectTo(peer, options(Security::kTls));
    ASSERT_TRUE(client) << client.error().dump();
    auto s = (*client)->authPlain("user", c.password);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().dump(), c.expected) << c.name;
    // Nothing was sent, so client and server are still in step and the connection stays usable.
    EXPECT_TRUE((*client)->isOpen()) << c.name;
    client->reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// The initial response already holds everything PLAIN has to say, so a 334 that asks for more
// cannot be answered. The trailing blank in the script gives the reply an empty text.
TEST(SmtpClient, AChallengeAfterTheInitialResponseIsAFault) {
  ScriptedPeer peer = tlsPeer(kHello + kAuthLine + "S: 334 ");
  auto client = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(client) << client.error().dump();
  auto s = (*client)->authPlain("user", "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().dump(), R"(protocol AUTH "an unexpected reply 334 \"\"")");
  // Unlike a refusal, an unexpected reply leaves it unclear what the server waits for next, so the
  // client gives up the connection.
  EXPECT_FALSE((*client)->isOpen());
  client->reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(SmtpClient, EnvelopeAddressesThatCouldChangeTheCommandAreNeverSent) {
  struct Case {
    const char* name;
    std::string address;
  };
  // The explicit length 16 is the 14 characters of the address, the NUL and the "x"; without it
  // the string would end before the NUL and be a valid address.
  const Case cases[] = {
      {"CR LF and a second command", "me@example.org>\r\nRCPT TO:<evil@example.net"},
      {"LF alone", "me@example.org\nDATA"},
      {"NUL", std::string("me@example.org\0x", 16)},
      {"parameters after the path", "me@example.org> SIZE=1"},
      {"angle brackets", "<me@example.org>"},
      {"display name", "Me <me@example.org>"},
  };
  for (const Case& c : cases) {
    // The script holds one MAIL, the good one. Anything sent for the bad sender or the bad
    // recipient would not match it.
    ScriptedPeer peer = tlsPeer(kSignedIn + "C: MAIL FROM:<me@example.org>\nS: 250 Ok");
    auto client = connectTo(peer, options(Security::kTls));
    ASSERT_TRUE(client) << client.error().dump();
    ASSERT_TRUE((*client)->authPlain("user", "pw"));
    auto bad = (*client)->mailFrom(c.address);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().kind, Kind::kInvalid) << c.name << ": " << bad.error().dump();
    EXPECT_EQ(bad.error().stage, SmtpStage::kMail) << c.name;
    // The refused call before this must not have spoiled the transaction: a good sender still goes
    // through on the same connection.
    ASSERT_TRUE((*client)->mailFrom("me@example.org")) << c.name;
    auto rcpt = (*client)->rcptTo(c.address);
    ASSERT_FALSE(rcpt) << c.name;
    EXPECT_EQ(rcpt.error().kind, Kind::kInvalid) << c.name << ": " << rcpt.error().dump();
    EXPECT_EQ(rcpt.error().stage, SmtpStage::kRcpt) << c.name;
    EXPECT_EQ(rcpt.error().recipient, c.address) << c.name;  // the sentence names it
    // Nothing went out for the bad address, and DATA is not begun without a recipient.
    auto d = (*client)->data("x");
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().dump(),
              R"(invalid DATA "DATA needs MAIL and at least one accepted recipient first")")
        << c.name;
    client->reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// SMTP writes the null sender, used for bounces, as "<>". isValidSmtpAddress() refuses an empty
// string, so mailFrom() has to let this one value through on its own.
TEST(SmtpClient, TheNullSenderIsTheEmptyPath) {
  ScriptedPeer peer = tlsPeer(kSignedIn + "C: MAIL FROM:<>\nS: 250 Ok");
  auto client = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(client) << client.error().dump();
  ASSERT_TRUE((*client)->authPlain("user", "pw"));
  EXPECT_TRUE((*client)->mailFrom(""));
  client->reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(SmtpAddress, AcceptsMailboxesOfRfc5321) {
  // A quoted local part may hold an @ or an escaped quote, so the @ that splits the address is the
  // one after the closing quote, not simply the first.
  const char* ok[] = {
      "bob@example.org",
      "first.last+tag@sub.example.co.uk",
      "o'brien@example.org",
      "x@localhost",
      "!#$%&'*+-/=?^_`{|}~@example.org",
      "\"quoted.local\"@example.org",
      "\"a\\\"b\"@example.org",
      "\"a@b\"@example.org",
      "user@[192.0.2.1]",
      "user@[IPv6:2001:db8::1]",
      "user@xn--bcher-kva.example",
      "user@a-b.example",
  };
  for (const char* a : ok) {
    std::string why;
    EXPECT_TRUE(isValidSmtpAddress(a, &why)) << a << ": " << why;
  }
}

TEST(SmtpAddress, RefusesEverythingElseWithTheReason) {
  struct Case {
    std::string address;
    const char* why;
  };
  const Case cases[] = {
      {"", "the address is empty"},
      {"bob@example.org\r\n", "the address holds a control character"},
      {"bob@exam\tple.org", "the address holds a control character"},
      {"bob@example.org\x7f", "the address holds a control character"},
      {"bob smith@example.org", "the address holds a blank"},
      {"\"bob smith\"@example.org", "the address holds a blank"},
      {"bob@example.org>", "the address holds an angle bracket"},
      {"\"a>b\"@example.org", "the address holds an angle bracket"},
      {"j\xc3\xb6rg@example.org", "the address holds a non-ASCII character, which needs SMTPUTF8"},
      {"bob", "the address has no @ after its local part"},
      {"@example.org", "the local part is empty"},
      {"\"\"@example.org", "the local part is empty"},
      {".bob@example.org", "the local part has a misplaced dot"},
      {"bob.@example.org", "the local part has a misplaced dot"},
      {"bo..b@example.org", "the local part has a misplaced dot"},
      {"bo(b)@example.org", "the local part holds \"(\""},
      {"bo,b@example.org", "the local part holds \",\""},
      {"\"open@example.org", "the quoted local part is not closed"},
      {"\"a\"b@example.org", "the address has no @ after its local part"},
      {"a@b@example.org",
       "the domain holds a character other than letters, digits, hyphens and dots"},
      {std::string(65, 'a') + "@example.org", "the local part is longer than 64 characters"},
      {"bob@", "the domain is empty"},
      {"bob@example..org", "the domain has an empty label"},
      {"bob@example.org.", "the domain has an empty label"},
      {"bob@-example.org", "a label of the domain starts or ends with a hyphen"},
      {"bob@example_org",
       "the domain holds a character other than letters, digits, hyphens and dots"},
      {"bob@" + std::string(64, 'a') + ".org",
       "a label of the domain is longer than 63 characters"},
      {"bob@" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
           "." + std::string(60, 'd') + "." + std::string(60, 'e') + ".org",
       "the address is longer than 254 characters"},
      {"bob@[192.0.2.1", "an address literal without its closing ]"},
      {"bob@[]", "an address literal without its closing ]"},
      {"bob@[a\\b]",
       "an address literal holds a character other than printable ASCII without brackets and "
       "backslashes"},
  };
  for (const Case& c : cases) {
    std::string why;
    // quote() is used in the messages because several of these addresses hold control characters.
    EXPECT_FALSE(isValidSmtpAddress(c.address, &why)) << quote(c.address);
    EXPECT_EQ(why, c.why) << quote(c.address);
  }
}

TEST(SmtpData, LineEndsAreCrLfAndLeadingDotsDoubled) {
  struct Case {
    std::string in, out;
  };
  // A CR LF pair, a lone LF and a lone CR each count as one line end and become CR LF. So
  // "a\r\r\nb" has two ends, the lone CR and then the pair, and gives an empty line between a and
  // b. A dot is doubled only as the first character of a line, and a last line without an end gets
  // one. Empty input stays empty rather than becoming a blank line.
  const Case cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {".", "..\r\n"},
      {"..x", "...x\r\n"},
      {".a\r\n.\r\n", "..a\r\n..\r\n"},
      {"x.y\r\nz.\r\n", "x.y\r\nz.\r\n"},
      {"a\n.b\n", "a\r\n..b\r\n"},
      {"a\r.b", "a\r\n..b\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {"a\r\n\r\n.", "a\r\n\r\n..\r\n"},
      {"\r\n.\r\n", "\r\n..\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {" .x", " .x\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smtpEncodeData(c.in), c.out) << quote(c.in);
  }
}

TEST(SmtpData, TheWireCarriesStuffedLinesAndOneFinalDot) {
  // A CR LF that straddles the client's write pieces (32 KiB of input each) stays one line end.
  const std::string head = "Subject: dots\r\n\r\n.leading\r\n..two\r\n.\r\n";
  // head and longLine together fill offsets 0 to 32766, which puts the CR at 32767, the last byte
  // of the first 32 KiB piece, and the LF at 32768, the first byte of the next. If the pieces were
  // encoded without memory of that CR, the LF would count as a second line end.
  const std::string longLine(32767 - head.size(), 'a');
  const std::string message =
      head + longLine + "\r\n.after the boundary\nbare LF\rbare CR\r\nno line end";
  // Guards the arithmetic above: if head or the line changes and the pair moves off the boundary,
  // the test stops here instead of passing without testing it.
  ASSERT_EQ(message.substr(32767, 2), "\r\n");
  // The peer compares what is on the wire, so the expected lines show the dots already doubled:
  // ".leading" as "..leading", "..two" as "...two" and the lone "." as "..". Only the last "."
  // ends the data.
  ScriptedPeer peer = tlsPeer(kSignedIn + R"(
    C: MAIL FROM:<me@example.org>
    S: 250 Ok
    C: RCPT TO:<to@example.org>
    S: 250 Ok
    C: DATA
    S: 354 go
    C: Subject: dots
    C:
    C: ..leading
    C: ...two
    C: ..
    C: )" + longLine + R"(
    C: ..after the boundary
    C: bare LF
    C: bare CR
    C: no line end
    C: .
    S: 250-2.0.0 Ok
    S: 250 2.0.0 queued as 1
  )");
  auto client = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(client) << client.error().dump();
  ASSERT_TRUE((*client)->authPlain("user", "pw"));
  ASSERT_TRUE((*client)->mailFrom("me@example.org"));
  ASSERT_TRUE((*client)->rcptTo("to@example.org"));
  auto d = (*client)->data(message);
  ASSERT_TRUE(d) << d.error().dump();
  EXPECT_EQ(d->code, 250);
  EXPECT_EQ(d->enhanced, "2.0.0");
  // The enhanced code stood on both lines of the reply. It is reported once, in its own field, and
  // removed from both lines of the text.
  EXPECT_EQ(d->text(), "Ok\nqueued as 1");
  client->reset();
  EXPECT_EQ(peer.finish(), "");
}

// A refusal is a normal answer, so the caller can choose what comes next. Here it abandons the
// transaction with RSET and then leaves properly with QUIT.
TEST(SmtpClient, ARefusedRecipientLeavesTheConnectionUsable) {
  ScriptedPeer peer = tlsPeer(kSignedIn + R"(
    C: MAIL FROM:<me@example.org>
    S: 250 Ok
    C: RCPT TO:<to@example.org>
    S: 250 Ok
    C: RCPT TO:<nobody@example.org>
    S: 550 5.1.1 User unknown
    C: RSET
    S: 250 2.0.0 Ok
    C: QUIT
    S: 221 Bye
  )");
  auto client = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(client) << client.error().dump();
  ASSERT_TRUE((*client)->authPlain("user", "pw"));
  ASSERT_TRUE((*client)->mailFrom("me@example.org"));
  ASSERT_TRUE((*client)->rcptTo("to@example.org"));
  auto r = (*client)->rcptTo("nobody@example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"(refused RCPT "nobody@example.org" 550 5.1.1 "User unknown")");
  EXPECT_TRUE((*client)->isOpen());
  // The client has to drop its own record of the sender and the accepted recipient along with the
  // server. Otherwise the DATA below would go out, and the script does not have it.
  EXPECT_TRUE((*client)->rset());
  // RSET ended the transaction: DATA now would have no recipients.
  auto d = (*client)->data("x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Kind::kInvalid);
  EXPECT_TRUE((*client)->quit());
  EXPECT_FALSE((*client)->isOpen());
  client->reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(SmtpClient, AfterAClosingReplyNothingMoreIsSent) {
  // The peer sends 421 but the script has no "! close", so it is the reply code alone that makes
  // the client treat the connection as closed.
  ScriptedPeer peer = tlsPeer(kSignedIn + "C: MAIL FROM:<me@example.org>\nS: 421 4.7.0 Bye now");
  auto client = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(client) << client.error().dump();
  ASSERT_TRUE((*client)->authPlain("user", "pw"));
  auto m = (*client)->mailFrom("me@example.org");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().dump(), R"(refused MAIL 421 4.7.0 "Bye now")");
  EXPECT_FALSE((*client)->isOpen());
  // The call fails on the client's side without writing anything, which the empty result of
  // finish() below confirms.
  auto r = (*client)->rset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"(broken RSET "the connection is closed")");
  client->reset();
  EXPECT_EQ(peer.finish(), "");
}

// After the final "." the server may have the message; only a reply can say it has not.
TEST(SmtpClient, TheEndOfTheDataWithoutAReplyIsUnconfirmed) {
  struct Case {
    const char* name;
    std::string after;  // what the server does after the "." line
    std::string expected;
  };
  // Once a 250 has come the message counts as sent, so extra bytes behind it do not turn the
  // result into an error as they would after the greeting. "25O" is written with the letter O and
  // so is no reply. A 354 is well formed but says neither yes nor no, so it too leaves the outcome
  // open.
  const Case cases[] = {
      {"accepted", "S: 250 2.0.0 Ok: queued", "sent 250 Ok: queued"},
      {"accepted, then more than asked", "S~ 250 2.0.0 Ok\\r\\n250 extra\\r\\n", "sent 250 Ok"},
      {"closed", "! close",
       R"(unconfirmed end of data "no reply to the end of the data: the peer closed the connection")"},
      {"never answers", "! wait",
       R"(unconfirmed end of data "no reply to the end of the data: timed out waiting to read")"},
      {"garbled", "S: 25O ok",
       R"(unconfirmed end of data "no reply to the end of the data: not a reply: \"25O ok\"")"},
      {"asks for more", "S: 354 again",
       R"(unconfirmed end of data "an unexpected reply 354 \"again\" to the end of the data")"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(acceptedUpToEnd() + c.after);
    SmtpClientOptions o = options(Security::kTls);
    // Bounds the wait in the case that never answers; the peer keeps the connection open there, so
    // only this deadline ends it.
    o.conversationTimeout = 1500ms;
    // After an accepted message converse() goes on to QUIT, which these scripts do not answer. The
    // short limit keeps that from holding up the test, and it is also why the result of finish()
    // is not checked below.
    o.quitTimeout = 100ms;
    EXPECT_EQ(converse(peer, o), c.expected) << c.name;
    peer.finish();
  }
}

TEST(SmtpClient, AConnectionDroppedInTheMiddleOfTheDataIsBroken) {
  // Far more than the socket buffers of both ends hold, so the client is still writing when
  // the peer goes away.
  std::string big = "Subject: big\r\n\r\n";
  const std::string line = std::string(98, 'x') + "\r\n";
  while (big.size() < (24u << 20)) big += line;
  // The peer reads only the first line of the message and then closes.
  ScriptedPeer peer = tlsPeer(kSignedIn + R"(
    C: MAIL FROM:<me@example.org>
    S: 250 Ok
    C: RCPT TO:<to@example.org>
    S: 250 Ok
    C: DATA
    S: 354 go
    C: Subject: big
    ! close
  )");
  Mail m;
  m.to = {"to@example.org"};
  m.data = big;
  auto c = connectTo(peer, options(Security::kTls));
  ASSERT_TRUE(c) << c.error().dump();
  ASSERT_TRUE((*c)->authPlain("user", "pw"));
  ASSERT_TRUE((*c)->mailFrom(m.from));
  ASSERT_TRUE((*c)->rcptTo(m.to[0]));
  auto d = (*c)->data(m.data);
  ASSERT_FALSE(d);
  // Broken and not unconfirmed: the final "." had not been sent, so the server cannot have taken
  // the message as complete. The difference matters to a caller that must decide whether sending
  // again could deliver a message twice.
  EXPECT_EQ(d.error().kind, Kind::kBroken) << d.error().dump();
  EXPECT_EQ(d.error().stage, SmtpStage::kData) << d.error().dump();
  // Only the start of the text is fixed, since the cause behind it depends on how the closed
  // connection shows up in the write.
  EXPECT_EQ(d.error().text.rfind("writing the message: ", 0), 0u) << d.error().dump();
  EXPECT_FALSE((*c)->isOpen());
  c->reset();
  peer.finish();
}

TEST(SmtpClient, AServerThatNeverAnswersIsLeftAtTheDeadline) {
  ScriptedPeer peer = tlsPeer("! wait");
  SmtpClientOptions o = options(Security::kTls);
  // The TLS handshake succeeds and the silence begins at the greeting. With the dial time-out left
  // at 2 s, ending in under 2 s shows that the shorter conversation limit applied.
  o.conversationTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto c = connectTo(peer, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().dump(), R"(broken greeting "timed out waiting to read")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  peer.finish();
}

// STARTTLS asked of a port that speaks TLS from the first byte: each side waits for the other
// to begin. The dial time-out covers the greeting, so the wait ends there.
TEST(SmtpClient, AGreetingThatNeverComesEndsAtTheDialTimeOut) {
  ScriptedPeer peer = tlsPeer("! wait");
  SmtpClientOptions o = options(Security::kStartTls);
  o.dialTimeout = 300ms;
  // Set far above the 3 s allowed below, so that only the dial time-out can end the wait in time.
  o.conversationTimeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto c = connectTo(peer, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().dump(), R"(broken greeting "timed out waiting to read")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  peer.finish();
}

// Every reply comes in time for its own command, but together they outlast the conversation.
TEST(SmtpClient, ATricklingServerHitsTheConversationDeadline) {
  // Five pauses of 300 ms make 1500 ms, against a limit of 1000 ms. The replies to the greeting,
  // EHLO and AUTH are due at about 300, 600 and 900 ms, and the one to MAIL at about 1200 ms, too
  // late. A time limit that began anew with each command would never run out here.
  ScriptedPeer peer = tlsPeer(R"(
    ! sleep 300
    S: 220 hi
    C: EHLO localhost
    ! sleep 300
    S: 250-mx
    S: 250 AUTH PLAIN
    C: AUTH PLAIN AHVzZXIAcHc=
    ! sleep 300
    S: 235 ok
    C: MAIL FROM:<me@example.org>
    ! sleep 300
    S: 250 ok
    C: RCPT TO:<to@example.org>
    ! sleep 300
    S: 250 ok
  )");
  SmtpClientOptions o = options(Security::kTls);
  o.conversationTimeout = 1000ms;
  Mail m;
  m.to = {"to@example.org"};
  const auto start = std::chrono::steady_clock::now();
  const std::string got = converse(peer, o, m);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(got.find("broken "), std::string::npos) << got;
  EXPECT_NE(got.find("\"timed out waiting to read\""), std::string::npos) << got;
  // The exact stage depends on timing, so the test only rules out the greeting, which comes well
  // within the limit.
  EXPECT_EQ(got.find("greeting"), std::string::npos) << got;
  // The lower bound shows that the client used its time and did not give up early; the upper one
  // shows that the deadline was not extended by the replies that did arrive.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  peer.finish();
}

TEST(SmtpClient, AServerThatNeverAnswersQuitIsLeftSoon) {
  ScriptedPeer peer = tlsPeer(kHello + "C: QUIT\n! wait");
  SmtpClientOptions o = options(Security::kTls);
  // QUIT has a limit of its own. The conversation limit from options() is 5 s, so returning within
  // 1 s shows that this one was used.
  o.quitTimeout = 200ms;
  auto c = connectTo(peer, o);
  ASSERT_TRUE(c) << c.error().dump();
  const auto start = std::chrono::steady_clock::now();
  auto q = (*c)->quit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().dump(), R"(broken QUIT "timed out waiting to read")");
  // The connection is given up even though QUIT failed, so a caller need not clean up after a
  // server that does not say goodbye.
  EXPECT_FALSE((*c)->isOpen());
  c->reset();
  peer.finish();
}

TEST(SmtpClientOptions, DefaultsBoundTheDialAndTheConversation) {
  // Built directly and not through options(), which replaces both time-outs.
  const SmtpClientOptions o;
  EXPECT_EQ(o.dialTimeout, 30s);
  EXPECT_EQ(o.conversationTimeout, 60s);
  EXPECT_EQ(o.heloName, "localhost");
}

TEST(SmtpClientOptions, AnEhloNameThatIsNoDomainIsRefusedBeforeDialling) {
  // A CR LF in the name would end the EHLO line and start a second command, inside an address
  // literal as much as in a plain name. The empty name and the one with a blank are refused as
  // well.
  for (const char* name : {"", "bad name", "host\r\nMAIL FROM:<x@y>", "[1.2.3.4\r\n]"}) {
    SmtpClientOptions o = options(Security::kTls);
    o.heloName = name;
    // Port 1: nothing is dialled, so nothing needs to listen.
    auto c = SmtpClient::connect("127.0.0.1", 1, o);
    ASSERT_FALSE(c) << quote(name);
    // A dial to the closed port would fail with kConnect, so kInvalid at the EHLO stage shows that
    // the name was checked first.
    EXPECT_EQ(c.error().kind, Kind::kInvalid) << quote(name) << ": " << c.error().dump();
    EXPECT_EQ(c.error().stage, SmtpStage::kEhlo) << quote(name);
  }
}

}  // namespace
}  // namespace mail
