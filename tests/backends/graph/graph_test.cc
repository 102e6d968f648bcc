// The Microsoft Graph back end through the Provider interface, against the fake Graph service:
// what it asks of the service (paths, query values, headers, bodies) and what it makes of the
// answers.
#include "graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "digest.h"
#include "fake_service_suite.h"
#include "text.h"

namespace mail {
namespace {

using testing::FakeService;
using testing::FakeServiceSuite;
using testing::queryOne;
using testing::queryValues;

// Kept as an array rather than a pointer because trail() takes its length from sizeof: six bytes
// with the terminating zero, so five characters to cut. As a const char* it would yield the size
// of a pointer.
constexpr char kRoot[] = "/v1.0";
// The final period is part of the text. Tests either expect a further sentence after it, as for a
// refused folder, or expect it replaced by a semicolon and a clause, for which
// SetReadChangesNothingWhenAnIdNamesNoMessage pops it off.
const char kTryAgain500[] = "Microsoft Graph answered 500 Internal Server Error; try again later.";
// Expected wherever an answer arrived but could not be used: a value of the wrong type, text that
// is not JSON, a body that breaks off, or a conversation that lacks the message asked about.
const char kUnreadable[] = "Microsoft Graph the answer could not be read.";
const char kReconnect[] = "The Microsoft connection needs reconnecting in Admin, Connections.";

// The flat shape in which the fake's mailbox takes a person. Requests to the service wrap the
// address in an emailAddress object instead, as the bodies expected in NewMailIsAMessageResource
// show.
Json address(const std::string& name, const std::string& addr) {
  return {{"name", name}, {"address", addr}};
}

// Builds one mailbox entry for the fake; folder is a well-known name or a folder id. The
// conversation is derived from the id, m1 giving c-m1, so messages share a conversation only where
// a test overwrites conversationId. The received and sent times start out equal, which a test
// about replies has to keep in mind.
Json message(const std::string& id, const std::string& folder, const std::string& received,
             const std::string& subject = "Subject", bool isRead = false) {
  return {{"id", id},
          {"folder", folder},
          {"conversationId", "c-" + id},
          {"from", address("Ann", "ann@example.com")},
          {"to", Json::array({address("", "me@example.com")})},
          {"subject", subject},
          {"receivedDateTime", received},
          {"sentDateTime", received},
          {"isRead", isRead},
          {"body", {{"contentType", "text"}, {"content", "Hello there."}}}};
}

// Runs each test against the fake service through the Provider interface. The back end keeps the
// top-level folder list once it has fetched it, so tests that count folder requests depend on
// which calls went before on the same box_.
class GraphTest : public FakeServiceSuite {
 protected:
  static void SetUpTestSuite() { startService("graph"); }

  void SetUp() override {
    FakeServiceSuite::SetUp();
    // A fatal assertion in the base SetUp() leaves only that function, so without this check the
    // next line would go on to use a fake that may not be there.
    if (HasFatalFailure()) return;
    box_ = newGraph("test-token", fake_->root());
  }

  // A fresh mailbox and a fresh back end (no cached folders, no recorded requests).
  void fresh(const Json& mailbox) {
    // The new mailbox needs a new back end as well: the old one would go on answering folder names
    // from the list it kept of the previous mailbox.
    fake_->reset();
    fake_->load(mailbox);
    box_ = newGraph("test-token", fake_->root());
  }

  // The requests sent with this method to this path under the service root.
  std::vector<JsonIn> sent(const std::string& method, const std::string& path) {
    std::vector<JsonIn> out;
    // The whole path must match, so a request for /me/messages/m1/$value does not count as one for
    // /me/messages/m1. Query values are recorded apart from the path and play no part here;
    // escaped characters stay escaped.
    for (auto& r : fake_->requests())
      if (r["method"] == method && r["path"] == kRoot + path) out.push_back(std::move(r));
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) {
    return sent(method, path).size();
  }
  // Every recorded request as "METHOD path" under the service root.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) {
      std::string path = r["path"].get<std::string>();
      // Cuts the service root so that expectations read like the back end's own paths:
      // /v1.0/me/messages becomes /me/messages. A path outside the root is kept whole and so
      // stands out in a comparison.
      if (path.starts_with(kRoot)) path.erase(0, sizeof kRoot - 1);
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // A message as the fake holds it now.
  JsonIn stored(const std::string& id) {
    // The state is held in a local so that the loop runs over an object that outlives it.
    const JsonIn state = fake_->state();
    for (const auto& m : state["messages"])
      if (m["id"] == id) return m;
    // ADD_FAILURE is used because the fatal ASSERT macros cannot be used in a function that
    // returns a value. The test is marked as failed and the caller goes on with an empty object.
    ADD_FAILURE() << "no message " << id;
    return JsonIn::object();
  }
  // The next request matching the pattern is answered with this status and body.
  void answer(const std::string& method, const std::string& pathPattern, const Json& body,
              int status = 200, int times = 1) {
    // The path is a regular expression matched without the service root, which is why callers
    // anchor it: ^/me/mailFolders$ leaves the child lists and message lists below it alone.
    Json rule{{"method", method}, {"path", pathPattern}, {"status", status}, {"body", body}};
    // With times at 0 the key is left out and the rule goes on answering; the paging test gets all
    // its 50 pages from one such rule.
    if (times > 0) rule["times"] = times;
    fake_->fault(rule);
  }
  // Unlike answer(), this stands until the fake is reset unless a count is given. Pass times as 1
  // when later calls in the same test must reach the fake's normal behaviour again.
  void fail(const std::string& method, const std::string& pathPattern, int status,
            const Json& body = nullptr, int times = 0) {
    Json rule{{"method", method}, {"path", pathPattern}, {"status", status}};
    if (!body.is_null()) rule["body"] = body;
    if (times > 0) rule["times"] = times;
    fake_->fault(rule);
  }
  // The fake's own id of a well-known folder.
  std::string wellKnownId(const std::string& name) {
    // Asks the service directly instead of through box_, so the provider's own handling of folders
    // is not involved. The lookup is still an ordinary folder request to the fake and is subject
    // to rules set before it.
    RestClient api(fake_->root() + kRoot, "test-token");
    RestRequest req;
    req.path = "/me/mailFolders/" + name;
    auto answer = api.call(ctx_, req);
    // The order of the tests matters: the answer is dereferenced only after the call succeeded,
    // and indexed only once it is known to be an object.
    if (!answer || !answer->is_object() || !(*answer)["id"].is_string()) {
      ADD_FAILURE() << "no well-known folder " << name;
      return "";
    }
    return (*answer)["id"].get<std::string>();
  }

  Context ctx_;
  // Held as the interface, so the tests can use no more than other callers of a provider can.
  // Tests replace it to get an empty folder cache or other client options.
  std::unique_ptr<Provider> box_;
};


// Entries without a parent are top-level folders; the others form the chain Projects, 2026, Q1.
// Follow/Up has the path delimiter in its own name. The ids differ from the names, so an id in a
// request path proves that the name was resolved.
const Json kFolders = Json::array({
    {{"id", "AAMkFollow"}, {"displayName", "Follow/Up"}},
    {{"id", "AAMkProjects"}, {"displayName", "Projects"}},
    {{"id", "AAMk2026"}, {"displayName", "2026"}, {"parent", "AAMkProjects"}},
    {{"id", "AAMkQ1"}, {"displayName", "Q1"}, {"parent", "AAMk2026"}},
});

// ---- folders ----

TEST_F(GraphTest, FolderNamesResolveByWellKnownNameTopFolderThenChildWalk) {
  // Three ways to a folder are told apart by the requests they cost: a well-known name needs no
  // folder list, a top-level name needs the list once, and a path needs child lists as well.
  struct Case {
    std::string written, folderPathId, phrase;
    bool folderListFetched;
  };
  // The phrase repeats the name as it was written, so SENT stays in capitals although the request
  // goes to sentitems; only an empty name is put into words, as Inbox.
  const Case cases[] = {
      {"", "inbox", "in Inbox", false},
      {"Sent Items", "sentitems", "in Sent Items", false},
      {"SENT", "sentitems", "in SENT", false},
      {"junk email", "junkemail", "in junk email", false},
      {"Trash", "deleteditems", "in Trash", false},
      {"outbox", "outbox", "in outbox", false},
      {"follow/up", "AAMkFollow", "in follow/up", true},  // a whole name before any split
      {"PROJECTS", "AAMkProjects", "in PROJECTS", true},
      {"projects/2026/q1", "AAMkQ1", "in projects/2026/q1", true},
  };
  for (const auto& c : cases) {
    // Each case needs an empty folder cache. With one back end for the whole table, the list would
    // be fetched by the first case that needs it and the later ones would count 0 where 1 is
    // expected.
    fresh({{"folders", kFolders}});
    Query q;
    q.Folder = c.written;
    q.Max = 5;
    auto listed = box_->list(ctx_, q);
    ASSERT_TRUE(listed) << c.written << ": " << listed.text();
    EXPECT_EQ(listed->phrase, c.phrase) << c.written;
    EXPECT_EQ(count("GET", "/me/mailFolders/" + c.folderPathId + "/messages"), 1u) << c.written;
    EXPECT_EQ(count("GET", "/me/mailFolders"), c.folderListFetched ? 1u : 0u) << c.written;
    if (!c.written.empty()) {
      EXPECT_TRUE(*box_->hasFolder(ctx_, c.written)) << c.written;
    }
  }

  // The walk: one child list per step below the first segment.
  fresh({{"folders", kFolders}});
  ASSERT_TRUE(*box_->hasFolder(ctx_, "Projects/2026/Q1"));
  // Each answer supplies the id for the next step: the top list gives AAMkProjects, its children
  // give AAMk2026, and that folder's children hold Q1. The last folder is found in its parent's
  // list and needs no request of its own.
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET /me/mailFolders",
                                               "GET /me/mailFolders/AAMkProjects/childFolders",
                                               "GET /me/mailFolders/AAMk2026/childFolders"}));
  auto children = sent("GET", "/me/mailFolders/AAMk2026/childFolders");
  EXPECT_EQ(queryOne(children[0], "$top"), "100");
  EXPECT_EQ(queryOne(children[0], "$select"), "id,displayName");
}

