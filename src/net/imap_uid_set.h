// Sets of UIDs as IMAP writes them, and UIDs as response codes write them. Pure values: no
// connection, nothing read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

// A set of UIDs as IMAP writes it (RFC 3501 §9 sequence-set): "3:5,9", "101:*".
class ImapUidSet {
 public:
  ImapUidSet() = default;
  // The given UIDs (any order, repeats allowed), written as ascending ranges. 0 is dropped.
  static ImapUidSet of(std::vector<std::uint32_t> uids);
  // first:last, or first:* when last is none.
  static ImapUidSet range(std::uint32_t first, std::optional<std::uint32_t> last);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // Whether the set names uid; first:* names every UID from first on. (RFC 3501 §6.4.8 also
  // answers first:* with the last message when first is beyond every UID; that answer is not
  // one of the set.)
  bool contains(std::uint32_t uid) const;
  // How many UIDs the set names; first:* counts up to the largest UID there can be.
  std::uint64_t count() const;
  // Whether every UID other names is one of this set.
  bool covers(const ImapUidSet& other) const;
  // The lowest UIDs of the set, ascending, at most max of them.
  std::vector<std::uint32_t> lowest(std::size_t max) const;

  // A uid-set as a response code writes it (RFC 4315 §4, COPYUID): UIDs and ranges joined by
  // commas, a range in either order ("5:3" names 3, 4 and 5). "*", 0, a blank or an empty
  // member has no place there: such a text gives none.
  static std::optional<ImapUidSet> parse(std::string_view text);

 private:
  std::string text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // ascending, disjoint
};

// A UID as a response code writes it (RFC 3501 §9 nz-number): decimal without a leading zero,
// at most 2^32-1; 0 when it is not one.
std::uint32_t imapUidNumber(std::string_view s);

}  // namespace mail
