// The Microsoft Graph back end's watch and reply search. A watch position is a link into the
// folder's change feed (delta query) with the instant the watch counts from and the keys of the
// messages already handled; a check stopped by its cap part way through a page keeps the link of
// that page and skips by their keys the entries it handled. A reply is a message in Sent Items in
// the conversation of the original, sent after it arrived.
#include <algorithm>
#include <set>

#include "digest.h"
#include "graph_box.h"
#include "text.h"

namespace mail {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxRecent = 200;
// Pages of a feed read in one check while they bring nothing new; the check then stops and goes
// on from there next time.
constexpr int kMaxFeedPages = 50;
constexpr char kDeltaSelect[] =
    "id,conversationId,from,subject,receivedDateTime,isRead,bodyPreview,isDraft";

constexpr char kExpired[] = "Microsoft Graph no longer knows the stored position";
constexpr char kUnusable[] = "The stored position could not be used";

// The key a handled message is remembered by: 6 bytes of the SHA-256 of its id, in hex.
std::string recentKey(const std::string& id) { return sha256Prefix(id, 6); }

bool isGraphSyncReset(const RestError& e) {
  if (e.kind() != RestError::Kind::kApi) return false;
  const std::string reason = asciiLower(e.api().reason);
  return reason.find("syncstate") != std::string::npos ||
         reason.find("resyncrequired") != std::string::npos;
}

struct FeedPage {
  std::vector<GraphMessage> entries;
  std::string nextLink;
  std::string deltaLink;
};

// A page of the feed; nothing when the answer is not one. An entry that cannot be read (a value
// of the wrong type) is passed over: it cannot be placed, and the page's other mail still can.
std::optional<FeedPage> readFeedPage(const JsonIn& answer) {
  const JsonIn* obj = answerObject(answer);
  if (obj == nullptr) return std::nullopt;
  JsonFields f(*obj);
  FeedPage page;
  f.str("@odata.nextLink", page.nextLink);
  f.str("@odata.deltaLink", page.deltaLink);
  if (const JsonIn* value = f.array("value")) {
    for (const auto& entry : *value)
      if (auto m = readGraphMessage(entry)) page.entries.push_back(std::move(*m));
  }
  if (!f.ok()) return std::nullopt;
  return page;
}

// Whether a time lies strictly before another; a time not known never does.
bool before(const Time& t, const Time& limit) { return t.set && limit.set && t.unix < limit.unix; }

}  // namespace

Result<WatchStep> GraphBox::watchStart(const Context& ctx, const WatchSpec& spec) {
  auto folder = folderID(ctx, spec.folder);
  if (!folder) return folder.error();
  auto segment = idSegment(*folder);
  if (!segment) return noFolder(spec.folder);
  // The watch counts from the service's clock: a start under a local clock that runs ahead
  // would wait for mail stamped after that future instant, and lose what comes before it.
  if (!api_->serviceNow()) {
    RestRequest probe;
    probe.path = "/me/mailFolders/" + *segment;
    probe.query["$select"] = {"id"};
    auto answer = api_->call(ctx, probe);
    if (!answer) return graphFailure(answer.error(), kGraphReadWriteScope);
  }
  const Time clock = api_->serviceNow().value_or(ctx.now());
  const Time since = Time::fromUnix(
      clock.unix - static_cast<std::int64_t>(std::max(spec.lookback, 0)) * kSecondsPerDay);
  GraphPosition start;
  start.Since = since;
  start.Link = "/me/mailFolders/" + *segment + "/messages/delta?" +
               formEncode({{"$filter", {"receivedDateTime ge " + rfc3339(since)}},
                           {"$select", {kDeltaSelect}}});
  Position pos;
  pos.Graph = std::move(start);
  auto step = next(ctx, spec, pos, false);
  if (!step) return step.error();
  step->note.clear();
  return step;
}

Result<WatchStep> GraphBox::watchNext(const Context& ctx, const WatchSpec& spec,
                                      const Position& pos) {
  return next(ctx, spec, pos, true);
}

Result<WatchStep> GraphBox::restart(const Context& ctx, const WatchSpec& spec, std::string note) {
  return restartedWatch(watchStart(ctx, restartSpec(spec)), std::move(note));
}

