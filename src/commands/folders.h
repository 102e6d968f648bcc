// The folders command and the special-use names that Mail never creates.
#pragma once

#include <string>

#include "mailer.h"
#include "result.h"

namespace mail {

// Whether the name, lower-cased, is one of the special-use names (inbox, sent, trash, ...).
bool isRoleName(const std::string& name);

// Lists the mailbox's folders (labels on Gmail) with their roles, and the state of every
// moveTo entry.
Result<std::string> listFolders(Mailer& m, const Context& ctx);

}  // namespace mail
