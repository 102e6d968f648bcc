/*
 * Builds the JSON request of a run from plain values, without input or output of its own. A
 * connection function makes the mailbox object, which hostRequest places beside the work items,
 * settings and stored collections.
 */
#include "host_request.h"

namespace mail::testing {

JsonIn connectionJson(const ImapConnection& c) {
  JsonIn j = {{"kind", "imap"},
              {"account", c.account},
              {"password", c.password},
              {"imap", {{"host", c.host}, {"port", c.port}, {"security", c.security}}}};
  if (!c.username.empty()) j["username"] = c.username;
  // The host alone decides: a port or security set without it is left out.
  if (!c.smtpHost.empty())
    j["smtp"] = {{"host", c.smtpHost}, {"port", c.smtpPort}, {"security", c.smtpSecurity}};
  return j;
}

JsonIn googleConnectionJson(const std::string& account, const std::string& token) {
  return {{"kind", "google"}, {"account", account}, {"accessToken", token}};
}

JsonIn microsoftConnectionJson(const std::string& account, const std::string& token) {
  return {{"kind", "microsoft"}, {"account", account}, {"accessToken", token}};
}

JsonIn emptyWatchSites() {
  // The outer braces make a list holding one collection, since sites is a list even for a single
  // entry.
  return JsonIn::array({{{"site", "mail"},
                         {"collection", "watch"},
                         {"missing", nullptr},
                         {"documents", JsonIn::array()}}});
}

JsonIn hostRequest(const std::vector<std::string>& work, JsonIn mailbox, JsonIn config,
                   JsonIn sites) {
  // Starting from an array makes an empty work list come out as [] rather than null.
  JsonIn items = JsonIn::array();
  for (const auto& w : work) items.push_back({{"instruction", w}});
  return {{"work", items},
          {"config", std::move(config)},
          {"connections", {{"mailbox", std::move(mailbox)}}},
          {"sites", std::move(sites)}};
}

}  // namespace mail::testing
