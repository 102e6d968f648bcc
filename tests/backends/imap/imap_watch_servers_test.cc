// Watching folders and looking for replies in Sent, against each real server of the table
// (server_rows.h). Each test signs in as a user of its own (box-watch-<test>-<row>-<pid>); every
// check goes through a fresh back end, as one run of the program does it.
#include <gtest/gtest.h>
#include <unistd.h>


#include "imap_box.h"
#include "server_env.h"
#include "server_rows.h"

namespace mail {
namespace {

const ServerEnv* env() { return testServers(); }

// Both are in seconds, to be added to Unix times.
constexpr long kHour = 3600;
constexpr long kDay = 86400;

// A message with one text/plain part; a Date header only when `date` is set.
std::string message(const std::string& subject, const std::string& extraHeaders = "",
                    const Time& date = Time{}) {
  return "From: Sender <sender@example.com>\r\nTo: box@example.com\r\nSubject: " + subject +
         "\r\n" + (date.set ? "Date: " + rfc5322(date) + "\r\n" : "") + "Message-ID: <" + subject +
         "@example.com>\r\n" + extraHeaders +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject +
         ".\r\n";
}

std::vector<std::string> subjectsOf(const WatchStep& step) {
  std::vector<std::string> out;
  for (const auto& m : step.messages) out.push_back(m.Subject);
  return out;
}

std::vector<std::string> idsOf(const WatchStep& step) {
  std::vector<std::string> out;
  for (const auto& m : step.messages) out.push_back(m.ID);
  return out;
}

class ImapWatchTest : public ServerRowTest {
 protected:
  ImapWatchTest() : ServerRowTest("box-watch-") {}

  ImapGrant grant() const {
    return ImapGrant{"box@example.com", user, env()->boxPassword,
                     Endpoint{env()->host, inst->imapsPort, "TLS"}, {}, env()->caFile};
  }

  // One check as a run makes it: a back end of its own, closed after.
  WatchStep start(const WatchSpec& spec) {
    // The result is checked only after the box is closed. EXPECT_TRUE is used because the ASSERT
    // macros need a void function; a failure returns an empty step, which the callers' checks of
    // position.IMAP then catch.
    ImapBox box(grant());
    auto step = box.watchStart(Context{}, spec);
    box.close();
    EXPECT_TRUE(step) << step.text();
    return step ? *step : WatchStep{};
  }
  // The position is only read, so a test can check twice from the same one, before and after new
  // mail arrives.
  WatchStep next(const WatchSpec& spec, const Position& pos) {
    ImapBox box(grant());
    auto step = box.watchNext(Context{}, spec, pos);
    box.close();
    EXPECT_TRUE(step) << step.text();
    return step ? *step : WatchStep{};
  }

