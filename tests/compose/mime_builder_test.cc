/*
 * Checks that messages are built with exact bytes and that an independent parser reads them back
 * as they were given. fixedSources() pins the clock and the boundaries, so build() gives the same
 * text on each run and whole messages can be compared byte for byte. For the reading,
 * expectReadBack() passes the built texts through temporary files to one Python process, and
 * checkReading() compares the JSON that comes back with the Outgoing behind each message. Tests of
 * refusals call buildMessage() directly, because build() counts a failure as a failed test. The
 * remaining tests cover body encoding, boundaries, dates and ids without a whole message.
 */
#include "mime_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>

#include "markdown.h"
#include "mime_codecs.h"
#include "text.h"

namespace mail {
namespace {

using namespace std::string_literals;
using Json = nlohmann::json;

// 2026-01-01 00:00:00.123456789 UTC, a Thursday, seen from a zone one hour east.
constexpr Stamp kStamp{1767225600'123456789, 3600};
// Fixed so that expected texts can contain it; one of the bodies below holds it on purpose, to
// force a second draw.
constexpr char kBoundary[] = "mail-plugin-000102030405060708090a0b";

// Boundaries are handed out in order and the last one repeats: {a, b} gives a, b, b and so on. The
// list must not be empty, since size() - 1 would wrap around.
MessageSources fixedSources(std::vector<std::string> boundaries = {kBoundary}) {
  MessageSources s;
  s.clock = [] { return kStamp; };
  // The counter lives inside the lambda, so a fresh call of fixedSources() starts again at the
  // first boundary.
  s.boundary = [list = std::move(boundaries),
                next = std::size_t{0}]() mutable -> Result<std::string> {
    return list[std::min(next++, list.size() - 1)];
  };
  return s;
}

std::string build(const Outgoing& msg, bool leaveOutBcc = false,
                  const MessageSources& sources = fixedSources()) {
  Result<std::string> r = buildMessage(leaveOutBcc, msg, sources);
  EXPECT_TRUE(r.ok()) << r.text();
  // A failed build gives an empty text, so the caller's comparisons fail without the missing value
  // being read.
  return r.ok() ? *r : std::string();
}

// The first way the text breaks the line rules every built message keeps (CR LF only, lines of
// at most 998 bytes without it, a final CR LF), or empty.
std::string wireFault(std::string_view m) {
  if (m.size() < 2 || m.substr(m.size() - 2) != "\r\n") return "does not end with CR LF";
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Looks one byte ahead, so a CR that is the very last byte has to be handled before m[i + 1]
    // is read.
    if (m[i] == '\r' && (i + 1 == m.size() || m[i + 1] != '\n'))
      return "lone CR at byte " + std::to_string(i);
    if (m[i] == '\n') {
      if (i == 0 || m[i - 1] != '\r') return "lone LF at byte " + std::to_string(i);
      // The index of the LF less one for the CR, less the line's start, is the length without CR
      // LF: in "ab\r\n" the LF is at 3, which gives 2.
      if (i - 1 - lineStart > 998)
        return "line of " + std::to_string(i - 1 - lineStart) + " bytes at byte " +
               std::to_string(lineStart);
      lineStart = i + 1;
    }
  }
  return {};
}

// The header block's fields, each unfolded (RFC 5322 §2.2.3) and without its CR LF.
std::vector<std::string> headerFields(std::string_view m) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < m.size()) {
    const std::size_t end = m.find("\r\n", pos);
    // An empty line ends the header block, so nothing of the body is taken for a field.
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view line = m.substr(pos, end - pos);
    // A line that begins with a blank continues the field before it. The blank is kept and just
    // the CR LF goes: "To: a,\r\n b" becomes "To: a, b".
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back() += line;
    else
      fields.emplace_back(line);
    pos = end + 2;
  }
  return fields;
}

std::vector<std::string> fieldNames(std::string_view m) {
  std::vector<std::string> names;
  for (const std::string& f : headerFields(m)) names.push_back(f.substr(0, f.find(':')));
  return names;
}

// The lines of the one field called `name`, folds included, as written.
std::string rawField(std::string_view m, std::string_view name) {
  const std::string start = std::string(name) + ": ";
  // The name is looked for at the very start or right after a CR LF, so the same text in the
  // middle of a line does not match.
  std::size_t pos = m.starts_with(start) ? 0 : m.find("\r\n" + start);
  if (pos == std::string_view::npos) return {};
  if (pos != 0) pos += 2;
  std::size_t end = pos;
  // Takes in further lines as long as the next begins with a blank. The field must end in CR LF,
  // because a failed find plus 2 would wrap to a small position.
  do end = m.find("\r\n", end) + 2;
  while (end < m.size() && (m[end] == ' ' || m[end] == '\t'));
  return std::string(m.substr(pos, end - pos));
}

// ---------------------------------------------------------------------------------------------
// The independent reading: Python's email package, through tests/compose/read_message.py.

std::string base64(const Json& j) {
  // Text that does not decode is replaced by a remark, so the comparison fails and shows why.
  std::optional<std::string> s = base64Decode(j.get<std::string>());
  return s ? *s : "(not base64)";
}

