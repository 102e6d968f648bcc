#include "dispatcher.h"

#include "folders.h"
#include "list.h"
#include "text.h"
#include "words.h"

namespace mail {

namespace {

Failure notBuiltYet(const std::string& word) {
  return Failure{"`" + word + "` is not available in this build of Mail; nothing was changed."};
}

}  // namespace

Result<std::string> doInstruction(Mailer& m, const Context& ctx, std::string_view instruction) {
  std::string text = replaceAll(instruction, "\r\n", "\n");
  const std::size_t start = text.find_first_not_of(" \t\n");
  text.erase(0, start == std::string::npos ? text.size() : start);
  const std::size_t lf = text.find('\n');
  const std::string first = text.substr(0, lf);
  const std::string rest = lf == std::string::npos ? "" : text.substr(lf + 1);

  std::vector<std::string> words = splitWords(first);
  if (words.empty()) return Failure{"Unknown command. " + kHelpText};
  const std::string word = toLower(words[0]);
  if (word != "watch") m.quiet = false;
  const std::vector<std::string> args(words.begin() + 1, words.end());

  if (word == "list" || word == "search") return listMessages(m, ctx, args, word == "search");
  if (word == "read") {
    if (args.size() != 1) return Failure{"read takes one message id: `read <id>`."};
    return readMessage(m, ctx, args[0]);
  }
  if (word == "draft" || word == "send") {
    if (!args.empty())
      return Failure{"`" + word +
                     "` stands alone on its first line; the To:, Cc:, Bcc: and Subject: lines "
                     "follow it. " +
                     kHelpText};
    return notBuiltYet(word);
  }
  if (word == "folders") {
    if (!args.empty()) return Failure{"folders takes nothing: `folders`."};
    return listFolders(m, ctx);
  }
  if (word == "watch") {
    if (!args.empty())
      return Failure{"watch takes nothing: its folder and filters are this member's settings."};
    return notBuiltYet(word);
  }
  if (word == "mark-read" || word == "mark-unread" || word == "move" || word == "label" ||
      word == "reply" || word == "ack" || word == "replied" || word == "follow" ||
      word == "unfollow")
    return notBuiltYet(word);
  if (word == "delete" || word == "trash" || word == "remove" || word == "expunge")
    return Failure{"There is no delete command: Mail never deletes mail. " + kHelpText};
  return Failure{"Unknown command " + quote(words[0]) + ". " + kHelpText};
}

}  // namespace mail