  // Takes \Seen off one message of the inbox, as the member's mail app would.
  void markUnread(std::uint32_t uid) {
    // A failed ASSERT leaves this helper only, not the test that called it. The false passed to
    // uidStore makes it remove the flag instead of adding it.
    auto app = session();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->select("INBOX"));
    ASSERT_TRUE(app->uidStore(ImapUidSet::of({uid}), false, {"\\Seen"}));
    app->close();
  }
};

INSTANTIATE_TEST_SUITE_P(Servers, ImapWatchTest, ::testing::ValuesIn(imapServerNames()),
                         serverRowName);

TEST_P(ImapWatchTest, AStartTakesThePositionAndListsTheLookBackPeriod) {
  // The messages get UIDs 1 to 5 in the order they are added. They have no Date header, so only
  // the time given to add() can place them inside or outside the look-back period.
  const long t = timeOf(localNow()).unix;
  add("INBOX", message("old-unread"), false, t - 10 * kDay);
  add("INBOX", message("old-read"), true, t - 10 * kDay);
  add("INBOX", message("recent-read"), true, t - 2 * kDay);
  add("INBOX", message("recent-unread"), false, t - 2 * kDay);
  add("INBOX", message("today-unread"));
  struct Case {
    int lookback;
    bool unreadOnly;
    int max;
    std::vector<std::string> subjects;  // the newest max of the period, oldest first
  };
  // A look-back of zero or less lists nothing, yet the position must still stand at UID 5. When
  // the period holds more than max, the newest are kept: five days back there are three messages,
  // and a max of 2 drops "recent-read".
  const Case cases[] = {
      {0, true, 20, {}},
      {-3, false, 20, {}},
      {5, true, 20, {"recent-unread", "today-unread"}},
      {5, false, 20, {"recent-read", "recent-unread", "today-unread"}},
      {5, false, 2, {"recent-unread", "today-unread"}},
      {30, true, 20, {"old-unread", "recent-unread", "today-unread"}},
      {30, false, 1, {"today-unread"}},
  };
  std::uint32_t validity = 0;
  for (const auto& c : cases) {
    const std::string name = "lookback " + std::to_string(c.lookback) + ", max " +
                             std::to_string(c.max) + (c.unreadOnly ? ", unread" : "");
    const WatchStep step = start(WatchSpec{"inbox", c.unreadOnly, c.lookback, c.max});
    ASSERT_TRUE(step.position.IMAP) << name;
    EXPECT_EQ(step.position.IMAP->LastUID, 5u) << name;
    EXPECT_NE(step.position.IMAP->UIDValidity, 0u) << name;
    // Zero means no earlier round has stored a value. From the second round on, each start has to
    // report the same UIDVALIDITY, since the folder has not changed.
    if (validity) {
      EXPECT_EQ(step.position.IMAP->UIDValidity, validity) << name;
    }
    validity = step.position.IMAP->UIDValidity;
    EXPECT_EQ(subjectsOf(step), c.subjects) << name;
    EXPECT_EQ(step.note, "") << name;
  }
  // Listing the look-back period read nothing.
  const WatchStep again = start(WatchSpec{"", true, 30, 20});
  EXPECT_EQ(subjectsOf(again),
            (std::vector<std::string>{"old-unread", "recent-unread", "today-unread"}));
}

TEST_P(ImapWatchTest, NewMailIsListedOldestFirstAndNothingNewKeepsThePosition) {
  struct Case {
    std::string folder, asked;  // the folder on the server, and as the watch names it
    std::string idSuffix;
  };
  // Inbox IDs are bare UIDs, while those of another folder carry "@" and its percent-encoded name,
  // so UID 2 ends in "@" and the encoded form of "Projekte Ä". The watch names the folder in lower
  // case, including the umlaut, and must still find it.
  const Case cases[] = {{"INBOX", "", ""},
                        {f("Projekte Ä"), "projekte ä", "@" + f("Projekte%20%C3%84")}};
  for (const auto& c : cases) {
    add(c.folder, message("before" + c.idSuffix));
    const WatchSpec spec{c.asked, false, 0, 20};
    const WatchStep first = start(spec);
    ASSERT_TRUE(first.position.IMAP) << c.folder;
    EXPECT_EQ(first.position.IMAP->LastUID, 1u) << c.folder;

    const WatchStep quiet = next(spec, first.position);
    ASSERT_TRUE(quiet.position.IMAP) << c.folder;
    EXPECT_EQ(quiet.position.IMAP->UIDValidity, first.position.IMAP->UIDValidity) << c.folder;
    EXPECT_EQ(quiet.position.IMAP->LastUID, 1u) << c.folder;
    EXPECT_TRUE(quiet.messages.empty()) << c.folder;
    EXPECT_EQ(quiet.note, "") << c.folder;

    // These become UIDs 2, 3 and 4 after "before". The second is stored as read and is still
    // expected, because this watch is not limited to unread mail.
    add(c.folder, message("one"));
    add(c.folder, message("two"), true);
    add(c.folder, message("three"));
    const WatchStep fresh = next(spec, first.position);
    ASSERT_TRUE(fresh.position.IMAP) << c.folder;
    EXPECT_EQ(fresh.position.IMAP->LastUID, 4u) << c.folder;
    EXPECT_EQ(fresh.note, "") << c.folder;
    EXPECT_EQ(subjectsOf(fresh), (std::vector<std::string>{"one", "two", "three"})) << c.folder;
    EXPECT_EQ(idsOf(fresh),
              (std::vector<std::string>{"2" + c.idSuffix, "3" + c.idSuffix, "4" + c.idSuffix}))
        << c.folder;
    // Stops here if the count is wrong, since the checks below index into the list.
    ASSERT_EQ(fresh.messages.size(), 3u) << c.folder;
    EXPECT_TRUE(fresh.messages[0].Unread);
    EXPECT_FALSE(fresh.messages[1].Unread);
    EXPECT_EQ(fresh.messages[2].Snippet, "About three.");
    // With no reply headers, the thread is the message's own ID without its angle brackets.
    EXPECT_EQ(fresh.messages[2].Thread, "three@example.com");

    const WatchStep after = next(spec, fresh.position);
    ASSERT_TRUE(after.position.IMAP) << c.folder;
    EXPECT_EQ(after.position.IMAP->LastUID, 4u) << c.folder;
    EXPECT_TRUE(after.messages.empty()) << c.folder;
  }
}

TEST_P(ImapWatchTest, NewMailBeyondMaxIsLeftForTheNextCheck) {
  add("INBOX", message("seed"));
  const WatchSpec spec{"", false, 0, 20};
  Position pos = start(spec).position;
  for (int i = 1; i <= 50; ++i) add("INBOX", message("new-" + std::to_string(i)));
  struct Round {
    int first, last;  // the UIDs listed
  };
  // With a max of 20, the 50 new messages come as 20, 20 and 10. Unlike a start, which keeps the
  // newest, a check takes the oldest first and moves the position only to the last UID it listed.
  // A jump straight to 51 in the first round would lose the other 30.
  for (const Round r : {Round{2, 21}, Round{22, 41}, Round{42, 51}}) {
    const WatchStep step = next(spec, pos);
    ASSERT_TRUE(step.position.IMAP);
    std::vector<std::string> want;
    for (int uid = r.first; uid <= r.last; ++uid) want.push_back(std::to_string(uid));
    EXPECT_EQ(idsOf(step), want);
    EXPECT_EQ(step.position.IMAP->LastUID, static_cast<std::uint32_t>(r.last));
    pos = step.position;
  }
  const WatchStep done = next(spec, pos);
  EXPECT_TRUE(done.messages.empty());
  ASSERT_TRUE(done.position.IMAP);
  EXPECT_EQ(done.position.IMAP->LastUID, 51u);
}

TEST_P(ImapWatchTest, MailReadWhenTheWatchSawItIsPassedOverForGood) {
  add("INBOX", message("seed"));
  const WatchSpec spec{"", true, 0, 20};
  const Position from = start(spec).position;
  // These get UIDs 2, 3 and 4. UID 3 is read and not listed, but the position moves past it to 4.
  add("INBOX", message("unread-a"));
  add("INBOX", message("read-b"), true);
  add("INBOX", message("unread-c"));
  const WatchStep step = next(spec, from);
  EXPECT_EQ(subjectsOf(step), (std::vector<std::string>{"unread-a", "unread-c"}));
  ASSERT_TRUE(step.position.IMAP);
  EXPECT_EQ(step.position.IMAP->LastUID, 4u);

  // The member marks it unread again in the mail app: the server sees it unread, but the
  // watch has passed it.
  markUnread(3);
  // Proves that the flag really changed before the watch is asked again. Four unread messages also
  // show that the watch marked none of those it listed as read.
  ImapBox box(grant());
  Query unread;
  unread.Unread = true;
  auto listing = box.list(Context{}, unread);
  ASSERT_TRUE(listing) << listing.text();
  EXPECT_EQ(listing->messages.size(), 4u);
  box.close();

  const WatchStep later = next(spec, step.position);
  EXPECT_TRUE(later.messages.empty());
  ASSERT_TRUE(later.position.IMAP);
  EXPECT_EQ(later.position.IMAP->LastUID, 4u);
}

TEST_P(ImapWatchTest, AFolderRenumberedByTheServerStartsAgainWithANote) {
  const std::string watched = f("Watched");
  add(watched, message("first"));
  add(watched, message("second"));
  const WatchSpec spec{"watched", true, 0, 20};
  const Position old = start(spec).position;
  ASSERT_TRUE(old.IMAP);
  ASSERT_EQ(old.IMAP->LastUID, 2u);

  // Removed and made again: the server gives the new folder a new UIDVALIDITY.
  ASSERT_EQ(deleteFolder(*env(), *inst, user, watched), "");
  // The new folder counts from 1 again, so these are UIDs 1 to 3. Judged by the old LastUID of 2
  // alone, only "meanwhile-3" would look new and the other two would vanish silently; the changed
  // UIDVALIDITY is what reveals that the old number means nothing here.
  add(watched, message("meanwhile-1"));
  add(watched, message("meanwhile-2"));
  add(watched, message("meanwhile-3"));
  const WatchStep step = next(spec, old);
  EXPECT_EQ(step.note, "The folder " + watched + " was renumbered by the server (its UIDVALIDITY "
                       "changed); the watch starts again from now, and mail that arrived "
                       "meanwhile is not listed.");
  EXPECT_TRUE(step.messages.empty());
  ASSERT_TRUE(step.position.IMAP);
  EXPECT_NE(step.position.IMAP->UIDValidity, old.IMAP->UIDValidity);
  EXPECT_EQ(step.position.IMAP->LastUID, 3u);

  // This is UID 4, one past the new position, and shows that the watch works normally after the
  // restart.
  add(watched, message("after"));
  const WatchStep after = next(spec, step.position);
  EXPECT_EQ(after.note, "");
  EXPECT_EQ(subjectsOf(after), std::vector<std::string>{"after"});
}

TEST_P(ImapWatchTest, APositionOfAnotherBackEndStartsAgainWithANote) {
  add("INBOX", message("one"));
  add("INBOX", message("two"));
  // Only the Gmail side of the position is filled. The new position must hold an IMAP part and no
  // longer carry the Gmail one.
  Position gmail;
  gmail.Gmail = GmailPosition{"4711", {}, {}};
  const WatchStep step = next(WatchSpec{"", true, 7, 20}, gmail);
  EXPECT_EQ(step.note, "The stored position was not IMAP's; the watch starts again from now.");
  EXPECT_TRUE(step.messages.empty());  // no look-back on a new start
  ASSERT_TRUE(step.position.IMAP);
  EXPECT_EQ(step.position.IMAP->LastUID, 2u);
  EXPECT_FALSE(step.position.Gmail);
}

TEST_P(ImapWatchTest, AWatchedFolderThatIsNotThereFails) {
  // Calls the box directly because start() would record the expected failure as a test failure.
  ImapBox box(grant());
  auto step = box.watchStart(Context{}, WatchSpec{"Nowhere", true, 0, 20});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.text(), "No folder \"Nowhere\" in this mailbox.");
  box.close();
}

