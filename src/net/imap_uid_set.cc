/*
 * Builds sets of UIDs in two forms kept side by side: the text that goes into a command and the
 * numeric ranges that the queries search. Whichever way a set is built, its ranges end up
 * ascending, with a gap between neighbours and no 0 in them. The membership and coverage tests
 * rely on that order for their binary search, so code that adds ranges must sort and join them
 * first. Bad input yields an empty set, a 0 or no value, not an exception.
 */
#include "imap_uid_set.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

namespace mail {

std::uint32_t imapUidNumber(std::string_view s) {
  // Ten digits are the most a 32-bit number needs, so the length limit also keeps stoull below
  // from throwing on overflow.
  if (s.empty() || s.size() > 10 || s[0] == '0' ||
      !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return 0;
  const unsigned long long n = std::stoull(std::string(s));
  return n > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(n);
}

ImapUidSet ImapUidSet::of(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  ImapUidSet set;
  std::size_t i = 0;
  while (i < uids.size() && uids[i] == 0) ++i;
  // Each pass takes one run, repeats included: 9,3,4,4,5 sorts to 3,4,4,5,9 and gives "3:5,9". The
  // first comparison matches the run's own start, so i moves on in every pass.
  while (i < uids.size()) {
    const std::uint32_t first = uids[i];
    std::uint32_t last = first;
    while (i < uids.size() && (uids[i] == last || uids[i] == last + 1)) last = uids[i++];
    set.ranges_.emplace_back(first, last);
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::to_string(first);
    if (last != first) set.text_ += ":" + std::to_string(last);
  }
  return set;
}

ImapUidSet ImapUidSet::range(std::uint32_t first, std::optional<std::uint32_t> last) {
  ImapUidSet set;
  if (first == 0 || (last && *last == 0)) return set;
  // The text keeps the ends in the order given, while the stored range is put in ascending order:
  // 9 and 4 give "9:4" and (4, 9).
  set.text_ = std::to_string(first) + ":" + (last ? std::to_string(*last) : "*");
  // RFC 3501 §9: a range names the same UIDs whichever end is written first.
  const std::uint32_t end = last.value_or(UINT32_MAX);
  set.ranges_.emplace_back(std::min(first, end), std::max(first, end));
  return set;
}

bool ImapUidSet::contains(std::uint32_t uid) const {
  // Finds the first range starting beyond uid; only the one before it can hold uid.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                [](std::uint32_t u, const auto& r) { return u < r.first; });
  return after != ranges_.begin() && uid <= std::prev(after)->second;
}

std::uint64_t ImapUidSet::count() const {
  std::uint64_t n = 0;
  for (const auto& [first, last] : ranges_) n += std::uint64_t{last} - first + 1;
  return n;
}

bool ImapUidSet::covers(const ImapUidSet& other) const {
  // Every way of building a set joins touching ranges, so a range of other that this set
  // covers lies inside one range of it.
  return std::all_of(other.ranges_.begin(), other.ranges_.end(), [&](const auto& r) {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), r.first,
                                  [](std::uint32_t u, const auto& mine) { return u < mine.first; });
    return after != ranges_.begin() && r.second <= std::prev(after)->second;
  });
}

std::vector<std::uint32_t> ImapUidSet::lowest(std::size_t max) const {
  std::vector<std::uint32_t> out;
  for (const auto& [first, last] : ranges_) {
    // The counter is 64 bits wide because a range may end at UINT32_MAX, where a 32-bit one would
    // wrap to 0 and never pass last.
    for (std::uint64_t uid = first; uid <= last && out.size() < max; ++uid)
      out.push_back(static_cast<std::uint32_t>(uid));
  }
  return out;
}

std::optional<ImapUidSet> ImapUidSet::parse(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::size_t start = 0;
  for (;;) {
    // With no comma left, the member runs to the end of the text. After a trailing comma it is
    // empty, which imapUidNumber turns into 0 and so into a refusal.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view member = text.substr(start, comma - start);
    const std::size_t colon = member.find(':');
    const std::uint32_t a = imapUidNumber(member.substr(0, colon));
    const std::uint32_t b =
        colon == std::string_view::npos ? a : imapUidNumber(member.substr(colon + 1));
    if (a == 0 || b == 0) return std::nullopt;
    ranges.emplace_back(std::min(a, b), std::max(a, b));
    if (comma == text.size()) break;
    start = comma + 1;
  }
  // As ascending ranges that neither overlap nor touch, the form every set here has.
  std::sort(ranges.begin(), ranges.end());
  ImapUidSet set;
  for (const auto& r : ranges) {
    // Widened so that adding 1 to UINT32_MAX does not wrap. "9,5:3,6" sorts to 3-5, 6, 9 and joins
    // to "3:6,9".
    if (!set.ranges_.empty() &&
        std::uint64_t{r.first} <= std::uint64_t{set.ranges_.back().second} + 1) {
      // The earlier range may reach further: in "1:9,2:3" the end stays 9.
      set.ranges_.back().second = std::max(set.ranges_.back().second, r.second);
    } else {
      set.ranges_.push_back(r);
    }
  }
  for (const auto& [first, last] : set.ranges_) {
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::to_string(first);
    if (last != first) set.text_ += ":" + std::to_string(last);
  }
  return set;
}

}  // namespace mail
