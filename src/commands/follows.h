// Follows: `follow <id> [every:<hours>h]` keeps a follow document for a message the member owes
// an answer, so that every watch run asks whether this mailbox replied to it; `unfollow <id>`
// stops that, and `replied <id>` asks once, on demand.
#pragma once

#include <string>
#include <vector>

#include "mailer.h"
#include "result.h"
#include "words.h"

namespace mail {

inline constexpr std::size_t kMaxFollows = 50;

Result<std::string> follow(Mailer& m, const Context& ctx, const Words& words);
Result<std::string> unfollow(Mailer& m, const Context& ctx,
                             const Words& words);
// The `replied` command.
Result<std::string> repliedCmd(Mailer& m, const Context& ctx,
                               const Words& words);

// "follow-" and the ledger hash of the message's Message-ID, or of its id when it has none.
std::string followID(const Mailer& m, const FullMessage& msg);
// The ids of this back end's and account's follow documents, by `followed`, then id.
std::vector<std::string> myFollows(const Mailer& m);
// What counts as a reply for this back end, with the sentence on what it cannot see.
std::string replyRule(const Mailer& m);
// every:<hours>h, 1 to 24 hours.
Result<int> parseEvery(const std::string& word);
// Moves each follow whose message a move gave a new id onto that id.
void followMoved(Mailer& m, const IdMap& moved);

}  // namespace mail
