/*
 * Checks a watched folder for new mail and takes acknowledgements for what was listed. A check
 * resumes from the stored position or starts a watch, filters what the back end found, appends it
 * to the pending list, publishes as many entries as fit in one event and puts the document back in
 * the store. That pending list is the state shared with ack, which removes entries by id. An entry
 * otherwise leaves it at the listing limit, when the document grows too large, when the folder is
 * renumbered, or when another message turns up under its id.
 */
#include "watch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "changes.h"
#include "fence.h"
#include "followup.h"
#include "text.h"

namespace mail {
namespace {

constexpr char kEventName[] = "plugin.mail-plugin.received";

// A plain substring test that minds case, so keep lowers both sides first. An empty needle is
// found in any text.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The senders and the query are not part of the spec: keep applies them to what the back end
// returns.
WatchSpec specOf(const Settings& cfg) {
  WatchSpec spec;
  spec.folder = cfg.watchFolder;
  spec.unreadOnly = cfg.watchUnreadOnly;
  spec.lookback = cfg.watchLookbackDays;
  spec.max = cfg.maxResults;
  return spec;
}

// oneLine is applied to each text field because the entries are joined with line feeds: a line
// feed inside a subject would otherwise look like the start of another entry.
std::string entryLine(const PendingMsg& p) {
  return oneLine(p.msg.ID) + " | thread " + oneLine(p.msg.Thread) + " | " + oneLine(p.msg.Date) +
         " | from " + oneLine(p.msg.From) + " | subject " + oneLine(p.msg.Subject) + " | listed " +
         std::to_string(p.listed) + " of " + std::to_string(kMaxListings);
}

std::string givenUpLine(const PendingMsg& p) {
  return oneLine(p.msg.ID) + " | from " + oneLine(p.msg.From) + " | subject " +
         oneLine(p.msg.Subject);
}

// The bytes of the event when it holds the first `count` entries and only counts the rest as more.
// `count` must not exceed pending.size(), or the copy runs past the end and the subtraction wraps.
std::size_t encodedSize(const WatchDoc& d, const std::vector<PendingMsg>& pending,
                        std::size_t count, std::size_t snippetLength) {
  const std::vector<PendingMsg> entries(pending.begin(),
                                        pending.begin() + static_cast<std::ptrdiff_t>(count));
  return mustJSON(eventPayload(d, entries, pending.size() - count, snippetLength)).size();
}

}  // namespace

bool keep(const Mailer& m, const Summary& s) {
  const std::string from = toLower(s.From);
  const std::string subject = toLower(s.Subject);
  const auto& senders = m.cfg.watchSenders;
  if (!senders.empty() &&
      std::none_of(senders.begin(), senders.end(),
                   [&](const std::string& want) { return contains(from, toLower(want)); }))
    return false;
  if (const auto& q = m.cfg.watchQuery) {
    if (!q->From.empty() && !contains(from, toLower(q->From))) return false;
    if (!q->Subject.empty() && !contains(subject, toLower(q->Subject))) return false;
    // The spaces keep a word from matching across the end of one field and the start of the next.
    const std::string all = from + " " + subject + " " + toLower(s.Snippet);
    for (const auto& w : q->words)
      if (!contains(all, toLower(w))) return false;
  }
  return true;
}

// `more` is reported as given, not derived from the entries. A snippetLength of 0 leaves the
// snippet key out of each message.
Json eventPayload(const WatchDoc& d, const std::vector<PendingMsg>& entries, std::size_t more,
                  std::size_t snippetLength) {
  Json messages = Json::array();
  std::vector<std::string> ids;
  for (const auto& p : entries) {
    Json o = {{"id", p.msg.ID},
              {"thread", p.msg.Thread},
              {"from", cutWithEllipsis(oneLine(p.msg.From), 100)},
              {"subject", cutWithEllipsis(oneLine(p.msg.Subject), 120)},
              {"date", p.msg.Date},
              {"listed", p.listed}};
    if (snippetLength > 0 && !p.msg.Snippet.empty())
      o["snippet"] = cutWithEllipsis(p.msg.Snippet, snippetLength);
    messages.push_back(std::move(o));
    ids.push_back(p.msg.ID);
  }
  return Json{{"count", entries.size()}, {"folder", d.folder},   {"ids", joined(ids, ", ")},
              {"mailbox", d.account},    {"messages", messages}, {"more", more}};
}

// Takes entries from the front until the next one would pass kEventBytes. It stops at the first
// size that is too large, so `size` must not shrink as its argument grows. If 3 entries fit and 4
// do not, the result is 3 and 5 is not tried; if the first is already too large, it is 0.
std::size_t entriesThatFit(std::size_t count,
                           const std::function<std::size_t(std::size_t)>& size) {
  std::size_t n = 0;
  while (n < count && size(n + 1) <= kEventBytes) ++n;
  return n;
}

// Measured without snippets, so listing one more message comes before showing text of the others;
// eventSnippet picks the snippet length afterwards.
std::size_t fitEvent(const WatchDoc& d, const std::vector<PendingMsg>& pending) {
  // The count of entries left out shrinks by a digit at most as one more is taken: the event
  // still only grows.
  return entriesThatFit(pending.size(),
                        [&](std::size_t n) { return encodedSize(d, pending, n, 0); });
}

// Moves the oldest entries to givenUp until the document's counted size is within kWatchDocBytes,
// and returns how many went. It stops when the list is empty, even if the rest of the document is
// still larger.
std::size_t trimToSize(WatchDoc& doc, std::vector<PendingMsg>& givenUp) {
  if (!doc.pending || doc.pending->empty()) return 0;
  auto& list = *doc.pending;
  // The document's size less each oldest entry (and the comma after it), counted once each.
  std::size_t size = mustJSON(encode(doc)).size();
  std::size_t drop = 0;
  while (drop < list.size() && size > kWatchDocBytes) {
    // Subtracting avoids encoding the whole document again for each entry. Of three entries, the
    // first two each take a comma with them and the last has none.
    size -= mustJSON(encode(list[drop])).size() + (drop + 1 < list.size() ? 1 : 0);
    ++drop;
  }
  givenUp.insert(givenUp.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

// One length serves all entries: 100 characters, then 40 if that measures too large, then 0, the
// form without snippets that fitEvent counted with.
std::size_t eventSnippet(const WatchDoc& d, const std::vector<PendingMsg>& entries) {
  for (std::size_t length : {std::size_t{100}, std::size_t{40}})
    if (mustJSON(eventPayload(d, entries, 0, length)).size() <= kEventBytes) return length;
  return 0;
}

// A failure of the store or the back end returns before store.docs is assigned, so the position
// does not move on and the next check asks from the same place.
Result<std::string> check(Mailer& m, const Context& ctx) {
  WatchStore& store = *m.store;
  MAIL_RETURN_IF_ERROR(store.usable());
  const WatchSpec spec = specOf(m.cfg);
  const std::string folder = m.cfg.watchFolder;
  const std::string id = watchID(m.box->name(), m.cfg.account, folder);
  const std::string stamp = rfc3339(ctx.now());

  WatchDoc doc;
  std::string opening;  // the note of the back end, or the start line
  std::vector<Summary> found;
  std::vector<PendingMsg> outdated;
  std::vector<Summary> unreadable;  // messages the back end gave up reading
  if (auto it = store.docs.find(id); it != store.docs.end()) {
    m.progress("checking " + folder + " for new mail");
    auto step = m.box->watchNext(ctx, spec, it->second.position);
    if (!step) return step.error();
    // A copy is worked on; the stored document is replaced only near the end, once the new entries
    // are in.
    doc = it->second;
    doc.position = std::move(step->position);
    opening = step->note;
    found = std::move(step->messages);
    // The folder was numbered afresh: the ids waiting name other messages now, or none. They
    // are given up, so no id of the old numbering passes for one the member was shown.
    if (step->renumbered && doc.pending) outdated = std::exchange(*doc.pending, {});
    unreadable = std::move(step->givenUp);
  } else {
    m.progress("starting the watch on " + folder);
    auto step = m.box->watchStart(ctx, spec);
    if (!step) return step.error();
    doc.provider = m.box->name();
    doc.account = m.cfg.account;
    doc.folder = folder;
    doc.position = std::move(step->position);
    doc.startedAt = stamp;
    found = std::move(step->messages);
    if (m.cfg.watchLookbackDays <= 0) {
      opening = "The watch on " + folder +
                " starts now: mail already there is not listed, and mail arriving from now on is "
                "listed by the next checks.";
    } else {
      opening = "The watch on " + folder + " starts now, looking back " +
                std::to_string(m.cfg.watchLookbackDays) + " days.";
    }
  }

  // Entries listed four times are given up at the start of the check.
  std::vector<PendingMsg> pending, givenUp;
  // An entry that reaches the limit stays pending until the following check, so it can still be
  // acknowledged after its last listing.
  if (doc.pending)
    for (auto& p : *doc.pending) (p.listed >= kMaxListings ? givenUp : pending).push_back(p);

  std::size_t fresh = 0;
  for (const auto& s : found) {
    if (!keep(m, s)) continue;
    // The search covers entries added earlier in this loop too, so a message found twice is added
    // once. Entries just given up are not searched: one handed out again counts as new.
    auto same = std::find_if(pending.begin(), pending.end(),
                             [&](const PendingMsg& p) { return p.msg.ID == s.ID; });
    if (same != pending.end()) {
      // An id the back end handed out again for another message (a folder renumbered since
      // the entry was added): the entry names mail that id no longer reaches, so the new
      // message takes its place rather than being lost behind it.
      const Summary& was = same->msg;
      // The same message again keeps its place and its count of listings.
      if (was.From == s.From && was.Subject == s.Subject && was.Date == s.Date) continue;
      pending.erase(same);
    }
    PendingMsg p;
    p.msg = s;
    p.msg.Unread = false;
    // Scrubbing comes before the cut: a text cut first could end in part of what scrubbed looks
    // for, and that part would be missed. keep has already seen the full snippet, so a query word
    // past character 100 still matches.
    p.msg.Snippet = cutWithEllipsis(oneLine(m.scrubbed(s.Snippet)), 100);
    pending.push_back(std::move(p));
    ++fresh;
  }

  // The event is filled from the front, where the entries carried over stand, so older mail is
  // listed before new mail.
  const std::size_t inEvent = fitEvent(doc, pending);
  std::size_t again = 0;
  for (std::size_t i = 0; i < inEvent; ++i) {
    if (pending[i].listed > 0) ++again;
    // Only entries in the event use up a listing. With 8 pending and 5 that fit, the last 3 keep
    // their counts. The max makes a negative stored count start from 0.
    pending[i].listed = std::max<std::int64_t>(pending[i].listed, 0) + 1;
  }
  // Copied after the counts went up, and before pending is moved into the document: the event and
  // the lines below both read it.
  const std::vector<PendingMsg> event(pending.begin(),
                                      pending.begin() + static_cast<std::ptrdiff_t>(inEvent));
  if (inEvent > 0)
    m.publish("received",
              eventPayload(doc, event, pending.size() - inEvent, eventSnippet(doc, event)));
  // Both values are taken now because pending is moved from below.
  const std::size_t leftOut = pending.size() - inEvent;
  const bool anyPending = !pending.empty();

  // The document must stay within its size: the oldest entries go first.
  // A list never given an entry stays null in the document.
  if (doc.pending || !pending.empty()) doc.pending = std::move(pending);
  doc.lastCheck = stamp;
  doc.lastFound = static_cast<std::int64_t>(fresh);
  doc.checks = std::max<std::int64_t>(doc.checks, 0) + 1;
  trimToSize(doc, givenUp);
  store.docs[id] = doc;
  store.change(id);

  std::vector<std::string> lines;
  if (!opening.empty()) lines.push_back(opening);
  if (!outdated.empty()) {
    lines.push_back("Listed before the folder was renumbered, and no longer listed (their ids now "
                    "name other messages, or none):");
    std::vector<std::string> gone;
    for (const auto& p : outdated) gone.push_back(givenUpLine(p));
    lines.push_back(fence("unacknowledged mail", joined(gone, "\n")));
  }
  if (inEvent > 0 || anyPending) {
    lines.push_back(std::to_string(fresh) + " new and " + std::to_string(again) + " listed again in " +
                    folder + ": one " + kEventName + " event lists " + std::to_string(inEvent) +
                    " of them.");
    if (leftOut > 0)
      lines.push_back(std::to_string(leftOut) +
                      " more did not fit in the event and are listed by the next check.");
    std::vector<std::string> shown;
    for (const auto& p : event) shown.push_back(entryLine(p));
    lines.push_back(fence("new mail", joined(shown, "\n")));
    lines.push_back(
        "Acknowledge each message once handled with `ack <ids>`, or it is listed again by the "
        "next check.");
  } else {
    lines.push_back("No new mail in " + folder + ".");
  }
  if (!givenUp.empty()) {
    lines.push_back("Not acknowledged after " + std::to_string(kMaxListings) +
                    " listings, and no longer listed:");
    std::vector<std::string> gone;
    for (const auto& p : givenUp) gone.push_back(givenUpLine(p));
    lines.push_back(fence("unacknowledged mail", joined(gone, "\n")));
  }
  if (!unreadable.empty()) {
    lines.push_back("The mailbox would not give these messages on several checks, and the watch "
                    "no longer tries them:");
    std::vector<std::string> gone;
    for (const auto& s : unreadable) gone.push_back(oneLine(s.ID));
    lines.push_back(fence("unacknowledged mail", joined(gone, "\n")));
  }
  // New mail alone leaves quiet as it was, since the event carries it. The notes tested here are
  // in the returned text only.
  if (!opening.empty() || !givenUp.empty() || !unreadable.empty() || !outdated.empty())
    m.quiet = false;
  // Reached only when the watch step succeeded: an earlier failure returns without checking the
  // follow-ups.
  for (auto& l : checkFollows(m, ctx)) lines.push_back(std::move(l));
  return joined(lines, "\n");
}

// An id is looked for in the documents of this back end and account whatever their folder, not
// just the one now watched, and is removed from each that holds it. It counts as acknowledged if
// at least one did.
Result<std::string> ack(Mailer& m, const Words& words) {
  WatchStore& store = *m.store;
  MAIL_RETURN_IF_ERROR(store.usable());
  const std::vector<std::string> ids = splitIDs(words);
  if (ids.empty()) return Failure{"ack needs the ids of the messages handled, as `ack <id>, <id>`."};

  const std::string backend = m.box->name();
  std::vector<std::string> acknowledged, notWaiting;
  for (const auto& id : ids) {
    bool had = false;
    for (auto& [docId, doc] : store.docs) {
      if (doc.provider != backend || !equalFold(doc.account, m.cfg.account) || !doc.pending)
        continue;
      auto& list = *doc.pending;
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const PendingMsg& p) { return p.msg.ID == id; });
      if (it == list.end()) continue;
      // One erase per document is enough, because check does not add a second entry under an id
      // already pending. The iterator is invalid from here on.
      list.erase(it);
      store.change(docId);
      had = true;
    }
    (had ? acknowledged : notWaiting).push_back(id);
  }
  std::vector<std::string> lines;
  if (!acknowledged.empty())
    lines.push_back("Acknowledged " + std::to_string(acknowledged.size()) + ": " +
                    joined(acknowledged, ", ") + ". They are not listed again.");
  if (!notWaiting.empty())
    lines.push_back(
        "Not waiting for an acknowledgement (already acknowledged, never listed, or no longer "
        "listed): " +
        joined(notWaiting, ", ") + ".");
  return joined(lines, "\n");
}

}  // namespace mail