// One reading per message, in order; a reading that failed holds "error".
std::vector<Json> readWithPython(const std::vector<std::string>& messages) {
  // Found beside this source file, so the test does not depend on the directory it is run from.
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "read_message.py";
  std::vector<std::string> paths;
  std::string command = "python3 '" + script.string() + "'";
  for (const std::string& m : messages) {
    // mkstemp writes the chosen name over the X characters, so this has to be a fresh, writable
    // array for each message.
    char path[] = "/tmp/mime_builder_test_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::vector<Json>(messages.size(), Json{{"error", "mkstemp failed"}});
    close(fd);
    std::ofstream(path, std::ios::binary).write(m.data(), m.size());
    paths.push_back(path);
    command += " '"s + path + "'";
  }
  // Sends Python's error output into the same stream, so a traceback ends up in the "error" text
  // of the readings.
  command += " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The text put in front is not JSON, so a nonzero exit makes the first line fail to parse and
    // gives all messages the error.
    if (const int status = pclose(p); status != 0)
      out = "exit status " + std::to_string(status) + ": " + out;
  }
  for (const std::string& path : paths) std::remove(path.c_str());
  std::vector<Json> readings;
  // The script prints one line of JSON for each message, in the order of the paths on the command
  // line, and line i belongs to message i.
  for (std::size_t pos = 0; pos < out.size() && readings.size() < messages.size();) {
    const std::size_t end = std::min(out.find('\n', pos), out.size());
    Json j = Json::parse(out.substr(pos, end - pos), nullptr, /*allow_exceptions=*/false);
    // One line that is not JSON spoils the match between lines and messages, so all readings are
    // replaced by the whole output as an error.
    if (j.is_discarded()) return std::vector<Json>(messages.size(), Json{{"error", out}});
    readings.push_back(std::move(j));
    pos = end + 1;
  }
  // Pads missing readings with an error, so the result always has as many entries as there were
  // messages and callers can index it.
  readings.resize(messages.size(), Json{{"error", out}});
  return readings;
}

Json readWithPython(const std::string& message) {
  // The vector is spelled out to reach the overload above, which returns exactly one reading here.
  return readWithPython(std::vector<std::string>{message}).front();
}

// CR LF becomes LF, then each remaining CR: the line ends a body means, whichever it was given
// with.
std::string lfLines(std::string_view s) {
  // Pairs go first: with single CRs replaced first, "a\r\n" would become two line breaks instead
  // of one.
  return replaceAll(replaceAll(s, "\r\n", "\n"), "\r", "\n");
}

std::string withoutFinalLf(std::string s) {
  // Removes one line break at most, so "a\n\n" keeps the blank line that belongs to the text.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  // Uses the separator that the builder puts between addresses, so the result can be compared with
  // the raw field.
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
  return out;
}

// Gives the first field of that name, or null when there is none. The pointer goes into the given
// JSON, which must outlive it.
const Json* header(const Json& headers, std::string_view name) {
  for (const Json& h : headers)
    if (h["name"] == name) return &h;
  return nullptr;
}

// Keeps a message beside what it was built from, so that many can be collected and read by one
// Python process. leaveOutBcc belongs to it because it decides whether a Bcc line is expected.
struct Built {
  std::string text;
  Outgoing msg;
  bool leaveOutBcc = false;
};

// Declared ahead because expectReadBack() calls it from above its definition.
void checkReading(const Json& r, const Built& b);

// What every built message must read back as: the header fields the builder chose, in order
// and nothing else; addresses and ids as given; the subject's bytes as given; no defect; and
// each part's decoded body equal to the text it came from. RFC 2046 §5.1.1 gives the line break
// before a delimiter to the delimiter, so a part in a multipart reads back without its final
// line break, and a lone part with exactly one. One Python for all of them: it starts slowly.
void expectReadBack(const std::vector<Built>& all) {
  std::vector<std::string> texts;
  for (const Built& b : all) texts.push_back(b.text);
  const std::vector<Json> readings = readWithPython(texts);
  // Indexing both lists together is sound because readWithPython() returns one reading for each
  // text.
  for (std::size_t i = 0; i < all.size(); ++i) checkReading(readings[i], all[i]);
}

void expectReadsBack(const std::string& built, const Outgoing& msg, bool leaveOutBcc) {
  expectReadBack({{built, msg, leaveOutBcc}});
}

