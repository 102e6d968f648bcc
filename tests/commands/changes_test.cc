/*
 * Drives the commands that alter a mailbox (marking read or unread, moving and labelling) by
 * direct calls on a rig with a fake mailbox, a fake store and recorded events. Ids are parsed and
 * settings checked first, then subjects are looked up, a missing target folder is created, the
 * change is made, stored follows are updated and events go out. The tests read that order back
 * from box.calls, box.changes, progress and events, which pile up over a test, so some are cleared
 * between two steps.
 */
#include "changes.h"

#include <gtest/gtest.h>

#include "follows.h"
#include "mailer_rig.h"
#include "words.h"

namespace mail {
namespace {

// Marking is switched on, five targets are allowed and the id limit is 5; tests that need a
// refusal change these settings themselves. The second subject holds a line break, so events can
// be seen to fold it.
struct ChangesTest : ::testing::Test, testing::MailerRig {
  ChangesTest() {
    m.cfg.markRead = true;
    m.cfg.moveTo = {"Archive", "Straße", "Trash", "Clients/Acme", "Follow up"};
    m.cfg.maxResults = 5;
    box.subjectMap = IdMap{{"1", "Budget"}, {"2", "Plan\nB"}};
  }
  Result<std::string> move(std::vector<std::string> args) {
    return moveMessages(m, ctx(), "move", args);
  }
  Result<std::string> label(std::vector<std::string> args) {
    return moveMessages(m, ctx(), "label", args);
  }
  // Reduces the recorded changes to their operation names in the order made, so a test can tell
  // that a folder was created before the move and not after it.
  std::vector<std::string> changeOps() const {
    std::vector<std::string> ops;
    for (const auto& c : box.changes) ops.push_back(c.op);
    return ops;
  }
};

TEST_F(ChangesTest, IdsAreSplitAtCommasTakenOnceAndCounted) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ids;
    // Empty means success. A text that ends in a blank stands for that text followed by kHelpText,
    // which keeps the long help out of the table.
    const char* error;
  } cases[] = {
      {{"1,2", "3"}, {"1", "2", "3"}, ""},
      {{"1, 2,", " 1", ",2"}, {"1", "2"}, ""},
      {{"a@Inbox", "a@inbox"}, {"a@Inbox", "a@inbox"}, ""},
      {{","}, {}, "mark-read needs at least one message id. "},
      {{}, {}, "mark-read needs at least one message id. "},
      {{"1,2,3", "4,5,6"}, {}, "mark-read takes at most 5 ids at once (maxResults); nothing was changed."},
      {{"1,2,3", "4,5,1", "2"}, {"1", "2", "3", "4", "5"}, ""},
  };
  // The limit counts distinct ids: "1,2,3", "4,5,1" and "2" hold seven entries but five ids, so
  // they pass. Duplicates keep their first place, and case counts, so a@Inbox and a@inbox stay two
  // ids.
  for (const auto& c : cases) {
    auto got = parseIDs(m, c.args, "mark-read");
    if (*c.error == 0) {
      ASSERT_TRUE(got) << got.text();
      EXPECT_EQ(*got, c.ids);
    } else {
      ASSERT_FALSE(got);
      const std::string want = c.error;
      EXPECT_EQ(got.text(), want.back() == ' ' ? want + kHelpText : want);
    }
  }
}

