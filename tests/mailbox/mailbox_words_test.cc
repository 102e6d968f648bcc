// The sentences the back ends share and the parts a failure is worded from.
#include <gtest/gtest.h>

#include <string>

#include "mailbox_words.h"

namespace mail {
namespace {

// A fault's text is built in a fixed order: the cause, then "; try again later" if the flag is
// true, then each leaving() clause after a semicolon, one full stop, and last the followedBy()
// sentences, a space before each. Causes and clauses are therefore given without a full stop,
// while followedBy() text brings its own. Empty additions leave no stray separator.
TEST(Fault, IsWordedOnceFromItsParts) {
  struct Case {
    const char* name;
    Fault fault;
    std::string expected;
  };
  const Fault refused{"The IMAP server refused to save the draft: over quota", false, {}, {}};
  const Fault broken{"The IMAP connection failed while trying to move the messages", true, {}, {}};
  // Rows that add something start from a copy, Fault(refused) or Fault(broken), so no row's
  // additions show up in another's text.
  const Case cases[] = {
      {"a cause alone", refused, "The IMAP server refused to save the draft: over quota."},
      {"worth trying again", broken,
       "The IMAP connection failed while trying to move the messages; try again later."},
      {"what it left", Fault(broken).leaving("nothing was sent"),
       "The IMAP connection failed while trying to move the messages; try again later; nothing "
       "was sent."},
      {"what it left, said twice in order",
       Fault(refused).leaving("nothing was sent").leaving("these messages were changed: a"),
       "The IMAP server refused to save the draft: over quota; nothing was sent; these messages "
       "were changed: a."},
      {"sentences after it", Fault(refused).followedBy("Nothing was changed."),
       "The IMAP server refused to save the draft: over quota. Nothing was changed."},
      {"all of them",
       Fault(broken).leaving("nothing was sent").followedBy("A.").followedBy("B."),
       "The IMAP connection failed while trying to move the messages; try again later; nothing "
       "was sent. A. B."},
      {"nothing to add", Fault(refused).leaving("").followedBy(""),
       "The IMAP server refused to save the draft: over quota."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fault.failure().text, c.expected) << c.name;
}

TEST(MailboxWords, TheSharedSentences) {
  EXPECT_EQ(noMessage("INBOX/7").text, "No message INBOX/7 in this mailbox.");
  // Unlike noMessage, messageMissing gives a fault that can still take clauses before failure()
  // words it.
  EXPECT_EQ(messageMissing("m1").leaving("nothing was sent").failure().text,
            "No message m1 in this mailbox; nothing was sent.");
  // A folder name is quoted and escaped: inner quotes get a backslash, and a line break becomes
  // the two characters \n, which keeps the sentence on one line.
  EXPECT_EQ(noFolder("Old \"stuff\"").text, "No folder \"Old \\\"stuff\\\"\" in this mailbox.");
  EXPECT_EQ(noFolder("x\ny", "label").text, "No label \"x\\ny\" in this mailbox.");
  EXPECT_EQ(foreignPositionNote("Microsoft Graph"),
            "The stored position was not Microsoft Graph's; the watch starts again from now.");
  EXPECT_EQ(lostPositionNote("Gmail no longer has the history from the stored position"),
            "Gmail no longer has the history from the stored position; the watch starts again "
            "from now, and mail that arrived meanwhile is not listed.");
}

// A lookup ends in one of three ways: a value, which required() hands on; an empty optional, which
// becomes the noFolder sentence; or a failure, whose own text is kept.
TEST(MailboxWords, ALookupIsRequiredOnlyWhereTheCallerSaysSo) {
  EXPECT_EQ(*required(Lookup<std::string>(std::optional<std::string>("AAMk=")), "Projects"),
            "AAMk=");
  auto none = required(Lookup<std::string>(std::optional<std::string>()), "Projects", "label");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.text(), "No label \"Projects\" in this mailbox.");
  // A mailbox that could not be asked is not a missing folder.
  auto failed = required(Lookup<std::string>(Failure{"Gmail could not be reached."}), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.text(), "Gmail could not be reached.");
}

TEST(MailboxWords, RoleWordsReadInAnyCaseAndServiceNamesExactly) {
  // Both functions search the first column and return the second. The upper-case SPAM row tells
  // them apart: roleWordFor lowers the asked word before comparing, so it cannot match that row,
  // while roleNamed compares exactly and finds it.
  constexpr RoleWord table[] = {{"sent", "SENT"}, {"all mail", "\\All"}, {"SPAM", "junk"}};
  EXPECT_STREQ(roleWordFor(table, "Sent"), "SENT");
  EXPECT_STREQ(roleWordFor(table, "ALL MAIL"), "\\All");
  // Only case is forgiven: the trailing space is not trimmed, so nothing matches.
  EXPECT_EQ(roleWordFor(table, "sent "), nullptr);
  EXPECT_EQ(roleWordFor(table, "SPAM"), nullptr);  // the member's words are lower case
  EXPECT_STREQ(roleNamed(table, "SPAM"), "junk");
  EXPECT_EQ(roleNamed(table, "Spam"), nullptr);
}

TEST(MailboxWords, AWatchStartsAgainWithoutLookBackAndWithItsNote) {
  // Folder and limit (30) survive a restart; the unread filter and the 7 of look-back are dropped.
  const WatchSpec spec{"Clients", true, 7, 30};
  const WatchSpec fresh = restartSpec(spec);
  EXPECT_EQ(fresh.folder, "Clients");
  EXPECT_FALSE(fresh.unreadOnly);
  EXPECT_EQ(fresh.lookback, 0);
  EXPECT_EQ(fresh.max, 30);

  WatchStep started;
  started.position.IMAP = ImapPosition{9, 41};
  started.messages.push_back(Summary{});  // never listed by a restart
  auto step = restartedWatch(started, "why");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->position.IMAP->LastUID, 41u);
  EXPECT_TRUE(step->messages.empty());
  EXPECT_EQ(step->note, "why");
  // A failed start passes through unchanged, without the note.
  EXPECT_EQ(restartedWatch(Failure{"down."}, "why").text(), "down.");
}

}  // namespace
}  // namespace mail
