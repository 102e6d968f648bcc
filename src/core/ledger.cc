#include "ledger.h"

#include <algorithm>

#include "digest.h"
#include "text.h"
#include "watch_store.h"

namespace mail {

std::string hashOf(const Mailer& m, std::string_view text) {
  std::string data = m.box->name();
  data += '\n';
  data += toLower(m.cfg.account);
  data += '\n';
  data += text;
  return sha256Prefix(data, 8);
}

std::string seenID(const Mailer& m) { return "seen-" + hashOf(m, ""); }

namespace {

// The text an id is hashed by: the id alone where the back end gives no numbering (every
// ledger written before numberings existed holds these), else the id and its numbering.
std::string shownText(const std::string& id, const std::string& numbering) {
  return numbering.empty() ? id : id + "\n" + numbering;
}

}  // namespace

void show(Mailer& m, const Context& ctx, const std::vector<std::string>& ids) {
  m.shownNow.insert(ids.begin(), ids.end());
  if (!m.store->usable()) return;  // shown for this run only
  const std::string id = seenID(m);
  SeenDoc doc;
  if (auto it = m.store->seen.find(id); it != m.store->seen.end()) {
    doc = it->second;
  } else {
    doc.provider = m.box->name();
    doc.account = m.cfg.account;
  }
  bool appended = false;
  for (const auto& shownId : ids) {
    auto numbering = m.box->numbering(ctx, shownId);
    if (!numbering) continue;
    const std::string h = hashOf(m, shownText(shownId, *numbering));
    if (std::find(doc.shown.begin(), doc.shown.end(), h) != doc.shown.end()) continue;
    doc.shown.push_back(h);
    appended = true;
  }
  if (!appended) return;
  if (doc.shown.size() > kSeenCapacity)
    doc.shown.erase(doc.shown.begin(), doc.shown.end() - kSeenCapacity);
  doc.updated = rfc3339(ctx.now());
  m.store->seen[id] = std::move(doc);
  m.store->change(id);
}

Result<bool> wasShown(const Mailer& m, const Context& ctx, const std::string& id) {
  if (m.shownNow.count(id)) return true;
  // The watch's waiting entries count as shown; a check gives them up when their folder is
  // numbered afresh.
  const std::string backend = m.box->name();
  for (const auto& [docId, doc] : m.store->docs) {
    if (doc.provider != backend || !equalFold(doc.account, m.cfg.account) || !doc.pending)
      continue;
    for (const auto& p : *doc.pending)
      if (p.msg.ID == id) return true;
  }
  auto it = m.store->seen.find(seenID(m));
  if (it == m.store->seen.end() || it->second.shown.empty()) return false;
  auto numbering = m.box->numbering(ctx, id);
  if (!numbering) return numbering.error();
  const auto& shown = it->second.shown;
  auto holds = [&](const std::string& text) {
    return std::find(shown.begin(), shown.end(), hashOf(m, text)) != shown.end();
  };
  // An id shown before numberings were kept was stored alone, and keeps its meaning.
  return holds(shownText(id, *numbering)) || (!numbering->empty() && holds(id));
}

}  // namespace mail
