/*
 * Asks the mailbox about each follow document and sorts the follows into answered, due, held back
 * by quiet hours, or failed, then publishes events and returns the text lines for them. The
 * documents in the store are the shared state: a reported answer deletes its document, and a
 * reported reminder stamps it with the time of the check. Payloads are built from the store, so
 * publishing comes before either change. A single reading of the clock serves the whole check.
 * Follows that do not fit one payload stay untouched for a later check.
 */
#include "followup.h"

#include <optional>

#include "fence.h"
#include "follows.h"
#include "text.h"
#include "watch.h"
#include "zone.h"

namespace mail {
namespace {

// Minutes of the day for a 24-hour time: the hour in one or two digits, 0 to 23, a colon, the
// minutes in two digits, 00 to 59.
std::optional<int> clockMinutes(const std::string& s) {
  const std::size_t colon = s.find(':');
  // The size test fixes the minutes at two digits: 7:00 and 07:00 pass, while 7:0 and 007:00 do
  // not.
  if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3)
    return std::nullopt;
  // Checked before std::stoi, which would throw on text without digits and would accept a sign or
  // leading blanks.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != colon && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  const int hour = std::stoi(s.substr(0, colon));
  const int minute = std::stoi(s.substr(colon + 1));
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// Turns a time that does not parse into the zero Time, so a damaged `since` does not stop the
// mailbox from being asked.
Time parsedOrZero(const std::string& s) {
  auto t = parseRfc3339(s);
  return t ? *t : Time{};
}

// Keeps the store key beside the reply, so the document can be looked up again for the payload and
// then deleted.
struct Found {
  std::string key;
  SentReply reply;
};

}  // namespace

Quiet quietHours(const Mailer& m, const Time& now) {
  Quiet q;
  std::string zoneName = m.cfg.followTimeZone;
  std::optional<int> offset = zoneOffset(zoneName, now);
  if (!offset) {
    q.notes.push_back("followTimeZone " + quote(zoneName) +
                      " is not a time zone name such as Europe/London; quiet hours go by UTC.");
    zoneName = "UTC";
    offset = 0;
  }
  // Either time left empty turns quiet hours off, yet a note about a bad zone is still returned.
  if (m.cfg.followQuietStart.empty() || m.cfg.followQuietEnd.empty()) return q;
  const auto start = clockMinutes(m.cfg.followQuietStart);
  const auto end = clockMinutes(m.cfg.followQuietEnd);
  if (!start || !end) {
    q.notes.push_back(
        "followQuietStart and followQuietEnd take a time as HH:MM, as in 22:00; quiet hours are "
        "not applied.");
    return q;
  }
  const Civil local = civil(Time::fromUnix(now.unix, *offset));
  const int minute = local.hour * 60 + local.minute;
  // A window within one day includes its start and excludes its end. Equal times match neither
  // branch, so there are no quiet hours.
  if (*start < *end) {
    q.quiet = *start <= minute && minute < *end;
  } else if (*start > *end) {
    // The window runs over midnight. With 22:00 to 07:00, start is 1320 and end 420: 23:30 (1410)
    // and 06:59 (419) are quiet, 07:00 (420) is not.
    q.quiet = minute >= *start || minute < *end;
  }
  // Set only once both times are valid, which is enough because checkFollows reads it only after a
  // follow was held back.
  q.end = m.cfg.followQuietEnd + " " + zoneName;
  return q;
}

bool clampedToNow(FollowDoc& d, const Time& now) {
  // A reference, so the assignment below changes whichever field of the document is in use.
  std::string& ref = d.lastReminded.empty() ? d.followed : d.lastReminded;
  const auto t = parseRfc3339(ref);
  if (!t || t->unix <= now.unix) return false;
  ref = rfc3339(now);
  return true;
}

bool due(const FollowDoc& d, const Time& now) {
  const auto ref = parseRfc3339(d.lastReminded.empty() ? d.followed : d.lastReminded);
  // A reference time that does not parse counts as due; the reminder then stores a valid
  // lastReminded, which takes over from `followed`.
  if (!ref) return true;
  // A stored interval of zero or less counts as one hour, or every check would remind.
  const std::int64_t every = d.every <= 0 ? 1 : d.every;
  // Compared without multiplying, so a hand-edited interval cannot overflow.
  return (now.unix - ref->unix) / 3600 >= every;
}

std::int64_t hoursWaiting(const FollowDoc& d, const Time& now) {
  const auto since = parseRfc3339(d.since);
  if (!since || since->unix > now.unix) return 0;
  return (now.unix - since->unix) / 3600;
}

Json followPayload(const std::string& mailbox, const std::vector<FollowDoc>& docs,
                   const std::function<std::pair<std::string, Json>(std::size_t)>& extra) {
  Json messages = Json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const FollowDoc& d = docs[i];
    Json o = {{"id", d.id},
              {"from", cutWithEllipsis(d.from, 100)},
              {"subject", cutWithEllipsis(d.subject, 120)},
              {"since", d.since}};
    // `extra` gets the position in `docs`, so the callers' own lists must be in the same order.
    auto [key, value] = extra(i);
    o[key] = std::move(value);
    messages.push_back(std::move(o));
    ids.push_back(d.id);
  }
  return Json{{"count", docs.size()},
              {"ids", joined(ids, ", ")},
              {"mailbox", mailbox},
              {"messages", messages}};
}

std::size_t fitFollows(std::size_t count, const std::function<Json(std::size_t)>& build) {
  // The size measured is that of the serialized JSON, in bytes.
  return entriesThatFit(count, [&](std::size_t n) { return mustJSON(build(n)).size(); });
}