// Ids are read only as far as the limit needs: a line of a million distinct ids is refused
// after maxResults + 1 of them.
TEST_F(ChangesTest, IdsPastTheLimitAreNotRead) {
  Words many;
  for (int i = 0; i < 1'000'000; ++i) many.push_back(std::to_string(i));
  // The third argument is the limit, and one id more than it is kept: 6 for a limit of 5. That
  // extra id is how the caller learns that there were too many.
  EXPECT_EQ(splitIDs(many, 0, 5).size(), 6u);
  // The second argument is the index of the first word to read. With no limit given, both words
  // left from there come back.
  EXPECT_EQ(splitIDs(many, 999'998), (std::vector<std::string>{"999998", "999999"}));
  auto got = parseIDs(m, many, "mark-read");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.text(), "mark-read takes at most 5 ids at once (maxResults); nothing was changed.");
}

TEST_F(ChangesTest, MarkingChangesReadStateAndPublishesEachId) {
  // The last argument is the read state to set, so false marks the messages unread.
  auto out = markRead(m, ctx(), {"1,2"}, false);
  ASSERT_TRUE(out) << out.text();
  EXPECT_EQ(*out, "Marked 2 messages unread: 1, 2.");
  EXPECT_EQ(progress, std::vector<std::string>{"mark-unread on 2 messages"});
  // The subjects are looked up before anything changes.
  EXPECT_EQ(box.calls, (std::vector<std::string>{"subjects", "setRead"}));
  ASSERT_EQ(box.changes.size(), 1u);
  EXPECT_EQ(box.changes[0].target, "unread");
  ASSERT_EQ(events.size(), 2u);
  // The subject reaches the event on one line: "Plan\nB" becomes "Plan B".
  EXPECT_EQ(mustJSON(events[1].second),
            "{\"action\":\"changed\",\"change\":\"unread\",\"id\":\"2\",\"mailbox\":"
            "\"Me@Example.com\",\"subject\":\"Plan B\"}");
  EXPECT_EQ(*markRead(m, ctx(), {"1"}, true), "Marked 1 messages read: 1.");
}

TEST_F(ChangesTest, MarkingIsRefusedWhenOffAndFailsWithoutEvents) {
  m.cfg.markRead = false;
  EXPECT_EQ(markRead(m, ctx(), {"1"}, false).text(),
            "Refused: mark-read and mark-unread are off; a person turns on markRead in this "
            "member's settings. Nothing was changed.");
  EXPECT_TRUE(box.calls.empty());
  m.cfg.markRead = true;
  // The provider fails the call as a whole, so no event goes out for message 1 either, although
  // the error names only message 2.
  box.failures["setRead"] = "No message 2 in this mailbox.";
  EXPECT_EQ(markRead(m, ctx(), {"1", "2"}, true).text(), "No message 2 in this mailbox.");
  EXPECT_TRUE(events.empty());
}

// The first row has neither targets nor arguments and still reports that moving is off, so the
// setting is checked before the number of arguments. Since box.calls stays empty over the whole
// table, a refused command costs no server request.
TEST_F(ChangesTest, RefusalsComeBeforeTheMailboxIsAsked) {
  const struct {
    const char* word;
    std::vector<std::string> moveTo;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"move", {}, {},
       "Refused: move and label are off; a person lists the folders and labels it may use in "
       "moveTo in this member's settings. Nothing was changed."},
      {"label", {}, {"Archive", "1"},
       "Refused: move and label are off; a person lists the folders and labels it may use in "
       "moveTo in this member's settings. Nothing was changed."},
      {"move", {"Archive"}, {"Archive"}, "move takes a folder and then message ids: `move <folder> <ids>`."},
      {"label", {"Archive"}, {}, "label takes a label and then message ids: `label <label> <ids>`."},
      {"move", {"Archive"}, {"Inbox", "1"}, "Refused: Inbox is not on moveTo; nothing was changed."},
      {"move", {"Archive"}, {"Archive", ","}, "move needs at least one message id. "},
      {"move", {"Archive"}, {"Archive", "1,2,3,4,5,6"},
       "move takes at most 5 ids at once (maxResults); nothing was changed."},
  };
  for (const auto& c : cases) {
    m.cfg.moveTo = c.moveTo;
    auto got = moveMessages(m, ctx(), c.word, c.args);
    const std::string want = c.error;
    EXPECT_EQ(got.text(), want.back() == ' ' ? want + kHelpText : want) << c.word;
  }
  EXPECT_TRUE(box.calls.empty());
}

TEST_F(ChangesTest, AMoveShowsNewIdsAndCarriesFollows) {
  // The target exists already, which is why the test ends with a single "move" and no
  // "createFolder".
  box.folderList.folders.push_back({"Archive", "archive"});
  // Only message 1 has a new id, so the reply adds "(now ...)" to it and lists message 2 plainly.
  box.movedTo = {{"1", "8@Archive"}};
  FollowDoc followed;
  followed.provider = "IMAP";
  followed.account = "me@example.com";
  followed.id = "1";
  store.follows["follow-1"] = followed;
  auto out = move({"ARCHIVE", "1,2"});
  ASSERT_TRUE(out) << out.text();
  EXPECT_EQ(*out, "Moved 2 messages to ARCHIVE: 1 (now 8@Archive), 2.");
  EXPECT_EQ(box.changes.back().target, "ARCHIVE");  // as the member wrote it
  EXPECT_EQ(store.follows.at("follow-1").id, "8@Archive");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["id"], "8@Archive");
  EXPECT_EQ(events[0].second["subject"], "Budget");  // looked up under the old id
  EXPECT_EQ(events[0].second["change"], "moved");
  EXPECT_EQ(changeOps(), std::vector<std::string>{"move"});
}

