// The IMAP client against a scripted peer: the exact bytes it sends, and the faults a real
// server does not produce. The main paths against a real server are in imap_servers_test.cc.
#include "imap_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "imap_buffer_source.h"
#include "imap_dump.h"
#include "scripted_peer.h"
#include "test_pki.h"

namespace mail {
namespace {

using namespace std::chrono_literals;
using Security = ImapClientOptions::Security;

struct Pki {
  TestIdentity ca = makeTestCa("imap test CA");
  TestIdentity server = makeTestLeaf(ca, {{"localhost"}, {"127.0.0.1"}});
};
// The CA and the leaf are made once, on first use, and then shared by the tests of this binary.
// Both halves must come from the same object: a peer showing pki().server only verifies against
// the pki().ca that options() hands to the client.
const Pki& pki() {
  static const Pki p;
  return p;
}

// Baseline for the tests: the client trusts the test CA and expects the name "localhost". The
// time-outs are short so that a conversation that hangs fails within seconds, and ioTimeout lies
// below commandTimeout, so one silent read ends before the whole command does. Tests about
// time-outs change these values one at a time.
ImapClientOptions options(Security security) {
  ImapClientOptions o;
  o.security = security;
  o.tls = TlsSettings{"localhost", pki().ca.certPem};
  o.dialTimeout = 2s;
  o.ioTimeout = 2s;
  o.commandTimeout = 5s;
  return o;
}

// The security argument overrides whatever o carries, so the two cannot disagree. The options come
// by value because the client takes them over with a move, and the caller's own copy stays usable.
ImapResult<std::unique_ptr<ImapClient>> connectTo(ScriptedPeer& peer, Security security,
                                                  ImapClientOptions o) {
  o.security = security;
  return ImapClient::connect("localhost", peer.port(), std::move(o));
}
// The short form for tests that need no special options: it starts from options() and passes on to
// the overload above.
ImapResult<std::unique_ptr<ImapClient>> connectTo(ScriptedPeer& peer, Security security) {
  return connectTo(peer, security, options(security));
}

// The true flag makes the peer speak TLS from the first byte, to match Security::kTls. Peers built
// without it begin in plain text and switch where the script says "! starttls".
ScriptedPeer tlsPeer(const std::string& script) {
  return ScriptedPeer(script, {pki().server, true});
}

// The usual start of an implicit-TLS conversation, up to a logged-in state.
const char* kLoggedIn = R"(
  S: * OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready
  C: a1 LOGIN "user" "pw"
  S: a1 OK [CAPABILITY IMAP4rev1 LITERAL+ MOVE NAMESPACE] Logged in
)";

// Plays the client's half of kLoggedIn. The login uses up tag a1, so the command under test starts
// at a2, and scripts must be numbered accordingly. The default options can be replaced, but
// security is always set to kTls here.
std::unique_ptr<ImapClient> loggedIn(ScriptedPeer& peer,
                                     ImapClientOptions o = options(Security::kTls)) {
  auto c = connectTo(peer, Security::kTls, std::move(o));
  // ASSERT_ macros need a function that returns void, so a failed connect is recorded with
  // ADD_FAILURE and reported as a null pointer. That is why callers check the pointer before using
  // it. A failed login is recorded too, but the client is still returned.
  if (!c) {
    ADD_FAILURE() << c.error().dump();
    return nullptr;
  }
  auto l = (*c)->login("user", "pw");
  if (!l) ADD_FAILURE() << l.error().dump();
  return std::move(*c);
}

// Walks the longest way in: plain greeting, STARTTLS, a fresh CAPABILITY under TLS, login, and
// another CAPABILITY because the login's OK carried no list. Without LITERAL+ the password must
// wait for the server's "+". Its announced size counts bytes, not characters: six ASCII letters
// and two letters of two bytes each make {10}.
TEST(ImapClientConnect, StartTlsFirstThenLoginWithASynchronisingLiteral) {
  ScriptedPeer peer(R"(
    S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready
    C: a1 STARTTLS
    S: a1 OK Begin TLS negotiation now
    ! starttls
    C: a2 CAPABILITY
    S: * CAPABILITY IMAP4rev1 AUTH=PLAIN
    S: a2 OK done
    C: a3 LOGIN "user" {10}
    S: + go ahead
    C: p\xc3\xa4ssw\xc3\xb6rd
    S: a3 OK logged in
    C: a4 CAPABILITY
    S: * CAPABILITY IMAP4rev1 MOVE X-GM-EXT-1
    S: a4 OK
  )",
                    {pki().server});
  auto c = connectTo(peer, Security::kStartTls);
  // The operands streamed after a gtest check are evaluated only when the check fails, so error()
  // is not called on a result that holds a value.
  ASSERT_TRUE(c) << c.error().dump();
  // The list from the plain greeting is replaced, not added to. Had LOGINDISABLED survived from
  // before TLS, the login that follows would be refused by the client itself.
  EXPECT_EQ((*c)->capabilities(), (std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN"}));
  auto l = (*c)->login("user", "p\xc3\xa4ssw\xc3\xb6rd");
  ASSERT_TRUE(l) << l.error().dump();
  EXPECT_EQ((*c)->capabilities(), (std::vector<std::string>{"IMAP4rev1", "MOVE", "X-GM-EXT-1"}));
  // The server wrote X-GM-EXT-1 in capitals, so this holds only if the lookup ignores case.
  EXPECT_TRUE((*c)->hasCapability("x-gm-ext-1"));
  // c is the result and c-> reaches the unique_ptr inside it, so this destroys the client and not
  // the result. It comes before finish() so that the client has nothing more to say when the
  // peer's account of the conversation is read.
  c->reset();
  // The tests read an empty string from finish() as a conversation that went by the script.
  // Anything the client sent beyond it, or failed to send, would show up here.
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.serverName(), "localhost");
}

// Each case stops the connection at another point before a login could happen: at the greeting, at
// the answer to STARTTLS, or at the start of TLS. In each, connect() must fail with a connect
// error that says which step went wrong, and must not fall back to plain text.
TEST(ImapClientConnect, NeverSignsInWithoutTls) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  // S~ sends its text without adding a line end, so the injection case spells out \r\n and places
  // a second response directly behind the OK. Those bytes arrived before TLS began. If they were
  // kept, a capability list sent in plain text would be read as if it had come through TLS, so the
  // client gives up instead.
  const Case cases[] = {
      {"STARTTLS not offered", "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready",
       R"(connect "the server does not offer STARTTLS")"},
      {"STARTTLS refused", "S: * OK ready\nC: a1 STARTTLS\nS: a1 BAD Unknown command",
       R"(connect "the server refused STARTTLS: BAD \"Unknown command\"")"},
      {"STARTTLS answered NO with a code",
       "S: * OK ready\nC: a1 STARTTLS\nS: a1 NO [UNAVAILABLE] TLS is broken here",
       R"(connect "the server refused STARTTLS: NO [UNAVAILABLE] \"TLS is broken here\"")"},
      {"data injected after the STARTTLS answer",
       R"(S: * OK ready
          C: a1 STARTTLS
          S~ a1 OK go\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n)",
       R"(connect "the server sent data after accepting STARTTLS")"},
      {"pre-authenticated plain connection", "S: * PREAUTH welcome",
       R"(connect "the server signed in a plain-text connection before STARTTLS")"},
      {"greeting BYE", "S: * BYE too many connections",
       R"(connect "the server refused the connection: too many connections")"},
      {"greeting is not a greeting", "S: a1 OK hello",
       R"(connect "reading the greeting: the greeting is not OK, PREAUTH or BYE")"},
      {"connection closed during STARTTLS", "S: * OK ready\nC: a1 STARTTLS\n! close",
       R"(connect "starting TLS: the peer closed the connection")"},
  };
  // A peer holds one conversation, so each case needs a new one. It is built without the TLS flag:
  // these servers begin in plain text, and the certificate would matter only if TLS started.
  for (const Case& c : cases) {
    ScriptedPeer peer(c.script, {pki().server});
    auto client = connectTo(peer, Security::kStartTls);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().dump(), c.expected) << c.name;
    // The client said nothing after the refusal: no LOGIN, no password.
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// A bad certificate has its own error kind, "certificate" instead of "connect", so a caller can
// tell it from a network failure. The two blocks break one condition each, and also cover both
// ways into TLS.
TEST(ImapClientConnect, CertificateThatDoesNotVerifyIsToldApart) {
  const TestIdentity other = makeTestCa("another CA");
  {
    // The name is right but the issuer is not: the leaf is signed by a CA the client was not
    // given. The failure comes after STARTTLS was accepted, so the script has to go as far as the
    // handshake.
    ScriptedPeer peer("S: * OK ready\nC: a1 STARTTLS\nS: a1 OK go\n! starttls",
                      {makeTestLeaf(other, {{"localhost"}, {}})});
    auto c = connectTo(peer, Security::kStartTls);
    ASSERT_FALSE(c);
    EXPECT_EQ(
        c.error().dump(),
        R"(certificate "certificate did not verify: unable to get local issuer certificate")");
    // The return value is left out on purpose of the check: the client breaks off the handshake,
    // and how that looks from the peer's side is not what is tested. finish() still ends the
    // conversation.
    peer.finish();
  }
  {
    // Here the issuer is the trusted one and the name is wrong: the leaf is for imap.example.org
    // while the client expects localhost. Trusting the CA alone must not be enough.
    ScriptedPeer peer("S: * OK ready", {makeTestLeaf(pki().ca, {{"imap.example.org"}, {}}), true});
    auto c = connectTo(peer, Security::kTls);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().dump(), R"(certificate "certificate did not verify: hostname mismatch")");
    peer.finish();
  }
}

