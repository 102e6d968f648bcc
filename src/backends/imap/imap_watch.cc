// The watching half of the IMAP back end: new mail in a folder since a stored position, and
// whether a message was answered from the Sent folder. A position is the folder's UIDVALIDITY
// and the last UID the watch has passed. A check that finds nothing new costs one EXAMINE after
// the sign-in (and, for a folder other than the inbox, the LIST that finds its name).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "imap_box.h"
#include "imap_parts.h"
#include "mail_header.h"
#include "patterns.h"
#include "untrusted.h"

namespace mail {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kHighestUid = std::numeric_limits<std::uint32_t>::max();

bool markedSent(const ImapListed& box) {
  return std::find(box.attributes.begin(), box.attributes.end(), "\\Sent") != box.attributes.end();
}

// The calendar day (UTC) `days` days before `now`, for SEARCH SINCE. A look-back reaching
// before 1970 searches from then: no mail is older, and IMAP cannot write a year before 1.
ImapDate daysAgo(const Time& now, int days) {
  const std::int64_t back = static_cast<std::int64_t>(days) * kSecondsPerDay;
  const Civil c = civil(Time::fromUnix(std::max<std::int64_t>(now.unix - back, 0)));
  return ImapDate{c.year, c.month, c.day};
}

// Whether a reply's time lies after the original arrived; a time not known never does, and
// any known time is after an arrival that is not known.
bool after(const Time& sent, const Time& arrived) {
  return sent.set && (!arrived.set || sent.unix > arrived.unix);
}

}  // namespace

Lookup<std::string> ImapBox::findSent() {
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  // A name that could steer the reader is passed over, as findFolder passes over it.
  for (const auto& b : *boxes)
    if (markedSent(b) && isCleanName(b.name)) return std::optional(b.name);
  return findFolder("Sent");
}

Result<std::string> ImapBox::sentFolder() {
  // Only a folder that is not there gives the sentence; a server out of reach says so.
  auto found = findSent();
  if (!found) return found.error();
  if (!*found)
    return Failure{
        "This mailbox has no Sent folder (no folder is marked \\Sent or named Sent), so Mailer "
        "cannot tell whether a message was replied to."};
  return **found;
}

Result<std::optional<SentReply>> ImapBox::replied(const Context&, const Original& o) {
  const std::string messageId = firstMessageId(o.MessageID);
  if (messageId.empty())
    return Failure{
        "The message has no Message-ID, so no reply can name it and Mailer cannot tell whether "
        "it was replied to."};
  auto sent = sentFolder();
  if (!sent) return sent.error();
  MAIL_RETURN_IF_ERROR(open(*sent, false));
  auto c = client();
  if (!c) return c.error();

  // A reply names the original in In-Reply-To; a client that leaves that out still lists it
  // in References, which also holds the older messages of the thread, so it is asked second.
  // SEARCH HEADER matches any substring without regard to case (RFC 3501 §6.4.4), so what it
  // finds is read back and kept only when the header holds the Message-ID token exactly: a reply
  // to <casetwin@x> or <a.b@x> does not answer <CaseTwin@x> or <b@x>.
  for (const char* header : {"In-Reply-To", "References"}) {
    auto found = (*c)->uidSearch({ImapSearchKey::header(header, messageId)});
    if (!found) return imapFailure("search the Sent folder", found.error());
    if (found->empty()) continue;
    ImapFetchItems items;
    items.envelope = items.internalDate = true;
    const ImapBodySection named = ImapBodySection::fields({header});
    items.sections = {named};
    auto fetched = fetchDecoded(**c, ImapUidSet::of(*found), items);
    if (!fetched) return imapFailure("read the Sent folder", fetched.error());

    // The earliest answer sent after the original arrived; one sent before cannot answer it.
    std::optional<SentReply> reply;
    for (const auto& answer : *fetched) {
      if (!answer.uid) continue;
      const ImapSection* fields = answer.section(named.name());
      if (!fields || !fields->data) continue;
      auto block = parseHeaderBlock(*fields->data + "\r\n");
      if (!block || !namesMessageId(block->value(header), messageId)) continue;
      const Time at = envelopeDate(answer).value_or(answer.internalDate);
      if (!after(at, o.Arrived)) continue;
      if (reply && at.unix >= reply->Sent.unix) continue;
      reply = SentReply{imapID(*sent, *answer.uid),
                        answer.envelope ? answer.envelope->subject : std::string(), at};
    }
    if (reply) return reply;
  }
  return std::optional<SentReply>{};
}

