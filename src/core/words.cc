#include "words.h"

#include "text.h"

namespace mail {

const std::string kHelpText =
    "Commands: `list [folder:<folder>] [unread] [from:<text>] [subject:<text>] "
    "[since:<YYYY-MM-DD>] [max:<n>]`, `search <those terms, or the mailbox's own query> "
    "[max:<n>]`, `read <id>`, `mark-read <ids>`, `mark-unread <ids>`, `move <folder> <ids>`, "
    "`label <label> <ids>`, `draft` or `send` followed by lines To:, optional Cc:, optional Bcc:, "
    "Subject:, one blank line, then the body, `reply <id> [all] [quote] [draft]` followed by the "
    "body on the next lines, `ack <ids>`, `replied <id>`, `follow <id> [every:<hours>h]`, "
    "`unfollow <id>`, `folders`, and `watch`. There is no delete command.";

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool underWay = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = nextChar(text, i);
    if (c == '"') {
      quoted = !quoted;
      underWay = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (underWay) words.push_back(std::move(word));
      word.clear();
      underWay = false;
    } else {
      appendUtf8(word, c);
      underWay = true;
    }
  }
  if (underWay) words.push_back(std::move(word));
  return words;
}

}  // namespace mail
