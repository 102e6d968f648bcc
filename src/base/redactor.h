// Scrubs a connection's secrets from text on its way out. A secret reaches the output in more
// forms than the one it was written in: put on one line, escaped inside a quoted name or an
// IMAP quoted string, rewritten by the untrusted-content fence, or cut off part way. The
// redactor knows every form, replaces the longest first, and is read-only once filled.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

class Redactor {
 public:
  // A further rewriting that output text goes through (the fence's, say): each secret's forms
  // are also added as it rewrites them.
  using Rewrite = std::function<std::string(std::string_view)>;
  explicit Redactor(std::vector<Rewrite> rewrites = {}) : rewrites_(std::move(rewrites)) {}

  // Adds the secret and every form it can take; a form of 7 bytes or fewer is never redacted.
  void add(std::string_view secret);
  // Every form of every secret replaced by "[redacted]", longest form first.
  std::string str(std::string text) const;
  // str() for a text that was cut short at its end: a secret's beginning of four bytes or more
  // left at the very end is redacted as well. Call it before the text is cut any further.
  std::string cutShort(std::string text) const;
  // Every form, longest first.
  const std::vector<std::string>& forms() const { return forms_; }

 private:
  std::vector<Rewrite> rewrites_;
  std::vector<std::string> forms_;
};

}  // namespace mail
