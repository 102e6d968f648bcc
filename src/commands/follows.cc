/*
 * Keeps the list of messages watched for a reply and answers whether one was replied to. Follows
 * live in m.store under a key from followID(), which rests on the Message-ID where there is one,
 * so a follow can be found again after the mailbox gives its message a new id. follow() and
 * unfollow() check followsUsable() before they touch the store. follow() and repliedCmd() also
 * demand that the message was shown before, and both explain with replyRule() what counts as a
 * reply.
 */
#include "follows.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fence.h"
#include "ledger.h"
#include "patterns.h"
#include "text.h"
#include "watch_store.h"

namespace mail {
namespace {

constexpr char kFollowUsage[] =
    "follow takes a message id and, if wanted, how often to remind: `follow <id> "
    "[every:<hours>h]`.";

std::string cut200(const std::string& s) { return cutWithEllipsis(oneLine(s), 200); }

}  // namespace

std::string followID(const Mailer& m, const FullMessage& msg) {
  const std::string token = firstMessageId(msg.MessageID);
  // The prefixes keep the two kinds of key apart, so a mailbox id that happens to equal some
  // Message-ID does not give the same input to the hash.
  const std::string key = token.empty() ? "id\n" + msg.ID : "message-id\n" + token;
  return "follow-" + hashOf(m, key);
}

std::vector<std::string> myFollows(const Mailer& m) {
  const std::string backend = m.box->name();
  std::vector<std::string> ids;
  // The store can hold follows of other mailboxes; only those of this provider and account are
  // returned, the account compared without regard to case.
  for (const auto& [id, doc] : m.store->follows)
    if (doc.provider == backend && equalFold(doc.account, m.cfg.account)) ids.push_back(id);
  const auto& docs = m.store->follows;
  std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    const std::string& fa = docs.at(a).followed;
    const std::string& fb = docs.at(b).followed;
    // Earliest followed first, the stamps compared as text; the key breaks ties so that the order
    // is the same on every call.
    return fa != fb ? fa < fb : a < b;
  });
  return ids;
}

std::string replyRule(const Mailer& m) {
  const std::string backend = m.box->name();
  std::string rule;
  if (backend == "Gmail") {
    rule = "A reply is a message labelled SENT in the message's thread, dated after it arrived.";
  } else if (backend == "Microsoft Graph") {
    rule =
        "A reply is a message in Sent Items in the message's conversation, sent after it "
        "arrived.";
  } else {
    // Every other backend finds replies by Message-ID alone, which is why follow() refuses an IMAP
    // message that has none.
    rule =
        "A reply is a message in Sent, sent after the message arrived, whose In-Reply-To or "
        "References header names its Message-ID.";
  }
  return rule +
         " Mailer cannot see a new message to the sender that is not a reply, or a reply sent "
         "from another mailbox: either reads as not replied.";
}

