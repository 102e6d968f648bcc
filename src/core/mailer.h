// The object of one run, handed to every command: the back end, the settings, the stored
// documents, the two line-writing callbacks, the quiet flag, the ids shown in this run, the
// redactor of the connection's secrets and the clock.
// The run owns the back end and the store; both outlive every command call.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "json.h"
#include "provider.h"
#include "redactor.h"
#include "settings.h"

namespace mail {

class WatchStore;

struct Mailer {
  Provider* box = nullptr;
  Settings cfg;
  std::function<void(const std::string& status)> progress;
  WatchStore* store = nullptr;
  std::function<void(const std::string& type, const Json& payload)> publish;
  bool quiet = true;
  std::set<std::string> shownNow;
  // The writer scrubs every line; commands that cut a text scrub it first, so that no cut can
  // leave part of a secret behind. Never null in a run.
  const Redactor* redactor = nullptr;
  // A text with every secret scrubbed, for one that is about to be cut.
  std::string scrubbed(std::string text) const {
    return redactor ? redactor->str(std::move(text)) : text;
  }
};

}  // namespace mail
