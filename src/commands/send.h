// New mail: draft and send, which share one operation, and the recipient check that replies
// use too. Every recipient must be a plain address the person put on sendAllowlist; send
// sends only in mode "send" and drafts otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailer.h"
#include "result.h"

namespace mail {

// draft (asDraft) or send, with the text below the command's line: To:, Cc:, Bcc: and Subject:
// lines, one blank line, the body.
Result<std::string> sendMail(Mailer& m, const Context& ctx, std::string_view rest, bool asDraft);

// The first address that is not plain or not allowed decides the refusal.
Status checkRecipients(const Mailer& m, const std::vector<std::string>& addresses);
bool allowed(const Mailer& m, std::string_view address);
// A header value split at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> splitAddresses(std::string_view value);

}  // namespace mail
