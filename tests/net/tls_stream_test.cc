/*
 * Runs TlsStream against peers on the loopback interface and checks what it accepts, what it
 * refuses and how it words each failure. Most tests give a ScriptedPeer a small script, dial its
 * port, play the client's half by hand, then close the stream and collect the peer's outcome with
 * finish(). Certificates come from one shared test CA, or from a leaf made on the spot where a
 * test needs a bad or unusual one. Tests about dialling use bare sockets instead, and the last two
 * cover the helpers that load trust settings and recognise address literals.
 */
#include "tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "scripted_peer.h"
#include "test_pki.h"

namespace mail {
namespace {

using namespace std::chrono_literals;

// Members are initialised in the order they are declared, so ca must stay above localhost, which
// is issued from it. The leaf carries both a DNS name and an IP entry, so the same identity serves
// tests that dial by name and by address.
struct Pki {
  TestIdentity ca = makeTestCa("stream test CA");
  TestIdentity localhost = makeTestLeaf(ca, {{"localhost"}, {"127.0.0.1"}});
};
// Built on first use and then shared by the tests of this program, so keys and certificates are
// made once. It is const; a test that needs another identity issues its own leaf from ca.
const Pki& pki() {
  static const Pki p;
  return p;
}

// The second argument is the PEM text itself, not a path to it.
TlsSettings trusting(const std::string& name, const std::string& pem) {
  return TlsSettings{name, pem};
}

// Limits short enough that a hang fails a test soon. Tests that measure a time-out override one
// field and keep the other.
TlsStream::Options quick() {
  TlsStream::Options o;
  o.dialTimeout = 2s;
  o.ioTimeout = 2s;
  return o;
}

// Takes one byte at a time so that nothing after the line's CRLF is consumed; the next read, or a
// TLS handshake, starts exactly there. A failure comes back as "error: ..." text, so a comparison
// with the expected line prints the reason.
std::string readLine(TlsStream& s) {
  std::string out;
  char c;
  // The size test must come first: with fewer than two characters, size() - 2 wraps round to a
  // huge position and compare would throw.
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
    auto r = s.read(&c, 1);
    if (!r) return "error: " + r.error().detail;
    out += c;
  }
  return out.substr(0, out.size() - 2);
}

// Gives "kind: detail", as in "broken: timed out waiting to read", so one string comparison checks
// both parts.
std::string describe(const NetError& e) {
  return std::string(netErrorKindName(e.kind)) + ": " + e.detail;
}

TEST(TlsStream, ImplicitTlsVerifiesNameAndSendsSni) {
  ScriptedPeer peer("S: hello\nC: ping\nS: pong", {pki().localhost, true});
  auto s = TlsStream::dialTls("localhost", peer.port(), trusting("localhost", pki().ca.certPem),
                              quick());
  // ASSERT, not EXPECT, because the lines below dereference the result and must not run after a
  // failed dial.
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_TRUE((*s)->encrypted());
  EXPECT_EQ(readLine(**s), "hello");
  ASSERT_TRUE((*s)->write("ping\r\n"));
  EXPECT_EQ(readLine(**s), "pong");
  (*s)->close();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.serverName(), "localhost");
}

TEST(TlsStream, AddressLiteralIsCheckedAgainstIpEntriesWithoutSni) {
  ScriptedPeer peer("S: hello", {pki().localhost, true});
  auto s = TlsStream::dialTls("127.0.0.1", peer.port(), trusting("127.0.0.1", pki().ca.certPem),
                              quick());
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_EQ(readLine(**s), "hello");
  (*s)->close();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.serverName(), "");  // RFC 6066: no SNI for address literals
}

TEST(TlsStream, Ipv6AddressWithoutBrackets) {
  // The leaf has no DNS names, only the address, so a successful check must come from the IP
  // entry.
  ScriptedPeer::Options o{makeTestLeaf(pki().ca, {{}, {"::1"}}), true};
  o.ipv6 = true;
  ScriptedPeer peer("S: hello", o);
  if (!peer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  auto s = TlsStream::dialTls("::1", peer.port(), trusting("::1", pki().ca.certPem), quick());
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_EQ(readLine(**s), "hello");
  (*s)->close();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.serverName(), "");
}