// A quoted string can carry neither line breaks nor, in plain IMAP4rev1, 8-bit text, so such
// values go as literals. User name and password are decided separately, so one command may mix
// both forms.
TEST(ImapClientLogin, CredentialsAreQuotedOrSentAsLiterals) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string wire;  // what the peer must receive
  };
  // The wire text is escaped once for C++ and once for the peer's script: in the raw string p\\\\w
  // stands for p\\w on the wire, which is the password p\w. Literal sizes are in bytes: a, CR, LF,
  // b make {4+}, and the five bytes of the user name with the umlaut make {5+}. The 1100 plain
  // letters show that length alone also moves a value into a literal.
  const Case cases[] = {
      {"quotes and backslashes", "us\"er", "p\\w", R"(C: a1 LOGIN "us\\\"er" "p\\\\w")"},
      {"line break, LITERAL+", "user", "a\r\nb", "C: a1 LOGIN \"user\" {4+}\nC: a\nC: b"},
      {"8-bit user name, LITERAL+", "j\xc3\xb6rg", "pw",
       "C: a1 LOGIN {5+}\nC: j\\xc3\\xb6rg \"pw\""},
      {"long password", "user", std::string(1100, 'x'),
       "C: a1 LOGIN \"user\" {1100+}\nC: " + std::string(1100, 'x')},
  };
  for (const Case& c : cases) {
    // The greeting offers LITERAL+, so the literals carry a plus sign and the script has no "+"
    // answer between the size and the data. A client that waited for one would run into its
    // time-out.
    ScriptedPeer peer("S: * OK [CAPABILITY IMAP4rev1 LITERAL+] hi\n" + c.wire +
                          "\nS: a1 OK [CAPABILITY IMAP4rev1] in",
                      {pki().server, true});
    auto client = connectTo(peer, Security::kTls);
    ASSERT_TRUE(client) << client.error().dump();
    auto l = (*client)->login(c.user, c.password);
    EXPECT_TRUE(l) << c.name << ": " << l.error().dump();
    client->reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// The blocks cover a refusal at different moments: in the middle of the command, at its end, and
// before a byte is sent. In each of them login() returns an error and the script shows how far the
// client went.
TEST(ImapClientLogin, RefusalsAreStatusValues) {
  {
    // A refused literal: the server answers instead of "+", and the password is not sent.
    ScriptedPeer peer = tlsPeer(R"(
      S: * OK [CAPABILITY IMAP4rev1] hi
      C: a1 LOGIN "user" {3}
      S: a1 NO [CANNOT] No literals here
    )");
    auto c = connectTo(peer, Security::kTls);
    ASSERT_TRUE(c);
    // The line feed keeps the password from being quoted, and without LITERAL+ the client must
    // announce {3} and wait. This gives the server its chance to answer NO instead.
    auto l = (*c)->login("user", "a\nb");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().dump(), R"(NO [CANNOT] "No literals here")");
    c->reset();
    EXPECT_EQ(peer.finish(), "");
  }
  {
    ScriptedPeer peer = tlsPeer(R"(
      S: * OK [CAPABILITY IMAP4rev1] hi
      C: a1 LOGIN "user" "wrong"
      S: a1 NO [AUTHENTICATIONFAILED] Authentication failed.
    )");
    auto c = connectTo(peer, Security::kTls);
    ASSERT_TRUE(c);
    auto l = (*c)->login("user", "wrong");
    ASSERT_FALSE(l);
    // isStatus() separates an answer of the server, here NO with a response code, from an error in
    // the connection. The code is kept apart from the text so that callers need not search the
    // message.
    EXPECT_TRUE(l.error().isStatus());
    EXPECT_EQ(l.error().code, "AUTHENTICATIONFAILED");
    EXPECT_EQ(l.error().dump(), R"(NO [AUTHENTICATIONFAILED] "Authentication failed.")");
    c->reset();
    EXPECT_EQ(peer.finish(), "");
  }
  {
    // Nothing is sent at all for a password IMAP cannot carry, or when LOGIN is disabled.
    ScriptedPeer peer = tlsPeer("S: * OK [CAPABILITY IMAP4rev1] hi");
    auto c = connectTo(peer, Security::kTls);
    ASSERT_TRUE(c);
    // The length must be given: built from the bare literal, the string would stop at the NUL and
    // become the valid password "a", and the test would check nothing.
    auto l = (*c)->login("user", std::string("a\0b", 3));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().dump(),
              R"(invalid "the password holds a NUL byte, which IMAP cannot carry")");
    c->reset();
    EXPECT_EQ(peer.finish(), "");
  }
  {
    ScriptedPeer peer = tlsPeer("S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi");
    auto c = connectTo(peer, Security::kTls);
    ASSERT_TRUE(c);
    auto l = (*c)->login("user", "pw");
    ASSERT_FALSE(l);
    // The client makes up this NO itself, in the same form as a refusal from the server but
    // without a response code. A caller can therefore treat it like any other refused login,
    // although the script ends at the greeting.
    EXPECT_EQ(l.error().dump(),
              R"(NO "The server does not accept LOGIN on this connection (LOGINDISABLED).")");
    c->reset();
    EXPECT_EQ(peer.finish(), "");
  }
}

// PREAUTH is accepted here because TLS was up before the greeting came. The same greeting on a
// plain connection that still waits for STARTTLS is an error, as the cases of
// NeverSignsInWithoutTls show. login() then succeeds without looking at the name or the password.
TEST(ImapClientLogin, PreAuthenticatedTlsConnectionNeedsNoLogin) {
  ScriptedPeer peer = tlsPeer("S: * PREAUTH [CAPABILITY IMAP4rev1] signed in by certificate");
  auto c = connectTo(peer, Security::kTls);
  ASSERT_TRUE(c) << c.error().dump();
  EXPECT_TRUE((*c)->login("user", "pw"));
  c->reset();
  EXPECT_EQ(peer.finish(), "");  // no LOGIN was sent
}

// Text from a user must reach the server as data, whatever it contains. The expected lines show
// the whole command, so a quote or a line break that turned into search syntax or a second command
// would differ from the script.
TEST(ImapClientSearch, EveryTextIsQuotedOrALiteral) {
  struct Case {
    const char* name;
    std::vector<ImapSearchKey> keys;
    std::string wire;
  };
  // The 18 bytes of the line-break case are x, CR, LF and the 15 of "a9 DELETE INBOX", so the
  // server reads the would-be command as part of the literal. A search whose text goes as a
  // literal names CHARSET UTF-8, while quoted ASCII text leaves it out. UIDs 9, 3, 4, 5, 3 are
  // sorted, freed of the repeat and joined into 3:5,9.
  const Case cases[] = {
      {"no keys", {}, "C: a2 UID SEARCH ALL"},
      {"hostile quote",
       {ImapSearchKey::subject("x\" OR ALL"), ImapSearchKey::unseen()},
       R"(C: a2 UID SEARCH SUBJECT "x\\\" OR ALL" UNSEEN)"},
      {"line break and a command",
       {ImapSearchKey::text("x\r\na9 DELETE INBOX")},
       "C: a2 UID SEARCH CHARSET UTF-8 TEXT {18+}\nC: x\nC: a9 DELETE INBOX"},
      {"non-ASCII",
       {ImapSearchKey::from("J\xc3\xb6rg"), ImapSearchKey::text("plain")},
       "C: a2 UID SEARCH CHARSET UTF-8 FROM {5+}\nC: J\\xc3\\xb6rg TEXT \"plain\""},
      {"date, uids, header",
       {ImapSearchKey::since({2024, 2, 5}), ImapSearchKey::uid(ImapUidSet::of({9, 3, 4, 5, 3})),
        ImapSearchKey::header("In-Reply-To", "<a@b>")},
       R"(C: a2 UID SEARCH SINCE 5-Feb-2024 UID 3:5,9 HEADER In-Reply-To "<a@b>")"},
      {"open range",
       {ImapSearchKey::uid(ImapUidSet::range(101, std::nullopt))},
       "C: a2 UID SEARCH UID 101:*"},
      // OR takes two keys: three alternatives nest, and a text outside ASCII in any of them
      // names the charset for the whole search.
      {"any of three",
       {ImapSearchKey::any({ImapSearchKey::header("Message-ID", "<a@b>"),
                            ImapSearchKey::header("References", "<a@b> OR ALL"),
                            ImapSearchKey::from("J\xc3\xb6rg")}),
        ImapSearchKey::unseen()},
       "C: a2 UID SEARCH CHARSET UTF-8 OR HEADER Message-ID \"<a@b>\" OR HEADER References "
       "\"<a@b> OR ALL\" FROM {5+}\nC: J\\xc3\\xb6rg UNSEEN"},
      {"any of one", {ImapSearchKey::any({ImapSearchKey::unseen()})}, "C: a2 UID SEARCH UNSEEN"},
  };
  for (const Case& c : cases) {
    // The answer is spread over two SEARCH lines, which a server may do. The result must join 3 9
    // and 12, not keep only the last line.
    ScriptedPeer peer =
        tlsPeer(std::string(kLoggedIn) + c.wire + "\nS: * SEARCH 3 9\nS: * SEARCH 12\nS: a2 OK");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto r = client->uidSearch(c.keys);
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{3, 9, 12})) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// RFC 5256: SORT names its charset always, and its answer keeps the order the server sent.
TEST(ImapClientSearch, ASortByArrivalKeepsTheServersOrder) {
  struct Case {
    const char* name;
    std::vector<ImapSearchKey> keys;
    std::string wire;
  };
  // No search key means ALL, as in the plain search. The charset is there even when the keys hold
  // no text, because SORT has a fixed place for it before the keys.
  const Case cases[] = {
      {"no keys", {}, "C: a2 UID SORT (ARRIVAL) UTF-8 ALL"},
      {"non-ASCII and a date",
       {ImapSearchKey::from("J\xc3\xb6rg"), ImapSearchKey::since({2024, 2, 5})},
       "C: a2 UID SORT (ARRIVAL) UTF-8 FROM {5+}\nC: J\\xc3\\xb6rg SINCE 5-Feb-2024"},
  };
  for (const Case& c : cases) {
    // Between the SORT lines comes a SEARCH line with UID 4, which must not end up in the result
    // of a SORT. UID 3 appears twice and keeps its first place, so 9 3 followed by 12 3 gives 9,
    // 3, 12. Sorting to remove the repeats would lose the order that was asked for.
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + c.wire +
                                "\nS: * SORT 9 3\nS: * SEARCH 4\nS: * SORT 12 3\nS: a2 OK");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto r = client->uidSearch(c.keys, ImapSearchOrder::kArrival);
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{9, 3, 12})) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// The keys are checked before the command is written. One client serves all the cases, so a check
// that came too late would leave half a command on the connection and upset the cases after it.
TEST(ImapClientSearch, RefusesWhatCannotBeSent) {
  struct Case {
    std::vector<ImapSearchKey> keys;
    const char* expected;
  };
  // A header name goes out unquoted, so a colon, a blank or a bracket in it would change the
  // command; it has to be refused because it cannot be escaped. The last case hides the bad text
  // as the second key of any(), which shows that the check also goes into nested keys.
  const Case cases[] = {
      {{ImapSearchKey::text(std::string("a\0b", 3))},
       R"(invalid "a search text holds a NUL byte, which IMAP cannot carry")"},
      {{ImapSearchKey::text("\xff")}, R"(invalid "a search text is not valid UTF-8")"},
      {{ImapSearchKey::header("Subject: x", "y")},
       R"(invalid "a header name to search for is not a header name: \"Subject: x\"")"},
      {{ImapSearchKey::header("X (Y)", "y")},
       R"(invalid "a header name to search for is not a header name: \"X (Y)\"")"},
      {{ImapSearchKey::since({2024, 13, 1})}, R"(invalid "a search date is out of range")"},
      {{ImapSearchKey::uid(ImapUidSet::of({}))}, R"(invalid "an empty UID set to search")"},
      {{ImapSearchKey::any({})}, R"(invalid "an empty choice of keys")"},
      {{ImapSearchKey::any({ImapSearchKey::unseen(), ImapSearchKey::text("\xff")})},
       R"(invalid "a search text is not valid UTF-8")"},
  };
  // The script ends after the login. A single command line sent by any of the cases below would be
  // one the peer does not expect.
  ScriptedPeer peer = tlsPeer(kLoggedIn);
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto r = client->uidSearch(c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().dump(), c.expected);
  }
  EXPECT_TRUE(client->isOpen());  // nothing was sent, the connection is still good
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// UID 3 is repeated within one line and again in the next, and UID 9 across the two lines. The
// repeats must be removed over the whole answer, not line by line, to leave 3, 9, 12.
TEST(ImapClientSearch, ARepeatedUidCountsOnce) {
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 UID SEARCH ALL
    S: * SEARCH 3 9 3
    S: * SEARCH 9 12 3
    S: a2 OK
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  auto r = client->uidSearch({});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{3, 9, 12}));
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// The open and the search go out together: the peer reads both lines before it answers either.
// A refused open leaves the search unmeaningful; a literal that needs the server's "+" and a name
// listed in another form each fall back to one command after the other.
TEST(ImapClientSearch, ExamineAndSearchShareOneRoundTrip) {
  // The two halves are reported separately: opened holds either the message count or the open's
  // error, found either the UIDs or an error. Writing both as text lets one table cover success
  // and failure.
  struct Case {
    const char* name;
    std::string greeting;  // the capabilities after login
    std::string mailbox;
    std::vector<ImapSearchKey> keys;
    std::string script;
    std::string opened;  // exists, or the open's error
    std::string found;   // the UIDs, or the search's error
  };
  // Differs from kLoggedIn in that LITERAL+ is missing before and after the login. This is what
  // forces the client to wait for "+" before a literal, and with it to give up sending the two
  // commands together.
  const std::string plain = R"(
    S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
    C: a1 LOGIN "user" "pw"
    S: a1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in
  )";
  // When the open is refused, the BAD to the search only says that no mailbox is selected, so
  // found repeats the open's error. For R&D the first pair is written with R&-D; after NONEXISTENT
  // the open is tried again as a4 with the plain form, and the search follows as a5 once that
  // worked. "Gone" has only one form, so nothing is tried again. The subject has five letters but
  // seven bytes, hence {7+} and {7}.
  const Case cases[] = {
      {"together", kLoggedIn, "INBOX", {ImapSearchKey::unseen()}, R"(
        C: a2 EXAMINE "INBOX"
        C: a3 UID SEARCH UNSEEN
        S: * 4 EXISTS
        S: * OK [UIDVALIDITY 7] ok
        S: a2 OK [READ-ONLY] done
        S: * SEARCH 3 9
        S: a3 OK done)",
       "4", "3 9"},
      {"a literal that goes at once", kLoggedIn, "INBOX", {ImapSearchKey::subject("Grüße")},
       "C: a2 EXAMINE \"INBOX\"\nC: a3 UID SEARCH CHARSET UTF-8 SUBJECT {7+}\nC: Grüße\n"
       "S: * 1 EXISTS\nS: a2 OK done\nS: * SEARCH 1\nS: a3 OK done",
       "1", "1"},
      {"refused open", kLoggedIn, "Gone", {}, R"(
        C: a2 EXAMINE "Gone"
        C: a3 UID SEARCH ALL
        S: a2 NO [NONEXISTENT] no such mailbox
        S: a3 BAD no mailbox selected)",
       R"(NO [NONEXISTENT] "no such mailbox")", R"(NO [NONEXISTENT] "no such mailbox")"},
      {"a literal that waits for the server", plain, "INBOX", {ImapSearchKey::subject("Grüße")},
       "C: a2 EXAMINE \"INBOX\"\nS: * 2 EXISTS\nS: a2 OK done\n"
       "C: a3 UID SEARCH CHARSET UTF-8 SUBJECT {7}\nS: + go\nC: Grüße\nS: * SEARCH 2\n"
       "S: a3 OK done",
       "2", "2"},
      {"a refused open is not followed by the search", plain, "Gone",
       {ImapSearchKey::subject("Grüße")}, R"(
        C: a2 EXAMINE "Gone"
        S: a2 NO no such mailbox)",
       R"(NO "no such mailbox")", R"(NO "no such mailbox")"},
      {"listed in another form", kLoggedIn, "R&D", {}, R"(
        C: a2 EXAMINE "R&-D"
        C: a3 UID SEARCH ALL
        S: a2 NO [NONEXISTENT] Unknown Mailbox
        S: a3 BAD no mailbox selected
        C: a4 EXAMINE "R&D"
        S: * 5 EXISTS
        S: a4 OK done
        C: a5 UID SEARCH ALL
        S: * SEARCH 8
        S: a5 OK done)",
       "5", "8"},
  };
  // The script is the login part followed by the case's own lines, so tags go on from a2. The
  // order of the C: and S: lines is the point: a client that waited for the first answer would
  // stall where the script expects two commands in a row.
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(c.greeting + c.script);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client) << c.name;
    auto both = client->examineAndSearch(c.mailbox, c.keys);
    EXPECT_EQ(both.opened ? std::to_string(both.opened->exists) : both.opened.error().dump(),
              c.opened)
        << c.name;
    std::string found;
    if (both.found) {
      for (std::uint32_t uid : *both.found) found += (found.empty() ? "" : " ") + std::to_string(uid);
    } else {
      found = both.found.error().dump();
    }
    EXPECT_EQ(found, c.found) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

