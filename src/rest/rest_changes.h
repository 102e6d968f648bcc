// Changes a back end sends for several messages at once (marks, labels, moves): the check that
// every id names a message before any is touched, and how the answers read when some of the
// changes went through and some did not.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mailbox_words.h"
#include "provider.h"
#include "rest_client.h"

namespace mail {

// How one change sent for several messages side by side came out, the answers in the order of
// the ids: nothing when every one went through; else the first failure, worded by `failure`,
// naming the messages changed all the same (so the member is not told nothing changed).
Status changeOutcome(const std::vector<std::string>& ids,
                     const std::vector<RestResult<RestAnswer>>& answers,
                     const std::function<Fault(const RestError&, const std::string&)>& failure);

// Whether every id names a message, asked side by side (`check` makes the request for an id's
// path segment) before a change touches any of them. An id that cannot name a resource is no
// message; the first failed check fails the whole, worded by `failure`. Ids in `known` (found
// earlier in the run) are not asked again; those found now are added to it.
Status checkIds(RestClient& api, const Context& ctx, const std::vector<std::string>& ids,
                std::set<std::string>& known, std::size_t inFlight,
                const std::function<RestRequest(const std::string&)>& check,
                const std::function<Fault(const RestError&, const std::string&)>& failure);

}  // namespace mail