void checkReading(const Json& r, const Built& b) {
  const Outgoing& msg = b.msg;
  const bool leaveOutBcc = b.leaveOutBcc;
  // Limited to 4000 bytes, since some of the messages are several megabytes long.
  SCOPED_TRACE("message:\n" + b.text.substr(0, 4000));
  EXPECT_EQ(wireFault(b.text), "");
  // Leaves this function when the reading failed, because the keys used below would not be there.
  ASSERT_FALSE(r.contains("error")) << r["error"];

  // An HTML text is what makes a message multipart; the same condition decides the expected fields
  // and parts below.
  const bool multipart = !msg.HTML.empty();
  std::vector<std::string> names;
  if (!msg.From.empty()) names.push_back("From");
  names.push_back("To");
  if (!msg.Cc.empty()) names.push_back("Cc");
  if (!msg.Bcc.empty() && !leaveOutBcc) names.push_back("Bcc");
  names.push_back("Subject");
  // Without a sender the builder writes neither field, leaving both to the service that sends the
  // message.
  if (!msg.From.empty()) names.insert(names.end(), {"Date", "Message-ID"});
  if (!msg.InReplyTo.empty()) names.push_back("In-Reply-To");
  if (!msg.References.empty()) names.push_back("References");
  names.insert(names.end(), {"MIME-Version", "Content-Type"});
  // A multipart message names the encoding inside its parts, not at the top.
  if (!multipart) names.push_back("Content-Transfer-Encoding");
  std::vector<std::string> read;
  for (const Json& h : r["headers"]) {
    read.push_back(h["name"]);
    EXPECT_EQ(h["defects"], Json::array()) << h["name"];
  }
  EXPECT_EQ(read, names);
  EXPECT_EQ(r["defects"], Json::array());

  auto expectRaw = [&](std::string_view name, const std::string& value) {
    // An absent field is passed over here because the comparison of all names above has already
    // caught it.
    if (const Json* h = header(r["headers"], name)) {
      EXPECT_EQ((*h)["raw"], value) << name;
    }
  };
  expectRaw("From", msg.From);
  expectRaw("To", joined(msg.To));
  expectRaw("Cc", joined(msg.Cc));
  expectRaw("Bcc", joined(msg.Bcc));
  expectRaw("In-Reply-To", msg.InReplyTo);
  expectRaw("References", msg.References);
  // An id made by the builder is not known from the Outgoing, so just a given one can be compared
  // here.
  if (!msg.MessageID.empty()) expectRaw("Message-ID", msg.MessageID);
  if (const Json* s = header(r["headers"], "Subject")) {
    // The reading carries the subject in base64 because it may hold bytes such as FF that are not
    // UTF-8 and could not stand in JSON.
    EXPECT_EQ(base64((*s)["decoded"]), msg.Subject) << quote(msg.Subject);
  }

  struct Expected {
    std::string type, body;
  };
  // The plain text comes first and the HTML second, which is also the order in which the parts are
  // written.
  std::vector<Expected> parts = {{"text/plain", msg.Body}};
  if (multipart) parts.push_back({"text/html", msg.HTML});
  EXPECT_EQ(r["content_type"], multipart ? "multipart/alternative" : "text/plain");
  ASSERT_EQ(r["parts"].size(), parts.size());
  if (multipart) {
    EXPECT_EQ(r["preamble"], "");
    EXPECT_EQ(r["epilogue"], "");
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Json& p = r["parts"][i];
    SCOPED_TRACE(parts[i].type);
    EXPECT_EQ(p["content_type"], parts[i].type);
    EXPECT_EQ(p["charset"], "utf-8");
    // The expected encoding is worked out from the text as given, before its line ends are
    // changed: a body with CR LF in it is expected as quoted-printable.
    EXPECT_EQ(p["transfer_encoding"], plain7bit(parts[i].body) ? "7bit" : "quoted-printable");
    EXPECT_EQ(p["defects"], Json::array());
    // Both sides are brought to LF, so the comparison is about the text and not about how its
    // lines were ended.
    const std::string decoded = replaceAll(base64(p["body"]), "\r\n", "\n");
    const std::string given = lfLines(parts[i].body);
    // A body "a" and a body "a\n" read back alike: as "a" inside a multipart and as "a\n" when
    // alone.
    if (multipart)
      EXPECT_EQ(decoded, withoutFinalLf(given));
    else
      EXPECT_EQ(decoded, withoutFinalLf(given) + "\n");
  }
}

// Fills in sender, recipients of all three kinds, subject and body, so a test has to change just
// the field it is about.
Outgoing newMail() {
  Outgoing m;
  m.From = "ann@example.com";
  m.To = {"bob@example.org", "Carol Jones <carol@example.net>"};
  m.Cc = {"dan@example.com"};
  m.Bcc = {"eve@example.com"};
  m.Subject = "Lunch on Friday";
  m.Body = "Hello Bob,\n\nsee you at noon.\n";
  return m;
}

// ---------------------------------------------------------------------------------------------
// Whole messages, byte for byte.

TEST(BuildMessage, PlainMessageWithSenderGetsDateAndMessageId) {
  // The zone shifts the date but not the id: midnight UTC reads 01:00 +0100 in the Date line,
  // while the Message-ID carries the nanoseconds since 1970 as they are.
  const Outgoing m = newMail();
  const std::string built = build(m);
  EXPECT_EQ(built,
            "From: ann@example.com\r\n"
            "To: bob@example.org, Carol Jones <carol@example.net>\r\n"
            "Cc: dan@example.com\r\n"
            "Bcc: eve@example.com\r\n"
            "Subject: Lunch on Friday\r\n"
            "Date: Thu, 01 Jan 2026 01:00:00 +0100\r\n"
            "Message-ID: <1767225600123456789.mail-plugin@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hello Bob,\r\n"
            "\r\n"
            "see you at noon.\r\n");
  expectReadsBack(built, m, false);
}

TEST(BuildMessage, LeavingOutBccDropsOnlyTheBccLine) {
  const Outgoing m = newMail();
  const std::string built = build(m, /*leaveOutBcc=*/true);
  EXPECT_EQ(built,
            "From: ann@example.com\r\n"
            "To: bob@example.org, Carol Jones <carol@example.net>\r\n"
            "Cc: dan@example.com\r\n"
            "Subject: Lunch on Friday\r\n"
            "Date: Thu, 01 Jan 2026 01:00:00 +0100\r\n"
            "Message-ID: <1767225600123456789.mail-plugin@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hello Bob,\r\n"
            "\r\n"
            "see you at noon.\r\n");
  // The reading is told that Bcc was left out; otherwise it would expect the line, since the
  // Outgoing still names a recipient.
  expectReadsBack(built, m, true);
}