TEST_F(GraphTest, UnknownFoldersAreRefusedBeforeAnyMessageRequest) {
  fake_->load({{"folders", kFolders}});
  // The three names fail at different points: below a first segment that exists, as a whole name
  // without a slash, and at the first segment of a path.
  for (const std::string name : {"Projects/Nope/Q1", "Nowhere \"x\"", "Nowhere/2026"}) {
    Query q;
    q.Folder = name;
    auto listed = box_->list(ctx_, q);
    ASSERT_FALSE(listed) << name;
    // The name is shown in quotes with its own quotes escaped by a backslash, so the quoted \"x\"
    // in the second name cannot be mistaken for the end of the name.
    EXPECT_EQ(listed.text(), "No folder " + std::string(name == "Nowhere \"x\"" ? "\"Nowhere \\\"x\\\"\"" : "\"" + name + "\"") + " in this mailbox.");
    EXPECT_FALSE(*box_->hasFolder(ctx_, name)) << name;
  }
  // Follow is only the beginning of Follow/Up. A name has to match in full, and splitting a
  // folder's name at its slash makes no folder of the first half.
  EXPECT_FALSE(*box_->hasFolder(ctx_, "Follow"));
  // The top-level list is fetched once and kept; no message was asked for.
  EXPECT_EQ(count("GET", "/me/mailFolders"), 1u);
  for (const auto& line : trail()) EXPECT_EQ(line.find("/messages"), std::string::npos) << line;
  // Labels are message categories in this back end, so labelling needs no folder;
  // LabelAddsAMissingCategoryOnly checks that no folder list is fetched for it.
  EXPECT_FALSE(*box_->labelUsesFolder(ctx_));
  EXPECT_EQ(box_->name(), "Microsoft Graph");
}

TEST_F(GraphTest, FoldersCarryTheRolesOfTheWellKnownFolders) {
  fake_->load({{"folders", kFolders}});
  auto folders = box_->folders(ctx_);
  ASSERT_TRUE(folders) << folders.text();
  EXPECT_EQ(folders->delimiter, "/");
  std::map<std::string, std::string> roles;
  for (const auto& f : folders->folders) roles[f.Name] = f.Role;
  const std::map<std::string, std::string> expected = {
      {"Inbox", "inbox"},         {"Drafts", "drafts"}, {"Sent Items", "sent"},
      {"Deleted Items", "trash"}, {"Junk Email", "junk"}, {"Archive", "archive"},
      {"Outbox", "outbox"},       {"Follow/Up", ""},      {"Projects", ""}};
  EXPECT_EQ(roles, expected);
  // The map above would hide a folder listed twice under one name, so the size is compared on the
  // list itself. 2026 and Q1 are missing from it because they lie below Projects.
  EXPECT_EQ(folders->folders.size(), expected.size());  // top-level folders only

  // Seven role lookups on every call; a failed one leaves its folder without a role.
  fail("GET", "^/me/mailFolders/outbox$", 500);
  // The list now comes from the cache while the roles are looked up again, which is how a failing
  // lookup can show its effect on the second call only.
  auto again = box_->folders(ctx_);
  ASSERT_TRUE(again) << again.text();
  for (const auto& f : again->folders)
    if (f.Name == "Outbox") {
      EXPECT_EQ(f.Role, "");
    }
  for (const std::string known :
       {"inbox", "drafts", "sentitems", "junkemail", "deleteditems", "archive", "outbox"}) {
    auto lookups = sent("GET", "/me/mailFolders/" + known);
    ASSERT_EQ(lookups.size(), 2u) << known;
    // Only the id is requested, since it is all that is needed to find the matching entry in the
    // folder list; the names shown come from that list.
    EXPECT_EQ(queryOne(lookups[0], "$select"), "id") << known;
  }
  // Two calls to folders() cost fourteen role lookups, the failed one included, but a single
  // folder list.
  EXPECT_EQ(count("GET", "/me/mailFolders"), 1u);
}

TEST_F(GraphTest, CreatingAFolderDropsTheCacheAndCountsAnExistingOneAsCreated) {
  // Fills the cache before the folder exists. Without this lookup the later hasFolder() would
  // fetch the list in any case, and the test would not show that creating a folder drops it.
  ASSERT_FALSE(*box_->hasFolder(ctx_, "Receipts"));
  ASSERT_TRUE(box_->createFolder(ctx_, "Receipts"));
  auto posts = sent("POST", "/me/mailFolders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["bodyText"], R"({"displayName":"Receipts"})");
  EXPECT_TRUE(*box_->hasFolder(ctx_, "receipts"));
  EXPECT_EQ(count("GET", "/me/mailFolders"), 2u);

  // Either way the service says the folder exists, it counts as created.
  fail("POST", "^/me/mailFolders$", 400,
       {{"error", {{"code", "ErrorFolderExists"}, {"message", "exists"}}}}, 1);
  ASSERT_TRUE(box_->createFolder(ctx_, "Receipts"));
  fail("POST", "^/me/mailFolders$", 409, nullptr, 1);
  ASSERT_TRUE(box_->createFolder(ctx_, "Receipts"));
  EXPECT_TRUE(*box_->hasFolder(ctx_, "Receipts"));
  // The count goes 1 for the first lookup, 2 after the first creation and 3 here. Two creations
  // lie in between but only one fetch, because dropping the cache costs nothing until the next
  // lookup.
  EXPECT_EQ(count("GET", "/me/mailFolders"), 3u);

  fail("POST", "^/me/mailFolders$", 500);
  auto refused = box_->createFolder(ctx_, "Invoices");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.text(), std::string(kTryAgain500) +
                                " The folder \"Invoices\" was not created; nothing was changed.");
  EXPECT_TRUE(*box_->hasFolder(ctx_, "Receipts"));
  EXPECT_EQ(count("GET", "/me/mailFolders"), 3u);  // a refused creation keeps the cache
}

// ---- listing ----

TEST_F(GraphTest, ListFiltersSearchesPathsAndDescriptions) {
  const Time since = Time::fromUnix(1709942400 + 3600, 3600);  // 2024-03-09 02:00 +0100
  // An empty search means that the case expects a filter and an order; a filled one means that
  // only the search is compared, so the filter of those cases is left empty.
  struct Case {
    const char* name;
    Query q;
    std::string path, filter, search, phrase;
  };
  // Gives every case the limit 7, which has to come back as $top, and lets the case set only the
  // terms it is about.
  auto query = [](auto fill) {
    Query q;
    q.Max = 7;
    fill(q);
    return q;
  };
  // Microsoft Graph wants the property that a message list is ordered by to come first in the
  // filter too. Without a start date the back end therefore sends a bound so early that it leaves
  // no real mail out.
  const std::string none = "receivedDateTime ge 1900-01-01T00:00:00Z";
  const Case cases[] = {
      {"inbox, no terms", query([](Query&) {}), "/me/mailFolders/inbox/messages", none, "",
       "in Inbox"},
      {"every term",
       query([&](Query& q) {
         q.Folder = "Projects";
         q.Unread = true;
         // A full address is compared with eq, in lower case and with its apostrophe doubled, as
         // OData strings require. The next two cases are not full addresses, so they are looked
         // for within both address and name: O'Brien becomes 'o''brien'.
         q.From = "Ann.O'Neil@Example.com";
         // The subject keeps its case. Inside an OData string only the apostrophe needs doubling,
         // so the double quotes around plan go through unchanged, whereas a raw search has to
         // escape them.
         q.Subject = "Bob's \"plan\"";
         // The time carries an offset of one hour, but the filter is written in UTC: 02:00 +0100
         // becomes 01:00:00Z. The lower bound includes its own second (ge) and the upper one does
         // not (lt), so adjoining ranges do not overlap.
         q.Since = since;
         q.Before = Time::fromUnix(1710028800, 3600);
       }),
       "/me/mailFolders/AAMkProjects/messages",
       "receivedDateTime ge 2024-03-09T01:00:00Z and receivedDateTime lt 2024-03-10T00:00:00Z "
       "and isRead eq false and "
       "from/emailAddress/address eq 'ann.o''neil@example.com' and "
       "contains(subject,'Bob''s \"plan\"')",
       "", "in Projects"},
      {"sender domain",
       query([](Query& q) { q.From = "@Example.com"; }),
       "/me/mailFolders/inbox/messages",
       none + " and (contains(from/emailAddress/address,'@example.com') or "
              "contains(from/emailAddress/name,'@example.com'))",
       "", "in Inbox"},
      {"sender name",
       query([](Query& q) { q.From = "O'Brien"; }),
       "/me/mailFolders/inbox/messages",
       none + " and (contains(from/emailAddress/address,'o''brien') or "
              "contains(from/emailAddress/name,'o''brien'))",
       "", "in Inbox"},
      {"any folder",
       query([](Query& q) {
         // Without a folder the request goes to /me/messages, which spans the mailbox, and no
         // folder name has to be resolved. A raw search takes the same path.
         q.AnyFolder = true;
         q.Subject = "report";
       }),
       "/me/messages", none + " and contains(subject,'report')", "", "in any folder"},
      {"raw search",
       query([](Query& q) { q.Raw = "from:\"Ann Lee\" budget"; }),
       "/me/messages", "", "\"from:\\\"Ann Lee\\\" budget\"", "matching the search"},
      // A backslash of the member's own cannot escape the closing quote.
      {"raw search ending in a backslash",
       query([](Query& q) { q.Raw = "budget\\"; }),
       "/me/messages", "", "\"budget\\\\\"", "matching the search"},
  };
  for (const auto& c : cases) {
    fresh({{"folders", kFolders}});
    auto listed = box_->list(ctx_, c.q);
    ASSERT_TRUE(listed) << c.name << ": " << listed.text();
    EXPECT_EQ(listed->phrase, c.phrase) << c.name;
    auto lists = sent("GET", c.path);
    ASSERT_EQ(lists.size(), 1u) << c.name;
    EXPECT_EQ(queryOne(lists[0], "$top"), "7") << c.name;
    EXPECT_EQ(queryOne(lists[0], "$select"),
              "id,conversationId,from,subject,receivedDateTime,isRead,bodyPreview")
        << c.name;
    // Microsoft Graph does not combine $search with $filter or $orderby on messages, so each
    // branch also checks that the other kind of query value is absent.
    if (c.search.empty()) {
      EXPECT_EQ(queryOne(lists[0], "$filter"), c.filter) << c.name;
      EXPECT_EQ(queryOne(lists[0], "$orderby"), "receivedDateTime desc") << c.name;
      EXPECT_EQ(queryValues(lists[0], "$search").size(), 0u) << c.name;
    } else {
      EXPECT_EQ(queryOne(lists[0], "$search"), c.search) << c.name;
      EXPECT_EQ(queryValues(lists[0], "$filter").size(), 0u) << c.name;
      EXPECT_EQ(queryValues(lists[0], "$orderby").size(), 0u) << c.name;
    }
  }
}

