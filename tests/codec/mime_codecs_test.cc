#include "mime_codecs.h"

#include <gtest/gtest.h>

#include <random>

#include "redactor.h"
#include "text.h"

namespace mail {
namespace {

using namespace std::string_view_literals;

// Random bytes with many CR LF pairs, lone CRs and LFs, blanks and "=" so that the codecs
// meet their special cases often.
std::string awkwardBytes(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kPieces[] = {"\r\n", "\r", "\n", " ", "\t", "=", "a", "."};
  std::string s;
  while (s.size() < n) {
    if (rng() % 3 == 0)
      s += kPieces[rng() % std::size(kPieces)];
    else
      s.push_back(static_cast<char>(rng() % 256));
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// base64

struct Base64Case {
  std::string_view bytes;
  std::string_view standardPadded;
  std::string_view urlUnpadded;
};

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  static const Base64Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\x00\x00\x00"sv, "AAAA", "AAAA"},
  };
  for (const Base64Case& c : kCases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standardPadded) << quote(c.bytes);
    EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::kUrl, Base64Padding::kUnpadded), c.urlUnpadded)
        << quote(c.bytes);
    EXPECT_EQ(base64Decode(c.standardPadded), std::string(c.bytes)) << c.standardPadded;
    EXPECT_EQ(base64Decode(c.urlUnpadded, Base64Alphabet::kUrl, Base64Padding::kUnpadded),
              std::string(c.bytes))
        << c.urlUnpadded;
  }
  EXPECT_EQ(base64Encode("\xFB\xFF", Base64Alphabet::kUrl), "-_8=");
}

TEST(Base64, WrapsMimeLinesAt76) {
  EXPECT_EQ(base64EncodeLines(""), "");
  const std::string one = base64EncodeLines(std::string(57, 'x'));  // exactly one full line
  EXPECT_EQ(one, base64Encode(std::string(57, 'x')) + "\r\n");
  const std::string two = base64EncodeLines(std::string(58, 'x'));
  ASSERT_EQ(two.size(), 76 + 2 + 4 + 2);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
  EXPECT_EQ(two.substr(78), "eA==\r\n");
}

struct StrictRefusal {
  std::string_view text;
  Base64Alphabet alphabet;
  Base64Padding padding;
};

TEST(Base64, StrictDecodingRefuses) {
  constexpr auto kStd = Base64Alphabet::kStandard;
  constexpr auto kUrl = Base64Alphabet::kUrl;
  constexpr auto kPad = Base64Padding::kPadded;
  constexpr auto kRaw = Base64Padding::kUnpadded;
  static const StrictRefusal kCases[] = {
      {"Zm9vYg", kStd, kPad},                           // padding missing
      {"Zm9vY===", kStd, kPad},                         // three "="
      {"Zg=a", kStd, kPad},                             // "=" inside the group
      {"Zg==Zg==", kStd, kPad},                         // data after the padding
      {"====", kStd, kPad},     {"Zm 9v", kStd, kPad},  // no white space in the strict form
      {"Zm9v\r\n", kStd, kPad}, {"-_8=", kStd, kPad},   // URL alphabet under the standard one
      {"+/8=", kUrl, kPad},                             // and the other way round
      {"Zg==", kStd, kRaw},                             // padding where none is allowed
      {"Zm9vY", kStd, kRaw},                            // a last group of one character
      {"Zm9v!", kStd, kRaw},
  };
  for (const StrictRefusal& c : kCases)
    EXPECT_EQ(base64Decode(c.text, c.alphabet, c.padding), std::nullopt) << c.text;
}

struct BodyCase {
  std::string_view text;
  bool truncated;
  std::string_view bytes;
};

