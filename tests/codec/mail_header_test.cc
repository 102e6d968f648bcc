/*
 * Runs header blocks, address lists and mail dates through their parsers and compares the results
 * with tables of expected text or numbers. Parsed blocks and lists are first flattened to a string
 * by the two dump overloads, so that one comparison covers names, values, order and count. For
 * each of the three parsers an accepting test stands beside a refusing one that pins the exact
 * error message, so rewording an error breaks these tests. The mailbox test feeds written text
 * back into the address parser, which ties writer and reader together.
 */
#include "mail_header.h"

#include <gtest/gtest.h>

#include "text.h"

namespace mail {
namespace {

// One table row. In the refusing tests out holds the expected error text, or its tail, instead of
// a dump. Both views must point at text that outlives the table, which string literals do.
struct Case {
  std::string_view in;
  std::string_view out;
};

// ---------------------------------------------------------------------------------------------
// Header blocks

// One line per block: each field as name=[value], then "@" and where the body starts.
std::string dump(const HeaderBlock& b) {
  // Each field leaves a blank after it, so a block without fields is just the offset, as in "@0".
  // The brackets make blanks kept at either end of a value visible.
  std::string s;
  for (const HeaderField& f : b.fields) s += f.name + "=[" + f.value + "] ";
  return s + "@" + std::to_string(b.bodyOffset);
}

// Unfolding removes only the line break: two blanks before the fold and two after it leave four
// between a and b, while blanks at the ends of the value go. The offset counts the bytes through
// the empty line: 13 for the Subject line, 11 for the From line and 2 for the empty one give 26.
// Without an empty line it is the length of the text.
TEST(HeaderBlock, ParsesFieldsAndUnfolds) {
  static const Case kCases[] = {
      {"Subject: Hi\r\nFrom: a@b\r\n\r\nbody", "Subject=[Hi] From=[a@b] @26"},
      {"Subject: a\r\n b\r\n\tc\r\n\r\n", "Subject=[a b\tc] @22"},
      {"Subject: a  \r\n  b  \r\n\r\n", "Subject=[a    b] @23"},
      {"A: 1\nB: 2\n\nbody", "A=[1] B=[2] @11"},
      {"A: 1\r\nB: 2", "A=[1] B=[2] @10"},  // the end of the text ends the block too
      {"X-Empty:\r\nX-Blank:   \r\n\r\n", "X-Empty=[] X-Blank=[] @25"},
      {"Subject : obsolete\r\n\r\n", "Subject=[obsolete] @22"},
      {"Date: Tue, 1 Dec 2026 09:05:03 +0100\r\n\r\n", "Date=[Tue, 1 Dec 2026 09:05:03 +0100] @40"},
      {"To: a\r\nTo: b\r\n\r\n", "To=[a] To=[b] @16"},
      {"Message-ID: <a@b>\r\n\r\n\r\n", "Message-ID=[<a@b>] @21"},
      {"Subject:caf\xC3\xA9\r\n\r\n", "Subject=[café] @17"},
      {"", "@0"},
      {"\r\nbody", "@2"},
  };
  for (const Case& c : kCases) {
    Result<HeaderBlock> r = parseHeaderBlock(c.in);
    // ASSERT leaves the test at the first row that does not parse, because the next line
    // dereferences r; the rows after it are then not run.
    ASSERT_TRUE(r.ok()) << quote(c.in) << ": " << r.text();
    EXPECT_EQ(dump(*r), c.out) << quote(c.in);
  }
}

// Line numbers in the messages start at 1. The "From sender@x" row does contain a colon, in
// 09:05:03, so the complaint is about the name in front of it and not about a line that is no
// field. Blanks inside a name are refused, but blanks directly before the colon pass, as "Subject
// : obsolete" shows above.
TEST(HeaderBlock, RefusesMalformedLines) {
  static const Case kCases[] = {
      {" starts folded\r\n\r\n",
       "Line 1 of the message header continues a field that is not there."},
      {"Subject: ok\r\nno colon here\r\n\r\n", "Line 2 of the message header is not a field."},
      {": no name\r\n", "Line 1 of the message header has no field name."},
      {"Bad Name: x\r\n", "Line 1 of the message header has a malformed field name."},
      {"A: 1\nNa\x01me: x\n", "Line 2 of the message header has a malformed field name."},
      {"From sender@x Tue Dec  1 09:05:03 2026\n",
       "Line 1 of the message header has a malformed field name."},
  };
  for (const Case& c : kCases) {
    Result<HeaderBlock> r = parseHeaderBlock(c.in);
    // The text after << is built only when the assertion fails, that is when r holds a block, so
    // *r is not read on an error.
    ASSERT_FALSE(r.ok()) << quote(c.in) << " gave " << dump(*r);
    EXPECT_EQ(r.text(), c.out) << quote(c.in);
  }
}

// Lookup compares whole names, so "Reply-T" does not match Reply-To. value() gives an empty string
// for an absent field; a caller that must tell absent from empty needs find(), which gives
// nullptr.
TEST(HeaderBlock, FindsTheFirstFieldWithoutRegardToCase) {
  Result<HeaderBlock> r =
      parseHeaderBlock("message-id: <first@x>\r\nMessage-ID: <second@x>\r\nReply-To: a@b\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.text();
  ASSERT_NE(r->find("MESSAGE-ID"), nullptr);
  EXPECT_EQ(*r->find("MESSAGE-ID"), "<first@x>");
  EXPECT_EQ(r->value("reply-to"), "a@b");
  EXPECT_EQ(r->find("References"), nullptr);
  EXPECT_EQ(r->value("References"), "");
  EXPECT_EQ(r->find("Reply-T"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Address lists

// One line per list: each entry as [name]<address>.
std::string dump(const std::vector<MailAddress>& list) {
  // An entry without a name shows as "[]<a@b>". An empty list gives an empty string, the expected
  // result for a group without members.
  std::string s;
  for (const MailAddress& a : list)
    s += (s.empty() ? "" : " ") + ("[" + a.name + "]<" + a.address + ">");
  return s;
}

// A comma inside an encoded word belongs to the name and does not end the entry. An unknown
// character set leaves the word as written and does not fail the list. Quotes around a local part
// go when it can stand without them, so "john.doe"@x.org loses them and "john doe"@x.org keeps
// them. A route before the address, such as "@relay.x,@other.y:", is dropped.
TEST(AddressList, Parses) {
  static const Case kCases[] = {
      {"a@b.com", "[]<a@b.com>"},
      {"<a@b.com>", "[]<a@b.com>"},
      {"John Doe <john@x.org>", "[John Doe]<john@x.org>"},
      {"\"Doe, John\" <john@x.org>, jane@y.org", "[Doe, John]<john@x.org> []<jane@y.org>"},
      {"\"Quote \\\"me\\\"\" <q@x>", "[Quote \"me\"]<q@x>"},
      {"John Q. Public <jqp@x>", "[John Q. Public]<jqp@x>"},
      // Comments: skipped, except one after a lone address, which names it.
      {"john@x.org (John Doe)", "[John Doe]<john@x.org>"},
      {"John (the man) Doe <john@x.org> (work)", "[John Doe]<john@x.org>"},
      {"a@b (outer (inner) text)", "[outer (inner) text]<a@b>"},
      {"(x) <a@b>", "[]<a@b>"},
      // Groups list their members in place.
      {"Team: a@x, B <b@x>;, c@x", "[]<a@x> [B]<b@x> []<c@x>"},
      {"undisclosed-recipients:;", ""},
      {"Team:;, a@x", "[]<a@x>"},
      {"Team: (nobody) ;", ""},
      // Encoded words in names.
      {"=?UTF-8?Q?Andr=C3=A9?= <andre@x>", "[André]<andre@x>"},
      {"=?utf-8?q?Andr?= =?utf-8?q?=C3=A9_M?= <a@x>", "[André M]<a@x>"},
      {"\"=?utf-8?b?w4lsw6huZQ==?=\" <e@x>", "[Élène]<e@x>"},
      {"=?utf-8?q?Doe,_J=C3=B6hn?= <j@x>", "[Doe, Jöhn]<j@x>"},
      {"Dr. =?iso-8859-1?q?M=FCller?= <m@x>", "[Dr. Müller]<m@x>"},
      {"=?x-unknown?q?Bob?= <bob@x>", "[=?x-unknown?q?Bob?=]<bob@x>"},
      {"a@b (=?utf-8?q?Ren=C3=A9?=)", "[René]<a@b>"},
      // Local parts and domains.
      {"\"john.doe\"@x.org", "[]<john.doe@x.org>"},
      {"\"john doe\"@x.org", "[]<\"john doe\"@x.org>"},
      {"\"a\\\"b\"@x", "[]<\"a\\\"b\"@x>"},
      {"john . doe @ example . org", "[]<john.doe@example.org>"},
      {"a@[192.0.2.1]", "[]<a@[192.0.2.1]>"},
      {"<@relay.x,@other.y:a@b>", "[]<a@b>"},
      {"Jörg <jörg@bücher.de>", "[Jörg]<jörg@bücher.de>"},
      // Folding and empty list elements.
      {"A\r\n <a@b>,\r\n\tc@d", "[A]<a@b> []<c@d>"},
      {", a@b ,, c@d ,", "[]<a@b> []<c@d>"},
  };
  for (const Case& c : kCases) {
    Result<std::vector<MailAddress>> r = parseAddressList(c.in);
    ASSERT_TRUE(r.ok()) << quote(c.in) << ": " << r.text();
    EXPECT_EQ(dump(*r), c.out) << quote(c.in);
  }
}

// Positions count bytes from 1. An unclosed quoted string, comment or domain literal is reported
// where it opens, but an unclosed "<" or group at the end of the text: "John <a@b" has nine bytes
// and gives 10. Groups do not nest, so "Inner" is taken for a name, and its colon at byte 13
// stands where "<" was expected.
TEST(AddressList, Refuses) {
  // The rows hold only what follows this shared start: the position and the reason.
  const std::string pre = "The address list does not parse at byte ";
  const Case kCases[] = {
      {"", "1: the list holds no address."},
      {"  ,  ", "6: the list holds no address."},
      {"John Doe", "9: an address in \"<\" and \">\" is missing."},
      {"john", "5: an address in \"<\" and \">\" is missing."},
      {"<john>", "6: an \"@\" is missing."},
      {"a@b c@d", "5: a \",\" is missing between two addresses."},
      {"a@b\x01", "4: a \",\" is missing between two addresses."},
      {"John <a@b", "10: a \">\" is missing."},
      {"\"open <a@b>", "1: a quoted string is not closed."},
      {"a@b (open", "5: a comment is not closed."},
      {"Team: a@b", "10: a group is not closed by \";\"."},
      {"a@", "3: a domain is missing."},
      {"a@b, <>", "7: an address is missing."},
      {"a@[1.2.3.4", "3: a domain literal is not closed."},
      {"Outer: Inner: a@b;;", "13: an address in \"<\" and \">\" is missing."},
  };
  for (const Case& c : kCases) {
    Result<std::vector<MailAddress>> r = parseAddressList(c.in);
    ASSERT_FALSE(r.ok()) << quote(c.in) << " gave " << dump(*r);
    EXPECT_EQ(r.text(), pre + std::string(c.out)) << quote(c.in);
  }
}

// A name that holds an address, a comma, angle brackets or quotes is written so that the list
// reads back as exactly the one address it names.
TEST(AddressList, MailboxTextReadsBackExactly) {
  // Here in is the display name and out the whole mailbox text. A dot or a non-ASCII letter does
  // not force quotes. A line break and the blank after it shrink to one blank, so this name cannot
  // break the header line it is written into.
  const Case kCases[] = {
      {"Ann Example", "Ann Example <a@b.org>"},
      {"John Q. Doe", "John Q. Doe <a@b.org>"},
      {"Ren\u00e9 Descartes", "Ren\u00e9 Descartes <a@b.org>"},
      {"john@acme.test via Docs", "\"john@acme.test via Docs\" <a@b.org>"},
      {"Doe, John", "\"Doe, John\" <a@b.org>"},
      {"Bob <evil@x.com>", "\"Bob <evil@x.com>\" <a@b.org>"},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\" <a@b.org>"},
      {"two\r\n lines", "two lines <a@b.org>"},
      {"", "a@b.org"},
  };
  for (const Case& c : kCases) {
    const std::string text = mailboxText({std::string(c.in), "a@b.org"});
    EXPECT_EQ(text, c.out) << quote(c.in);
    auto back = parseAddressList(text);
    ASSERT_TRUE(back.ok()) << text;
    // A comma left unquoted would turn one mailbox into two entries. The check also guards the
    // index below.
    ASSERT_EQ(back->size(), 1u) << text;
    EXPECT_EQ((*back)[0].address, "a@b.org") << text;
  }
  // The name is decoded and then written anew: "=40" becomes "@", which needs the quotes that the
  // encoded form did without.
  EXPECT_EQ(normalAddressList("=?utf-8?q?evil=40x.com_via_Docs?= <a@b.org>, c@d.org"),
            "\"evil@x.com via Docs\" <a@b.org>, c@d.org");
  EXPECT_FALSE(normalAddressList("evil@x.com via Docs <a@b.org>"));
}

// ---------------------------------------------------------------------------------------------
// Dates

struct DateCase {
  std::string_view in;
  // Seconds since 1970 in UTC, with the zone already taken off: 09:05:03 +0100 is 3600 less than
  // 09:05:03 GMT.
  std::int64_t unix;
  // Seconds east of UTC, negative to the west: "pdt" gives -25200, which is seven hours.
  int offset;
};

// Years of two digits turn at 50, so 49 is 2049 and 50 is 1950; three digits are added to 1900, so
// 101 is 2001. Second 60 runs on into the next minute: 23:59:60 +0530 on 29 Feb 2024 equals
// 18:30:00 UTC that day.
TEST(MailDate, Parses) {
  static const DateCase kCases[] = {
      {"Tue, 1 Dec 2026 09:05:03 +0100", 1796112303, 3600},
      {"1 Dec 2026 09:05:03 +0100", 1796112303, 3600},
      {"Tue, 01 Dec 2026 09:05 +0100", 1796112300, 3600},
      {"Tue 1 Dec 2026 9:05:03 +0100", 1796112303, 3600},
      {"  Tue , 1 Dec 2026 09:05:03 +0100  ", 1796112303, 3600},
      {"Mon, 1 Dec 2026 09:05:03 +0100", 1796112303, 3600},  // a wrong weekday is ignored
      {"Tue, 1 Dec 2026 09:05:03 +0100 (CET)", 1796112303, 3600},
      {"Tue,\r\n 1 Dec 2026 09:05:03\r\n +0100", 1796112303, 3600},
      {"Tue, 1 Dec 26 09:05:03 GMT", 1796115903, 0},
      {"Tue, 1 Dec 2026 09:05:03 -0000", 1796115903, 0},
      {"Tue, 1 Dec 2026 09:05:03 UT", 1796115903, 0},
      {"Tue, 1 Dec 2026 09:05:03 Z", 1796115903, 0},
      {"Tue, 1 Dec 2026 09:05:03 A", 1796115903, 0},  // military zones count as +0000
      {"tue, 1 DEC 2026 09:05:03 pdt", 1796141103, -25200},
      {"Wed, 1 Dec 99 09:05:03 EST", 944057103, -18000},
      {"1 Jan 49 00:00:00 UT", 2493072000, 0},
      {"1 Jan 50 00:00:00 UT", -631152000, 0},
      {"1 Jan 101 00:00:00 +0000", 978307200, 0},
      {"Thu, 29 Feb 2024 23:59:60 +0530", 1709231400, 19800},
  };
  for (const DateCase& c : kCases) {
    Result<Time> r = parseMailDate(c.in);
    ASSERT_TRUE(r.ok()) << quote(c.in) << ": " << r.text();
    EXPECT_TRUE(r->set) << quote(c.in);
    EXPECT_EQ(r->unix, c.unix) << quote(c.in) << " read as " << rfc5322(*r);
    EXPECT_EQ(r->offsetSeconds, c.offset) << quote(c.in);
  }
  // The date keeps its own zone when it is written again.
  EXPECT_EQ(rfc5322(*parseMailDate("Tue, 01 Dec 2026 09:05:03 +0100")),
            "Tue, 1 Dec 2026 09:05:03 +0100");
}

// Many rows sit just past a limit: second 60 passes above but 61 does not, and a numeric zone
// needs exactly four digits, with minutes below 60. A weekday may be wrong but must be a known
// name. A year of one digit is refused, not completed.
TEST(MailDate, Refuses) {
  static const std::string_view kCases[] = {
      "",
      "garbage",
      "2026-12-01T08:05:03Z",
      "Tue, 1 Dec 2026 09:05:03",  // no zone
      "Tue, 1 Dec 2026 09:05:03 CEST",
      "Tue, 1 Dec 2026 09:05:03 J",
      "Tue, 31 Nov 2026 09:05:03 +0100",
      "Sun, 29 Feb 2023 09:05:03 +0100",
      "0 Dec 2026 09:05:03 +0000",
      "1 Dec 2026 24:00:00 +0000",
      "1 Dec 2026 09:60:00 +0000",
      "1 Dec 2026 09:05:61 +0000",
      "1 Dec 2026 09:05:03 +0160",
      "1 Dec 2026 09:05:03 +01000",
      "1 Dec 2026 09:05:03 +100",
      "1 Dec 1899 09:05:03 +0000",
      "1 Dec 12026 09:05:03 +0000",
      "1 Dec 7 09:05:03 +0000",
      "Foo, 1 Dec 2026 09:05:03 +0000",
      "1 Dez 2026 09:05:03 +0000",
      "1 December 2026 09:05:03 +0000",
      "1 Dec 2026 09:05:03 +0100 extra",
      "(open 1 Dec 2026 09:05:03 +0000",
      "1 Dec 2026 09:05:03 +0000 (open",
  };
  for (const std::string_view in : kCases) {
    Result<Time> r = parseMailDate(in);
    ASSERT_FALSE(r.ok()) << quote(in) << " read as " << rfc5322(*r);
    // Unlike an address list, a date has one message for these failures, with the whole input
    // quoted and no position.
    EXPECT_EQ(r.text(), "The date " + quote(in) + " is not an RFC 5322 date.");
  }
}

}  // namespace
}  // namespace mail
