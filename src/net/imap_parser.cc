/*
 * Parses status and data responses and drives the reader. For each call, next() sets up a fresh
 * ImapParse over the reader's buffer, and response() picks a branch from the first byte and then
 * from the response name. The branches fill one ImapResponse and consume its closing CRLF, so the
 * next call starts at a response boundary. A failure at any depth arrives in next() as a thrown
 * Stop, which ends the reader's useful life.
 */
#include "imap_parser.h"

#include <algorithm>

#include "imap_mailbox_name.h"
#include "imap_parse.h"
#include "text.h"

namespace mail {
namespace imap_parse {

ImapResponse ImapParse::response() {
  ImapResponse out;
  // tryTake consumes only on a match, so when neither "+" nor "*" fits, the byte is still there as
  // the first of the tag.
  if (tryTake('+')) {
    out.type = ImapResponse::Type::kContinuation;
    // Some servers send a bare "+" without the blank RFC 3501 asks for.
    if (!atEol()) sp("after +");
    out.text = restOfLine();
    return out;
  }
  if (tryTake('*')) {
    out.type = ImapResponse::Type::kUntagged;
    sp("after *");
    if (isDigit(peek())) {
      out.number = number32("a message number");
      sp("after a message number");
      out.name = asciiUpper(atom("a response name"));
      if (out.name == "FETCH") {
        sp("after FETCH");
        out.fetched.seq = out.number;
        fetchData(out.fetched);
        crlf("after FETCH data");
      } else if (out.name == "EXISTS" || out.name == "RECENT" || out.name == "EXPUNGE") {
        crlf("after a message count");
      } else {
        // The kind is unknown but its extent is not: skipResponse follows announced literals, so
        // their contents are not mistaken for new responses.
        skipResponse();
      }
      return out;
    }
    out.name = asciiUpper(atom("a response name"));
    if (out.isStatus()) {
      statusText(out);
    } else if (out.name == "CAPABILITY") {
      capabilityData(out.capabilities);
    } else if (out.name == "LIST" || out.name == "LSUB") {
      sp("after LIST");
      listData(out.listed);
    } else if (out.name == "FLAGS") {
      sp("after FLAGS");
      out.flags = flagList("FLAGS");
      while (tryTake(' ')) {
      }  // some servers leave a blank at the end
      crlf("after FLAGS");
    } else if (out.name == "SEARCH" || out.name == "SORT") {  // RFC 5256: the same shape
      searchData(out.search);
    } else if (out.name == "NAMESPACE") {
      sp("after NAMESPACE");
      namespaceData(out.namespaces);
    } else {
      skipResponse();
    }
    return out;
  }
  out.type = ImapResponse::Type::kTagged;
  while (peek() != ' ') {
    const int c = peek();
    // "]" is no atom character here but is legal in a tag, while "+" is an atom character that a
    // tag may not contain.
    if (!(isAtomChar(c) || c == ']') || c == '+') fail("bad character in a tag: " + describe(c));
    out.tag += take();
  }
  if (out.tag.empty()) fail("a response without a tag");
  sp("after the tag");
  out.name = asciiUpper(atom("a status"));
  // Narrower than isStatus(): PREAUTH and BYE are accepted only in untagged responses.
  if (out.name != "OK" && out.name != "NO" && out.name != "BAD") {
    fail("a tagged response with status " + quote(out.name));
  }
  statusText(out);
  return out;
}

// Handles what follows the status word, for tagged and untagged responses alike. The code's name
// is stored in upper case and its data as raw text; only the codes named below are interpreted
// further, and others pass through as they are.
void ImapParse::statusText(ImapResponse& out) {
  // resp-text = ["[" resp-text-code "]" SP] text; servers omit the blank or the text at times.
  if (atEol()) {
    crlf("after a status");
    return;
  }
  sp("after a status");
  if (tryTake('[')) {
    ImapCode& code = out.code;
    while (peek() != ' ' && peek() != ']') {
      if (!isAtomChar(peek())) fail("bad character in a response code: " + describe(peek()));
      code.name += upper(take());
    }
    if (code.name.empty()) fail("an empty response code");
    if (tryTake(' ')) {
      while (peek() != ']') {
        if (peek() == '\r' || peek() == '\n' || peek() == 0) fail("unterminated response code");
        code.data += take();
      }
    }
    expect(']', "at the end of a response code");
    // Splits the code's data at blanks after removing one enclosing pair of parentheses: "(\Seen
    // \*)" gives "\Seen" and "\*". Repeated blanks yield no empty words, and empty data yields no
    // words at all.
    auto words = [&] {
      std::vector<std::string> w;
      std::string d = code.data;
      if (!d.empty() && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
      std::size_t i = 0;
      while (i < d.size()) {
        const std::size_t j = std::min(d.find(' ', i), d.size());
        if (j > i) w.push_back(d.substr(i, j - i));
        i = j + 1;
      }
      return w;
    };
    if (code.name == "CAPABILITY") {
      for (auto& w : words()) code.capabilities.push_back(imapCanonicalCapability(w));
    } else if (code.name == "PERMANENTFLAGS") {
      for (auto& w : words()) code.flags.push_back(imapCanonicalFlag(w));
    } else if (code.name == "UIDVALIDITY" || code.name == "UIDNEXT" || code.name == "UNSEEN") {
      const std::string& d = code.data;
      // The length test comes before stoull so that the conversion cannot overflow. UINT32_MAX has
      // ten digits; a larger ten-digit value such as 9999999999 still fits 64 bits and is then
      // refused by the comparison.
      if (d.empty() || d.size() > 10 || !std::all_of(d.begin(), d.end(), isDigit) ||
          std::stoull(d) > UINT32_MAX) {
        fail("bad number in response code " + code.name + ": " + quote(d));
      }
      code.number = static_cast<std::uint32_t>(std::stoull(d));
    }
    if (atEol()) {
      crlf("after a response code");
      return;
    }
    sp("after a response code");
  }
  out.text = restOfLine();
}

void ImapParse::capabilityData(std::vector<std::string>& out) {
  while (tryTake(' ')) {
    if (atEol()) break;  // a blank before CRLF
    out.push_back(imapCanonicalCapability(atom("a capability")));
  }
  crlf("after CAPABILITY");
}

std::string ImapParse::mailboxName(const char* what) {
  const std::string raw = astring(what);
  // RFC 3501 §5.1: INBOX is INBOX in any letter case.
  if (equalAsciiFold(raw, "INBOX")) return "INBOX";
  // A name that is not strict modified UTF-7 is kept as the server sent it instead of failing the
  // whole response.
  if (auto name = imapDecodeMailboxName(raw)) return std::move(*name);
  return raw;
}

void ImapParse::listData(ImapListed& out) {
  out.attributes = flagList("mailbox attributes");
  sp("after mailbox attributes");
  // NIL means the mailbox has no hierarchy, and the delimiter is then left untouched.
  if (!nil()) {
    out.delimiter = quoted("a hierarchy delimiter");
    if (out.delimiter.size() != 1) fail("a hierarchy delimiter that is not one character");
  }
  sp("after a hierarchy delimiter");
  out.name = mailboxName("a mailbox name");
  // RFC 5258 §9: extended data may follow the name.
  if (tryTake(' ')) skipValue("LIST extended data");
  crlf("after LIST");
}

// NIL gives an empty list. Otherwise the loop body runs before its condition is tested, so "()" is
// refused: at least one namespace must be inside.
std::vector<ImapNamespace> ImapParse::namespaceList() {
  std::vector<ImapNamespace> out;
  if (nil()) return out;
  expect('(', "a namespace list");
  do {
    expect('(', "a namespace");
    ImapNamespace ns;
    const std::string prefix = string("a namespace prefix");
    ns.prefix = imapDecodeMailboxName(prefix).value_or(prefix);
    sp("after a namespace prefix");
    if (!nil()) {
      ns.delimiter = quoted("a namespace delimiter");
      if (ns.delimiter.size() != 1) fail("a namespace delimiter that is not one character");
    }
    // RFC 2342 §5: Namespace_Response_Extensions.
    while (tryTake(' ')) {
      string("a namespace extension");
      sp("in a namespace extension");
      skipValue("a namespace extension");
    }
    expect(')', "at the end of a namespace");
    out.push_back(std::move(ns));
    // Namespaces may follow each other directly or after one blank; the blank is also accepted
    // before the closing parenthesis.
    tryTake(' ');
  } while (peek() == '(');
  expect(')', "at the end of a namespace list");
  return out;
}

// The three lists carry no labels. Their position alone says which is which, so this order must
// stay.
void ImapParse::namespaceData(ImapNamespaces& out) {
  out.personal = namespaceList();
  sp("between namespaces");
  out.otherUsers = namespaceList();
  sp("between namespaces");
  out.shared = namespaceList();
  crlf("after NAMESPACE");
}

void ImapParse::searchData(std::vector<std::uint32_t>& out) {
  for (;;) {
    const std::size_t before = text_;
    // A blank right before CRLF has already been consumed when atEol() is asked, so a trailing
    // blank ends the list quietly. An answer without numbers leaves the result empty.
    if (!tryTake(' ') || atEol()) break;
    if (peek() == '(') {  // RFC 7162 §3.1.5: (MODSEQ n)
      skipValue("SEARCH data");
      continue;
    }
    out.push_back(nzNumber("SEARCH result"));
    // Numbers are kept as numbers and bounded by count, so a large mailbox's answer is not
    // held to the line limit.
    text_ = before;
    if (out.size() > r_.limits_.maxSearchResults) {
      fail("a SEARCH answer with more than " + std::to_string(r_.limits_.maxSearchResults) +
           " results");
    }
  }
  crlf("after SEARCH");
}

}  // namespace imap_parse

ImapResponseReader::ImapResponseReader(ImapByteSource& source, ImapLimits limits)
    : source_(source), limits_(std::move(limits)) {}

// Returns one response, or the error that stopped the reader. Bytes read beyond the response stay
// in buf_ from pos_ on and are where the next call begins.
ImapResult<ImapResponse> ImapResponseReader::next() {
  if (spent_) return *spent_;
  imap_parse::ImapParse parse(*this);
  try {
    ImapResponse r = parse.response();
    lastSize_ = parse.size();
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // Gives back memory after a large response: above 65536 bytes of capacity, provided the
    // buffer's present content is under 16384.
    if (buf_.capacity() > 4 * imap_parse::kChunk && buf_.size() < imap_parse::kChunk) buf_.shrink_to_fit();
    return r;
  } catch (imap_parse::Stop& stop) {
    // Stop carries source errors as well as protocol errors. After either, the place in the stream
    // is lost, so the buffered bytes are dropped and the error is kept for later calls.
    spent_ = std::move(stop.error);
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    return *spent_;
  }
}

}  // namespace mail
