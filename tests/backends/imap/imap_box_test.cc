#include "imap_box.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "scripted_peer.h"
#include "test_pki.h"

namespace mail {
namespace {

TEST(ImapId, InboxIdsAreBareUidsAndOthersNameAnEscapedFolder) {
  struct Case {
    std::string folder;
    std::uint32_t uid;
    std::string id;
  };
  const Case cases[] = {
      {"INBOX", 4711, "4711"},
      {"Archive/2024", 12, "12@Archive%2F2024"},
      {"Inbox", 3, "3@Inbox"},
      {"Projekte Ä", 1, "1@Projekte%20%C3%84"},
      {"a-_.~$&+:=@b%", 9, "9@a-_.~$&+:=@b%25"},
      {"INBOX.Sub folder", 4294967295u, "4294967295@INBOX.Sub%20folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imapID(c.folder, c.uid), c.id) << c.folder;
    auto back = parseIMAPID(c.id);
    ASSERT_TRUE(back) << c.id;
    EXPECT_EQ(back->folder, c.folder) << c.id;
    EXPECT_EQ(back->uid, c.uid) << c.id;
  }
}

TEST(ImapId, OtherSpellingsOfTheSameMessageParse) {
  struct Case {
    std::string id, folder;
    std::uint32_t uid;
  };
  const Case cases[] = {{"7@INBOX", "INBOX", 7}, {"007", "INBOX", 7}, {"5@a+b", "a+b", 5},
                        {"5@x%2f", "x/", 5}};
  for (const auto& c : cases) {
    auto id = parseIMAPID(c.id);
    ASSERT_TRUE(id) << c.id;
    EXPECT_EQ(id->folder, c.folder) << c.id;
    EXPECT_EQ(id->uid, c.uid) << c.id;
  }
  for (const char* bad : {"", "0", "abc", "7@", "7@%zz", "7@%2", "@INBOX", "-1", "+7", "4294967296",
                          "99999999999999999999999", "1 2", " 1"})
    EXPECT_FALSE(parseIMAPID(bad)) << bad;
}

TEST(Endpoint, DialAddressAndSecurityWords) {
  EXPECT_EQ(addr(Endpoint{"::1", 993, "TLS"}), "[::1]:993");
  EXPECT_EQ(addr(Endpoint{"imap.example.com", 143, "STARTTLS"}), "imap.example.com:143");
  for (const char* ok : {"TLS", "tls", "starttls", "StartTLS"}) EXPECT_TRUE(securityOK(ok)) << ok;
  for (const char* bad : {"SSL", "", "none", "TLS "}) EXPECT_FALSE(securityOK(bad)) << bad;
}

ImapBodyPart textPlain(std::string encoding, std::string charset = "utf-8") {
  ImapBodyPart p;
  p.section = "1";
  p.type = "text";
  p.subtype = "plain";
  p.encoding = std::move(encoding);
  if (!charset.empty()) p.params.push_back({"charset", std::move(charset)});
  return p;
}

TEST(DecodePart, TransferEncodingThenCharsetThenRepair) {
  struct Case {
    std::string name;
    ImapBodyPart part;
    std::string bytes;
    bool truncated;
    std::string text;
  };
  const Case cases[] = {
      {"base64 with line breaks", textPlain("base64"), "SGVs\r\nbG8=\r\n", false, "Hello"},
      {"base64 cut to whole groups", textPlain("BASE64"), "SGVsbG8gd29y", true, "Hello wor"},
      {"base64 cut mid group", textPlain("base64"), "SGVsbG8gd2", true, "Hello "},
      {"base64 without padding", textPlain("base64"), "SGVsbG8", false, "Hello"},
      {"quoted-printable", textPlain("quoted-printable"), "Gr=C3=BC=C3=9Fe =\r\nmore\r\n", false,
       "Grüße more\n"},
      {"latin-1", textPlain("8bit", "ISO-8859-1"), "Caf\xe9\r\n", false, "Café\n"},
      {"invalid utf-8 runs", textPlain("8bit"), "a\xff\xfe" "b\xc3", false, "a\uFFFD" "b\uFFFD"},
      {"unknown charset keeps bytes", textPlain("7bit", "x-unknown"), "plain\xff", false,
       "plain\uFFFD"},
      {"us-ascii is not converted", textPlain("7bit", "US-ASCII"), "a\xe9", false, "a\uFFFD"},
      {"no charset", textPlain("7bit", ""), "line\r\n", false, "line\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodePart(c.bytes, c.part, c.truncated), c.text) << c.name;
}

ImapBodyPart multipart(std::string subtype, std::vector<ImapBodyPart> children) {
  ImapBodyPart p;
  p.type = "multipart";
  p.subtype = std::move(subtype);
  p.children = std::move(children);
  return p;
}

ImapBodyPart leaf(std::string section, std::string type, std::string subtype) {
  ImapBodyPart p;
  p.section = std::move(section);
  p.type = std::move(type);
  p.subtype = std::move(subtype);
  return p;
}

TEST(TextPart, SkipsAttachmentsAndDoesNotEnterAttachedMessages) {
  ImapBodyPart named = leaf("1", "text", "plain");
  named.disposition = ImapDisposition{"inline", {{"filename", "notes.txt"}}};
  ImapBodyPart forwarded = leaf("2", "message", "rfc822");
  forwarded.children = {leaf("2.1", "text", "plain")};
  ImapBodyPart html = leaf("3.2", "TEXT", "HTML");
  const ImapBodyPart root =
      multipart("mixed", {named, forwarded, multipart("alternative", {leaf("3.1", "image", "png"), html})});
  EXPECT_EQ(textPart(root, "plain"), nullptr);
  const ImapBodyPart* found = textPart(root, "html");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->section, "3.2");
}

TEST(IsAttachment, DispositionFilenameOrName) {
  ImapBodyPart p = leaf("1", "application", "pdf");
  EXPECT_FALSE(isAttachment(p));
  p.disposition = ImapDisposition{"ATTACHMENT", {}};
  EXPECT_TRUE(isAttachment(p));
  p.disposition = ImapDisposition{"inline", {{"filename", ""}}};
  EXPECT_FALSE(isAttachment(p));
  p.params = {{"name", "x.pdf"}};
  EXPECT_TRUE(isAttachment(p));
}

TEST(AddressList, JoinsDisplayForms) {
  const std::vector<ImapAddress> list = {{"Ann", "", "ann", "example.com"},
                                         {"", "", "bob", "example.com"},
                                         {"No Address", "", "", ""},
                                         {"", "", "", ""},
                                         {"", "", "carol", ""}};
  EXPECT_EQ(addressList(list),
            "Ann <ann@example.com>, bob@example.com, No Address <>, , ");
  EXPECT_EQ(addressList({}), "");
}

// Faults a real server will not produce, played by a scripted peer over implicit TLS.
class ImapBoxFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestIdentity(makeTestCa("box test CA"));
    server_ = new TestIdentity(makeTestLeaf(*ca_, {{"localhost"}, {"127.0.0.1"}}));
    caFile_ = ::testing::TempDir() + "box-ca.pem";
    std::ofstream(caFile_) << ca_->certPem;
    ::setenv("MAIL_PLUGIN_TEST_CA_FILE", caFile_.c_str(), 1);
  }

  static ImapGrant grant(int port) {
    return ImapGrant{"box@example.com", "user", "pw", Endpoint{"localhost", port, "TLS"}, {}};
  }
  static ScriptedPeer peer(const std::string& conversation) {
    return ScriptedPeer(std::string(kSignIn) + conversation, {*server_, true});
  }

  static constexpr const char* kSignIn = R"(
    S: * OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready
    C: a1 LOGIN "user" "pw"
    S: a1 OK [CAPABILITY IMAP4rev1 LITERAL+ NAMESPACE] Logged in
  )";
  static inline TestIdentity* ca_ = nullptr;
  static inline TestIdentity* server_ = nullptr;
  static inline std::string caFile_;
};

TEST_F(ImapBoxFaults, AFolderTheServerRefusesHoldsNoSuchMessage) {
  ScriptedPeer p = peer(R"(
    C: a2 EXAMINE "Gone"
    S: a2 NO [NONEXISTENT] Mailbox doesn't exist: Gone
    ! close
  )");
  ImapBox box(grant(p.port()));
  auto msg = box.read(Context{}, "7@Gone");
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.text(), "No message 7@Gone in this mailbox.");
  box.close();
  p.finish();
}

