// The connection a person bound to the member's "mailbox" slot, as the request hands it in, and
// the credentials and servers the IMAP back end takes from it. Back ends see these records,
// never the request they came in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // A PEM file whose certificates are the only roots trusted for both servers; empty: the
  // system's roots. The run's test CA (Context::caFile).
  std::string TrustFile;
};
ImapGrant imapGrant(const Connection& c, std::string trustFile);

}  // namespace mail
