// The IMAP servers the end-to-end suites run on, as rows of parameterised tests. What sets
// each apart is stated here, once, and reaches the tests as data (the instance's namespace
// prefix and delimiter, and whether it offers MOVE), not as tests of their own:
//
//   modern  Dovecot: no prefix, "/", MOVE and LITERAL+ offered
//   legacy  Dovecot shaped as an older server: prefix "INBOX." with ".", neither MOVE (a move
//           copies, flags \Deleted and expunges) nor LITERAL+ (a literal waits for "+")
//   cyrus   Cyrus IMAP: no prefix, "/"; special-use flags in lower case ("\drafts");
//           LOGINDISABLED on the plain port until STARTTLS; a longer capability list after
//           sign-in than before; refusals without response codes (no ALREADYEXISTS,
//           AUTHENTICATIONFAILED or NONEXISTENT); raw 8-bit header bytes stored as "X"
//
//   INSTANTIATE_TEST_SUITE_P(Servers, SomeTest, ::testing::ValuesIn(imapServerNames()),
//                            serverRowName);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap_client.h"
#include "server_env.h"

namespace mail {

inline const std::vector<std::string>& imapServerNames() {
  static const std::vector<std::string> names{"modern", "legacy", "cyrus"};
  return names;
}

// The running instance of that name; null when it was not started.
inline const ServerInstance* imapServer(const ServerEnv& env, const std::string& name) {
  const ServerInstance* i = name == "modern"   ? &env.modern
                            : name == "legacy" ? &env.legacy
                            : name == "cyrus"  ? &env.cyrus
                                               : nullptr;
  return i && i->imapPort != 0 ? i : nullptr;
}

inline std::string serverRowName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// A user of the current test's own, so that tests running side by side (and the rows of one
// test) never see each other's mail: prefix + the test's name + its row + the process id, in
// lower case. A long test name is cut and given a short hash of the whole, so that the user
// stays a valid local part of an address (at most 64 characters).
inline std::string userForThisTest(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info->name(), row;
  if (const auto slash = name.rfind('/'); slash != std::string::npos) {
    row = "-" + name.substr(slash + 1);
    name.resize(slash);
  }
  const std::string pid = "-" + std::to_string(::getpid());
  const std::size_t room = 60 - prefix.size() - row.size() - pid.size();
  if (name.size() > room) {
    char hash[8];
    std::snprintf(hash, sizeof hash, "-%06zx", std::hash<std::string>{}(name) & 0xffffff);
    name = name.substr(0, room - 7) + hash;
  }
  std::string user = prefix + name + row + pid;
  for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return user;
}

// A test on one row: the server, a user of the test's own on it, and the means to put mail in
// and look at it as another mail app of the person's would.
class ServerRowTest : public ::testing::TestWithParam<std::string> {
 protected:
  explicit ServerRowTest(std::string userPrefix = "box-") : userPrefix_(std::move(userPrefix)) {}

  void SetUp() override {
    if (!testServers()) GTEST_SKIP() << "no test servers";
    inst = imapServer(*testServers(), GetParam());
    if (!inst) GTEST_SKIP() << GetParam() << " is not running";
    user = userForThisTest(userPrefix_);
    ASSERT_EQ(addUser(*testServers(), *inst, user), "");
  }

  const ServerInstance& server() const { return *inst; }
  // A folder under the personal namespace, as this server names it: "Projects" or
  // "INBOX.Projects".
  std::string f(const std::string& name) const { return inst->prefix + name; }

  void add(const std::string& folder, const std::string& message, bool seen = false,
           long arrived = 0) {
    ASSERT_EQ(addMessage(*testServers(), *inst, user, folder, message, seen, arrived), "");
  }

  // A session signed in as the user, as another mail app has it; null, with a failure, when
  // there is none.
  std::unique_ptr<ImapClient> session() const {
    using namespace std::chrono_literals;
    ImapClientOptions o;
    o.tls = tlsSettingsFor(testServers()->host, testServers()->caFile);
    o.dialTimeout = 5s;
    o.ioTimeout = 10s;
    o.commandTimeout = 20s;
    auto c = ImapClient::connect(testServers()->host, inst->imapsPort, o);
    if (!c) {
      ADD_FAILURE() << inst->name << ": " << c.error().dump();
      return nullptr;
    }
    if (auto in = (*c)->login(user, passwordOf(*testServers(), user)); !in) {
      ADD_FAILURE() << inst->name << ": " << in.error().dump();
      return nullptr;
    }
    return std::move(*c);
  }

  const ServerInstance* inst = nullptr;
  std::string user;

 private:
  std::string userPrefix_;
};

}  // namespace mail