// Replies in Sent to originals that arrived at t0: which one counts, and through which header.
TEST_P(ImapWatchTest, TheEarliestReplyAfterTheOriginalArrivedIsFound) {
  // A fixed time, so that each Date header and expected Sent value can be computed from it. The
  // last argument of add() is the time the message is stored under, kept apart from its Date
  // header where a case needs to tell the two apart.
  const long t0 = 1765000000;
  const auto at = [&](long offset) { return Time::fromUnix(t0 + offset); };
  const auto inReplyTo = [](const std::string& id) { return "In-Reply-To: " + id + "\r\n"; };
  const auto references = [](const std::string& ids) { return "References: " + ids + "\r\n"; };
  // UIDs 1 to 12 in Sent, in this order.
  add(f("Sent"), message("a-later", inReplyTo("<a@x>"), at(2 * kHour)), true, t0 + 2 * kHour);
  add(f("Sent"), message("a-earliest", inReplyTo("<a@x>"), at(kHour)), true, t0 + kHour);
  add(f("Sent"), message("a-before", inReplyTo("<a@x>"), at(-kHour)), true, t0 - kHour);
  // Stored at t0 but dated an hour later: it counts as a reply, with its Date as the time sent, so
  // the header goes before the stored time.
  add(f("Sent"), message("b-references", references("<z@x> <b@x>"), at(kHour)), true, t0);
  // Dated exactly at the arrival, which is not after it. Its stored time a day later must not
  // rescue it, and <c@x> ends up without a reply.
  add(f("Sent"), message("c-at-arrival", inReplyTo("<c@x>"), at(0)), true, t0 + kDay);
  add(f("Sent"), message("c-references-before", references("<c@x>"), at(-60)), true, t0 + kDay);
  // The earlier match is only through References, the next one through In-Reply-To two hours
  // later. The expected answer is the later one, UID 8, so the header ranks above the time.
  add(f("Sent"), message("e-references", references("<e@x>"), at(kHour)), true, t0 + kHour);
  add(f("Sent"), message("e-in-reply-to", inReplyTo("<e@x>"), at(3 * kHour)), true, t0);
  // Without a Date header the stored time stands in, here t0 plus five hours.
  add(f("Sent"), message("f-no-date", inReplyTo("<f@x>")), true, t0 + 5 * kHour);
  // The server's search matches without regard to case: the earlier reply names another message.
  add(f("Sent"), message("twin-lower", inReplyTo("<casetwin@x>"), at(kHour)), true, t0 + kHour);
  add(f("Sent"), message("twin-exact", inReplyTo("<CaseTwin@x>"), at(2 * kHour)), true,
      t0 + 2 * kHour);
  // Differs from the ID asked for, <ONLY@x>, in case alone, so the expected answer is no reply at
  // all.
  add(f("Sent"), message("twin-only-lower", references("<only@x> <lonely@x>"), at(kHour)), true,
      t0 + kHour);
  struct Case {
    std::string messageId;
    std::string id, subject;  // id empty: no reply
    long sent;
  };
  const Case cases[] = {
      {"<a@x>", "2@" + f("Sent"), "a-earliest", t0 + kHour},
      {"  <b@x> (the first token counts) <a@x>", "4@" + f("Sent"), "b-references", t0 + kHour},
      {"<c@x>", "", "", 0},
      {"<d@x>", "", "", 0},
      {"<e@x>", "8@" + f("Sent"), "e-in-reply-to", t0 + 3 * kHour},
      {"<f@x>", "9@" + f("Sent"), "f-no-date", t0 + 5 * kHour},
      {"<CaseTwin@x>", "11@" + f("Sent"), "twin-exact", t0 + 2 * kHour},
      {"<ONLY@x>", "", "", 0},
  };
  ImapBox box(grant());
  for (const auto& c : cases) {
    // The outer result says whether the search worked, the inner one whether a reply was found.
    // Finding none is a success with nothing in it.
    auto reply = box.replied(Context{}, Original{c.messageId, "", at(0)});
    ASSERT_TRUE(reply) << c.messageId << ": " << reply.text();
    if (c.id.empty()) {
      EXPECT_FALSE(*reply) << c.messageId << ": " << (*reply ? (*reply)->Subject : "");
      continue;
    }
    ASSERT_TRUE(*reply) << c.messageId;
    EXPECT_EQ((*reply)->ID, c.id) << c.messageId;
    EXPECT_EQ((*reply)->Subject, c.subject) << c.messageId;
    EXPECT_EQ((*reply)->Sent.unix, c.sent) << c.messageId;
  }
  box.close();
}

}  // namespace
}  // namespace mail
