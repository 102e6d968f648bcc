/*
 * Splits an instruction line into words and keeps them end to end in one string, with the offset
 * at which each one ends. The splitter collects one word at a time and appends it when an unquoted
 * space, a tab or the end of the line closes it.
 */
#include "words.h"

#include "text.h"

namespace mail {

const std::string kHelpText =
    "Commands: `list [folder:<folder>] [unread] [from:<text>] [subject:<text>] "
    "[since:<YYYY-MM-DD>] [before:<YYYY-MM-DD>] [max:<n>]`, `search <those terms, or the mailbox's own query> "
    "[max:<n>]`, `read <id> [attachment:<n>] [from:<n>]`, `thread <id>`, `mark-read <ids>`, "
    "`mark-unread <ids>`, `move <folder> <ids>`, "
    "`label <label> <ids>`, `draft` or `send` followed by lines To:, optional Cc:, optional Bcc:, "
    "Subject:, one blank line, then the body, `reply <id> [all] [quote] [draft]` followed by the "
    "body on the next lines, `ack <ids>`, `replied <id>`, `follow <id> [every:<hours>h]`, "
    "`unfollow <id>`, `folders`, and `watch`. There is no delete command.";

Words::Words(std::initializer_list<std::string_view> words) {
  for (const auto w : words) push_back(w);
}

Words::Words(const std::vector<std::string>& words) {
  for (const auto& w : words) push_back(w);
}

void Words::push_back(std::string_view word) {
  text_.append(word);
  ends_.push_back(text_.size());
}

// A word runs from the end of the one before it to its own end. "to" and "all" are kept as "toall"
// with ends 2 and 5; after pop_front, view(0) looks at index 1 and gives "all". `i` must be below
// size().
std::string_view Words::view(std::size_t i) const {
  const std::size_t at = first_ + i;
  const std::size_t start = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(text_).substr(start, ends_[at] - start);
}

// The list must not be empty. The buffer is cut to the new last end, so the next push_back starts
// right there.
void Words::pop_back() {
  ends_.pop_back();
  text_.resize(ends_.empty() ? 0 : ends_.back());
}

std::vector<std::string> Words::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(view(i));
  return out;
}

Words splitWords(std::string_view text) {
  Words words;
  std::string word;
  // Tells an empty word from no word: a quote sets it too, so "" is kept while a run of spaces
  // adds nothing.
  bool underWay = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = nextChar(text, i);
    if (c == '"') {
      quoted = !quoted;
      underWay = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (underWay) words.push_back(word);
      word.clear();
      underWay = false;
    } else {
      appendUtf8(word, c);
      underWay = true;
    }
  }
  if (underWay) words.push_back(word);
  return words;
}

}  // namespace mail
