// Reading the lines of a run of the built program, and the requests a fake service recorded,
// for the end-to-end suites against the fake web services (gmail_runs_test, graph_runs_test).
#pragma once

#include <string>
#include <vector>

#include "json.h"
#include "plugin_process.h"

namespace mail::testing {

// An untrusted-content fence around content, as the program writes it.
std::string fence(const std::string& label, const std::string& content);

// The lines between a fence's opening and closing lines.
std::vector<std::string> fenced(const std::string& text);

// The ids of a listing, in order: what comes before " | " on each fenced line.
std::vector<std::string> listedIds(const PluginRun& r);

// A recorded request's query as key=value pairs joined by "&", in the order received (decoded).
std::string queryOf(const JsonIn& record);

// "GET /labels"-style lines, one per recorded request; `root` is cut from the front of paths.
std::vector<std::string> calls(const std::vector<JsonIn>& records, const std::string& root);

// "" when text holds part; otherwise a message showing both (for EXPECT_EQ(has(...), "")).
std::string has(const std::string& text, const std::string& part);

// The types of the events a run published, in order.
std::vector<std::string> eventTypes(const PluginRun& r);

// A port on 127.0.0.1 that nothing listens on (bound for a moment, then closed); 0 on failure.
int closedPort();

}  // namespace mail::testing