TEST(BuildMessage, WithoutSenderLeavesDateAndIdToTheServiceAndKeepsAnEmptyTo) {
  Outgoing m;  // what the Gmail back end hands over for a draft with nothing filled in
  // The two breaks at the end are different things: one closes the header block and the other ends
  // the empty body.
  const std::string built = build(m);
  EXPECT_EQ(built,
            "To: \r\n"
            "Subject: \r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "\r\n");
  EXPECT_EQ(wireFault(built), "");
}

TEST(BuildMessage, ReplyWithHtmlIsAlternativeOfPlainThenHtml) {
  Outgoing m;
  m.From = "ann@example.com";
  m.To = {"bob@example.org"};
  // The accent forces the whole subject into an encoded word, where the blank becomes "_" and the
  // colon "=3A".
  m.Subject = "Re: Café plans";
  // The dash makes this part quoted-printable while the HTML, plain ASCII, stays 7bit: the
  // encoding is chosen for each part by itself.
  m.Body = "Sounds good \u2014 see you.\n\nAnn\n";
  m.HTML = "<!DOCTYPE html>\n<html><body><p>Sounds good</p>\n</body></html>\n";
  m.MessageID = "<chosen@example.com>";
  m.InReplyTo = "<orig@example.org>";
  m.References = "<first@example.org> <orig@example.org>";
  const std::string built = build(m);
  EXPECT_EQ(built,
            "From: ann@example.com\r\n"
            "To: bob@example.org\r\n"
            "Subject: =?UTF-8?q?Re=3A_Caf=C3=A9_plans?=\r\n"
            "Date: Thu, 01 Jan 2026 01:00:00 +0100\r\n"
            "Message-ID: <chosen@example.com>\r\n"
            "In-Reply-To: <orig@example.org>\r\n"
            "References: <first@example.org> <orig@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; "
            "boundary=\"mail-plugin-000102030405060708090a0b\"\r\n"
            "\r\n"
            "--mail-plugin-000102030405060708090a0b\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Sounds good =E2=80=94 see you.\r\n"
            "\r\n"
            "Ann\r\n"
            "--mail-plugin-000102030405060708090a0b\r\n"
            "Content-Type: text/html; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "<!DOCTYPE html>\r\n"
            "<html><body><p>Sounds good</p>\r\n"
            "</body></html>\r\n"
            "--mail-plugin-000102030405060708090a0b--\r\n");
  // Read here and not through expectReadsBack(), because the boundary found by Python is compared
  // as well.
  const Json r = readWithPython(built);
  checkReading(r, {built, m});
  EXPECT_EQ(r["boundary"], kBoundary);
}

TEST(BuildMessage, RenderedMarkdownGoesOutAsTheHtmlAlternative) {
  Outgoing m = newMail();
  m.Body = "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ new, see https://example.com\nbye";
  m.HTML = renderHTML(m.Body);
  // An empty rendering would quietly build a message without an HTML part, and the reading would
  // still match it.
  ASSERT_NE(m.HTML, "");
  expectReadsBack(build(m), m, false);
}

// The sender's domain names the made Message-ID: the text after the last "@", or all of From.
TEST(BuildMessage, MadeMessageIdTakesTheDomainOfTheSender) {
  static const struct {
    std::string_view from, id;
  } kCases[] = {
      {"ann@example.com", "<1767225600123456789.mail-plugin@example.com>"},
      {"odd@name@mail.example.org", "<1767225600123456789.mail-plugin@mail.example.org>"},
      {"localhost", "<1767225600123456789.mail-plugin@localhost>"},
  };
  for (const auto& c : kCases) {
    Outgoing m;
    m.From = c.from;
    EXPECT_EQ(rawField(build(m), "Message-ID"), "Message-ID: " + std::string(c.id) + "\r\n")
        << c.from;
  }
}

// ---------------------------------------------------------------------------------------------
// Subjects

TEST(BuildMessage, SubjectIsWrittenAsIsOrAsEncodedWords) {
  // An encoded word may have 75 characters, of which "=?UTF-8?q?" and "?=" take 12, leaving 63. An
  // é takes six ("=C3=A9"), so ten of them fill 60 and an eleventh would not fit: 21 of them make
  // words of ten, ten and one.
  static const struct {
    std::string_view subject, line;
  } kCases[] = {
      {"Lunch on Friday", "Subject: Lunch on Friday\r\n"},
      {"", "Subject: \r\n"},
      {"tab\there", "Subject: tab\there\r\n"},
      {"Café", "Subject: =?UTF-8?q?Caf=C3=A9?=\r\n"},
      {"\U0001F642 ok", "Subject: =?UTF-8?q?=F0=9F=99=82_ok?=\r\n"},
      // Printable, but a reader would take it for an encoded word of the sender's choosing.
      {"a =?b?q?c?= d", "Subject: =?UTF-8?q?a_=3D=3Fb=3Fq=3Fc=3F=3D_d?=\r\n"},
      // A line break in the subject is carried inside a word; it cannot start a header.
      {"Hi\r\nBcc: evil@example.com",
       "Subject: =?UTF-8?q?Hi=0D=0ABcc=3A_evil=40example=2Ecom?=\r\n"},
      {"Line\nbreak", "Subject: =?UTF-8?q?Line=0Abreak?=\r\n"},
      {"Bad \xFF\xFE byte", "Subject: =?UTF-8?q?Bad_=FF=FE_byte?=\r\n"},
      // Ten characters fill a word; under 998 bytes the words share one line.
      {"ééééééééééééééééééééé",
       "Subject: =?UTF-8?q?=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9?= "
       "=?UTF-8?q?=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9?= "
       "=?UTF-8?q?=C3=A9?=\r\n"},
  };
  std::vector<Built> all;
  for (const auto& c : kCases) {
    Outgoing m = newMail();
    m.Subject = c.subject;
    const std::string built = build(m);
    EXPECT_EQ(rawField(built, "Subject"), c.line) << quote(c.subject);
    // Collected and read together after the loop, so that Python starts once and not once per
    // subject.
    all.push_back({built, m});
  }
  expectReadBack(all);
}

// A subject whose line would pass 998 bytes goes out one encoded word per line, whatever it is
// made of; one that just fits stays as written.
TEST(BuildMessage, LongSubjectsFoldOneEncodedWordPerLine) {
  // "Subject: " is 9 bytes, so 989 letters make a line of exactly 998 and 990 make one of 999,
  // which has to be folded.
  static const struct {
    std::string name, subject;
    bool asWritten;
  } kCases[] = {
      {"printable, line of exactly 998", std::string(989, 'x'), true},
      {"printable, one byte more", std::string(990, 'x'), false},
      {"printable words",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "word" + std::to_string(i) + " ";
         return s;
       }(),
       false},
      {"accented words",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "Grüße ";
         return s;
       }(),
       false},
      {"emoji without blanks",
       [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "\U0001F642";
         return s;
       }(),
       false},
  };
  std::vector<Built> all;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outgoing m = newMail();
    m.Subject = c.subject;
    const std::string built = build(m);
    const std::string field = rawField(built, "Subject");
    if (c.asWritten) {
      EXPECT_EQ(field, "Subject: " + c.subject + "\r\n");
    } else {
      // Every line one encoded word; the first after the field name.
      static const std::regex kLine(R"((Subject: | )=\?UTF-8\?q\?[^ ?]{1,63}\?=)");
      std::size_t lines = 0;
      // The field ends in CR LF, so each find succeeds and the loop stops exactly at the end of
      // the text.
      for (std::size_t pos = 0; pos < field.size(); ++lines) {
        const std::size_t end = field.find("\r\n", pos);
        const std::string line = field.substr(pos, end - pos);
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        // The first line has "Subject: " in front of its word, 9 bytes and at most 75; later lines
        // have a single blank there and are shorter.
        EXPECT_LE(line.size(), 9u + 75u);
        pos = end + 2;
      }
      EXPECT_GT(lines, 1u);
    }
    all.push_back({built, m});
  }
  expectReadBack(all);
}

