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
// Records the ids as shown, each under the numbering the back end gives it now (an id whose
// numbering cannot be learnt is shown for this run only).
void show(Mailer& m, const Context& ctx, const std::vector<std::string>& ids);
// Whether the id was shown under the numbering it has now; the back end's failure to tell.
Result<bool> wasShown(const Mailer& m, const Context& ctx, const std::string& id);

}  // namespace mail