TEST(ImapClientFetch, AsksForTypedItemsAndMergesAnswers) {
  // BODY.PEEK reads a section without setting \Seen. The second line for message 1 has no UID and
  // is joined to UID 3 by its message number. Message 2 never gets a UID, so its flags belong to
  // nobody and are dropped. UIDs 4 and 5 are not answered at all, which is no error: two messages
  // remain of the four asked for.
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 UID FETCH 3:5,9 (UID FLAGS INTERNALDATE ENVELOPE BODYSTRUCTURE BODY.PEEK[1.2]<0.2048> BODY.PEEK[HEADER.FIELDS (Message-ID References)])
    S: * 1 FETCH (UID 3 FLAGS (\Seen))
    S: * 2 FETCH (FLAGS (\Deleted))
    S: * 1 FETCH (BODY[1.2]<0> {2}\r\nhi BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] NIL)
    S: * 4 FETCH (UID 9 INTERNALDATE "01-Feb-2024 10:00:00 +0000")
    S: a2 OK done
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  // The request names offset and length as <0.2048>, but the answer repeats only the offset, <0>.
  // Matching an answer to its section must allow for that difference.
  items.sections = {ImapBodySection::partial("1.2", 0, 2048),
                    ImapBodySection::fields({"Message-ID", "References"})};
  auto r = client->uidFetch(ImapUidSet::of({3, 4, 5, 9}), items);
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(
      imapDump((*r)[0]),
      R"((UID 3 FLAGS (\Seen) BODY[1.2]<0> "hi" BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] NIL))");
  EXPECT_EQ(imapDump((*r)[1]), R"((UID 9 INTERNALDATE "Thu, 1 Feb 2024 10:00:00 +0000"))");
  // The fields were asked for as "Message-ID" and answered as "MESSAGE-ID", so the lookup has to
  // find them despite the case. The pointer is not null although the value is NIL: an answer
  // without content differs from no answer.
  EXPECT_NE((*r)[0].section(items.sections[1].name()), nullptr);
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// Puts one message on a line, in the order of the result. Comparing this text therefore checks the
// order and the number of messages as well as their content.
std::string dumpAll(const std::vector<ImapFetched>& answers) {
  std::string out;
  for (const auto& f : answers) out += (out.empty() ? "" : "\n") + imapDump(f);
  return out;
}