// ---------------------------------------------------------------------------------------------
// Header injection and the line limit of the other fields

TEST(BuildMessage, RefusesControlCharactersInEveryWrittenField) {
  using Set = void (*)(Outgoing&, const std::string&);
  // Values are added at different places: last in To and Bcc, first in Cc. The check must
  // therefore look at the whole list and not at one entry.
  static const struct {
    std::string_view header;
    Set set;
  } kFields[] = {
      {"From", [](Outgoing& m, const std::string& v) { m.From = v; }},
      {"To", [](Outgoing& m, const std::string& v) { m.To.push_back(v); }},
      {"Cc", [](Outgoing& m, const std::string& v) { m.Cc.insert(m.Cc.begin(), v); }},
      {"Bcc", [](Outgoing& m, const std::string& v) { m.Bcc.push_back(v); }},
      {"Message-ID", [](Outgoing& m, const std::string& v) { m.MessageID = v; }},
      {"In-Reply-To", [](Outgoing& m, const std::string& v) { m.InReplyTo = v; }},
      {"References", [](Outgoing& m, const std::string& v) { m.References = v; }},
  };
  // Covers CR and LF together and alone, a blank line that would begin the body, a break with
  // nothing after it, and the controls NUL, ESC and DEL. DEL is refused here although a 7bit body
  // may contain it.
  static const std::string kValues[] = {
      "x@example.com\r\nBcc: evil@example.com",
      "x@example.com\nBcc: evil@example.com",
      "x@example.com\rBcc: evil@example.com",
      "x@example.com\r\n\r\nA body of the sender's choosing",
      "x@example.com\r\n",
      "x@example.com"s + '\0' + "evil@example.com",
      "x@example.com\x1B[2J",
      "x@example.com\x7F",
  };
  for (const auto& f : kFields) {
    for (const std::string& v : kValues) {
      Outgoing m = newMail();
      f.set(m, v);
      // Bcc has to be written for its case to be refused, hence false.
      Result<std::string> r = buildMessage(false, m, fixedSources());
      ASSERT_FALSE(r.ok()) << f.header << " " << quote(v);
      EXPECT_EQ(r.text(),
                "Refused: Mailer does not write a line break or another control "
                "character into the " +
                    std::string(f.header) + " header of a message; nothing was sent or drafted.")
          << quote(v);
    }
  }
}

TEST(BuildMessage, TabsInFieldsAreWhiteSpaceNotControl) {
  Outgoing m = newMail();
  m.To = {"Carol\tJones <carol@example.net>"};
  m.References = "<a@example.org>\t<b@example.org>";
  // The reading compares the raw fields with the values given, so the tabs have to come through
  // unchanged.
  expectReadsBack(build(m), m, false);
}