TEST(TlsStream, CertificateProblemsAreToldApart) {
  const TestIdentity otherCa = makeTestCa("someone else's CA");
  // host is used twice, as the place to dial and as the name the certificate must match. trusted
  // is PEM text.
  struct Case {
    const char* name;
    std::string host;
    TestIdentity serverId;
    std::string trusted;
    const char* detail;
  };
  // Each row spoils one thing and leaves the rest good: the signer, the name, the address, the
  // validity period or the trust text. "local*" would match "localhost" as a plain glob, yet it
  // counts as a mismatch. All rows share one error kind, so only the detail tells them apart.
  const Case cases[] = {
      {"untrusted CA", "localhost", makeTestLeaf(otherCa, {{"localhost"}, {}}), pki().ca.certPem,
       "certificate did not verify: unable to get local issuer certificate"},
      {"wrong name", "localhost", makeTestLeaf(pki().ca, {{"mail.example.org"}, {}}),
       pki().ca.certPem, "certificate did not verify: hostname mismatch"},
      {"address not in certificate", "127.0.0.1", makeTestLeaf(pki().ca, {{"localhost"}, {}}),
       pki().ca.certPem, "certificate did not verify: IP address mismatch"},
      {"expired", "localhost", makeTestLeaf(pki().ca, {{"localhost"}, {}, -10, -1}),
       pki().ca.certPem, "certificate did not verify: certificate has expired"},
      {"trust file without certificates", "localhost", pki().localhost, "not a certificate\n",
       "certificate did not verify: unable to get local issuer certificate"},
      {"wildcard in the wrong place", "localhost", makeTestLeaf(pki().ca, {{"local*"}, {}}),
       pki().ca.certPem, "certificate did not verify: hostname mismatch"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer("S: hello", {c.serverId, true});
    auto s = TlsStream::dialTls(c.host, peer.port(), trusting(c.host, c.trusted), quick());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, NetError::Kind::kCertificate)
        << c.name << ": " << describe(s.error());
    EXPECT_EQ(s.error().detail, c.detail) << c.name;
    // The script's outcome is not compared, since the client gives up before it reads the
    // greeting.
    peer.finish();
  }
}

TEST(TlsStream, TrustFileMayHoldTheServerCertificateItself) {
  // Every certificate in the file is an anchor, so a pinned server certificate works too.
  ScriptedPeer peer("S: hello", {pki().localhost, true});
  // The CA is left out of the trust text, so the leaf alone has to serve as anchor. The line of
  // junk shows that text ahead of the PEM block is skipped.
  auto s =
      TlsStream::dialTls("localhost", peer.port(),
                         trusting("localhost", "junk before\n" + pki().localhost.certPem), quick());
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_EQ(readLine(**s), "hello");
  (*s)->close();
  peer.finish();
}

TEST(TlsStream, RefusesServersBelowTls12) {
  // The last value caps the peer at TLS 1.1, so the two sides share no version.
  ScriptedPeer::Options o{pki().localhost, true, TLS1_1_VERSION};
  ScriptedPeer peer("S: hello", o);
  auto s = TlsStream::dialTls("localhost", peer.port(), trusting("localhost", pki().ca.certPem),
                              quick());
  ASSERT_FALSE(s);
  // No certificate gets judged here, so this is a connect error and not a certificate one.
  EXPECT_EQ(s.error().kind, NetError::Kind::kConnect) << describe(s.error());
  EXPECT_NE(s.error().detail.find("TLS handshake failed"), std::string::npos)
      << describe(s.error());
  peer.finish();
}

TEST(TlsStream, StartTlsUpgradesAPlainConnection) {
  // The TLS flag is left out, so the peer starts in plain text and begins its handshake only at
  // the "! starttls" step.
  ScriptedPeer peer("S: plain\nC: upgrade\nS: go\n! starttls\nC: secret\nS: ok", {pki().localhost});
  auto s = TlsStream::dial("localhost", peer.port(), quick());
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_FALSE((*s)->encrypted());
  EXPECT_EQ(readLine(**s), "plain");
  ASSERT_TRUE((*s)->write("upgrade\r\n"));
  EXPECT_EQ(readLine(**s), "go");  // as in STARTTLS: the handshake starts after the answer
  auto up = (*s)->startTls(trusting("localhost", pki().ca.certPem));
  ASSERT_TRUE(up) << describe(up.error());
  EXPECT_TRUE((*s)->encrypted());
  ASSERT_TRUE((*s)->write("secret\r\n"));
  EXPECT_EQ(readLine(**s), "ok");
  (*s)->close();
  EXPECT_EQ(peer.finish(), "");
}

