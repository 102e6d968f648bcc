/*
 * Prints one line for each message of a conversation, oldest first, and hands the ids to show.
 */
#include "thread.h"

#include "fence.h"
#include "ledger.h"
#include "list.h"
#include "mailbox_words.h"

namespace mail {

Result<std::string> showThread(Mailer& m, const Context& ctx, const std::string& id) {
  m.progress("reading the conversation of one message");
  auto got = m.box->thread(ctx, id, m.cfg.maxResults);
  if (!got) return got.error();
  auto& messages = got->messages;
  // The list runs oldest first, so cutting at the front keeps the newest: of 12 messages with
  // maxResults 10, the first 2 go.
  if (messages.size() > static_cast<std::size_t>(m.cfg.maxResults))
    messages.erase(messages.begin(), messages.end() - m.cfg.maxResults);
  if (messages.empty()) return noMessage(id);

  // The id asked for goes in first, so show receives it even when the cut above removed its line.
  std::vector<std::string> ids{id};
  const std::string lines = listLines(messages, ids);
  show(m, ctx, ids);
  std::string out = std::to_string(messages.size()) + " messages in the conversation of message " +
                    id + ", oldest first. Each line: id | thread | date | from | subject | unread "
                    "or read | snippet.\n" +
                    fence("conversation", lines);
  if (got->total > messages.size())
    out += "\nThe conversation has " + std::to_string(got->total) + " messages; these are its " +
           std::to_string(messages.size()) + " newest (maxResults).";
  return out;
}

}  // namespace mail