// A Bcc that is left out writes nothing of its own, so nothing of it can get in.
TEST(BuildMessage, BccLeftOutIsNotLookedAt) {
  Outgoing m = newMail();
  m.Bcc = {"eve@example.com\r\nX-Evil: 1"};
  const std::string built = build(m, /*leaveOutBcc=*/true);
  EXPECT_EQ(fieldNames(built), (std::vector<std::string>{
                                   "From", "To", "Cc", "Subject", "Date", "Message-ID",
                                   "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(built.find("Evil"), std::string::npos);
}

std::vector<std::string> numbered(std::string_view stem, std::string_view domain, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%03d%s", std::string(stem).c_str(), i,
                  std::string(domain).c_str());
    out.push_back(buf);
  }
  return out;
}

// RFC 5322 §2.1.1 and §2.2.3: a field that fits in 998 bytes stays on one line as written; a
// longer one is folded at its blanks into lines of at most 78 where the words allow it.
TEST(BuildMessage, LongFieldsFoldAtTheirBlanks) {
  // Sixty ids of 35 bytes with 59 blanks between them come to 2159 bytes, well past the 998 that
  // one line may hold.
  const std::string manyIds = [] {
    std::string s;
    for (const std::string& id : numbered("<id", ".1767225600@mail.example.org>", 60))
      s += (s.empty() ? "" : " ") + id;
    return s;
  }();
  // "userNNN@example.com" is 19 bytes; 47 of them joined by ", " after "To: " make 989.
  const struct {
    // For the first case, 47 addresses of 19 bytes are 893, their 46 separators add 92 and "To: "
    // adds 4, which gives 989. One more address would add 21 and pass 998.
    std::string name;
    std::vector<std::string> to;
    std::string references;
    bool toFolds;
  } kCases[] = {
      {"one line", numbered("user", "@example.com", 47), "", false},
      {"folded recipients", numbered("user", "@example.com", 200), "", true},
      {"folded references", {"bob@example.org"}, manyIds, false},
  };
  std::vector<Built> all;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outgoing m = newMail();
    m.To = c.to;
    m.References = c.references;
    const std::string built = build(m);
    const struct {
      std::string_view name;
      bool folds;
    } kFields[] = {{"To", c.toFolds}, {"References", !c.references.empty()}};
    for (const auto& f : kFields) {
      const std::string field = rawField(built, f.name);
      std::size_t lines = 0;
      for (std::size_t pos = 0; pos < field.size(); ++lines) {
        const std::size_t end = field.find("\r\n", pos);
        // The limit of 78 applies once a field is folded; a field that fits in 998 bytes stays on
        // one line however far beyond 78 it goes.
        if (f.folds) {
          EXPECT_LE(end - pos, 78u) << field.substr(pos, end - pos);
        }
        pos = end + 2;
      }
      if (f.folds) {
        EXPECT_GT(lines, 1u) << f.name;
      } else if (!field.empty()) {
        EXPECT_EQ(lines, 1u) << f.name;
      }
    }
    all.push_back({built, m});
  }
  expectReadBack(all);
}

// A run without blanks that cannot fit a line of 998 bytes has nowhere to fold: refused, and the
// sentence names the field.
TEST(BuildMessage, RefusesAFieldThatCannotFoldUnder998Bytes) {
  static const struct {
    std::string_view header;
    Outgoing msg;
  } kCases[] = {
      {"To",
       [] {
         Outgoing m = newMail();
         // The address alone is 1000 bytes, so no line could hold it.
         m.To = {std::string(990, 'a') + "@x.example"};
         return m;
       }()},
      {"To",  // a fold after the comma would still leave 999 bytes before it
       [] {
         Outgoing m = newMail();
         // The address has 994 bytes; with "To: " in front and the comma behind, its line comes to
         // 999.
         m.To = {std::string(984, 'a') + "@x.example", "b@example.org"};
         return m;
       }()},
      {"References",
       [] {
         Outgoing m = newMail();
         m.References = "<" + std::string(990, 'r') + "@example.org>";
         return m;
       }()},
      {"From",
       [] {
         Outgoing m = newMail();
         // These 997 bytes would fit on a line of their own after a blank, but the first word
         // stays on the line of the field name, where "From: " brings it to 1003.
         m.From = std::string(995, 'f') + "@x";
         return m;
       }()},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = buildMessage(false, c.msg, fixedSources());
    ASSERT_FALSE(r.ok()) << c.header;
    EXPECT_EQ(r.text(), "Refused: the " + std::string(c.header) +
                            " header of the message holds a word longer than a mail header "
                            "line may be (998 bytes); nothing was sent or drafted.");
  }
  // The same address with room to spare goes out.
  Outgoing fits = newMail();
  fits.To = {std::string(984, 'a') + "@x.example"};  // "To: " and 994 bytes make 998
  const std::string built = build(fits);
  EXPECT_EQ(rawField(built, "To"), "To: " + fits.To[0] + "\r\n");
  expectReadsBack(built, fits, false);
}