Result<int> parseEvery(const std::string& word) {
  const std::string lower = toLower(word);
  if (lower.rfind("every:", 0) != 0)
    return Failure{"follow takes only every:<hours>h after the id; " + quote(word) +
                   " is not it. Nothing was followed."};
  std::string rest = lower.substr(6);
  // The "h" may be left out: every:4h and every:4 both give 4. Only one is removed, so every:4hh
  // fails the digit test.
  if (!rest.empty() && rest.back() == 'h') rest.pop_back();
  const Failure bad{"every takes whole hours from 1 to 24, as in every:4h. Nothing was followed."};
  std::size_t digits = 0;
  // A sign may lead but has to be followed by a digit, so an empty value and a lone "+" are
  // refused here. every:+4h gives 4; every:-4h passes this test and fails the range below.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) digits = 1;
  if (digits == rest.size() ||
      !std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(digits), rest.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return bad;
  // strtoll sets errno only on failure, so an old ERANGE left there would refuse a good number.
  errno = 0;
  const long long hours = std::strtoll(rest.c_str(), nullptr, 10);
  if (errno == ERANGE || hours < 1 || hours > 24) return bad;
  return static_cast<int>(hours);
}

Result<std::string> follow(Mailer& m, const Context& ctx, const Words& words) {
  if (words.empty() || words.size() > 2) return Failure{kFollowUsage};
  // Also applies when a followed message is followed again without every:, so `follow 17` after
  // `follow 17 every:6h` brings it back to hourly.
  int every = 1;
  if (words.size() == 2) {
    auto hours = parseEvery(words[1]);
    if (!hours) return hours.error();
    every = *hours;
  }
  MAIL_RETURN_IF_ERROR(m.store->followsUsable());
  const std::string id = words[0];
  auto shown = wasShown(m, ctx, id);
  if (!shown) return shown.error();
  if (!*shown)
    return Failure{"Refused: Mailer has not listed or read message " + id +
                   ", so it does not follow it; list or read it first. Nothing was followed."};
  m.progress("reading the message to follow");
  auto msg = m.box->read(ctx, id);
  if (!msg) return msg.error();
  const std::string token = firstMessageId(msg->MessageID);
  if (m.box->name() == "IMAP" && token.empty())
    return Failure{"Refused: message " + id +
                   " has no Message-ID, so no reply can name it; nothing was followed."};

  const std::string key = followID(m, *msg);
  auto& follows = m.store->follows;
  const auto existing = follows.find(key);
  // The limit holds for new follows only; one that exists can still be updated when the list is
  // full.
  if (existing == follows.end() && myFollows(m).size() >= kMaxFollows)
    return Failure{"Refused: this mailbox already follows " + std::to_string(kMaxFollows) +
                   " messages, the most it follows; unfollow one first. Nothing was followed."};

  const std::string stamp = rfc3339(ctx.now());
  FollowDoc doc;
  doc.provider = m.box->name();
  doc.account = m.cfg.account;
  doc.id = msg->ID;
  doc.messageId = token;
  doc.thread = msg->Thread;
  // Scrubbed before it is cut, so scrubbed() sees the whole value and not a shortened one.
  doc.from = cut200(m.scrubbed(msg->From));
  doc.subject = cut200(m.scrubbed(msg->Subject));
  // Without an arrival time, the time of this command stands in for it.
  doc.since = msg->Arrived.isZero() ? stamp : rfc3339(msg->Arrived);
  doc.every = every;
  doc.followed = stamp;
  std::string opening = "Following message " + msg->ID;
  if (existing != follows.end()) {
    // Following again replaces the document but keeps these two stamps, so the follow holds its
    // place in myFollows() and its last reminder is not forgotten.
    doc.followed = existing->second.followed;
    doc.lastReminded = existing->second.lastReminded;
    opening = "Already following message " + msg->ID + "; from now on";
  }
  const std::string header = "From: " + doc.from + "\nSubject: " + doc.subject;
  m.store->putFollow(key, doc);
  return opening +
         ": each watch run checks it for a reply, and lists it as unanswered every " +
         std::to_string(every) + " hours until there is one. " + replyRule(m) + "\n" +
         fence("the followed message", header);
}

Result<std::string> unfollow(Mailer& m, const Context& ctx,
                             const Words& words) {
  if (words.size() != 1) return Failure{"unfollow takes one message id: `unfollow <id>`."};
  MAIL_RETURN_IF_ERROR(m.store->followsUsable());
  const std::string id = words[0];
  std::string found;
  // Tries the stored ids first, which needs no mailbox call.
  for (const auto& key : myFollows(m))
    if (m.store->follows.at(key).id == id) found = key;
  if (found.empty()) {
    // Followed under an earlier id of the same message: its Message-ID still finds it.
    if (auto msg = m.box->read(ctx, id)) {
      // If 17 was followed and the message is now 42, `unfollow 42` finds no stored id, but
      // reading 42 yields the same Message-ID and so the same key. A failed read counts as not
      // found, not as an error.
      const std::string key = followID(m, *msg);
      if (m.store->follows.count(key)) found = key;
    }
  }
  if (found.empty()) return "Not following message " + id + "; nothing was changed.";
  m.store->deleteFollow(found);
  return "Stopped following message " + id + ": the watch no longer checks it for a reply.";
}

Result<std::string> repliedCmd(Mailer& m, const Context& ctx,
                               const Words& words) {
  if (words.size() != 1) return Failure{"replied takes one message id: `replied <id>`."};
  const std::string id = words[0];
  auto shown = wasShown(m, ctx, id);
  if (!shown) return shown.error();
  if (!*shown)
    return Failure{"Refused: Mailer has not listed or read message " + id +
                   ", so it does not say whether it was replied to; list or read it first."};
  m.progress("reading the message");
  auto msg = m.box->read(ctx, id);
  if (!msg) return msg.error();
  m.progress("looking in Sent for a reply");
  auto reply = m.box->replied(ctx, Original{msg->MessageID, msg->Thread, msg->Arrived});
  if (!reply) return reply.error();
  // There are two layers: reply fails when the search could not be made, and holds an empty
  // optional when it found nothing. A no comes with replyRule(), since some answers cannot be
  // seen.
  if (!*reply) return "No: this mailbox has sent no reply to message " + id + ". " + replyRule(m);
  const SentReply& r = **reply;
  return "Yes: message " + id + " was replied to from this mailbox, sent " +
         (r.Sent.isZero() ? std::string() : rfc5322(r.Sent)) + " (reply " + r.ID + ").\n" +
         fence("the reply's subject", "Subject: " + oneLine(r.Subject));
}

void followMoved(Mailer& m, const IdMap& moved) {
  if (moved.empty() || !m.store->followsMissing.empty()) return;
  // myFollows() returns its own list of keys, so the store may be written during the loop.
  for (const auto& key : myFollows(m)) {
    const FollowDoc& doc = m.store->follows.at(key);
    auto it = moved.find(doc.id);
    if (it == moved.end()) continue;
    // Works on a copy because doc refers to the stored entry. Only the id changes, say from 17 to
    // 42; the key stays, so putFollow() gets the new document under the old key.
    FollowDoc copy = doc;
    copy.id = it->second;
    m.store->putFollow(key, std::move(copy));
  }
}

}  // namespace mail
