/*
 * Splits an instruction into its first line and the text below, and hands both to the command
 * named by the first word. The command word is matched in lower case against a chain of
 * comparisons, each of which returns, so nothing runs after a match. Some commands have their
 * argument count checked here, while others, such as follow and move, get the words as they are
 * and check them themselves.
 */
#include "dispatcher.h"

#include <optional>

#include "attachment.h"
#include "changes.h"
#include "folders.h"
#include "follows.h"
#include "list.h"
#include "reply.h"
#include "send.h"
#include "text.h"
#include "thread.h"
#include "watch.h"
#include "words.h"

namespace mail {


Result<std::string> doInstruction(Mailer& m, const Context& ctx, std::string_view instruction) {
  // Read in place: an instruction can be many megabytes, and only its words are copied. CR LF
  // counts as LF; leading blanks and empty lines are skipped.
  std::string_view text = instruction;
  // CR is skipped only as part of CR LF; a lone CR ends the loop and becomes part of the first
  // line.
  for (;;) {
    if (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n')) {
      text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') {
      text.remove_prefix(2);
    } else {
      break;
    }
  }
  // Without a line feed lf is npos and the whole text is the first line; rest() then gives an
  // empty string.
  const std::size_t lf = text.find('\n');
  std::string_view first = text.substr(0, lf);
  if (lf != std::string_view::npos && !first.empty() && first.back() == '\r')
    first.remove_suffix(1);
  // The text below the first line, CR LF read as LF; made only for the commands that take it.
  auto rest = [&] {
    return lf == std::string_view::npos ? std::string()
                                        : replaceAll(text.substr(lf + 1), "\r\n", "\n");
  };

  Words args = splitWords(first);
  if (args.empty()) return Failure{"Unknown command. " + kHelpText};
  const std::string written = args.front();
  args.pop_front();
  // A word of over 16 characters matches no command, so it is not lower-cased and becomes "",
  // which falls through to the last failure. That message quotes written, the word as typed.
  const std::string word = written.size() <= 16 ? toLower(written) : "";
  // Runs before any command does, so every command but watch, even one that is then refused,
  // clears the flag.
  if (word != "watch") m.quiet = false;

  if (word == "list" || word == "search") return listMessages(m, ctx, std::move(args), word == "search");
  if (word == "read") {
    static const Failure kUsage{"read takes one message id: `read <id>`."};
    if (args.empty() || args.size() > 3) return kUsage;
    std::optional<std::size_t> from, attachment;
    // Each term is offered to both parsers, and one that neither recognises is a usage error. The
    // tests on from and attachment also fix the order and refuse repeats: `read 17 attachment:2
    // from:500` passes, while from: ahead of attachment:, or either one given twice, ends in
    // kUsage.
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string term(args.view(i));
      auto start = parseFrom(term);
      if (!start) return start.error();
      auto part = parseAttachment(term);
      if (!part) return part.error();
      if (*start && !from) {
        from = **start;
      } else if (*part && !attachment && !from) {
        attachment = **part;
      } else {
        return kUsage;
      }
    }
    if (attachment) return readAttachment(m, ctx, args.front(), *attachment, from.value_or(0));
    return readMessage(m, ctx, args.front(), from.value_or(0));
  }
  if (word == "thread") {
    if (args.size() != 1) return Failure{"thread takes one message id: `thread <id>`."};
    return showThread(m, ctx, args.front());
  }
  if (word == "draft" || word == "send") {
    if (!args.empty())
      return Failure{"`" + word +
                     "` stands alone on its first line; the To:, Cc:, Bcc: and Subject: lines "
                     "follow it. " +
                     kHelpText};
    // rest() copies the text below the first line, so it is called only here and for reply.
    return sendMail(m, ctx, rest(), word == "draft");
  }
  if (word == "reply") return replyTo(m, ctx, args, rest());
  if (word == "folders") {
    if (!args.empty()) return Failure{"folders takes nothing: `folders`."};
    return listFolders(m, ctx);
  }
  if (word == "watch") {
    if (!args.empty())
      return Failure{"watch takes nothing: its folder and filters are this member's settings."};
    return check(m, ctx);
  }
  if (word == "ack") return ack(m, args);
  if (word == "replied") return repliedCmd(m, ctx, args);
  if (word == "follow") return follow(m, ctx, args);
  if (word == "unfollow") return unfollow(m, ctx, args);
  if (word == "mark-read" || word == "mark-unread")
    return markRead(m, ctx, args, word == "mark-read");
  if (word == "move" || word == "label") return moveMessages(m, ctx, word, args);
  // Deleting words get their own answer instead of "Unknown command", so the reader learns that
  // the command does not exist under another name.
  if (word == "delete" || word == "trash" || word == "remove" || word == "expunge")
    return Failure{"There is no delete command: Mail never deletes mail. " + kHelpText};
  return Failure{"Unknown command " + quote(written) + ". " + kHelpText};
}

}  // namespace mail
