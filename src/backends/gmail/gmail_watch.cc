// The Gmail back end's watch and reply search. A watch position is a mailbox history id: every
// history record up to it has been handled. When a check reaches its cap inside a record, the
// position stays before that record and lists the ids of it already reported ("taken"), so the
// next check reads the record again and skips them. A reply is a message labelled SENT in the
// thread of the original, sent after it arrived.
#include <algorithm>
#include <map>
#include <set>

#include "gmail_box.h"
#include "mime_builder.h"

namespace mail {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kHistoryPageMax = 500;
// The history pages one check reads at the most; the rest waits for the next check.
constexpr int kMaxHistoryPages = 50;
// Checks on which a message the history names may fail to be read before it is given up, so
// one message the service will not give cannot stop the watch for good.
constexpr std::size_t kGiveUpChecks = 4;
// Messages tried again at the most; past them a failing message is given up at once, so the
// position stays small whatever the service does.
constexpr std::size_t kMaxRetried = 100;

struct AddedMessage {
  std::string id;
  std::vector<std::string> labelIds;

  bool has(std::string_view label) const {
    return std::find(labelIds.begin(), labelIds.end(), label) != labelIds.end();
  }
};

struct HistoryRecord {
  std::string id;
  std::vector<AddedMessage> added;
};

struct HistoryPage {
  std::vector<HistoryRecord> records;
  std::string historyId;
  std::string nextPageToken;
};

// One page of the history; nothing when a value has the wrong type or a history id is not one.
std::optional<HistoryPage> readHistoryPage(const JsonIn& answer) {
  const JsonIn* obj = answerObject(answer);
  if (!obj) return std::nullopt;
  HistoryPage page;
  JsonFields f(*obj);
  f.str("historyId", page.historyId);
  f.str("nextPageToken", page.nextPageToken);
  if (const JsonIn* records = f.array("history")) {
    for (const auto& r : *records) {
      JsonFields rf(r);
      HistoryRecord record;
      rf.str("id", record.id);
      if (const JsonIn* added = rf.array("messagesAdded")) {
        for (const auto& a : *added) {
          JsonFields af(a);
          AddedMessage m;
          if (const JsonIn* message = af.object("message")) {
            JsonFields mf(*message);
            mf.id("id", m.id);
            mf.strings("labelIds", m.labelIds);
            if (!mf.ok()) return std::nullopt;
          }
          if (!af.ok()) return std::nullopt;
          record.added.push_back(std::move(m));
        }
      }
      if (!rf.ok() || !isHistoryId(record.id)) return std::nullopt;
      page.records.push_back(std::move(record));
    }
  }
  if (!f.ok()) return std::nullopt;
  if (!page.historyId.empty() && !isHistoryId(page.historyId)) return std::nullopt;
  return page;
}

// The moment `days` calendar days before `now` in its local zone: the same clock time on the
// local date that many days back.
Time daysBack(const Stamp& now, int days) {
  const Time t = timeOf(now);
  return Time::fromUnix(t.unix - static_cast<std::int64_t>(days) * kSecondsPerDay, t.offsetSeconds);
}

// Whether a reply's time lies after the original arrived; a time not known never does, and
// any known time is after an arrival that is not known.
bool after(const Time& sent, const Time& arrived) {
  return sent.set && (!arrived.set || earlier(arrived, sent));
}

}  // namespace

Result<std::string> GmailBox::profileHistory(const Context& ctx) {
  RestRequest req;
  req.path = "/profile";
  auto answer = api_->call(ctx, req);
  if (!answer) return gmailFailure(answer.error(), kGmailReadonlyScope);
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return gmailUnreadable(kGmailReadonlyScope);
  JsonFields f(*obj);
  std::string historyId;
  f.str("historyId", historyId);
  if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);
  if (historyId.empty())
    return Failure{"Gmail's profile gave no historyId, so the watch cannot start."};
  if (!isHistoryId(historyId)) return gmailUnreadable(kGmailReadonlyScope);
  return historyId;
}

