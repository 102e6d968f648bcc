// The matching of the answers to one UID FETCH to the UIDs it asked for. Pure: it takes parsed
// responses, so it can be tested and fuzzed without a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "imap_command.h"
#include "imap_parser.h"
#include "imap_response.h"
#include "imap_uid_set.h"

namespace mail {

// The answers to one UID FETCH, matched to the UIDs asked for. A server may send FETCH
// responses about any message at any time (RFC 3501 §7), and message numbers shift when a
// message is expunged, which may happen between the answers of a UID command (§7.4.1); so
// answers are keyed by UID, never by number, and an answer about a UID not asked for is
// dropped. uidFetch uses one per command; it stands alone so that the matching can be tested
// and fuzzed without a connection. It copies what it needs from its arguments.
class ImapFetchAnswers {
 public:
  ImapFetchAnswers(const ImapUidSet& uids, const ImapFetchItems& items);

  // The partial sections asked for, for the response reader to cut longer answers to.
  const std::vector<ImapPartialLimit>& partials() const { return partials_; }
  // Takes one untagged response of the command. A protocol error once the server has sent far
  // more FETCH responses than the UIDs asked for account for.
  ImapStatus take(ImapResponse& r);
  // One entry per UID asked for whose answers carry any item asked for (not only FLAGS, unless
  // only FLAGS were asked for), in the order first answered; all answers about one UID merged,
  // items and sections not asked for left out, partial sections no longer than asked.
  std::vector<ImapFetched> result() &&;

 private:
  void keepAsked(ImapFetched& f) const;
  bool answersRequest(const ImapFetched& f) const;

  ImapUidSet uids_;
  ImapFetchItems items_;
  std::vector<ImapPartialLimit> partials_;
  std::vector<std::string> sections_;  // names of the sections asked for
  std::uint64_t maxAnswers_ = 0;
  std::uint64_t answers_ = 0;
  std::vector<ImapFetched> out_;
  std::unordered_map<std::uint32_t, std::size_t> byUid_;  // index into out_
  // Message numbers seen with a UID since the last EXPUNGE, for answers that leave the UID out.
  std::unordered_map<std::uint32_t, std::uint32_t> uidOfSeq_;
};

}  // namespace mail