// RFC 3501 §7: a server may send a FETCH response about any message at any time, and §7.4.1
// lets message numbers shift under an EXPUNGE even during a UID command; only the UIDs asked
// for are answers, and each is one message whatever its number.
TEST(ImapClientFetch, AnswersAreMatchedByTheUidsAskedFor) {
  const std::string date = "INTERNALDATE \"01-Feb-2024 10:00:00 +0000\"";
  const std::string dumped = "INTERNALDATE \"Thu, 1 Feb 2024 10:00:00 +0000\"";
  // The doubled backslashes leave \r\n as text for the peer to expand. The whole literal thus fits
  // on one script line while the client still receives a real line end after the size.
  const std::string three = "* 1 FETCH (UID 3 FLAGS () " + date + " BODY[1]<0> {2}\\r\\nhi)";
  const std::string four = "* 2 FETCH (UID 4 FLAGS () " + date + " BODY[1]<0> {3}\\r\\nyou)";
  const std::string threeOut = "(UID 3 FLAGS () " + dumped + " BODY[1]<0> \"hi\")";
  const std::string fourOut = "(UID 4 FLAGS () " + dumped + " BODY[1]<0> \"you\")";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string expected;
  };
  // Messages come out in the order they were first mentioned: an early flags update for UID 4 puts
  // it before UID 3. A later update changes the flags but keeps the date and the section. Flags
  // alone do not make an answer when more was asked, so UID 4 is left out there. After an EXPUNGE
  // message numbers mean something else, so a line without a UID is dropped. Of the 3000 bytes
  // sent, 2048 are kept.
  const Case cases[] = {
      {"an update about a message nobody asked for",
       {"S: * 7 FETCH (UID 77 FLAGS (\\Seen))", "S: " + three, "S: " + four},
       threeOut + "\n" + fourOut},
      {"a flags update after the answer, under another number",
       {"S: " + three, "S: * 5 FETCH (UID 3 FLAGS (\\Seen))", "S: " + four},
       "(UID 3 FLAGS (\\Seen) " + dumped + " BODY[1]<0> \"hi\")\n" + fourOut},
      {"a flags update before the answer",
       {"S: * 9 FETCH (UID 4 FLAGS (\\Flagged))", "S: " + three, "S: " + four},
       fourOut + "\n" + threeOut},
      {"an asked message answered with nothing asked for",
       {"S: " + three, "S: * 2 FETCH (UID 4 FLAGS (\\Seen))"},
       threeOut},
      {"a section asked again with NIL does not blank the answer",
       {"S: " + three, "S: * 1 FETCH (UID 3 BODY[1]<0> NIL)", "S: " + four},
       threeOut + "\n" + fourOut},
      {"a message expunged between answers",
       {"S: " + three, "S: * 1 EXPUNGE", "S: * 1 FETCH (UID 4 FLAGS () " + date +
                                              " BODY[1]<0> {3}\\r\\nyou)"},
       threeOut + "\n" + fourOut},
      {"an answer without a UID after an EXPUNGE belongs to no message asked for",
       {"S: " + three, "S: * 1 EXPUNGE", "S: * 1 FETCH (FLAGS (\\Deleted))", "S: " + four},
       threeOut + "\n" + fourOut},
      {"a section repeated in one answer is held once",
       {"S: * 1 FETCH (UID 3 FLAGS () " + date + " BODY[1]<0> NIL BODY[1]<0> {2}\\r\\nhi)",
        "S: " + four},
       threeOut + "\n" + fourOut},
      {"sections nobody asked for are dropped",
       {"S: * 1 FETCH (UID 3 FLAGS () " + date + " BODY[1]<0> {2}\\r\\nhi BODY[2] {4}\\r\\nmore)",
        "S: " + four},
       threeOut + "\n" + fourOut},
      // RFC 3501 §6.4.5: <0.2048> asks for at most 2048 bytes.
      {"a partial answer longer than asked for",
       {"S: * 1 FETCH (UID 3 BODY[1]<0> {3000}\\r\\n" + std::string(3000, 'x') + ")"},
       "(UID 3 BODY[1]<0> \"" + std::string(2048, 'x') + "\")"},
  };
  for (const Case& c : cases) {
    // One request serves all the cases, for UIDs 3 and 4 with flags, date and the first 2048 bytes
    // of section 1. Only the server's lines change, so any difference in the results comes from
    // how answers are matched.
    std::string script = std::string(kLoggedIn) +
                         "C: a2 UID FETCH 3:4 (UID FLAGS INTERNALDATE BODY.PEEK[1]<0.2048>)\n";
    for (const auto& a : c.answers) script += a + "\n";
    ScriptedPeer peer = tlsPeer(script + "S: a2 OK done");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    ImapFetchItems items;
    items.flags = items.internalDate = true;
    items.sections = {ImapBodySection::partial("1", 0, 2048)};
    auto r = client->uidFetch(ImapUidSet::of({3, 4}), items);
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ(dumpAll(*r), c.expected) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// Fetches written together: both commands go out before any answer is read, answers come
// interleaved and are routed by UID, and one refused fetch leaves the other's answers standing.
TEST(ImapClientFetch, FetchesSideBySideShareOneRoundTrip) {
  // The completion of a3 comes before that of a2, so results must go by tag and not by order. UID
  // 9 belongs to the second fetch, UIDs 3 and 4 to the first, and UID 77 to neither. The second
  // pair of commands is answered under a6, a tag never given out, after which nothing on the
  // connection can be matched any more.
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 UID FETCH 3:4 (UID BODY.PEEK[1]<0.2048>)
    C: a3 UID FETCH 9 (UID BODY.PEEK[1.1]<0.2048>)
    S: * 3 FETCH (UID 9 BODY[1.1]<0> {2}\r\nc9)
    S: * 1 FETCH (UID 3 BODY[1]<0> {2}\r\na3)
    S: * 7 FETCH (UID 77 BODY[1]<0> {2}\r\nxx)
    S: * 2 EXPUNGE
    S: a3 OK done
    S: * 1 FETCH (UID 4 BODY[1]<0> {2}\r\nb4)
    S: a2 NO [SERVERBUG] cannot
    C: a4 UID FETCH 5 (UID BODY.PEEK[1]<0.2048>)
    C: a5 UID FETCH 6 (UID BODY.PEEK[1]<0.2048>)
    S: a6 OK who
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  auto part = [](const char* path) {
    ImapFetchItems items;
    items.sections = {ImapBodySection::partial(path, 0, 2048)};
    return items;
  };
  // There are two levels of result. The outer one fails when the batch as a whole cannot go on;
  // the inner ones hold the outcome of each fetch, in the order of the requests. Here the first is
  // NO although messages of its set arrived, and the second keeps its answer.
  auto r = client->uidFetchEach({{ImapUidSet::of({3, 4}), part("1")},
                                 {ImapUidSet::of({9}), part("1.1")}});
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ(r->size(), 2u);
  ASSERT_FALSE((*r)[0]);
  EXPECT_EQ((*r)[0].error().status, "NO");
  ASSERT_TRUE((*r)[1]);
  EXPECT_EQ(dumpAll(*(*r)[1]), R"((UID 9 BODY[1.1]<0> "c9"))");

  // Sets that overlap are refused unsent; an answer under a tag not asked is the end.
  EXPECT_EQ(client->uidFetchEach({{ImapUidSet::of({1, 2}), part("1")},
                                  {ImapUidSet::of({2}), part("2")}})
                .error()
                .kind,
            ImapError::Kind::kInvalid);
  // These commands are a4 and a5 in the script, which shows that the overlapping request before
  // them used no tags. It had to be refused because UID 2 was in both sets, and an answer is given
  // to a fetch by its UID.
  auto stray = client->uidFetchEach({{ImapUidSet::of({5}), part("1")},
                                     {ImapUidSet::of({6}), part("1")}});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().kind, ImapError::Kind::kProtocol);
  EXPECT_FALSE(client->isOpen());
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapClientFetch, AFloodOfAnswersToOneUidIsRefused) {
  // The answers are empty and carry no UID, so none of them adds to the result. They must still
  // count against a limit, or a server could keep a fetch of one message busy without end. The
  // 1100 lines lie above the 1028 that one UID allows.
  std::string script = std::string(kLoggedIn) + "C: a2 UID FETCH 5 (UID FLAGS)\n";
  for (int i = 0; i < 1100; ++i) script += "S: * 1 FETCH ()\n";
  ScriptedPeer peer = tlsPeer(script + "S: a2 OK done");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  ImapFetchItems items;
  items.flags = true;
  auto r = client->uidFetch(ImapUidSet::of({5}), items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(),
            R"(protocol "more than 1028 FETCH responses to a UID FETCH of 1 messages")");
  // The limit is a protocol error, not a refusal: unread answers are still on the way, so a next
  // command could not find its own. The connection is closed.
  EXPECT_FALSE(client->isOpen());
  client.reset();
  peer.finish();
}

// Each response is held to the line and literal limits; the command as a whole to a budget
// that a hundred large envelopes fit in.
TEST(ImapClientFetch, AHundredLargeEnvelopesFitOneCommand) {
  // Each answer stays within the limits for one line, while their sum is far above what one line
  // may hold. The subjects alone are 100 times 65,536 bytes, or 6,553,600.
  std::string script = std::string(kLoggedIn) + "C: a2 UID FETCH 1:100 (UID ENVELOPE)\n";
  const std::string subject(64 << 10, 's');
  for (int i = 1; i <= 100; ++i) {
    script += "S: * " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
              " ENVELOPE (NIL \"" + subject + "\" NIL NIL NIL NIL NIL NIL NIL NIL))\n";
  }
  ScriptedPeer peer = tlsPeer(script + "S: a2 OK done");
  // 6.4 MB through an instrumented build takes seconds: the time is not what is tested.
  ImapClientOptions o = options(Security::kTls);
  o.commandTimeout = 60s;
  auto client = loggedIn(peer, o);
  ASSERT_TRUE(client);
  std::vector<std::uint32_t> uids;
  for (std::uint32_t i = 1; i <= 100; ++i) uids.push_back(i);
  ImapFetchItems items;
  items.envelope = true;
  auto r = client->uidFetch(ImapUidSet::of(uids), items);
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ(r->size(), 100u);
  // The last message is the one to look at: index 99 holds UID 100, and its full subject shows
  // that the budget did not run out near the end.
  EXPECT_EQ((*r)[99].uid, std::optional<std::uint32_t>(100));
  EXPECT_EQ((*r)[99].envelope->subject, subject);
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// RFC 3501 §7.4.2 lets BODYSTRUCTURE nest without end, and servers get its fields wrong; one
// such message must not cost the rest of its answer or the connection.
TEST(ImapClientFetch, AnUnreadableBodyStructureLeavesTheRestOfTheAnswer) {
  // Wraps a plain text part in 60 multiparts, one pair of brackets per round. The structure is
  // well formed and only too deep, so the test is about a limit on nesting and not about bad
  // syntax.
  std::string deep = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
  for (int i = 0; i < 60; ++i) deep = "(" + deep + " \"MIXED\")";
  const char* rest = " ENVELOPE (NIL \"hello\" NIL NIL NIL NIL NIL NIL NIL NIL) INTERNALDATE "
                     "\"01-Feb-2024 10:00:00 +0000\")";
  // The other items are sent after the structure, so the reader must find the end of what it
  // cannot use and go on from there. In the second message the syntax holds, but the line count of
  // the text part is NIL where a number belongs.
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 UID FETCH 5:6 (UID FLAGS INTERNALDATE ENVELOPE BODYSTRUCTURE)
    S: * 1 FETCH (UID 5 FLAGS (\Seen) BODYSTRUCTURE )" + deep + rest + R"(
    S: * 2 FETCH (UID 6 FLAGS () BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 10 NIL NIL NIL NIL))" + rest + R"(
    S: a2 OK done
    C: a3 NAMESPACE
    S: a3 OK
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  auto r = client->uidFetch(ImapUidSet::of({5, 6}), items);
  ASSERT_TRUE(r) << r.error().dump();
  // The dump has its own order, with the date before the envelope, although the server sent them
  // the other way round. "unreadable" keeps such a structure apart from one that was never sent.
  EXPECT_EQ(dumpAll(*r),
            "(UID 5 FLAGS (\\Seen) INTERNALDATE \"Thu, 1 Feb 2024 10:00:00 +0000\" ENVELOPE "
            "(subject=\"hello\") BODYSTRUCTURE unreadable)\n"
            "(UID 6 FLAGS () INTERNALDATE \"Thu, 1 Feb 2024 10:00:00 +0000\" ENVELOPE "
            "(subject=\"hello\") BODYSTRUCTURE unreadable)");
  EXPECT_TRUE(client->isOpen());
  // A NAMESPACE that gets its answer proves that the reader stopped exactly at the end of the
  // fetch. A byte too many or too few would have broken this command.
  EXPECT_TRUE(client->namespaces());
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapClientFetch, RefusesSectionsThatAreNotSections) {
  ScriptedPeer peer = tlsPeer(kLoggedIn);
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  // Part numbers start at 1 and have no empty members, which rules out "1.", ".1" and "0". MIME is
  // only valid behind a part number, and HEADER.FIELDS needs its list of names. The strings with a
  // bracket would close the section early and add something of their own to the command.
  const char* bad[] = {"1.", ".1", "0", "1]", "1 BODY[2", "1.HEADER.FIELDS", "MIME", "x"};
  for (const char* part : bad) {
    ImapFetchItems items;
    items.sections = {ImapBodySection::of(part)};
    auto r = client->uidFetch(ImapUidSet::of({1}), items);
    ASSERT_FALSE(r) << part;
    EXPECT_EQ(r.error().kind, ImapError::Kind::kInvalid) << part;
  }
  ImapFetchItems items;
  // A field name is written unquoted inside the brackets. This one would close the list and the
  // section and then ask for BODY[TEXT], so it is refused like a bad header name in a search.
  items.sections = {ImapBodySection::fields({"Subject)] BODY[TEXT"})};
  auto r = client->uidFetch(ImapUidSet::of({1}), items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"(invalid "not a header name: \"Subject)] BODY[TEXT\"")");
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapClientFaults, BrokenAnswersCloseTheConnection) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  // The literal of 1000 bytes is refused on its announced size: the script sends none of its data.
  // The dropped one announces 100 bytes and delivers 14. After a BYE the server's own words go
  // into the error, which tells more than a closed connection. An x in place of the size ends the
  // connection, whereas the NIL line count of the earlier test only makes the structure
  // unreadable.
  const Case cases[] = {
      {"dropped mid-literal", "S~ * 1 FETCH (UID 5 BODY[1] {100}\\r\\nonly the start\n! close",
       R"(broken "the peer closed the connection")"},
      {"oversized literal", "S: * 1 FETCH (UID 5 BODY[1] {1000}",
       R"(protocol "a literal of 1000 bytes in a body section is larger than the 100 bytes )"
       R"(accepted")"},
      {"malformed envelope", "S: * 1 FETCH (UID 5 ENVELOPE (NIL NIL))",
       R"(protocol "expected ' ' in ENVELOPE, got ')'")"},
      {"malformed body structure",
       "S: * 1 FETCH (UID 5 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" x 1))",
       R"(protocol "expected a number for a body size, got 'x'")"},
      {"wrong tag", "S: a7 OK done",
       R"(protocol "an answer with tag \"a7\" while waiting for a2")"},
      {"unasked continuation", "S: + more?", R"(protocol "an unexpected continuation request")"},
      {"BYE then gone", "S: * BYE shutting down\n! close",
       R"(broken "the server closed the connection: shutting down")"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer =
        tlsPeer(std::string(kLoggedIn) + "C: a2 UID FETCH 5 (UID BODY.PEEK[1])\n" + c.answer);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    ImapFetchItems items;
    items.sections = {ImapBodySection::of("1")};
    // Lowers the limit for this fetch only, so that a literal of 1000 bytes is enough to pass it
    // and the script can stay small.
    items.maxLiteral = 100;
    auto r = client->uidFetch(ImapUidSet::of({5}), items);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().dump(), c.expected) << c.name;
    EXPECT_FALSE(client->isOpen()) << c.name;
    // Later commands fail at once, with the same error, and send nothing.
    auto again = client->list();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().dump(), c.expected) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// Only ioTimeout is lowered, to 200 ms, while the command could take 5 s. Ending in under 2 s