Result<WatchStep> GmailBox::watchStart(const Context& ctx, const WatchSpec& spec) {
  auto historyId = profileHistory(ctx);
  if (!historyId) return historyId.error();
  WatchStep step;
  step.position.Gmail = GmailPosition{std::move(*historyId), {}, {}};
  if (spec.lookback <= 0) return step;

  Query q;
  q.Folder = spec.folder;
  q.Unread = spec.unreadOnly;
  q.Since = daysBack(ctx.clock(), spec.lookback);
  q.Max = spec.max;
  auto listed = list(ctx, q);
  if (!listed) return listed.error();
  step.messages = std::move(listed->messages);
  std::reverse(step.messages.begin(), step.messages.end());  // oldest first
  // Mail that arrived between the profile and the listing is in both the listing and the
  // history after the position: the position carries the ids listed, so the history's next
  // reading passes over them.
  for (const auto& m : step.messages) step.position.Gmail->Taken.push_back(m.ID);
  return step;
}

Result<WatchStep> GmailBox::checkDone(const Context& ctx, const GmailPosition& stored,
                                      const std::set<std::string>& unmet,
                                      const std::vector<std::string>& report,
                                      std::string historyId, std::vector<std::string> keep,
                                      bool atEnd) {
  if (!atEnd)
    for (const auto& id : stored.Taken)
      if (unmet.contains(id) && std::find(keep.begin(), keep.end(), id) == keep.end())
        keep.push_back(id);
  // The messages of the history read, and those that failed on earlier checks, side by side.
  // A message the service will not give (it answers an error for it, or an answer that
  // cannot be read) does not fail the check: it is tried again next time, and given up after
  // kGiveUpChecks. A service out of reach fails the check as before.
  std::vector<std::string> ids;
  std::map<std::string, std::size_t> strikes;
  for (const auto& id : stored.Retry)
    if (strikes[id]++ == 0) ids.push_back(id);
  for (const auto& id : report)
    if (!strikes.contains(id)) ids.push_back(id);
  auto fetched = summariesEach(ctx, ids);
  WatchStep step;
  step.position.Gmail = GmailPosition{std::move(historyId), std::move(keep), {}};
  std::optional<RestError> failed;
  std::size_t failing = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto& got = fetched[i];
    if (got) {
      if (*got) step.messages.push_back(std::move(**got));
      continue;
    }
    const RestError& e = got.error();
    if (e.kind() != RestError::Kind::kApi && e.kind() != RestError::Kind::kUnreadable)
      return gmailFailure(e, kGmailReadonlyScope);
    const std::size_t count = strikes[ids[i]] + 1;
    if (count >= kGiveUpChecks || failing >= kMaxRetried) {
      Summary gone;
      gone.ID = ids[i];
      step.givenUp.push_back(std::move(gone));
      continue;
    }
    for (std::size_t k = 0; k < count; ++k) step.position.Gmail->Retry.push_back(ids[i]);
    if (!failed) failed = e;
    ++failing;
  }
  if (failed)
    step.note = "Gmail would not give " + std::to_string(failing) +
                " of the new messages; the next check tries them again, and gives one up "
                "after " + std::to_string(kGiveUpChecks) + " checks. " +
                gmailFailure(*failed, kGmailReadonlyScope).text;
  return step;
}

