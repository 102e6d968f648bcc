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

}  // namespace mail