// shows that the wait for a single read was what stopped it.
TEST(ImapClientFaults, SilentServerTimesOut) {
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + "C: a2 LIST \"\" \"*\"\n! wait");
  ImapClientOptions o = options(Security::kTls);
  o.ioTimeout = 200ms;
  auto client = loggedIn(peer, o);
  ASSERT_TRUE(client);
  // steady_clock does not jump when the system time is set, so the measured span can be compared
  // with a limit.
  const auto start = std::chrono::steady_clock::now();
  auto r = client->list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"(broken "timed out waiting to read")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// STARTTLS asked of a port that speaks TLS from the first byte: each side waits for the other
// to begin. The dial time-out covers the greeting, so the wait ends there.
TEST(ImapClientFaults, AGreetingThatNeverComesEndsAtTheDialTimeOut) {
  // The peer waits for the client to start TLS and the client for a greeting in plain text. With 5
  // s for a read and 10 s for a command, an end before 3 s can only come from the 300 ms of the
  // dial time-out.
  ScriptedPeer peer = tlsPeer("! wait");
  ImapClientOptions o = options(Security::kStartTls);
  o.dialTimeout = 300ms;
  o.ioTimeout = 5s;
  o.commandTimeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto c = connectTo(peer, Security::kStartTls, o);
  ASSERT_FALSE(c);
  // The kind is connect and not broken, because no usable connection ever existed. To the caller
  // this looks like a server that could not be reached.
  EXPECT_EQ(c.error().kind, ImapError::Kind::kConnect) << c.error().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  peer.finish();
}

// The peer sends a line about every 20 ms, so no single read comes near the 2 s of ioTimeout. The
// 40 lines would take about 800 ms, and the command's own limit of 300 ms must end it on the way.
// Without that limit a server could hold a command for as long as it kept talking.
TEST(ImapClientFaults, ChattyServerHitsTheCommandTimeOut) {
  std::string script = std::string(kLoggedIn) + "C: a2 LIST \"\" \"*\"\n";
  for (int i = 0; i < 40; ++i) script += "S: * OK still working\n! sleep 20\n";
  ScriptedPeer peer = tlsPeer(script);
  ImapClientOptions o = options(Security::kTls);
  o.ioTimeout = 2s;
  o.commandTimeout = 300ms;
  auto client = loggedIn(peer, o);
  ASSERT_TRUE(client);
  auto r = client->list();
  ASSERT_FALSE(r);
  // The text is the same as for a silent server: the command's time limit also takes effect as a
  // read that ran out of time.
  EXPECT_EQ(r.error().dump(), R"(broken "timed out waiting to read")");
  client.reset();
  peer.finish();
}

// Uses a default-made object and not options(), which sets its own values and would hide a change
// of the defaults.
TEST(ImapClientOptions, DefaultsBoundEachCommandAndTheGoodbye) {
  const ImapClientOptions o;
  EXPECT_EQ(o.commandTimeout, std::chrono::minutes(2));
  EXPECT_EQ(o.logoutTimeout, std::chrono::seconds(2));
}

// The read and command time-outs are set to 3 s and 5 s, so returning within 1 s shows that
// logout() goes by logoutTimeout.
TEST(ImapClientFaults, AServerThatNeverAnswersLogoutIsLeftSoon) {
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + "C: a2 LOGOUT\n! wait");
  ImapClientOptions o = options(Security::kTls);
  o.ioTimeout = 3s;
  o.commandTimeout = 5s;
  o.logoutTimeout = 200ms;
  auto client = loggedIn(peer, o);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->logout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r);
  // logout() reports that the server did not answer, but the client is closed all the same. A
  // caller who is leaving anyway need not do more.
  EXPECT_EQ(r.error().dump(), R"(broken "timed out waiting to read")");
  EXPECT_FALSE(client->isOpen());
  client.reset();
  peer.finish();
}

// A LIST line here is a little over 30 bytes, so 20 of them pass 600 and cross the limit of 400 on
// the way. No line comes near maxLine. This shows that the sum is counted over the whole command
// and does not start again with each response.
TEST(ImapClientFaults, FloodOfAnswersIsBounded) {
  std::string script = std::string(kLoggedIn) + "C: a2 LIST \"\" \"*\"\n";
  for (int i = 0; i < 20; ++i)
    script += "S: * LIST () \"/\" \"folder number " + std::to_string(i) + "\"\n";
  ScriptedPeer peer = tlsPeer(script + "S: a2 OK");
  ImapClientOptions o = options(Security::kTls);
  o.limits.maxLine = 200;
  o.limits.maxLiteral = 200;
  o.limits.maxCommand = 400;  // each LIST answer is within the limits, together they are not
  auto client = loggedIn(peer, o);
  ASSERT_TRUE(client);
  auto r = client->list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"(protocol "the answers to one command exceed 400 bytes")");
  client.reset();
  peer.finish();
}

TEST(ImapClientMailboxes, StatusOfSelectAndCreateRefusals) {
  // Mailbox names go out in modified UTF-7: the u with umlaut becomes &APw-, and a plain & becomes
  // &-. The refused CREATE stands in the middle on purpose: a NO must leave the connection ready
  // for the commands after it.
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 SELECT "Entw&APw-rfe"
    S: * FLAGS (\Answered \Flagged \Deleted \Seen \Draft)
    S: * OK [PERMANENTFLAGS (\Deleted \Seen \*)] Limited
    S: * 172 EXISTS
    S: * 1 RECENT
    S: * OK [UNSEEN 12] Message 12 is first unseen
    S: * OK [UIDVALIDITY 3857529045] UIDs valid
    S: * OK [UIDNEXT 4392] Predicted next UID
    S: a2 OK [READ-WRITE] SELECT completed
    C: a3 EXAMINE "Tom &- Jerry"
    S: * 0 EXISTS
    S: * OK [UIDVALIDITY 1] x
    S: a3 OK [READ-ONLY] EXAMINE completed
    C: a4 CREATE "Archive"
    S: a4 NO [ALREADYEXISTS] Mailbox already exists
    C: a5 SUBSCRIBE "Archive"
    S: a5 OK
    C: a6 NAMESPACE
    S: * NAMESPACE (("INBOX." ".")) NIL NIL
    S: a6 OK
    C: a7 LOGOUT
    S: * BYE bye
    S: a7 OK
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  auto s = client->select("Entwürfe");
  ASSERT_TRUE(s) << s.error().dump();
  // This UIDVALIDITY is above 2,147,483,647, the largest signed 32-bit number, so it would come
  // out wrong if it went through a signed type.
  EXPECT_EQ(s->uidValidity, 3857529045u);
  EXPECT_EQ(s->uidNext, 4392u);
  EXPECT_EQ(s->exists, 172u);
  EXPECT_EQ(s->recent, 1u);
  EXPECT_FALSE(s->readOnly);
  // The flag \* is kept as an entry of its own. In PERMANENTFLAGS it means that new keywords may
  // be created, which a client has to know before it stores one.
  EXPECT_EQ(s->permanentFlags, (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));
  auto e = client->examine("Tom & Jerry");
  ASSERT_TRUE(e) << e.error().dump();
  EXPECT_EQ(e->uidNext, 0u);  // not given
  EXPECT_TRUE(e->readOnly);
  auto cr = client->create("Archive");
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().code, "ALREADYEXISTS");
  EXPECT_TRUE(client->subscribe("Archive"));
  auto ns = client->namespaces();
  ASSERT_TRUE(ns);
  EXPECT_EQ(imapDump(*ns), R"((("INBOX." ".")) NIL NIL)");
  // The server says BYE before it completes the command. During a logout that is the expected
  // course and not a broken connection, so the result is success.
  EXPECT_TRUE(client->logout());
  EXPECT_FALSE(client->isOpen());
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

