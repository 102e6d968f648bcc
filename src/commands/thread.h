// `thread <id>`: the conversation a message belongs to, oldest first, one line a message as a
// listing shows them.
#pragma once

#include <string>

#include "mailer.h"
#include "result.h"

namespace mail {

Result<std::string> showThread(Mailer& m, const Context& ctx, const std::string& id);

}  // namespace mail
