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

void show(Mailer& m, const std::vector<std::string>& ids) {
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
    const std::string h = hashOf(m, shownId);
    if (std::find(doc.shown.begin(), doc.shown.end(), h) != doc.shown.end()) continue;
    doc.shown.push_back(h);
    appended = true;
  }
  if (!appended) return;
  if (doc.shown.size() > kSeenCapacity)
    doc.shown.erase(doc.shown.begin(), doc.shown.end() - kSeenCapacity);
  doc.updated = rfc3339(now());
  m.store->seen[id] = std::move(doc);
  m.store->change(id);
}

bool wasShown(const Mailer& m, const std::string& id) {
  if (m.shownNow.count(id)) return true;
  if (auto it = m.store->seen.find(seenID(m)); it != m.store->seen.end()) {
    const auto& shown = it->second.shown;
    if (std::find(shown.begin(), shown.end(), hashOf(m, id)) != shown.end()) return true;
  }
  const std::string backend = m.box->name();
  for (const auto& [docId, doc] : m.store->docs) {
    if (doc.provider != backend || !equalFold(doc.account, m.cfg.account) || !doc.pending)
      continue;
    for (const auto& p : *doc.pending)
      if (p.msg.ID == id) return true;
  }
  return false;
}

}  // namespace mail
