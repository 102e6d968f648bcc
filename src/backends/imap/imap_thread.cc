// The conversation of a message over IMAP: the messages of its folder, of the Sent folder and
// of the inbox that its Message-ID, In-Reply-To and References tie to it. A reply lists the
// Message-IDs of the messages before it in References (RFC 5322 §3.6.4), so the messages that
// name the message, one of its forebears or their replies are found by one header search per
// folder. Threading by the server (THREAD=REFERENCES, RFC 5256) is not asked for: it also joins
// messages whose subjects merely match, and it sees one folder only.
#include <algorithm>
#include <map>
#include <set>

#include "imap_box.h"
#include "imap_parts.h"
#include "mail_header.h"
#include "patterns.h"

namespace mail {
namespace {

// The Message-IDs a conversation is searched for: the message's own and its nearest
// forebears'. A References header of thousands of ids makes no search of thousands of keys.
constexpr std::size_t kMostIds = 24;
// The messages a folder's search may give that are read back; the newest are kept.
constexpr std::size_t kMostFound = 2000;

ImapBodySection tieFields() {
  return ImapBodySection::fields({"Message-ID", "In-Reply-To", "References"});
}

// What ties a fetched message to others: its own Message-ID and those it names.
struct Ties {
  std::string own;
  std::vector<std::string> named;  // In-Reply-To first, then References from the nearest
};

Ties tiesOf(const ImapFetched& f) {
  Ties t;
  const ImapSection* fields = f.section(tieFields().name());
  if (!fields || !fields->data) return t;
  auto block = parseHeaderBlock(*fields->data + "\r\n");
  if (!block) return t;
  t.own = firstMessageId(block->value("Message-ID"));
  t.named = messageIds(block->value("In-Reply-To"));
  std::vector<std::string> refs = messageIds(block->value("References"));
  t.named.insert(t.named.end(), refs.rbegin(), refs.rend());
  return t;
}

}  // namespace

Result<Conversation> ImapBox::thread(const Context&, const std::string& id, int max) {
  ImapFetchItems tieItems;
  tieItems.internalDate = true;
  tieItems.sections = {tieFields()};
  auto one = fetchOne(id, tieItems);
  if (!one) return one.error();
  const ImapId& parsed = one->at;
  const ImapFetched* answer = &one->answer;

  // The ids searched for: the message's own, then the ones it names, nearest first.
  std::vector<std::string> wanted;
  const Ties ties = tiesOf(*answer);
  std::vector<std::string> candidates{ties.own};
  candidates.insert(candidates.end(), ties.named.begin(), ties.named.end());
  for (const auto& tie : candidates)
    if (!tie.empty() && wanted.size() < kMostIds &&
        std::find(wanted.begin(), wanted.end(), tie) == wanted.end())
      wanted.push_back(tie);
  const std::set<std::string> tokens(wanted.begin(), wanted.end());

  struct Found {
    std::string folder;
    std::uint32_t uid;
    Time arrived;
  };
  std::vector<Found> found{{parsed.folder, parsed.uid, answer->internalDate}};
  if (!wanted.empty()) {
    // The message's folder, Sent, and the inbox (where the answers to what was sent arrive).
    std::vector<std::string> folders{parsed.folder};
    auto sent = findSent();
    if (!sent) return sent.error();
    if (*sent && **sent != parsed.folder) folders.push_back(**sent);
    if (parsed.folder != "INBOX") folders.push_back("INBOX");
    std::vector<ImapSearchKey> either;
    for (const auto& token : wanted)
      for (const char* header : {"Message-ID", "In-Reply-To", "References"})
        either.push_back(ImapSearchKey::header(header, token));
    const std::vector<ImapSearchKey> keys{ImapSearchKey::any(std::move(either))};
    for (const auto& folder : folders) {
      auto uids = openAndSearch(folder, keys);
      if (!uids) return uids.error();
      std::sort(uids->begin(), uids->end());
      if (uids->size() > kMostFound) uids->erase(uids->begin(), uids->end() - kMostFound);
      std::erase_if(*uids, [&](std::uint32_t uid) {
        return folder == parsed.folder && uid == parsed.uid;
      });
      if (uids->empty()) continue;
      auto c = client();
      if (!c) return c.error();
      auto read = (*c)->uidFetch(ImapUidSet::of(*uids), tieItems);
      if (!read) return imapFailure("read the messages", read.error());
      // SEARCH HEADER matches any part of a header without regard to case: only a message
      // whose Message-ID is one of the ids, or that names one of them exactly, belongs.
      for (const auto& f : *read) {
        if (!f.uid || (folder == parsed.folder && *f.uid == parsed.uid)) continue;
        const Ties t = tiesOf(f);
        bool tied = tokens.count(t.own) > 0;
        for (const auto& named : t.named) tied = tied || tokens.count(named) > 0;
        if (tied) found.push_back({folder, *f.uid, f.internalDate});
      }
    }
  }

  // The newest `max` are shown: their summaries are fetched, folder by folder.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return earlier(b.arrived, a.arrived);
  });
  const std::size_t total = found.size();
  if (found.size() > static_cast<std::size_t>(std::max(max, 1)))
    found.resize(static_cast<std::size_t>(std::max(max, 1)));
  std::vector<std::pair<Time, Summary>> shown;
  std::vector<std::string> order;
  for (const auto& f : found)
    if (std::find(order.begin(), order.end(), f.folder) == order.end()) order.push_back(f.folder);
  for (const auto& folder : order) {
    std::vector<std::uint32_t> uids;
    std::map<std::uint32_t, Time> arrived;
    for (const auto& f : found)
      if (f.folder == folder) {
        uids.push_back(f.uid);
        arrived[f.uid] = f.arrived;
      }
    MAIL_RETURN_IF_ERROR(open(folder, false));
    auto listed = summaries(folder, uids);
    if (!listed) return listed.error();
    for (auto& s : *listed) {
      auto uid = parseIMAPID(s.ID);
      shown.emplace_back(uid ? arrived[uid->uid] : Time{}, std::move(s));
    }
  }
  Conversation out = newestOfConversation(std::move(shown), max);
  out.total = total;
  return out;
}

}  // namespace mail
