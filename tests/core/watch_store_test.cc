/*
 * Checks how the watch's and the follows' documents are loaded from site entries, decoded, encoded
 * and written back. loadWatch sorts documents into maps by collection and name and drops what it
 * cannot decode. Changes to a store are then queued by document name, and flushStore writes them
 * as one JSON line each and empties the queue. The exact texts matter, because what one run writes
 * is what a later run has to read.
 */
#include "watch_store.h"

#include <gtest/gtest.h>

#include <sstream>

#include "run.h"

namespace mail {
namespace {

// Builds an entry for the collection the watch reads. Leaving out missing means the site could be
// read; a text there is the reason it could not.
SiteDocs watchEntry(std::vector<std::pair<std::string, std::string>> docs,
                    std::optional<std::string> missing = std::nullopt) {
  return SiteDocs{"mail", "watch", std::move(missing), std::move(docs)};
}

TEST(WatchID, HashesBackEndAccountAndFolderLowerCased) {
  // Both calls must give one id, because a different id for another spelling of the same mailbox
  // would lose the watch's stored place. The id is "watch-" and 24 hex digits.
  EXPECT_EQ(watchID("IMAP", "Member@Example.com", "INBOX"), "watch-9671bc148afa748cb1085627");
  EXPECT_EQ(watchID("IMAP", "member@example.com", "inbox"), "watch-9671bc148afa748cb1085627");
  EXPECT_EQ(watchID("Gmail", "STRAßE@EXÄMPLE.COM", "Projekte/Ärger"),
            "watch-cdda98d91d44fee2852dc707");
}

TEST(LoadWatch, WithoutAWatchEntryTheStoreIsNotUsable) {
  // With no entries at all, neither collection is usable, and each result carries its own text for
  // the user.
  WatchStore s = loadWatch({});
  EXPECT_EQ(s.usable().text(),
            "The watch keeps its place on the site \"mail\", collection \"watch\", and this "
            "team's site could not be read (this run was not handed it). Install the Mail "
            "solution, which creates the site; nothing was checked.");
  EXPECT_EQ(s.followsUsable().text(),
            "Mailer keeps its follows on the site \"mail\", collection \"follows\", and this "
            "team's site could not be read (this run was not handed it). Install or update the "
            "Mail solution, which creates the site; nothing was changed.");
}

TEST(LoadWatch, MissingTextLosesOneFinalStopAndItsDocumentsAreNotRead) {
  // The reason ends in two stops and just one is taken off, so "installed.." becomes "installed."
  // inside the brackets. The document beside it is valid, which shows that the reason alone keeps
  // it from being read.
  WatchStore s = loadWatch({watchEntry({{"watch-1", R"({"provider":"IMAP"})"}},
                                       "the site is not installed..")});
  EXPECT_NE(s.usable().text().find("(the site is not installed.)"), std::string::npos);
  EXPECT_TRUE(s.docs.empty());
}

TEST(LoadWatch, SortsDocumentsAndDropsWhatDoesNotDecode) {
  // A name starting with "seen-" goes to seen, and other names, even "anything", go to docs. Keys
  // match in any case, as "Provider" shows. Four documents are dropped: text for a number, cut-off
  // JSON, text for a list, and a negative uidValidity. The last two entries belong to another
  // collection and another site. That leaves two docs and one seen.
  WatchStore s = loadWatch({
      watchEntry({
          {"seen-0123", R"({"Provider":"IMAP","account":"a","shown":["00"],"updated":"x"})"},
          {"watch-abc", R"({"provider":"IMAP","pending":[{"id":"7","listed":2}],"checks":3})"},
          {"anything", R"({"folder":"Sent"})"},
          {"watch-bad", R"({"checks":"many"})"},
          {"watch-broken", R"({"provider":)"},
          {"seen-bad", R"({"shown":"00"})"},
          {"watch-pos", R"({"position":{"imap":{"uidValidity":-1,"lastUid":2}}})"},
      }),
      {"mail", "other", std::nullopt, {{"watch-x", "{}"}}},
      {"elsewhere", "watch", std::nullopt, {{"watch-y", "{}"}}},
  });
  EXPECT_TRUE(s.usable());
  // Presence is checked before indexing, since operator[] on a map would add an empty document for
  // a missing name.
  ASSERT_EQ(s.seen.count("seen-0123"), 1u);
  EXPECT_EQ(s.seen["seen-0123"].provider, "IMAP");
  ASSERT_EQ(s.docs.count("watch-abc"), 1u);
  EXPECT_EQ(s.docs["watch-abc"].pending->at(0).listed, 2);
  EXPECT_EQ(s.docs["anything"].folder, "Sent");
  EXPECT_EQ(s.docs.size(), 2u);
  EXPECT_EQ(s.seen.size(), 1u);
}

TEST(LoadWatch, ALaterEntrySetsMissingAgainAndAddsItsDocuments) {
  // The first entry says the site is down and the second has no reason, so the later one decides
  // and the store is usable.
  WatchStore s = loadWatch({watchEntry({}, "down"), watchEntry({{"watch-a", "{}"}})});
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.docs.size(), 1u);
  WatchStore f = loadWatch({{"mail", "follows", std::nullopt, {{"follow-1", R"({"every":4})"}}}});
  EXPECT_TRUE(f.followsUsable());
  EXPECT_EQ(f.follows["follow-1"].every, 4);
  // Being usable is kept per collection: an entry for follows says nothing about the watch.
  EXPECT_FALSE(f.usable());
}

TEST(Encode, WritesEveryFieldAndLeavesOutOnlyTheOptionalOnes) {
  WatchDoc d;
  d.provider = "IMAP";
  d.position.IMAP = ImapPosition{7, 42};
  // Keys come out in alphabetical order, so the whole text can be compared. An unset pending is
  // written as null, while the empty list set below is written as [].
  EXPECT_EQ(mustJSON(encode(d)),
            R"({"account":"","checks":0,"folder":"","lastCheck":"","lastFound":0,"pending":null,)"
            R"("position":{"imap":{"lastUid":42,"uidValidity":7}},"provider":"IMAP","startedAt":""})");
  d.pending.emplace();
  EXPECT_NE(mustJSON(encode(d)).find(R"("pending":[])"), std::string::npos);
  // The first message has an empty thread and snippet, and both keys are left out; the second has
  // them and both are written. The true in each Summary has no key in the JSON.
  d.pending->push_back({Summary{"1", "", "f", "s", "d", true, ""}, 1});
  d.pending->push_back({Summary{"2", "t", "f", "s", "d", true, "snip"}, 2});
  EXPECT_NE(mustJSON(encode(d)).find(
                R"("pending":[{"date":"d","from":"f","id":"1","listed":1,"subject":"s"},)"
                R"({"date":"d","from":"f","id":"2","listed":2,"snippet":"snip","subject":"s",)"
                R"("thread":"t"}])"),
            std::string::npos);

  Position gmail;
  // The two empty lists of the position leave no key behind.
  gmail.Gmail = GmailPosition{"123", {}, {}};
  EXPECT_EQ(mustJSON(encode(gmail)), R"({"gmail":{"historyId":"123"}})");

  // A follow has no optional fields: an untouched one still writes every key, with empty text or
  // 0.
  EXPECT_EQ(mustJSON(encode(FollowDoc{})),
            R"({"account":"","every":0,"followed":"","from":"","id":"","lastReminded":"",)"
            R"("messageId":"","provider":"","since":"","subject":"","thread":""})");
}

TEST(Encode, DocumentsSurviveARoundTrip) {
  WatchDoc d;
  d.provider = "Microsoft Graph";
  d.position.Graph = GraphPosition{"https://delta?x=1", Time::fromUnix(1700000000), {"k1"}, {}, {}};
  d.pending = std::vector<PendingMsg>{{Summary{"id", "th", "from", "subj", "date", false, "sn"}, 3}};
  d.checks = 5;
  auto back = decodeWatchDoc(mustJSON(encode(d)));
  ASSERT_TRUE(back);
  // Compared as JSON, so equality covers exactly what is stored.
  EXPECT_EQ(mustJSON(encode(*back)), mustJSON(encode(d)));
}

TEST(Decode, PendingEntriesNoCheckCouldWriteAreDroppedAndTwinsMerged) {
  // Null, an empty id, and ids holding a line break, a comma or a quote are dropped. The two
  // entries with id 7 become one at the first's position: it keeps the subject "first" and takes
  // the twin's count of 3, not the sum 4.
  auto d = decodeWatchDoc(
      R"({"provider":"IMAP","pending":[null,{"id":""},{"id":"a\nb"},{"id":"x,y"},)"
      R"({"id":"q\"t"},{"id":"7","subject":"first","listed":1},{"id":"8"},)"
      R"({"id":"7","subject":"twin","listed":3}]})");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->pending);
  ASSERT_EQ(d->pending->size(), 2u);
  EXPECT_EQ((*d->pending)[0].msg.ID, "7");
  EXPECT_EQ((*d->pending)[0].msg.Subject, "first");
  EXPECT_EQ((*d->pending)[0].listed, 3);
  EXPECT_EQ((*d->pending)[1].msg.ID, "8");
}

