// The shown-message ledger: which message ids the member has been shown, for this run in the
// mailer's shownNow and across runs as hashes in one seen document per back end and account.
// Replying, following and asking about a message are allowed only for shown messages.
#pragma once

#include <string>
#include <vector>

#include "mailer.h"

namespace mail {

inline constexpr std::size_t kSeenCapacity = 500;

// 16 hex digits of SHA-256 over back end name, "\n", lower-cased account, "\n", text.
std::string hashOf(const Mailer& m, std::string_view text);
std::string seenID(const Mailer& m);
void show(Mailer& m, const std::vector<std::string>& ids);
bool wasShown(const Mailer& m, const std::string& id);

}  // namespace mail