// APPEND sends the message as a literal whichever literals the server takes, and reads where
// the message went from APPENDUID when the server tells.
TEST(ImapClientAppend, TheMessageGoesAsALiteralAndItsUidIsRead) {
  // The sizes are 12 bytes for the subject line, 2 for the blank line and 5 for the last one. The
  // line that starts with a dot must arrive unchanged: IMAP counts bytes and has no need to double
  // dots as SMTP does.
  const std::string message = "Subject: x\r\n\r\n.hi\r\n";  // 19 bytes
  // Ends with a blank so that each case can add its own form of the literal size, {19+} or {19}.
  const std::string command =
      R"(C: a2 APPEND "Entw&APw-rfe" (\Draft \Seen) "06-Dec-2025 08:05:03 +0100" )";
  // The last, empty line is not part of the message. The 19 bytes already end in a line break, and
  // the CRLF that follows them closes the command.
  const std::string body = "C: Subject: x\nC: \nC: .hi\nC: \n";
  struct Case {
    const char* name;
    const char* capabilities;  // after login
    std::string conversation;
    std::optional<std::uint32_t> uid;
  };
  // LITERAL- allows literals without waiting as long as they are small, and 19 bytes are. A server
  // with neither extension must be asked first. A bad APPENDUID, or one with a set such as 3:4,
  // only means that the UID is unknown: the message is stored, so the append still counts as a
  // success.
  const Case cases[] = {
      {"LITERAL+", "IMAP4rev1 LITERAL+", command + "{19+}\n" + body +
                                             "S: a2 OK [APPENDUID 38505 3955] APPEND completed",
       3955},
      {"small message under LITERAL-", "IMAP4rev1 LITERAL-",
       command + "{19+}\n" + body + "S: a2 OK APPEND completed", std::nullopt},
      {"synchronising", "IMAP4rev1 UIDPLUS",
       command + "{19}\nS: + Ready for literal data\n" + body +
           "S: a2 OK [APPENDUID 1 4294967295] done",
       4294967295u},
      {"a malformed APPENDUID is no UID", "IMAP4rev1 LITERAL+",
       command + "{19+}\n" + body + "S: a2 OK [APPENDUID 38505 x] done", std::nullopt},
      {"a set of UIDs is not one UID", "IMAP4rev1 LITERAL+",
       command + "{19+}\n" + body + "S: a2 OK [APPENDUID 38505 3:4] done", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer("S: * OK [CAPABILITY IMAP4rev1] hi\nC: a1 LOGIN \"user\" \"pw\"\n"
                                "S: a1 OK [CAPABILITY " +
                                std::string(c.capabilities) + "] in\n" + c.conversation);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client) << c.name;
    // The time goes in as seconds in UTC with an offset beside it. Taking 3600 off and giving an
    // offset of 3600 leaves the local time at 08:05:03 and the zone at +0100, which is what the
    // command line expects.
    auto a = client->append("Entwürfe", message, {"\\Draft", "\\Seen"},
                            Time::fromUnix(1765008303 - 3600, 3600));
    ASSERT_TRUE(a) << c.name << ": " << a.error().dump();
    // There are two layers: the result says whether the server took the message, the optional
    // inside whether it told the UID. Checking that both sides agree on the second comes first,
    // because reading an empty optional is not allowed.
    ASSERT_EQ(a->has_value(), c.uid.has_value()) << c.name;
    if (c.uid) {
      EXPECT_EQ((*a)->uid, *c.uid) << c.name;
      EXPECT_NE((*a)->uidValidity, 0u) << c.name;
    }
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

TEST(ImapClientAppend, RefusalsAndBreaksAreToldApart) {
  const Time date = Time::fromUnix(1765008303, 0);
  {  // refused in place of the continuation: the literal is never sent, the connection lives
    ScriptedPeer peer = tlsPeer(R"(
      S: * OK [CAPABILITY IMAP4rev1] hi
      C: a1 LOGIN "user" "pw"
      S: a1 OK [CAPABILITY IMAP4rev1] in
      C: a2 APPEND "Drafts" (\Seen) "06-Dec-2025 08:05:03 +0000" {3}
      S: a2 NO [TOOBIG] Message too large
      C: a3 NAMESPACE
      S: a3 OK
    )");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto a = client->append("Drafts", "abc", {"\\Seen"}, date);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().dump(), R"(NO [TOOBIG] "Message too large")");
    // The server turned down the announced literal, so its three bytes must not be sent. If they
    // were, the server would read "abc" as the start of the next command and this one would fail.
    EXPECT_TRUE(client->namespaces());
    client.reset();
    EXPECT_EQ(peer.finish(), "");
  }
  {  // the connection drops while the literal goes out
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
      C: a2 APPEND "Drafts" () "06-Dec-2025 08:05:03 +0000" {3+}
      ! close
    )");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto a = client->append("Drafts", "abc", {}, date);
    ASSERT_FALSE(a);
    // Only the kind is compared. Whether the write or the following read notices the closed
    // connection first can vary, and the text of the error with it.
    EXPECT_EQ(a.error().kind, ImapError::Kind::kBroken) << a.error().dump();
    EXPECT_FALSE(client->isOpen());
  }
  {  // what IMAP cannot carry is refused before anything is sent
    ScriptedPeer peer = tlsPeer(kLoggedIn);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    // Flags are written without quotes inside a list, so one that closes the list would add to the
    // command. A bare "Seen" is refused here as well, although uidStore takes keywords such as
    // Follow_up. The NUL is in the message and not in a flag: a plain literal cannot carry it.
    for (const auto& [message, flag] : std::vector<std::pair<std::string, std::string>>{
             {std::string("a\0b", 3), "\\Seen"},
             {"abc", "\\Seen) {5}"},
             {"abc", "Seen"},
             {"abc", "\\"}}) {
      auto a = client->append("Drafts", message, {flag}, date);
      ASSERT_FALSE(a) << flag;
      EXPECT_EQ(a.error().kind, ImapError::Kind::kInvalid) << flag;
    }
    client.reset();
    EXPECT_EQ(peer.finish(), "");
  }
}

// UID STORE writes the flags in the silent form and reads past whatever the server says on the
// way; no answer of one command is taken for an answer of the next.
TEST(ImapClientChanges, StoreWritesTheFlagsAndReadsPastTheAnswers) {
  struct Case {
    const char* name;
    bool add;
    std::vector<std::string> flags;
    std::string wire;     // the STORE line
    std::string answers;  // untagged lines before the completion
  };
  // add chooses between +FLAGS and -FLAGS; the others of a message's flags stay as they are in
  // both forms. SILENT asks the server not to report the new flags, but it may do so anyway, with
  // or without a UID, and may mix in EXPUNGE and EXISTS. None of this makes the command fail.
  const Case cases[] = {
      {"mark read", true, {"\\Seen"}, R"(C: a2 UID STORE 3:5,9 +FLAGS.SILENT (\Seen))", ""},
      {"mark unread, answered anyway with and without UIDs",
       false,
       {"\\Seen"},
       R"(C: a2 UID STORE 3:5,9 -FLAGS.SILENT (\Seen))",
       "S: * 1 FETCH (FLAGS ())\nS: * 2 FETCH (UID 4 FLAGS ())\n"},
      {"keywords and system flags, while messages come and go",
       true,
       {"Follow_up", "\\Flagged", "$Label1"},
       R"(C: a2 UID STORE 3:5,9 +FLAGS.SILENT (Follow_up \Flagged $Label1))",
       "S: * 2 EXPUNGE\nS: * 7 EXISTS\nS: * 2 FETCH (UID 9 FLAGS (\\Seen Follow_up))\n"
       "S: * 1 FETCH (FLAGS (\\Seen) BODY[1] {3}\\r\\nabc)\n"},
  };
  for (const Case& c : cases) {
    // The fetch after the store: an answer under number 2 without a UID is no longer UID 9's.
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + c.wire + "\n" + c.answers + R"(
      S: a2 OK Store completed
      C: a3 UID FETCH 3 (UID FLAGS)
      S: * 2 FETCH (FLAGS (\Deleted))
      S: * 1 FETCH (UID 3 FLAGS (\Seen))
      S: a3 OK done
    )");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    // The UIDs are given out of order and go out as 3:5,9, as for a fetch.
    auto stored = client->uidStore(ImapUidSet::of({9, 3, 4, 5}), c.add, c.flags);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().dump();
    ImapFetchItems items;
    items.flags = true;
    auto r = client->uidFetch(ImapUidSet::of({3}), items);
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    // The line with \Deleted has no UID and must not reach the result. What the store's answers
    // told about message numbers is not carried over into this fetch.
    EXPECT_EQ(dumpAll(*r), "(UID 3 FLAGS (\\Seen))") << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

TEST(ImapClientChanges, StoreRefusesFlagsThatWouldAddSyntax) {
  struct Case {
    std::vector<std::string> flags;
    std::string expected;
  };
  // Flags are written bare, so only characters that cannot act as syntax may pass: no blanks,
  // brackets, quotes, wildcards, control characters or 8-bit text. {3} would announce a literal.
  // \* stands in a server's list but cannot be set. One bad flag refuses the whole call even
  // behind a good one. The dump escapes the already quoted flag once more, so a single backslash
  // appears as four.
  const Case cases[] = {
      {{}, R"(invalid "no flags to store")"},
      {{""}, R"(invalid "a flag is neither a system flag nor a keyword: \"\"")"},
      {{"Follow up"}, R"(invalid "a flag is neither a system flag nor a keyword: \"Follow up\"")"},
      {{"\\Seen) UID FETCH 1:* (BODY[]"},
       R"(invalid "a flag is neither a system flag nor a keyword: \"\\\\Seen) UID FETCH 1:* (BODY[]\"")"},
      {{"\\Seen", "a\r\nA9 DELETE INBOX"},
       R"(invalid "a flag is neither a system flag nor a keyword: \"a\\r\\nA9 DELETE INBOX\"")"},
      {{"x{3}"}, R"(invalid "a flag is neither a system flag nor a keyword: \"x{3}\"")"},
      {{"\\"}, R"(invalid "a flag is neither a system flag nor a keyword: \"\\\\\"")"},
      {{"\\Se3n"}, R"(invalid "a flag is neither a system flag nor a keyword: \"\\\\Se3n\"")"},
      {{"\\*"}, R"(invalid "a flag is neither a system flag nor a keyword: \"\\\\*\"")"},
      {{"a]"}, R"(invalid "a flag is neither a system flag nor a keyword: \"a]\"")"},
      {{"50%"}, R"(invalid "a flag is neither a system flag nor a keyword: \"50%\"")"},
      {{"\"q\""}, R"(invalid "a flag is neither a system flag nor a keyword: \"\\\"q\\\"\"")"},
      {{"(x"}, R"(invalid "a flag is neither a system flag nor a keyword: \"(x\"")"},
      {{"tab\there"}, R"(invalid "a flag is neither a system flag nor a keyword: \"tab\\there\"")"},
      {{"del\x7f"}, R"(invalid "a flag is neither a system flag nor a keyword: \"del\\x7f\"")"},
      {{"\xc3\xa4"}, "invalid \"a flag is neither a system flag nor a keyword: \\\"\xc3\xa4\\\"\""},
      {{std::string("nul\0byte", 8)},
       R"(invalid "a flag is neither a system flag nor a keyword: \"nul\\x00byte\"")"},
  };
  ScriptedPeer peer = tlsPeer(kLoggedIn);
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto r = client->uidStore(ImapUidSet::of({1}), true, c.flags);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().dump(), c.expected);
  }
  // An empty set has no written form in IMAP, so it cannot be sent as a command that does nothing.
  // It is refused with its own message instead.
  auto empty = client->uidStore(ImapUidSet::of({}), true, {"\\Seen"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().dump(), R"(invalid "an empty UID set to store flags on")");
  EXPECT_TRUE(client->isOpen());
  client.reset();
  EXPECT_EQ(peer.finish(), "");  // nothing was sent
}

// Writes UIDVALIDITY, source set and target set on one line, or "none" when the server gave no
// usable COPYUID. The sets appear in this client's own form, so a range the server wrote backwards
// shows up in ascending order.
std::string dumpCopied(const std::optional<ImapCopied>& c) {
  if (!c) return "none";
  return std::to_string(c->uidValidity) + " " + c->source.text() + " " + c->destination.text();
}

// RFC 4315 §3: COPYUID tells where the copies went; RFC 6851 §4.3 lets MOVE send it in an
// untagged OK before the EXPUNGEs instead of in the completion. A code that does not hold two
// sets of UIDs, or that names a UID the command did not move, is as if none was sent.
TEST(ImapClientChanges, CopyAndMoveReadCopyUidWhereverItComes) {
  struct Case {
    const char* name;
    bool move;
    std::string answers;  // up to and including the completion
    std::string copied;
  };
  const std::string done = "S: a2 OK done";
  // Ranges are brought into ascending order whichever way they came: 320:319,304 becomes
  // 304,319:320. Sets of different size are passed on as they are, three source UIDs against two
  // copies. Source 305 was never asked for, so that code is dropped as a whole. The UIDs end at
  // 4294967295; one more is out of range, and zero is not a UID. A dropped code does not make the
  // copy a failure.
  const Case cases[] = {
      {"COPY, in the completion", false,
       "S: a2 OK [COPYUID 38505 304,319:320 3956:3958] Copy completed",
       "38505 304,319:320 3956:3958"},
      {"MOVE, untagged before the EXPUNGEs", true,
       "S: * OK [COPYUID 432432 304,319:320 3956:3958] Moved\nS: * 1 EXPUNGE\nS: * 1 "
       "EXPUNGE\nS: * 1 EXPUNGE\nS: * 0 EXISTS\n" +
           done,
       "432432 304,319:320 3956:3958"},
      {"MOVE, in the completion", true,
       "S: * 3 EXPUNGE\nS: a2 OK [COPYUID 9 304,319:320 3956:3958] Move completed",
       "9 304,319:320 3956:3958"},
      {"ranges written high to low and out of order", true,
       "S: * OK [COPYUID 7 320:319,304 3958:3956] Moved\n" + done, "7 304,319:320 3956:3958"},
      {"a subset of the UIDs", false, "S: a2 OK [COPYUID 7 304 12] done", "7 304 12"},
      {"sets of unequal size", false, "S: a2 OK [COPYUID 7 304,319:320 12:13] done",
       "7 304,319:320 12:13"},
      {"other codes only", true,
       "S: * OK [HIGHESTMODSEQ 12] x\nS: * 1 EXPUNGE\nS: a2 OK [UIDNEXT 5] done", "none"},
      {"no code at all", false, done, "none"},
      {"an open range", false, "S: a2 OK [COPYUID 7 304:* 12:14] done", "none"},
      {"UIDVALIDITY zero", false, "S: a2 OK [COPYUID 0 304 12] done", "none"},
      {"UID zero", false, "S: a2 OK [COPYUID 7 304 0:2] done", "none"},
      {"one set only", false, "S: a2 OK [COPYUID 7 304] done", "none"},
      {"no sets", false, "S: a2 OK [COPYUID 7] done", "none"},
      {"nothing", false, "S: a2 OK [COPYUID] done", "none"},
      {"a third set", false, "S: a2 OK [COPYUID 7 304 12 13] done", "none"},
      {"two blanks", false, "S: a2 OK [COPYUID 7  304 12] done", "none"},
      {"an empty member", false, "S: a2 OK [COPYUID 7 304,,319 12:13] done", "none"},
      {"a trailing comma", false, "S: a2 OK [COPYUID 7 304 12,] done", "none"},
      {"three ends to a range", false, "S: a2 OK [COPYUID 7 304 12:13:14] done", "none"},
      {"a UID past 2^32-1", false, "S: a2 OK [COPYUID 7 304 4294967296] done", "none"},
      {"a very long number", false, "S: a2 OK [COPYUID 7 304 99999999999999999999999] done",
       "none"},
      {"a leading zero", false, "S: a2 OK [COPYUID 7 0304 12] done", "none"},
      {"a sign", false, "S: a2 OK [COPYUID 7 +304 12] done", "none"},
      {"letters", false, "S: a2 OK [COPYUID x 304 12] done", "none"},
      {"a source UID the command did not name", false, "S: a2 OK [COPYUID 7 304:305 12:13] done",
       "none"},
      {"the highest UID there can be", false, "S: a2 OK [COPYUID 4294967295 304 4294967295] done",
       "4294967295 304 4294967295"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer =
        tlsPeer(std::string(kLoggedIn) + "C: a2 UID " + (c.move ? "MOVE" : "COPY") +
                " 304,319:320 \"Entw&APw-rfe\"\n" + c.answers + "\nC: a3 NAMESPACE\nS: a3 OK");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    const ImapUidSet set = ImapUidSet::of({320, 304, 319});
    // Both commands take the same set and the same mailbox and return the same type, so one table
    // can serve them. Only the verb in the script differs.
    auto r = c.move ? client->uidMove(set, "Entwürfe") : client->uidCopy(set, "Entwürfe");
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ(dumpCopied(*r), c.copied) << c.name;
    EXPECT_TRUE(client->namespaces()) << c.name;  // the connection is as good as before
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// The mailbox goes as SELECT writes it: modified UTF-7 in a quoted string, and the name the
// server listed as it stands once it says there is no mailbox by the name as we write it.
TEST(ImapClientChanges, CopyAndMoveNameTheMailboxAsSelectDoes) {
  {
    // For R&D the encoded name goes first. Only an answer saying that the mailbox is missing leads
    // to a second try with the plain form, as a3 and a4 show. OVERQUOTA means the mailbox was
    // found, so a5 is not repeated. The a5 line also shows that the success of the plain form in
    // a4 is not remembered.
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
      C: a2 UID COPY 3 "a\\\"b\\\\c"
      S: a2 OK done
      C: a3 UID MOVE 3 "R&-D"
      S: a3 NO [TRYCREATE] Mailbox doesn't exist: R&-D
      C: a4 UID MOVE 3 "R&D"
      S: a4 OK [COPYUID 1 3 8] done
      C: a5 UID COPY 3 "R&-D"
      S: a5 NO [OVERQUOTA] Quota exceeded
      C: a6 UID COPY 3 "Entw&APw-rfe"
      S: a6 NO [TRYCREATE] Mailbox doesn't exist: Entw&APw-rfe
    )");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    const ImapUidSet three = ImapUidSet::of({3});
    auto quoted = client->uidCopy(three, "a\"b\\c");
    ASSERT_TRUE(quoted) << quoted.error().dump();
    EXPECT_EQ(dumpCopied(*quoted), "none");
    auto listed = client->uidMove(three, "R&D");
    ASSERT_TRUE(listed) << listed.error().dump();
    EXPECT_EQ(dumpCopied(*listed), "1 3 8");
    // A refusal for another reason is the answer; so is one for a name with one form only.
    auto full = client->uidCopy(three, "R&D");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().dump(), R"(NO [OVERQUOTA] "Quota exceeded")");
    auto missing = client->uidCopy(three, "Entwürfe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "TRYCREATE");
    client.reset();
    EXPECT_EQ(peer.finish(), "");
  }
  {
    ScriptedPeer peer = tlsPeer(kLoggedIn);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    // A name that cannot be written in modified UTF-7 is refused before the set is sent anywhere.
    // Both verbs must give the same message for it.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {std::string("a\0b", 3), R"(invalid "a mailbox name holds a NUL byte")"},
             {"\xff", R"(invalid "a mailbox name is not valid UTF-8")"}}) {
      auto copied = client->uidCopy(ImapUidSet::of({3}), name);
      ASSERT_FALSE(copied) << expected;
      EXPECT_EQ(copied.error().dump(), expected);
      auto moved = client->uidMove(ImapUidSet::of({3}), name);
      ASSERT_FALSE(moved) << expected;
      EXPECT_EQ(moved.error().dump(), expected);
    }
    EXPECT_EQ(client->uidCopy(ImapUidSet::of({}), "Archive").error().dump(),
              R"(invalid "an empty UID set to copy")");
    EXPECT_EQ(client->uidMove(ImapUidSet::of({}), "Archive").error().dump(),
              R"(invalid "an empty UID set to move")");
    client.reset();
    EXPECT_EQ(peer.finish(), "");  // nothing was sent
  }
}

// UID EXPUNGE removes only the named messages, whereas a plain EXPUNGE removes whatever is marked
// \Deleted, including marks set by others. The repeated number 3 in the answers is normal: after
// each removal the following messages move down by one.
TEST(ImapClientChanges, UidExpungeNamesExactlyTheSet) {
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 UID EXPUNGE 3:5,9
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: * 4 EXPUNGE
    S: a2 OK Expunge completed
    C: a3 UID EXPUNGE 12
    S: a3 NO [EXPUNGEISSUED] Busy
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->uidExpunge(ImapUidSet::of({9, 5, 4, 3})));
  EXPECT_EQ(client->uidExpunge(ImapUidSet::of({})).error().dump(),
            R"(invalid "an empty UID set to expunge")");
  // A range such as 10:* would also take in messages the caller has not seen yet. For a command
  // that deletes for good, only closed sets are accepted.
  EXPECT_EQ(client->uidExpunge(ImapUidSet::range(10, std::nullopt)).error().dump(),
            R"(invalid "an open UID range to expunge: 10:*")");
  auto refused = client->uidExpunge(ImapUidSet::of({12}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().dump(), R"(NO [EXPUNGEISSUED] "Busy")");
  client.reset();
  EXPECT_EQ(peer.finish(), "");
  // A line that ends in " EXPUNGE" has no set behind it and would be the plain command. UID
  // EXPUNGE lines end with their UIDs and pass.
  for (const auto& line : peer.received()) EXPECT_FALSE(line.ends_with(" EXPUNGE")) << line;
}

// When the connection drops halfway through a change, the client cannot know what the server has
// done. It must report a broken connection and not success, even for the MOVE whose COPYUID had
// already arrived.
TEST(ImapClientChanges, ABreakDuringAChangeClosesTheConnection) {
  struct Case {
    const char* name;
    std::string script;
    std::function<ImapStatus(ImapClient&)> change;
  };
  const ImapUidSet set = ImapUidSet::of({3});
  // The calls return different types. This keeps the error and throws the value away, so that they
  // fit the one function type in the table. uidStore and uidExpunge are returned as they are.
  const auto status = [](auto r) -> ImapStatus {
    if (!r) return r.error();
    return {};
  };
  // The functions capture set and status by reference, which works because both live in the test
  // body and outlast the loop. In the STORE case S~ leaves the line unfinished, so the break falls
  // inside a response.
  const Case cases[] = {
      {"MOVE, after the first EXPUNGE",
       "C: a2 UID MOVE 3 \"Archive\"\nS: * OK [COPYUID 1 3 9] Moved\nS: * 1 EXPUNGE\n! close",
       [&](ImapClient& c) { return status(c.uidMove(set, "Archive")); }},
      {"COPY", "C: a2 UID COPY 3 \"Archive\"\n! close",
       [&](ImapClient& c) { return status(c.uidCopy(set, "Archive")); }},
      {"STORE, mid-answer",
       "C: a2 UID STORE 3 +FLAGS.SILENT (\\Deleted)\nS~ * 1 FETCH (UID 3\n! close",
       [&](ImapClient& c) { return c.uidStore(set, true, {"\\Deleted"}); }},
      {"EXPUNGE", "C: a2 UID EXPUNGE 3\n! close", [&](ImapClient& c) { return c.uidExpunge(set); }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + c.script);
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto r = c.change(*client);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ImapError::Kind::kBroken) << c.name << ": " << r.error().dump();
    EXPECT_FALSE(client->isOpen()) << c.name;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.name;
  }
}