TEST_F(GraphTest, ListingGivesSummariesNewestFirst) {
  Json m2 = message("m2", "inbox", "2026-12-14T10:00:00Z", "Tom & Jerry", true);
  m2["from"] = address("bob@example.com", "bob@example.com");
  // The escapes are a zero-width non-joiner, a combining grapheme joiner, a soft hyphen and a byte
  // order mark, invisible characters that mailings use to pad a preview. The ampersand and the
  // angle bracket are ordinary text and must survive.
  m2["bodyPreview"] = "Tom & Jerry\u200c\u034f <3 you\u00ad\ufeff";  // padding dropped
  // m1 is loaded before the newer m2, so the expected order cannot come from the order of loading.
  // m3 is the newest of all but lies in Sent Items, and an empty folder name means the Inbox.
  fake_->load({{"messages", Json::array({message("m1", "inbox", "2026-12-13T09:05:03Z"), m2,
                                         message("m3", "sentitems", "2026-12-15T10:00:00Z")})}});
  Query q;
  q.Max = 10;
  auto listed = box_->list(ctx_, q);
  ASSERT_TRUE(listed) << listed.text();
  ASSERT_EQ(listed->messages.size(), 2u);
  const Summary& s = listed->messages[0];
  EXPECT_EQ(s.ID, "m2");
  EXPECT_EQ(s.Thread, "c-m2");
  EXPECT_EQ(s.From, "bob@example.com");  // a name equal to the address is not repeated
  EXPECT_EQ(s.Subject, "Tom & Jerry");
  EXPECT_EQ(s.Date, "Mon, 14 Dec 2026 10:00:00 +0000");
  EXPECT_FALSE(s.Unread);
  EXPECT_EQ(s.Snippet, "Tom & Jerry <3 you");
  EXPECT_EQ(listed->messages[1].ID, "m1");
  EXPECT_EQ(listed->messages[1].From, "Ann <ann@example.com>");
  EXPECT_EQ(listed->messages[1].Date, "Sun, 13 Dec 2026 09:05:03 +0000");
  EXPECT_TRUE(listed->messages[1].Unread);
}

TEST_F(GraphTest, ListingFailures) {
  // A folder the service does not know, although the name resolved to an id.
  fake_->load({{"folders", kFolders}});
  // The name is found in the folder list, so the refusal comes from the message request. The
  // member gets the same sentence as for a name that was never found.
  fail("GET", "^/me/mailFolders/AAMkProjects/messages$", 404, nullptr, 1);
  Query q;
  q.Folder = "Projects";
  auto listed = box_->list(ctx_, q);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(), "No folder \"Projects\" in this mailbox.");

  fail("GET", "^/me/mailFolders/inbox/messages$", 500, nullptr, 1);
  listed = box_->list(ctx_, Query{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(), kTryAgain500);

  // The innermost braces make an object and the pair around them an array, so value holds one
  // entry whose id is a number. Such an entry fails the whole listing, while a watch passes over
  // an entry it cannot read.
  answer("GET", "^/me/mailFolders/inbox/messages$", {{"value", {{{"id", 5}}}}});
  listed = box_->list(ctx_, Query{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(), kUnreadable);

  // A next link that leaves the service root is not followed.
  answer("GET", "^/me/mailFolders/inbox/messages$",
         {{"value", Json::array()}, {"@odata.nextLink", "https://elsewhere.example/v1.0/me"}});
  listed = box_->list(ctx_, Query{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(),
            "Microsoft Graph the stored position points outside the provider.");
}

TEST_F(GraphTest, PagingStopsAtFiftyPagesOrFiveThousandEntries) {
  // Every page brings one entry and a next link back to itself.
  const std::string self = fake_->root() + kRoot + "/me/mailFolders/inbox/messages?page=again";
  answer("GET", "^/me/mailFolders/inbox/messages$",
         {{"value", {message("m1", "inbox", "2026-12-14T10:00:00Z")}}, {"@odata.nextLink", self}},
         200, 0);
  Query q;
  // The limit has to lie above 50. Every page brings one entry, so after 50 pages there are 50
  // entries and the page cap, not the limit, ends the reading.
  q.Max = 100;
  auto listed = box_->list(ctx_, q);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(),
            "Microsoft Graph still had more messages after 50 pages and 50 entries, more than "
            "Mailer reads in one go (50 pages or 5000 entries), so it stopped there; nothing was "
            "changed.");
  EXPECT_EQ(count("GET", "/me/mailFolders/inbox/messages"), 50u);

  // A last page that brings the total above 5,000 fails too.
  fake_->reset();
  Json many = Json::array();
  // One entry more than allowed, all on a single page without a next link. The total is checked
  // even when there is nothing further to fetch.
  for (int i = 0; i < 5001; ++i) many.push_back({{"id", "s" + std::to_string(i)}});
  answer("GET", "^/me/mailFolders/sentitems/messages$", {{"value", many}});
  // Looking for a reply takes no limit from the caller, which makes it the way to reach the cap on
  // entries; the listing above reached the cap on pages.
  auto replied = box_->replied(ctx_, Original{"<x@example.com>", "c1", {}});
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.text(),
            "Microsoft Graph still had more sent messages in the conversation after 1 pages and "
            "5001 entries, more than Mailer reads in one go (50 pages or 5000 entries), so it "
            "stopped there; nothing was changed.");

  // With a limit, paging stops once the limit is reached.
  fake_->reset();
  answer("GET", "^/me/mailFolders/inbox/messages$",
         {{"value", {message("m1", "inbox", "2026-12-14T10:00:00Z"),
                     message("m2", "inbox", "2026-12-14T10:00:00Z")}},
          {"@odata.nextLink", self}},
         200, 0);
  // With two entries a page, the first page leaves the count at 2, below the limit, and the second
  // brings it to 4. Reading stops there, and the surplus entry is not cut off.
  q.Max = 3;
  listed = box_->list(ctx_, q);
  ASSERT_TRUE(listed) << listed.text();
  EXPECT_EQ(listed->messages.size(), 4u);  // every entry of the pages read
  EXPECT_EQ(count("GET", "/me/mailFolders/inbox/messages"), 2u);
}

// ---- reading ----