TEST(Base64, BodyDecodingForgivesWhatMailersGetWrong) {
  static const BodyCase kCases[] = {
      {"Zm9v\r\nYmFy\r\n", false, "foobar"},
      {" Zm9v\tYg== ", false, "foob"},
      {"Zm9vYg", false, "foob"},     // padding left out
      {"Zm9vYg===", false, "foob"},  // padding overdone
      {"Zm9vYg=", false, "foob"},
      {"Zm9v*mFy", false, "foo"},         // whatever decoded before the bad character
      {"Zm9vYmFyYm", false, "foobarb"},   // an untruncated tail is decoded unpadded
      {"Zm9vYmFyYm", true, "foobar"},     // a cut part keeps only whole groups
      {"Zm9v\r\nYmFyY", true, "foobar"},  // the cut is counted without the line breaks
      {"Zg==Zm8=", false, "f"},           // data after padding: the padded group counts
      {"", false, ""},
      {"!!!!", false, ""},
  };
  for (const BodyCase& c : kCases)
    EXPECT_EQ(base64DecodeBody(c.text, c.truncated), c.bytes)
        << quote(c.text) << (c.truncated ? " truncated" : "");
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    const std::string bytes = awkwardBytes(rng, n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << quote(bytes);
    EXPECT_EQ(base64DecodeBody(base64EncodeLines(bytes)), bytes) << quote(bytes);
    EXPECT_EQ(base64Decode(base64Encode(bytes, Base64Alphabet::kUrl, Base64Padding::kUnpadded),
                           Base64Alphabet::kUrl, Base64Padding::kUnpadded),
              bytes)
        << quote(bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// quoted-printable

struct Codec {
  std::string_view in;
  std::string_view out;
};

// Wherever a secret sits in an encoded text, one of its three inner forms is in it, and every
// character of that form stands for the secret's bytes alone.
TEST(Base64, TheInnerFormOfASecretIsInEveryEncodingThatHoldsIt) {
  const std::string secret = "app password 1234";
  const std::string forms[] = {base64Inner(secret, 0), base64Inner(secret, 1),
                               base64Inner(secret, 2)};
  for (const auto& f : forms) EXPECT_GE(f.size(), 8u) << f;
  for (std::size_t before = 0; before < 7; ++before) {
    for (std::size_t after = 0; after < 4; ++after) {
      for (const char fill : {'\0', 'x', '\xff'}) {
        const std::string text = base64Encode(std::string(before, fill) + secret +
                                              std::string(after, fill));
        EXPECT_NE(text.find(forms[before % 3]), std::string::npos)
            << before << " " << after << " " << int(fill);
      }
    }
  }
  // The AUTH PLAIN string of a sign-in holds the password.
  EXPECT_NE(base64Encode(std::string("\0box@example.com\0", 17) + secret)
                .find(base64Inner(secret, std::string("\0box@example.com\0", 17).size() % 3)),
            std::string::npos);
  EXPECT_EQ(base64Inner("a", 1), "");
  EXPECT_EQ(base64Inner("ab", 2), "hY");
  EXPECT_EQ(base64Inner("abc", 0), "YWJj");
}

// A secret a service or server hands back encoded (in a stored link's query, in base64) is
// scrubbed in that form too.
TEST(EncodedSecretForms, ARedactorWithThemScrubsEveryEncoding) {
  Redactor r(encodedSecretForms());
  const std::string secret = "tok en/with+chars=1";
  r.add(secret);
  for (const std::string& form :
       {std::string("tok%20en%2Fwith%2Bchars%3D1"), std::string("tok%20en%2fwith%2bchars%3d1"),
        std::string("tok+en%2Fwith%2Bchars%3D1"), base64Encode(secret),
        base64Encode("x" + secret)}) {
    const std::string out = r.str("https://svc/delta?$deltatoken=" + form + "&x=1");
    EXPECT_EQ(out.find(form), std::string::npos) << form << " -> " << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << form;
  }
}

TEST(QuotedPrintable, Decodes) {
  static const Codec kCases[] = {
      {"", ""},
      {"a=3Db", "a=b"},
      {"caf=C3=A9", "café"},
      {"lower =c3=a9", "lower é"},  // §6.7 note 2: accept lower-case hex
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},  // blanks after a soft break come from transport
      {"trailing  \t\r\nnext", "trailing\r\nnext"},
      {"keep\nbare LF", "keep\nbare LF"},
      {"a=\r\n\r\nb", "a\r\nb"},
      {"bad=ZZescape", "bad=ZZescape"},  // §6.7 note 1: an invalid escape stays as written
      {"x=4y", "x=4y"},
      {"x=\tz", "x=\tz"},
      {"cut=4", "cut"},  // an escape cut off by a partial fetch
      {"cut=", "cut"},
      {"end=ZZ", "end=ZZ"},
      {"caf\xE9", "caf\xE9"},  // raw 8-bit bytes pass
      {"=\r\n", ""},
  };
  for (const Codec& c : kCases) EXPECT_EQ(quotedPrintableDecode(c.in), c.out) << quote(c.in);
}

TEST(QuotedPrintable, Encodes) {
  const std::string x73(73, 'x'), x74(74, 'x'), x75(75, 'x'), x76(76, 'x');
  static const std::string kLong[][2] = {
      {x76, x76},  // a full line needs no break
      {x76 + "x", x75 + "=\r\nxx"},
      {x74 + "é", x74 + "=\r\n=C3=A9"},  // never split inside an escape
      {x73 + "=", x73 + "=3D"},          // the last escape may reach 76
      {x74 + "=", x74 + "=\r\n=3D"},
      {x75 + " \r\n" + "y", x75 + "=\r\n=20\r\ny"},
      {x76 + "\r\n" + x76, x76 + "\r\n" + x76},
  };
  for (const auto& c : kLong) EXPECT_EQ(quotedPrintableEncode(c[0]), c[1]) << c[0];

  static const Codec kCases[] = {
      {"", ""},
      {"plain text\r\n", "plain text\r\n"},
      {"a=b", "a=3Db"},
      {"café", "caf=C3=A9"},
      {"trailing \r\nx", "trailing=20\r\nx"},
      {"tab\t", "tab=09"},
      {"a\tb c", "a\tb c"},
      {"lone\rcr\nlf", "lone=0Dcr=0Alf"},
      {"nul\x00"sv, "nul=00"},
      {"del\x7F", "del=7F"},
      {"\r\n\r\n", "\r\n\r\n"},
  };
  for (const Codec& c : kCases) EXPECT_EQ(quotedPrintableEncode(c.in), c.out) << quote(c.in);
}

TEST(QuotedPrintable, EncodedLinesAreShortAndRoundTrip) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 400; n += 3) {
    const std::string bytes = awkwardBytes(rng, n);
    const std::string encoded = quotedPrintableEncode(bytes);
    EXPECT_EQ(quotedPrintableDecode(encoded), bytes) << quote(bytes);
    std::size_t start = 0;
    while (start <= encoded.size()) {
      std::size_t end = encoded.find("\r\n", start);
      if (end == std::string::npos) end = encoded.size();
      const std::string_view line = std::string_view(encoded).substr(start, end - start);
      EXPECT_LE(line.size(), 76u) << quote(line);
      if (!line.empty()) {
        EXPECT_NE(line.back(), ' ') << quote(line);
      }
      for (const char c : line) {
        const bool ok = (c >= ' ' && c <= '~') || c == '\t';
        EXPECT_TRUE(ok) << quote(line);
      }
      start = end + 2;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// encoded words

TEST(HeaderWords, Decodes) {
  static const Codec kCases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"=?UTF-8?Q?caf=C3=A9?=", "café"},
      {"=?utf-8?q?hello_world?=", "hello world"},
      {"=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "Grüße aus Köln"},
      {"=?UTF-8?b?R3LDvMOfZSBhdXMgS8O2bG4?=", "Grüße aus Köln"},  // padding left out
      {"=?iso-8859-1?q?caf=E9?=", "café"},
      {"=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
      {"=?koi8-r?b?8NLJ18XU?=", "Привет"},
      // White space between adjacent encoded words goes; other white space stays.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {" =?utf-8?q?a?= ", " a "},
      {"=?utf-8?q?a_?= =?utf-8?q?_b?=", "a  b"},
      // A character split across two words, and words in two character sets.
      {"=?utf-8?Q?=E6=97?= =?UTF-8?Q?=A5?=", "日"},
      {"=?utf-8?b?5pc=?= =?utf-8?b?pQ==?=", "日"},
      {"=?iso-8859-1?q?caf=E9?= =?utf-8?q?_=E2=82=AC?=", "café €"},
      {"=?utf-8*en?q?hi?=", "hi"},  // RFC 2231 language
      {"Re:=?utf-8?q?x?=", "Re:x"},
      {"=?utf-8?q?a=FF=FEb?=", "a\uFFFDb"},  // each invalid run becomes one U+FFFD
      // Malformed words stay as they are written.
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?q?bad=ZZ?=", "=?utf-8?q?bad=ZZ?="},
      {"=?utf-8?q?cut=A?=", "=?utf-8?q?cut=A?="},
      {"=?utf-8?b?!!!!?=", "=?utf-8?b?!!!!?="},
      {"=?utf-8?q?no end", "=?utf-8?q?no end"},
      {"=??q?a?=", "=??q?a?="},
      {"=?utf-8?q?sp ace?=", "=?utf-8?q?sp ace?="},
      {"=?utf-8?q?a?= =?utf-8?q?=Z?=", "a =?utf-8?q?=Z?="},
      {"==?utf-8?q?a?=", "=a"},
      {"=?ibm-1047,swaplfnl?q?a?=", "=?ibm-1047,swaplfnl?q?a?="},  // "," ends no charset
  };
  for (const Codec& c : kCases) {
    Result<std::string> r = decodeHeaderWords(c.in);
    ASSERT_TRUE(r.ok()) << quote(c.in) << ": " << r.text();
    EXPECT_EQ(*r, c.out) << quote(c.in);
  }
}

TEST(HeaderWords, UnknownOrInvalidCharacterSetFailsTheValue) {
  static const Codec kCases[] = {
      {"x =?x-unknown?q?a?=", "The character set \"x-unknown\" is not known."},
      {"=?utf-8?q?ok?= =?utf-7x*en?q?a?=", "The character set \"utf-7x\" is not known."},
      {"=?shift_jis?q?=82?=", "The text is not valid in the character set \"shift_jis\"."},
  };
  for (const Codec& c : kCases) {
    Result<std::string> r = decodeHeaderWords(c.in);
    ASSERT_FALSE(r.ok()) << quote(c.in) << " gave " << quote(*r);
    EXPECT_EQ(r.text(), c.out) << quote(c.in);
  }
}

TEST(HeaderWords, EncodesOnlyWhenNeeded) {
  static const Codec kCases[] = {
      {"", ""},
      {"Budget for Q3 (draft) - 100% <ok>", "Budget for Q3 (draft) - 100% <ok>"},
      {"tab\there", "tab\there"},
      {"café", "=?UTF-8?q?caf=C3=A9?="},
      {"naïve plan", "=?UTF-8?q?na=C3=AFve_plan?="},
      {"a=?b", "=?UTF-8?q?a=3D=3Fb?="},  // would read as the start of an encoded word
      {"line\r\nBcc: x@y", "=?UTF-8?q?line=0D=0ABcc=3A_x=40y?="},
      {"a_b\x7F", "=?UTF-8?q?a=5Fb=7F?="},
  };
  for (const Codec& c : kCases) EXPECT_EQ(encodeHeaderWords(c.in), c.out) << quote(c.in);
}

TEST(HeaderWords, EncodedWordsAreShortWholeAndRoundTrip) {
  const std::string texts[] = {
      std::string(200, 'x') + "é",
      "日本語テキストのとても長い件名です。日本語テキストのとても長い件名です。",
      "emoji 😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀 end",
      "Grüße aus Köln, and a rather long English tail to make it wrap twice over",
  };
  for (const std::string& text : texts) {
    for (const std::string_view sep : {" "sv, "\r\n "sv}) {
      const std::string encoded = encodeHeaderWords(text, sep);
      Result<std::string> back = decodeHeaderWords(encoded);
      ASSERT_TRUE(back.ok()) << back.text();
      EXPECT_EQ(*back, text) << encoded;
      std::size_t start = 0;
      int words = 0;
      for (;;) {
        const std::size_t end = encoded.find(sep, start);
        const std::string word = encoded.substr(start, end - start);
        ++words;
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?=")) << word;
        // Each word holds whole characters on its own.
        Result<std::string> alone = decodeHeaderWords(word);
        ASSERT_TRUE(alone.ok()) << word;
        EXPECT_TRUE(isValidUtf8(*alone) && alone->find("\uFFFD") == std::string::npos) << word;
        if (end == std::string::npos) break;
        start = end + sep.size();
      }
      EXPECT_GT(words, 1) << text;
    }
  }
}

}  // namespace
}  // namespace mail
