/*
 * Splits a message header into fields, reads the address lists and dates found in such fields, and
 * writes address lists back as text. parseHeaderBlock unfolds and trims values without
 * interpreting them; parseAddressList and parseMailDate each take one value and run a single-use
 * parser over it. Both parsers move one index through a view of the input. AddressParser may try
 * several readings at one place, setting the index back between them and keeping the error of the
 * one that got furthest, while DateParser reports only success or failure. normalAddressList joins
 * the two directions, parsing a list and writing it again in one form.
 */
#include "mail_header.h"

#include <algorithm>
#include <optional>

#include "mime_codecs.h"
#include "text.h"

namespace mail {
namespace {

// Line breaks are not counted here. parseHeaderBlock relies on this to recognise continuation
// lines, and both skipCfws methods test for CR and LF themselves.
bool isWsp(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---------------------------------------------------------------------------------------------
// Header block

Failure headerFailure(int line, std::string_view what) {
  return Failure{"Line " + std::to_string(line) + " of the message header " + std::string(what) +
                 "."};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWsp(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Address lists

// RFC 5322 §3.2.3 atext, with every byte of a UTF-8 sequence allowed (RFC 6532 §3.2).
bool isAtext(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
  // reach 0x80.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The length of the RFC 2047 encoded word that starts at s[i], or 0. Only the outline is
// checked here; a word that then does not decode stays as it is written.
std::size_t encodedWordLength(std::string_view s, std::size_t i) {
  // For "=?utf-8?Q?a?=" the marks are counted at offsets 7 and 9, the "?" at 11 is followed by
  // "=", and the length is 11 + 2 = 13.
  if (s.substr(i, 2) != "=?") return 0;
  int marks = 0;  // the "?" after the charset and after the encoding
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    // A blank, a control character or a byte outside ASCII ends the attempt, so the scan cannot
    // run on into later words of the phrase.
    if (c <= ' ' || c >= 127) return 0;
    if (c != '?') continue;
    // The third "?" has to be the start of the closing "?="; a bare "?" in the encoded text makes
    // this no encoded word at all.
    if (marks == 2) return j + 1 < s.size() && s[j + 1] == '=' ? j + 2 - i : 0;
    ++marks;
  }
  return 0;
}

// Encoded words decoded, or the text unchanged when a word's character set is not known: a
// name shown as written is better than an address list that does not parse.
std::string decodeOrKeep(std::string_view text) {
  Result<std::string> decoded = decodeHeaderWords(text);
  return decoded ? std::move(decoded.value()) : std::string(text);
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a dot in last place was refused above.
      if (s[i + 1] == '.') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// Recursive descent over one list. Unless noted otherwise, a method that returns false may leave
// i_ anywhere, so a caller that wants another reading must save the position first, as address()
// does. The parser holds only a view, so the text must outlive it, and parse() can run once
// because nothing resets i_.
class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  Result<std::vector<MailAddress>> parse() {
    std::vector<MailAddress> out;
    // Tracks whether an address or group was read, which out.empty() could not tell:
    // "undisclosed-recipients:;" is a group without members and gives an empty list, not an error.
    bool any = false;
    for (;;) {
      if (!skipCfws()) return failure();
      if (atEnd()) break;
      if (peek() == ',') {  // RFC 5322 §4.4: empty list elements
        ++i_;
        continue;
      }
      if (!address(out, false)) return failure();
      forgetFailures();
      any = true;
      if (!skipCfws()) return failure();
      if (atEnd()) break;
      if (peek() != ',') {
        fail("a \",\" is missing between two addresses");
        return failure();
      }
      ++i_;
    }
    if (!any) {
      fail("the list holds no address");
      return failure();
    }
    return out;
  }

 private:
  struct Word {
    std::string text;
    bool encoded = false;  // an encoded word as a whole: no blank between two of them
  };

  bool atEnd() const { return i_ >= s_.size(); }
  // Does no range check; callers test atEnd() first.
  char peek() const { return s_[i_]; }

  // Several readings are tried at one place; the one that got furthest says what went wrong.
  bool fail(std::string_view why) {
    // At an equal position the newer message replaces the older. For "Ann Lee <ann>" the
    // bare-address reading fails at byte 5, then the angle reading fails at byte 13 for want of
    // "@", and that second message is kept. The result is false in every case, so callers can
    // write "return fail(...)".
    if (!error_.empty() && i_ < errorAt_) return false;
    errorAt_ = i_;
    error_ = "The address list does not parse at byte " + std::to_string(i_ + 1) + ": " +
             std::string(why) + ".";
    return false;
  }
  Failure failure() const { return Failure{error_}; }
  // Readings abandoned on the way to an address that parsed say nothing about what follows.
  void forgetFailures() {
    error_.clear();
    errorAt_ = 0;
  }

  // White space, folding and comments (RFC 5322 §3.2.2). The text of the first comment goes to
  // `firstComment` when asked for. False only for a comment that is not closed.
  bool skipCfws(std::string* firstComment = nullptr) {
    bool haveComment = false;
    while (!atEnd()) {
      const char c = peek();
      if (isWsp(c) || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        std::string text;
        if (!comment(text)) return false;
        if (firstComment && !haveComment) *firstComment = std::move(text);
        haveComment = true;
      } else {
        break;
      }
    }
    return true;
  }

  bool comment(std::string& text) {
    const std::size_t start = i_;
    int depth = 0;
    while (!atEnd()) {
      const char c = peek();
      ++i_;
      // An escaped character is taken literally, so "\)" neither closes the comment nor changes
      // the depth.
      if (c == '\\' && !atEnd()) {
        text.push_back(peek());
        ++i_;
        continue;
      }
      if (c == '(') {
        // The outermost parentheses are left out and inner ones kept: "(a (b) c)" gives "a (b) c".
        if (depth++ > 0) text.push_back(c);
      } else if (c == ')') {
        if (--depth == 0) return true;
        text.push_back(c);
      } else if (c != '\r' && c != '\n') {
        text.push_back(c);
      }
    }
    // Going back to the opening parenthesis makes the error name the byte where the comment starts
    // instead of the end of the input. quotedString does the same with its opening quote.
    i_ = start;
    return fail("a comment is not closed");
  }

  // Unquoted content of a quoted string; s_[i_] is the opening quote.
  bool quotedString(std::string& out) {
    const std::size_t start = i_++;
    while (!atEnd()) {
      const char c = peek();
      ++i_;
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) break;
        out.push_back(peek());
        ++i_;
      } else if (c != '\r' && c != '\n') {  // folding inside the string is removed
        out.push_back(c);
      }
    }
    i_ = start;
    return fail("a quoted string is not closed");
  }

  // Reads the longest run of atom characters, with dots when `dots` is set. An empty run returns
  // false without recording an error, since only the caller knows what was expected there.
  bool atom(std::string& out, bool dots) {
    const std::size_t start = i_;
    while (!atEnd() && (isAtext(peek()) || (dots && peek() == '.'))) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return i_ > start;
  }

  // local-part, with the obsolete form: words joined by dots with CFWS around them.
  bool localPart(std::string& out) {
    std::string joined;
    bool quoted = false;
    for (;;) {
      if (!skipCfws()) return false;
      if (atEnd()) return fail("an address is missing");
      std::string word;
      if (peek() == '"') {
        if (!quotedString(word)) return false;
        quoted = true;
      } else if (!atom(word, false)) {
        return fail("an address is missing");
      }
      joined += word;
      // Looking for a dot means skipping white space and comments first; when no dot follows, the
      // position returns to the end of the word.
      const std::size_t afterWord = i_;
      if (!skipCfws()) return false;
      if (atEnd() || peek() != '.') {
        i_ = afterWord;
        break;
      }
      ++i_;
      joined.push_back('.');
    }
    if (!quoted || isDotAtom(joined)) {
      out = std::move(joined);
      return true;
    }
    out = "\"";
    for (const char c : joined) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return true;
  }

  bool domain(std::string& out) {
    if (!skipCfws()) return false;
    if (!atEnd() && peek() == '[') {
      const std::size_t start = i_;
      out = "[";
      ++i_;
      while (!atEnd() && peek() != ']') {
        const char c = peek();
        // A second "[" cannot stand in a literal; leaving the loop here leads to the error below.
        if (c == '[') break;
        // The backslash is dropped and the character after it copied unseen by the loop's test, so
        // an escaped "]" does not end the literal. The blank test looks at the backslash, so an
        // escaped blank is kept.
        if (c == '\\' && i_ + 1 < s_.size()) ++i_;
        if (!isWsp(c) && c != '\r' && c != '\n') out.push_back(s_[i_]);
        ++i_;
      }
      if (atEnd() || peek() != ']') {
        i_ = start;
        return fail("a domain literal is not closed");
      }
      ++i_;
      out.push_back(']');
      return true;
    }
    out.clear();
    for (;;) {
      std::string label;
      if (!atom(label, false)) return fail("a domain is missing");
      out += label;
      const std::size_t afterLabel = i_;
      if (!skipCfws()) return false;
      if (atEnd() || peek() != '.') {
        i_ = afterLabel;
        return true;
      }
      ++i_;
      out.push_back('.');
      if (!skipCfws()) return false;
    }
  }

  bool addrSpec(std::string& out) {
    std::string local, dom;
    if (!localPart(local)) return false;
    if (!skipCfws()) return false;
    if (atEnd() || peek() != '@') return fail("an \"@\" is missing");
    ++i_;
    if (!domain(dom)) return false;
    // The target is written only on full success. White space and comments around the "@" are gone
    // by now.
    out = local + "@" + dom;
    return true;
  }

  // "<" [obs-route] addr-spec ">"; s_[i_] is "<".
  bool angleAddr(std::string& out) {
    ++i_;
    if (!skipCfws()) return false;
    if (!atEnd() && (peek() == '@' || peek() == ',')) {  // RFC 5322 §4.4 obs-route, dropped
      while (!atEnd() && (peek() == '@' || peek() == ',')) {
        if (peek() == ',') {
          ++i_;
        } else {
          ++i_;
          std::string ignored;
          if (!domain(ignored)) return false;
        }
        if (!skipCfws()) return false;
      }
      if (atEnd() || peek() != ':') return fail("a route is not closed by \":\"");
      ++i_;
    }
    if (!addrSpec(out)) return false;
    if (!skipCfws()) return false;
    if (atEnd() || peek() != '>') return fail("a \">\" is missing");
    ++i_;
    return true;
  }

  // display-name: words (atoms with the obsolete dots, quoted strings, encoded words).
  bool phrase(std::string& out) {
    std::vector<Word> words;
    for (;;) {
      if (!skipCfws()) return false;
      if (atEnd()) break;
      Word w;
      if (peek() == '"') {
        std::string content;
        if (!quotedString(content)) return false;
        w.text = decodeOrKeep(content);
      } else if (const std::size_t n = encodedWordLength(s_, i_); n > 0) {
        w.text = decodeOrKeep(s_.substr(i_, n));
        w.encoded = true;
        i_ += n;
      } else {
        std::string raw;
        // A character that starts no word ends the phrase and is left for address() to judge. No
        // words at all is still a success, with an empty name.
        if (!atom(raw, true)) break;
        w.text = decodeOrKeep(raw);
      }
      words.push_back(std::move(w));
    }
    out.clear();
    for (std::size_t k = 0; k < words.size(); ++k) {
      // Words are joined by one blank whatever stood between them. Two neighbouring encoded words
      // are joined directly, since a long name is split that way and the gap is not part of it
      // (RFC 2047).
      if (k > 0 && !(words[k - 1].encoded && words[k].encoded)) out.push_back(' ');
      out += words[k].text;
    }
    return true;
  }

  bool address(std::vector<MailAddress>& out, bool inGroup) {
    const std::size_t start = i_;
    std::string spec;
    // Set when a complete bare address was read but something other than a separator followed it.
    std::optional<std::size_t> afterSpec;
    if (addrSpec(spec)) {
      std::string comment;
      if (!skipCfws(&comment)) return false;
      // A ";" ends an address only inside a group. The comment after a bare address, if there is
      // one, serves as its display name.
      if (atEnd() || peek() == ',' || (inGroup && peek() == ';')) {
        out.push_back({trimSpace(decodeOrKeep(comment)), std::move(spec)});
        return true;
      }
      afterSpec = i_;
    }
    i_ = start;
    std::string name;
    if (!phrase(name) || (!atEnd() && peek() == '@' && afterSpec)) {
      // A whole address followed by more than a separator reads better than a phrase error.
      if (afterSpec) {
        i_ = *afterSpec;
        return fail("a \",\" is missing between two addresses");
      }
      return false;
    }
    if (!atEnd() && peek() == '<') {
      std::string addr;
      if (!angleAddr(addr)) return false;
      out.push_back({std::move(name), std::move(addr)});
      return true;
    }
    // Groups do not nest: inside one, a ":" falls through to the error, which also limits the
    // recursion between address() and groupMembers() to one level. The group's name is dropped and
    // its members join the same flat list.
    if (!atEnd() && peek() == ':' && !inGroup && !name.empty()) {
      ++i_;
      return groupMembers(out);
    }
    return fail(name.empty() ? "an address is missing"
                             : "an address in \"<\" and \">\" is missing");
  }

  // group-list after "display-name :", up to and including ";" (RFC 5322 §3.4).
  bool groupMembers(std::vector<MailAddress>& out) {
    for (;;) {
      if (!skipCfws()) return false;
      if (atEnd()) return fail("a group is not closed by \";\"");
      if (peek() == ';') {
        ++i_;
        return true;
      }
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (!address(out, true)) return false;
      forgetFailures();
      if (!skipCfws()) return false;
      if (atEnd()) return fail("a group is not closed by \";\"");
      // The separator is only checked here; the top of the loop consumes it, and there a ";" ends
      // the group.
      if (peek() != ',' && peek() != ';') return fail("a \",\" is missing between two addresses");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
  std::size_t errorAt_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Dates

class DateParser {
 public:
  explicit DateParser(std::string_view s) : s_(s) {}

  // Reads the optional weekday, then day, month, year, time and zone, with white space and
  // comments allowed between the parts. The zone is required, the seconds are not.
  std::optional<Time> parse() {
    if (!skipCfws()) return std::nullopt;
    std::string word = letters();
    if (!word.empty()) {
      // Only the three-letter names pass, and the weekday is not compared with the date that
      // follows. The comma after it is optional.
      if (!isWeekday(word)) return std::nullopt;
      if (!skipCfws()) return std::nullopt;
      if (i_ < s_.size() && s_[i_] == ',') ++i_;
      if (!skipCfws()) return std::nullopt;
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::size_t yearDigits = 0;
    if (!number(day, 1, 2) || !skipCfws()) return std::nullopt;
    const int month = monthFromAbbrev(letters());
    if (month == 0 || !skipCfws()) return std::nullopt;
    if (!number(year, 2, 4, &yearDigits) || !skipCfws()) return std::nullopt;
    if (!number(hour, 1, 2) || !skipCfws() || !expect(':') || !skipCfws() ||
        !number(minute, 2, 2) || !skipCfws())
      return std::nullopt;
    if (i_ < s_.size() && s_[i_] == ':') {
      ++i_;
      if (!skipCfws() || !number(second, 2, 2) || !skipCfws()) return std::nullopt;
    }
    std::optional<int> offset = zone();
    // Nothing but white space and comments may follow the zone, so "+0000 (UTC)" passes and "+0000
    // x" does not.
    if (!offset || !skipCfws() || i_ != s_.size()) return std::nullopt;

    // RFC 5322 §4.3: two-digit years from 00 to 49 are 2000-2049, three-digit ones add 1900.
    if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
    // The number of digits decides, not the value: "24" is 2024, "99" is 1999 and "124" is 2024,
    // but "0024" stays 24 and is refused below.
    if (yearDigits == 3) year += 1900;
    // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into 00:00:00 of the
    // next day.
    if (year < 1900 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60)
      return std::nullopt;
    // The wall-clock time is first counted as if it were UTC, then the offset is taken off: 10:00
    // +0200 becomes 10:00 minus 7200 seconds, or 08:00 UTC.
    const std::int64_t local =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Time::fromUnix(local - *offset, *offset);
  }

 private:
  bool skipCfws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (isWsp(c) || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        int depth = 0;
        do {
          if (i_ >= s_.size()) return false;
          // In a do-while, `continue` goes to the condition, which holds because the depth is at
          // least 1 after the opening parenthesis. A backslash in last place moves i_ past the
          // end, and the range test above then returns false.
          if (s_[i_] == '\\') {
            i_ += 2;
            continue;
          }
          if (s_[i_] == '(') ++depth;
          if (s_[i_] == ')') --depth;
          ++i_;
        } while (depth > 0);
      } else {
        break;
      }
    }
    return true;
  }

  std::string letters() {
    const std::size_t start = i_;
    while (i_ < s_.size() && isAlpha(s_[i_])) ++i_;
    return asciiLower(s_.substr(start, i_ - start));
  }

  bool expect(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // Takes at most maxDigits digits and writes `out` even when it fails. With the limits used here,
  // four digits at most, the value cannot overflow.
  bool number(int& out, std::size_t minDigits, std::size_t maxDigits,
              std::size_t* digits = nullptr) {
    const std::size_t start = i_;
    out = 0;
    while (i_ < s_.size() && isDigit(s_[i_]) && i_ - start < maxDigits)
      out = out * 10 + (s_[i_++] - '0');
    const std::size_t n = i_ - start;
    if (digits) *digits = n;
    // A digit right after the widest number allowed (a five-digit year) is not a date.
    return n >= minDigits && !(i_ < s_.size() && isDigit(s_[i_]));
  }

  // The zone as seconds east of UTC.
  std::optional<int> zone() {
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      const int sign = s_[i_] == '-' ? -1 : 1;
      ++i_;
      int hhmm = 0;
      if (!number(hhmm, 4, 4)) return std::nullopt;
      if (hhmm % 100 > 59) return std::nullopt;
      // "+0530" reads as 530, giving 5 * 3600 + 30 * 60 = 19800; "-0800" gives -28800.
      return sign * (hhmm / 100 * 3600 + hhmm % 100 * 60);
    }
    const std::string name = letters();
    static constexpr struct {
      std::string_view name;
      int hours;
    } kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                  {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    for (const auto& z : kZones)
      if (name == z.name) return z.hours * 3600;
    // RFC 5322 §4.3: military zones were defined with the wrong sign, so they say nothing.
    if (name.size() == 1 && name != "j") return 0;
    return std::nullopt;
  }

  static bool isWeekday(std::string_view w) {
    for (const std::string_view d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"})
      if (w == d) return true;
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// The first field of that name wins, compared without regard to ASCII case. The pointer leads into
// `fields` and is valid only while that vector is unchanged.
const std::string* HeaderBlock::find(std::string_view name) const {
  for (const HeaderField& f : fields)
    if (f.name.size() == name.size() && asciiLower(f.name) == asciiLower(name)) return &f.value;
  return nullptr;
}

// An absent field and an empty one both give ""; find() tells them apart.
std::string HeaderBlock::value(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

Result<HeaderBlock> parseHeaderBlock(std::string_view text) {
  HeaderBlock block;
  std::size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNumber;
    // Advanced before the empty-line test, so that bodyOffset points behind the blank line.
    // Without a blank line the header runs to the end and bodyOffset is the size of the text.
    pos = next;
    if (line.empty()) break;
    // A line of blanks only is not empty, so it counts as a continuation and does not end the
    // header.
    if (isWsp(line.front())) {
      if (block.fields.empty())
        return headerFailure(lineNumber, "continues a field that is not there");
      // RFC 5322 §2.2.3: unfolding removes the line break and keeps the white space.
      block.fields.back().value.append(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return headerFailure(lineNumber, "is not a field");
    // RFC 5322 §4.5: obsolete syntax allows white space between the name and the colon.
    const std::string_view name = trimBlanks(line.substr(0, colon));
    if (name.empty()) return headerFailure(lineNumber, "has no field name");
    for (const char c : name)
      if (c < '!' || c > '~') return headerFailure(lineNumber, "has a malformed field name");
    block.fields.push_back({std::string(name), std::string(line.substr(colon + 1))});
  }
  // Trimming waits until all continuation lines are appended, since each may add blanks at the end
  // of a value.
  for (HeaderField& f : block.fields) f.value = std::string(trimBlanks(f.value));
  block.bodyOffset = pos;
  return block;
}

Result<std::vector<MailAddress>> parseAddressList(std::string_view value) {
  return AddressParser(value).parse();
}

namespace {

// RFC 5322 §3.2.3 atext, and the blank and dot of a phrase (the dot as §4.1's obsolete phrase
// allows it); characters outside ASCII are taken as atext (RFC 6532).
bool phraseChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~ .").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string mailboxText(const MailAddress& a) {
  const std::string name = oneLine(a.name);
  // A name that only repeats the address adds nothing and is left out.
  if (name.empty() || name == a.address) return a.address;
  // A name such as "Ann B. Lee" is written bare. "Lee, Ann" needs quotes, because its comma would
  // otherwise separate two addresses when the text is parsed again.
  const bool plain = name.front() != '.' &&
                     std::all_of(name.begin(), name.end(),
                                 [](char c) { return phraseChar(static_cast<unsigned char>(c)); });
  if (plain) return name + " <" + a.address + ">";
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" <" + a.address + ">";
}

std::string addressListText(const std::vector<MailAddress>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += mailboxText(a);
  }
  return out;
}

// Gives nullopt when the list does not parse, without the reason; parseAddressList supplies that.
// A list holding only an empty group parses and gives "".
std::optional<std::string> normalAddressList(std::string_view value) {
  auto list = parseAddressList(value);
  if (!list) return std::nullopt;
  return addressListText(*list);
}

Result<Time> parseMailDate(std::string_view value) {
  if (std::optional<Time> t = DateParser(value).parse()) return *t;
  return Failure{"The date " + quote(firstChars(value, 80)) + " is not an RFC 5322 date."};
}

}  // namespace mail
