/*
 * Pins the events that other parts of the program receive after mail was sent, drafted or changed.
 * The fixture's publish callback stores each type and payload in lines, in order, and the tests
 * compare whole payloads, so an added or lost field makes them fail. Subjects pass through
 * eventSubject, which is tested on its own first.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mail {
namespace {

TEST(EventSubject, OneLineAndCutAt120Characters) {
  // This is 121 bytes, so a limit counted in bytes would cut it. One more letter makes 121
  // characters, and the ellipsis then comes on top of the 120 that are kept.
  const std::string s120 = std::string(119, 'a') + "\xc3\xa9";  // 120 code points
  const struct {
    std::string in, want;
  } cases[] = {
      {"Hello", "Hello"},
      {"  two\n  lines\t", "two lines"},
      {s120, s120},
      {s120 + "b", s120 + "\xe2\x80\xa6"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(eventSubject(c.in), c.want) << c.in;
}

struct Published {
  std::string type;
  Json payload;
};

struct EventsTest : ::testing::Test {
  EventsTest() {
    m.cfg.account = "me@example.com";
    // Captures the fixture itself, so events land in this test's own lines.
    m.publish = [this](const std::string& type, const Json& payload) {
      lines.push_back({type, payload});
    };
  }
  Mailer m;
  std::vector<Published> lines;
};

// The count is 3: two To addresses and one Bcc. The draft is given a thread too, but its event has
// neither a thread nor a count.
TEST_F(EventsTest, SentCountsEveryRecipientAndDraftedCarriesNoThread) {
  Outgoing msg;
  msg.To = {"a@example.com", "b@example.com"};
  msg.Bcc = {"c@example.com"};
  msg.Subject = "Plan\nfor Monday";
  publishSent(m, "id-1", "t-1", msg);
  publishDrafted(m, "d-1", "t-ignored", msg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, "sent");
  EXPECT_EQ(lines[0].payload, (Json{{"mailbox", "me@example.com"},
                                    {"id", "id-1"},
                                    {"thread", "t-1"},
                                    {"to", 3},
                                    {"subject", "Plan for Monday"}}));
  EXPECT_EQ(lines[1].type, "drafted");
  EXPECT_EQ(lines[1].payload,
            (Json{{"mailbox", "me@example.com"}, {"id", "d-1"}, {"subject", "Plan for Monday"}}));
}

TEST_F(EventsTest, ChangedOnePerIdWithNewIdsAndSubjectsFromBefore) {
  const IdMap subjects{{"1", "First"}, {"3", "Third"}};
  // Message 3 is published under its new id, 7@Archive, but its subject is found under the old
  // one. Message 2 is in neither map, so it keeps its id and gets an empty subject.
  const IdMap moved{{"3", "7@Archive"}};
  publishChanged(m, {"1", "2", "3"}, subjects, &moved, "moved");
  ASSERT_EQ(lines.size(), 3u);
  const char* ids[] = {"1", "2", "7@Archive"};
  const char* subs[] = {"First", "", "Third"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].type, "changed");
    EXPECT_EQ(lines[i].payload, (Json{{"mailbox", "me@example.com"},
                                      {"id", ids[i]},
                                      {"subject", subs[i]},
                                      {"action", "changed"},
                                      {"change", "moved"}}))
        << i;
  }
  lines.clear();
  // With no subject map and no map of new ids, the event still goes out, with the id as given and
  // an empty subject.
  publishChanged(m, {"5"}, std::nullopt, nullptr, "read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload["subject"], "");
  EXPECT_EQ(lines[0].payload["id"], "5");
}

}  // namespace
}  // namespace mail