TEST_F(GraphTest, ReadGivesTheWholeMessage) {
  Json m = message("m1", "AAMkProjects", "2026-12-14T10:00:00Z", "Plans");
  m["from"] = address("Ann Lee", "ann@example.com");
  // The second recipient has no name and is shown as the bare address; the first is shown as name
  // and address. The Cc entry below repeats its address as the name and is shown once.
  m["to"] = Json::array({address("Me", "me@example.com"), address("", "cc@example.com")});
  m["cc"] = Json::array({address("bob@example.com", "bob@example.com")});
  m["replyTo"] = Json::array({address("Lists", "list@example.com")});
  m["internetMessageId"] = "<plans@example.com>";
  m["categories"] = {"Red", "Travel"};
  // The fake builds the message's MIME from this body when the test gives none of its own, and the
  // back end takes the text from that MIME.
  m["body"] = {{"contentType", "HTML"}, {"content", "<p>Hi</p>"}};
  m["attachments"] = Json::array({{{"name", "a.pdf"}, {"contentType", "application/pdf"}, {"size", 1234}},
                                  {{"name", "b.png"}, {"contentType", "image/png"}, {"size", 5}}});
  fake_->load({{"folders", kFolders}, {"messages", {m}}});

  auto read = box_->read(ctx_, "m1");
  ASSERT_TRUE(read) << read.text();
  EXPECT_EQ(read->ID, "m1");
  EXPECT_EQ(read->Thread, "c-m1");
  EXPECT_EQ(read->From, "Ann Lee <ann@example.com>");
  EXPECT_EQ(read->To, "Me <me@example.com>, cc@example.com");
  EXPECT_EQ(read->Cc, "bob@example.com");
  EXPECT_EQ(read->ReplyTo, "Lists <list@example.com>");
  EXPECT_EQ(read->Date, "Mon, 14 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(read->Subject, "Plans");
  EXPECT_EQ(read->MessageID, "<plans@example.com>");
  EXPECT_EQ(read->References, "");
  EXPECT_EQ(read->Arrived.unix, parseRfc3339("2026-12-14T10:00:00Z")->unix);
  // The parent folder arrives as an id, AAMkProjects, and is shown by its name. The categories
  // follow in their own order, since labels and folders share this one list.
  EXPECT_EQ(read->Folders, (std::vector<std::string>{"Projects", "Red", "Travel"}));
  EXPECT_EQ(read->HTML, "<p>Hi</p>\n");  // the text part as the fake's MIME carries it
  EXPECT_EQ(read->Text, "");
  ASSERT_EQ(read->Attachments.size(), 2u);
  EXPECT_EQ(read->Attachments[0].Name, "a.pdf");
  EXPECT_EQ(read->Attachments[0].Type, "application/pdf");
  EXPECT_EQ(read->Attachments[0].Size, 1234);
  EXPECT_EQ(read->Attachments[1].Name, "b.png");

  auto gets = sent("GET", "/me/messages/m1");
  ASSERT_EQ(gets.size(), 1u);
  // The selection leaves out the body, because the text comes from the $value request below. A
  // body is asked for only when the MIME did not yield the text, as
  // ReadOfAMimeLongerThanAnAnswerMayBe shows.
  EXPECT_EQ(queryOne(gets[0], "$select"),
            "id,conversationId,internetMessageId,from,toRecipients,ccRecipients,replyTo,subject,"
            "receivedDateTime,isRead,parentFolderId,categories");
  EXPECT_EQ(sent("GET", "/me/messages/m1/$value").size(), 1u);
  auto attachments = sent("GET", "/me/messages/m1/attachments");
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(queryOne(attachments[0], "$select"), "name,contentType,size");
  EXPECT_FALSE(stored("m1")["isRead"].get<bool>());  // reading never marks read
}

TEST_F(GraphTest, ReadBodiesAndFolderNames) {
  Json text = message("t1", "inbox", "2026-12-14T10:00:00Z");
  Json bare = message("b1", "inbox", "2026-12-14T10:00:00Z");
  // A message without any body is read successfully and gives blank text, not an unreadable
  // answer.
  bare.erase("body");
  fake_->load({{"messages", {text, bare}}});

  auto read = box_->read(ctx_, "t1");
  ASSERT_TRUE(read) << read.text();
  EXPECT_EQ(read->Text, "Hello there.\n");
  EXPECT_EQ(read->HTML, "");
  EXPECT_EQ(read->Folders, std::vector<std::string>{"Inbox"});

  // A folder whose name cannot be fetched shows as its id.
  const std::string inboxId = wellKnownId("inbox");
  // The id had to be fetched before this rule, which also fails the lookup made by wellKnownId().
  // The first read already showed the name Inbox, so the id expected below also tells that this
  // name is asked for on each read and not kept.
  fail("GET", "^/me/mailFolders/[^/]+$", 500);
  read = box_->read(ctx_, "b1");
  ASSERT_TRUE(read) << read.text();
  EXPECT_EQ(trimSpace(read->Text), "");
  EXPECT_EQ(read->HTML, "");
  EXPECT_EQ(read->Folders, std::vector<std::string>{inboxId});
}

// The body is the message's MIME as the sender wrote it, not the service's rendering of it
// (which turns plain text into HTML and takes the HTML alternative).
TEST_F(GraphTest, ReadTakesTheBodyFromTheMessagesMime) {
  // At most one of text and html is filled: a plain part that is not blank wins, and the HTML is
  // then left empty.
  struct Case {
    const char* name;
    std::string mime;
    std::string text, html;
  };
  // Line ends come back as \n. A message of a single part keeps its last one, but inside a
  // multipart the line break before a boundary belongs to the boundary, so Plain version ends
  // without one. In the last case the bytes F6, FC and DF are ISO-8859-1 and come out as UTF-8.
  const Case cases[] = {
      {"plain text: the link, the blank lines and the blanks kept",
       "From: Ann <ann@example.com>\r\nSubject: Plans\r\nContent-Type: text/plain; charset=utf-8"
       "\r\n\r\nSee https://example.com/plan  first.\r\n\r\n\r\nAnn\r\n",
       "See https://example.com/plan  first.\n\n\nAnn\n", ""},
      {"the plain alternative of multipart/alternative",
       "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
       "Content-Type: text/plain\r\n\r\nPlain version\r\n--alt\r\nContent-Type: text/html\r\n\r\n"
       "<p>HTML version</p>\r\n--alt--\r\n",
       "Plain version", ""},
      {"an attached text file is not the body; a blank plain part shows the HTML one",
       "Content-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\n"
       "Content-Type: text/plain; name=notes.txt\r\n\r\nnotes\r\n--mix\r\n"
       "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
       "Content-Type: text/plain\r\n\r\n\r\n--alt\r\nContent-Type: text/html\r\n\r\n<b>Hi</b>\r\n"
       "--alt--\r\n--mix--\r\n",
       "", "<b>Hi</b>"},
      {"another character set",
       "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n\r\nSch=F6ne Gr=FC=DFe\r\n",
       "Schöne Grüße\n", ""},
  };
  for (const auto& c : cases) {
    Json m = message("m1", "inbox", "2026-12-14T10:00:00Z");
    // Differs from every expected text, so a body taken from the service's rendering instead of
    // the MIME fails the comparison.
    m["body"] = {{"contentType", "html"}, {"content", "<div>Exchange's rendering</div>"}};
    m["mime"] = c.mime;
    fresh({{"messages", {m}}});
    auto read = box_->read(ctx_, "m1");
    ASSERT_TRUE(read) << c.name << ": " << read.text();
    EXPECT_EQ(read->Text, c.text) << c.name;
    EXPECT_EQ(read->HTML, c.html) << c.name;
  }
}

// A MIME longer than an answer may be is read as far as it came; when its text lies beyond
// that, the service's rendering stands in.
TEST_F(GraphTest, ReadOfAMimeLongerThanAnAnswerMayBe) {
  // Longer than twice the answer limit set below, so whatever follows this part lies beyond the
  // point where the answer is cut.
  const std::string attachment = "Content-Type: application/octet-stream; name=blob.bin\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 std::string(20000, 'A') + "\r\n";
  const std::string text = "Content-Type: text/plain\r\n\r\n" + std::string(20000, 'x') + "\r\n";
  auto mixed = [](const std::string& first, const std::string& second) {
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + first + "--b\r\n" +
           second + "--b--\r\n";
  };
  RestClientOptions small;
  small.maxAnswer = 8192;

  Json m = message("m1", "inbox", "2026-12-14T10:00:00Z");
  m["body"] = {{"contentType", "text"}, {"content", "Rendered."}};
  m["mime"] = mixed(text, attachment);
  fresh({{"messages", {m}}});
  // fresh() has just made a back end with the default options, so it has to be replaced by one
  // with the small limit afterwards.
  box_ = newGraph("test-token", fake_->root(), small);
  auto read = box_->read(ctx_, "m1");
  ASSERT_TRUE(read) << read.text();
  // The limit of 8192 covers the headers and the boundary too, so the text must come out shorter
  // than that, yet most of it has to arrive. The exact length is left open.
  EXPECT_GT(read->Text.size(), 4000u);
  EXPECT_LT(read->Text.size(), 8192u);
  // Nothing but the sender's own characters may remain; a piece of a boundary or a notice about
  // the cut would be found here.
  EXPECT_EQ(read->Text.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(count("GET", "/me/messages/m1"), 1u);  // the rendering was not needed

  // The same two parts in the other order: the attachment now uses up the limit, and the text part
  // is never reached.
  m["mime"] = mixed(attachment, text);
  fresh({{"messages", {m}}});
  box_ = newGraph("test-token", fake_->root(), small);
  read = box_->read(ctx_, "m1");
  ASSERT_TRUE(read) << read.text();
  EXPECT_EQ(read->Text, "Rendered.");
  EXPECT_EQ(read->HTML, "");
  auto asked = sent("GET", "/me/messages/m1");
  // The first request is the usual one for the message and the second asks for its body alone,
  // made once the cut MIME turned out to hold no text.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(queryOne(asked[1], "$select"), "body");
}

// The service is asked for the conversation in every folder and the answer is checked: another
// conversation's message is left out, and an answer without the message asked about is none.
TEST_F(GraphTest, AConversationIsTheServicesOwnCheckedAndOldestFirst) {
  Json older = message("m1", "inbox", "2026-12-14T10:00:00Z", "Plan");
  Json reply = message("m2", "sentitems", "2026-12-14T11:00:00Z", "Re: Plan", true);
  Json other = message("m3", "inbox", "2026-12-14T12:00:00Z", "Plan");
  Json deleted = message("m4", "deleteditems", "2026-12-14T13:00:00Z", "Re: Plan");
  Json junk = message("m5", "junkemail", "2026-12-14T14:00:00Z", "Re: Plan");
  // Four messages share this conversation, while m3 keeps its own. The apostrophe makes the test
  // show that the id is escaped in the filter, where it appears doubled.
  older["conversationId"] = reply["conversationId"] = deleted["conversationId"] =
      junk["conversationId"] = "conv'1";
  fake_->load({{"messages", {reply, other, older, deleted, junk}}});
  auto c = box_->thread(ctx_, "m2", 20);
  ASSERT_TRUE(c) << c.text();
  // Of the five messages, m3 belongs to another conversation, and m4 and m5 lie in Deleted Items
  // and Junk Email. m2 was loaded first but comes second, so the order is by time.
  ASSERT_EQ(c->messages.size(), 2u);
  EXPECT_EQ(c->messages[0].ID, "m1");
  EXPECT_EQ(c->messages[1].ID, "m2");
  // The message asked about is shown even from Deleted Items.
  auto fromTrash = box_->thread(ctx_, "m4", 20);
  ASSERT_TRUE(fromTrash) << fromTrash.text();
  // m4 joins m1 and m2 because it is the message asked about. m5 stays out: the exception covers
  // that one message and not its neighbours in Deleted Items or Junk Email.
  ASSERT_EQ(fromTrash->messages.size(), 3u);
  EXPECT_EQ(fromTrash->messages[2].ID, "m4");
  const auto asked = sent("GET", "/me/messages");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(queryOne(asked[0], "$filter"), "conversationId eq 'conv''1'");

  Json stray = other;
  stray["conversationId"] = "elsewhere";
  answer("GET", "^/me/messages$", {{"value", {older, stray}}});
  // The answer does hold m1, a true member of the conversation, but not m2. An incomplete
  // conversation is reported as unreadable instead of being shown as if it were whole.
  auto broken = box_->thread(ctx_, "m2", 20);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.text(), kUnreadable);
}

// Only a text or a message is fetched, through the attachment's raw content.
TEST_F(GraphTest, AnAttachmentIsFetchedOnlyWhenItCanBeShown) {
  Json m = message("m1", "inbox", "2026-12-14T10:00:00Z", "Files");
  // Attachments are addressed by their position counted from 1, so the CSV file is 1 and the PDF
  // is 2.
  m["attachments"] = Json::array(
      {{{"name", "a.csv"}, {"contentType", "text/csv; charset=windows-1252"},
        {"contentBytes", "YSxiCg=="}},
       {{"name", "b.pdf"}, {"contentType", "application/pdf"}, {"contentBytes", "JVBERg=="}}});
  fake_->load({{"messages", {m}}});
  auto csv = box_->attachment(ctx_, "m1", 1);
  ASSERT_TRUE(csv) << csv.text();
  EXPECT_TRUE(csv->fetched);
  EXPECT_EQ(csv->bytes, "a,b\n");
  EXPECT_EQ(csv->charset, "windows-1252");
  auto pdf = box_->attachment(ctx_, "m1", 2);
  ASSERT_TRUE(pdf) << pdf.text();
  // An attachment that cannot be shown is not an error: the call succeeds and fetched tells the
  // caller that there are no bytes to look at.
  EXPECT_FALSE(pdf->fetched);
  std::size_t raw = 0;
  for (auto& r : fake_->requests())
    if (r["path"].get<std::string>().ends_with("/$value")) ++raw;
  // The one raw request belongs to the CSV file. Its charset is passed on from the content type,
  // so the caller can decode the bytes.
  EXPECT_EQ(raw, 1u);

  // The attachment's id is left open because the fake assigns it. A 404 for the content is
  // reported as a missing message, since the member gave a message id and a position, not an
  // attachment id.
  fail("GET", "/attachments/[^/]+/\\$value$", 404, nullptr, 1);
  auto gone = box_->attachment(ctx_, "m1", 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.text(), "No message m1 in this mailbox.");
}

TEST_F(GraphTest, ReadFailures) {
  fake_->load({{"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z")}}});
  // Ids that cannot name a message are refused before any request.
  for (const std::string id : {"", ".", "..", "nope"}) {
    auto read = box_->read(ctx_, id);
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.text(), "No message " + id + " in this mailbox.");
  }
  // The message, its MIME and its attachments are asked for side by side.
  auto asked = trail();
  // Requests made side by side can arrive in any order, so the trail is sorted before it is
  // compared. Only nope appears in it: the empty id and the dots never led to a request.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /me/messages/nope",
                                             "GET /me/messages/nope/$value",
                                             "GET /me/messages/nope/attachments"}));

  // The id goes into the path as one escaped segment.
  auto read = box_->read(ctx_, "a/b?c");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.text(), "No message a/b?c in this mailbox.");
  // The slash becomes %2F and the question mark %3F. Unescaped, the id would split into two
  // segments and a query and ask for something else.
  EXPECT_EQ(count("GET", "/me/messages/a%2Fb%3Fc"), 1u);

  // The service answers 400 to an id it cannot parse, which to the member is the same as a message
  // that does not exist.
  fail("GET", "^/me/messages/m1$", 400, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), "No message m1 in this mailbox.");
  fail("GET", "^/me/messages/m1$", 401, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), kReconnect);
  fail("GET", "^/me/messages/m1$", 403, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(),
            "Microsoft Graph refused the request (403): the connection lacks the scope "
            "https://graph.microsoft.com/Mail.ReadWrite. A person reconnects the connection in "
            "Admin, Connections, granting that scope.");
  // The message itself is answered normally here. One failure among the three requests fails the
  // whole read, so no message is returned with its attachments silently missing.
  fail("GET", "^/me/messages/m1/attachments$", 500, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), kTryAgain500);
  fail("GET", "^/me/messages/m1/\\$value$", 500, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), kTryAgain500);
  fail("GET", "^/me/messages/m1/\\$value$", 404, nullptr, 1);
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), "No message m1 in this mailbox.");
  // The recipients are a string where a list belongs. The read is refused instead of returning a
  // message with an empty To line.
  answer("GET", "^/me/messages/m1$", {{"id", "m1"}, {"toRecipients", "me@example.com"}});
  read = box_->read(ctx_, "m1");
  EXPECT_EQ(read.text(), kUnreadable);
}

