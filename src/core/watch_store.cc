/*
 * Translates the stored watch, seen and follow documents to and from JSON, and holds one run's
 * copy of them in a store. Loading decodes each document of the site into a map under its stored
 * id; one that cannot be decoded is left out of the map, and the load goes on. Later changes touch
 * the maps and the lists of changed or deleted ids, and loading itself records nothing in those
 * lists. Each collection has its own reason text that blocks its use until the collection has been
 * loaded, so usable() or followsUsable() has to be asked before an empty map is taken to mean that
 * nothing is stored.
 */
#include "watch_store.h"

#include <algorithm>

#include "digest.h"
#include "text.h"
#include "untrusted.h"

namespace mail {

// Account and folder are lowered, so another letter case gives the same id; the back end's name is
// hashed as it stands. The newlines keep the parts apart: without them "ab" + "c" and "a" + "bc"
// would hash alike. Any change to this text gives new ids, under which documents stored earlier
// are not found.
std::string watchID(std::string_view backend, std::string_view account, std::string_view folder) {
  std::string data(backend);
  data += '\n';
  data += toLower(account);
  data += '\n';
  data += toLower(folder);
  return "watch-" + sha256Prefix(data, 12);
}

// ---- encoding ----

namespace {

Json encodeStrings(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

Json encode(const PendingMsg& p) {
  Json o = {{"id", p.msg.ID},           {"from", p.msg.From}, {"subject", p.msg.Subject},
            {"date", p.msg.Date},       {"listed", p.listed}};
  // The thread and snippet keys are left out when empty; the five above are written even then.
  if (!p.msg.Thread.empty()) o["thread"] = p.msg.Thread;
  if (!p.msg.Snippet.empty()) o["snippet"] = p.msg.Snippet;
  return o;
}

// A back end's part is written only when it is set; a position with none becomes {}, not null.
Json encode(const Position& p) {
  Json o = Json::object();
  if (p.IMAP) o["imap"] = {{"uidValidity", p.IMAP->UIDValidity}, {"lastUid", p.IMAP->LastUID}};
  if (p.Graph) {
    // "since" is written even when unset, as the year-1 instant, while an unset newest or floor
    // leaves its key out. decodePosition skips only empty text, so it parses the year-1 text like
    // any other time.
    Json g = {{"link", p.Graph->Link},
              {"since", p.Graph->Since.set ? rfc3339(p.Graph->Since) : "0001-01-01T00:00:00Z"}};
    if (!p.Graph->Recent.empty()) g["recent"] = encodeStrings(p.Graph->Recent);
    if (p.Graph->Newest.set) g["newest"] = rfc3339(p.Graph->Newest);
    if (p.Graph->Floor.set) g["floor"] = rfc3339(p.Graph->Floor);
    o["graph"] = g;
  }
  if (p.Gmail) {
    Json g = {{"historyId", p.Gmail->HistoryID}};
    if (!p.Gmail->Taken.empty()) g["taken"] = encodeStrings(p.Gmail->Taken);
    if (!p.Gmail->Retry.empty()) g["retry"] = encodeStrings(p.Gmail->Retry);
    o["gmail"] = g;
  }
  return o;
}

Json encode(const WatchDoc& d) {
  // Null and [] stay distinct: an unset list is written as null, one that was set and has since
  // been emptied as [].
  Json pending = nullptr;
  if (d.pending) {
    pending = Json::array();
    for (const auto& p : *d.pending) pending.push_back(encode(p));
  }
  return {{"provider", d.provider},   {"account", d.account},     {"folder", d.folder},
          {"position", encode(d.position)}, {"pending", pending}, {"startedAt", d.startedAt},
          {"lastCheck", d.lastCheck}, {"lastFound", d.lastFound}, {"checks", d.checks}};
}

// Unlike a watch's pending list, an empty shown list is written as null.
Json encode(const SeenDoc& d) {
  return {{"provider", d.provider},
          {"account", d.account},
          {"shown", d.shown.empty() ? Json(nullptr) : encodeStrings(d.shown)},
          {"updated", d.updated}};
}

Json encode(const FollowDoc& d) {
  return {{"provider", d.provider}, {"account", d.account},   {"id", d.id},
          {"messageId", d.messageId}, {"thread", d.thread},   {"from", d.from},
          {"subject", d.subject},   {"since", d.since},       {"every", d.every},
          {"followed", d.followed}, {"lastReminded", d.lastReminded}};
}

// ---- decoding ----

namespace {

// Reads into 64 bits first, so that 4294967296 is refused instead of being cut to 0. On failure
// `out` keeps its value.
bool readUint32(JsonFields& f, const char* key, std::uint32_t& out) {
  std::int64_t v = 0;
  f.integer(key, v);
  if (!f.ok() || v < 0 || v > 0xFFFFFFFFLL) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// An id the member can write in `ack`: a plain id that the id list's commas and quotes do not
// split.
bool ackable(std::string_view id) {
  return isPlainId(id) && id.find_first_of(",\"") == std::string_view::npos;
}

std::optional<PendingMsg> decodePending(const JsonIn& v) {
  // A null entry does not fail the document: it becomes an entry with an empty id, which the
  // caller's ackable() then judges.
  if (v.is_null()) return PendingMsg{};
  JsonFields f(v);
  PendingMsg p;
  f.str("id", p.msg.ID);
  f.str("thread", p.msg.Thread);
  f.str("from", p.msg.From);
  f.str("subject", p.msg.Subject);
  f.str("date", p.msg.Date);
  f.str("snippet", p.msg.Snippet);
  f.integer("listed", p.listed);
  // A failed read is remembered by the reader, so one check after the last field covers them all.
  if (!f.ok()) return std::nullopt;
  return p;
}

}  // namespace

// Null gives an empty position, which is not a failure; nullopt means that some part was
// unreadable. One bad part refuses the whole position, even when the others were read.
std::optional<Position> decodePosition(const JsonIn& v) {
  Position p;
  if (v.is_null()) return p;
  JsonFields f(v);
  if (const JsonIn* imap = f.object("imap")) {
    JsonFields g(*imap);
    ImapPosition ip;
    if (!readUint32(g, "uidValidity", ip.UIDValidity) || !readUint32(g, "lastUid", ip.LastUID))
      return std::nullopt;
    p.IMAP = ip;
  }
  if (const JsonIn* graph = f.object("graph")) {
    JsonFields g(*graph);
    GraphPosition gp;
    std::string since, newest, floor;
    g.str("link", gp.Link);
    g.str("since", since);
    g.strings("recent", gp.Recent);
    g.str("newest", newest);
    g.str("floor", floor);
    if (!g.ok()) return std::nullopt;
    // Pairs each time's text with the field it fills. Empty text leaves the field unset; text that
    // does not parse refuses the position.
    for (auto [text, out] : {std::pair{&since, &gp.Since}, std::pair{&newest, &gp.Newest},
                             std::pair{&floor, &gp.Floor}}) {
      if (text->empty()) continue;
      auto t = parseRfc3339(*text);
      if (!t) return std::nullopt;
      *out = *t;
    }
    p.Graph = gp;
  }
  if (const JsonIn* gmail = f.object("gmail")) {
    JsonFields g(*gmail);
    GmailPosition gp;
    g.str("historyId", gp.HistoryID);
    g.strings("taken", gp.Taken);
    g.strings("retry", gp.Retry);
    if (!g.ok()) return std::nullopt;
    p.Gmail = gp;
  }
  // The blocks above check only their own reader; a fault met while looking up the parts
  // themselves is held by `f` and shows here.
  if (!f.ok()) return std::nullopt;
  return p;
}

// A wrong type anywhere, including inside the position or one pending entry, refuses the whole
// document. Only entries that are well formed but have an unusable id are dropped singly.
std::optional<WatchDoc> decodeWatchDoc(std::string_view raw) {
  auto v = parseJson(raw);
  if (!v || !v->is_object()) return std::nullopt;
  JsonFields f(*v);
  WatchDoc d;
  f.str("provider", d.provider);
  f.str("account", d.account);
  f.str("folder", d.folder);
  f.str("startedAt", d.startedAt);
  f.str("lastCheck", d.lastCheck);
  f.integer("lastFound", d.lastFound);
  f.integer("checks", d.checks);
  if (const JsonIn* pos = f.object("position")) {
    auto p = decodePosition(*pos);
    if (!p) return std::nullopt;
    d.position = *p;
  }
  if (const JsonIn* pending = f.array("pending")) {
    // Set before the loop, so that a list which is empty, or loses all its entries below, stays a
    // set list and is encoded as [] again.
    d.pending.emplace();
    for (const auto& e : *pending) {
      auto p = decodePending(e);
      if (!p) return std::nullopt;
      // A document edited by hand may hold entries no check could have written: one without
      // an id, or with an id `ack` cannot be given, is dropped; a second entry for one id is
      // merged into the first, so one `ack` ends both.
      if (!ackable(p->msg.ID)) continue;
      auto same = std::find_if(d.pending->begin(), d.pending->end(),
                               [&](const PendingMsg& q) { return q.msg.ID == p->msg.ID; });
      if (same != d.pending->end()) {
        // The first entry keeps its place and its texts; only the later time is taken over. Two
        // entries for one id listed at 100 and 250 leave one with 250.
        same->listed = std::max(same->listed, p->listed);
        continue;
      }
      d.pending->push_back(std::move(*p));
    }
  }
  if (!f.ok()) return std::nullopt;
  return d;
}

std::optional<SeenDoc> decodeSeenDoc(std::string_view raw) {
  auto v = parseJson(raw);
  if (!v || !v->is_object()) return std::nullopt;
  JsonFields f(*v);
  SeenDoc d;
  f.str("provider", d.provider);
  f.str("account", d.account);
  f.strings("shown", d.shown);
  f.str("updated", d.updated);
  if (!f.ok()) return std::nullopt;
  return d;
}

// The "id" field is read as plain data: loadFollows files the document under its stored id, not
// under this one.
std::optional<FollowDoc> decodeFollowDoc(std::string_view raw) {
  auto v = parseJson(raw);
  if (!v || !v->is_object()) return std::nullopt;
  JsonFields f(*v);
  FollowDoc d;
  f.str("provider", d.provider);
  f.str("account", d.account);
  f.str("id", d.id);
  f.str("messageId", d.messageId);
  f.str("thread", d.thread);
  f.str("from", d.from);
  f.str("subject", d.subject);
  f.str("since", d.since);
  f.integer("every", d.every);
  f.str("followed", d.followed);
  f.str("lastReminded", d.lastReminded);
  if (!f.ok()) return std::nullopt;
  return d;
}

// ---- the store ----

namespace {

// Keeps the order of first changes; an id changed three times in a run is still listed once.
void appendOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void erase(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

// An empty `missing` means the collection was loaded. It starts as kNotHanded, so a store that
// never met a "watch" entry refuses as well. The reason loses its final stop because it stands in
// brackets inside the sentence.
Status WatchStore::usable() const {
  if (missing.empty()) return {};
  return Failure{"The watch keeps its place on the site " + quote("mail") + ", collection " +
                 quote("watch") + ", and this team's site could not be read (" +
                 withoutFinalStop(missing) +
                 "). Install the Mail solution, which creates the site; nothing was checked."};
}

// Judged apart from usable(): follows can be readable while the watch collection is not, and the
// other way round.
Status WatchStore::followsUsable() const {
  if (followsMissing.empty()) return {};
  return Failure{"Mailer keeps its follows on the site " + quote("mail") + ", collection " +
                 quote("follows") + ", and this team's site could not be read (" +
                 withoutFinalStop(followsMissing) +
                 "). Install or update the Mail solution, which creates the site; nothing was "
                 "changed."};
}

// Records the id only; the caller stores the document itself, whereas putFollow does both.
void WatchStore::change(const std::string& id) { appendOnce(changed, id); }

void WatchStore::putFollow(const std::string& id, FollowDoc doc) {
  follows[id] = std::move(doc);
  // Taking the id off the opposite list, here and in deleteFollow, leaves it on one list, that of
  // the last call. A follow deleted and then put again counts as changed, not as deleted.
  erase(followsDeleted, id);
  appendOnce(followsChanged, id);
}

// The deletion is recorded even when no such follow is in the map.
void WatchStore::deleteFollow(const std::string& id) {
  follows.erase(id);
  erase(followsChanged, id);
  appendOnce(followsDeleted, id);
}

void WatchStore::loadFollows(const SiteDocs& entry) {
  if (entry.missing) {
    followsMissing = *entry.missing;
    return;
  }
  // Clearing the reason is what lets followsUsable() pass, even when the collection holds no
  // documents.
  followsMissing.clear();
  for (const auto& [id, raw] : entry.documents)
    if (auto d = decodeFollowDoc(raw)) follows[id] = std::move(*d);
}

// Entries of other sites or collections are ignored. A collection with no entry keeps its initial
// reason and so stays unusable.
WatchStore loadWatch(const std::vector<SiteDocs>& sites) {
  WatchStore s;
  for (const auto& entry : sites) {
    if (entry.site != "mail") continue;
    if (entry.collection == "follows") {
      s.loadFollows(entry);
    } else if (entry.collection == "watch") {
      if (entry.missing) {
        s.missing = *entry.missing;
        continue;
      }
      s.missing.clear();
      for (const auto& [id, raw] : entry.documents) {
        // rfind from position 0 can match only at the start, so this asks whether the id begins
        // with "seen-". Every other id is read as a watch document.
        if (id.rfind("seen-", 0) == 0) {
          if (auto d = decodeSeenDoc(raw)) s.seen[id] = std::move(*d);
        } else if (auto d = decodeWatchDoc(raw)) {
          s.docs[id] = std::move(*d);
        }
      }
    }
  }
  return s;
}

}  // namespace mail
