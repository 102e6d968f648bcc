/*
 * Feeds small messages to the MIME reader and checks both the tree of parts it builds and the body
 * texts taken from that tree. readMimeMessage turns a message into nested entities, mimeDump
 * prints them as indented lines for comparison, and mimeTexts picks and decodes the plain and HTML
 * bodies. A flag tells the reader that its input was cut off, and limits bound the depth, the
 * number of parts and the bytes read from a part.
 */
#include "mime_message.h"

#include <gtest/gtest.h>

#include <string>

namespace mail {
namespace {

struct TreeCase {
  const char* name;
  std::string message;
  // One line per part, with children two blanks deeper than their parent. The body count is in
  // bytes as sent, before decoding: "JVBERg==" counts 8, not the 4 it decodes to.
  std::string dump;
};

// The line break before a delimiter is not part of the body, so "plain" counts 5. A delimiter is
// "--" and the whole boundary: "--b2" does not end a part of boundary b, although it begins with
// "--b". In the digest the part has an empty header of its own, so its body is the message: 10
// bytes for "Subject: a", 2 line breaks and 4 for "body" make 16.
TEST(MimeMessage, ReadsTheTreeOfParts) {
  const TreeCase kCases[] = {
      {"no Content-Type is plain text", "Subject: hi\r\n\r\nHello\r\n", "(none) body=7\n"},
      {"a Content-Type that does not read is none",
       "Content-Type: text\r\n\r\nHi", "(none) body=2\n"},
      {"header fields unfolded, comments and quotes read, names lower-cased",
       "Content-Type: Text/HTML (the page);\r\n CHARSET=\"iso-8859-1\"\r\n"
       "Content-Transfer-Encoding: Quoted-Printable (qp)\r\n\r\n<p>x",
       "text/html charset=iso-8859-1 enc=quoted-printable body=4\n"},
      {"a line that is not a field is passed over",
       "From me Mon Jan  1\r\nno colon here\r\nContent-Type: text/html\r\n\r\nx",
       "text/html body=1\n"},
      {"no empty line: a part without a body", "Content-Type: text/plain", "text/plain body=0\n"},
      {"multipart: preamble and epilogue left out, the delimiter's line break is its own",
       "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
       "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--b \t\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\nepilogue\r\n",
       "multipart/alternative\n  text/plain body=5\n  text/html body=11\n"},
      {"nested multiparts; a longer boundary is not the outer one's",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: multipart/alternative; boundary=b2\n\n--b2\n\nplain\n--b2--\n"
       "--b\nContent-Type: application/pdf; name=\"a.pdf\"\n"
       "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\n"
       "Content-Transfer-Encoding: base64\n\nJVBERg==\n--b--\n",
       "multipart/mixed\n  multipart/alternative\n    (none) body=5\n"
       "  application/pdf name=a.pdf enc=base64 disp=attachment;filename=résumé.pdf body=8\n"},
      {"an unquoted boundary with specials; a part with no lines",
       "Content-Type: multipart/mixed; boundary=----=_Part_1.2\r\n\r\n"
       "------=_Part_1.2\r\n------=_Part_1.2\r\n\r\nx\r\n------=_Part_1.2--",
       "multipart/mixed\n  (none) body=0\n  (none) body=1\n"},
      {"no closing delimiter: the last part runs to the end",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nstill going\r\n",
       "multipart/mixed\n  (none) body=13\n"},
      {"a multipart without a boundary has no parts",
       "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", "multipart/mixed\n"},
      {"a digest's parts are messages",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: a\n\nbody\n--d--\n",
       "multipart/digest\n  message/rfc822 body=16\n"},
      {"a forwarded message is not entered",
       "Content-Type: message/rfc822\n\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n",
       "message/rfc822 body=50\n"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(mimeDump(readMimeMessage(c.message)), c.dump) << c.name;
}

// The flag marks the parts that were still open when the text ended. The first part was ended by a
// delimiter and stays whole, while the root counts as cut even when its closing delimiter came.
TEST(MimeMessage, ACutTextEndsInACutPart) {
  const std::string open =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst\r\n--b\r\n\r\nsec";
  EXPECT_EQ(mimeDump(readMimeMessage(open, true)),
            "multipart/mixed cut\n  (none) body=5\n  (none) body=3 cut\n");
  // A part whose closing delimiter came is whole, cut text or not.
  EXPECT_EQ(mimeDump(readMimeMessage(open + "\r\n--b--\r\n", true)),
            "multipart/mixed cut\n  (none) body=5\n  (none) body=3\n");
}

TEST(MimeMessage, DepthAndPartsAreBounded) {
  std::string deep;
  // Each round opens a multipart and its first delimiter, so the header written by the next round
  // becomes the header of that part, one level further down.
  for (int i = 0; i < 5000; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
  // The empty line ends the innermost header; without it "bottom" would be read as a header line.
  deep += "\nbottom\n";
  const MimeEntity tree = readMimeMessage(deep, false, MimeLimits{.maxDepth = 8});
  int depth = 0;
  // Follows the first child and counts steps, not entities: the root is depth 0, so a limit of 8
  // allows nine entities in a row.
  for (const MimeEntity* e = &tree; !e->children.empty(); e = &e->children[0]) ++depth;
  EXPECT_EQ(depth, 8);

  // Each delimiter ends the part before it, so this would give 50 children side by side. With a
  // limit of 7 the root does not use up one of the seven.
  std::string wide = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 50; ++i) wide += "--b\n\npart\n";
  EXPECT_EQ(readMimeMessage(wide, false, MimeLimits{.maxParts = 7}).children.size(), 7u);
}

struct TextsCase {
  const char* name;
  std::string message;
  // Expected bodies after decoding. Both can be filled: a plain part of white space alone is still
  // returned beside the HTML one.
  std::string text, html;
};

// Line breaks come out as LF even where the message has CR LF. The attached text file stands
// before the body, so taking simply the first text/plain part would fail that row.
TEST(MimeMessage, TextsAreThePlainPartOrElseTheHtmlOneDecoded) {
  const TextsCase kCases[] = {
      {"plain text as written: links, blank lines and runs of blanks kept",
       "Content-Type: text/plain; charset=utf-8\r\n\r\nSee https://example.com/a  now.\r\n\r\n"
       "\r\nBye\r\n",
       "See https://example.com/a  now.\n\n\nBye\n", ""},
      {"the plain alternative, not the HTML one",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "plain\n--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n",
       "plain", ""},
      {"a plain part of white space alone does not hide the HTML one",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       " \n--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n",
       " ", "<p>html</p>"},
      {"an attached text file is not the body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Content-Disposition: attachment; filename=notes.txt\n\nnotes\n--b\n"
       "Content-Type: text/plain\n\nbody\n--b--\n",
       "body", ""},
      {"transfer encoding and character set undone",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable"
       "\n\nSch=F6ne Gr=FC=DFe=\n, Ren=E9\n",
       "Schöne Grüße, René\n", ""},
      {"base64 in windows-1252",
       "Content-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: base64\n\n"
       "k3F1b3RlZJQ=\n",
       "\u201cquoted\u201d", ""},
      {"no text part at all",
       "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n", "", ""},
  };
  for (const auto& c : kCases) {
    const MimeEntity tree = readMimeMessage(c.message);
    // The limit of 1 MiB lies far above these messages, so cut must stay false.
    const MimeTexts texts = mimeTexts(tree, 1 << 20);
    EXPECT_EQ(texts.text, c.text) << c.name;
    EXPECT_EQ(texts.html, c.html) << c.name;
    EXPECT_FALSE(texts.cut) << c.name;
  }
}

// The limit counts bytes before the transfer encoding is undone, and cut is set when it bites,
// even if the message itself was whole.
TEST(MimeMessage, APartIsReadUpToItsLimit) {
  const std::string message =
      "Content-Type: text/plain; charset=utf-8\n\n" + std::string(100, 'a') + "\u00e9tail";
  // The accented letter takes bytes 101 and 102, so a limit of 101 keeps only its first half.
  MimeTexts texts = mimeTexts(readMimeMessage(message), 101);
  EXPECT_EQ(texts.text, std::string(100, 'a'));  // the character cut in two is dropped
  EXPECT_TRUE(texts.cut);
  // Base64 cut mid-group keeps the whole groups.
  texts = mimeTexts(readMimeMessage("Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ=", true),
                    1 << 20);
  EXPECT_EQ(texts.text, "hello world");
  // No Content-Type means plain text, so the part is still decoded as the body. The 12 characters
  // would decode to 9 bytes, yet a limit of 10 cuts them: two whole groups, 8 characters, remain
  // and give 6 bytes.
  texts = mimeTexts(readMimeMessage("Content-Transfer-Encoding: base64\n\naGVsbG8gd29y", false),
                    10);
  EXPECT_EQ(texts.text, "hello ");  // "aGVsbG8g": the group cut short is left out
  EXPECT_TRUE(texts.cut);
}

}  // namespace
}  // namespace mail
