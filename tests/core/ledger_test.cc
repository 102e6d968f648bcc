/*
 * Tests that the ledger remembers which message ids were shown, both in the current run and in a
 * stored document per provider and account. Each test drives show, which fills the Mailer's
 * shownNow and the WatchStore, then asks wasShown. Clearing shownNow imitates a later run, so the
 * answer can then come only from the store.
 */
#include "ledger.h"

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "watch_store.h"

namespace mail {
namespace {

using testing::FakeProvider;

struct LedgerTest : ::testing::Test {
  LedgerTest() : box("IMAP") {
    store = loadWatch({{"mail", "watch", std::nullopt, {}}});
    // The Mailer points at the fixture's provider and store, so copies of m made in the tests
    // share both.
    m.box = &box;
    m.store = &store;
    m.cfg.account = "Member@Example.com";
  }
  FakeProvider box;
  WatchStore store;
  Mailer m;
};

TEST_F(LedgerTest, HashesNameAccountAndText) {
  EXPECT_EQ(hashOf(m, "42"), "a907713743b89032");
  EXPECT_EQ(seenID(m), "seen-0a15fc93da1dafe6");
}

TEST_F(LedgerTest, ShowRecordsOnceAndMarksTheDocumentChanged) {
  Context run;  // the document is dated by the run's clock, not the machine's
  run.clock = [] { return Stamp{1'797'000'000'123'456'789, 3600}; };
  show(m, run, {"42", "43", "42"});
  ASSERT_EQ(store.changed, std::vector<std::string>{"seen-0a15fc93da1dafe6"});
  const SeenDoc& doc = store.seen["seen-0a15fc93da1dafe6"];
  EXPECT_EQ(doc.provider, "IMAP");
  EXPECT_EQ(doc.account, "Member@Example.com");
  EXPECT_EQ(doc.shown.size(), 2u);
  EXPECT_EQ(doc.shown[0], "a907713743b89032");
  // 1797000000 seconds is 14:40 UTC; the 3600 offset does not shift the text and the nanoseconds
  // are dropped.
  EXPECT_EQ(doc.updated, "2026-12-11T14:40:00Z");

  store.changed.clear();
  show(m, Context{}, {"43", "42"});  // nothing new: not changed, not written
  EXPECT_TRUE(store.changed.empty());
}

TEST_F(LedgerTest, KeepsTheNewest500AndForgetsTheOldest) {
  std::vector<std::string> ids;
  // 501 ids against a limit of 500: id0 falls out, while id1 to id500 stay.
  for (int i = 0; i < 501; ++i) ids.push_back("id" + std::to_string(i));
  show(m, Context{}, ids);
  EXPECT_EQ(store.seen[seenID(m)].shown.size(), 500u);

  Mailer next = m;  // a later run: nothing shown yet in it
  next.shownNow.clear();
  EXPECT_FALSE(*wasShown(next, Context{}, "id0"));
  EXPECT_TRUE(*wasShown(next, Context{}, "id1"));
  EXPECT_TRUE(*wasShown(next, Context{}, "id500"));
}

TEST_F(LedgerTest, WasShownComparesExactlyPerBackEndAndAccount) {
  show(m, Context{}, {"AbC"});
  Mailer later = m;
  later.shownNow.clear();
  EXPECT_TRUE(*wasShown(later, Context{}, "AbC"));
  EXPECT_FALSE(*wasShown(later, Context{}, "abc"));

  later.cfg.account = "MEMBER@example.COM";  // same seen document, whatever the case
  EXPECT_TRUE(*wasShown(later, Context{}, "AbC"));
  // Writing under the other spelling must keep the account text stored first.
  show(later, Context{}, {"xyz"});
  EXPECT_EQ(store.seen[seenID(m)].account, "Member@Example.com");

  FakeProvider gmail("Gmail");
  later.box = &gmail;
  // The provider name is part of the match, so the same id under Gmail is unknown.
  EXPECT_FALSE(*wasShown(later, Context{}, "AbC"));
}

TEST_F(LedgerTest, PendingWatchEntriesCountAsShown) {
  WatchDoc w;
  w.provider = "IMAP";
  w.account = "MEMBER@EXAMPLE.COM";
  Summary listed;
  listed.ID = "77";
  w.pending = std::vector<PendingMsg>{{listed, 1}};
  // Nothing was passed to show here; the pending entry alone makes 77 count, with the account
  // matched regardless of case.
  store.docs["watch-x"] = w;
  EXPECT_TRUE(*wasShown(m, Context{}, "77"));
  store.docs["watch-x"].provider = "Gmail";
  EXPECT_FALSE(*wasShown(m, Context{}, "77"));
}

TEST_F(LedgerTest, WithoutTheWatchCollectionOnlyThisRunCounts) {
  WatchStore none = loadWatch({});
  m.store = &none;
  show(m, Context{}, {"5"});
  EXPECT_TRUE(none.changed.empty());
  EXPECT_TRUE(none.seen.empty());
  EXPECT_TRUE(*wasShown(m, Context{}, "5"));
  // With no stored document to fall back on, clearing shownNow forgets the id.
  m.shownNow.clear();
  EXPECT_FALSE(*wasShown(m, Context{}, "5"));
}

}  // namespace
}  // namespace mail