// A move can fail after part of it was done. The mailbox then still reports the new id of message
// 1, and the follow must take it over, or it would keep pointing at an id that no longer names the
// message. The caller sees the error, and no events are published.
TEST_F(ChangesTest, AFailedMoveStillCarriesTheFollowsOfWhatMoved) {
  box.folderList.folders.push_back({"Archive", ""});
  box.movedTo = {{"1", "8@Archive"}};
  box.failures["move"] = "The IMAP server refused to move the messages to \"Archive\".";
  FollowDoc followed;
  followed.provider = "IMAP";
  followed.account = "me@example.com";
  followed.id = "1";
  store.follows["follow-1"] = followed;
  EXPECT_EQ(move({"Archive", "1", "2"}).text(),
            "The IMAP server refused to move the messages to \"Archive\".");
  EXPECT_EQ(store.follows.at("follow-1").id, "8@Archive");
  EXPECT_TRUE(events.empty());
}

TEST_F(ChangesTest, AMissingTargetIsCreatedInTheCaseThePersonWrote) {
  // ß folds to ss, so STRASSE matches the allowed Straße. Lowering the letters alone would give
  // strasse and straße, which differ. The folder is created in the spelling of moveTo, not in that
  // of the command.
  auto out = move({"STRASSE", "1"});
  ASSERT_TRUE(out) << out.text();
  EXPECT_EQ(*out, "Created folder Straße; moved 1 messages: 1.");
  EXPECT_EQ(progress.front(), "creating \"Straße\"");
  EXPECT_EQ(changeOps(), (std::vector<std::string>{"createFolder", "move"}));
  EXPECT_EQ(box.changes[0].target, "Straße");
}

TEST_F(ChangesTest, SpecialUseAndNestedTargetsAreNeverCreated) {
  // The allowed entry is Trash, a special-use name. The move goes straight to the mailbox with the
  // word as typed, and no createFolder comes before it.
  auto trash = move({"trash", "1"});
  ASSERT_TRUE(trash) << trash.text();
  EXPECT_EQ(*trash, "Moved 1 messages to trash: 1.");
  EXPECT_EQ(changeOps(), std::vector<std::string>{"move"});
  EXPECT_EQ(move({"Clients/Acme", "1"}).text(),
            "Refused: Mailer creates only top-level folders, so a person creates the nested "
            "folder \"Clients/Acme\" in their mail app; nothing was changed.");
  // Still the one move from the trash step, so the nested target was refused before anything
  // changed.
  EXPECT_EQ(changeOps(), std::vector<std::string>{"move"});
  // If the lookup of the folder fails, its error is the reply; the failure is not taken to mean
  // that the folder is missing.
  box.failures["hasFolder"] = "Could not reach the server.";
  EXPECT_EQ(move({"Archive", "1"}).text(), "Could not reach the server.");
}

TEST_F(ChangesTest, LabelsNeedAFolderOnlyWhereTheBackEndSaysSo) {
  // This back end needs no folder for a label, so the reply repeats the member's spelling, "follow
  // UP". Below, where the folder has to be created, the reply uses the spelling from moveTo,
  // "Follow up".
  auto out = label({"follow UP", "1", "2"});
  ASSERT_TRUE(out) << out.text();
  EXPECT_EQ(*out, "Labelled 2 messages follow UP: 1, 2.");
  EXPECT_EQ(changeOps(), std::vector<std::string>{"label"});
  EXPECT_EQ(progress, std::vector<std::string>{"labelling 2 messages"});
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["change"], "labelled");

  // Drops the label made above, so that the next changeOps shows the second command alone.
  box.changes.clear();
  box.labelsNeedFolders = true;
  auto created = label({"follow UP", "1"});
  ASSERT_TRUE(created) << created.text();
  EXPECT_EQ(*created, "Created label Follow up; labelled 1 messages: 1.");
  EXPECT_EQ(changeOps(), (std::vector<std::string>{"createFolder", "label"}));
  box.failures["label"] = "The IMAP server refused to label the messages.";
  // Events from the two successful commands are still recorded; without this the last check would
  // fail on them.
  events.clear();
  EXPECT_EQ(label({"Archive", "1"}).text(), "The IMAP server refused to label the messages.");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace mail
