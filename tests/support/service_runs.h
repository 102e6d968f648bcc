// The fixture both end-to-end suites against a fake web service share (gmail_runs_test,
// graph_runs_test): a host simulator that runs the built program, and checks that hold for every
// run whatever it did.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "host_sim.h"
#include "json.h"

namespace mail::testing {

class ServiceRuns : public ::testing::Test {
 protected:
  // The fake the program talks to, and the access token that must appear on no line.
  virtual FakeService& service() = 0;
  virtual std::string token() const = 0;

  // One run; whatever it did, the access token appears on none of its lines.
  PluginRun run(const std::vector<std::string>& work) {
    PluginRun r = host->run(work);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_FALSE(r.decoded.empty()) << r.err;
    EXPECT_EQ(r.out.find(token()), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(token()), std::string::npos) << r.err;
    return r;
  }
  // A run that must succeed.
  PluginRun ok(const std::vector<std::string>& work) {
    PluginRun r = run(work);
    EXPECT_EQ(r.status, 0) << r.text();
    return r;
  }
  // The requests since the last call of this (or since the test began).
  std::vector<JsonIn> fresh() {
    auto all = service().requests();
    std::vector<JsonIn> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  // The message with this id in the fake's state.
  static JsonIn message(const JsonIn& state, const std::string& id) {
    for (const auto& m : state["messages"])
      if (m["id"] == id) return m;
    ADD_FAILURE() << "no message " << id << " in " << state.dump();
    return JsonIn::object();
  }

  std::unique_ptr<HostSim> host;
  std::size_t seen_ = 0;
};

}  // namespace mail::testing
