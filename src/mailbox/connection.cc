/*
 * Copies a connection's login and servers into a grant, filling in an empty username.
 */
#include "connection.h"

#include <utility>

namespace mail {

ImapGrant imapGrant(const Connection& c, std::string trustFile) {
  return ImapGrant{c.account, c.username.empty() ? c.account : c.username, c.password, c.imap,
                   c.smtp, std::move(trustFile)};
}

}  // namespace mail
