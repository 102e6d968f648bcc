/*
 * Turns the JSON configuration into a Settings value, starting from the defaults and normalising
 * what it reads. Small helpers trim text, drop blank list entries and force numbers into their
 * ranges. Out-of-range numbers are adjusted, while a failure reported by the JSON reader discards
 * the whole result.
 */
#include "settings.h"

#include <cmath>

#include "words.h"
#include "text.h"

namespace mail {
namespace {

// Truncates toward zero, then applies the upper limit and the lower one.
int clampNumber(double v, int lo, int hi) {
  // NaN compares false with both limits, so without this line it would reach the cast, which is
  // undefined for it. The limits also come before the cast because a double outside int's range
  // cannot be converted. With limits 1 and 100, 0.9 truncates to 0 and gives 1, and 250 gives 100.
  if (std::isnan(v)) return lo;
  const double t = std::trunc(v);
  if (t > hi) return hi;
  if (t < lo) return lo;
  return static_cast<int>(t);
}

void readNumber(JsonFields& f, const char* key, int& out, int lo, int hi) {
  std::optional<double> v;
  f.number(key, v);
  if (v) out = clampNumber(*v, lo, hi);
}

void readTrimmed(JsonFields& f, const char* key, std::string& out) {
  std::string v;
  f.str(key, v);
  v = trimSpace(v);
  // A blank value leaves `out` as it was, so the default survives.
  if (!v.empty()) out = v;
}

std::vector<std::string> trimmedEntries(const std::vector<std::string>& in, bool lower) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = trimSpace(e);
    // ASCII letters only: Unicode lower-casing maps some letters onto ASCII ("İ" to "i"),
    // which would make an entry name a domain other than the one the person wrote.
    if (lower) t = asciiLower(t);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Prefixes match in any case and their values are lower-cased, while other words keep their case:
// "From:Ann Invoice" gives From "ann" and the word "Invoice". A repeated prefix overwrites the
// earlier value.
WatchQuery parseWatchQuery(const std::string& trimmed) {
  WatchQuery q;
  for (const auto& word : splitWords(trimmed)) {
    const std::string lower = toLower(word);
    if (lower.rfind("from:", 0) == 0) {
      q.From = lower.substr(5);
    } else if (lower.rfind("subject:", 0) == 0) {
      q.Subject = lower.substr(8);
    } else {
      q.words.push_back(word);
    }
  }
  return q;
}

std::optional<Settings> readSettings(const JsonIn* config) {
  Settings s;
  if (!config || config->is_null()) return s;
  JsonFields f(*config);
  if (!f.ok()) return std::nullopt;

  std::string mode;
  f.str("mode", mode);
  mode = toLower(trimSpace(mode));
  if (!mode.empty()) s.mode = mode;

  std::string format;
  f.str("format", format);
  s.format = equalFold(trimSpace(format), "text") ? "text" : "html";

  std::vector<std::string> list;
  f.strings("sendAllowlist", list);
  s.sendAllowlist = trimmedEntries(list, true);
  // The vector is shared by three keys; clearing it keeps one key's entries from carrying over
  // into the next.
  list.clear();
  f.strings("moveTo", list);
  s.moveTo = trimmedEntries(list, false);
  list.clear();
  f.strings("watchSenders", list);
  s.watchSenders = trimmedEntries(list, false);

  f.boolean("markRead", s.markRead);
  f.boolean("watchUnreadOnly", s.watchUnreadOnly);
  readNumber(f, "maxResults", s.maxResults, 1, 100);
  readNumber(f, "maxBodyChars", s.maxBodyChars, 1000, 200000);
  readNumber(f, "watchLookbackDays", s.watchLookbackDays, 0, 30);
  readTrimmed(f, "watchFolder", s.watchFolder);

  std::string query;
  f.str("watchQuery", query);
  query = trimSpace(query);
  if (!query.empty()) s.watchQuery = parseWatchQuery(query);

  f.str("followQuietStart", s.followQuietStart);
  s.followQuietStart = trimSpace(s.followQuietStart);
  f.str("followQuietEnd", s.followQuietEnd);
  s.followQuietEnd = trimSpace(s.followQuietEnd);
  readTrimmed(f, "followTimeZone", s.followTimeZone);

  // Checked again after the last read, so that no partly read settings are returned.
  if (!f.ok()) return std::nullopt;
  return s;
}

}  // namespace mail
