// Canonical one-line forms of IMAP values, for tests and diagnostics.
#pragma once

#include <string>

#include "imap_response.h"

namespace mail {

std::string imapDump(const ImapResponse& r);
std::string imapDump(const ImapEnvelope& e);
std::string imapDump(const ImapBodyPart& b);
std::string imapDump(const ImapFetched& f);
std::string imapDump(const ImapListed& l);
std::string imapDump(const ImapNamespaces& n);

}  // namespace mail
