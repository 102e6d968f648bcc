// Runs that follow each other, as the host runs them, against each real server of the table
// (server_rows.h): the built program is started once per request, and a host simulator hands
// each run the documents the earlier runs stored. Mail arrives between runs, as delivery would
// put it there. Each test has a user of its own (box-<test>-<row>-<pid>).
#include <gtest/gtest.h>
#include <unistd.h>

#include "host_request.h"
#include "host_sim.h"
#include "imap_client.h"
#include "server_env.h"
#include "server_rows.h"
#include "timeutil.h"

namespace mail {
namespace {

using testing::HostSim;
using testing::PluginRun;

const ServerEnv* env() { return testServers(); }

std::string message(const std::string& subject, const std::string& extraHeaders = "",
                    const std::string& date = "Mon, 14 Dec 2026 10:00:00 +0000") {
  return "From: Partner <partner@partner.org>\r\nTo: box@example.com\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + subject + "@partner.org>\r\n" +
         extraHeaders + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         "About " + subject + ".\r\n";
}

bool quiet(const PluginRun& r) { return r.result().value("quiet", false); }

class WatchRuns : public ServerRowTest {
 protected:
  void SetUp() override {
    ServerRowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::ImapConnection c;
    c.account = "box@example.com";
    c.username = user;
    c.password = env()->boxPassword;
    c.host = "127.0.0.1";
    c.port = inst->imapsPort;
    host = std::make_unique<HostSim>(MAIL_PLUGIN_BINARY, testing::connectionJson(c));
  }

  // Deletes and expunges the inbox message with that subject, as another mail app would.
  void removeMessage(const std::string& subject) {
    auto app = session();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->select("INBOX"));
    auto found = app->uidSearch({ImapSearchKey::subject(subject)});
    ASSERT_TRUE(found) << found.error().dump();
    ASSERT_EQ(found->size(), 1u) << "no message " << subject;
    const ImapUidSet uids = ImapUidSet::of(*found);
    ASSERT_TRUE(app->uidStore(uids, true, {"\\Deleted"}));
    ASSERT_TRUE(app->uidExpunge(uids));
    app->close();
  }

  PluginRun watch() {
    PluginRun r = host->run({"watch"});
    EXPECT_EQ(r.status, 0) << r.text() << r.err;
    return r;
  }
  static std::string has(const PluginRun& r, const std::string& part) {
    return r.text().find(part) != std::string::npos ? "" : "missing: " + part + "\nin: " + r.text();
  }

