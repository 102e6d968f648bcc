#include "imap_fetch_answers.h"

#include <algorithm>
#include <utility>

namespace mail {
namespace {

using Kind = ImapError::Kind;

// FETCH responses accepted during one UID FETCH: a few per UID asked for (a server may split
// its answer, and RFC 3501 §7 lets it tell of flag changes at any time) and some to spare for
// changes to other messages. A server that sends more is not answering the command.
constexpr std::uint64_t kAnswersPerUid = 4;
constexpr std::uint64_t kSpareAnswers = 1024;
// An open range (first:*) may name any number of UIDs; the answers it allows are held to the
// number of SEARCH results we take.
constexpr std::uint64_t kMaxUidsCounted = 1u << 20;

}  // namespace

ImapFetchAnswers::ImapFetchAnswers(const ImapUidSet& uids, const ImapFetchItems& items)
    : uids_(uids), items_(items) {
  for (const auto& s : items.sections) {
    sections_.push_back(s.name());
    if (s.offset) partials_.push_back({s.name(), s.length});
  }
  maxAnswers_ = std::min(uids.count(), kMaxUidsCounted) * kAnswersPerUid + kSpareAnswers;
}

ImapStatus ImapFetchAnswers::take(ImapResponse& r) {
  if (r.type != ImapResponse::Type::kUntagged) return {};
  // RFC 3501 §7.4.1: the numbers above an expunged message go down by one; rather than
  // renumber, forget them all, so an answer without a UID is never taken for another message.
  if (r.name == "EXPUNGE") {
    uidOfSeq_.clear();
    return {};
  }
  if (r.name != "FETCH") return {};
  if (++answers_ > maxAnswers_) {
    return ImapError::of(Kind::kProtocol, "more than " + std::to_string(maxAnswers_) +
                                              " FETCH responses to a UID FETCH of " +
                                              std::to_string(uids_.count()) + " messages");
  }
  ImapFetched& f = r.fetched;
  // RFC 3501 §6.4.8: every answer to a UID command carries the UID. One without it is an
  // unsolicited update, taken only for a message this command has seen under that number.
  if (f.uid) {
    uidOfSeq_[f.seq] = *f.uid;
  } else if (auto seen = uidOfSeq_.find(f.seq); seen != uidOfSeq_.end()) {
    f.uid = seen->second;
  } else {
    return {};
  }
  if (!uids_.contains(*f.uid)) return {};
  keepAsked(f);
  auto [at, fresh] = byUid_.try_emplace(*f.uid, out_.size());
  if (fresh) {
    // Merged into an empty entry, so that a section one answer repeats is held once too.
    out_.emplace_back().seq = f.seq;
  }
  out_[at->second].merge(std::move(f));
  return {};
}

// Only what was asked for is kept, so one message's entry holds at most one of each item
// however often the server repeats itself.
void ImapFetchAnswers::keepAsked(ImapFetched& f) const {
  if (!items_.flags) f.flags.reset();
  if (!items_.internalDate) f.internalDate = Time{};
  if (!items_.size) f.size.reset();
  if (!items_.envelope) f.envelope.reset();
  if (!items_.bodyStructure) {
    f.body.reset();
    f.bodyUnreadable = false;
  }
  std::erase_if(f.sections, [&](const ImapSection& s) {
    return std::find(sections_.begin(), sections_.end(), s.name) == sections_.end();
  });
  // The reader cuts partial answers as they stream in; this holds whatever way they came.
  for (auto& s : f.sections) {
    for (const auto& p : partials_) {
      if (p.section == s.name && s.data && s.data->size() > p.length) {
        s.data->resize(static_cast<std::size_t>(p.length));
      }
    }
  }
}

// A flags update about a message asked for is not its answer when more than FLAGS was asked.
bool ImapFetchAnswers::answersRequest(const ImapFetched& f) const {
  const bool moreThanFlags = items_.internalDate || items_.size || items_.envelope ||
                             items_.bodyStructure || !items_.sections.empty();
  if (!moreThanFlags) return !items_.flags || f.flags.has_value();
  return f.internalDate.set || f.size || f.envelope || f.body || f.bodyUnreadable ||
         !f.sections.empty();
}

std::vector<ImapFetched> ImapFetchAnswers::result() && {
  std::erase_if(out_, [&](const ImapFetched& f) { return !answersRequest(f); });
  byUid_.clear();
  return std::move(out_);
}

}  // namespace mail
