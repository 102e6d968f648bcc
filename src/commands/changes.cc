/*
 * Carries out the commands that change messages, refusing as much as it can before the mailbox is
 * touched. Each command checks its setting, then its ids through parseIDs(), then looks up the
 * subjects, makes the change and publishes one event per message. Move and label also pass through
 * ensureFolder(), which may create the target, so it has to run after the ids are known to be
 * good. A move can give messages new ids, which are carried on to the follows, the events and the
 * reply.
 */
#include "changes.h"

#include <algorithm>
#include <unordered_set>

#include "events.h"
#include "folders.h"
#include "follows.h"
#include "text.h"
#include "words.h"

namespace mail {
namespace {

// The moveTo entry the target names, compared under full case folding; null when none does.
const std::string* moveToEntry(const Mailer& m, const std::string& target) {
  // The result points into m.cfg.moveTo, so it is good only as long as that list is left alone.
  for (const auto& entry : m.cfg.moveTo)
    if (equalFullFold(entry, target)) return &entry;
  return nullptr;
}

}  // namespace

std::vector<std::string> splitIDs(const Words& words, std::size_t from, std::size_t atMost) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (std::size_t w = from; w < words.size(); ++w) {
    const std::string_view arg = words.view(w);
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = arg.find(',', start);
      // With no comma left, comma - start is a huge count that substr cuts to the end of the word.
      // "a, b,,a" in one word thus gives a and b: the empty piece and the repeated a are dropped.
      std::string piece = trimSpace(arg.substr(start, comma - start));
      if (!piece.empty() && seen.insert(piece).second) {
        ids.push_back(std::move(piece));
        // Stops with one id too many instead of exactly atMost, which is how parseIDs() can tell a
        // full list from an overlong one. With atMost 2, "a,b,c,d" returns a, b and c. Repeats
        // never count toward the limit.
        if (ids.size() > atMost) return ids;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return ids;
}

Result<std::vector<std::string>> parseIDs(const Mailer& m, const Words& args,
                                          const std::string& command, std::size_t from) {
  // More than maxResults ids is refused whatever follows: the rest is not read.
  std::vector<std::string> ids =
      splitIDs(args, from, static_cast<std::size_t>(std::max(m.cfg.maxResults, 0)));
  if (ids.empty()) return Failure{command + " needs at least one message id. " + kHelpText};
  if (ids.size() > static_cast<std::size_t>(m.cfg.maxResults))
    return Failure{command + " takes at most " + std::to_string(m.cfg.maxResults) +
                   " ids at once (maxResults); nothing was changed."};
  return ids;
}

Result<std::string> markRead(Mailer& m, const Context& ctx, const Words& args,
                             bool read) {
  const std::string command = read ? "mark-read" : "mark-unread";
  const std::string state = read ? "read" : "unread";
  if (!m.cfg.markRead)
    return Failure{
        "Refused: mark-read and mark-unread are off; a person turns on markRead in this "
        "member's settings. Nothing was changed."};
  auto ids = parseIDs(m, args, command);
  if (!ids) return ids.error();
  // Looked up before the change and not checked for failure: publishChanged() takes a missing map
  // and sends empty subjects, so a failed lookup does not stop the command.
  const auto subjects = m.box->subjects(ctx, *ids);
  m.progress(command + " on " + std::to_string(ids->size()) + " messages");
  MAIL_RETURN_IF_ERROR(m.box->setRead(ctx, *ids, read));
  publishChanged(m, *ids, subjects, nullptr, state);
  return "Marked " + std::to_string(ids->size()) + " messages " + state + ": " +
         joined(*ids, ", ") + ".";
}

Result<std::string> ensureFolder(Mailer& m, const Context& ctx, const std::string& word,
                                 const std::string& target) {
  // Where the mailbox keeps labels apart from folders there is nothing to create, and the folder
  // checks below are skipped.
  if (word == "label") {
    auto needs = m.box->labelUsesFolder(ctx);
    if (!needs) return needs.error();
    if (!*needs) return std::string();
  }
  auto exists = m.box->hasFolder(ctx, target);
  if (!exists) return exists.error();
  // A missing special-use folder is not created and not reported here either; the empty answer
  // lets the caller go on, and the mailbox decides what to do with the target.
  if (*exists || isRoleName(target)) return std::string();
  // The folder gets the spelling used in the settings, not the one typed, since the match between
  // them ignores case.
  const std::string* entry = moveToEntry(m, target);
  const std::string name = entry ? *entry : target;
  auto list = m.box->folders(ctx);
  if (!list) return list.error();
  // With the delimiter "/", "Work/Bills" is refused. The test for an empty delimiter is needed
  // because find("") matches at position 0 and would refuse every name.
  if (!list->delimiter.empty() && name.find(list->delimiter) != std::string::npos)
    return Failure{
        "Refused: Mailer creates only top-level folders, so a person creates the nested folder " +
        quote(name) + " in their mail app; nothing was changed."};
  m.progress("creating " + quote(name));
  MAIL_RETURN_IF_ERROR(m.box->createFolder(ctx, name));
  return name;
}

Result<std::string> moveMessages(Mailer& m, const Context& ctx, const std::string& word,
                                 const Words& args) {
  if (m.cfg.moveTo.empty())
    return Failure{
        "Refused: move and label are off; a person lists the folders and labels it may use in "
        "moveTo in this member's settings. Nothing was changed."};
  const std::string kind = word == "move" ? "folder" : "label";
  if (args.size() < 2)
    return Failure{word + " takes a " + kind + " and then message ids: `" + word + " <" + kind +
                   "> <ids>`."};
  const std::string target = args.front();
  if (!moveToEntry(m, target))
    return Failure{"Refused: " + target + " is not on moveTo; nothing was changed."};
  // Word 0 is the target, so the ids start at word 1. They are parsed before ensureFolder() so
  // that a bad id list does not leave a new, empty folder behind.
  auto ids = parseIDs(m, args, word, 1);
  if (!ids) return ids.error();
  auto created = ensureFolder(m, ctx, word, target);
  if (!created) return created.error();
  const auto subjects = m.box->subjects(ctx, *ids);
  const std::string count = std::to_string(ids->size());

  if (word == "label") {
    m.progress("labelling " + count + " messages");
    MAIL_RETURN_IF_ERROR(m.box->label(ctx, *ids, target));
    publishChanged(m, *ids, subjects, nullptr, "labelled");
    if (!created->empty())
      return "Created label " + *created + "; labelled " + count + " messages: " +
             joined(*ids, ", ") + ".";
    return "Labelled " + count + " messages " + target + ": " + joined(*ids, ", ") + ".";
  }

  m.progress("moving " + count + " messages");
  MoveOutcome outcome = m.box->move(ctx, *ids, target);
  // Follows go with their messages, also when the move stopped part way.
  followMoved(m, outcome.moved);
  MAIL_RETURN_IF_ERROR(outcome.status);
  publishChanged(m, *ids, subjects, &outcome.moved, "moved");
  std::vector<std::string> shown;
  // An id the move changed is shown with its successor, as in "17 (now 42)", so the next command
  // can use the new one; an id absent from the map is shown as it is.
  for (const auto& id : *ids) {
    auto it = outcome.moved.find(id);
    shown.push_back(it == outcome.moved.end() ? id : id + " (now " + it->second + ")");
  }
  if (!created->empty())
    return "Created folder " + *created + "; moved " + count + " messages: " +
           joined(shown, ", ") + ".";
  return "Moved " + count + " messages to " + target + ": " + joined(shown, ", ") + ".";
}

}  // namespace mail