std::vector<std::string> checkFollows(Mailer& m, const Context& ctx) {
  WatchStore& store = *m.store;
  if (!store.followsMissing.empty()) return {};
  const std::vector<std::string> keys = myFollows(m);
  if (keys.empty()) return {};
  const Time current = ctx.now();
  const Quiet quiet = quietHours(m, current);
  // Notes on bad settings come first, whether or not a follow is due.
  std::vector<std::string> lines = quiet.notes;
  m.progress("checking " + std::to_string(keys.size()) + " followed messages for a reply");

  std::vector<Found> answered;
  std::vector<std::string> dueKeys, errors;
  std::size_t heldBack = 0;
  for (const auto& key : keys) {
    // A reminder time ahead of now was stored under a clock that ran ahead: taken as now, it
    // does not silence the follow until the clock catches up.
    if (FollowDoc clamped = store.follows.at(key); clampedToNow(clamped, current))
      store.putFollow(key, std::move(clamped));
    // Looked up after the clamp above, so due() sees the corrected time.
    const FollowDoc& d = store.follows.at(key);
    auto reply = m.box->replied(ctx, Original{d.messageId, d.thread, parsedOrZero(d.since)});
    // A failed lookup is recorded and the loop goes on, so one bad message does not stop the
    // others.
    if (!reply) {
      errors.push_back(d.id + ": " + reply.text());
    } else if (*reply) {
      answered.push_back(Found{key, **reply});
    } else if (due(d, current)) {
      if (quiet.quiet) {
        // lastReminded stays as it was, so the follow is still due at the first check after quiet
        // hours.
        ++heldBack;
      } else {
        dueKeys.push_back(key);
      }
    }
  }

  auto docsOf = [&](auto first, std::size_t n, auto keyOf) {
    std::vector<FollowDoc> docs;
    for (std::size_t i = 0; i < n; ++i) docs.push_back(store.follows.at(keyOf(first[i])));
    return docs;
  };

  if (!answered.empty()) {
    auto build = [&](std::size_t n) {
      auto docs = docsOf(answered.begin(), n, [](const Found& f) { return f.key; });
      return followPayload(m.cfg.account, docs, [&](std::size_t i) {
        const Time& sent = answered[i].reply.Sent;
        return std::pair<std::string, Json>{"repliedAt", sent.isZero() ? "" : rfc3339(sent)};
      });
    };
    // Only the first n are published, listed and deleted; the rest stay followed and are asked
    // about again at the next check.
    const std::size_t n = fitFollows(answered.size(), build);
    if (n > 0) m.publish("answered", build(n));
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < n; ++i) {
      // Refers into the store, so the line is built before deleteFollow removes the document.
      const FollowDoc& d = store.follows.at(answered[i].key);
      const Time& sent = answered[i].reply.Sent;
      shown.push_back(oneLine(d.id) + " | from " + oneLine(d.from) + " | subject " +
                      oneLine(d.subject) + " | replied " +
                      (sent.isZero() ? std::string() : rfc5322(sent)));
      store.deleteFollow(answered[i].key);
    }
    lines.push_back("Answered: " + std::to_string(n) +
                    " followed messages have a reply from this mailbox and are no longer "
                    "followed; one plugin.mail-plugin.answered event lists them.");
    lines.push_back(fence("answered mail", joined(shown, "\n")));
  }

  if (!dueKeys.empty()) {
    auto build = [&](std::size_t n) {
      auto docs = docsOf(dueKeys.begin(), n, [](const std::string& k) { return k; });
      return followPayload(m.cfg.account, docs, [&](std::size_t i) {
        return std::pair<std::string, Json>{"hoursWaiting", hoursWaiting(docs[i], current)};
      });
    };
    const std::size_t n = fitFollows(dueKeys.size(), build);
    if (n > 0) m.publish("unanswered", build(n));
    std::vector<std::string> shown;
    const std::string stamp = rfc3339(current);
    for (std::size_t i = 0; i < n; ++i) {
      // A copy this time, since it is changed and then moved back into the store.
      FollowDoc d = store.follows.at(dueKeys[i]);
      shown.push_back(oneLine(d.id) + " | from " + oneLine(d.from) + " | subject " +
                      oneLine(d.subject) + " | waiting since " + oneLine(d.since) + " (" +
                      std::to_string(hoursWaiting(d, current)) + " hours)");
      // Restarts the interval; due follows beyond n keep their old time and so remain due.
      d.lastReminded = stamp;
      store.putFollow(dueKeys[i], std::move(d));
    }
    lines.push_back("Unanswered: " + std::to_string(n) +
                    " followed messages still have no reply from this mailbox; one "
                    "plugin.mail-plugin.unanswered event lists them.");
    lines.push_back(fence("unanswered mail", joined(shown, "\n")));
  }

  if (heldBack > 0)
    lines.push_back(std::to_string(heldBack) + " followed messages are due but it is quiet hours, until " +
                    quiet.end + "; the first check after lists them.");
  if (!errors.empty())
    lines.push_back("Could not check " + std::to_string(errors.size()) +
                    " followed messages, which stay followed: " + joined(errors, "; "));
  if (answered.empty() && dueKeys.empty() && heldBack == 0 && errors.empty())
    lines.push_back("Following " + std::to_string(keys.size()) +
                    " messages: none has a reply yet, and none is due a reminder.");
  // This is the mailer's own flag, not the quiet hours; a bad setting or a failed lookup clears
  // it.
  if (!quiet.notes.empty() || !errors.empty()) m.quiet = false;
  return lines;
}

}  // namespace mail
