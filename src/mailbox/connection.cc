#include "connection.h"

namespace mail {

ImapGrant imapGrant(const Connection& c) {
  return ImapGrant{c.account, c.username.empty() ? c.account : c.username, c.password, c.imap,
                   c.smtp};
}

}  // namespace mail