// A server may list a name that is not modified UTF-7 (RFC 3501 §5.1.3); it is kept as sent,
// and opening it by that name reaches the server's mailbox: the name as IMAP writes it first,
// the form the server listed when that is refused.
TEST(ImapClientMailboxes, ANameListedInAnotherFormOpensAsListed) {
  struct Case {
    std::string wire;     // as the server lists it
    std::string encoded;  // the name written in modified UTF-7
  };
  // Each name holds a & that does not follow the rules: it opens no valid run, or the run is never
  // closed, or two runs stand side by side where one should be. Taken as plain text, each & is
  // written as &-, so "&Jjo" becomes "&-Jjo".
  const Case cases[] = {
      {"R&D", "R&-D"},
      {"&Jjo", "&-Jjo"},
      {"Projekte/&AOk-&AOk-", "Projekte/&-AOk-&-AOk-"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + "C: a2 LIST \"\" \"*\"\nS: * LIST () \"/\" \"" +
                                c.wire + "\"\nS: a2 OK\nC: a3 EXAMINE \"" + c.encoded +
                                "\"\nS: a3 NO [NONEXISTENT] Unknown Mailbox\nC: a4 EXAMINE \"" +
                                c.wire + "\"\nS: * 2 EXISTS\nS: a4 OK [READ-ONLY] done");
    auto client = loggedIn(peer);
    ASSERT_TRUE(client);
    auto listed = client->list();
    ASSERT_TRUE(listed) << c.wire << ": " << listed.error().dump();
    ASSERT_EQ(listed->size(), 1u) << c.wire;
    // The name must come back byte for byte as the server sent it. Had it been repaired or decoded
    // on the way, the second EXAMINE could not send the listed form.
    EXPECT_EQ(listed->front().name, c.wire);
    auto opened = client->examine(listed->front().name);
    ASSERT_TRUE(opened) << c.wire << ": " << opened.error().dump();
    EXPECT_EQ(opened->exists, 2u) << c.wire;
    client.reset();
    EXPECT_EQ(peer.finish(), "") << c.wire;
  }
  // A name that is good modified UTF-7 has one form only: a refusal is the answer.
  ScriptedPeer peer = tlsPeer(std::string(kLoggedIn) + R"(
    C: a2 EXAMINE "Entw&APw-rfe"
    S: a2 NO [NONEXISTENT] Unknown Mailbox
  )");
  auto client = loggedIn(peer);
  ASSERT_TRUE(client);
  // The script holds a single EXAMINE. A second try under another form would be a line the peer
  // does not expect.
  auto opened = client->examine("Entwürfe");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().dump(), R"(NO [NONEXISTENT] "Unknown Mailbox")");
  client.reset();
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapUidSet, WritesAscendingRanges) {
  // The input is sorted, the second 3 and the 0 are left out, and neighbours are joined: 3, 4, 5
  // become 3:5, and 9, 10 become 9:10, while 12 stands alone because 11 is missing.
  EXPECT_EQ(ImapUidSet::of({5, 3, 4, 9, 10, 12, 0, 3}).text(), "3:5,9:10,12");
  EXPECT_EQ(ImapUidSet::of({4294967295u, 1}).text(), "1,4294967295");
  EXPECT_TRUE(ImapUidSet::of({}).empty());
  EXPECT_EQ(ImapUidSet::range(101, std::nullopt).text(), "101:*");
  EXPECT_EQ(ImapUidSet::range(1, 7).text(), "1:7");
  // A range from 0 is empty as a whole and is not cut down to 1:7, since 0 is not a valid UID.
  EXPECT_TRUE(ImapUidSet::range(0, 7).empty());
}