TEST(TlsStream, FailedUpgradeClosesTheStream) {
  const TestIdentity otherCa = makeTestCa("someone else's CA");
  ScriptedPeer peer("! starttls", {makeTestLeaf(otherCa, {{"localhost"}, {}})});
  auto s = TlsStream::dial("localhost", peer.port(), quick());
  ASSERT_TRUE(s);
  auto up = (*s)->startTls(trusting("localhost", pki().ca.certPem));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, NetError::Kind::kCertificate);
  // A caller who overlooks the failed upgrade must not go on in plain text, so the stream is
  // closed and the write below fails with its own message.
  EXPECT_FALSE((*s)->isOpen());
  auto w = (*s)->write("password\r\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().detail, "the connection is closed");
  peer.finish();
}

TEST(TlsStream, ReadsAndWritesFailAsBrokenConnection) {
  {
    ScriptedPeer peer("! wait");
    TlsStream::Options o = quick();
    // quick() would allow 2 s, so the bound checked below shows that this shorter limit was the
    // one applied.
    o.ioTimeout = 150ms;
    auto s = TlsStream::dial("127.0.0.1", peer.port(), o);
    ASSERT_TRUE(s);
    const auto start = std::chrono::steady_clock::now();
    char buf[16];
    auto r = (*s)->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "broken: timed out waiting to read");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    (*s)->close();
    peer.finish();
  }
  {
    ScriptedPeer peer("S: bye\n! close");
    auto s = TlsStream::dial("127.0.0.1", peer.port(), quick());
    ASSERT_TRUE(s);
    // What was sent before the close still arrives; the end of the connection shows up on the next
    // read, as an error and not as a read of zero bytes.
    EXPECT_EQ(readLine(**s), "bye");
    char buf[16];
    auto r = (*s)->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "broken: the peer closed the connection");
    peer.finish();
  }
  {
    ScriptedPeer peer("! wait");
    auto s = TlsStream::dial("127.0.0.1", peer.port(), quick());
    ASSERT_TRUE(s);
    (*s)->setDeadline(std::chrono::steady_clock::now());
    char buf[16];
    // ioTimeout is still 2 s here, so it is the deadline that ends the read. Both limits give the
    // same message.
    auto r = (*s)->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "broken: timed out waiting to read");
    (*s)->close();
    peer.finish();
  }
}

// A peer that always has more to send never lets a read wait, so the deadline must hold
// without waiting too.
TEST(TlsStream, TheDeadlineHoldsWhileDataIsWaiting) {
  for (const bool tls : {false, true}) {
    ScriptedPeer peer("S: hello\n! wait", {pki().localhost, tls});
    auto s = tls ? TlsStream::dialTls("localhost", peer.port(),
                                      trusting("localhost", pki().ca.certPem), quick())
                 : TlsStream::dial("127.0.0.1", peer.port(), quick());
    ASSERT_TRUE(s) << describe(s.error());
    // Takes the "h" and leaves "ello\r\n" unread. Over TLS those bytes may already sit decrypted
    // inside the library, where waiting on the socket would not notice them.
    char c;
    ASSERT_TRUE((*s)->read(&c, 1)) << tls;  // the rest of the line came with it
    (*s)->setDeadline(std::chrono::steady_clock::now() - 1ms);
    char buf[16];
    auto r = (*s)->read(buf, sizeof buf);
    ASSERT_FALSE(r) << tls;
    EXPECT_EQ(describe(r.error()), "broken: timed out waiting to read") << tls;
    // Three bytes fit the socket's buffer at once, so only a check of the deadline itself can make
    // this write fail.
    auto w = (*s)->write("x\r\n");
    ASSERT_FALSE(w) << tls;
    EXPECT_EQ(describe(w.error()), "broken: timed out waiting to write") << tls;
    (*s)->close();
    peer.finish();
  }
}

