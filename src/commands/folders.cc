/*
 * Lists the mailbox's folders and tells what would happen to each moveTo entry if it were used as
 * a target. The states are tested in the same order as in ensureFolder(), so a change to one needs
 * the same change in the other.
 */
#include "folders.h"

#include "text.h"
#include "untrusted.h"

namespace mail {

bool isRoleName(const std::string& name) {
  static const char* kRoleNames[] = {
      "inbox",    "drafts",       "draft",        "sent",   "sent items", "sentitems", "sent mail",
      "junk",     "junk email",   "junkemail",    "spam",   "trash",      "bin",       "deleted",
      "deleted items", "deleteditems", "outbox", "all",    "all mail",   "starred",   "important"};
  const std::string lower = toLower(name);
  // Compares whole names, so "INBOX" matches but "Inbox/Work" does not. Entries must be in lower
  // case to match.
  for (const char* role : kRoleNames)
    if (lower == role) return true;
  return false;
}

Result<std::string> listFolders(Mailer& m, const Context& ctx) {
  m.progress("listing folders");
  auto list = m.box->folders(ctx);
  if (!list) return list.error();
  const std::string kind = m.box->name() == "Gmail" ? "Labels" : "Folders";
  std::string out = kind + " in this mailbox (" + std::to_string(list->folders.size()) +
                    "), with the special-use role where one has it:";
  for (const auto& f : list->folders) {
    out += "\n" + outsideFence(f.Name);  // named by the server, shown outside any fence
    if (!f.Role.empty()) out += " (" + f.Role + ")";
  }
  if (m.cfg.moveTo.empty()) {
    out += "\nmoveTo is empty: move and label are off.";
    return out;
  }
  out += "\nmoveTo:";
  const std::string& sep = list->delimiter;
  for (const auto& entry : m.cfg.moveTo) {
    auto exists = m.box->hasFolder(ctx, entry);
    // One failed lookup fails the whole command; no partial list is returned.
    if (!exists) return exists.error();
    std::string state;
    if (*exists) {
      state = "exists";
    } else if (isRoleName(entry)) {
      // Tested before nesting, as in ensureFolder(), so a special-use name containing the
      // delimiter would be reported as special-use.
      state = "missing: Mailer never creates a special-use folder";
    } else if (!sep.empty() && entry.find(sep) != std::string::npos) {
      state = "nested: create it in your mail app";
    } else {
      state = "created on first use";
    }
    out += "\n" + entry + ": " + state;
  }
  return out;
}

}  // namespace mail
