/*
 * Pins down how a parsed IMAP body structure becomes what a user reads: decoded text, the part
 * chosen as the message text, attachment lists, address lines and decoded names. Most tests build
 * small ImapBodyPart trees by hand with the helpers below and compare plain strings or pointers.
 * The MIME word tests instead feed raw server responses through ImapResponseReader, decode the
 * fetched items in place and compare a dump, so parser, decoder and dump have to agree. The size
 * tests encode real bytes first and then ask for the original length from the encoded length and
 * the last characters alone.
 */
#include "imap_parts.h"

#include <gtest/gtest.h>

#include "imap_buffer_source.h"
#include "imap_dump.h"
#include "imap_parser.h"
#include "mime_codecs.h"

namespace mail {
namespace {

// An empty charset leaves out the parameter altogether, which is a different case from a charset
// with an empty value. The encoding keeps its case, so "BASE64" reaches the decoder as written.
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
  // The truncated flag decides what happens to an incomplete base64 group. Cut at "SGVsbG8gd2",
  // the two whole groups give "Hello " and the leftover "d2" is dropped; "SGVsbG8" that is not cut
  // still yields "lo" from its last three characters. Line ends become LF after decoding, and a
  // run of invalid bytes such as ff fe turns into one U+FFFD, not two. Literals like "\xfe" "b"
  // are split because a hex escape would otherwise swallow the b.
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
  // Both text/plain parts are out of reach: section 1 has a filename although it is inline, and
  // 2.1 lies inside the attached message. The search for html must still descend into the second
  // multipart and match "TEXT" "HTML" without regard to case.
  EXPECT_EQ(textPart(root, "plain"), nullptr);
  const ImapBodyPart* found = textPart(root, "html");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->section, "3.2");
}

