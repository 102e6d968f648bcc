// The documents kept on the host between runs (site "mail": collection "watch" with watch and
// seen documents, collection "follows" with follow documents) and the in-memory store of one
// run. The store owns every document; a command that changes one puts a new copy in and
// records its id, and the run writes the recorded ids back after each instruction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "provider.h"
#include "result.h"

namespace mail {

// A message listed by a watch check and not yet acknowledged.
struct PendingMsg {
  Summary msg;  // Unread is never stored
  std::int64_t listed = 0;
};

struct WatchDoc {
  std::string provider;
  std::string account;
  std::string folder;
  Position position;
  std::optional<std::vector<PendingMsg>> pending;  // nullopt: never given an entry (null)
  std::string startedAt;
  std::string lastCheck;
  std::int64_t lastFound = 0;
  std::int64_t checks = 0;
};

struct SeenDoc {
  std::string provider;
  std::string account;
  std::vector<std::string> shown;  // ledger hashes, oldest first
  std::string updated;
};

struct FollowDoc {
  std::string provider;
  std::string account;
  std::string id;
  std::string messageId;
  std::string thread;
  std::string from;
  std::string subject;
  std::string since;
  std::int64_t every = 0;
  std::string followed;
  std::string lastReminded;
};

// One stored collection as the request hands it in.
struct SiteDocs {
  std::string site;
  std::string collection;
  std::optional<std::string> missing;
  std::vector<std::pair<std::string, std::string>> documents;  // id, raw JSON text
};

Json encode(const Position& p);
Json encode(const PendingMsg& p);  // one entry of a watch document's "pending" list
Json encode(const WatchDoc& d);
Json encode(const SeenDoc& d);
Json encode(const FollowDoc& d);
// Decoders give nothing when the text is not JSON or a value has the wrong type.
std::optional<Position> decodePosition(const JsonIn& v);
std::optional<WatchDoc> decodeWatchDoc(std::string_view raw);
std::optional<SeenDoc> decodeSeenDoc(std::string_view raw);
std::optional<FollowDoc> decodeFollowDoc(std::string_view raw);

// "watch-" and 24 hex digits over the back end's name, the account and the folder.
std::string watchID(std::string_view backend, std::string_view account, std::string_view folder);

inline constexpr const char* kNotHanded = "this run was not handed it";

class WatchStore {
 public:
  std::string missing = kNotHanded;
  std::map<std::string, WatchDoc> docs;
  std::map<std::string, SeenDoc> seen;
  std::vector<std::string> changed;
  std::string followsMissing = kNotHanded;
  std::map<std::string, FollowDoc> follows;
  std::vector<std::string> followsChanged;
  std::vector<std::string> followsDeleted;

  Status usable() const;
  Status followsUsable() const;
  void change(const std::string& id);
  void putFollow(const std::string& id, FollowDoc doc);
  void deleteFollow(const std::string& id);
  void loadFollows(const SiteDocs& entry);
};

WatchStore loadWatch(const std::vector<SiteDocs>& sites);

}  // namespace mail
