// The watch: each `watch` instruction checks the watched folder for mail that arrived since the
// last check, keeps what it finds in the watch document's pending list, publishes the pending
// messages in one "received" event and lists them, until the member acknowledges each with
// `ack <ids>` or it has been listed four times. The follow-up check runs at the end of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "mailer.h"
#include "result.h"
#include "words.h"
#include "watch_store.h"

namespace mail {

inline constexpr std::int64_t kMaxListings = 4;
inline constexpr std::size_t kEventBytes = 3600;
// How many leading entries one event takes: the largest n up to `count` whose payload of n
// entries (size(n) bytes, written) fits kEventBytes; 0 when not even one does. A payload
// only grows with each entry it takes, so the first n that does not fit ends the search and
// a long list costs a few payloads, not one for each of its entries.
std::size_t entriesThatFit(std::size_t count, const std::function<std::size_t(std::size_t)>& size);
inline constexpr std::size_t kWatchDocBytes = 57344;

// One check of the watched folder (`watch`).
Result<std::string> check(Mailer& m, const Context& ctx);
// `ack <ids>`: the words after the command.
Result<std::string> ack(Mailer& m, const Words& words);

// Whether a message the back end returned passes the member's watch filters.
bool keep(const Mailer& m, const Summary& s);
// How many leading entries of the pending list fit one event (without snippets); 0 when none.
std::size_t fitEvent(const WatchDoc& d, const std::vector<PendingMsg>& pending);
// Gives up the oldest pending entries (appended to givenUp) until the document is within
// kWatchDocBytes; how many went. Each entry is encoded once, however many go.
std::size_t trimToSize(WatchDoc& doc, std::vector<PendingMsg>& givenUp);
// The longest snippet length (100, then 40, else 0) at which all of `entries` fit one event.
std::size_t eventSnippet(const WatchDoc& d, const std::vector<PendingMsg>& entries);
// The "received" payload for `entries`, with `more` entries left out.
Json eventPayload(const WatchDoc& d, const std::vector<PendingMsg>& entries, std::size_t more,
                  std::size_t snippetLength);

}  // namespace mail