struct FlushTest : ::testing::Test {
  // Returns what one flush writes. The store is passed by reference because flushing also changes
  // it, so a second call shows what was left in the queue.
  std::string flushed(WatchStore& s) {
    std::ostringstream os;
    Redactor r;
    LineWriter w(os, r);
    flushStore(s, w);
    return os.str();
  }
};

TEST_F(FlushTest, WritesWatchThenFollowPutsThenDeletesAndForgetsThem) {
  WatchStore s = loadWatch({watchEntry({})});
  s.seen["seen-1"] = SeenDoc{"IMAP", "a", {"00ff"}, "2026-01-01T00:00:00Z"};
  s.docs["watch-1"] = WatchDoc{};
  s.change("watch-1");
  s.change("seen-1");
  // Marking the same document again adds no second line and does not move it behind seen-1.
  s.change("watch-1");
  FollowDoc f;
  f.id = "7";
  s.putFollow("follow-a", f);
  s.putFollow("follow-b", f);
  s.deleteFollow("follow-b");  // put then deleted: only the deletion
  s.deleteFollow("follow-c");
  s.putFollow("follow-c", f);  // deleted then put: only the put
  f.id = "8";
  s.putFollow("follow-a", f);  // put twice: one line with the second document

  const std::string out = flushed(s);
  std::vector<std::string> lines;
  std::istringstream in(out);
  // Each output line is parsed and cut down to type, collection and id, so the order can be
  // compared without the documents' contents.
  for (std::string l; std::getline(in, l);) {
    auto v = parseJson(l);
    lines.push_back(v->value("t", "") + " " + v->value("collection", "") + " " + v->value("id", ""));
  }
  // Watch documents come in the order they were first changed, then the follows put, then the
  // deletions. The last call for a follow decides its kind: b is only deleted, c is only put.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "site.put watch watch-1",
                       "site.put watch seen-1",
                       "site.put follows follow-a",
                       "site.put follows follow-c",
                       "site.delete follows follow-b",
                   }));
  EXPECT_NE(out.find(R"("id":"8")"), std::string::npos);
  // Keys are sorted, so id, site and t stand together at the end of a line and can be searched for
  // as one piece.
  EXPECT_NE(out.find(R"("id":"follow-b","site":"mail","t":"site.delete"})"), std::string::npos);
  EXPECT_NE(out.find(R"("id":"seen-1","site":"mail","t":"site.put"})"), std::string::npos);
  // The first flush emptied the queue, so the same changes are not written twice.
  EXPECT_EQ(flushed(s), "");
}

}  // namespace
}  // namespace mail