TEST_F(ImapBoxFaults, AConnectionLostWhileOpeningIsNotAMissingMessage) {
  ScriptedPeer p = peer(R"(
    C: a2 EXAMINE "INBOX"
    ! close
  )");
  ImapBox box(grant(p.port()));
  auto msg = box.read(Context{}, "7");
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.text(),
            "The IMAP connection failed while trying to open the folder \"INBOX\"; try again "
            "later.");
  box.close();
  p.finish();
}

TEST_F(ImapBoxFaults, RefusalsAndBreaksAreWordedWithTheirAction) {
  ScriptedPeer p = peer(R"(
    C: a2 EXAMINE "INBOX"
    S: a2 OK [READ-ONLY] done
    C: a3 UID SEARCH ALL
    S: a3 NO [LIMIT] Too   many\x09results.
    ! close
  )");
  ImapBox box(grant(p.port()));
  auto listing = box.list(Context{}, Query{});
  ASSERT_FALSE(listing);
  // The server's text on one line, its own final full stop dropped.
  EXPECT_EQ(listing.text(), "The IMAP server refused to search the folder: Too many results.");
  box.close();
  p.finish();
}

TEST_F(ImapBoxFaults, ASignInRefusedOrBrokenOff) {
  ScriptedPeer refused(R"(
    S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
    C: a1 LOGIN "user" "pw"
    S: a1 NO [AUTHENTICATIONFAILED] Authentication failed.
    ! wait
  )",
                       {*server_, true});
  ImapBox box(grant(refused.port()));
  EXPECT_EQ(box.hasFolder(Context{}, "x").text(),
            "The mail server refused the sign-in for box@example.com. A person updates the app "
            "password in Admin, Connections (for Gmail, an app password needs 2-Step "
            "Verification).");
  refused.finish();

  ScriptedPeer broken(R"(
    S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
    C: a1 LOGIN "user" "pw"
    ! close
  )",
                      {*server_, true});
  ImapBox again(grant(broken.port()));
  EXPECT_EQ(again.hasFolder(Context{}, "x").text(),
            "Could not reach localhost on port " + std::to_string(broken.port()) +
                "; try again later.");
  broken.finish();
}

TEST_F(ImapBoxFaults, ABodyCutOffMidLiteralFailsTheRead) {
  ScriptedPeer p = peer(R"(
    C: a2 EXAMINE "INBOX"
    S: a2 OK [READ-ONLY] done
    C: a3 UID FETCH 7 (UID FLAGS INTERNALDATE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (Message-ID References Reply-To)])
    S~ * 1 FETCH (UID 7 BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES REPLY-TO)] {40}\r\nMessage-ID: <a@b>
    ! close
  )");
  ImapBox box(grant(p.port()));
  auto msg = box.read(Context{}, "7");
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.text(), "The IMAP connection failed while trying to read the message; try again later.");
  p.finish();
}

}  // namespace
}  // namespace mail