  std::unique_ptr<HostSim> host;
};

INSTANTIATE_TEST_SUITE_P(Servers, WatchRuns, ::testing::ValuesIn(imapServerNames()),
                         serverRowName);

TEST_P(WatchRuns, NewMailIsListedUntilAcknowledgedOrListedFourTimes) {
  add("INBOX", message("Before"));
  PluginRun first = watch();
  EXPECT_EQ(first.text(),
            "The watch on INBOX starts now: mail already there is not listed, and mail arriving "
            "from now on is listed by the next checks.\nNo new mail in INBOX.");
  EXPECT_FALSE(quiet(first));
  EXPECT_TRUE(HostSim::events(first, "received").empty());
  ASSERT_EQ(host->watch.size(), 1u);

  EXPECT_EQ(watch().text(), "No new mail in INBOX.");

  add("INBOX", message("First"));
  add("INBOX", message("Second"));
  PluginRun second = watch();
  EXPECT_TRUE(quiet(second)) << second.text();
  auto received = HostSim::events(second, "received");
  ASSERT_EQ(received.size(), 1u) << second.text();
  EXPECT_EQ(received[0]["ids"], "2, 3");
  EXPECT_EQ(received[0]["folder"], "INBOX");
  EXPECT_EQ(received[0]["mailbox"], "box@example.com");
  EXPECT_EQ(received[0]["messages"][0]["subject"], "First");
  EXPECT_EQ(received[0]["messages"][0]["snippet"], "About First.");
  EXPECT_EQ(has(second, "2 new and 0 listed again in INBOX: one plugin.mail-plugin.received "
                        "event lists 2 of them."), "");
  EXPECT_EQ(has(second, "2 | thread First@partner.org | Mon, 14 Dec 2026 10:00:00 +0000 | from "
                        "Partner <partner@partner.org> | subject First | listed 1 of 4"), "");

  // The member may reply to what the watch listed: it counts as shown.
  EXPECT_EQ(host->run({"ack 2"}).text(), "Acknowledged 1: 2. They are not listed again.");
  for (int listing = 2; listing <= 4; ++listing) {
    PluginRun again = watch();
    received = HostSim::events(again, "received");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ids"], "3");
    EXPECT_EQ(received[0]["messages"][0]["listed"], listing);
  }
  PluginRun fifth = watch();
  EXPECT_TRUE(HostSim::events(fifth, "received").empty());
  EXPECT_EQ(has(fifth, "Not acknowledged after 4 listings, and no longer listed:"), "");
  EXPECT_EQ(has(fifth, "3 | from Partner <partner@partner.org> | subject Second"), "");
  EXPECT_FALSE(quiet(fifth));
  EXPECT_EQ(host->run({"ack 3"}).text(),
            "Not waiting for an acknowledgement (already acknowledged, never listed, or no "
            "longer listed): 3.");
  const JsonIn& doc = host->watch.begin()->second;
  EXPECT_EQ(doc["checks"], 7);
  EXPECT_EQ(doc["position"]["imap"]["lastUid"], 3);
}

TEST_P(WatchRuns, TheFirstWatchLooksBackOverUnreadMailOfTheLastDays) {
  const long day = 24 * 3600;
  const long t = static_cast<long>(timeOf(localNow()).unix);
  add("INBOX", message("Old"), false, t - 10 * day);
  add("INBOX", message("Recent read"), true, t - day);
  add("INBOX", message("Recent"), false, t - day);
  add("INBOX", message("Today"), false, t - 60);
  host->config = {{"watchLookbackDays", 3}};
  PluginRun first = watch();
  EXPECT_EQ(has(first, "The watch on INBOX starts now, looking back 3 days.\n2 new and 0 listed "
                       "again in INBOX"), "");
  auto received = HostSim::events(first, "received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["ids"], "3, 4");
  EXPECT_EQ(watch().text().find("0 new and 2 listed again"), 0u);
}

TEST_P(WatchRuns, MoreNewMailThanMaxResultsComesOverSeveralChecks) {
  host->config = {{"maxResults", 3}};
  watch();
  for (int i = 1; i <= 7; ++i) add("INBOX", message("M" + std::to_string(i)));
  EXPECT_EQ(HostSim::events(watch(), "received")[0]["ids"], "1, 2, 3");
  EXPECT_EQ(HostSim::events(watch(), "received")[0]["ids"], "1, 2, 3, 4, 5, 6");
  PluginRun third = watch();
  EXPECT_EQ(HostSim::events(third, "received")[0]["ids"], "1, 2, 3, 4, 5, 6, 7");
  EXPECT_EQ(has(third, "1 new and 6 listed again"), "");
  EXPECT_EQ(host->watch.begin()->second["position"]["imap"]["lastUid"], 7);
}

TEST_P(WatchRuns, ReadMailIsPassedOverAndMailRemovedElsewhereDoesNotStopTheWatch) {
  watch();
  add("INBOX", message("Kept"));
  add("INBOX", message("Gone"));
  add("INBOX", message("Already read"), true);
  EXPECT_EQ(HostSim::events(watch(), "received")[0]["ids"], "1, 2");
  removeMessage("Gone");
  add("INBOX", message("Later"));
  PluginRun next = watch();
  EXPECT_EQ(HostSim::events(next, "received")[0]["ids"], "1, 2, 4");
  EXPECT_EQ(host->run({"ack 2, 1"}).text(), "Acknowledged 2: 2, 1. They are not listed again.");
  // With unreadOnly off, read mail is listed too, from where the watch stands.
  host->config = {{"watchUnreadOnly", false}};
  add("INBOX", message("Read later"), true);
  EXPECT_EQ(HostSim::events(watch(), "received")[0]["ids"], "4, 5");
}

TEST_P(WatchRuns, ARenumberedFolderStartsTheWatchAgain) {
  host->config = {{"watchFolder", "Watched"}};
  const std::string watched = f("Watched");
  add(watched, message("One"));
  watch();
  add(watched, message("Two"));
  EXPECT_EQ(HostSim::events(watch(), "received")[0]["ids"], "2@" + watched);
  const auto before = host->watch.begin()->second["position"]["imap"]["uidValidity"];
  // The folder is deleted and made again: the server numbers it afresh.
  ASSERT_EQ(deleteFolder(*env(), *inst, user, watched), "");
  sleep(1);  // a new UIDVALIDITY is taken from the clock
  add(watched, message("Three"));
  PluginRun renumbered = watch();
  EXPECT_EQ(has(renumbered, "The folder " + watched + " was renumbered by the server (its "
                            "UIDVALIDITY changed); the watch starts again from now, and mail "
                            "that arrived meanwhile is not listed."), "");
  EXPECT_FALSE(quiet(renumbered));
  EXPECT_NE(host->watch.begin()->second["position"]["imap"]["uidValidity"], before);
  add(watched, message("Four"));
  auto received = HostSim::events(watch(), "received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["messages"].back()["subject"], "Four");
}

// After the folder is numbered afresh, an id the member was shown under the old numbering names
// another message (or none): it is no longer pending, and neither a reply nor a follow takes it.
TEST_P(WatchRuns, AnIdFromBeforeARenumberingIsNotOneTheMemberWasShown) {
  host->config = {{"watchFolder", "Watched"}};
  const std::string watched = f("Watched");
  add(watched, message("Start"));
  watch();
  add(watched, message("Alpha"));
  add(watched, message("Beta"));
  auto listed = HostSim::events(watch(), "received");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["ids"], "2@" + watched + ", 3@" + watched);
  const std::string alpha = "2@" + watched, beta = "3@" + watched;
  PluginRun read = host->run({"read " + alpha});  // shown by a read too
  ASSERT_EQ(read.status, 0) << read.text();

  ASSERT_EQ(deleteFolder(*env(), *inst, user, watched), "");
  sleep(1);  // a new UIDVALIDITY is taken from the clock
  for (const char* subject : {"Gamma", "Delta", "Epsilon"}) add(watched, message(subject));
  PluginRun renumbered = watch();
  EXPECT_EQ(has(renumbered, "Listed before the folder was renumbered, and no longer listed"), "");
  EXPECT_EQ(has(renumbered, "subject Alpha"), "");
  EXPECT_EQ(has(renumbered, "subject Beta"), "");
  EXPECT_TRUE(host->watch.begin()->second["pending"].empty());

  // Under the new numbering 2 is Delta and 3 Epsilon, neither of them ever shown.
  for (const std::string& id : {alpha, beta}) {
    PluginRun reply = host->run({"reply " + id + "\nThanks."});
    EXPECT_EQ(reply.status, 1) << reply.text();
    EXPECT_EQ(reply.text(), "Refused: Mailer has not listed or read message " + id +
                                ", so it does not reply to it; list or read it first. Nothing "
                                "was drafted or sent.");
    PluginRun follow = host->run({"follow " + id});
    EXPECT_EQ(follow.status, 1) << follow.text();
    EXPECT_EQ(has(follow, "Refused: Mailer has not listed or read message " + id), "");
  }
  // Read now, it is shown under the numbering it has now.
  ASSERT_EQ(host->run({"read " + beta}).status, 0);
  EXPECT_EQ(has(host->run({"replied " + beta}), "No"), "");
}

TEST_P(WatchRuns, AFollowedMessageIsReportedAnsweredOnceAReplyLandsInSent) {
  // Arrived at 07:00 UTC, a reply counts when it was sent after that.
  add("INBOX", message("Offer-" + user), false, parseRfc3339("2026-12-15T07:00:00Z")->unix);
  watch();
  PluginRun followed = host->run({"list", "follow 1 every:2h"});
  ASSERT_EQ(followed.status, 0) << followed.text();
  ASSERT_EQ(host->follows.size(), 1u);
  PluginRun waiting = watch();
  EXPECT_EQ(has(waiting, "Following 1 messages: none has a reply yet, and none is due a "
                         "reminder."), "");
  EXPECT_TRUE(quiet(waiting));
  EXPECT_EQ(host->run({"replied 1"}).text().find("No: this mailbox has sent no reply to message 1."),
            0u);

  // A reply sent before the message arrived does not count; one after it does.
  add(f("Sent"), message("Early", "In-Reply-To: <Offer-" + user + "@partner.org>\r\n",
                      "Mon, 14 Dec 2026 09:00:00 +0000"));
  EXPECT_TRUE(HostSim::events(watch(), "answered").empty());
  add(f("Sent"), message("Re Offer", "In-Reply-To: <x@y>\r\nReferences: <a@b> <Offer-" + user +
                                      "@partner.org>\r\n",
                      "Tue, 15 Dec 2026 09:00:00 +0100"));
  PluginRun answered = watch();
  auto events = HostSim::events(answered, "answered");
  ASSERT_EQ(events.size(), 1u) << answered.text();
  EXPECT_EQ(events[0]["ids"], "1");
  EXPECT_EQ(events[0]["messages"][0]["repliedAt"], "2026-12-15T08:00:00Z");
  EXPECT_EQ(has(answered, "1 | from Partner <partner@partner.org> | subject Offer-" + user +
                              " | replied Tue, 15 Dec 2026 09:00:00 +0100"), "");
  EXPECT_TRUE(host->follows.empty());
  bool deleted = false;
  for (const auto& l : answered.decoded) deleted |= l.value("t", "") == "site.delete";
  EXPECT_TRUE(deleted);
}

// The submission service files nothing in Sent, so the reply the member sent in send mode is on
// record only through the copy this program files: replied says yes, and the next watch ends
// the follow.
TEST_P(WatchRuns, AFollowEndsOnceTheMemberRepliesInSendMode) {
  testing::ImapConnection c;
  c.account = "box@example.com";
  c.username = user + "@lmtp.test";  // an address: SMTP signs in with it
  c.password = env()->boxPassword;
  c.host = c.smtpHost = "127.0.0.1";
  c.port = inst->imapsPort;
  c.smtpPort = inst->submissionsPort;
  host = std::make_unique<HostSim>(
      MAIL_PLUGIN_BINARY, testing::connectionJson(c),
      JsonIn{{"mode", "send"}, {"sendAllowlist", {"@partner.org"}}});
  add("INBOX", message("Offer-" + user), false, timeOf(localNow()).unix - 3600);
  watch();
  ASSERT_EQ(host->run({"list", "follow 1 every:2h"}).status, 0);
  ASSERT_EQ(host->follows.size(), 1u);

  PluginRun replied = host->run({"reply 1\nAgreed."});
  ASSERT_EQ(replied.status, 0) << replied.text() << replied.err;
  EXPECT_EQ(has(replied, "Sent from box@example.com over SMTP."), "");
  EXPECT_EQ(replied.text().find("No copy"), std::string::npos) << replied.text();
  EXPECT_EQ(has(host->run({"replied 1"}), "Yes"), "");

  PluginRun answered = watch();
  auto events = HostSim::events(answered, "answered");
  ASSERT_EQ(events.size(), 1u) << answered.text();
  EXPECT_EQ(events[0]["ids"], "1");
  EXPECT_TRUE(host->follows.empty());
}

TEST_P(WatchRuns, AnUnansweredFollowIsRemindedOncePerIntervalAndNotInQuietHours) {
  add("INBOX", message("Question"));
  watch();
  ASSERT_EQ(host->run({"list", "follow 1 every:2h"}).status, 0);
  ASSERT_EQ(host->follows.size(), 1u);
  // Followed three hours ago, as far as the stored document says.
  JsonIn& doc = host->follows.begin()->second;
  doc["followed"] = rfc3339(Time::fromUnix(timeOf(localNow()).unix - 3 * 3600));
  const Civil c = civil(Time::fromUnix(timeOf(localNow()).unix));
  auto hhmm = [](int minutes) {
    minutes = ((minutes % 1440) + 1440) % 1440;
    char b[8];
    std::snprintf(b, sizeof b, "%02d:%02d", minutes / 60, minutes % 60);
    return std::string(b);
  };
  const int nowMinutes = c.hour * 60 + c.minute;
  host->config = {{"followQuietStart", hhmm(nowMinutes - 60)},
                  {"followQuietEnd", hhmm(nowMinutes + 60)},
                  {"followTimeZone", "UTC"}};
  PluginRun held = watch();
  EXPECT_TRUE(HostSim::events(held, "unanswered").empty());
  EXPECT_EQ(has(held, "1 followed messages are due but it is quiet hours, until " +
                          hhmm(nowMinutes + 60) + " UTC; the first check after lists them."), "");
  host->config = JsonIn::object();
  PluginRun reminded = watch();
  auto events = HostSim::events(reminded, "unanswered");
  ASSERT_EQ(events.size(), 1u) << reminded.text();
  EXPECT_EQ(events[0]["ids"], "1");
  EXPECT_FALSE(host->follows.begin()->second["lastReminded"].get<std::string>().empty());
  PluginRun later = watch();
  EXPECT_TRUE(HostSim::events(later, "unanswered").empty());
  EXPECT_EQ(has(later, "Following 1 messages: none has a reply yet, and none is due a reminder."),
            "");
}

// A position another back end stored is a story every mailbox shares (the contract suite).
TEST_P(WatchRuns, AHandEditedDocumentThatDoesNotDecodeStartsTheWatchAfresh) {
  watch();
  host->watch.begin()->second["pending"] = "not a list";
  EXPECT_EQ(watch().text().find("The watch on INBOX starts now"), 0u);
}

}  // namespace
}  // namespace mail
