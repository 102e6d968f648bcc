// The IMAP client against each real server of the table (server_rows.h; started by CTest): both
// security modes, sign-in, folders, namespaces, selection, search and fetch. Where the servers
// answer differently, the row below says what each answers. Every test uses folders of its own,
// so the tests may run in parallel against the same servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "imap_client.h"
#include "imap_dump.h"
#include "imap_parts.h"
#include "server_env.h"
#include "server_rows.h"

namespace mail {
namespace {

using namespace std::chrono_literals;
using Security = ImapClientOptions::Security;

// Null when no servers are available. SetUp tests this before it dereferences the pointer, and a
// skipped test never reaches its body, so the helpers and tests below use env() without a check.
const ServerEnv* env() { return testServers(); }

// Loads the settings again just to collect the reason for a failure. The call's own result is
// dropped, since the text serves the skip message alone.
std::string why() {
  std::string w;
  loadServerEnv(&w);
  return w;
}

// What a server answers where the servers differ.
struct Answers {
  // One flag covers two capabilities because each row offers both or neither. A server that offers
  // just one of them would need this split in two.
  bool moveAndLiteralPlus;               // offered after sign-in
  // Written in the form imapDump gives and compared as whole lines. The test looks for each line
  // in the listing, so neither order nor extra folders matter.
  std::vector<std::string> specialUse;   // LIST lines of its special-use folders
  // The three groups are personal, other users' and shared namespaces, with NIL for an absent
  // group. The legacy row has a personal prefix "INBOX." with separator "." and nothing else.
  std::string namespaces;                // NAMESPACE
  std::string refusedSignIn;             // LOGIN with a wrong password
  // Empty for a server that refuses without a response code.
  std::string alreadyExists;             // the code of a CREATE refused as the folder exists
  // Compared with the start of the error text, so whatever follows, such as the folder's name, may
  // vary.
  std::string noMailbox;                 // how the refusal to SELECT a missing folder begins
};

// The table is built on first use and lives until the process ends, so the returned reference
// stays valid for the whole test.
const Answers& answersOf(const std::string& server) {
  static const std::map<std::string, Answers> rows = {
      {"modern",
       {true,
        {R"((\HasNoChildren) "/" "INBOX")", R"((\HasNoChildren \Drafts) "/" "Drafts")",
         R"((\HasNoChildren \Sent) "/" "Sent")", R"((\HasNoChildren \Archive) "/" "Archive")",
         R"((\HasNoChildren \Junk) "/" "Junk")", R"((\HasNoChildren \Trash) "/" "Trash")"},
        R"((("" "/")) NIL NIL)",
        R"(NO [AUTHENTICATIONFAILED] "Authentication failed.")",
        "ALREADYEXISTS",
        "Mailbox doesn't exist: "}},
      {"legacy",
       {false,
        {R"((\HasNoChildren \Drafts) "." "INBOX.Drafts")",
         R"((\HasNoChildren \Sent) "." "INBOX.Sent")",
         R"((\HasNoChildren \Archive) "." "INBOX.Archive")",
         R"((\HasNoChildren \Junk) "." "INBOX.Junk")",
         R"((\HasNoChildren \Trash) "." "INBOX.Trash")"},
        R"((("INBOX." ".")) NIL NIL)",
        R"(NO [AUTHENTICATIONFAILED] "Authentication failed.")",
        "ALREADYEXISTS",
        "Mailbox doesn't exist: "}},
      // Cyrus writes special-use flags in lower case ("\drafts"); the client reads flags in
      // their canonical case. It gives no response codes for these refusals.
      {"cyrus",
       {true,
        {R"((\HasNoChildren) "/" "INBOX")", R"((\HasNoChildren \Drafts) "/" "Drafts")",
         R"((\HasNoChildren \Sent) "/" "Sent")", R"((\HasNoChildren \Archive) "/" "Archive")",
         R"((\HasNoChildren \Junk) "/" "Junk")", R"((\HasNoChildren \Trash) "/" "Trash")"},
        R"((("" "/")) (("Other Users/" "/")) (("Shared Folders/" "/")))",
        R"(NO "Login failed: authentication failure")",
        "",
        "Mailbox does not exist"}},
  };
  // at() throws for an unknown name, so a server added to the list without a row here fails its
  // tests instead of being compared with empty answers.
  return rows.at(server);
}

// Each TEST_P below runs once for each server name. GetParam() picks both the running instance and
// the row of expected answers, so the tests themselves need no branches on the server.
class ImapServers : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: env() must be known to be non-null before imapServer takes it by reference,
  // and inst before addUser does. A skip or a failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    if (!env()) GTEST_SKIP() << "no test servers: " << why();
    inst = imapServer(*env(), GetParam());
    if (!inst) GTEST_SKIP() << GetParam() << " is not running";
    // addUser returns an empty string on success. This runs before each test against shared
    // servers, so it must also succeed for an account that is already there.
    for (const std::string* user : {&env()->user, &env()->quoteUser, &env()->utf8User})
      ASSERT_EQ(addUser(*env(), *inst, *user), "");
  }
  const Answers& answers() const { return answersOf(GetParam()); }