// Binding to port 0 lets the kernel pick a free port, getsockname tells which, and the socket is
// closed without ever listening, so a connection there is refused.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TlsStream, DialFailuresAreConnectErrors) {
  const int port = closedPort();
  struct Case {
    std::string host;
    int port;
    std::string expected;
  };
  // 0 and 65536 lie just outside the valid ports 1 to 65535. Brackets are not stripped, so "[::1]"
  // is looked up as a name and not found.
  const Case cases[] = {
      {"127.0.0.1", port,
       "connect: could not connect to 127.0.0.1 port " + std::to_string(port) +
           ": Connection refused"},
      {"", 993, "connect: no host to connect to"},
      {"localhost", 0, "connect: port 0 is out of range"},
      {"localhost", 65536, "connect: port 65536 is out of range"},
      {"[::1]", 993, "connect: name not found: Name or service not known"},
  };
  for (const Case& c : cases) {
    auto s = TlsStream::dial(c.host, c.port, quick());
    ASSERT_FALSE(s) << c.host;
    EXPECT_EQ(describe(s.error()), c.expected) << c.host;
  }
  // The .invalid domain is reserved and never resolves. The resolver's reason can differ between
  // machines, so only the prefix is compared; rfind with position 0 is a starts-with test.
  auto n = TlsStream::dial("no-such-host.invalid", 993, quick());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NetError::Kind::kConnect);
  EXPECT_EQ(n.error().detail.rfind("name not found: ", 0), 0u) << n.error().detail;
}

TEST(TlsStream, DialGivesUpAfterItsTimeOut) {
  // A listener whose queue is full drops new SYNs, so connecting hangs like a black hole.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Holds the connections that succeed, so they stay open while the queue fills. Nothing here ever
  // accepts them.
  std::vector<std::unique_ptr<TlsStream>> fillers;
  TlsStream::Options o = quick();
  o.dialTimeout = 200ms;
  // Starts as an error only to have a value; the first pass of the loop replaces it.
  NetResult<std::unique_ptr<TlsStream>> s = NetError{};
  // Even a backlog of 0 lets some connections through, so dial until one hangs and times out,
  // eight times at most.
  for (int i = 0; i < 8; ++i) {
    s = TlsStream::dial("127.0.0.1", port, o);
    if (!s) break;
    fillers.push_back(std::move(*s));
  }
  ASSERT_FALSE(s) << "the listen queue never filled";
  EXPECT_EQ(describe(s.error()),
            "connect: could not connect to 127.0.0.1 port " + std::to_string(port) + ": timed out");
  ::close(fd);
}

TEST(TlsStream, ImplicitTlsHandshakeCountsAgainstTheDialTimeOut) {
  ScriptedPeer peer("! wait\n");  // accepts, then never answers the ClientHello
  TlsStream::Options o = quick();
  o.dialTimeout = 300ms;
  // Far above the 5 s bound below, so finishing within that bound shows the handshake ran on the
  // 300 ms dial limit and not on this one.
  o.ioTimeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  auto s = TlsStream::dialTls("127.0.0.1", peer.port(), tlsSettingsFor("127.0.0.1", ""), o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, NetError::Kind::kConnect) << describe(s.error());
  EXPECT_LT(took, 5s);
}

TEST(TlsSettingsFor, ReadsTheTrustFileEachTime) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/tls_settings_ca.pem";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file) << "first";
  struct Case {
    std::string trustFile;
    std::optional<std::string> trusted;
  };
  const Case cases[] = {
      {"", std::nullopt},                     // none: system roots
      {"/nonexistent/ca.pem", std::nullopt},  // unreadable: ignored
      {"/", std::nullopt},                    // a directory is not a readable file
      {file, std::string("first")},           // exactly the file's content
  };
  for (const Case& c : cases) {
    const TlsSettings s = tlsSettingsFor("mail.example.org", c.trustFile);
    EXPECT_EQ(s.serverName, "mail.example.org");
    EXPECT_EQ(s.trustedPem, c.trusted) << c.trustFile;
  }
  // Opening the file again truncates it, so the next call must return "second" alone; a cached
  // copy would still say "first".
  std::ofstream(file) << "second";
  EXPECT_EQ(tlsSettingsFor("x", file).trustedPem, std::optional<std::string>("second"));
  std::remove(file.c_str());
}

TEST(IsIpLiteral, TellsAddressesFromNames) {
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_TRUE(isIpLiteral("::1"));
  EXPECT_TRUE(isIpLiteral("2001:db8::25"));
  EXPECT_FALSE(isIpLiteral("[::1]"));
  EXPECT_FALSE(isIpLiteral("localhost"));
  EXPECT_FALSE(isIpLiteral("127.1"));  // inet_aton would take it; not an address literal here
}

}  // namespace
}  // namespace mail
