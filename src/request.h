// The request the host writes on standard input, decoded once with the program's JSON rules:
// keys matched without regard to case, unknown keys ignored, and a value of the wrong JSON type
// anywhere making the whole request unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "settings.h"
#include "watch_store.h"

namespace mail {

struct WorkItem {
  std::string instruction;
  std::string payloadInstruction;
};

struct Request {
  std::vector<WorkItem> work;
  Settings settings;
  std::optional<Connection> mailbox;  // the connection in the slot named exactly "mailbox"
  std::vector<SiteDocs> sites;
};

std::optional<Request> decodeRequest(std::string_view text);

}  // namespace mail
