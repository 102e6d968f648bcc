/*
 * Tests the IMAP response reader, the mailbox name codec and the functions that normalise flags,
 * capabilities and section names. Most reader tests are tables of raw server bytes and expected
 * text: `SplitSource` feeds the bytes to an `ImapResponseReader`, `parseAll` dumps each response
 * with `imapDump`, and `expectParses` repeats this with the input cut in different places. The
 * expected text is therefore the dump's normalised form, not an echo of the input. Tests that need
 * the parsed object, the reader's state after a response or a very large literal drive the reader
 * directly.
 */
#include "imap_dump.h"
#include "imap_mailbox_name.h"
#include "imap_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace mail {
namespace {

using namespace std::string_literals;

// Gives the data in pieces cut at the given offsets, then fails like a closed connection.
class SplitSource : public ImapByteSource {
 public:
  // Cuts are byte offsets into the data in ascending order; one that does not lie beyond the
  // current position is skipped.
  SplitSource(std::string data, std::vector<std::size_t> cuts)
      : data_(std::move(data)), cuts_(std::move(cuts)) {
    // The end of the data serves as a last cut, so `read` finds a valid entry in `cuts_` as long
    // as bytes remain, even when the caller gave no cuts.
    cuts_.push_back(data_.size());
  }
  // Hands out bytes up to the next cut or up to `n`, whichever comes first, so one read never
  // crosses a cut. With "abcdef" and a cut at 2, reads of 4 bytes return "ab", then "cdef", then
  // the broken-connection error.
  ImapResult<std::size_t> read(char* buf, std::size_t n) override {
    // This check has to come before the loop below: at the end of the data the loop would step
    // past the last cut, and `cuts_[next_]` would be out of range.
    if (pos_ >= data_.size()) {
      return ImapError{ImapError::Kind::kBroken, "", "", "", "end of test data"};
    }
    while (next_ < cuts_.size() && cuts_[next_] <= pos_) ++next_;
    // A cut beyond the end of the data is held to the data's size, so the copy stays inside the
    // buffer.
    const std::size_t end = std::min(cuts_[next_], data_.size());
    // After the loop above, `end` is greater than `pos_`, so a read with a non-zero `n` makes
    // progress and does not return 0.
    const std::size_t k = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Counts the bytes handed to the reader, which may be more than it has parsed so far; `parseAll`
  // therefore asks `hasBuffered` as well.
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  // Index of the cut that ends the current piece; it only moves forward, as `pos_` does.
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// Every response of the input, dumped one per line, or the first error.
std::string parseAll(const std::string& input, std::vector<std::size_t> cuts,
                     ImapLimits limits = {}) {
  SplitSource src(input, std::move(cuts));
  ImapResponseReader reader(src, limits);
  std::string out;
  // Both conditions are needed. The reader may take several responses in one read, so the source
  // can be used up while responses still wait in the buffer; and the buffer can be empty while the
  // source has more. An input that stops in the middle of a response ends in the source's error,
  // not in an endless loop.
  while (src.consumed() < input.size() || reader.hasBuffered()) {
    auto r = reader.next();
    // The separator goes in before the result is looked at, so an error after good responses gets
    // a line of its own below their dumps.
    if (!out.empty()) out += '\n';
    if (!r) return out + "error: " + r.error().dump();
    out += imapDump(*r);
  }
  return out;
}

// The same input whole, cut at every single offset, and byte by byte must parse the same.
void expectParses(const std::string& input, const std::string& expected,
                  const ImapLimits& limits = {}) {
  // An input of n bytes is parsed n + 1 times when nothing fails: once whole, n - 1 times with a
  // single cut and once byte by byte. The work grows with the square of the length, so very long
  // inputs are better given to `parseAll` directly.
  EXPECT_EQ(parseAll(input, {}, limits), expected) << "input: " << input;
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    const std::string got = parseAll(input, {cut}, limits);
    if (got != expected) {
      ADD_FAILURE() << "cut at " << cut << " of: " << input << "\n  got: " << got
                    << "\n want: " << expected;
      // One cut that fails is enough to find the fault; going on could repeat nearly the same
      // message for each later offset.
      return;
    }
  }
  std::vector<std::size_t> every;
  // Offsets 1 to size - 1 make each piece one byte long, so each token, CRLF, escape and literal
  // header gets split. A single cut leaves at most one of them broken.
  for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
  EXPECT_EQ(parseAll(input, every, limits), expected) << "byte by byte: " << input;
}

// One table row. `input` usually holds raw bytes from the server and `expected` their dump, but
// the name, flag and section tests use the pair for a plain conversion.
struct Case {
  std::string input;
  std::string expected;
};

// Status words and known code names come out in one spelling, while the text after them is kept.
// Only the bracket right after the status is a code, so "[soon]" later in the line stays text, and
// missing text dumps as an empty string. Valid UTF-8 passes through, but the lone byte 0xff
// becomes U+FFFD (ef bf bd). The "+" row holds three responses and so expects three lines.
TEST(ImapParser, StatusResponsesAndCodes) {
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4REV1 starttls Literal+ AUTH=plain x-gm-ext-1] Dovecot ready.\r\n",
       R"~(* OK [CAPABILITY IMAP4rev1 STARTTLS LITERAL+ AUTH=PLAIN X-GM-EXT-1] "Dovecot ready.")~"},
      {"a1 OK [READ-WRITE] SELECT completed\r\n", R"~(a1 OK [READ-WRITE] "SELECT completed")~"},
      {"a2 NO [ALREADYEXISTS] Mailbox exists\r\n", R"~(a2 NO [ALREADYEXISTS] "Mailbox exists")~"},
      {"a3 bad Missing argument\r\n", R"~(a3 BAD "Missing argument")~"},
      {"a4 OK\r\n", R"~(a4 OK "")~"},
      {"a5 OK [UIDNEXT 4392]\r\n", R"~(a5 OK [UIDNEXT 4392] "")~"},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       R"~(* OK [UIDVALIDITY 3857529045] "UIDs valid")~"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\SEEN \\*)] Limited\r\n",
       R"~(* OK [PERMANENTFLAGS (\Deleted \Seen \*)] "Limited")~"},
      {"* NO [ALERT] Quota (95%) reached [soon]\r\n",
       R"~(* NO [ALERT] "Quota (95%) reached [soon]")~"},
      {"* BYE Logging out\r\n", R"~(* BYE "Logging out")~"},
      {"* PREAUTH IMAP4rev1 server logged in as Smith\r\n",
       R"~(* PREAUTH "IMAP4rev1 server logged in as Smith")~"},
      {"tag.7 NO Zugriff verweigert \xc3\xa4 \xff\r\n",
       "tag.7 NO \"Zugriff verweigert \xc3\xa4 \xef\xbf\xbd\""},
      {"+ Ready for literal\r\n+\r\n+ \r\n", "+ \"Ready for literal\"\n+ \"\"\n+ \"\""},
      // COPYUID (RFC 4315 §3) keeps its sets as sent, for the client to read; a code whose
      // sets are not sets is no error here.
      {"* OK [COPYUID 38505 304,319:320 3956:3958] Moved\r\n",
       R"~(* OK [COPYUID 38505 304,319:320 3956:3958] "Moved")~"},
      {"a6 OK [copyuid 1 5:3 9:7] Move completed\r\n",
       R"~(a6 OK [COPYUID 1 5:3 9:7] "Move completed")~"},
      {"a7 OK [COPYUID 1 *:3 x,,] done\r\n", R"~(a7 OK [COPYUID 1 *:3 x,,] "done")~"},
      {"a8 OK [COPYUID] done\r\n", R"~(a8 OK [COPYUID] "done")~"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// Checks what is normalised and what is dropped. Mailbox names are decoded from modified UTF-7 and
// "inbox" becomes "INBOX", but extended LIST data, NAMESPACE extensions and the MODSEQ of a SEARCH
// are left out of the dump. The {7} literal holds a quote, a bracket and a backslash, which must
// be taken as name bytes and not as syntax. In the XFOO row, only the literal's length shows that
// ")(" is data.
TEST(ImapParser, DataResponses) {
  const Case cases[] = {
      {"* CAPABILITY IMAP4rev1 MOVE namespace \r\n", "* CAPABILITY IMAP4rev1 MOVE NAMESPACE"},
      {"* LIST (\\HasNoChildren \\drafts) \"/\" Drafts\r\n",
       R"~(* LIST (\HasNoChildren \Drafts) "/" "Drafts")~"},
      {"* LIST (\\NOSELECT \\hasChildren) \".\" \"INBOX.&AMQ-rger\"\r\n",
       R"~(* LIST (\Noselect \HasChildren) "." "INBOX.Ärger")~"},
      {"* LIST () NIL inbox\r\n", R"~(* LIST () NIL "INBOX")~"},
      {"* LIST (\\Junk $Custom) \"\\\\\" {7}\r\nA\"b]c\\d\r\n",
       R"~(* LIST (\Junk $Custom) "\\" "A\"b]c\\d")~"},
      {"* LIST (\\Subscribed) \"/\" \"Sent\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       R"~(* LIST (\Subscribed) "/" "Sent")~"},
      {"* LIST (\\All \\Archive \\Flagged \\Trash \\Sent \\Important \\NonExistent \\Marked "
       "\\Unmarked \\Noinferiors \\Remote) \"/\" x\r\n",
       R"~(* LIST (\All \Archive \Flagged \Trash \Sent \Important \NonExistent \Marked \Unmarked )~"
       R"~(\Noinferiors \Remote) "/" "x")~"},
      {"* LSUB () \"/\" \"&Jjo-!\"\r\n", "* LSUB () \"/\" \"\xe2\x98\xba!\""},
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", R"~(* NAMESPACE (("" "/")) NIL NIL)~"},
      {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"#Users.\" \".\" \"X-PARAM\" (\"a\" \"b\"))) "
       "((\"#shared/\" NIL)(\"&AMQ-/\" \"/\"))\r\n",
       R"~(* NAMESPACE (("INBOX." ".")) (("#Users." ".")) (("#shared/" NIL)("Ä/" "/")))~"},
      {"* 12 EXISTS\r\n* 0 RECENT\r\n* 3 EXPUNGE\r\n", "* 12 EXISTS\n* 0 RECENT\n* 3 EXPUNGE"},
      {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
       R"~(* FLAGS (\Answered \Flagged \Deleted \Seen \Draft $Forwarded))~"},
      {"* SEARCH 2 84 882\r\n* SEARCH\r\n* SEARCH 1 2 (MODSEQ 917162500)\r\n",
       "* SEARCH 2 84 882\n* SEARCH\n* SEARCH 1 2"},
      // Responses this client does not use are read past, literals and all.
      {"* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n* ID (\"name\" \"Dovecot\")\r\n"
       "* XFOO {3}\r\nabc and {2}\r\n)(\r\n* 4 XBAR (\r\n",
       "* STATUS\n* ID\n* XFOO\n* 4 XBAR"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// The dump has a fixed item order, so a UID sent after INTERNALDATE is still printed first.
// Different spellings of a request land in one form: `RFC822.HEADER` becomes `BODY[HEADER]` and
// `BINARY[1]` becomes `BODY[BINARY:1]`. The weekday is not in the input but worked out from the
// date. The row with a NUL byte needs the `s` suffix, since a plain literal converted to
// `std::string` would end at that byte.
TEST(ImapParser, FetchItems) {
  const Case cases[] = {
      {"* 1 FETCH (UID 7 FLAGS (\\Seen $Label1 \\recent) INTERNALDATE \"17-Jul-1996 02:44:25 "
       "-0700\" RFC822.SIZE 4286)\r\n",
       R"~(* 1 FETCH (UID 7 FLAGS (\Seen $Label1 \Recent) INTERNALDATE "Wed, 17 Jul 1996 )~"
       R"~(02:44:25 -0700" RFC822.SIZE 4286))~"},
      {"* 2 FETCH (INTERNALDATE \" 7-Jul-1996 02:44:25 +0130\" UID 9)\r\n",
       R"~(* 2 FETCH (UID 9 INTERNALDATE "Sun, 7 Jul 1996 02:44:25 +0130"))~"},
      {"* 3 FETCH (UID 9 BODY[1]<0> {5}\r\nhello)\r\n",
       R"~(* 3 FETCH (UID 9 BODY[1]<0> "hello"))~"},
      {"* 3 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID References)] {21}\r\n"
       "Message-ID: <a@b>\r\n\r\n BODY[2.1] NIL)\r\n",
       R"~(* 3 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] "Message-ID: <a@b>\r\n)~"
       R"~(\r\n" BODY[2.1] NIL))~"},
      {"* 4 FETCH (UID 10 BINARY[1] ~{3}\r\na\0b RFC822.HEADER {3}\r\nx: )\r\n"s,
       R"~(* 4 FETCH (UID 10 BODY[BINARY:1] "a\x00b" BODY[HEADER] "x: "))~"},
      // Items nobody asked for are read past.
      {"* 5 FETCH (X-GM-LABELS (\\Inbox \"Foo Bar\") MODSEQ (12345) BINARY.SIZE[1] 33 "
       "X-GM-MSGID 1278455344230334865 UID 11)\r\n",
       "* 5 FETCH (UID 11)"},
      {"* 6 FETCH (FLAGS ())\r\n", "* 6 FETCH (FLAGS ())"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// An envelope has ten fields in a fixed order, told apart by position alone; the dump leaves out
// those that are NIL. An address has four: name, route, mailbox and host. A NIL mailbox or host
// prints as nothing around the "@", so the group start appears as `<undisclosed@>` and the group
// end as `<@>`.
TEST(ImapParser, Envelopes) {
  const Case cases[] = {
      // RFC 3501 §8's example.
      {"* 12 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg "
       "summary and minutes\" ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry "
       "Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" "
       "\"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) ((NIL NIL "
       "\"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
       "\"<B27397-0100000@cac.washington.edu>\"))\r\n",
       R"~(* 12 FETCH (ENVELOPE (date="Wed, 17 Jul 1996 02:23:25 -0700 (PDT)" subject="IMAP4rev1 )~"
       R"~(WG mtg summary and minutes" from=["Terry Gray" <gray@cac.washington.edu>] )~"
       R"~(sender=["Terry Gray" <gray@cac.washington.edu>] reply-to=["Terry Gray" )~"
       R"~(<gray@cac.washington.edu>] to=[<imap@cac.washington.edu>] )~"
       R"~(cc=[<minutes@CNRI.Reston.VA.US>, "John Klensin" <KLENSIN@MIT.EDU>] )~"
       R"~(message-id="<B27397-0100000@cac.washington.edu>")))~"},
      // Encoded words kept as sent (the back end decodes them); group syntax kept; a blank
      // between addresses and literals tolerated.
      {"* 1 FETCH (ENVELOPE (NIL \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\" ((\"=?ISO-8859-1?Q?Andr=E9?= "
       "Pirard\" NIL \"pirard\" \"vm1.ulg.ac.be\")) NIL NIL ((NIL NIL \"undisclosed\" NIL) (NIL "
       "NIL NIL NIL)) ((\"=?x-unknown?Q?a?=\" NIL NIL NIL)) NIL {5}\r\n<a@b> NIL))\r\n",
       R"~(* 1 FETCH (ENVELOPE (subject="=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=" )~"
       R"~(from=["=?ISO-8859-1?Q?Andr=E9?= Pirard" <pirard@vm1.ulg.ac.be>] )~"
       R"~(to=[<undisclosed@>, <@>] cc=["=?x-unknown?Q?a?=" <@>] in-reply-to="<a@b>")))~"},
      {"* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "* 1 FETCH (ENVELOPE ())"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// `BODY` and `BODYSTRUCTURE` give the same dump, and the part numbers in it are derived from the
// nesting. A lone part is 1, and children of a multipart count from 1 below their parent's number.
// Inside the attached message 2, the multipart body is shown as 2.TEXT and its children as 2.1 and
// 2.2, while the single text body of message 3 is 3.1.
TEST(ImapParser, BodyStructures) {
  // An envelope in wire form with its ten fields, for the attached messages below: date, subject,
  // one from address and seven NILs.
  const std::string env =
      R"~(("Mon, 1 Jan 2024 10:00:00 +0000" "inner" (("A" NIL "a" "x.org")) NIL NIL NIL NIL NIL )~"
      R"~(NIL NIL))~";
  const Case cases[] = {
      // Non-extended BODY (RFC 3501 §7.4.2 example).
      {"* 1 FETCH (BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 "
       "92))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (1 text/plain(charset="US-ASCII") enc=7bit size=3028 )~"
       R"~(lines=92)))~"},
      {"* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL "
       "\"QUOTED-PRINTABLE\" 12 1 NIL NIL NIL NIL)(\"TEXT\" \"HTML\" (\"CHARSET\" \"UTF-8\") NIL "
       "NIL \"7BIT\" 40 2 NIL NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" \"b1\") NIL NIL NIL))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (multipart/alternative(boundary="b1") {1 )~"
       R"~(text/plain(charset="UTF-8") enc=quoted-printable size=12 lines=1; 2 )~"
       R"~(text/html(charset="UTF-8") enc=7bit size=40 lines=2})))~"},
      // Every extension field of a single part, with more extension data after them.
      {"* 1 FETCH (BODYSTRUCTURE (\"APPLICATION\" \"PDF\" (\"NAME\" "
       "\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\") \"<id@x>\" \"the file\" \"BASE64\" 4096 \"c2FtcGxl\" "
       "(\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\" \"Size\" \"3000\")) (\"en\" \"de\") "
       "\"http://loc\" (1 \"x\" (2 3)) 7))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (1 application/pdf(name="=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=") )~"
       R"~(id="<id@x>" desc="the file" )~"
       R"~(enc=base64 size=4096 md5="c2FtcGxl" dsp=attachment(filename="a.pdf" size="3000") )~"
       R"~(lang=en de loc="http://loc")))~"},
      // Extension data cut short anywhere is fine (RFC 3501 §7.4.2).
      {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0 NIL NIL "
       "\"en\"))\r\n",
       "* 1 FETCH (BODYSTRUCTURE (1 text/plain enc=7bit size=0 lines=0 lang=en))"},
      {"* 1 FETCH (BODYSTRUCTURE (\"IMAGE\" \"GIF\" NIL NIL NIL \"BASE64\" 100 NIL "
       "(\"inline\" NIL)))\r\n",
       "* 1 FETCH (BODYSTRUCTURE (1 image/gif enc=base64 size=100 dsp=inline))"},
      // Nested multiparts, with the blank some servers put between parts.
      {"* 1 FETCH (BODYSTRUCTURE (((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1) (\"TEXT\" "
       "\"HTML\" NIL NIL NIL \"7BIT\" 2 1) \"ALTERNATIVE\")(\"IMAGE\" \"PNG\" (\"name\" "
       "\"p.png\") \"<c1>\" NIL \"BASE64\" 30) \"RELATED\"))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (multipart/related {1 multipart/alternative {1.1 text/plain )~"
       R"~(enc=7bit size=1 lines=1; 1.2 text/html enc=7bit size=2 lines=1}; 2 )~"
       R"~(image/png(name="p.png") id="<c1>" enc=base64 size=30})))~"},
      // An attached message: its parts are numbered below it (RFC 3501 §6.4.5).
      {"* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL "
       "\"7BIT\" 5 1)(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 500 " +
           env +
           " ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1)(\"IMAGE\" \"GIF\" NIL NIL NIL "
           "\"BASE64\" 100) \"MIXED\" (\"BOUNDARY\" \"inner\")) 20)(\"MESSAGE\" \"RFC822\" NIL "
           "NIL NIL \"7BIT\" 50 " +
           env + " (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) 3) \"MIXED\"))\r\n",
       R"~(* 1 FETCH (BODYSTRUCTURE (multipart/mixed {1 text/plain(charset="us-ascii") enc=7bit )~"
       R"~(size=5 lines=1; 2 message/rfc822 enc=7bit size=500 lines=20 env=(date="Mon, 1 Jan )~"
       R"~(2024 10:00:00 +0000" subject="inner" from=["A" <a@x.org>]) {2.TEXT )~"
       R"~(multipart/mixed(boundary="inner") {2.1 text/plain enc=7bit size=10 lines=1; 2.2 )~"
       R"~(image/gif enc=base64 size=100}}; 3 message/rfc822 enc=7bit size=50 lines=3 )~"
       R"~(env=(date="Mon, 1 Jan 2024 10:00:00 +0000" subject="inner" from=["A" <a@x.org>]) {3.1 )~"
       R"~(text/plain enc=7bit size=10 lines=1}})))~"},
      // A message/rfc822 part reported without its envelope is read as a plain part.
      {"* 1 FETCH (BODYSTRUCTURE (\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 5 NIL))\r\n",
       "* 1 FETCH (BODYSTRUCTURE (1 message/rfc822 enc=7bit size=5))"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// A body structure that nests deeper than the limit, or that leaves out a text part's line
// count (a known server bug), is read past; the rest of the answer stands.
TEST(ImapParser, UnreadableBodyStructuresAreReadPast) {
  // Wraps `inner` in `depth` multiparts of one child each, so `nested(2, text)` is `((text
  // "MIXED") "MIXED")`, with the space before the subtype that the syntax asks for.
  auto nested = [](int depth, const std::string& inner) {
    std::string b = inner;
    for (int i = 0; i < depth; ++i) b = "(" + b + " \"MIXED\")";
    return b;
  };
  const std::string text = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
  const std::string env = "(NIL \"hi\" NIL NIL NIL NIL NIL NIL NIL NIL)";
  // Puts good items on both sides of the body structure and a second response behind it. If the
  // skipping stopped one parenthesis too early or too late, the ENVELOPE, INTERNALDATE or EXISTS
  // that follow would no longer parse as expected.
  auto answer = [&](const std::string& body) {
    return "* 1 FETCH (UID 5 FLAGS (\\Seen) BODYSTRUCTURE " + body + " ENVELOPE " + env +
           " INTERNALDATE \"01-Feb-2024 10:00:00 +0000\")\r\n* 2 EXISTS\r\n";
  };
  // Shared by the rows whose body structure can't be read: the other items survive, and the body
  // structure is marked `unreadable` instead of failing the response.
  const std::string skipped =
      "* 1 FETCH (UID 5 FLAGS (\\Seen) INTERNALDATE \"Thu, 1 Feb 2024 10:00:00 +0000\" ENVELOPE "
      "(subject=\"hi\") BODYSTRUCTURE unreadable)\n* 2 EXISTS";
  const Case cases[] = {
      {answer(nested(60, text)), skipped},
      // Strings and literals inside the part that was read past, parentheses and all.
      {answer(nested(60, "(\"TEXT\" \"PLAIN\" (\"NAME\" \"a) (b\") {4}\r\n()()"
                         " NIL \"7BIT\" 1 1)")),
       skipped},
      {answer("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10)"), skipped},
      {answer("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 NIL NIL "
              "NIL NIL)"),
       skipped},
      {answer("((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10)(\"IMAGE\" \"PNG\" NIL NIL NIL "
              "\"BASE64\" 30) \"MIXED\" (\"BOUNDARY\" \"x\") NIL NIL)"),
       skipped},
      // Deep, but within the limit: read as usual.
      {"* 1 FETCH (BODYSTRUCTURE " + nested(3, text) + ")\r\n",
       "* 1 FETCH (BODYSTRUCTURE (multipart/mixed {1 multipart/mixed {1.1 multipart/mixed {1.1.1 "
       "text/plain enc=7bit size=1 lines=1}}}))"},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);

  // The limit counts from the FETCH data: at the limit the body structure is still read.
  ImapLimits limits;
  // The FETCH list itself is level 1. Two multiparts and the text part inside them make levels 2
  // to 4, which just fits; a third multipart puts the text part at level 5, over the limit.
  limits.maxDepth = 4;
  expectParses("* 1 FETCH (BODYSTRUCTURE " + nested(2, text) + " UID 3)\r\n",
               "* 1 FETCH (UID 3 BODYSTRUCTURE (multipart/mixed {1 multipart/mixed {1.1 "
               "text/plain enc=7bit size=1 lines=1}}))",
               limits);
  expectParses("* 1 FETCH (BODYSTRUCTURE " + nested(3, text) + " UID 3)\r\n",
               "* 1 FETCH (UID 3 BODYSTRUCTURE unreadable)", limits);
  // Read past, its literals still count against the limits of the response.
  limits.maxLiteral = 3;
  // The part sits at level 6 of 4 allowed, so the body structure is being skipped when the literal
  // turns up. Its 4 bytes exceed `maxLiteral`, and that fails the whole response, whereas depth
  // alone only makes the body structure unreadable.
  expectParses("* 1 FETCH (BODYSTRUCTURE " + nested(4, "(\"TEXT\" {4}\r\nabcd)") + ")\r\n",
               R"~(error: protocol "a literal of 4 bytes in a body structure is larger than )~"
               R"~(the 3 bytes accepted")~",
               limits);
}

// RFC 3501 §6.4.5: a partial fetch <0.N> is answered with at most N bytes; more is cut off
// while it streams in, never held whole.
TEST(ImapParser, PartialAnswersAreCutToTheLengthAsked) {
  ImapLimits limits;
  // Each entry pairs a section name with the most bytes to keep. The name matches whatever case
  // the server answers in, and the cut applies to quoted strings as well as literals: "xyzzy"
  // comes back as "xyz". `BODY[2]` has no entry and stays whole.
  limits.partials = {{"1", 5}, {"HEADER.FIELDS (MESSAGE-ID)", 3}};
  expectParses("* 1 FETCH (UID 3 BODY[1]<0> {12}\r\n0123456789ab BODY[2] {7}\r\nabcdefg "
               "BODY[header.fields (Message-ID)] \"xyzzy\" BODY[1]<5> \"567\")\r\n",
               R"~(* 1 FETCH (UID 3 BODY[1]<0> "01234" BODY[2] "abcdefg" BODY[HEADER.FIELDS )~"
               R"~((MESSAGE-ID)] "xyz" BODY[1]<5> "567"))~",
               limits);

  // 4 MiB, or 4194304 bytes, is large enough to show up in the string's capacity, yet below the
  // default literal limit of 4259840. A larger body would be refused at its announcement and never
  // reach the cutting.
  const std::string big(4u << 20, 'x');
  SplitSource src("* 1 FETCH (UID 3 BODY[1]<0> {" + std::to_string(big.size()) + "}\r\n" + big +
                      ")\r\n",
                  {});
  ImapResponseReader reader(src, limits);
  auto r = reader.next();
  ASSERT_TRUE(r) << r.error().dump();
  const ImapSection* part = r->fetched.section("1");
  // `section` gives null when the section is missing; the ASSERT leaves the test there, before
  // `part` is used.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->data, std::optional<std::string>("xxxxx"));
  EXPECT_LT(part->data->capacity(), 4096u);  // the literal was never held whole
}

// Parameters come as the server sent them, names in lower case; RFC 2231 pieces are left to
// the back end to join and decode.
TEST(ImapParser, ParametersComeAsSent) {
  // The pieces are sent with number 1 before number 0 and must stay in that order. Only the names
  // are lowered; the charset prefix and percent codes in the value are left alone.
  expectParses(
      "* 1 FETCH (BODYSTRUCTURE (\"APPLICATION\" \"PDF\" (\"filename*1\" \"sse.pdf\" "
      "\"FILENAME*0*\" \"UTF-8'de'Gr%C3%BC\" \"x\" \"y\") NIL NIL \"BASE64\" 9))\r\n",
      R"~(* 1 FETCH (BODYSTRUCTURE (1 application/pdf(filename*1="sse.pdf" )~"
      R"~(filename*0*="UTF-8'de'Gr%C3%BC" x="y") enc=base64 size=9)))~");
}

// Each message names the construct being read and what stood in its place, and it must be the same
// however the input is cut. Some rows mark a border with tests above: a body part that lacks its
// size is an error here, while one that lacks only its line count is read past; and a NUL is
// refused in a plain literal but accepted in a `~{3}` one. The 20-digit literal size is too large
// for 64 bits, so it fails as a number before the limit is compared.
TEST(ImapParser, MalformedResponsesAreProtocolErrors) {
  const Case cases[] = {
      {"* 1 FETCH (UID 0)\r\n", R"~(protocol "zero is not a valid UID")~"},
      {"* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       R"~(protocol "expected ' ' in ENVELOPE, got ')'")~"},
      {"* 1 FETCH (ENVELOPE (NIL NIL ((NIL NIL \"a\")) NIL NIL NIL NIL NIL NIL NIL))\r\n",
       R"~(protocol "expected ' ' in an address, got ')'")~"},
      {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\"))\r\n",
       R"~(protocol "expected ' ' after a body encoding, got ')'")~"},
      {"* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)))\r\n",
       R"~(protocol "expected ' ' before a multipart subtype, got ')'")~"},
      {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\") NIL NIL \"7BIT\" 1 1))\r\n",
       R"~(protocol "expected ' ' in parameters, got ')'")~"},
      {"* 1 FETCH (BODYSTRUCTURE (TEXT \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1))\r\n",
       R"~(protocol "expected a string for a body type, got 'T'")~"},
      {"* 1 FETCH (UID 5\r\n", R"~(protocol "expected ' ' between FETCH items, got CR")~"},
      {"* LIST () \"/\" \"abc\r\n", R"~(protocol "unterminated string in a mailbox name")~"},
      {"* LIST () \"/\" \"a\\qb\"\r\n", R"~(protocol "bad escape in a string in a mailbox name")~"},
      {"* LIST () \"//\" x\r\n", R"~(protocol "a hierarchy delimiter that is not one character")~"},
      {"a1 MAYBE x\r\n", R"~(protocol "a tagged response with status \"MAYBE\"")~"},
      {"* OK hi\nthere\r\n", R"~(protocol "a bare LF or NUL in a response text")~"},
      {"* 1 FETCH (BODY[1] {3}\r\na\0b)\r\n"s,
       R"~(protocol "a NUL byte in a literal in a body section")~"},
      {"* OK [UIDVALIDITY abc] x\r\n",
       R"~(protocol "bad number in response code UIDVALIDITY: \"abc\"")~"},
      {"* 99999999999 EXISTS\r\n", R"~(protocol "number too large for a message number")~"},
      {"* FLAGS (\\Seen \xc3\xa4)\r\n", R"~(protocol "expected a flag, got 0xc3")~"},
      {"* 1 FETCH (INTERNALDATE \"17-Jux-1996 02:44:25 -0700\")\r\n",
       R"~(protocol "a malformed INTERNALDATE: \"17-Jux-1996 02:44:25 -0700\"")~"},
      {"\r\n", R"~(protocol "bad character in a tag: CR")~"},
      {"* OK [] x\r\n", R"~(protocol "an empty response code")~"},
      {"* 1 FETCH (BODY[1] {99999999999999999999}\r\n",
       R"~(protocol "number too large for a literal's size")~"},
  };
  for (const Case& c : cases) expectParses(c.input, "error: " + c.expected);
}

// Each limit is exceeded on its own. Two literals of 6 bytes each pass the limit of 10 but add up
// to 12, so the sum over a response is held to it too. `X-FOO` shows that data which is skipped
// still counts: its four parentheses inside the FETCH list reach level 5. The {11} inputs end
// right after the announcement, so the refusal must come before the reader asks for the literal's
// bytes.
TEST(ImapParser, LimitsBoundMemory) {
  ImapLimits small;
  small.maxLiteral = 10;
  small.maxLine = 64;
  small.maxDepth = 4;
  small.maxSearchResults = 3;
  const Case cases[] = {
      {"* 1 FETCH (BODY[1] {11}\r\n",
       R"~(protocol "a literal of 11 bytes in a body section is larger than the 10 bytes )~"
       R"~(accepted")~"},
      {"* 1 FETCH (BODY[1] {6}\r\nabcdef BODY[2] {6}\r\nabcdef)\r\n",
       R"~(protocol "the literals of one response add up to more than the 10 bytes accepted")~"},
      {"* XFOO {11}\r\n", R"~(protocol "a literal of 11 bytes in an unknown response is larger )~"
                          R"~(than the 10 bytes accepted")~"},
      {"* OK " + std::string(100, 'x') + "\r\n",
       R"~(protocol "a response is longer than 64 bytes")~"},
      {"* 1 FETCH (X-FOO ((((1)))))\r\n", R"~(protocol "FETCH data nests deeper than 4 levels")~"},
      {"* SEARCH 1 2 3 4\r\n", R"~(protocol "a SEARCH answer with more than 3 results")~"},
  };
  // The small limits also hold for inputs cut at each offset, so a limit must not depend on how
  // many bytes arrive in one read.
  for (const Case& c : cases) expectParses(c.input, "error: " + c.expected, small);

  // A large SEARCH answer is held to its count, not to the line limit.
  small.maxSearchResults = 1000;
  // The 200 numbers make a response of about 700 bytes, more than ten times `maxLine`, but stay
  // well under the 1000 results allowed.
  std::string search = "* SEARCH";
  std::string expected = "* SEARCH";
  for (int i = 1; i <= 200; ++i) {
    search += " " + std::to_string(i);
    expected += " " + std::to_string(i);
  }
  EXPECT_EQ(parseAll(search + "\r\n", {}, small), expected);
}

TEST(ImapParser, AnnouncedLiteralOverTheLimitIsRefusedBeforeReading) {
  // The source has nothing after the announcement: reading the literal would hit the end.
  const std::string input = "* 1 FETCH (UID 1 BODY[1] {4294967296}\r\n";
  // 4294967296 is 2 to the power of 32, which would become 0 if the size were cut to 32 bits and
  // would then pass the limit. The full number in the message shows that this doesn't happen.
  EXPECT_EQ(parseAll(input, {}),
            R"~(error: protocol "a literal of 4294967296 bytes in a body section is larger )~"
            R"~(than the 4259840 bytes accepted")~");
}

TEST(ImapParser, ConnectionDroppedMidLiteralIsBroken) {
  const std::string input = "* 1 FETCH (UID 1 BODY[1] {10}\r\nabc";
  EXPECT_EQ(parseAll(input, {}), R"~(error: broken "end of test data")~");
  // The same drop with awkward pieces: offset 30 falls between the CR and LF of the literal
  // header, 31 just before the literal's first byte and 33 after "ab". The source's own error must
  // come through as `broken`, not as a protocol error, and the half-read response is not dumped.
  EXPECT_EQ(parseAll(input, {30, 31, 33}), R"~(error: broken "end of test data")~");
}

TEST(ImapParser, ReaderIsSpentAfterAnError) {
  SplitSource src("* 1 FETCH (UID 0)\r\n* OK fine\r\n", {});
  ImapResponseReader reader(src);
  auto first = reader.next();
  ASSERT_FALSE(first);
  // The second response is well formed, but after an error the reader can't be relied on to stand
  // at the start of a response. It repeats the first error, so a caller has to begin again with a
  // new reader.
  auto second = reader.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().dump(), first.error().dump());
}

TEST(ImapParser, TellsWhetherBytesWaitAfterAResponse) {
  SplitSource src("a1 OK done\r\n* OK more\r\n", {});
  ImapResponseReader reader(src);
  ASSERT_TRUE(reader.next());
  // With no cuts, a single read can bring in both responses, so the second already waits in the
  // reader after the first is returned. A caller that waited for the socket instead would miss it,
  // and the loop in `parseAll` depends on this answer to know when to stop.
  EXPECT_TRUE(reader.hasBuffered());
  ASSERT_TRUE(reader.next());
  EXPECT_FALSE(reader.hasBuffered());
}

TEST(ImapParser, FetchedSectionsAreFoundByAnySpelling) {
  SplitSource src(
      "* 1 FETCH (UID 3 BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] {3}\r\nabc BODY[1]<0> "
      "{2}\r\nde)\r\n",
      {});
  ImapResponseReader reader(src);
  auto r = reader.next();
  ASSERT_TRUE(r) << r.error().dump();
  const ImapFetched& f = r->fetched;
  // Lookup normalises the name it is given, so lower case, quotes and extra blanks find the
  // section that the server spelled otherwise.
  ASSERT_NE(f.section("header.fields (\"Message-ID\"   references)"), nullptr);
  EXPECT_EQ(*f.section("HEADER.FIELDS (MESSAGE-ID REFERENCES)")->data, "abc");
  ASSERT_NE(f.section("1"), nullptr);
  // The `<0>` is not part of the name: the section is found as "1" and its offset is kept apart in
  // `origin`.
  EXPECT_EQ(f.section("1")->origin, std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.section("2"), nullptr);
}

// Here `input` is the encoded name and `expected` the UTF-8 one, and the same table is run both
// ways. In "&APw-", the three characters carry 18 bits: 16 form U+00FC, "ü", and the last two are
// zero padding. The emoji lies outside the 16-bit range and is written as a surrogate pair inside
// one run.
TEST(ImapMailboxNames, ModifiedUtf7RoundTrips) {
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"&-", "&"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"Entw&APw-rfe", "Entwürfe"},
      {"&ZeVnLIqe-", "日本語"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},  // RFC 3501 §5.1.3
      {"&2D3eAA-", "😀"},
      {"a&AAk-b", "a\tb"},
      {"&ANw-n&AO8-c&APY-d&AOk-/&APw-", "Ünïcödé/ü"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imapDecodeMailboxName(c.input), std::optional<std::string>(c.expected)) << c.input;
    EXPECT_EQ(imapEncodeMailboxName(c.expected), c.input) << c.expected;
  }
  // The decoder accepts only what the encoder would write, so a name that decodes also encodes
  // back to the same bytes. In "&Jj,-", the 18 bits give one 16-bit unit, but the two left over
  // are ones and not zero padding, so the name is refused.
  const char* invalid[] = {
      "&",          // no end
      "&ZeVnLIqe",  // no end
      "&AGE-",      // "a" must not be encoded
      "&2D0-",      // a lone high surrogate
      "&3gA-",      // a lone low surrogate
      "&Jjo!-",     // not modified base64
      "&Jj,-",      // bits left over
      "&AAA-",      // NUL
      "\xc3\xa4",   // raw 8-bit
      "a\tb",       // raw control character
      "&AOk-&AOk-",  // two runs where we write one ("&AOkA6Q-")
      "R&D",        // an ampersand not written as "&-"
  };
  for (const char* s : invalid) {
    EXPECT_EQ(imapDecodeMailboxName(s), std::nullopt) << s;
  }
}

// What a server lists in another form than modified UTF-7 is kept as it was sent, so that the
// name we show is also the name that opens the mailbox.
TEST(ImapMailboxNames, ListedNamesThatDoNotDecodeAreKeptAsSent) {
  // The last two rows show why strictness matters. "&AOkA6Q-" decodes to "éé"; if "&AOk-&AOk-" did
  // as well, both mailboxes would show the same name, and encoding it could open only the first of
  // them.
  const Case cases[] = {
      {"* LIST () \"/\" \"R&D\"\r\n", R"~(* LIST () "/" "R&D")~"},
      {"* LIST () \"/\" \"&Jjo\"\r\n", R"~(* LIST () "/" "&Jjo")~"},
      {"* LIST () \"/\" \"&AOk-&AOk-\"\r\n", R"~(* LIST () "/" "&AOk-&AOk-")~"},
      {"* LIST () \"/\" \"&AOkA6Q-\"\r\n", "* LIST () \"/\" \"\xc3\xa9\xc3\xa9\""},
  };
  for (const Case& c : cases) expectParses(c.input, c.expected);
}

// Known flags that start with a backslash get their usual spelling. Unknown ones such as
// `\XUnknown` and keywords without the backslash keep the case they came in, so `\junk` changes
// but `Junk` does not. Capabilities go to upper case even when unknown, except for the small "rev"
// in IMAP4rev1 and IMAP4rev2.
TEST(ImapCanonical, FlagsAndCapabilities) {
  const Case flags[] = {
      {"\\SEEN", "\\Seen"},
      {"\\noselect", "\\Noselect"},
      {"\\HASNOCHILDREN", "\\HasNoChildren"},
      {"\\junk", "\\Junk"},
      {"\\nonexistent", "\\NonExistent"},
      {"\\XUnknown", "\\XUnknown"},
      {"$Forwarded", "$Forwarded"},
      {"Junk", "Junk"},
  };
  for (const Case& c : flags) EXPECT_EQ(imapCanonicalFlag(c.input), c.expected);
  const Case caps[] = {
      {"imap4rev1", "IMAP4rev1"},   {"IMAP4REV2", "IMAP4rev2"},   {"namespace", "NAMESPACE"},
      {"x-gm-ext-1", "X-GM-EXT-1"}, {"auth=plain", "AUTH=PLAIN"}, {"Move", "MOVE"},
  };
  for (const Case& c : caps) EXPECT_EQ(imapCanonicalCapability(c.input), c.expected);
}

// Case, quotes and blanks around header names are evened out, so two spellings of one section
// compare equal as strings. The order of the header names is kept, and an empty name stays empty.
TEST(ImapSectionName, NormalisesSpelling) {
  const Case cases[] = {
      {"1.2", "1.2"},
      {"header.fields (message-id references)", "HEADER.FIELDS (MESSAGE-ID REFERENCES)"},
      {"HEADER.FIELDS ( \"Message-ID\"   Reply-To )", "HEADER.FIELDS (MESSAGE-ID REPLY-TO)"},
      {"2.text", "2.TEXT"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(imapSectionName(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace mail