Result<WatchStep> GmailBox::watchNext(const Context& ctx, const WatchSpec& spec,
                                      const Position& pos) {
  if (!pos.Gmail || !isHistoryId(pos.Gmail->HistoryID))
    return restartedWatch(watchStart(ctx, restartSpec(spec)), foreignPositionNote(name()));
  const GmailPosition& stored = *pos.Gmail;
  // An empty folder is the inbox, as it is for a listing (and so for watchStart).
  auto folder = resolveLabel(ctx, spec.folder.empty() ? "INBOX" : spec.folder);
  if (!folder) return folder.error();

  const auto cap = static_cast<std::size_t>(std::max(spec.max, 0));
  std::set<std::string> seen(stored.Taken.begin(), stored.Taken.end());
  // The stored ids not met yet in the history read: a check that stops before the end keeps
  // them, so what a look-back listed is passed over wherever its record lies.
  std::set<std::string> unmet = seen;
  std::vector<std::string> report;
  // The last record handled whole, and the ids reported from the record being read (the first
  // record of this check continues the stored list).
  std::string handled = stored.HistoryID;
  std::vector<std::string> taken = stored.Taken;

  std::string pageToken;
  std::set<std::string> tokens;  // every page token followed, so a loop ends
  for (int pages = 1;; ++pages) {
    RestRequest req;
    req.path = "/history";
    req.query["startHistoryId"] = {stored.HistoryID};
    req.query["historyTypes"] = {"messageAdded"};
    req.query["labelId"] = {folder->id};
    req.query["maxResults"] = {std::to_string(std::min(spec.max, kHistoryPageMax))};
    if (!pageToken.empty()) req.query["pageToken"] = {pageToken};
    auto answer = api_->call(ctx, req);
    if (!answer) {
      if (answer.error().isStatus(404))
        return restartedWatch(
            watchStart(ctx, restartSpec(spec)),
            lostPositionNote("Gmail no longer has the history from the stored position"));
      return gmailFailure(answer.error(), kGmailReadonlyScope);
    }
    auto page = readHistoryPage(*answer);
    if (!page) return gmailUnreadable(kGmailReadonlyScope);

    for (const auto& record : page->records) {
      for (const auto& m : record.added) {
        unmet.erase(m.id);
        if (seen.contains(m.id) || !m.has(folder->id) || m.has("DRAFT") ||
            (spec.unreadOnly && !m.has("UNREAD")))
          continue;
        if (report.size() >= cap) return checkDone(ctx, stored, unmet, report, handled, taken);
        seen.insert(m.id);
        report.push_back(m.id);
        taken.push_back(m.id);
      }
      handled = record.id;
      taken.clear();
      if (report.size() >= cap) return checkDone(ctx, stored, unmet, report, record.id, {});
    }
    if (page->nextPageToken.empty())
      return checkDone(ctx, stored, unmet, report, page->historyId.empty() ? handled : page->historyId, {}, true);
    // A token handed out twice names no new page: the history ends here, at the last record
    // read whole. One check reads a bounded number of pages, and says so when it stops early.
    if (!tokens.insert(page->nextPageToken).second) return checkDone(ctx, stored, unmet, report, handled, taken);
    if (pages >= kMaxHistoryPages) {
      auto step = checkDone(ctx, stored, unmet, report, handled, taken);
      if (step)
        step->note = "Gmail had more mailbox history than Mailer reads in one check (" +
                     std::to_string(kMaxHistoryPages) +
                     " pages); the next check goes on from where this one stopped.";
      return step;
    }
    pageToken = page->nextPageToken;
  }
}

Result<std::optional<SentReply>> GmailBox::replied(const Context& ctx, const Original& o) {
  if (o.Thread.empty())
    return Failure{"The message has no thread, so Mailer cannot tell whether it was replied to."};
  const Failure gone{"No thread " + o.Thread +
                     " in this mailbox: the message is gone, so Mailer cannot tell whether it "
                     "was replied to."};
  auto segment = idSegment(o.Thread);
  if (!segment) return gone;
  auto answer = api_->call(ctx, metadataRequest("/threads/" + *segment, {"Subject", "Date"}));
  if (!answer) {
    if (answer.error().isStatus(404)) return gone;
    return gmailFailure(answer.error(), kGmailReadonlyScope);
  }
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return gmailUnreadable(kGmailReadonlyScope);
  JsonFields f(*obj);
  std::vector<GmailMessage> messages;
  if (const JsonIn* list = f.array("messages")) {
    for (const auto& m : *list) {
      auto message = readGmailMessage(m);
      if (!message) return gmailUnreadable(kGmailReadonlyScope);
      messages.push_back(std::move(*message));
    }
  }
  if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);

  std::optional<SentReply> reply;
  for (const auto& m : messages) {
    if (!m.hasLabel("SENT") || m.hasLabel("DRAFT")) continue;
    const Time sent = m.when();
    if (!after(sent, o.Arrived)) continue;
    if (reply && !earlier(sent, reply->Sent)) continue;
    reply = SentReply{m.id, m.payload.header("Subject"), sent};
  }
  return reply;
}

}  // namespace mail