Result<WatchStep> GraphBox::next(const Context& ctx, const WatchSpec& spec, const Position& pos,
                                 bool mayRestart) {
  if (!pos.Graph || pos.Graph->Link.empty()) {
    if (mayRestart) return restart(ctx, spec, foreignPositionNote(name()));
    return graphUnreadable(kGraphReadWriteScope);
  }
  GraphPosition position = *pos.Graph;
  std::set<std::string> known(position.Recent.begin(), position.Recent.end());
  std::vector<Summary> report;
  std::string link = position.Link;

  for (int pages = 1;; ++pages) {
    RestRequest req;
    req.path = link;
    req.headers = {"Prefer", "odata.maxpagesize=" + std::to_string(spec.max)};
    auto answer = api_->call(ctx, req);
    if (!answer) {
      const RestError& e = answer.error();
      if (mayRestart && (e.isStatus(410) || isGraphSyncReset(e))) return restart(ctx, spec, lostPositionNote(kExpired));
      // A link that leaves the service cannot be followed; an answer that broke or could not be
      // read fails the check and keeps the position, so the next check reads the same mail.
      if (mayRestart && e.kind() == RestError::Kind::kOutside) return restart(ctx, spec, lostPositionNote(kUnusable));
      return graphFailure(e, kGraphReadWriteScope);
    }
    auto page = readFeedPage(*answer);
    if (!page) return graphUnreadable(kGraphReadWriteScope);
    const Time clock = api_->serviceNow().value_or(ctx.now());  // as of this answer

    // Every new entry of the page is reported, however many the service put on it (it may
    // ignore the page size asked for): an entry left for a later reading of the same page would
    // be reached only while its key is still in Recent.
    bool gathered = false;
    for (const auto& m : page->entries) {
      const std::string key = recentKey(m.id);
      const Time received = m.received();
      // An entry without a usable arrival time cannot be placed after the watch's start: it is
      // not new mail, as replied() counts no reply without a time. One that arrived before the
      // floor was handled in an earlier pass through the feed and only changed since.
      if (m.removed || m.isDraft || known.contains(key) || !received.set ||
          before(received, position.Since) || before(received, position.Floor))
        continue;
      known.insert(key);
      position.Recent.push_back(key);
      // The service stamps arrivals by its own clock; a time ahead of that clock would raise
      // the floor over mail still to come, so the newest counts no later than the clock.
      const Time stamped = received.unix > clock.unix ? clock : received;
      if (!position.Newest.set || position.Newest.unix < stamped.unix) position.Newest = stamped;
      gathered = true;
      if (!(spec.unreadOnly && m.isRead)) report.push_back(summaryOf(m));
    }
    if (position.Recent.size() > kMaxRecent)
      position.Recent.erase(position.Recent.begin(),
                            position.Recent.end() - static_cast<std::ptrdiff_t>(kMaxRecent));
    // A delta link ends a pass through the feed: every message that had arrived by then was
    // met in it, so one that arrived before the newest handled is, from now on, one that only
    // changed. Within a pass, the pages still to come may hold older mail not yet met.
    if (!page->deltaLink.empty() && position.Newest.set &&
        (!position.Floor.set || position.Floor.unix < position.Newest.unix))
      position.Floor = position.Newest;
    if (!page->deltaLink.empty()) {
      position.Link = page->deltaLink;
    } else if (!page->nextLink.empty()) {
      if (!gathered && pages < kMaxFeedPages) {
        link = page->nextLink;
        continue;
      }
      position.Link = page->nextLink;
    }
    WatchStep step;
    step.position.Graph = std::move(position);
    step.messages = std::move(report);
    return step;
  }
}

Result<std::optional<SentReply>> GraphBox::replied(const Context& ctx, const Original& o) {
  if (o.Thread.empty())
    return Failure{"The message has no conversation, so Mailer cannot tell whether it was replied to."};
  QueryValues query{{"$filter", {"conversationId eq " + odataString(o.Thread)}},
                    {"$select", {"id,conversationId,subject,sentDateTime,isDraft"}},
                    {"$top", {"50"}}};
  auto pages = graphPages(ctx, "/me/mailFolders/sentitems/messages", query,
                          "sent messages in the conversation", 0);
  if (!pages) return graphFailure(pages.error(), kGraphReadWriteScope);
  std::optional<SentReply> reply;
  for (const auto& entry : *pages) {
    auto m = readGraphMessage(entry);
    if (!m) return graphUnreadable(kGraphReadWriteScope);
    if (m->isDraft || m->conversationId != o.Thread) continue;
    const Time sent = m->sent();
    // A time not known is no reply; any known time is after an arrival that is not known.
    if (!sent.set || (o.Arrived.set && sent.unix <= o.Arrived.unix)) continue;
    if (reply && sent.unix >= reply->Sent.unix) continue;
    reply = SentReply{m->id, m->subject, sent};
  }
  return reply;
}

}  // namespace mail
