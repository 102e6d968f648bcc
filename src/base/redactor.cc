#include "redactor.h"

#include <algorithm>

#include "text.h"

namespace mail {
namespace {

constexpr std::size_t kMinSecret = 8;
// A cut-off beginning shorter than this tells too little of a secret to be worth the false
// matches a shorter one would give.
constexpr std::size_t kMinCutPrefix = 4;

// The body of an IMAP quoted string (RFC 3501 §4.3) holding s.
std::string imapQuoted(std::string_view s) {
  return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

// quote() without its enclosing double quotes: the form inside a quoted name in a sentence.
std::string quotedInner(std::string_view s) {
  const std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

void Redactor::add(std::string_view secret) {
  // A secret of 7 bytes or fewer is never redacted: it would match too much ordinary text.
  if (secret.size() < kMinSecret) return;
  // How white space can be rewritten: as written, blanks removed, runs put on one line.
  std::vector<std::string> spaced = {std::string(secret), oneLine(secret)};
  if (std::string bare = replaceAll(secret, " ", ""); bare.size() >= kMinSecret)
    spaced.push_back(std::move(bare));
  std::vector<std::string> forms;
  for (const auto& s : spaced) {
    forms.push_back(s);
    forms.push_back(imapQuoted(s));
    forms.push_back(quotedInner(s));
    for (const auto& rewrite : rewrites_) forms.push_back(rewrite(s));
  }
  for (auto& f : forms)
    if (f.size() >= kMinSecret &&
        std::find(forms_.begin(), forms_.end(), f) == forms_.end())
      forms_.push_back(std::move(f));
  // Longest first, so a secret that holds another is never left half shown.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::str(std::string text) const {
  for (const auto& f : forms_)
    if (text.find(f) != std::string::npos) text = replaceAll(text, f, "[redacted]");
  return text;
}

std::string Redactor::cutShort(std::string text) const {
  text = str(std::move(text));
  for (const auto& f : forms_) {
    for (std::size_t n = std::min(f.size() - 1, text.size()); n >= kMinCutPrefix; --n) {
      if (std::string_view(text).substr(text.size() - n) == std::string_view(f).substr(0, n)) {
        text.replace(text.size() - n, n, "[redacted]");
        return text;
      }
    }
  }
  return text;
}

}  // namespace mail