Result<WatchStep> ImapBox::watchStart(const Context& ctx, const WatchSpec& spec) {
  auto full = folder(spec.folder);
  if (!full) return full.error();
  auto status = examine(*full);
  if (!status) return status.error();
  auto c = client();
  if (!c) return c.error();

  ImapPosition at{status->uidValidity, 0};
  if (status->uidNext != 0) {
    at.LastUID = status->uidNext - 1;
  } else if (status->messages > 0) {
    // A server that keeps UIDNEXT to itself: the highest UID there is.
    auto all = (*c)->uidSearch({ImapSearchKey::all()});
    if (!all) return imapFailure("search the folder", all.error());
    if (!all->empty()) at.LastUID = *std::max_element(all->begin(), all->end());
  }
  WatchStep step;
  step.position.IMAP = at;
  if (spec.lookback <= 0) return step;

  std::vector<ImapSearchKey> keys{ImapSearchKey::since(daysAgo(ctx.now(), spec.lookback))};
  if (spec.unreadOnly) keys.push_back(ImapSearchKey::unseen());
  auto found = (*c)->uidSearch(keys);
  if (!found) return imapFailure("search the folder", found.error());
  std::vector<std::uint32_t> uids = std::move(*found);
  // Mail that came after the EXAMINE lies beyond the position: the next check lists it, so it
  // is not listed twice.
  std::erase_if(uids, [&](std::uint32_t uid) { return uid > at.LastUID; });
  std::sort(uids.begin(), uids.end());
  if (spec.max > 0 && uids.size() > static_cast<std::size_t>(spec.max))
    uids.erase(uids.begin(), uids.end() - spec.max);
  auto listed = summaries(*full, uids);
  if (!listed) return listed.error();
  step.messages = std::move(*listed);
  return step;
}

Result<WatchStep> ImapBox::watchNext(const Context& ctx, const WatchSpec& spec,
                                     const Position& pos) {
  // The watch starts again from now, with the position a fresh start gives and why.
  auto restart = [&](std::string note) {
    return restartedWatch(watchStart(ctx, restartSpec(spec)), std::move(note));
  };
  if (!pos.IMAP) return restart(foreignPositionNote(name()));
  const ImapPosition stored = *pos.IMAP;

  auto full = folder(spec.folder);
  if (!full) return full.error();
  auto status = examine(*full);
  if (!status) return status.error();
  if (status->uidValidity != stored.UIDValidity) {
    auto step = restart(lostPositionNote(
        "The folder " + *full + " was renumbered by the server (its UIDVALIDITY changed)"));
    if (step) step->renumbered = true;
    return step;
  }

  WatchStep step;
  step.position.IMAP = stored;
  // No UID comes after the largest there can be.
  if (stored.LastUID == kHighestUid) return step;
  const std::uint32_t first = stored.LastUID + 1;
  if (status->uidNext != 0 && status->uidNext <= first) return step;

  auto c = client();
  if (!c) return c.error();
  auto found = (*c)->uidSearch({ImapSearchKey::uid(ImapUidSet::range(first, std::nullopt))});
  if (!found) return imapFailure("search the folder", found.error());
  std::vector<std::uint32_t> uids = std::move(*found);
  // first:* always names the folder's highest UID, even when that one is below first.
  std::erase_if(uids, [&](std::uint32_t uid) { return uid <= stored.LastUID; });
  std::sort(uids.begin(), uids.end());
  // The oldest first: the rest wait for the next check.
  if (spec.max > 0 && uids.size() > static_cast<std::size_t>(spec.max))
    uids.resize(static_cast<std::size_t>(spec.max));
  if (!uids.empty()) step.position.IMAP->LastUID = uids.back();

  auto listed = summaries(*full, uids);
  if (!listed) return listed.error();
  // The position has passed them all: a message read by now is not listed, now or later.
  if (spec.unreadOnly) std::erase_if(*listed, [](const Summary& s) { return !s.Unread; });
  step.messages = std::move(*listed);
  return step;
}

}  // namespace mail
