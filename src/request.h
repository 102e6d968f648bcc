// The request the host writes on standard input, decoded once with the program's JSON rules:
// keys matched without regard to case, unknown keys ignored, and a value of the wrong JSON type
// anywhere making the whole request unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "watch_store.h"

namespace mail {

struct Endpoint {
  std::string Host;
  std::int64_t Port = 0;
  std::string Security;
};

struct Connection {
  std::string kind;
  std::string provider;
  std::string account;
  std::string accessToken;
  std::vector<std::string> scopes;
  std::string username;
  std::string password;
  Endpoint imap;
  Endpoint smtp;
};

// The IMAP and SMTP credentials and servers handed to the IMAP back end.
struct ImapGrant {
  std::string Account;
  std::string Username;  // the connection's username, or the account when that is empty
  std::string Password;
  Endpoint IMAP;
  Endpoint SMTP;
};
ImapGrant imapGrant(const Connection& c);

struct WorkItem {
  std::string instruction;
  std::string payloadInstruction;
};

struct Request {
  std::vector<WorkItem> work;
  Settings settings;
  std::optional<Connection> mailbox;  // the connection in the slot named exactly "mailbox"
  std::vector<SiteDocs> sites;
};

std::optional<Request> decodeRequest(std::string_view text);

}  // namespace mail