  // Borrowed, not owned. It is non-null in each test body, because SetUp skips the test otherwise.
  const ServerInstance* inst = nullptr;
};

// The names are taken when the tests are registered, before SetUp looks at what is running. A
// server that is down therefore shows up as skipped tests, not as missing ones.
INSTANTIATE_TEST_SUITE_P(Servers, ImapServers, ::testing::ValuesIn(imapServerNames()),
                         serverRowName);

// The host given here should be the one that is dialled, as dial() ensures, because the TLS
// settings are made for that name.
ImapClientOptions options(Security security, const std::string& host = "localhost") {
  ImapClientOptions o;
  o.security = security;
  o.tls = tlsSettingsFor(host, env()->caFile);  // trusts the test CA
  // With these limits a server that hangs ends in an error the test can report: 5 seconds to
  // connect, 10 for a read or write, 20 for a whole command.
  o.dialTimeout = 5s;
  o.ioTimeout = 10s;
  o.commandTimeout = 20s;
  return o;
}

// Picks the port that fits the mode: kTls goes to imapsPort, where TLS starts at once, and
// kStartTls to the plain imapPort, where the client upgrades. The connection comes back not yet
// signed in.
ImapResult<std::unique_ptr<ImapClient>> dial(const ServerInstance& inst, Security security,
                                             const std::string& host = "localhost") {
  const int port = security == Security::kTls ? inst.imapsPort : inst.imapPort;
  return ImapClient::connect(host, port, options(security, host));
}

// Signs in as the plain test user. ASSERT macros need a void function, so a failure is recorded
// with ADD_FAILURE and null is returned; callers must assert the pointer themselves to stop.
std::unique_ptr<ImapClient> signedIn(const ServerInstance& inst,
                                     Security security = Security::kTls) {
  auto c = dial(inst, security);
  if (!c) {
    ADD_FAILURE() << inst.name << ": " << c.error().dump();
    return nullptr;
  }
  auto l = (*c)->login(env()->user, env()->password);
  if (!l) {
    ADD_FAILURE() << inst.name << ": " << l.error().dump();
    return nullptr;
  }
  // The client is a unique_ptr inside the result, so it has to be moved out; it cannot be copied.
  return std::move(*c);
}

// Some servers keep personal folders below a prefix, as the "INBOX." namespace of the legacy row
// shows, so tests never use a bare name.
std::string folderName(const ServerInstance& inst, const std::string& name) {
  return inst.prefix + name;
}

std::string message(const std::string& from, const std::string& subject, const std::string& body,
                    const std::string& id) {
  return "From: " + from + "\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 5 Feb 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         body + "\r\n";
}

