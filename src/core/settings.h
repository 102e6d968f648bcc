// The member's settings, read once from the request's "config" object: trimmed, lowered,
// defaulted and clamped here so that no command checks a setting's form again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace mail {

// The watch's text filter: from:, subject: and further words.
struct WatchQuery {
  std::string From;     // lower case; empty when none was written
  std::string Subject;  // lower case; empty when none was written
  std::vector<std::string> words;
};

struct Settings {
  std::string mode = "draft";  // "draft" or "send" when valid; the run refuses anything else
  std::string format = "html";
  std::vector<std::string> sendAllowlist;
  bool markRead = false;
  std::vector<std::string> moveTo;
  int maxResults = 20;        // 1 to 100
  int maxBodyChars = 20000;   // 1000 to 200000
  std::string watchFolder = "INBOX";
  bool watchUnreadOnly = true;
  std::vector<std::string> watchSenders;
  std::optional<WatchQuery> watchQuery;
  int watchLookbackDays = 0;  // 0 to 30
  std::string followQuietStart;
  std::string followQuietEnd;
  std::string followTimeZone = "UTC";
  std::string account;  // not a setting: the connection's account, filled by the run
};

// Reads the settings from a "config" object (null or absent gives every default). Returns
// nothing when a value has the wrong JSON type: the whole request is then unreadable.
std::optional<Settings> readSettings(const JsonIn* config);

WatchQuery parseWatchQuery(const std::string& trimmed);

}  // namespace mail