TEST(TextPart, AnUnreadableContentTypeIsPlainText) {
  // "Content-Type: text" without a subtype comes from the server as ("" "" ...).
  ImapBodyPart bare = leaf("1", "", "");
  // The addresses are compared because textPart returns a pointer into the tree it was given, here
  // the root itself. The tree has to outlive the result.
  EXPECT_EQ(textPart(bare, "plain"), &bare);
  ImapBodyPart noSubtype = leaf("1", "text", "");
  EXPECT_EQ(textPart(noSubtype, "plain"), &noSubtype);
  ImapBodyPart named = leaf("2", "", "");
  named.disposition = ImapDisposition{"attachment", {{"filename", "a"}}};
  // Both parts have an empty type, but only the second is an attachment, so one entry is expected
  // and its type is filled in as text/plain.
  const auto list = attachmentList(multipart("mixed", {bare, named}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Type, "text/plain");
}

TEST(IsAttachment, DispositionFilenameOrName) {
  ImapBodyPart p = leaf("1", "application", "pdf");
  EXPECT_FALSE(isAttachment(p));
  p.disposition = ImapDisposition{"ATTACHMENT", {}};
  EXPECT_TRUE(isAttachment(p));
  // This replaces the disposition from the step before. An empty filename does not count as a
  // name, so an inline part stays out until the name parameter below is set.
  p.disposition = ImapDisposition{"inline", {{"filename", ""}}};
  EXPECT_FALSE(isAttachment(p));
  p.params = {{"name", "x.pdf"}};
  EXPECT_TRUE(isAttachment(p));
}

TEST(AddressList, JoinsDisplayForms) {
  // Entries without a mailbox or host still take their place in the list. The last two give empty
  // strings, which is why the expected text ends in two bare separators; "carol" without a host
  // shows nothing.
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
  // Takes the part by value and returns the changed copy, so sizes can be added around a leaf()
  // call.
  auto sized = [](ImapBodyPart p, std::uint64_t size) {
    p.size = size;
    return p;
  };
  ImapBodyPart report = sized(leaf("2", "application", "pdf"), 64);
  report.disposition = ImapDisposition{"attachment", {{"filename", "report.pdf"}}};
  // Both names are set so that the expected "report.pdf" proves the filename of the disposition is
  // taken before the name parameter.
  report.params = {{"name", "ignored.pdf"}};
  ImapBodyPart notes = sized(leaf("3.1", "text", "plain"), 36);
  notes.disposition = ImapDisposition{"inline", {{"filename", "notes.txt"}}};
  ImapBodyPart logo = sized(leaf("3.2", "image", "png"), 5);
  logo.params = {{"name", "logo.png"}};
  ImapBodyPart blob = sized(leaf("4", "APPLICATION", "Octet-Stream"), 12);
  // The disposition alone makes this an attachment, and its empty filename is listed as "(no
  // name)".
  blob.disposition = ImapDisposition{"ATTACHMENT", {{"filename", ""}}};
  // Without a disposition or a name the message is not listed itself, and the report inside it
  // must not appear a second time.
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

// One response as the server sent it, read, its MIME words decoded, and dumped.
std::string decodedAnswer(const std::string& response) {
  testing::BufferSource bytes(response);
  ImapResponseReader reader(bytes);
  auto r = reader.next();
  // A response that cannot be read returns its error text, so the comparison fails with the reason
  // in its output.
  if (!r) return r.error().dump();
  decodeMimeWords(r->fetched);
  return imapDump(*r);
}

// A file of n bytes as a sender's encoder lays it out: base64 in lines of `width` characters,
// each ended by `brk`, the last one with or without it.
std::string encodedFile(std::size_t n, std::size_t width, const std::string& brk, bool lastBreak) {
  std::string bytes;
  // The step of 7 runs through all 256 byte values before it repeats, so the encoded text is
  // varied and the same on each run.
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 7 + 3);
  const std::string flat = base64Encode(bytes);
  std::string out;
  // The break goes before each line but the first, which leaves the last line open. For 272 bytes,
  // base64 gives 364 characters in five lines, and four CRLFs bring the part to 372.
  for (std::size_t i = 0; i < flat.size(); i += width) {
    if (i) out += brk;
    out += flat.substr(i, width);
  }
  return lastBreak && !out.empty() ? out + brk : out;
}

TEST(Base64DecodedSize, TheLastBytesTellTheFilesSize) {
  struct Layout {
    std::size_t width;
    std::string brk;
    bool lastBreak;
  };
  const Layout layouts[] = {{76, "\r\n", false}, {76, "\r\n", true}, {76, "\n", false},
                            {64, "\r\n", false}, {72, "\n", true}};
  for (const Layout& l : layouts) {
    // Sizes 1, 2 and 3 end in two, one and no padding characters. At 76 characters a line holds 57
    // bytes, so 56, 57 and 58 fall just short of, on and just past a full line, and 171 fills
    // three lines exactly.
    for (std::size_t n : {1u, 2u, 3u, 56u, 57u, 58u, 171u, 272u, 1000u, 4096u, 100001u}) {
      const std::string part = encodedFile(n, l.width, l.brk, l.lastBreak);
      // A part shorter than kBase64Tail is its own tail; without the minimum the subtraction would
      // wrap below zero and substr would throw.
      const std::string tail = part.substr(part.size() - std::min<std::size_t>(part.size(),
                                                                               kBase64Tail));
      EXPECT_EQ(base64DecodedSize(part.size(), tail), n)
          << n << " bytes, lines of " << l.width << (l.brk.size() == 2 ? " CRLF" : " LF");
    }
  }
  // The 272-byte file that an IMAP server lists as 372 encoded bytes.
  const std::string pdf = encodedFile(272, 76, "\r\n", false);
  EXPECT_EQ(pdf.size(), 372u);
}

TEST(Base64DecodedSize, ALayoutTheTailDoesNotShowKeepsTheServersSize) {
  const std::string part = encodedFile(1000, 76, "\r\n", false);
  const std::string tail = part.substr(part.size() - kBase64Tail);
  // Each case breaks one assumption of the calculation and expects no size instead of a wrong one.
  // The 1000 bytes encode to 1336 characters, so the last line has 44, and a tail of 40 characters
  // contains no line break from which to learn the width. In the last case size and tail agree at
  // 12, and only the characters rule it out.
  const struct {
    const char* name;
    std::uint64_t size;
    std::string tail;
  } cases[] = {
      {"a size the lines do not add up to", part.size() + 5, tail},
      {"a tail longer than the part", 10, tail},
      {"a character outside base64", part.size(), tail.substr(0, 100) + "*" + tail.substr(101)},
      {"padding inside a line", part.size(), tail.substr(0, 120) + "=" + tail.substr(121)},
      {"a short line among the full ones", part.size(),
       tail.substr(0, 100) + tail.substr(102, 60) + "\r\n" + tail.substr(160)},
      {"no full line in the tail", part.size(), part.substr(part.size() - 40)},
      {"a last line longer than the full ones", part.size(),
       tail.substr(0, tail.rfind('\n') + 1) + std::string(80, 'A')},
      {"a whole part that is not base64", 12, "not base64!!"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64DecodedSize(c.size, c.tail), std::nullopt) << c.name;
}

TEST(DecodeMimeWords, EnvelopesAndParametersReadAsTheSenderMeantThem) {
  // Puts a parameter list into a complete BODYSTRUCTURE response; pdf() below builds the dump
  // expected for it, so a case shows only the parameters that differ.
  auto bs = [](const std::string& params) {
    return "* 1 FETCH (BODYSTRUCTURE (\"APPLICATION\" \"PDF\" (" + params +
           ") NIL NIL \"BASE64\" 9))\r\n";
  };
  auto pdf = [](const std::string& params) {
    return "* 1 FETCH (BODYSTRUCTURE (1 application/pdf(" + params + ") enc=base64 size=9))";
  };
  struct Case {
    std::string name;
    std::string response;
    std::string expected;
  };
  // Decoded parameters lose the star and piece number from their names, while those that fail keep
  // name and value untouched. For the pieces, "filename*0*" arrives second but goes first: its
  // escapes decode to "Grü", and the plain "sse.pdf" is appended as it is. A plain "name" next to
  // a usable "name*" disappears from the result. The last case checks that decoding also reaches
  // the envelope, child parts and disposition of a forwarded message.
  const Case cases[] = {
      {"encoded words in the subject and names; undecodable ones kept",
       "* 1 FETCH (ENVELOPE (NIL \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\" ((\"=?ISO-8859-1?Q?Andr=E9?= "
       "Pirard\" NIL \"pirard\" \"vm1.ulg.ac.be\")) NIL NIL NIL ((\"=?x-unknown?Q?a?=\" NIL NIL "
       "NIL)) NIL NIL NIL))\r\n",
       R"~(* 1 FETCH (ENVELOPE (subject="Grüße" from=["André Pirard" <pirard@vm1.ulg.ac.be>] )~"
       R"~(cc=["=?x-unknown?Q?a?=" <@>])))~"},
      {"an encoded word in a parameter", bs(R"~("NAME" "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=")~"),
       pdf(R"~(name="Grüße")~")},
      {"an RFC 2231 value", bs(R"~("NAME*" "UTF-8''Gr%C3%BC%C3%9Fe.pdf")~"),
       pdf(R"~(name="Grüße.pdf")~")},
      {"pieces joined in their order, encoded and plain ones mixed",
       bs(R"~("filename*1" "sse.pdf" "filename*0*" "UTF-8'de'Gr%C3%BC" "x" "y")~"),
       pdf(R"~(filename="Grüsse.pdf" x="y")~")},
      {"another character set", bs(R"~("name*" "iso-8859-1''Gr%FC%DFe.pdf")~"),
       pdf(R"~(name="Grüße.pdf")~")},
      {"the extended form wins over the plain fallback",
       bs(R"~("name" "fallback.pdf" "name*" "UTF-8''%C3%A9.pdf")~"), pdf(R"~(name="é.pdf")~")},
      {"what cannot be decoded stays as it was sent",
       bs(R"~("name*" "x-unknown''abc" "title*" "utf-8''%FF")~"),
       pdf(R"~(name*="x-unknown''abc" title*="utf-8''%FF")~")},
      {"a character set name that is none", bs(R"~("name*" "a?Q?b''%41")~"),
       pdf(R"~(name*="a?Q?b''%41")~")},
      {"disposition parameters, and a forwarded message's envelope and parts",
       "* 1 FETCH (BODYSTRUCTURE ((\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 100 (NIL "
       "\"=?UTF-8?B?w6k=?=\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"TEXT\" \"PLAIN\" (\"NAME*\" "
       "\"UTF-8''%C3%A9\") NIL NIL \"7BIT\" 1 1) 3 NIL (\"ATTACHMENT\" (\"FILENAME*\" "
       "\"UTF-8''%C3%A9.eml\"))) \"MIXED\"))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (multipart/mixed {1 message/rfc822 enc=7bit size=100 )~"
       R"~(lines=3 env=(subject="é") {1.1 text/plain(name="é") enc=7bit size=1 lines=1} )~"
       R"~(dsp=attachment(filename="é.eml")})))~"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodedAnswer(c.response), c.expected) << c.name;
}

}  // namespace
}  // namespace mail