TEST(ImapUidSet, TellsWhichUidsItNames) {
  struct Case {
    ImapUidSet set;
    std::vector<std::uint32_t> in, out;
    std::uint64_t count;
  };
  // An open range reaches up to the highest UID there can be, so 101:* counts 4294967295 - 100 =
  // 4294967195. The ends of 7, 3 are swapped, which gives the five UIDs 3 to 7. The empty set
  // contains nothing, not even 0.
  const Case cases[] = {
      {ImapUidSet::of({5, 3, 4, 9, 3}), {3, 4, 5, 9}, {1, 2, 6, 8, 10, 4294967295u}, 4},
      {ImapUidSet::range(101, std::nullopt), {101, 4294967295u}, {1, 100}, 4294967195u},
      {ImapUidSet::range(7, 3), {3, 5, 7}, {2, 8}, 5},
      {ImapUidSet::of({}), {}, {0, 1}, 0},
  };
  for (const Case& c : cases) {
    for (std::uint32_t uid : c.in) EXPECT_TRUE(c.set.contains(uid)) << c.set.text() << " " << uid;
    for (std::uint32_t uid : c.out) EXPECT_FALSE(c.set.contains(uid)) << c.set.text() << " " << uid;
    EXPECT_EQ(c.set.count(), c.count) << c.set.text();
  }
}

TEST(ImapUidSet, ParsesTheSetsOfAResponseCode) {
  struct Case {
    const char* text;
    const char* parsed;  // the set as this client writes it; "none" when it does not parse
    std::uint64_t count;
  };
  // Members may overlap and stand in any order: in 9,3:5,4 the 4 already lies in 3:5, so the count
  // is 4 and not 5. The grammar is strict otherwise. One bad member makes the whole text invalid,
  // so a caller never gets part of a set. "*" is refused because an answer has to name actual
  // UIDs.
  const Case cases[] = {
      {"3", "3", 1},
      {"304,319:320", "304,319:320", 3},
      {"5:3", "3:5", 3},
      {"9,3:5,4", "3:5,9", 4},
      {"3:4,5,6:3", "3:6", 4},
      {"1:4294967295", "1:4294967295", 4294967295u},
      {"4294967295:4294967294", "4294967294:4294967295", 2},
      {"", "none", 0},
      {"0", "none", 0},
      {"3:0", "none", 0},
      {"*", "none", 0},
      {"3:*", "none", 0},
      {"3,", "none", 0},
      {",3", "none", 0},
      {"3,,4", "none", 0},
      {"3:", "none", 0},
      {":3", "none", 0},
      {"3:4:5", "none", 0},
      {"3 4", "none", 0},
      {" 3", "none", 0},
      {"03", "none", 0},
      {"-3", "none", 0},
      {"4294967296", "none", 0},
      {"12345678901", "none", 0},
      {"3\xff", "none", 0},
  };
  for (const Case& c : cases) {
    auto set = ImapUidSet::parse(c.text);
    EXPECT_EQ(set ? set->text() : "none", c.parsed) << c.text;
    // The count column is read only for texts that parse; in the other rows the 0 is a filler.
    if (set) {
      EXPECT_EQ(set->count(), c.count) << c.text;
    }
  }
}

TEST(ImapUidSet, TellsItsLowestUidsAndWhatItCovers) {
  // Dereferenced without a check because the text is known to parse. A change to the parser that
  // refused it would make this line invalid, not just fail a check.
  const ImapUidSet set = *ImapUidSet::parse("9,3:5,4294967295");
  // The argument is an upper bound: asking for 10 of a set with five members returns the five, in
  // ascending order and across the gaps between ranges.
  EXPECT_EQ(set.lowest(10), (std::vector<std::uint32_t>{3, 4, 5, 9, 4294967295u}));
  EXPECT_EQ(set.lowest(2), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(set.lowest(0).empty());
  // An open range is counted out lazily: asking for a few of them never walks the rest.
  EXPECT_EQ(ImapUidSet::range(4294967290u, std::nullopt).lowest(3),
            (std::vector<std::uint32_t>{4294967290u, 4294967291u, 4294967292u}));

  struct Case {
    const char* other;
    bool covered;
  };
  // Both ends being in the set is not enough: 5:9 fails because 6, 7 and 8 are missing. A text in
  // another order, such as 9,5:4, is covered as long as each UID in it is.
  const Case cases[] = {{"3", true},     {"3:5", true},        {"4,9", true},
                        {"9,5:4", true}, {"4294967295", true}, {"2", false},
                        {"3:6", false},  {"5:9", false},       {"10", false},
                        {"3,10", false}, {"4294967294", false}};
  for (const Case& c : cases)
    EXPECT_EQ(set.covers(*ImapUidSet::parse(c.other)), c.covered) << c.other;
  // The empty set is covered by any set, having no UID that could be missing. The reverse in the
  // next line fails.
  EXPECT_TRUE(set.covers(ImapUidSet::of({})));
  EXPECT_FALSE(ImapUidSet::of({}).covers(set));
  // Sets built from single UIDs join touching ones, so a range across them is covered.
  EXPECT_TRUE(ImapUidSet::of({3, 4, 5, 6}).covers(*ImapUidSet::parse("3:6")));
  EXPECT_TRUE(ImapUidSet::range(100, std::nullopt).covers(*ImapUidSet::parse("100,4294967295")));
}

using testing::BufferSource;

// 280,000 empty answers (5 MB) once took minutes of CPU to match against each other; they are
// refused after a few, without waiting for the rest.
TEST(ImapFetchAnswers, EmptyAnswersWithoutEndAreRefusedEarly) {
  // Feeds the reader and the matcher directly from memory, without a peer or a client, so that the
  // cost measured is that of matching alone.
  std::string flood;
  for (int i = 0; i < 280000; ++i) flood += "* 1 FETCH ()\r\n";
  BufferSource src(std::move(flood));
  ImapResponseReader reader(src);
  ImapFetchItems items;
  items.sections = {ImapBodySection::partial("1", 0, 2048)};
  ImapFetchAnswers answers(ImapUidSet::of({7}), items);
  int taken = 0;
  // The loop has no count of its own: it ends when take() refuses an answer, or when the reader
  // fails at the end of the text. Without a limit in take() it would read the whole flood and then
  // fail the check below.
  for (;;) {
    auto r = reader.next();
    ASSERT_TRUE(r) << r.error().dump();
    auto s = answers.take(*r);
    if (!s) {
      EXPECT_EQ(s.error().dump(),
                R"(protocol "more than 1028 FETCH responses to a UID FETCH of 1 messages")");
      break;
    }
    ++taken;
  }
  // 1028 answers are accepted and the next one is refused, which fixes the limit exactly. It is
  // the same limit the client reports for a fetch of one UID.
  EXPECT_EQ(taken, 1028);
  // None of the accepted answers named UID 7, so nothing was collected. The result is taken with a
  // move, so answers must not be used after this line.
  EXPECT_TRUE(std::move(answers).result().empty());
}

}  // namespace
}  // namespace mail
