// Marking read and unread, moving and labelling, against each real server of the table
// (server_rows.h): where the server offers MOVE the back end moves with it; "legacy" (no MOVE,
// UIDPLUS) has it copy, mark \Deleted and expunge by UID. Each test signs in as a user of its
// own (box-change-<test>-<row>-<pid>), puts its mail in, changes it through a fresh back end as
// one run of the program does, and looks at the result through a second IMAP session, as
// another mail app would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "imap_box.h"
#include "server_env.h"
#include "server_rows.h"

namespace mail {
namespace {

using namespace std::chrono_literals;

const ServerEnv* env() { return testServers(); }

std::string message(const std::string& subject) {
  return "From: Sender <sender@example.com>\r\nTo: box@example.com\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject +
         "@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nAbout " +
         subject + ".\r\n";
}

bool hasFlag(const std::vector<std::string>& flags, const std::string& flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

class ImapChangeTest : public ServerRowTest {
 protected:
  ImapChangeTest() : ServerRowTest("box-change-") {}

  // A folder's full name on the server: "Archive" or "INBOX.Archive".
  std::string full(const std::string& name) const { return name == "INBOX" ? name : f(name); }

  // `count` messages into the folder, with subjects subjectPrefix + 1, 2, ...
  void add(const std::string& folder, int count, const std::string& subjectPrefix) {
    for (int i = 1; i <= count; ++i)
      ServerRowTest::add(full(folder), message(subjectPrefix + std::to_string(i)));
  }

  ImapGrant grant() const {
    return ImapGrant{"box@example.com", user, env()->boxPassword,
                     Endpoint{env()->host, inst->imapsPort, "TLS"}, {}, env()->caFile};
  }

  // The flags of every message of a folder, by UID, as the second session sees them.
  std::map<std::uint32_t, std::vector<std::string>> flagsIn(const std::string& folder) const {
    std::map<std::uint32_t, std::vector<std::string>> out;
    auto c = session();
    if (!c) return out;
    auto opened = c->examine(full(folder));
    EXPECT_TRUE(opened) << inst->name << ": " << opened.error().dump();
    if (!opened || opened->exists == 0) return out;
    ImapFetchItems items;
    items.flags = true;
    auto fetched = c->uidFetch(ImapUidSet::range(1, std::nullopt), items);
    EXPECT_TRUE(fetched) << inst->name << ": " << fetched.error().dump();
    if (!fetched) return out;
    for (const auto& f : *fetched) out[*f.uid] = f.flags.value_or(std::vector<std::string>{});
    (void)c->logout();
    return out;
  }

  std::vector<std::uint32_t> uidsIn(const std::string& folder) const {
    std::vector<std::uint32_t> out;
    for (const auto& [uid, flags] : flagsIn(folder)) out.push_back(uid);
    return out;
  }

  std::uint32_t uidNext(const std::string& folder) const {
    auto c = session();
    if (!c) return 0;
    auto opened = c->examine(full(folder));
    EXPECT_TRUE(opened) << inst->name << ": " << opened.error().dump();
    (void)c->logout();
    return opened ? opened->uidNext : 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Servers, ImapChangeTest, ::testing::ValuesIn(imapServerNames()),
                         serverRowName);

TEST_P(ImapChangeTest, ReadStateChangesFolderByFolderAndStopsAtAMissingMessage) {
  add("INBOX", 2, "inbox-");
  add("Archive", 1, "archived-");
  const std::string archive = full("Archive");
  for (const bool read : {true, false}) {
    ImapBox box(grant());
    ASSERT_TRUE(box.setRead(Context{}, {"1", imapID(archive, 1), "2"}, read)) << inst->name;
    box.close();
    for (const auto& [folder, count] : {std::pair{"INBOX", 2u}, std::pair{"Archive", 1u}}) {
      const auto flags = flagsIn(folder);
      ASSERT_EQ(flags.size(), count) << inst->name << " " << folder;
      for (const auto& [uid, f] : flags)
        EXPECT_EQ(hasFlag(f, "\\Seen"), read) << inst->name << " " << folder << " " << uid;
    }
  }

  // The inbox is changed before the archive turns out to lack a message; the archive's
  // message that is there stays as it was.
  ImapBox box(grant());
  const Status partly =
      box.setRead(Context{}, {"1", imapID(archive, 1), imapID(archive, 9)}, true);
  box.close();
  ASSERT_FALSE(partly) << inst->name;
  EXPECT_EQ(partly.text(), "No message " + imapID(archive, 9) + " in this mailbox.")
      << inst->name;
  EXPECT_TRUE(hasFlag(flagsIn("INBOX")[1], "\\Seen")) << inst->name;
  EXPECT_FALSE(hasFlag(flagsIn("INBOX")[2], "\\Seen")) << inst->name;
  EXPECT_FALSE(hasFlag(flagsIn("Archive")[1], "\\Seen")) << inst->name;
}

// Only the messages moved leave the source: one marked \Deleted there by another mail app
// stays. With MOVE the server moves them; without, they are copied, marked \Deleted and
// expunged by UID, and a plain EXPUNGE is never sent.
TEST_P(ImapChangeTest, AMoveTakesOnlyItsMessagesAndMapsTheirNewIds) {
  add("INBOX", 7, "m");
  add("Archive", 1, "archived-");
  const std::string archive = full("Archive");
  {
    auto other = session();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->select("INBOX"));
    ASSERT_TRUE(other->uidStore(ImapUidSet::of({3}), true, {"\\Deleted"}));
    (void)other->logout();
  }
  const std::uint32_t next = uidNext("Archive");
  ASSERT_NE(next, 0u) << inst->name;

  ImapBox box(grant());
  // 1@Archive is there already: it stays, and gets no new id.
  MoveOutcome out = box.move(Context{}, {"7", imapID(archive, 1), "5"}, "Archive");
  box.close();
  ASSERT_TRUE(out.status) << inst->name << ": " << out.status.text();
  EXPECT_EQ(out.moved, (std::map<std::string, std::string>{{"5", imapID(archive, next)},
                                                           {"7", imapID(archive, next + 1)}}))
      << inst->name;

  EXPECT_EQ(uidsIn("INBOX"), (std::vector<std::uint32_t>{1, 2, 3, 4, 6})) << inst->name;
  EXPECT_TRUE(hasFlag(flagsIn("INBOX")[3], "\\Deleted")) << inst->name;
  EXPECT_EQ(uidsIn("Archive"), (std::vector<std::uint32_t>{1, next, next + 1}))
      << inst->name;
  ImapBox reader(grant());
  for (const auto& [old, moved] : out.moved) {
    auto msg = reader.read(Context{}, moved);
    ASSERT_TRUE(msg) << inst->name << ": " << msg.text();
    EXPECT_EQ(msg->Subject, "m" + old) << inst->name;
    EXPECT_FALSE(hasFlag(flagsIn("Archive")[parseIMAPID(moved)->uid], "\\Deleted"))
        << inst->name;
  }
  reader.close();

  // The server logs each command after it finished; the log may trail a little.
  const std::string name = "\"" + archive + "\"";
  const std::vector<std::string> expected =
      inst->move
          ? std::vector<std::string>{"UID MOVE 5,7 " + name}
          : std::vector<std::string>{"UID COPY 5,7 " + name,
                                     "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5,7"};
  std::vector<std::string> logged;
  for (int i = 0; i < 40; ++i) {
    logged = commandsLogged(*inst, user);
    if (std::search(logged.begin(), logged.end(), expected.begin(), expected.end()) !=
        logged.end())
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(std::search(logged.begin(), logged.end(), expected.begin(), expected.end()),
            logged.end())
      << inst->name;
  for (const auto& command : logged) {
    EXPECT_NE(command, "EXPUNGE") << inst->name;
    EXPECT_NE(command, "CLOSE") << inst->name;
  }
}

TEST_P(ImapChangeTest, AMoveOfMessagesAlreadyInTheTargetChangesNothing) {
  add("Archive", 2, "archived-");
  const std::string archive = full("Archive");
  ImapBox box(grant());
  MoveOutcome out = box.move(Context{}, {imapID(archive, 2), imapID(archive, 1)}, "archive");
  box.close();
  ASSERT_TRUE(out.status) << inst->name << ": " << out.status.text();
  EXPECT_TRUE(out.moved.empty()) << inst->name;
  EXPECT_EQ(uidsIn("Archive"), (std::vector<std::uint32_t>{1, 2})) << inst->name;
}

TEST_P(ImapChangeTest, AMoveOfAMissingMessageMovesNothingFromItsFolder) {
  add("INBOX", 2, "m");
  ImapBox box(grant());
  MoveOutcome out = box.move(Context{}, {"1", "2", "9"}, "Archive");
  box.close();
  EXPECT_EQ(out.status.ok() ? "ok" : out.status.text(), "No message 9 in this mailbox.")
      << inst->name;
  EXPECT_TRUE(out.moved.empty()) << inst->name;
  EXPECT_EQ(uidsIn("INBOX"), (std::vector<std::uint32_t>{1, 2})) << inst->name;
  EXPECT_TRUE(uidsIn("Archive").empty()) << inst->name;
}

TEST_P(ImapChangeTest, ALabelBecomesAKeywordOnEachMessage) {
  add("INBOX", 2, "m");
  add("Archive", 1, "archived-");
  ImapBox box(grant());
  ASSERT_TRUE(box.label(Context{}, {"2", imapID(full("Archive"), 1)}, "Follow up"))
      << inst->name;
  box.close();
  auto inbox = flagsIn("INBOX");
  EXPECT_FALSE(hasFlag(inbox[1], "Follow_up")) << inst->name;
  EXPECT_TRUE(hasFlag(inbox[2], "Follow_up")) << inst->name;
  EXPECT_TRUE(hasFlag(flagsIn("Archive")[1], "Follow_up")) << inst->name;
  // The messages stay where they were.
  EXPECT_EQ(uidsIn("INBOX"), (std::vector<std::uint32_t>{1, 2})) << inst->name;
}

// An id whose folder holds a double quote is told before anything is changed; any other
// folder named in an id reaches the server as a quoted string, where a backslash or a
// parenthesis is only part of the name, and the folders before it stay changed.
TEST_P(ImapChangeTest, AFolderNameFromAnIdCannotAddSyntax) {
  add("INBOX", 1, "m");
  const std::string quoted = "1@INBOX%22%20(%5CDeleted)%20%22y";
  ImapBox box(grant());
  const Status refused = box.setRead(Context{}, {"1", quoted}, true);
  ASSERT_FALSE(refused) << inst->name;
  EXPECT_EQ(refused.text(), "No message " + quoted + " in this mailbox.") << inst->name;
  EXPECT_FALSE(hasFlag(flagsIn("INBOX").at(1), "\\Seen")) << inst->name;

  const Status missing = box.setRead(Context{}, {"1", "1@x%20(%5CDeleted)%20y%5C"}, true);
  box.close();
  ASSERT_FALSE(missing) << inst->name;
  EXPECT_EQ(missing.text().rfind(
                "The IMAP server refused to open the folder \"x (\\\\Deleted) y\\\\\": ", 0),
            0u)
      << inst->name << ": " << missing.text();
  const auto flags = flagsIn("INBOX");
  ASSERT_EQ(flags.size(), 1u) << inst->name;
  EXPECT_TRUE(hasFlag(flags.at(1), "\\Seen")) << inst->name;
  EXPECT_FALSE(hasFlag(flags.at(1), "\\Deleted")) << inst->name;
}

}  // namespace
}  // namespace mail
