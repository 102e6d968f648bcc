// The follow-up check at the end of every watch check: for each followed message, whether this
// mailbox has sent a reply. Answered messages are reported in one "answered" event and stop
// being followed; unanswered ones whose reminder interval has passed are reported in one
// "unanswered" event, except in the member's quiet hours.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "mailer.h"
#include "watch_store.h"

namespace mail {

// The lines to append to the watch result; none when nothing is followed.
std::vector<std::string> checkFollows(Mailer& m, const Context& ctx);

struct Quiet {
  bool quiet = false;
  std::string end;                 // "07:00 Europe/London"
  std::vector<std::string> notes;  // about a bad zone or bad times
};
Quiet quietHours(const Mailer& m, const Time& now);

// Whether the follow is due a reminder: `every` hours after its last one (or after it began).
bool due(const FollowDoc& d, const Time& now);
// Sets the time the next reminder counts from (lastReminded, else followed) to now when it lies
// ahead of now; whether it did.
bool clampedToNow(FollowDoc& d, const Time& now);
// Whole hours from `since` to now; 0 when `since` does not parse or lies ahead.
std::int64_t hoursWaiting(const FollowDoc& d, const Time& now);
// The "answered" or "unanswered" payload; `extra` gives each message's own key and value.
Json followPayload(const std::string& mailbox, const std::vector<FollowDoc>& docs,
                   const std::function<std::pair<std::string, Json>(std::size_t)>& extra);
// How many of `count` follows one payload takes (entriesThatFit), `build(n)` making the
// payload of the first n.
std::size_t fitFollows(std::size_t count, const std::function<Json(std::size_t)>& build);

}  // namespace mail
