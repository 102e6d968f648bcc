#include "imap_parts.h"

#include <gtest/gtest.h>

namespace mail {
namespace {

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

TEST(TextPart, AnUnreadableContentTypeIsPlainText) {
  // "Content-Type: text" without a subtype comes from the server as ("" "" ...).
  ImapBodyPart bare = leaf("1", "", "");
  EXPECT_EQ(textPart(bare, "plain"), &bare);
  ImapBodyPart noSubtype = leaf("1", "text", "");
  EXPECT_EQ(textPart(noSubtype, "plain"), &noSubtype);
  ImapBodyPart named = leaf("2", "", "");
  named.disposition = ImapDisposition{"attachment", {{"filename", "a"}}};
  const auto list = attachmentList(multipart("mixed", {bare, named}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Type, "text/plain");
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

std::string dump(const std::vector<Attachment>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += "; ";
    out += a.Name + " (" + a.Type + ", " + std::to_string(a.Size) + ")";
  }
  return out;
}

TEST(AttachmentList, NamesEveryAttachmentOfTheMultipartsInOrder) {
  auto sized = [](ImapBodyPart p, std::uint64_t size) {
    p.size = size;
    return p;
  };
  ImapBodyPart report = sized(leaf("2", "application", "pdf"), 64);
  report.disposition = ImapDisposition{"attachment", {{"filename", "report.pdf"}}};
  report.params = {{"name", "ignored.pdf"}};
  ImapBodyPart notes = sized(leaf("3.1", "text", "plain"), 36);
  notes.disposition = ImapDisposition{"inline", {{"filename", "notes.txt"}}};
  ImapBodyPart logo = sized(leaf("3.2", "image", "png"), 5);
  logo.params = {{"name", "logo.png"}};
  ImapBodyPart blob = sized(leaf("4", "APPLICATION", "Octet-Stream"), 12);
  blob.disposition = ImapDisposition{"ATTACHMENT", {{"filename", ""}}};
  ImapBodyPart forwarded = sized(leaf("5", "message", "rfc822"), 900);
  forwarded.children = {report};  // an attached message is not entered

  struct Case {
    std::string name;
    ImapBodyPart structure;
    std::string attachments;
  };
  const Case cases[] = {
      {"a plain text alone", leaf("1", "text", "plain"), ""},
      {"an attached single part", report, "report.pdf (application/pdf, 64)"},
      {"nested multiparts, filename before name, no name at all",
       multipart("mixed", {leaf("1", "text", "plain"), report, multipart("related", {notes, logo}),
                           blob, forwarded}),
       "report.pdf (application/pdf, 64); notes.txt (text/plain, 36); logo.png (image/png, 5); "
       "(no name) (application/octet-stream, 12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(attachmentList(c.structure)), c.attachments) << c.name;
}

}  // namespace
}  // namespace mail
