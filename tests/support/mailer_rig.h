// A mailer for calling commands directly: the fake back end, a usable store, a clock the test
// sets (read through ctx()), and the events and progress texts the commands wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fake_provider.h"
#include "json.h"
#include "mailer.h"
#include "watch_store.h"

namespace mail::testing {

struct MailerRig {
  FakeProvider box;
  WatchStore store;
  Mailer m;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> progress;
  Time clock = *parseRfc3339("2026-12-15T09:30:00Z");

  explicit MailerRig(std::string backend = "IMAP") : box(std::move(backend)) {
    store.missing = "";
    store.followsMissing = "";
    m.box = &box;
    m.store = &store;
    m.cfg.account = "Me@Example.com";
    m.progress = [this](const std::string& s) { progress.push_back(s); };
    m.publish = [this](const std::string& t, const Json& p) { events.push_back({t, p}); };
  }
  MailerRig(const MailerRig&) = delete;
  MailerRig& operator=(const MailerRig&) = delete;

  void at(const char* rfc3339Time) { clock = *parseRfc3339(rfc3339Time); }
  // The context the commands get: its clock reads the rig's.
  Context ctx() const {
    Context c;
    c.clock = [this] { return Stamp{clock.unix * 1'000'000'000, clock.offsetSeconds}; };
    return c;
  }
};

}  // namespace mail::testing