TEST_P(ImapServers, ConnectsInBothSecurityModesAndSignsIn) {
  // On the plain port Cyrus offers LOGINDISABLED until STARTTLS; the client upgrades first.
  for (const Security security : {Security::kTls, Security::kStartTls}) {
    // The host also goes into the TLS settings, so the name and the address are each verified
    // against the server's certificate.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      const std::string what = (security == Security::kTls ? "TLS " : "STARTTLS ") + host;
      auto client = dial(*inst, security, host);
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not
      // touched on a successful result.
      ASSERT_TRUE(client) << what << ": " << client.error().dump();
      EXPECT_TRUE((*client)->hasCapability("IMAP4rev1")) << what;
      // A client that kept the list it read before the upgrade would still show STARTTLS here, and
      // LOGINDISABLED on Cyrus.
      EXPECT_FALSE((*client)->hasCapability("STARTTLS")) << what << ": capabilities after TLS";
      EXPECT_FALSE((*client)->hasCapability("LOGINDISABLED")) << what;
      auto l = (*client)->login(env()->user, env()->password);
      ASSERT_TRUE(l) << what << ": " << l.error().dump();
      // The capabilities grow after login; the legacy server hides MOVE and LITERAL+.
      EXPECT_TRUE((*client)->hasCapability("NAMESPACE")) << what;
      // Equality checks both directions: a server that should hide the capability fails the test
      // if it shows it.
      EXPECT_EQ((*client)->hasCapability("MOVE"), answers().moveAndLiteralPlus) << what;
      EXPECT_EQ((*client)->hasCapability("LITERAL+"), answers().moveAndLiteralPlus) << what;
      EXPECT_TRUE((*client)->logout()) << what;
    }
  }
}

TEST_P(ImapServers, SignInAnswersAreToldApart) {
  {
    auto c = dial(*inst, Security::kTls);
    ASSERT_TRUE(c) << c.error().dump();
    auto l = (*c)->login(env()->user, "wrong password");
    ASSERT_FALSE(l) << inst->name;
    // The whole dump is compared, so status, response code and text must all survive the client's
    // parsing.
    EXPECT_EQ(l.error().dump(), answers().refusedSignIn);
    // Credentials that need escapes (quoted) or a literal (8-bit) sign in on both servers,
    // the legacy one waiting for "+" before each literal.
    for (const auto& [user, password] : {std::pair{env()->quoteUser, env()->quotePassword},
                                         std::pair{env()->utf8User, env()->utf8Password}}) {
      // A new connection for each account, since an IMAP session cannot sign in a second time.
      auto ok = dial(*inst, Security::kStartTls);
      ASSERT_TRUE(ok) << ok.error().dump();
      auto in = (*ok)->login(user, password);
      EXPECT_TRUE(in) << inst->name << " " << user << ": " << in.error().dump();
    }
  }
}

// Shows that the other tests connect because they supply the test CA, not because verification is
// lax.
TEST_P(ImapServers, TestCaIsNotTrustedByTheSystem) {
  ImapClientOptions o = options(Security::kTls);
  o.tls.trustedPem.reset();  // the system's roots
  // Calls connect directly because dial() would build fresh options that include the test CA
  // again.
  auto c = ImapClient::connect("localhost", inst->imapsPort, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().dump(),
            R"(certificate "certificate did not verify: unable to get local issuer certificate")");
  // The same options, still without the CA, now over the upgrade path. A bad certificate must be
  // reported as such there too, not as a protocol or network error.
  o.security = Security::kStartTls;
  c = ImapClient::connect("localhost", inst->imapPort, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ImapError::Kind::kCertificate);
}

TEST_P(ImapServers, ListsSpecialUseFoldersAndNamespaces) {
  auto client = signedIn(*inst);
  ASSERT_TRUE(client);
  auto list = client->list();
  ASSERT_TRUE(list) << list.error().dump();
  std::vector<std::string> got;
  for (const auto& l : *list) got.push_back(imapDump(l));
  // Tests running in parallel create folders in the same account, so the listing may hold more
  // than these lines.
  for (const auto& want : answers().specialUse)
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << "lacks " << want;
  auto ns = client->namespaces();
  ASSERT_TRUE(ns) << ns.error().dump();
  EXPECT_EQ(imapDump(*ns), answers().namespaces);
}

