// A host that keeps the site "mail" between runs as the real one does: each run is handed the
// documents that earlier runs put and did not delete, and the lines of each run are applied
// back in order. Tests may edit the kept documents between runs, as a person with access to
// the site could.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "plugin_process.h"
#include "provider.h"

namespace mail::testing {

class HostSim {
 public:
  // Each run starts the built program.
  HostSim(std::string binary, JsonIn mailbox, JsonIn config = JsonIn::object())
      : config(std::move(config)), binary_(std::move(binary)), mailbox_(std::move(mailbox)) {}
  // Each run goes through run() in this process, on a back end the test keeps (the mailbox
  // connection is read but the back end is `box`, whatever its kind).
  HostSim(Provider* box, JsonIn mailbox, JsonIn config = JsonIn::object())
      : config(std::move(config)), box_(box), mailbox_(std::move(mailbox)) {}

  // Runs the work items and keeps what the run put and deleted.
  PluginRun run(const std::vector<std::string>& work);

  // The payloads the run published under `type`, in order.
  static std::vector<JsonIn> events(const PluginRun& r, const std::string& type);

  JsonIn config;
  std::map<std::string, JsonIn> watch;    // collection "watch": id -> document
  std::map<std::string, JsonIn> follows;  // collection "follows"

 private:
  std::string binary_;
  Provider* box_ = nullptr;
  JsonIn mailbox_;
};

}  // namespace mail::testing