// ---- changes ----

// Every id is checked before the first change: one that names no message changes nothing.
TEST_F(GraphTest, SetReadChangesNothingWhenAnIdNamesNoMessage) {
  fake_->load({{"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z"),
                             message("m2", "inbox", "2026-12-14T10:00:00Z"),
                             message("m3", "inbox", "2026-12-14T10:00:00Z")}}});
  ASSERT_TRUE(box_->setRead(ctx_, {"m1", "m2"}, true));
  auto patches = sent("PATCH", "/me/messages/m1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["bodyText"], R"({"isRead":true})");
  EXPECT_TRUE(stored("m2")["isRead"].get<bool>());

  // The unknown id stands in the middle on purpose: changing one message after another would have
  // marked m1 unread before reaching it. m1 is therefore still read below, with the single PATCH
  // from the first call.
  auto unread = box_->setRead(ctx_, {"m1", "gone", "m3"}, false);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.text(), "No message gone in this mailbox.");
  EXPECT_EQ(sent("PATCH", "/me/messages/m1").size(), 1u);
  EXPECT_TRUE(stored("m1")["isRead"].get<bool>());
  EXPECT_EQ(count("PATCH", "/me/messages/m3"), 0u);

  // Set without a count because both of the next calls have to run into it.
  fail("PATCH", "^/me/messages/m3$", 500);
  // Nothing was changed before the failure, so the text has no list of changed messages.
  EXPECT_EQ(box_->setRead(ctx_, {"m3"}, true).text(), kTryAgain500);
  // A change that fails after every id was checked names what was changed all the same.
  auto half = box_->setRead(ctx_, {"m1", "m3"}, false);
  ASSERT_FALSE(half);
  std::string failed = kTryAgain500;
  // The clause about the changed messages follows after a semicolon, so the sentence's own period
  // has to go first.
  failed.pop_back();  // its final period
  EXPECT_EQ(half.text(), failed + "; these messages were changed all the same: m1.");
}

TEST_F(GraphTest, MoveMapsChangedIdsAndMovesNothingWhenAnIdNamesNoMessage) {
  fake_->load({{"folders", kFolders},
               {"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z"),
                             message("m2", "inbox", "2026-12-14T10:00:00Z")}}});
  // An unknown folder is refused before any message is touched.
  auto refused = box_->move(ctx_, {"m1"}, "Nowhere");
  // The result carries a status next to the moved ids, so that ids changed before a failure can
  // still be handed back.
  EXPECT_EQ(refused.status.text(), "No folder \"Nowhere\" in this mailbox.");
  EXPECT_TRUE(refused.moved.empty());

  // So is an id that names no message: no message takes an id the member was never shown.
  auto stopped = box_->move(ctx_, {"m1", "gone", "m2"}, "projects/2026");
  ASSERT_FALSE(stopped.status);
  EXPECT_EQ(stopped.status.text(), "No message gone in this mailbox.");
  EXPECT_TRUE(stopped.moved.empty());
  // m1 exists and comes first in the list, so a count of 0 shows that all ids were checked before
  // the first move.
  EXPECT_EQ(count("POST", "/me/messages/m1/move"), 0u);

  auto moved = box_->move(ctx_, {"m1"}, "projects/2026");
  ASSERT_TRUE(moved.status) << moved.status.text();
  auto posts = sent("POST", "/me/messages/m1/move");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["bodyText"], R"({"destinationId":"AAMk2026"})");
  ASSERT_EQ(moved.moved.size(), 1u);
  // Microsoft Graph gives a message a new id when it is moved. The map leads from the old id to
  // the new one, which callers need for any later request about the message.
  const std::string newId = moved.moved.at("m1");
  EXPECT_NE(newId, "m1");
  EXPECT_EQ(stored(newId)["folder"], "AAMk2026");

  // A move answered with the same id gives no entry; a well-known name goes as it is.
  answer("POST", "^/me/messages/m2/move$", {{"id", "m2"}});
  moved = box_->move(ctx_, {"m2"}, "Archive");
  ASSERT_TRUE(moved.status) << moved.status.text();
  EXPECT_TRUE(moved.moved.empty());
  // Index 0 is this move only because the stopped one above sent nothing for m2. The name is sent
  // as archive, in lower case, without a folder lookup for an id.
  EXPECT_EQ(sent("POST", "/me/messages/m2/move")[0]["bodyText"], R"({"destinationId":"archive"})");
}

TEST_F(GraphTest, LabelAddsAMissingCategoryOnly) {
  Json tagged = message("m1", "inbox", "2026-12-14T10:00:00Z");
  tagged["categories"] = {"Blue", "Travel"};
  Json other = message("m2", "inbox", "2026-12-14T10:00:00Z");
  // Categories are compared with their case, so travel does not count as Travel. Folder names, by
  // contrast, are found whatever their case.
  other["categories"] = {"travel"};
  fake_->load({{"messages", {tagged, other}}});
  ASSERT_TRUE(box_->label(ctx_, {"m1", "m2"}, "Travel"));
  EXPECT_EQ(count("PATCH", "/me/messages/m1"), 0u);  // already carries it
  auto patches = sent("PATCH", "/me/messages/m2");
  ASSERT_EQ(patches.size(), 1u);
  // A PATCH replaces the whole list of categories, so the existing ones are sent along with the
  // new one; sending Travel alone would remove travel.
  EXPECT_EQ(patches[0]["bodyText"], R"({"categories":["travel","Travel"]})");
  EXPECT_EQ(stored("m2")["categories"], JsonIn::array({"travel", "Travel"}));
  EXPECT_EQ(queryOne(sent("GET", "/me/messages/m1")[0], "$select"), "categories");
  EXPECT_EQ(count("GET", "/me/mailFolders"), 0u);  // no folder involved

  EXPECT_EQ(box_->label(ctx_, {"gone"}, "Travel").text(), "No message gone in this mailbox.");
}

TEST_F(GraphTest, SubjectsLeaveOutWhatCannotBeFetched) {
  fake_->load({{"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z", "One"),
                             message("m2", "inbox", "2026-12-14T10:00:00Z", "Two")}}});
  fail("GET", "^/me/messages/m2$", 500);
  // One id works, one is answered with 500, one is unknown and one cannot name a message. The call
  // still succeeds, so callers must expect ids that are missing from the map.
  auto subjects = box_->subjects(ctx_, {"m1", "m2", "gone", ".."});
  ASSERT_TRUE(subjects);
  EXPECT_EQ(*subjects, (IdMap{{"m1", "One"}}));
  EXPECT_EQ(queryOne(sent("GET", "/me/messages/m1")[0], "$select"), "subject");
}

// ---- drafts and sending ----

