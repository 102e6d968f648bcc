/*
 * Checks message ids before a change and sums up the answers after it. Answers are matched to ids
 * by position, and of several failures the first in the order of the ids is the one reported,
 * worded by the caller's callback.
 */
#include "rest_changes.h"

#include <optional>
#include <utility>

#include "text.h"

namespace mail {

Status changeOutcome(const std::vector<std::string>& ids,
                     const std::vector<RestResult<RestAnswer>>& answers,
                     const std::function<Fault(const RestError&, const std::string&)>& failure) {
  std::optional<Fault> failed;
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < answers.size() && i < ids.size(); ++i) {
    if (answers[i])
      changed.push_back(ids[i]);
    else if (!failed)
      failed = failure(answers[i].error(), ids[i]);
  }
  if (!failed) return {};
  if (changed.empty()) return failed->failure();
  return std::move(*failed)
      .leaving("these messages were changed all the same: " + joined(changed, ", "))
      .failure();
}

Status checkIds(RestClient& api, const Context& ctx, const std::vector<std::string>& ids,
                std::set<std::string>& known, std::size_t inFlight,
                const std::function<RestRequest(const std::string&)>& check,
                const std::function<Fault(const RestError&, const std::string&)>& failure) {
  std::vector<RestRequest> checks;
  std::vector<std::string> asked;
  for (const auto& id : ids) {
    auto segment = idSegment(id);
    // Leaves before anything is asked, even when the ids before this one were fine.
    if (!segment) return noMessage(id);
    if (known.contains(id)) continue;
    checks.push_back(check(*segment));
    asked.push_back(id);
  }
  auto found = api.callAll(ctx, checks, inFlight);
  for (std::size_t k = 0; k < found.size() && k < asked.size(); ++k) {
    // Ids before the failed one are in known by now; those after it are not added, even if their
    // own check succeeded.
    if (!found[k]) return failure(found[k].error(), asked[k]).failure();
    known.insert(asked[k]);
  }
  return {};
}

}  // namespace mail
