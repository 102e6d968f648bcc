/*
 * Sends whole instructions through the dispatcher to see which command they reach, which are
 * refused and what a refusal does to the run. Most tests go through runRequest with a fake
 * mailbox, where the sentence in the reply identifies the command that answered and box.calls
 * shows whether the mailbox was used. The last test calls doInstruction on a bare Mailer instead,
 * because it needs to see the quiet flag between two instructions.
 */
#include "dispatcher.h"

#include <gtest/gtest.h>

#include "run_harness.h"
#include "watch_store.h"
#include "words.h"

namespace mail {
namespace {

using testing::FakeProvider;
using testing::imapRequest;
using testing::runRequest;

struct Dispatch {
  std::string instruction;
  std::string expected;  // the whole result text
};

class DispatcherTest : public ::testing::Test {
 protected:
  testing::RunOutput run(const std::string& instruction) {
    return runRequest(imapRequest({instruction}), &box);
  }
  FakeProvider box;
};

// An instruction without words and one whose word is "" differ: the first gets "Unknown command."
// and the second an unknown command with an empty name in quotes. Command words match in any
// letter case, but the replies name them in lower case, as DRAFT shows. An unknown word is echoed
// as typed, with a backslash doubled.
TEST_F(DispatcherTest, RefusalsAndArity) {
  const std::string help = kHelpText;
  const Dispatch cases[] = {
      {"", "Unknown command. " + help},
      {" \n\t \r\n", "Unknown command. " + help},
      {"read", "read takes one message id: `read <id>`."},
      {"READ 1 2", "read takes one message id: `read <id>`."},
      {"delete 42", "There is no delete command: Mail never deletes mail. " + help},
      {"ExPunge", "There is no delete command: Mail never deletes mail. " + help},
      {"trash 1", "There is no delete command: Mail never deletes mail. " + help},
      {"remove", "There is no delete command: Mail never deletes mail. " + help},
      {"archive 42", "Unknown command \"archive\". " + help},
      {"\"\"", "Unknown command \"\". " + help},
      {"Über\ttab\x01", "Unknown command \"Über\". " + help},
      {"\"a\\b\"", "Unknown command \"a\\\\b\". " + help},
      {"send boss@example.com",
       "`send` stands alone on its first line; the To:, Cc:, Bcc: and Subject: lines follow it. " +
           help},
      {"DRAFT x\nTo: a@b.c",
       "`draft` stands alone on its first line; the To:, Cc:, Bcc: and Subject: lines follow "
       "it. " +
           help},
      {"folders now", "folders takes nothing: `folders`."},
      {"watch INBOX", "watch takes nothing: its folder and filters are this member's settings."},
  };
  for (const auto& c : cases) {
    // A new mailbox for each case keeps its list of calls separate. That list must hold just the
    // "close" that ends a run, which proves that the refusal came before any mailbox request.
    FakeProvider fresh;
    auto out = runRequest(imapRequest({c.instruction}), &fresh);
    EXPECT_EQ(out.status, 1) << c.instruction;
    EXPECT_EQ(out.text(), c.expected) << c.instruction;
    EXPECT_EQ(fresh.calls, std::vector<std::string>{"close"}) << c.instruction;
  }
}

TEST_F(DispatcherTest, FindsTheCommandOnTheFirstLineWithText) {
  FullMessage named;
  // The id contains a blank, so the message is found only if the quoted part stays one word.
  // Leading blank lines are skipped, and text on the line after the command is not counted as an
  // extra argument.
  named.ID = "a b";
  box.messages["a b"] = named;
  for (const char* text : {"\n\n  \tRead \"a b\"", "read \"a b\"\r\nignored", "READ \"a b\""}) {
    auto out = run(text);
    EXPECT_EQ(out.status, 0) << text << ": " << out.text();
    EXPECT_NE(out.text().find("Message a b, thread"), std::string::npos) << text;
  }
}

// The requests carry no settings, so both kinds of change are off, and the wording of the refusal
// tells which command was reached. Rows without arguments get the same refusal, because the
// setting is checked before the arguments.
TEST_F(DispatcherTest, TheChangingCommandsReachTheirCommandsInAnyLetterCase) {
  const struct {
    const char* instruction;
    const char* text;
  } cases[] = {
      {"MARK-READ 1",
       "Refused: mark-read and mark-unread are off; a person turns on markRead in this member's "
       "settings. Nothing was changed."},
      {"mark-unread",
       "Refused: mark-read and mark-unread are off; a person turns on markRead in this member's "
       "settings. Nothing was changed."},
      {"Move Archive 1",
       "Refused: move and label are off; a person lists the folders and labels it may use in "
       "moveTo in this member's settings. Nothing was changed."},
      {"label",
       "Refused: move and label are off; a person lists the folders and labels it may use in "
       "moveTo in this member's settings. Nothing was changed."},
  };
  for (const auto& c : cases) {
    // The cases share one mailbox, so the calls of the previous case have to go first.
    box.calls.clear();
    EXPECT_EQ(run(c.instruction).text(), c.text) << c.instruction;
    EXPECT_EQ(box.calls, std::vector<std::string>{"close"}) << c.instruction;
  }
}

TEST_F(DispatcherTest, OnlyWatchInstructionsKeepTheRunQuiet) {
  // A watch alone never clears quiet here; any other word does, refused ones included.
  JsonIn r = imapRequest({"list", "watch"});
  auto out = runRequest(r, &box);
  EXPECT_FALSE(out.result().contains("quiet"));

  FakeProvider b2;
  auto refused = runRequest(imapRequest({"folders x"}), &b2);
  EXPECT_FALSE(refused.result().contains("quiet"));
}

TEST(Dispatcher, WatchLeavesQuietAloneAndEveryOtherWordClearsIt) {
  FakeProvider box;
  WatchStore store;
  Mailer m;
  m.box = &box;
  m.store = &store;
  // A do-nothing callback, so that a command which reports progress has something to call.
  m.progress = [](const std::string&) {};
  (void)doInstruction(m, Context{}, "watch");
  (void)doInstruction(m, Context{}, "WATCH extra");
  (void)doInstruction(m, Context{}, " \n ");  // no words at all
  // Must be read before the next instruction, which clears the flag. A watch that is refused for
  // an extra word still leaves it set, and so does a blank instruction.
  EXPECT_TRUE(m.quiet);
  (void)doInstruction(m, Context{}, "folders x");
  EXPECT_FALSE(m.quiet);
}

}  // namespace
}  // namespace mail
