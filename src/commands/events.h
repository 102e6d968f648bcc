// The events that tell the host about changes the member made to the mailbox: "sent",
// "drafted" and "changed". Each is one publish line, written at once through the mailer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "mailer.h"

namespace mail {

// The subject on one line, cut to 120 characters with "…".
std::string eventSubject(std::string_view subject);

Json sentPayload(const std::string& mailbox, const std::string& id, const std::string& thread,
                 const Outgoing& msg);
Json changedPayload(const std::string& mailbox, const std::string& id, const std::string& subject,
                    const std::string& change);

void publishSent(Mailer& m, const std::string& id, const std::string& thread, const Outgoing& msg);
// The thread is not part of a drafted event.
void publishDrafted(Mailer& m, const std::string& id, const std::string& thread,
                    const Outgoing& msg);
// One changed event per id, in order. `subjects` are the ones the mailbox held before the
// change (an id without one gets ""); `newIds` maps ids a move changed to their new ids.
void publishChanged(Mailer& m, const std::vector<std::string>& ids,
                    const std::optional<IdMap>& subjects, const IdMap* newIds,
                    const std::string& change);

}  // namespace mail
