/*
 * Simulates a host across several runs: the kept documents go into a request, the run happens in
 * this process or in the built program, and the lines it wrote update those documents for the next
 * run. Both routes fill the same result, so the update does not depend on which was used.
 */
#include "host_sim.h"

#include "host_request.h"
#include "run_harness.h"

namespace mail::testing {
namespace {

JsonIn collection(const char* name, const std::map<std::string, JsonIn>& docs) {
  JsonIn list = JsonIn::array();
  for (const auto& [id, doc] : docs) list.push_back({{"id", id}, {"doc", doc}});
  return {{"site", "mail"}, {"collection", name}, {"missing", nullptr}, {"documents", list}};
}

}  // namespace

PluginRun HostSim::run(const std::vector<std::string>& work) {
  const JsonIn sites = JsonIn::array({collection("watch", watch), collection("follows", follows)});
  const JsonIn request = hostRequest(work, mailbox_, config, sites);
  PluginRun r;
  if (box_) {
    RunOutput inProcess = runRequest(request, box_);
    r.status = inProcess.status;
    r.out = std::move(inProcess.raw);
    r.lines = std::move(inProcess.lines);
    r.decoded = std::move(inProcess.decoded);
  } else {
    r = runPlugin(binary_, request.dump());
  }
  // Order matters: a put followed by a delete of the same id leaves nothing, the reverse leaves
  // the document.
  for (const auto& line : r.decoded) {
    const std::string t = line.value("t", "");
    if (t != "site.put" && t != "site.delete") continue;
    if (line.value("site", "") != "mail") continue;
    const std::string c = line.value("collection", "");
    // Any other name also binds to follows here, so the check below must stay ahead of the writes.
    auto& docs = c == "watch" ? watch : follows;
    if (c != "watch" && c != "follows") continue;
    if (t == "site.put") {
      // A put replaces the whole document; nothing is merged.
      docs[line["id"]] = line["doc"];
    } else {
      docs.erase(line["id"].get<std::string>());
    }
  }
  return r;
}

std::vector<JsonIn> HostSim::events(const PluginRun& r, const std::string& type) {
  std::vector<JsonIn> out;
  for (const auto& line : r.decoded)
    if (line.value("t", "") == "publish" && line.value("type", "") == type)
      out.push_back(line["payload"]);
  return out;
}

}  // namespace mail::testing