Outgoing outgoing() {
  Outgoing o;
  o.To = {"bob@example.com", "carol@example.com"};
  o.Bcc = {"dan@example.com"};
  o.Subject = "Plans";
  o.Body = "Hello **Bob**";
  // Must not reach the service: the exact body compared in NewMailIsAMessageResource has no field
  // for it.
  o.MessageID = "<ignored@example.com>";
  return o;
}

TEST_F(GraphTest, NewMailIsAMessageResource) {
  Outgoing o = outgoing();
  auto drafted = box_->draft(ctx_, o);
  ASSERT_TRUE(drafted) << drafted.text();
  auto posts = sent("POST", "/me/messages");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, so the order of the keys counts; it is alphabetical. The empty ccRecipients
  // list is sent as well, and the Markdown marks in the body go out as they were written.
  EXPECT_EQ(posts[0]["bodyText"],
            R"({"bccRecipients":[{"emailAddress":{"address":"dan@example.com"}}],)"
            R"("body":{"content":"Hello **Bob**","contentType":"Text"},"ccRecipients":[],)"
            R"("subject":"Plans","toRecipients":[{"emailAddress":{"address":"bob@example.com"}},)"
            R"({"emailAddress":{"address":"carol@example.com"}}]})");
  EXPECT_FALSE(drafted->made.ID.empty());
  EXPECT_EQ(drafted->report, "Draft " + drafted->made.ID + " created in Drafts; nothing was sent.");
  EXPECT_EQ(stored(drafted->made.ID)["conversationId"], drafted->made.Thread);

  // Once there is HTML it is sent in place of the plain text, since a Graph message has one body
  // with one content type.
  o.HTML = "<p>Hello <b>Bob</b></p>";
  auto sentMail = box_->send(ctx_, o);
  ASSERT_TRUE(sentMail) << sentMail.text();
  EXPECT_EQ(sentMail->report, "Sent: Microsoft Graph accepted the message; a copy is in Sent Items.");
  // sendMail accepts the message without returning it, so neither an id nor a conversation can be
  // reported. A draft, by contrast, comes back as a message and has both.
  EXPECT_EQ(sentMail->made.ID, "");
  EXPECT_EQ(sentMail->made.Thread, "");
  auto sends = sent("POST", "/me/sendMail");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"]["saveToSentItems"], true);
  // The recorded request and the expectation have different JSON types, so the recorded part is
  // written out and parsed again before the comparison.
  EXPECT_EQ(Json::parse(sends[0]["body"]["message"]["body"].dump()),
            (Json{{"content", "<p>Hello <b>Bob</b></p>"}, {"contentType", "HTML"}}));

  struct Case {
    int status;
    bool send;
    std::string expected;
  };
  // The scope named depends on the step: Mail.Send here, Mail.ReadWrite in ReadFailures. The 401
  // text stands alone, without the clause that nothing was sent or drafted.
  const Case failures[] = {
      {500, false,
       "Microsoft Graph answered 500 Internal Server Error; try again later; nothing was sent or "
       "drafted."},
      {401, true, kReconnect},
      {403, true,
       "Microsoft Graph refused the request (403): the connection lacks the scope "
       "https://graph.microsoft.com/Mail.Send. A person reconnects the connection in Admin, "
       "Connections, granting that scope; nothing was sent or drafted."},
  };
  for (const auto& c : failures) {
    fail("POST", c.send ? "^/me/sendMail$" : "^/me/messages$", c.status, nullptr, 1);
    auto r = c.send ? box_->send(ctx_, o) : box_->draft(ctx_, o);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.text(), c.expected);
  }
}

TEST_F(GraphTest, RepliesAreMadeFromTheOriginalAndOverwritten) {
  fake_->load({{"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z")}}});
  Outgoing o = outgoing();
  // Setting ReplyOf switches from a single request to a series: createReply makes the draft, a
  // PATCH fills it, and only send() adds a request to send it.
  o.ReplyOf = "m1";
  o.Thread = "c-m1";
  o.Subject = "Re: Subject";

  auto drafted = box_->draft(ctx_, o);
  ASSERT_TRUE(drafted) << drafted.text();
  ASSERT_EQ(count("POST", "/me/messages/m1/createReply"), 1u);
  EXPECT_EQ(sent("POST", "/me/messages/m1/createReply")[0]["bodyText"], "{}");
  const std::string draftId = drafted->made.ID;
  EXPECT_EQ(drafted->report, "Draft " + draftId +
                                 " created in Drafts, in the original's conversation; nothing "
                                 "was sent.");
  EXPECT_EQ(drafted->made.Thread, "c-m1");
  auto fills = sent("PATCH", "/me/messages/" + draftId);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0]["body"]["subject"], "Re: Subject");
  // The empty list has to be sent explicitly. Left out, it would keep whatever recipients the
  // service put into the draft it made from the original.
  EXPECT_EQ(fills[0]["body"]["ccRecipients"], JsonIn::array());
  const JsonIn draft = stored(draftId);
  EXPECT_EQ(draft["subject"], "Re: Subject");
  EXPECT_EQ(draft["conversationId"], "c-m1");

  // Changes only the first step, which becomes createReplyAll; the recipients are still
  // overwritten with those in o.
  o.ReplyAll = true;
  auto replied = box_->send(ctx_, o);
  ASSERT_TRUE(replied) << replied.text();
  EXPECT_EQ(replied->report,
            "Sent: Microsoft Graph sent the reply in the original's conversation; a copy is in "
            "Sent Items.");
  EXPECT_EQ(replied->made.ID, "");
  EXPECT_EQ(replied->made.Thread, "c-m1");
  ASSERT_EQ(count("POST", "/me/messages/m1/createReplyAll"), 1u);
  // A sent reply reports no id, so the draft's path is not known here and the requests are counted
  // by their beginning and end instead.
  std::size_t sends = 0;
  for (const auto& line : trail())
    if (line.starts_with("POST /me/messages/") && line.ends_with("/send")) ++sends;
  EXPECT_EQ(sends, 1u);
  EXPECT_EQ(count("POST", "/me/sendMail"), 0u);
}

TEST_F(GraphTest, ReplyFailuresSayWhatIsLeftBehind) {
  fake_->load({{"messages", {message("m1", "inbox", "2026-12-14T10:00:00Z")}}});
  Outgoing o = outgoing();
  o.ReplyOf = "gone";
  auto r = box_->send(ctx_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.text(), "No message gone in this mailbox; nothing was sent.");
  // Refused without a request, like the ids in ReadFailures, but worded for someone who was
  // writing a reply.
  o.ReplyOf = "..";
  EXPECT_EQ(box_->draft(ctx_, o).text(), "No message .. in this mailbox; nothing was sent.");

  o.ReplyOf = "m1";
  fail("POST", "^/me/messages/m1/createReply$", 500, nullptr, 1);
  EXPECT_EQ(box_->draft(ctx_, o).text(),
            "Microsoft Graph answered 500 Internal Server Error; try again later; nothing was "
            "sent or drafted.");

  // The draft was made but not filled: its id is named.
  answer("POST", "^/me/messages/m1/createReply$", {{"id", "d-unfilled"}});
  // The first step succeeds and the second fails, so a draft the member did not ask for in this
  // form now exists. The expected text gives its id so that it can be found.
  fail("PATCH", "^/me/messages/d-unfilled$", 401, nullptr, 1);
  EXPECT_EQ(box_->draft(ctx_, o).text(),
            "The Microsoft connection needs reconnecting in Admin, Connections; nothing was sent, "
            "and the unfinished reply d-unfilled is left in Drafts.");

  // Filled but not sent: the send step names the send permission.
  fail("POST", "^/me/messages/[^/]+/send$", 403, nullptr, 1);
  r = box_->send(ctx_, o);
  ASSERT_FALSE(r);
  // Keeps the last match, because the PATCH for d-unfilled came earlier in the trail. The prefix
  // PATCH /me/messages/ is 19 characters long, so what follows it is the id.
  std::string draftId;
  for (const auto& line : trail())
    if (line.starts_with("PATCH /me/messages/")) draftId = line.substr(19);
  EXPECT_EQ(r.text(),
            "Microsoft Graph refused the request (403): the connection lacks the scope "
            "https://graph.microsoft.com/Mail.Send. A person reconnects the connection in Admin, "
            "Connections, granting that scope; nothing was sent, and the reply is left as draft " +
                draftId + ".");
}

// ---- watch ----

WatchSpec spec(int max, bool unreadOnly = true, int lookback = 0, std::string folder = "") {
  // An empty folder watches the Inbox. The lookback counts in days, and 0 starts the watch at the
  // present moment.
  WatchSpec s;
  s.folder = std::move(folder);
  s.max = max;
  s.unreadOnly = unreadOnly;
  s.lookback = lookback;
  return s;
}

std::string nowText(std::int64_t offsetSeconds = 0) {
  // Tests that watch need times relative to the real clock, because the watch sets its own start
  // from it. A negative offset lies in the past.
  return rfc3339(Time::fromUnix(timeOf(localNow()).unix + offsetSeconds));
}

