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

}  // namespace mail
