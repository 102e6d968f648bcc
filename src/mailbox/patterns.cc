/*
 * Pulls Message-ID tokens out of header values with the shared patterns; the capture group leaves
 * the angle brackets out, so each function puts them back.
 */
#include "patterns.h"

#include "html_text.h"

namespace mail {

const SharedPatterns& sharedPatterns() {
  static const SharedPatterns* const p = new SharedPatterns;  // never destroyed
  return *p;
}

void compilePatterns() {
  (void)sharedPatterns();
  compileHtmlPatterns();
}

std::string firstMessageId(const std::string& value) {
  std::string inside;
  if (!RE2::PartialMatch(value, sharedPatterns().messageIdToken, &inside)) return "";
  return "<" + inside + ">";
}

bool namesMessageId(const std::string& value, const std::string& messageId) {
  re2::StringPiece rest(value);
  std::string inside;
  // FindAndConsume moves `rest` past each match, so the loop ends when no token is left: "<a@x>
  // <b@x>" yields a@x, then b@x.
  while (RE2::FindAndConsume(&rest, sharedPatterns().messageIdToken, &inside))
    if ("<" + inside + ">" == messageId) return true;
  return false;
}

std::vector<std::string> messageIds(const std::string& value) {
  std::vector<std::string> out;
  re2::StringPiece rest(value);
  std::string inside;
  while (RE2::FindAndConsume(&rest, sharedPatterns().messageIdToken, &inside))
    out.push_back("<" + inside + ">");
  return out;
}

}  // namespace mail