TEST_P(ImapServers, CreatesFoldersAndTellsExistingOnesApart) {
  {
    auto client = signedIn(*inst);
    ASSERT_TRUE(client);
    // A non-ASCII name goes out in modified UTF-7 and comes back the same.
    const std::string name = folderName(*inst, "Entwürfe ✓ 日本 & Co");
    // The folder must not exist yet, so the test needs a mail store without leftovers from an
    // earlier run. The "&" in the name matters as well: it is the shift character of modified
    // UTF-7 and has to be escaped.
    auto created = client->create(name);
    ASSERT_TRUE(created) << inst->name << ": " << created.error().dump();
    auto again = client->create(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, "NO");
    // For Cyrus the expected code is empty, so there the NO status is all that marks the refusal.
    EXPECT_EQ(again.error().code, answers().alreadyExists) << again.error().dump();
    EXPECT_TRUE(client->subscribe(name));
    auto list = client->list();
    ASSERT_TRUE(list) << list.error().dump();
    // Compares the decoded name with the original, which proves the round trip through the
    // server's encoding.
    const bool listed = std::any_of(list->begin(), list->end(),
                                    [&](const ImapListed& l) { return l.name == name; });
    EXPECT_TRUE(listed) << inst->name << " does not list " << name;
    auto sel = client->select(name);
    ASSERT_TRUE(sel) << sel.error().dump();
    EXPECT_EQ(sel->exists, 0u);

    // Runs on the connection that already has a folder selected; the refusal must come back as an
    // ordinary NO answer.
    auto missing = client->select(folderName(*inst, "No such folder"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, "NO");
    EXPECT_EQ(missing.error().text.rfind(answers().noMailbox, 0), 0u) << missing.error().dump();
  }
}

TEST_P(ImapServers, SelectAndExamineReportTheFolder) {
  {
    const std::string folder = folderName(*inst, "SelectTest");
    for (int i = 1; i <= 3; ++i) {
      // Nothing creates the folder first, so addMessage has to. Just the first message is stored
      // as seen, which leaves UIDs 2 and 3 for the unseen search.
      ASSERT_EQ(
          addMessage(
              *env(), *inst, env()->user, folder,
              message("a@x.org", "m" + std::to_string(i), "body", "s" + std::to_string(i)), i == 1),
          "");
    }
    auto client = signedIn(*inst);
    ASSERT_TRUE(client);
    auto sel = client->select(folder);
    ASSERT_TRUE(sel) << sel.error().dump();
    EXPECT_EQ(sel->exists, 3u) << inst->name;
    // Three messages in a new folder take UIDs 1 to 3, so the next is 4. A leftover message would
    // shift this number and the search result below.
    EXPECT_EQ(sel->uidNext, 4u) << inst->name;
    EXPECT_NE(sel->uidValidity, 0u) << inst->name;
    EXPECT_FALSE(sel->readOnly);
    EXPECT_NE(std::find(sel->flags.begin(), sel->flags.end(), "\\Seen"), sel->flags.end());
    // Opens the same folder read-only on the same connection, replacing the selection. UIDVALIDITY
    // must not change between the two, and the search below runs in this read-only state.
    auto ex = client->examine(folder);
    ASSERT_TRUE(ex) << ex.error().dump();
    EXPECT_TRUE(ex->readOnly);
    EXPECT_EQ(ex->uidValidity, sel->uidValidity);
    EXPECT_EQ(ex->exists, 3u);
    auto unseen = client->uidSearch({ImapSearchKey::unseen()});
    ASSERT_TRUE(unseen) << unseen.error().dump();
    EXPECT_EQ(*unseen, (std::vector<std::uint32_t>{2, 3})) << inst->name;
  }
}

TEST_P(ImapServers, SearchTextsCannotAddCriteriaOrCommands) {
  const long day = 86400;
  // Ten in the morning keeps the calendar day at 5 February even if a server counts days in a zone
  // several hours away.
  const long feb5 = 1707127200;  // 2024-02-05 10:00 UTC
  {
    const std::string folder = folderName(*inst, "SearchTest");
    struct Msg {
      std::string from, subject, body;
      bool seen;
      // The arrival time in Unix seconds, which SINCE compares. The Date header is 5 February in
      // all three, so a search by header would wrongly find the first message too.
      long arrived;
    };
    // The order fixes the UIDs: these become 1, 2 and 3, with arrivals on 2, 5 and 6 February.
    // That is why SINCE 5 February expects {2, 3}.
    const Msg msgs[] = {
        {"Ann <ann@x.org>", "hello world", "plain words", true, feb5 - 3 * day},
        // Encoded words: Cyrus turns raw 8-bit header bytes into "X" as it stores a message.
        {"Bob <bob@y.org>", "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?Q?K=C3=B6ln?=",
         "Grüße und Küsse", false, feb5},
        {"=?UTF-8?Q?J=C3=B6rg?= <joerg@z.org>", "x\" OR ALL", "nothing", false, feb5 + day},
    };
    int n = 0;
    for (const Msg& m : msgs) {
      ASSERT_EQ(addMessage(*env(), *inst, env()->user, folder,
                                  message(m.from, m.subject, m.body, "q" + std::to_string(++n)),
                                  m.seen, m.arrived),
                "");
    }
    auto client = signedIn(*inst);
    ASSERT_TRUE(client);
    // Opened read-only, since the searches need no right to change the folder.
    ASSERT_TRUE(client->examine(folder));
    struct Case {
      const char* name;
      // Keys are combined with AND, and an empty list matches all messages.
      std::vector<ImapSearchKey> keys;
      // Must be in ascending order, because the answer is sorted before the comparison.
      std::vector<std::uint32_t> expected;
    };
    // UID 7 in the "uid set" case does not exist and is passed over without an error, leaving {1,
    // 3}. The range without an end runs from 2 to the last message.
    const Case cases[] = {
        {"all", {}, {1, 2, 3}},
        {"unseen", {ImapSearchKey::unseen()}, {2, 3}},
        {"from", {ImapSearchKey::from("bob@y.org")}, {2}},
        {"subject", {ImapSearchKey::subject("hello")}, {1}},
        {"text, all words", {ImapSearchKey::text("plain"), ImapSearchKey::text("words")}, {1}},
        {"non-ASCII text as a literal", {ImapSearchKey::text("Küsse")}, {2}},
        {"non-ASCII subject", {ImapSearchKey::subject("Köln")}, {2}},
        {"since", {ImapSearchKey::since({2024, 2, 5})}, {2, 3}},
        {"uid set", {ImapSearchKey::uid(ImapUidSet::of({1, 3, 7}))}, {1, 3}},
        {"uid range", {ImapSearchKey::uid(ImapUidSet::range(2, std::nullopt))}, {2, 3}},
        {"header", {ImapSearchKey::header("Message-ID", "<q2@example.org>")}, {2}},
        // A quote cannot end the string: this finds the subject that holds the text itself.
        {"hostile quote", {ImapSearchKey::subject("x\" OR ALL")}, {3}},
        {"hostile quote, no match", {ImapSearchKey::from("x\" OR ALL")}, {}},
        // A line break cannot end the command: the rest is text to look for, not a command.
        {"hostile line break",
         {ImapSearchKey::text("zz\r\n" + std::string("a9 CREATE ") + inst->prefix + "Injected")},
         {}},
    };
    for (const Case& c : cases) {
      auto r = client->uidSearch(c.keys);
      ASSERT_TRUE(r) << inst->name << " " << c.name << ": " << r.error().dump();
      std::vector<std::uint32_t> got = *r;
      // IMAP does not promise an order for search results.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.expected) << inst->name << " " << c.name;
    }
    // An empty search result alone would not show whether the CREATE had run, so the folder list
    // is checked too. The server's prefix in the injected name makes it one the server would
    // accept.
    auto list = client->list();
    ASSERT_TRUE(list);
    for (const auto& l : *list) EXPECT_EQ(l.name.find("Injected"), std::string::npos) << l.name;
  }
}

TEST_P(ImapServers, FetchesStructureEnvelopeAndPartialBodiesWithoutSettingSeen) {
  // Part 1 is 20 bytes with no line end of its own: the CRLF before a boundary belongs to the
  // boundary, hence size=20 and lines=0 below. The file name comes in two pieces, "a%C3%A4" and
  // ".pdf", which join to "aä.pdf".
  const std::string body =
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0123456789abcdefghij\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?R3LDvMOfZQ==?=\"\r\n"
      "Content-Disposition: attachment; filename*0*=UTF-8''a%C3%A4; filename*1=\".pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b1--\r\n";
  const std::string msg =
      "From: =?UTF-8?Q?J=C3=B6rg?= <joerg@z.org>\r\nTo: Alice <alice@example.org>, "
      "bob@y.org\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
      "Date: Mon, 5 Feb 2024 10:00:00 +0000\r\nMessage-ID: <f1@example.org>\r\n"
      "References: <r0@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
      body;
  {
    const std::string folder = folderName(*inst, "FetchTest");
    ASSERT_EQ(addMessage(*env(), *inst, env()->user, folder, msg, false, 1707127200), "");
    auto client = signedIn(*inst);
    ASSERT_TRUE(client);
    // Uses select, not examine: in a read-only folder a fetch could not set \Seen, and the last
    // check would prove nothing.
    ASSERT_TRUE(client->select(folder));
    ImapFetchItems items;
    items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
    // Asks for 10 bytes of part 1 from offset 0, and for three header fields of which the message
    // has two.
    items.sections = {ImapBodySection::partial("1", 0, 10),
                      ImapBodySection::fields({"Message-ID", "References", "Reply-To"})};
    auto r = client->uidFetch(ImapUidSet::of({1}), items);
    ASSERT_TRUE(r) << r.error().dump();
    ASSERT_EQ(r->size(), 1u);
    // Encoded words and RFC 2231 pieces as the back end reads them, from each server's own
    // shape of them (Dovecot joins the pieces but leaves them encoded).
    ImapFetched& f = (*r)[0];
    // Changes the fetched message in place, so it must come before the envelope and body dumps,
    // which expect decoded text.
    decodeMimeWords(f);
    EXPECT_EQ(f.uid, std::optional<std::uint32_t>(1));
    EXPECT_EQ(rfc3339(f.internalDate), "2024-02-05T10:00:00Z");
    ASSERT_TRUE(f.envelope);
    // The message has no Sender or Reply-To header. The server fills both from From in the
    // envelope, so Jörg appears three times.
    EXPECT_EQ(imapDump(*f.envelope),
              R"((date="Mon, 5 Feb 2024 10:00:00 +0000" subject="Grüße" from=["Jörg" )"
              R"(<joerg@z.org>] sender=["Jörg" <joerg@z.org>] reply-to=["Jörg" <joerg@z.org>] )"
              R"(to=["Alice" <alice@example.org>, <bob@y.org>] message-id="<f1@example.org>"))");
    ASSERT_TRUE(f.body);
    EXPECT_EQ(imapDump(*f.body),
              R"(multipart/mixed(boundary="b1") {1 text/plain(charset="utf-8") enc=7bit size=20 )"
              R"(lines=0; 2 application/pdf(name="Grüße") enc=base64 size=8 )"
              R"(dsp=attachment(filename="aä.pdf")})");
    const ImapSection* part = f.section("1");
    ASSERT_NE(part, nullptr);
    // The origin is the offset the server reports for a partial body; the data is the first 10 of
    // the part's 20 bytes.
    EXPECT_EQ(part->origin, std::optional<std::uint64_t>(0));
    EXPECT_EQ(part->data, std::optional<std::string>("0123456789"));
    // Looks the section up by the name of the request itself. Reply-To is absent from the message,
    // so it leaves no line, and the block still ends with the empty line.
    const ImapSection* headers = f.section(items.sections[1].name());
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(headers->data, std::optional<std::string>(
                                 "Message-ID: <f1@example.org>\r\nReferences: <r0@example.org>"
                                 "\r\n\r\n"));
    // BODY.PEEK left the message unread.
    ImapFetchItems flags;
    flags.flags = true;
    auto after = client->uidFetch(ImapUidSet::of({1}), flags);
    ASSERT_TRUE(after) << after.error().dump();
    ASSERT_EQ(after->size(), 1u);
    // The flags are optional in a fetched message, so their presence is asserted before they are
    // dereferenced. Otherwise a missing answer could pass for an unread message.
    ASSERT_TRUE((*after)[0].flags);
    EXPECT_EQ(std::count((*after)[0].flags->begin(), (*after)[0].flags->end(), "\\Seen"), 0)
        << inst->name << ": " << imapDump((*after)[0]);
  }
}

}  // namespace
}  // namespace mail
