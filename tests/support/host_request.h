// The request the host writes on standard input, built the same way by every end-to-end test:
// the work items, the member's settings, one connection in the "mailbox" slot and the stored
// collections handed in.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace mail::testing {

// An IMAP connection; username left out of the JSON when empty, the SMTP server when its
// host is empty.
struct ImapConnection {
  std::string account = "Member@Example.com";
  std::string username;
  std::string password = "app password 1234";
  std::string host = "imap.example.com";
  long long port = 993;
  std::string security = "TLS";
  std::string smtpHost;
  long long smtpPort = 0;
  std::string smtpSecurity = "TLS";
};
JsonIn connectionJson(const ImapConnection& c);

// A Google connection: {"kind": "google", "account": account, "accessToken": token}.
JsonIn googleConnectionJson(const std::string& account, const std::string& token);

// A Microsoft connection: {"kind": "microsoft", "account": account, "accessToken": token}.
JsonIn microsoftConnectionJson(const std::string& account, const std::string& token);

// A "watch" collection of the site "mail" handed in with no documents.
JsonIn emptyWatchSites();

// {"work": [{"instruction": w}...], "config": ..., "connections": {"mailbox": ...}, "sites": ...}
JsonIn hostRequest(const std::vector<std::string>& work, JsonIn mailbox,
                   JsonIn config = JsonIn::object(), JsonIn sites = emptyWatchSites());

}  // namespace mail::testing