std::vector<std::string> ids(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST_F(GraphTest, WatchStartsAtTheEndOfTheFolderAndReportsNewMail) {
  fake_->load({{"messages", {message("old", "inbox", nowText(-3600))}}});
  // Taken before the start so that the position's time can be checked from both sides without
  // knowing it exactly.
  const std::int64_t before = timeOf(localNow()).unix;
  auto started = box_->watchStart(ctx_, spec(10));
  ASSERT_TRUE(started) << started.text();
  EXPECT_TRUE(started->messages.empty());
  ASSERT_TRUE(started->position.Graph);
  const GraphPosition& pos = *started->position.Graph;
  EXPECT_GE(pos.Since.unix, before);
  EXPECT_LE(pos.Since.unix, timeOf(localNow()).unix);
  EXPECT_FALSE(pos.Link.empty());
  auto first = sent("GET", "/me/mailFolders/inbox/messages/delta");
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(queryOne(first[0], "$filter"), "receivedDateTime ge " + rfc3339(pos.Since));
  EXPECT_EQ(queryOne(first[0], "$select"),
            "id,conversationId,from,subject,receivedDateTime,isRead,bodyPreview,isDraft");
  // The watch's cap is sent as the preferred page size. It is only a preference, and
  // WatchCapKeepsThePageAndSkipsWhatItHandled covers a longer page.
  EXPECT_EQ(first[0]["headers"]["prefer"], "odata.maxpagesize=10");

  fake_->deliver(message("new1", "inbox", nowText()));
  Json readOne = message("new2", "inbox", nowText(), "Seen", true);
  fake_->deliver(readOne);
  Json draft = message("new3", "inbox", nowText());
  draft["isDraft"] = true;
  fake_->deliver(draft);
  fake_->deliver(message("elsewhere", "sentitems", nowText()));
  // Newly delivered but dated a minute before the start. The time of receipt decides, so it is
  // left out, as are the draft and the message in another folder.
  fake_->deliver(message("older", "inbox", rfc3339(Time::fromUnix(pos.Since.unix - 60))));

  auto next = box_->watchNext(ctx_, spec(10), started->position);
  ASSERT_TRUE(next) << next.text();
  EXPECT_EQ(next->note, "");
  EXPECT_EQ(ids(next->messages), std::vector<std::string>{"new1"});
  ASSERT_TRUE(next->position.Graph);
  // The start time stays as it was for the life of the position; progress is recorded in the link
  // and in Recent.
  EXPECT_EQ(next->position.Graph->Since.unix, pos.Since.unix);
  // The read one is remembered under unread-only, never reported.
  const auto& recent = next->position.Graph->Recent;
  // Recent holds short hashes of the ids, not the ids themselves. The draft and the older message
  // are not in it, because they were not candidates for a report in the first place.
  EXPECT_EQ(std::set<std::string>(recent.begin(), recent.end()),
            (std::set<std::string>{sha256Prefix("new1", 6), sha256Prefix("new2", 6)}));

  // Nothing new: nothing reported; without unread-only nothing of the remembered comes back.
  auto again = box_->watchNext(ctx_, spec(10, false), next->position);
  ASSERT_TRUE(again) << again.text();
  EXPECT_TRUE(again->messages.empty());
}

TEST_F(GraphTest, WatchLookbackReportsRecentMailUpToTheCap) {
  fake_->load({{"messages", {message("d3", "inbox", nowText(-3 * 86400)),
                             message("d1", "inbox", nowText(-86400)),
                             message("h1", "inbox", nowText(-3600)),
                             message("r1", "inbox", nowText(-60), "Read", true)}}});
  // Two days back leaves out d3, which is three days old, and unread-only leaves out r1. The
  // remaining two lie well below the cap of 10.
  auto started = box_->watchStart(ctx_, spec(10, true, 2));
  ASSERT_TRUE(started) << started.text();
  std::set<std::string> got;
  for (const auto& s : started->messages) got.insert(s.ID);
  EXPECT_EQ(got, (std::set<std::string>{"d1", "h1"}));
  // The two clock readings are taken at different moments, so a difference of up to ten seconds is
  // allowed.
  EXPECT_NEAR(static_cast<double>(started->position.Graph->Since.unix),
              static_cast<double>(timeOf(localNow()).unix - 2 * 86400), 10.0);
}

TEST_F(GraphTest, WatchCapKeepsThePageAndSkipsWhatItHandled) {
  auto started = box_->watchStart(ctx_, spec(3));
  ASSERT_TRUE(started) << started.text();
  // Five messages against a cap of 3 take two checks, three and then two, and the third check
  // finds nothing.
  for (int i = 1; i <= 5; ++i) fake_->deliver(message("n" + std::to_string(i), "inbox", nowText()));
  auto first = box_->watchNext(ctx_, spec(3), started->position);
  ASSERT_TRUE(first) << first.text();
  ASSERT_EQ(first->messages.size(), 3u);
  auto second = box_->watchNext(ctx_, spec(3), first->position);
  ASSERT_TRUE(second) << second.text();
  ASSERT_EQ(second->messages.size(), 2u);
  // Collects the ids of both checks: 3 and 2 give five different ones only if no message was
  // reported twice.
  std::set<std::string> all;
  for (const auto& s : first->messages) all.insert(s.ID);
  for (const auto& s : second->messages) all.insert(s.ID);
  EXPECT_EQ(all.size(), 5u);
  auto third = box_->watchNext(ctx_, spec(3), second->position);
  ASSERT_TRUE(third) << third.text();
  EXPECT_TRUE(third->messages.empty());

  // A page longer than the cap (the service may ignore the page size) is reported whole and
  // the watch goes on past it: nothing on it waits for the same page to be read again.
  Json page = Json::array();
  for (int i = 1; i <= 5; ++i) page.push_back(message("p" + std::to_string(i), "inbox", nowText()));
  const std::string done = fake_->root() + kRoot + "/me/mailFolders/inbox/messages/delta?done=1";
  answer("GET", "/messages/delta$", {{"value", page}, {"@odata.deltaLink", done}}, 200, 1);
  auto longFirst = box_->watchNext(ctx_, spec(3), third->position);
  ASSERT_TRUE(longFirst) << longFirst.text();
  EXPECT_EQ(ids(longFirst->messages), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  // The position moves to the link that came with the page. That is possible only because all five
  // were reported; with two held back, moving on would lose them.
  EXPECT_EQ(longFirst->position.Graph->Link, done);
}

// One entry of a page that cannot be read is passed over; the page's other mail is reported.
TEST_F(GraphTest, WatchPassesOverAnEntryItCannotRead) {
  auto started = box_->watchStart(ctx_, spec(5));
  ASSERT_TRUE(started) << started.text();
  Json broken = message("broken", "inbox", nowText());
  // A string where a boolean belongs makes this one entry unreadable.
  broken["isRead"] = "yes";
  const std::string done = fake_->root() + kRoot + "/me/mailFolders/inbox/messages/delta?done=1";
  answer("GET", "/messages/delta$",
         {{"value", {message("a", "inbox", nowText()), broken, message("b", "inbox", nowText())}},
          {"@odata.deltaLink", done}});
  auto next = box_->watchNext(ctx_, spec(5), started->position);
  ASSERT_TRUE(next) << next.text();
  EXPECT_EQ(ids(next->messages), (std::vector<std::string>{"a", "b"}));
  // The watch moves past the unreadable entry too. Staying on the page to try it again would
  // report a and b a second time or hold the watch up there.
  EXPECT_EQ(next->position.Graph->Link, done);
}

// Once more messages were handled than Recent keeps, a change to one of the first (a category
// set elsewhere brings it back into the feed) is not new mail.
// A pass through the feed longer than Recent keeps (450 new, read 100 a check, newest first)
// lists every message: the older pages still to come are not taken for mail already handled.
TEST_F(GraphTest, WatchListsEveryMessageOfALongPass) {
  auto started = box_->watchStart(ctx_, spec(100));
  ASSERT_TRUE(started) << started.text();
  Position pos = started->position;
  const long long base = timeOf(localNow()).unix;
  // The messages below are dated from base + 100 to base + 549, so moving the service's clock on
  // by 1000 leaves none of them dated ahead of it.
  fake_->clock(1000);
  for (int i = 0; i < 450; ++i)
    fake_->deliver(message("L" + std::to_string(i), "inbox",
                           rfc3339(Time::fromUnix(base + 100 + i))));
  std::set<std::string> listed;
  // 450 messages at 100 a check need five checks. Ten leave room for pages that bring less, and a
  // check with nothing new does no harm.
  for (int check = 0; check < 10; ++check) {
    auto next = box_->watchNext(ctx_, spec(100), pos);
    ASSERT_TRUE(next) << next.text();
    pos = next->position;
    for (const auto& m : next->messages) listed.insert(m.ID);
  }
  EXPECT_EQ(listed.size(), 450u);
}

TEST_F(GraphTest, WatchDoesNotListAnOldMessageAgainAfterItsKeyRolledOut) {
  auto started = box_->watchStart(ctx_, spec(100));
  ASSERT_TRUE(started) << started.text();
  Position pos = started->position;
  const long long base = timeOf(localNow()).unix;
  auto at = [&](long long i) { return rfc3339(Time::fromUnix(base + i)); };
  std::size_t seen = 0;
  for (int round = 0; round < 3; ++round) {
    // The service's clock moves on between checks, and stamps what arrives by it.
    fake_->clock(1000 * (round + 1));
    for (int i = 0; i < 100; ++i)
      fake_->deliver(message("m" + std::to_string(round * 100 + i), "inbox",
                             at(1000 * (round + 1) - 200 + i)));
    // One stamped years ahead of the service's clock must not raise the floor over what comes.
    if (round == 0) fake_->deliver(message("stamped-ahead", "inbox", at(10LL * 365 * 86400)));
    for (;;) {  // as many checks as the feed's pages take
      auto next = box_->watchNext(ctx_, spec(100), pos);
      ASSERT_TRUE(next) << next.text();
      pos = next->position;
      if (next->messages.empty()) break;
      // Counts reports and not distinct ids, so a message listed twice would push the total past
      // the expected one.
      seen += next->messages.size();
    }
  }
  // Three rounds of 100 and the one stamped ahead. Had that one raised the floor, the mail of the
  // later rounds would lie below it and be missing here.
  EXPECT_EQ(seen, 301u);
  // Of the 301 handled messages only 200 keys are kept, so those of the first round, m5 among
  // them, are gone and can no longer show that a message was handled.
  EXPECT_EQ(pos.Graph->Recent.size(), 200u);
  EXPECT_TRUE(pos.Graph->Floor.set);
  // m5's key rolled out; a category set elsewhere brings it back into the feed.
  RestClient api(fake_->root() + kRoot, "test-token");
  // Sent through a client of its own, as another program would do it, so the back end learns of
  // the change only from the feed.
  RestRequest patch;
  patch.method = "PATCH";
  patch.path = "/me/messages/m5";
  patch.body = Json{{"categories", {"Blue"}}};
  ASSERT_TRUE(api.call(ctx_, patch));
  fake_->clock(4000);
  fake_->deliver(message("late", "inbox", at(3900)));
  auto next = box_->watchNext(ctx_, spec(100), pos);
  ASSERT_TRUE(next) << next.text();
  // m5 is dated base + 805 and has no key any more, so the floor is what keeps it out. The message
  // at base + 3900 lies above the floor and is listed.
  EXPECT_EQ(ids(next->messages), std::vector<std::string>{"late"});
}

TEST_F(GraphTest, WatchMovesOverPagesThatBringNothingNew) {
  // A stored link whose first answer holds only removed, draft and old entries, then a page
  // with new mail: both are read within one check.
  auto started = box_->watchStart(ctx_, spec(5));
  ASSERT_TRUE(started) << started.text();
  const std::string page2 = fake_->root() + kRoot + "/me/mailFolders/inbox/messages/delta?page=2";
  // An entry for a deleted message has only its id and the reason, so none of the fields of a
  // message can be expected in it.
  Json removed = {{"id", "r1"}, {"@removed", {{"reason", "deleted"}}}};
  Json draft = message("dr", "inbox", nowText());
  draft["isDraft"] = true;
  Json old = message("old", "inbox", "2001-01-01T00:00:00Z");
  // Both rules match the same path, since the page number is in the query. Each is used once, in
  // the order in which they were set, so the second answers the request for the next link.
  answer("GET", "/messages/delta$", {{"value", {removed, draft, old}}, {"@odata.nextLink", page2}});
  answer("GET", "/messages/delta$",
         {{"value", {message("fresh", "inbox", nowText())}},
          {"@odata.deltaLink", fake_->root() + kRoot + "/me/mailFolders/inbox/messages/delta?done=1"}});
  auto next = box_->watchNext(ctx_, spec(5), started->position);
  ASSERT_TRUE(next) << next.text();
  EXPECT_EQ(ids(next->messages), std::vector<std::string>{"fresh"});
  EXPECT_EQ(next->position.Graph->Link,
            fake_->root() + kRoot + "/me/mailFolders/inbox/messages/delta?done=1");
}

// For a link that does not lie under the service root. Such a link is not requested, so the text
// speaks of the position and not of an answer from Microsoft Graph.
const char kUnusable[] =
    "The stored position could not be used; the watch starts again from now, and mail that "
    "arrived meanwhile is not listed.";

TEST_F(GraphTest, WatchRestartsWithANoteWhenThePositionCannotBeUsed) {
  auto started = box_->watchStart(ctx_, spec(5));
  ASSERT_TRUE(started) << started.text();
  struct Case {
    const char* name;
    Position pos;
    // Prepares the fake just before the check. It is a function because the expiry and the failing
    // answer must not affect the other cases in the table.
    std::function<void()> arrange;
    std::string note;
  };
  Position gmail;
  gmail.Gmail = GmailPosition{"1000", {}, {}};
  Position outside = started->position;
  outside.Graph->Link = "https://graph.example.net/v1.0/me/mailFolders/inbox/messages/delta";
  Position prefix = started->position;
  // The link begins with the same characters as the root, since /v1.0x starts with /v1.0. It must
  // be refused all the same: the root has to end at a segment boundary, and a plain comparison of
  // the beginning is not enough.
  prefix.Graph->Link = fake_->root() + kRoot + "x/me/mailFolders/inbox/messages/delta";
  const Case cases[] = {
      {"another back end's", gmail, [] {},
       "The stored position was not Microsoft Graph's; the watch starts again from now."},
      {"an empty link", Position{std::nullopt, GraphPosition{}, std::nullopt}, [] {},
       "The stored position was not Microsoft Graph's; the watch starts again from now."},
      {"expired", started->position, [] { fake_->expire(); },
       "Microsoft Graph no longer knows the stored position; the watch starts again from now, "
       "and mail that arrived meanwhile is not listed."},
      {"a sync-state reason", started->position,
       [this] {
         fail("GET", "/messages/delta$", 400,
              {{"error", {{"code", "syncStateNotFound"}, {"message", "gone"}}}}, 1);
       },
       "Microsoft Graph no longer knows the stored position; the watch starts again from now, "
       "and mail that arrived meanwhile is not listed."},
      {"outside the service root", outside, [] {}, kUnusable},
      {"beside the service root", prefix, [] {}, kUnusable},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Arrives after the stored position and before the restart. It falls into the gap that the
    // longer notes tell the member about, so the check must report a note and no messages.
    fake_->deliver(message("while", "inbox", nowText()));
    auto next = box_->watchNext(ctx_, spec(5), c.pos);
    ASSERT_TRUE(next) << c.name << ": " << next.text();
    EXPECT_EQ(next->note, c.note) << c.name;
    EXPECT_TRUE(next->messages.empty()) << c.name;
    ASSERT_TRUE(next->position.Graph) << c.name;
    EXPECT_TRUE(next->position.Graph->Link.find("/messages/delta") != std::string::npos)
        << c.name;
    EXPECT_GE(next->position.Graph->Since.unix, started->position.Graph->Since.unix) << c.name;
    // Clears the delivered message and whatever the case arranged before the next one runs.
    fake_->reset();
  }
}

TEST_F(GraphTest, WatchErrorsLeaveThePositionAndARestartDoesNotLoop) {
  auto started = box_->watchStart(ctx_, spec(5));
  ASSERT_TRUE(started) << started.text();

  fail("GET", "/messages/delta$", 500, nullptr, 1);
  // The failing call returns no position at all, so the caller still has the old one and can try
  // again with it. The later calls in this test do just that with started->position.
  auto next = box_->watchNext(ctx_, spec(5), started->position);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.text(), kTryAgain500);

  // An answer that cannot be read, or that breaks off, fails the check and keeps the position:
  // the mail since the last check is still there for the next one.
  fake_->deliver(message("kept", "inbox", nowText()));
  // Three answers that cannot be used: JSON with the wrong type under value, text that is not
  // JSON, and a body that stops short. None of them may be taken for an expired position, since a
  // restart would skip the mail in between.
  const Json breaks[] = {{{"path", "/messages/delta$"}, {"status", 200}, {"body", {{"value", "nope"}}}},
                         {{"path", "/messages/delta$"}, {"notJson", true}},
                         {{"path", "/messages/delta$"}, {"cut", true}}};
  for (Json rule : breaks) {
    rule["times"] = 1;
    fake_->fault(rule);
    next = box_->watchNext(ctx_, spec(5), started->position);
    ASSERT_FALSE(next) << rule.dump();
    EXPECT_EQ(next.text(), kUnreadable) << rule.dump();
  }
  // The same position as in the failed checks, now answered normally: the message delivered before
  // them is listed, and the empty note shows that no restart took place.
  next = box_->watchNext(ctx_, spec(5), started->position);
  ASSERT_TRUE(next) << next.text();
  EXPECT_EQ(next->note, "");
  EXPECT_EQ(ids(next->messages), std::vector<std::string>{"kept"});

  // An unknown watched folder is a failure, not a restart.
  fake_->reset();
  auto unknown = box_->watchStart(ctx_, spec(5, true, 0, "Nowhere"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.text(), "No folder \"Nowhere\" in this mailbox.");
}

// ---- replies ----

TEST_F(GraphTest, RepliedFindsTheEarliestReplySentAfterArrival) {
  const Time arrived = *parseRfc3339("2026-12-14T10:00:00Z");
  // Sets the sent time along with the received one and takes the conversation from the caller.
  // Sent mail is marked read, as a mailbox would have it.
  auto sentItem = [](const std::string& id, const std::string& conversation,
                     const std::string& at, bool draft = false) {
    Json m = message(id, "sentitems", at, "Re: " + id, true);
    m["conversationId"] = conversation;
    m["sentDateTime"] = at;
    m["isDraft"] = draft;
    return m;
  };
  // Only early qualifies. same was sent in the very second of arrival and not after it, draft was
  // never sent although it is dated before early, and other belongs to another conversation. late
  // is loaded first, so the earliest is not simply the first found.
  fake_->load({{"messages",
                {sentItem("same", "c'1", "2026-12-14T10:00:00Z"),
                 sentItem("late", "c'1", "2026-12-15T10:00:00Z"),
                 sentItem("early", "c'1", "2026-12-14T11:00:00Z"),
                 sentItem("draft", "c'1", "2026-12-14T10:30:00Z", true),
                 sentItem("other", "c2", "2026-12-14T10:10:00Z")}}});
  auto replied = box_->replied(ctx_, Original{"<x@example.com>", "c'1", arrived});
  ASSERT_TRUE(replied) << replied.text();
  ASSERT_TRUE(replied->has_value());
  EXPECT_EQ((*replied)->ID, "early");
  EXPECT_EQ((*replied)->Subject, "Re: early");
  EXPECT_EQ((*replied)->Sent.unix, parseRfc3339("2026-12-14T11:00:00Z")->unix);
  auto searches = sent("GET", "/me/mailFolders/sentitems/messages");
  ASSERT_EQ(searches.size(), 1u);
  // The filter names the conversation alone. The drafts and the times of sending are sorted out by
  // the back end, for which isDraft and sentDateTime are in the selection.
  EXPECT_EQ(queryOne(searches[0], "$filter"), "conversationId eq 'c''1'");
  EXPECT_EQ(queryOne(searches[0], "$select"), "id,conversationId,subject,sentDateTime,isDraft");
  EXPECT_EQ(queryOne(searches[0], "$top"), "50");

  // Asks about an arrival later than all the sent mail. The result has two levels: the call
  // succeeds, and the empty value inside it means that there is no reply.
  auto none = box_->replied(ctx_, Original{"", "c'1", *parseRfc3339("2026-12-16T00:00:00Z")});
  ASSERT_TRUE(none) << none.text();
  EXPECT_FALSE(none->has_value());

  // Without a conversation there is nothing to search by. This is a failure and not an empty
  // result, because an empty result would claim that no reply was sent.
  auto noThread = box_->replied(ctx_, Original{"<x@example.com>", "", arrived});
  ASSERT_FALSE(noThread);
  EXPECT_EQ(noThread.text(),
            "The message has no conversation, so Mailer cannot tell whether it was replied to.");

  fail("GET", "^/me/mailFolders/sentitems/messages$", 500);
  EXPECT_EQ(box_->replied(ctx_, Original{"", "c2", arrived}).text(), kTryAgain500);
}

}  // namespace
}  // namespace mail