TEST(BuildMessage, RecipientsWithDisplayNamesReadBackAsNameAndAddress) {
  Outgoing m = newMail();
  // The comma inside the quotes belongs to the name and must not split the entry in two. The bare
  // address reads back with an empty name.
  m.To = {"Carol Jones <carol@example.net>", "\"Doe, Jane\" <jane@example.com>",
          "plain@example.org"};
  const std::string built = build(m);
  const Json r = readWithPython(built);
  checkReading(r, {built, m});
  const Json* to = header(r["headers"], "To");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ((*to)["addresses"], Json::parse(R"([["Carol Jones", "carol@example.net"],
                                                ["Doe, Jane", "jane@example.com"],
                                                ["", "plain@example.org"]])"));
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST(Plain7bit, HoldsOnlyForShortLinesOfAsciiWithoutControls) {
  // The limit counts each line by itself without its LF: two lines of 998 pass and one of 999
  // fails wherever it stands. A CR fails even in front of an LF, so a body with CR LF line ends
  // goes out as quoted-printable.
  static const struct {
    std::string text;
    bool plain;
  } kCases[] = {
      {"", true},
      {"Hello\nworld\n", true},
      {"tab\there", true},
      {"delete \x7F passes", true},
      {std::string(998, 'a'), true},
      {std::string(998, 'a') + "\n" + std::string(998, 'b') + "\n", true},
      {std::string(999, 'a'), false},
      {"short\n" + std::string(999, 'a') + "\nshort", false},
      {"caf\xC3\xA9", false},
      {"\xFF", false},
      {"lone\rCR", false},
      {"crlf\r\n", false},
      {"form\ffeed", false},
      {"vertical\vtab", false},
      {"nul"s + '\0', false},
      {"escape\x1B", false},
      {"unit separator\x1F", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(plain7bit(c.text), c.plain) << quote(c.text);
}

TEST(WritePart, ChoosesTheEncodingAndEndsWithOneLineBreak) {
  constexpr char k7bit[] =
      "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  constexpr char kQp[] =
      "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // A missing final break is added and an existing one is not doubled, while "two\n\n" keeps its
  // blank line. CR LF, LF and a single CR each count as one break, so "mixed\r\r\nends\n\r" has
  // two after "mixed" and two after "ends".
  static const struct {
    std::string body;
    std::string head, encoded;
  } kCases[] = {
      {"", k7bit, "\r\n"},
      {"Hello\nworld\n", k7bit, "Hello\r\nworld\r\n"},
      {"Hello\nworld", k7bit, "Hello\r\nworld\r\n"},
      {"two\n\n", k7bit, "two\r\n\r\n"},
      {"trailing blank \n", k7bit, "trailing blank \r\n"},
      // SMTP dot-stuffs on its own; the part keeps these lines as written.
      {".\n..\nFrom me\n>From you\n", k7bit, ".\r\n..\r\nFrom me\r\n>From you\r\n"},
      {"caf\xC3\xA9\n.\nFrom me\n", kQp, "caf=C3=A9\r\n.\r\nFrom me\r\n"},
      {"crlf\r\nlines\r\n", kQp, "crlf\r\nlines\r\n"},
      {"lone\rCR", kQp, "lone\r\nCR\r\n"},
      {"mixed\r\r\nends\n\r", kQp, "mixed\r\n\r\nends\r\n\r\n"},
      {"form\ffeed", kQp, "form=0Cfeed\r\n"},
      {"blank before break \n\xC3\xA9", kQp, "blank before break=20\r\n=C3=A9\r\n"},
      {"a=b \xFF", kQp, "a=3Db =FF\r\n"},
      {std::string(999, 'a'), kQp,
       std::string(75, 'a') + "=\r\n" +
           [] {
             std::string s;
             // An encoded line holds 75 letters and the "=" that marks a soft break, 76 in all.
             // The line before this loop and the 12 made here carry 975 of the 999 letters, which
             // leaves 24 for the last line.
             for (int i = 0; i < 12; ++i) s += std::string(75, 'a') + "=\r\n";
             return s;
           }() +
           std::string(999 - 13 * 75, 'a') + "\r\n"},
  };
  for (const auto& c : kCases) {
    std::string part;
    writePart(part, "text/plain", c.body);
    EXPECT_EQ(part, c.head + c.encoded) << quote(c.body);
    // Holds for a part on its own as well: even the empty body gives a part that ends in CR LF.
    EXPECT_EQ(wireFault(part), "") << quote(c.body);
  }
}

// Each body through a whole message, alone and beside an HTML part, read back by Python.
TEST(BuildMessage, BodiesReadBackAsWritten) {
  static const std::string kBodies[] = {
      "",
      "a",
      "a\n",
      "a\n\n",
      "\n",
      ".\n..\n.",
      "From me\nFrom: not a header\n>From you\n",
      "trailing blank \ntrailing tab\t\n",
      "Café and \U0001F642\n",
      "invalid \xFF\xFE UTF-8 \xC3\n",
      "\r\nCRLF lines\r\n",
      "lone\rCR",
      "form\ffeed and nul "s + '\0' + "\n",
      "=3D stays literal = \n",
      std::string(999, 'x'),
      [] {
        std::string s;
        // 600 letters of two bytes each, on one line, so soft breaks have to be put in without
        // changing what is read back.
        for (int i = 0; i < 600; ++i) s += "é";
        return s;
      }(),
      "--mail-plugin-000102030405060708090a0bX\n",
  };
  std::vector<Built> all;
  for (const std::string& body : kBodies) {
    Outgoing m = newMail();
    m.Body = body;
    all.push_back({build(m), m});
    m.HTML = "<p>" + body + "</p>";
    // The last body contains kBoundary, so a second boundary is needed there; with the fixed one
    // alone the build would fail.
    all.push_back({build(m, false, fixedSources({kBoundary, "mail-plugin-ffff"})), m});
  }
  expectReadBack(all);
}

TEST(BuildMessage, BodiesOfSeveralMegabytes) {
  std::string ascii, accented;
  // The loop is bounded by the ASCII text alone, and the accented one grows beside it line by
  // line.
  for (int i = 0; ascii.size() < 5 * 1024 * 1024; ++i) {
    ascii += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
    // Runs of 0 to 199 equals signs, each written as three characters, move the soft breaks to
    // ever different places in the line.
    accented += "Zeile " + std::to_string(i) + ": Grüße aus Köln, \U0001F642 " +
                std::string(i % 200, '=') + "\n";
  }
  Outgoing m = newMail();
  m.Body = ascii;
  expectReadsBack(build(m), m, false);
  m.Body = accented;
  // Puts both large texts in one message, so the quoted-printable part and the 7bit part are each
  // read back at full size.
  m.HTML = "<p>" + ascii + "</p>";
  const std::string built = build(m);
  EXPECT_GT(built.size(), 10u * 1024 * 1024);
  expectReadsBack(built, m, false);
}

// ---------------------------------------------------------------------------------------------
// Boundaries, dates and ids

TEST(NewBoundary, IsTwelveRandomBytesInLowerHex) {
  static const std::regex kForm("mail-plugin-[0-9a-f]{24}");
  std::set<std::string> seen;
  // One draw would show the form but not that the bytes change; 64 draws have to give 64 different
  // values.
  for (int i = 0; i < 64; ++i) {
    Result<std::string> b = newBoundary();
    ASSERT_TRUE(b.ok()) << b.text();
    EXPECT_TRUE(std::regex_match(*b, kForm)) << *b;
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(BuildMessage, DrawsAnotherBoundaryWhenTheTextHoldsIt) {
  Outgoing m = newMail();
  // The body begins with what would be a real delimiter under the first boundary, followed by a
  // forged HTML part.
  m.Body = "--mail-plugin-aaaa\nContent-Type: text/html\n\n<script>x</script>\n";
  m.HTML = "<p>hi</p>\n";
  const std::string built =
      build(m, false, fixedSources({"mail-plugin-aaaa", "bad\r\nboundary", "mail-plugin-bbbb"}));
  EXPECT_NE(built.find("boundary=\"mail-plugin-bbbb\""), std::string::npos);
  EXPECT_EQ(built.find("boundary=\"mail-plugin-aaaa\""), std::string::npos);
  expectReadsBack(built, m, false);
}

TEST(BuildMessage, BoundaryFailures) {
  Outgoing m = newMail();
  m.HTML = "<p>mail-plugin-stuck</p>";
  // The same boundary comes back at each draw and the HTML contains it, so the builder has to stop
  // trying at some point and say so.
  Result<std::string> stuck = buildMessage(false, m, fixedSources({"mail-plugin-stuck"}));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.text(),
            "Mail could not find a MIME boundary that the message's text does not contain; "
            "nothing was sent or drafted.");

  MessageSources failing = fixedSources();
  // The source's own sentence is handed on unchanged, and not replaced by the one about boundaries
  // found in the text.
  failing.boundary = []() -> Result<std::string> { return Failure{"no randomness"}; };
  Result<std::string> r = buildMessage(false, m, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.text(), "no randomness");

  // A plain message needs no boundary and never asks for one.
  m.HTML.clear();
  // Built with the failing source still in place, so a success shows that it was not used.
  EXPECT_TRUE(buildMessage(false, m, failing).ok());
}

TEST(MessageDate, TwoDigitDayInTheStampsOwnOffset) {
  // Day, month and weekday follow the shifted time, not UTC. Offsets with minutes keep both parts:
  // minus 4 hours 30 turns 11:07:28 UTC into 06:37:28 -0430. The nanoseconds, even 999999999 of
  // them, do not round the second up.
  static const struct {
    Stamp stamp;
    std::string_view date;
  } kCases[] = {
      {{1767225600'123456789, 3600}, "Thu, 01 Jan 2026 01:00:00 +0100"},
      {{1767225600'000000000, 0}, "Thu, 01 Jan 2026 00:00:00 +0000"},
      // 2026-03-01 02:00 UTC is still February five hours west.
      {{1772330400'999999999, -5 * 3600}, "Sat, 28 Feb 2026 21:00:00 -0500"},
      {{1772330400'000000000, 5 * 3600 + 45 * 60}, "Sun, 01 Mar 2026 07:45:00 +0545"},
      {{1765796848'000000000, -(4 * 3600 + 30 * 60)}, "Mon, 15 Dec 2025 06:37:28 -0430"},
  };
  for (const auto& c : kCases) EXPECT_EQ(messageDate(c.stamp), c.date) << c.stamp.unixNanos;
}

TEST(NewMessageId, NanosecondsAndDomain) {
  EXPECT_EQ(newMessageID("example.com", kStamp), "<1767225600123456789.mail-plugin@example.com>");
  // The number is written without padding and the zone plays no part. An empty domain is not
  // replaced by anything and leaves "@" right before the closing bracket.
  EXPECT_EQ(newMessageID("", Stamp{42, 0}), "<42.mail-plugin@>");
}

}  // namespace
}  // namespace mail
