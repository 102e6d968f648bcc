// The Gmail back end through the Provider interface, against the fake Gmail service: what it
// asks of the service (paths, query values, bodies) and what it makes of the answers.
#include "gmail.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "fake_service_suite.h"
#include "mime_builder.h"
#include "mime_codecs.h"
#include "run.h"

namespace mail {
namespace {

using testing::FakeService;
using testing::FakeServiceSuite;
using testing::queryOne;
using testing::queryValues;

// sent() and count() put this prefix before their short paths, while the patterns given to the
// fake's fault rules, such as "^/labels$", are written without it.
constexpr char kRoot[] = "/gmail/v1/users/me";
// The Date header in rawMessage() names this same instant, so a message loaded at kT0 has an
// internal date and a header date that agree.
constexpr std::int64_t kT0 = 1700000000;  // Tue, 14 Nov 2023 22:13:20 UTC

const char kTryAgain500[] = "Gmail answered 500 Internal Server Error; try again later.";
const char kUnreadable[] = "Gmail the answer could not be read.";

// extraHeaders goes in as it is between Date and MIME-Version, so each line in it must bring its
// own "\r\n"; a missing one would run it into the next header.
std::string rawMessage(const std::string& from, const std::string& subject,
                       const std::string& body = "Hello there.",
                       const std::string& extraHeaders = "") {
  return "From: " + from + "\r\nTo: me@example.com\r\nSubject: " + subject +
         "\r\nDate: Tue, 14 Nov 2023 23:13:20 +0100\r\n" + extraHeaders +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Gmail's internalDate is a string of milliseconds, so kT0 goes in as "1700000000000". With an
// empty thread the field is left out, and the fake then reports the message's own id as its
// thread, which the summaries test relies on.
Json message(const std::string& id, std::vector<std::string> labels, std::int64_t unixSeconds,
             const std::string& subject = "Subject", const std::string& thread = "") {
  Json m{{"id", id},
         {"labelIds", labels},
         {"internalDate", std::to_string(unixSeconds * 1000)},
         {"raw", rawMessage("Ann <ann@example.com>", subject)}};
  if (!thread.empty()) m["threadId"] = thread;
  return m;
}

// Every test talks to one fake service through a fresh back end. The back end keeps the label list
// and the messages it has looked up for as long as it lives, so a test that needs an empty cache
// per case builds its own box instead of using box_.
class GmailTest : public FakeServiceSuite {
 protected:
  static void SetUpTestSuite() { startService("gmail"); }

  void SetUp() override {
    FakeServiceSuite::SetUp();
    // A fatal assertion leaves only the function it stands in, so the base SetUp can fail and
    // still return here; without this check fake_ would be used after a failed start.
    if (HasFatalFailure()) return;
    box_ = newGmail("test-token", fake_->root());
  }

  // The requests sent with this method to this path under the service root.
  std::vector<JsonIn> sent(const std::string& method, const std::string& path) {
    // Paths are compared whole and in the escaped form the service received, so an id "a/b" must
    // be asked for as "a%2Fb". The order of the requests is kept, and tests index the result by
    // it.
    std::vector<JsonIn> out;
    for (auto& r : fake_->requests())
      if (r["method"] == method && r["path"] == kRoot + path) out.push_back(std::move(r));
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) {
    return sent(method, path).size();
  }
  // The labels of a message as the fake holds them now.
  std::set<std::string> labelsOf(const std::string& id) {
    // Compared as a set because the order of labels carries no meaning. A fatal assertion cannot
    // be used in a function that returns a value, so an unknown id records a failure and gives an
    // empty set.
    const JsonIn state = fake_->state();
    for (const auto& m : state["messages"])
      if (m["id"] == id) return m["labelIds"].get<std::set<std::string>>();
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // The next request matching the pattern is answered 200 with this body.
  void answer(const std::string& method, const std::string& pathPattern, const Json& body) {
    // Used up by one request: the next one to the same path gets the fake's own answer again, so a
    // test can override one step in the middle of a sequence.
    fake_->fault(
        {{"method", method}, {"path", pathPattern}, {"times", 1}, {"status", 200}, {"body", body}});
  }
  void fail(const std::string& method, const std::string& pathPattern, int status,
            const Json& body = nullptr) {
    // No "times" is given here, unlike in answer(), so callers place it where no later request to
    // that path has to succeed. A null body is left out of the rule.
    Json rule{{"method", method}, {"path", pathPattern}, {"status", status}};
    if (!body.is_null()) rule["body"] = body;
    fake_->fault(rule);
  }

  Context ctx_;
  std::unique_ptr<Provider> box_;
};


// The names are picked to collide: "Follow/Up" can be written with several separators, and the
// third label's name "label_2" differs from the second label's id only by case.
const Json kUserLabels = Json::array({
    {{"id", "Label_1"}, {"name", "Follow/Up"}},
    {{"id", "Label_2"}, {"name", "Projects"}},
    {{"id", "Label_3"}, {"name", "label_2"}},
});

// ---- labels and folders ----

TEST_F(GmailTest, FolderNamesResolveByIdThenNameThenRoleWord) {
  fake_->load({{"labels", kUserLabels}});
  struct Case {
    std::string written, labelId, phrase;
  };
  // An exact id comes first, then a name with case ignored and "/", "-" and space treated alike,
  // then role words such as "bin". Hence "label_2" is no id, ids being matched by case, and falls
  // through to the name of Label_3. An empty folder means the inbox.
  const Case cases[] = {
      {"", "INBOX", "in INBOX"},
      {"Sent", "SENT", "in SENT"},
      {"sent", "SENT", "in SENT"},
      {"drafts", "DRAFT", "in DRAFT"},
      {"bin", "TRASH", "in TRASH"},
      {"Junk", "SPAM", "in SPAM"},
      {"starred", "STARRED", "in STARRED"},
      {"follow up", "Label_1", "in Follow/Up"},
      {"FOLLOW-UP", "Label_1", "in Follow/Up"},
      {"follow/up", "Label_1", "in Follow/Up"},
      {"Label_2", "Label_2", "in Projects"},  // the id wins over the name "label_2"
      {"label_2", "Label_3", "in label_2"},
  };
  for (const auto& c : cases) {
    // Reset clears the recorded requests, so the count of one below belongs to this case alone.
    // The new back end matters as well, since an older one would still hold the label list of the
    // previous case.
    fake_->reset();
    fake_->load({{"labels", kUserLabels}});
    auto box = newGmail("test-token", fake_->root());
    Query q;
    q.Folder = c.written;
    q.Max = 5;
    auto listed = box->list(ctx_, q);
    ASSERT_TRUE(listed) << c.written << ": " << listed.text();
    EXPECT_EQ(listed->phrase, c.phrase) << c.written;
    auto lists = sent("GET", "/messages");
    ASSERT_EQ(lists.size(), 1u) << c.written;
    EXPECT_EQ(queryOne(lists[0], "labelIds"), c.labelId) << c.written;
    // The folder travels as a labelIds value and never as a search term, so a listing without
    // other conditions sends no q at all.
    EXPECT_EQ(queryValues(lists[0], "q").size(), 0u) << c.written;
    if (!c.written.empty()) {
      EXPECT_TRUE(*box->hasFolder(ctx_, c.written)) << c.written;
    }
  }
}

TEST_F(GmailTest, UnknownLabelIsRefusedBeforeAnyMessageRequest) {
  fake_->load({{"labels", kUserLabels}});
  Query q;
  // The quotes inside the name check that the sentence escapes them rather than ending the quoted
  // name early.
  q.Folder = "Nowhere \"x\"";
  auto listed = box_->list(ctx_, q);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.text(), "No label \"Nowhere \\\"x\\\"\" in this mailbox.");
  EXPECT_FALSE(*box_->hasFolder(ctx_, "Nowhere"));
  // "follow" is only the beginning of "Follow/Up": names match whole, so a partial word cannot
  // pick a label the member did not mean.
  EXPECT_FALSE(*box_->hasFolder(ctx_, "follow"));
  EXPECT_EQ(count("GET", "/messages"), 0u);
  // The label list is fetched once and kept.
  EXPECT_EQ(count("GET", "/labels"), 1u);
  EXPECT_TRUE(*box_->labelUsesFolder(ctx_));
  EXPECT_EQ(box_->name(), "Gmail");
}

TEST_F(GmailTest, FoldersLeaveOutUnreadChatAndCategoriesAndNameRoles) {
  fake_->load({{"labels", kUserLabels}});
  auto folders = box_->folders(ctx_);
  ASSERT_TRUE(folders) << folders.text();
  EXPECT_EQ(folders->delimiter, "/");
  std::map<std::string, std::string> roles;
  for (const auto& f : folders->folders) roles[f.Name] = f.Role;
  const std::map<std::string, std::string> expected = {
      {"INBOX", "inbox"}, {"SENT", "sent"},       {"DRAFT", "drafts"},        {"SPAM", "junk"},
      {"TRASH", "trash"}, {"STARRED", "flagged"}, {"IMPORTANT", "important"}, {"Follow/Up", ""},
      {"Projects", ""},   {"label_2", ""}};
  EXPECT_EQ(roles, expected);
  // The map folds folders of the same name into one entry, so the size of the list is compared
  // too; a label listed twice would pass the check above and fail this one.
  EXPECT_EQ(folders->folders.size(), expected.size());
}

TEST_F(GmailTest, CreatingALabelSendsItsVisibilityAndDropsTheCache) {
  // This lookup fills the cache. The second fetch counted below therefore proves that creating the
  // label dropped it; with a stale list the new label would not be found.
  ASSERT_FALSE(*box_->hasFolder(ctx_, "Receipts"));
  ASSERT_TRUE(box_->createFolder(ctx_, "Receipts"));
  auto posts = sent("POST", "/labels");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text rather than as JSON, which fixes the exact bytes: keys in alphabetical order,
  // no spaces and no extra field.
  EXPECT_EQ(
      posts[0]["bodyText"],
      R"({"labelListVisibility":"labelShow","messageListVisibility":"show","name":"Receipts"})");
  EXPECT_TRUE(*box_->hasFolder(ctx_, "receipts"));
  EXPECT_EQ(count("GET", "/labels"), 2u);

  // A label that exists already (409) counts as created, and the list is fetched again.
  ASSERT_TRUE(box_->createFolder(ctx_, "Receipts"));
  EXPECT_TRUE(*box_->hasFolder(ctx_, "Receipts"));
  EXPECT_EQ(count("GET", "/labels"), 3u);

  // From here the creation fails for a reason other than 409, so the error reaches the caller with
  // the label's name and the statement that nothing changed.
  fail("POST", "^/labels$", 500);
  auto refused = box_->createFolder(ctx_, "Invoices");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.text(), std::string(kTryAgain500) +
                                " The label \"Invoices\" was not created; nothing was changed.");
  EXPECT_TRUE(*box_->hasFolder(ctx_, "Receipts"));
  EXPECT_EQ(count("GET", "/labels"), 3u);  // a refused creation keeps the cache
}

// ---- listing ----

TEST_F(GmailTest, ListQueryValuesAndDescriptions) {
  fake_->load({{"labels", kUserLabels}});
  const Time since = Time::fromUnix(1709942400 + 3600, 3600);  // 2024-03-09 01:00 +0100
  struct Case {
    const char* name;
    Query q;
    // Lists rather than single strings, so that a value which was not sent (an empty list) differs
    // from one sent empty.
    std::vector<std::string> labelIds, q_;
    std::string phrase;
  };
  // Every case asks for 7 messages, which the loop checks as maxResults; even the raw search,
  // which ignores the other fields, must keep the limit.
  auto query = [](auto fill) {
    Query q;
    q.Max = 7;
    fill(q);
    return q;
  };
  const Case cases[] = {
      {"raw ignores the rest",
       query([&](Query& q) {
         // The folder, sender, date and unread flag are set only to show that they are dropped: a
         // raw search goes out alone, without a label, even though "Projects" would resolve.
         q.Raw = "from:bob has:attachment";
         q.Folder = "Projects";
         q.Unread = true;
         q.From = "x";
         q.Since = since;
       }),
       {},
       {"from:bob has:attachment"},
       "matching the search"},
      {"any folder, no terms",
       query([](Query& q) { q.AnyFolder = true; }),
       {},
       {},
       "matching the search"},
      {"any folder, terms",
       query([](Query& q) {
         // The same scope without any term reads "matching the search"; one term is enough to
         // change the phrase to "matching the query".
         q.AnyFolder = true;
         q.Subject = "report";
       }),
       {},
       {"subject:report"},
       "matching the query"},
      {"folder, no terms",
       query([](Query& q) { q.Folder = "Projects"; }),
       {"Label_2"},
       {},
       "in Projects"},
      {"folder, every term",
       query([&](Query& q) {
         // A value with white space, the tab included, is quoted, while a single word such as
         // report stays bare. Quotes inside the value are removed first, or they would end the
         // quoted term early. Dates go out as the start of their local day: Before is 1710028800,
         // 01:00 at +0100, and is sent as 1710025200, one hour less.
         q.Folder = "Projects";
         q.Unread = true;
         q.From = "Ann \"The\" Smith";
         q.Subject = "tab\there";
         q.Since = since;
         q.Before = Time::fromUnix(1710028800, 3600);  // 2024-03-10 01:00 +0100
       }),
       {"Label_2"},
       {"is:unread from:\"Ann The Smith\" subject:\"tab\there\" after:1709938800 "
        "before:1710025200"},
       "in Projects matching the query"},
  };
  for (const auto& c : cases) {
    fake_->reset();
    fake_->load({{"labels", kUserLabels}});
    auto box = newGmail("test-token", fake_->root());
    auto listed = box->list(ctx_, c.q);
    ASSERT_TRUE(listed) << c.name << ": " << listed.text();
    EXPECT_EQ(listed->phrase, c.phrase) << c.name;
    auto lists = sent("GET", "/messages");
    ASSERT_EQ(lists.size(), 1u) << c.name;
    EXPECT_EQ(queryValues(lists[0], "labelIds"), c.labelIds) << c.name;
    EXPECT_EQ(queryValues(lists[0], "q"), c.q_) << c.name;
    EXPECT_EQ(queryOne(lists[0], "maxResults"), "7") << c.name;
  }
}

TEST_F(GmailTest, SummariesKeepTheListedOrderAndDropMessagesThatWentAway) {
  Json messages = Json::array();
  // The arrival times rise with the number, so a listing with the newest first runs from m20 down
  // to m01.
  for (int i = 1; i <= 20; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    messages.push_back(message(id, {"INBOX", "UNREAD"}, kT0 + i, "Note " + std::to_string(i)));
  }
  // Index 4 is m05. Its body mixes characters the service escapes with three invisible ones
  // (U+200C, U+034F and U+00AD), and the snippet must come out with the first restored and the
  // others gone.
  messages[4]["raw"] = rawMessage("Bob <bob@example.com>", "Tom & Jerry", "Tom & Jerry\u200c\u034f <3 you\u00ad");
  messages[4]["labelIds"] = {"INBOX"};
  fake_->load({{"messages", messages}});
  // The list names m07 but its own fetch answers 404, as when a message is deleted between the two
  // requests. It has to vanish from the result without failing the other nineteen.
  fail("GET", "^/messages/m07$", 404);

  Query q;
  q.Max = 20;
  auto listed = box_->list(ctx_, q);
  ASSERT_TRUE(listed) << listed.text();
  std::vector<std::string> ids;
  for (const auto& s : listed->messages) ids.push_back(s.ID);
  std::vector<std::string> expected;
  for (int i = 20; i >= 1; --i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    if (i != 7) expected.push_back(id);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(listed->phrase, "in INBOX");

  // With the newest first, m05 would stand at index 15 of twenty; the dropped m07 came before it,
  // so it moves up to 14.
  const Summary& s = listed->messages[14];  // m05
  ASSERT_EQ(s.ID, "m05");
  EXPECT_EQ(s.Thread, "m05");
  EXPECT_EQ(s.From, "Bob <bob@example.com>");
  EXPECT_EQ(s.Subject, "Tom & Jerry");
  EXPECT_EQ(s.Date, "Tue, 14 Nov 2023 23:13:20 +0100");
  EXPECT_FALSE(s.Unread);
  EXPECT_EQ(s.Snippet, "Tom & Jerry <3 you");  // the service's "&amp;" and "&lt;" resolved
  EXPECT_TRUE(listed->messages[0].Unread);

  auto fetches = sent("GET", "/messages/m05");
  ASSERT_EQ(fetches.size(), 1u);
  // A summary asks for metadata and three named headers, so no message body is downloaded just to
  // show a list.
  EXPECT_EQ(queryOne(fetches[0], "format"), "metadata");
  EXPECT_EQ(queryValues(fetches[0], "metadataHeaders"),
            (std::vector<std::string>{"From", "Subject", "Date"}));
}

TEST_F(GmailTest, ListingCutsToMaxAndFailsWholeOnAServerError) {
  Json messages = Json::array();
  for (int i = 1; i <= 5; ++i)
    messages.push_back(message("m" + std::to_string(i), {"INBOX"}, kT0 + i));
  fake_->load({{"messages", messages}});
  // More ids than asked for: only the first Max are fetched.
  answer("GET", "^/messages$",
         {{"messages", {{{"id", "m5"}}, {{"id", "m4"}}, {{"id", "m3"}}, {{"id", "m2"}}}}});
  Query q;
  q.Max = 2;
  auto listed = box_->list(ctx_, q);
  ASSERT_TRUE(listed) << listed.text();
  ASSERT_EQ(listed->messages.size(), 2u);
  EXPECT_EQ(listed->messages[1].ID, "m4");
  // The ids are cut to Max before the fetches, not after: with four ids listed and two wanted, m3
  // costs no request.
  EXPECT_EQ(count("GET", "/messages/m3"), 0u);

  // A 404 only drops its message, but a 500 fails the listing: leaving m3 out would pass a short
  // list off as complete. Max is raised so that m3 is among the messages fetched.
  fail("GET", "^/messages/m3$", 500);
  q.Max = 5;
  auto failed = box_->list(ctx_, q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.text(), kTryAgain500);
}

// ---- reading ----

const char kMultipart[] =
    "From: Ann <ann@example.com>\r\n"
    "To: me@example.com, Bob <bob@example.com>\r\n"
    "Cc: Cy <cy@example.com>\r\n"
    "Subject: Plans\r\n"
    "Date: Tue, 14 Nov 2023 23:13:20 +0100\r\n"
    "Message-ID: <p1@example.com>\r\n"
    "References: <p0@example.com>\r\n"
    "Reply-To: =?UTF-8?Q?Ann_R=C3=A9ply?= <reply@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: multipart/alternative; boundary=\"b2\"\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Line one\r\n"
    "Line two\r\n"
    "--b2\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Line one</p>\r\n"
    "--b2--\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"plan.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"plan.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--b1--\r\n";

TEST_F(GmailTest, ReadFillsTheMessageAndNamesItsLabels) {
  // Three kinds of label meet here: system labels, the user label Label_1, which must come back by
  // name, and CATEGORY_PERSONAL, which is absent from the loaded user labels and stays as its id.
  fake_->load({{"labels", kUserLabels},
               {"messages",
                {{{"id", "m1"},
                  {"threadId", "t1"},
                  {"labelIds", {"INBOX", "UNREAD", "Label_1", "CATEGORY_PERSONAL"}},
                  {"internalDate", "1700000000123"},
                  {"raw", kMultipart}}}}});
  auto m = box_->read(ctx_, "m1");
  ASSERT_TRUE(m) << m.text();
  EXPECT_EQ(m->ID, "m1");
  EXPECT_EQ(m->Thread, "t1");
  EXPECT_EQ(m->Folders,
            (std::vector<std::string>{"INBOX", "UNREAD", "Follow/Up", "CATEGORY_PERSONAL"}));
  EXPECT_EQ(m->From, "Ann <ann@example.com>");
  EXPECT_EQ(m->To, "me@example.com, Bob <bob@example.com>");
  EXPECT_EQ(m->Cc, "Cy <cy@example.com>");
  EXPECT_EQ(m->Subject, "Plans");
  EXPECT_EQ(m->Date, "Tue, 14 Nov 2023 23:13:20 +0100");
  EXPECT_EQ(m->MessageID, "<p1@example.com>");
  EXPECT_EQ(m->References, "<p0@example.com>");
  // The header text as Gmail lists it (encoded words decoded by the service), not re-read.
  EXPECT_EQ(m->ReplyTo, "Ann R\xC3\xA9ply <reply@example.com>");
  // Line ends become "\n", and the line break before the MIME boundary belongs to the boundary, so
  // the text ends without one.
  EXPECT_EQ(m->Text, "Line one\nLine two");
  EXPECT_EQ(m->HTML, "<p>Line one</p>");
  ASSERT_EQ(m->Attachments.size(), 1u);
  EXPECT_EQ(m->Attachments[0].Name, "plan.pdf");
  EXPECT_EQ(m->Attachments[0].Type, "application/pdf");
  // The size counts decoded bytes: the twelve base64 characters of the part, without fill, make
  // nine.
  EXPECT_EQ(m->Attachments[0].Size, 9);
  // The internal date 1700000000123 is in milliseconds; the whole seconds are 1700000000, and the
  // other 123 do not round it up.
  EXPECT_EQ(m->Arrived.unix, kT0);
  EXPECT_EQ(queryOne(sent("GET", "/messages/m1")[0], "format"), "full");
}

std::string b64url(std::string_view bytes, bool padded) {
  return base64Encode(bytes, Base64Alphabet::kUrl,
                      padded ? Base64Padding::kPadded : Base64Padding::kUnpadded);
}

Json part(const std::string& type, const std::string& data, std::vector<Json> parts = {},
          const std::string& filename = "") {
  // A container is built with empty data, so its body has a size of 0 and no "data" field. Parts
  // are left out the same way, which makes a leaf differ from a container by its fields.
  Json p{{"mimeType", type}, {"filename", filename}, {"body", {{"size", data.size()}}}};
  if (!data.empty()) p["body"]["data"] = data;
  if (!parts.empty()) p["parts"] = parts;
  return p;
}

TEST_F(GmailTest, BodyPartsDecodeFromBase64UrlWithOrWithoutFill) {
  const std::string text = "h\xc3\xa9llo?>\r\nworld";  // "?>" encodes with "_" and "-"
  struct Case {
    const char* name;
    Json payload;
    std::string wantText, wantHTML;
    std::size_t attachments = 0;
  };
  // The type is matched whatever its case. A part that does not decode is passed over for the next
  // one of its kind, and two invalid bytes in a row give one U+FFFD. A part with a file name
  // counts as an attachment and is never taken as the body; the named message and the named text
  // inside it therefore make two attachments and no text.
  const Case cases[] = {
      {"padded", part("text/plain", b64url(text, true)), "h\xc3\xa9llo?>\nworld", ""},
      {"unpadded", part("TEXT/Plain", b64url(text, false)), "h\xc3\xa9llo?>\nworld", ""},
      {"undecodable part passed over",
       part("multipart/mixed", "",
            {part("text/plain", "%%%"), part("text/plain", b64url("second", true))}),
       "second", ""},
      {"invalid bytes, one replacement per run",
       part("text/plain", b64url("a\xff\xfe"
                                 "b",
                                 true)),
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"html only, attachment never the body",
       part("multipart/mixed", "",
            {part("text/plain", b64url("file", true), {}, "notes.txt"),
             part("text/html", b64url("<b>x</b>", false))}),
       "", "<b>x</b>", 1},
      {"nested attachment under a named part",
       part("message/rfc822", "", {part("text/plain", b64url("inner", true), {}, "inner.txt")},
            "fwd.eml"),
       "", "", 2},
  };
  for (const auto& c : cases) {
    // The payload is handed over ready-made instead of being built by the fake from a raw message,
    // so the encoding and nesting of the parts are exactly those of the case.
    answer("GET", "^/messages/c1$", {{"id", "c1"}, {"payload", c.payload}});
    auto m = box_->read(ctx_, "c1");
    ASSERT_TRUE(m) << c.name << ": " << m.text();
    EXPECT_EQ(m->Text, c.wantText) << c.name;
    EXPECT_EQ(m->HTML, c.wantHTML) << c.name;
    EXPECT_EQ(m->Attachments.size(), c.attachments) << c.name;
  }
}

TEST_F(GmailTest, ArrivalComesFromTheDateHeaderWithoutAUsableInternalDate) {
  // Zero, a word, an empty string and a negative number are all unusable as arrival times, so each
  // must lead to the Date header. That header is named "date" here, which also shows that header
  // names are matched whatever their case.
  for (const char* internalDate : {"0", "abc", "", "-5"}) {
    answer("GET", "^/messages/c1$",
           {{"id", "c1"},
            {"internalDate", internalDate},
            {"payload",
             {{"headers", {{{"name", "date"}, {"value", "Tue, 14 Nov 2023 23:13:20 +0100"}}}}}}});
    auto m = box_->read(ctx_, "c1");
    ASSERT_TRUE(m) << m.text();
    EXPECT_EQ(m->Arrived.unix, kT0) << internalDate;
  }
  // With neither a usable internal date nor any header, the read still succeeds and leaves the
  // arrival at zero; callers have to expect that value.
  answer("GET", "^/messages/c1$", {{"id", "c1"}, {"internalDate", "x"}});
  auto m = box_->read(ctx_, "c1");
  ASSERT_TRUE(m) << m.text();
  EXPECT_TRUE(m->Arrived.isZero());
}

TEST_F(GmailTest, ReadFailures) {
  fake_->load({{"messages", {message("m1", {"INBOX"}, kT0)}}});
  struct Case {
    const char* name;
    std::string id;
    Json fault;  // answer of GET /messages/<id>, or null
    std::string want;
  };
  // A null fault leaves the answer to the fake. A 404 and a 400 for an invalid id both read as a
  // missing message, while any other 400 keeps the service's own text. A 200 whose fields have the
  // wrong type is unreadable rather than taken as a message without labels or parts, which would
  // hide the trouble.
  const Case cases[] = {
      {"gone", "ffff", nullptr, "No message ffff in this mailbox."},
      {"malformed (400 invalid id)", "no-such", nullptr, "No message no-such in this mailbox."},
      {"a slash stays inside the segment", "a/b", nullptr, "No message a/b in this mailbox."},
      {"dots are no id", "..", nullptr, "No message .. in this mailbox."},
      {"empty", "", nullptr, "No message  in this mailbox."},
      {"another 400",
       "m1",
       {{"status", 400}, {"body", {{"error", {{"message", "Bad thing"}}}}}},
       "Gmail answered 400 Bad Request: Bad thing."},
      {"scope",
       "m1",
       {{"status", 403}},
       "Gmail refused the request (403): the connection lacks the scope "
       "https://www.googleapis.com/auth/gmail.readonly. A person reconnects the connection in "
       "Admin, Connections, granting that scope."},
      {"wrong types",
       "m1",
       {{"status", 200}, {"body", {{"id", "m1"}, {"labelIds", "INBOX"}}}},
       kUnreadable},
      {"parts not a list",
       "m1",
       {{"status", 200}, {"body", {{"id", "m1"}, {"payload", {{"parts", "x"}}}}}},
       kUnreadable},
      {"not JSON", "m1", {{"notJson", true}}, kUnreadable},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) {
      Json rule = c.fault;
      rule["method"] = "GET";
      rule["path"] = "^/messages/m1$";
      // The rule serves a single request, because all the cases with a fault read the same m1 and
      // a rule left over would answer for the next one.
      rule["times"] = 1;
      fake_->fault(rule);
    }
    auto m = box_->read(ctx_, c.id);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.text(), c.want) << c.name;
  }
  // Only the id with the slash reached the service, as one escaped segment. The dots and the empty
  // id were refused earlier, since in a URL they would name the folder or its parent instead of a
  // message.
  EXPECT_EQ(count("GET", "/messages/a%2Fb"), 1u);
  EXPECT_EQ(count("GET", "/messages/.."), 0u);
  EXPECT_EQ(count("GET", "/messages/"), 0u);
}

// ---- conversations and attachments ----

TEST_F(GmailTest, AConversationLeavesOutTrashAndSpamAndMustHoldTheMessageAskedAbout) {
  // Thread t1 holds one message each from the inbox, trash, spam and sent mail. m5 has the same
  // subject but lies in t2, so grouping by subject instead of by thread would show up in the
  // results.
  fake_->load({{"messages",
                {message("m1", {"INBOX"}, kT0, "Plan", "t1"),
                 message("m2", {"TRASH"}, kT0 + 60, "Re: Plan", "t1"),
                 message("m3", {"SPAM"}, kT0 + 90, "Re: Plan", "t1"),
                 message("m4", {"SENT"}, kT0 + 120, "Re: Plan", "t1"),
                 message("m5", {"INBOX"}, kT0 + 150, "Plan", "t2")}}});
  auto ids = [](const Conversation& c) {
    std::vector<std::string> out;
    for (const auto& s : c.messages) out.push_back(s.ID);
    return out;
  };
  auto sent = box_->thread(ctx_, "m4", 20);
  ASSERT_TRUE(sent) << sent.text();
  EXPECT_EQ(ids(*sent), (std::vector<std::string>{"m1", "m4"}));
  // The message asked about is shown even from the trash.
  auto trashed = box_->thread(ctx_, "m2", 20);
  ASSERT_TRUE(trashed) << trashed.text();
  // Asking about m2 brings back only that one from the trash; m3 stays out, because spam is shown
  // under the same condition and nobody asked about it.
  EXPECT_EQ(ids(*trashed), (std::vector<std::string>{"m1", "m2", "m4"}));

  // A thread that does not hold the message asked about is no answer to the question.
  answer("GET", "^/threads/t1$",
         {{"id", "t1"},
          {"messages", Json::array({{{"id", "m1"}, {"threadId", "t1"},
                                     {"internalDate", std::to_string(kT0 * 1000)}}})}});
  auto broken = box_->thread(ctx_, "m4", 20);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.text(), kUnreadable);
  auto missing = box_->thread(ctx_, "ffff", 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.text(), "No message ffff in this mailbox.");
}

TEST_F(GmailTest, AnAttachmentIsFetchedOnlyWhenItCanBeShown) {
  const std::string raw =
      "From: ann@example.com\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "See.\r\n--b\r\nContent-Type: text/csv; charset=utf-8\r\n"
      "Content-Disposition: attachment; filename=a.csv\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nYSxiCjEsMgo=\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=b.pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nJVBERi0xLjQK\r\n--b--\r\n";
  fake_->load({{"messages", Json::array({{{"id", "m1"}, {"labelIds", {"INBOX"}},
                                           {"internalDate", std::to_string(kT0 * 1000)},
                                           {"raw", raw}}})}});
  // Attachment ids are chosen by the service, so fetches are counted by the start of their path
  // and not by a full one.
  const std::string fetched = std::string(kRoot) + "/messages/m1/attachments/";
  auto fetches = [&] {
    std::size_t n = 0;
    for (auto& r : fake_->requests())
      if (r["path"].get<std::string>().starts_with(fetched)) ++n;
    return n;
  };
  // Attachments are numbered from 1 and the body text is not among them, so number 1 is the CSV
  // and the count is 2. Its content "YSxiCjEsMgo=" decodes to the two short lines compared below.
  auto csv = box_->attachment(ctx_, "m1", 1);
  ASSERT_TRUE(csv) << csv.text();
  EXPECT_EQ(csv->count, 2u);
  EXPECT_TRUE(csv->fetched);
  EXPECT_EQ(csv->bytes, "a,b\n1,2\n");
  EXPECT_EQ(csv->charset, "utf-8");
  auto pdf = box_->attachment(ctx_, "m1", 2);
  ASSERT_TRUE(pdf) << pdf.text();
  // For a type that cannot be shown as text the call still succeeds and tells the name and type;
  // the bytes are simply not there, and a caller must look at fetched before using them.
  EXPECT_FALSE(pdf->fetched);
  EXPECT_EQ(pdf->info.Type, "application/pdf");
  EXPECT_EQ(fetches(), 1u);  // the PDF was never asked for

  // The pattern has no end anchor because the attachment's id follows. The space and the "!" are
  // outside the base64 alphabet, so the data must be refused whole and not decoded up to the first
  // bad character.
  answer("GET", "^/messages/m1/attachments/", {{"size", 4}, {"data", "not base64!"}});
  auto broken = box_->attachment(ctx_, "m1", 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.text(), kUnreadable);
}

// ---- changes ----

// Every id is checked before the first change: one that names no message changes nothing.
TEST_F(GmailTest, MarkingChangesNothingWhenAnIdNamesNoMessage) {
  // m2 is missing on purpose and is asked for between two real messages: a back end that changed
  // each message as it went would already have marked m1 read when it met the gap.
  fake_->load(
      {{"messages",
        {message("m1", {"INBOX", "UNREAD"}, kT0), message("m3", {"INBOX", "UNREAD"}, kT0)}}});
  auto marked = box_->setRead(ctx_, {"m1", "m2", "m3"}, true);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.text(), "No message m2 in this mailbox.");
  EXPECT_EQ(labelsOf("m1"), (std::set<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(labelsOf("m3"), (std::set<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(count("POST", "/messages/m1/modify") + count("POST", "/messages/m3/modify"), 0u);

  ASSERT_TRUE(box_->setRead(ctx_, {"m1", "m3"}, true));
  EXPECT_EQ(sent("POST", "/messages/m1/modify")[0]["body"],
            JsonIn::parse(R"({"removeLabelIds":["UNREAD"]})"));
  EXPECT_EQ(labelsOf("m3"), (std::set<std::string>{"INBOX"}));
  ASSERT_TRUE(box_->setRead(ctx_, {"m1"}, false));
  // The record of requests is not reset in this test, so index 0 is still the earlier change to
  // read and index 1 is this one. Marking unread adds the label instead of removing it.
  EXPECT_EQ(sent("POST", "/messages/m1/modify")[1]["body"],
            JsonIn::parse(R"({"addLabelIds":["UNREAD"]})"));
  EXPECT_EQ(labelsOf("m1"), (std::set<std::string>{"INBOX", "UNREAD"}));
  // Each message is looked up once a run; known ones are not asked for again.
  EXPECT_EQ(count("GET", "/messages/m1"), 1u);

  // A change that fails after every id was checked names what was changed all the same.
  fake_->fault({{"method", "POST"}, {"path", "^/messages/m3/modify$"}, {"status", 503},
                {"times", 1}});
  // Both ids are known by now, so the check passes and the changes begin. m1 goes through, m3
  // meets the 503, and the sentence has to name m1 because its change is not taken back.
  auto half = box_->setRead(ctx_, {"m1", "m3"}, true);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.text(), "Gmail answered 503 Service Unavailable; try again later; these messages "
                         "were changed all the same: m1.");

  // A 400 is a missing message only when Gmail calls the id invalid: a label deleted since
  // the labels were read is no reason to tell the member the message is gone.
  const struct {
    const char* message;
    std::string want;
  } badRequests[] = {
      {"Invalid id value", "No message m3 in this mailbox."},
      {"Invalid label: Label_9", "Gmail answered 400 Bad Request: Invalid label: Label_9."},
      {"labelId not found", "Gmail answered 400 Bad Request: labelId not found."},
  };
  for (const auto& c : badRequests) {
    fake_->fault({{"method", "POST"},
                  {"path", "^/messages/m3/modify$"},
                  {"status", 400},
                  {"body", {{"error", {{"code", 400}, {"message", c.message}}}}},
                  {"times", 1}});
    auto r = box_->setRead(ctx_, {"m3"}, true);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.text(), c.want);
  }

  // The scope named is the one the failed operation needs: a change asks for gmail.modify, where
  // reading asks for gmail.readonly. Naming the wrong one would have the member grant a permission
  // that does not help.
  fail("POST", "^/messages/m3/modify$", 403);
  auto refused = box_->setRead(ctx_, {"m3"}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.text(),
            "Gmail refused the request (403): the connection lacks the scope "
            "https://www.googleapis.com/auth/gmail.modify. A person reconnects the connection in "
            "Admin, Connections, granting that scope.");
}

TEST_F(GmailTest, MoveTakesOutOfTheInboxUnlessItIsTheTarget) {
  fake_->load({{"labels", kUserLabels},
               {"messages",
                {message("m1", {"INBOX", "UNREAD"}, kT0), message("m2", {"SPAM"}, kT0),
                 message("m3", {"INBOX"}, kT0)}}});
  // The label is written in lower case and still resolves to Label_2. UNREAD is left alone, so
  // filing a message does not mark it read.
  auto moved = box_->move(ctx_, {"m1"}, "projects");
  ASSERT_TRUE(moved.status) << moved.status.text();
  EXPECT_TRUE(moved.moved.empty());
  EXPECT_EQ(labelsOf("m1"), (std::set<std::string>{"Label_2", "UNREAD"}));
  // Adding the target and leaving the inbox are one request, so a failure cannot leave the message
  // half moved.
  EXPECT_EQ(sent("POST", "/messages/m1/modify")[0]["body"],
            JsonIn::parse(R"({"addLabelIds":["Label_2"],"removeLabelIds":["INBOX"]})"));

  moved = box_->move(ctx_, {"m2"}, "inbox");
  ASSERT_TRUE(moved.status) << moved.status.text();
  // Moving to the inbox must not also remove INBOX, or the request would undo itself. The move
  // takes away no other label either, so SPAM is still there afterwards.
  EXPECT_EQ(labelsOf("m2"), (std::set<std::string>{"SPAM", "INBOX"}));
  EXPECT_EQ(sent("POST", "/messages/m2/modify")[0]["body"],
            JsonIn::parse(R"({"addLabelIds":["INBOX"]})"));

  // Unlike a move, labelling only adds: m3 gets Label_1 and stays in the inbox.
  ASSERT_TRUE(box_->label(ctx_, {"m3"}, "Follow up"));
  EXPECT_EQ(labelsOf("m3"), (std::set<std::string>{"INBOX", "Label_1"}));

  // The label list is cached by the calls above, so an unknown target can be refused without a
  // single request. Comparing the total shows that no message was looked up either.
  const std::size_t before = fake_->requests().size();
  moved = box_->move(ctx_, {"m3"}, "Elsewhere");
  ASSERT_FALSE(moved.status);
  EXPECT_EQ(moved.status.text(), "No label \"Elsewhere\" in this mailbox.");
  auto labelled = box_->label(ctx_, {"m3"}, "Elsewhere");
  EXPECT_EQ(labelled.text(), "No label \"Elsewhere\" in this mailbox.");
  EXPECT_EQ(fake_->requests().size(), before);
}

// The hidden recipient is there so that the tests can look for the Bcc line in the uploaded
// message. An empty thread stands for new mail, any other for a reply.
Outgoing outgoing(const std::string& thread = "") {
  Outgoing o;
  o.To = {"bob@example.com"};
  o.Bcc = {"hidden@example.com"};
  o.Subject = "Hello";
  o.Body = "Hi Bob.";
  o.Thread = thread;
  return o;
}

// The uploaded message: raw must be padded base64url.
std::string uploaded(const JsonIn& raw) {
  // Strict about the fill: unpadded data fails the decoding. The failure is recorded without
  // stopping, and the empty string returned makes the caller's searches for headers fail as well.
  auto bytes = base64Decode(raw.get<std::string>(), Base64Alphabet::kUrl, Base64Padding::kPadded);
  EXPECT_TRUE(bytes) << raw;
  return bytes.value_or("");
}

TEST_F(GmailTest, DraftsAndSendsCarryTheThreadWhereGmailWantsIt) {
  fake_->load({{"messages", {message("m1", {"INBOX"}, kT0, "Hi", "t1")}}});

  auto drafted = box_->draft(ctx_, outgoing("t1"));
  ASSERT_TRUE(drafted) << drafted.text();
  auto drafts = fake_->state()["drafts"];
  ASSERT_EQ(drafts.size(), 1u);
  const auto draftId = drafts[0]["id"].get<std::string>();
  const auto draftMessage = drafts[0]["message"]["id"].get<std::string>();
  EXPECT_EQ(drafted->report,
            "Draft " + draftId + " created (message " + draftMessage + "); nothing was sent.");
  EXPECT_EQ(drafted->made.ID, draftMessage);
  EXPECT_EQ(drafted->made.Thread, "t1");
  // A draft wraps its message in an object, and the thread belongs inside that object next to raw;
  // at the top level it would not be part of the message.
  const JsonIn draftBody = sent("POST", "/drafts")[0]["body"];
  EXPECT_EQ(draftBody["message"]["threadId"], "t1");
  EXPECT_FALSE(draftBody.contains("threadId"));
  // The Bcc line has to be in the uploaded bytes, since Gmail takes the recipients of a raw
  // message from its headers; without it the hidden recipient would get nothing.
  EXPECT_NE(uploaded(draftBody["message"]["raw"]).find("Bcc: hidden@example.com\r\n"),
            std::string::npos);

  auto sentMail = box_->send(ctx_, outgoing("t1"));
  ASSERT_TRUE(sentMail) << sentMail.text();
  const auto sentId = fake_->state()["sent"][0].get<std::string>();
  EXPECT_EQ(sentMail->report, "Sent: message " + sentId + ", thread t1.");
  EXPECT_EQ(sentMail->made.ID, sentId);
  EXPECT_EQ(sentMail->made.Thread, "t1");
  const JsonIn sendBody = sent("POST", "/messages/send")[0]["body"];
  // Sending takes the message itself as the body, so here the thread stands at the top level.
  EXPECT_EQ(sendBody["threadId"], "t1");
  const std::string raw = uploaded(sendBody["raw"]);
  EXPECT_NE(raw.find("Bcc: hidden@example.com\r\n"), std::string::npos);
  EXPECT_NE(raw.find("To: bob@example.com\r\n"), std::string::npos);

  // New mail carries no thread at all.
  ASSERT_TRUE(box_->draft(ctx_, outgoing()));
  ASSERT_TRUE(box_->send(ctx_, outgoing()));
  // Index 1 is the second draft, the one without a thread. The field must be missing altogether,
  // not present and empty.
  EXPECT_FALSE(sent("POST", "/drafts")[1]["body"]["message"].contains("threadId"));
  EXPECT_FALSE(sent("POST", "/messages/send")[1]["body"].contains("threadId"));
}

TEST_F(GmailTest, DraftAndSendFailuresSayNothingWasSent) {
  struct Case {
    const char* name;
    Json fault;
    std::string want;
  };
  // The 401 stands alone without the "nothing was sent" ending, and the other refusals carry it.
  // The last two rows are accepted with a 2xx, so claiming that nothing was sent would be untrue
  // and could lead the member to send the same mail twice.
  const Case cases[] = {
      {"scope",
       {{"status", 403}},
       "Gmail refused the request (403): the connection lacks the scope "
       "https://www.googleapis.com/auth/gmail.compose. A person reconnects the connection in "
       "Admin, Connections, granting that scope; nothing was sent or drafted."},
      {"reconnect",
       {{"status", 401}},
       "The Gmail connection needs reconnecting in Admin, Connections."},
      {"busy",
       {{"status", 503}},
       "Gmail answered 503 Service Unavailable; try again later; nothing was sent or drafted."},
      // The service took the message; only its answer is unreadable.
      {"accepted, answer unreadable", {{"notJson", true}}, kUnreadable},
      {"accepted, wrong types", {{"status", 200}, {"body", {{"id", 12}}}}, kUnreadable},
  };
  for (const auto& c : cases) {
    // Each fault is tried on a draft and on a send. The wanted text is the same for both except
    // after an unreadable answer, where only the send warns that the message may be out.
    for (const bool isSend : {false, true}) {
      Json rule = c.fault;
      rule["method"] = "POST";
      rule["path"] = isSend ? "^/messages/send$" : "^/drafts$";
      rule["times"] = 1;
      fake_->fault(rule);
      auto r = isSend ? box_->send(ctx_, outgoing()) : box_->draft(ctx_, outgoing());
      ASSERT_FALSE(r) << c.name;
      // A send the service took may have gone out: the sentence says so.
      const std::string want =
          isSend && c.want == kUnreadable
              ? "Gmail the answer could not be read; the message may have been sent, so check "
                "with a recipient before sending it again."
              : c.want;
      EXPECT_EQ(r.text(), want) << c.name << (isSend ? " (send)" : " (draft)");
    }
  }
  // A message the builder refuses is never uploaded.
  Outgoing bad = outgoing();
  // The line break inside the address would start a header of its own and add a recipient nobody
  // approved, so the builder has to refuse the address.
  bad.To = {"bob@example.com\r\nBcc: eve@example.com"};
  EXPECT_FALSE(box_->send(ctx_, bad));
  // Five is one send for each row of the table; the refused message adds none.
  EXPECT_EQ(count("POST", "/messages/send"), 5u);
}

TEST_F(GmailTest, SubjectsLeaveOutWhatCannotBeFetched) {
  fake_->load({{"messages",
                {message("m1", {"INBOX"}, kT0, "First"), message("m2", {"INBOX"}, kT0, "Second"),
                 message("m3", {"INBOX"}, kT0, "Third")}}});
  fail("GET", "^/messages/m3$", 500);
  // Subjects are an extra, so the call succeeds with what it could get: "gone" does not exist and
  // m3 answers 500, and both are just absent from the map. Callers must cope with a missing id.
  auto subjects = box_->subjects(ctx_, {"m1", "gone", "m2", "m3"});
  ASSERT_TRUE(subjects);
  EXPECT_EQ(*subjects, (IdMap{{"m1", "First"}, {"m2", "Second"}}));
  auto fetch = sent("GET", "/messages/m1");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(queryValues(fetch[0], "metadataHeaders"), std::vector<std::string>{"Subject"});
}

// ---- watch ----

WatchSpec spec(int max, bool unreadOnly = true, int lookback = 0) {
  // The watched folder is INBOX unless a test changes it afterwards, and a look-back of 0 means
  // that the start lists no earlier mail.
  return WatchSpec{"INBOX", unreadOnly, lookback, max};
}

Position at(const std::string& historyId, std::vector<std::string> taken = {}) {
  Position p;
  // An empty taken list says that every record up to historyId is finished; a filled one names the
  // messages already reported from the record after it.
  p.Gmail = GmailPosition{historyId, std::move(taken), {}};
  return p;
}

std::vector<std::string> idsOf(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST_F(GmailTest, WatchStartTakesTheProfilePositionAndTheLookBackOldestFirst) {
  const std::int64_t nowSeconds = timeOf(localNow()).unix;
  fake_->load({{"historyId", "5000"},
               {"messages",
                {message("m1", {"INBOX", "UNREAD"}, nowSeconds - 86400),
                 message("m2", {"INBOX", "UNREAD"}, nowSeconds - 2 * 86400),
                 message("m3", {"INBOX"}, nowSeconds - 3600),
                 message("m4", {"INBOX", "UNREAD"}, nowSeconds - 10 * 86400)}}});
  auto started = box_->watchStart(ctx_, spec(10));
  ASSERT_TRUE(started) << started.text();
  ASSERT_TRUE(started->position.Gmail);
  EXPECT_EQ(started->position.Gmail->HistoryID, "5000");
  EXPECT_TRUE(started->messages.empty());
  // Without a look-back the start needs only the profile's position, so the mailbox is not listed
  // and old unread mail is not reported as new.
  EXPECT_EQ(count("GET", "/messages"), 0u);

  // The run's clock: 2026-12-17 00:30 at +01:00, still 2026-12-16 in UTC. Three local days
  // back is 2026-12-14, which starts at 2026-12-13T23:00Z.
  Context local = ctx_;
  // The clock is given in nanoseconds with an offset of 3600 seconds. Half past midnight is chosen
  // because the local date and the UTC date differ then.
  local.clock = [] { return Stamp{1'797'463'800'000'000'000, 3600}; };
  started = box_->watchStart(local, spec(10, true, 3));
  ASSERT_TRUE(started) << started.text();
  // The listing itself has the newest first, so the look-back must be turned round for m2 to come
  // before the later m1. m3 is absent because it is read and the watch wants unread mail.
  EXPECT_EQ(idsOf(started->messages), (std::vector<std::string>{"m2", "m1"}));
  auto lists = sent("GET", "/messages");
  ASSERT_EQ(lists.size(), 1u);
  // The clock's 1797463800 falls in the local day that began at 1797462000; three days of 86400
  // seconds less give 1797202800. Counting from the UTC day would start a day too early.
  EXPECT_EQ(queryOne(lists[0], "q"), "is:unread after:1797202800");
  EXPECT_EQ(queryOne(lists[0], "labelIds"), "INBOX");
  EXPECT_EQ(queryOne(lists[0], "maxResults"), "10");

  answer("GET", "^/profile$", {{"emailAddress", "me@example.com"}});
  auto none = box_->watchStart(ctx_, spec(10));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.text(), "Gmail's profile gave no historyId, so the watch cannot start.");
  // A profile without a position has its own sentence, but a position that is not a number is an
  // unreadable answer; storing it would break every later step.
  answer("GET", "^/profile$", {{"historyId", "12ab"}});
  EXPECT_EQ(box_->watchStart(ctx_, spec(10)).text(), kUnreadable);
}

TEST_F(GmailTest, WatchReportsAtMostMaxAndPicksUpTheRestNextTime) {
  fake_->load({{"historyId", "100"}});
  // Each delivery adds a history record of its own, so the three messages stand at 101, 102 and
  // 103.
  for (const char* id : {"a1", "a2", "a3"})
    fake_->deliver({{"id", id}, {"raw", rawMessage("Ann <ann@example.com>", id)}});
  auto first = box_->watchNext(ctx_, spec(2), at("100"));
  ASSERT_TRUE(first) << first.text();
  EXPECT_EQ(idsOf(first->messages), (std::vector<std::string>{"a1", "a2"}));
  // The step stops at its limit after a2, whose record is finished, so the position moves to 102
  // and not to the newest 103. Taking 103 would lose a3 for good.
  EXPECT_EQ(first->position.Gmail->HistoryID, "102");
  EXPECT_TRUE(first->position.Gmail->Taken.empty());
  EXPECT_EQ(first->note, "");
  auto history = sent("GET", "/history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(queryOne(history[0], "startHistoryId"), "100");
  EXPECT_EQ(queryOne(history[0], "historyTypes"), "messageAdded");
  EXPECT_EQ(queryOne(history[0], "labelId"), "INBOX");
  EXPECT_EQ(queryOne(history[0], "maxResults"), "2");

  // Begun from the position just returned, this step finds only a3; nothing is reported twice and
  // nothing is left out.
  auto second = box_->watchNext(ctx_, spec(2), first->position);
  ASSERT_TRUE(second) << second.text();
  EXPECT_EQ(idsOf(second->messages), std::vector<std::string>{"a3"});
  EXPECT_EQ(second->position.Gmail->HistoryID, "103");

  auto quiet = box_->watchNext(ctx_, spec(2), second->position);
  ASSERT_TRUE(quiet) << quiet.text();
  EXPECT_TRUE(quiet->messages.empty());
  // With nothing new the position stays where it was, so a quiet watch can be repeated without
  // end.
  EXPECT_EQ(quiet->position.Gmail->HistoryID, "103");
}

TEST_F(GmailTest, WatchCutShortInsideOneRecordKeepsTheTakenList) {
  fake_->load({{"historyId", "100"},
               {"messages",
                {message("b1", {"INBOX", "UNREAD"}, kT0), message("b2", {"INBOX", "UNREAD"}, kT0),
                 message("b3", {"INBOX", "UNREAD"}, kT0), message("x1", {"SPAM"}, kT0)}}});
  auto added = [](const std::string& id, std::vector<std::string> labels) {
    return Json{{"message", {{"id", id}, {"labelIds", labels}}}};
  };
  // One record holds four added messages, which a limit of 2 must cut in the middle. x1 comes
  // first but lacks the watched label, so it neither counts towards the limit nor enters the taken
  // list.
  const Json page{{"history",
                   {{{"id", "101"},
                     {"messagesAdded",
                      {added("x1", {"SPAM", "UNREAD"}), added("b1", {"INBOX", "UNREAD"}),
                       added("b2", {"INBOX", "UNREAD"}), added("b3", {"INBOX", "UNREAD"})}}}}},
                  {"historyId", "101"}};
  answer("GET", "^/history$", page);
  auto first = box_->watchNext(ctx_, spec(2), at("100"));
  ASSERT_TRUE(first) << first.text();
  EXPECT_EQ(idsOf(first->messages), (std::vector<std::string>{"b1", "b2"}));
  // Record 101 is unfinished: moving on to it would lose b3, and staying at 100 alone would report
  // b1 and b2 again. So the position stays and the two ids are remembered beside it.
  EXPECT_EQ(first->position.Gmail->HistoryID, "100");
  EXPECT_EQ(first->position.Gmail->Taken, (std::vector<std::string>{"b1", "b2"}));

  answer("GET", "^/history$", page);
  auto second = box_->watchNext(ctx_, spec(2), first->position);
  ASSERT_TRUE(second) << second.text();
  // The same page comes back, the two taken ids are passed over and b3 is reported. The record is
  // now finished, so the position reaches 101 and the taken list is emptied.
  EXPECT_EQ(idsOf(second->messages), std::vector<std::string>{"b3"});
  EXPECT_EQ(second->position.Gmail->HistoryID, "101");
  EXPECT_TRUE(second->position.Gmail->Taken.empty());
}

TEST_F(GmailTest, WatchFollowsPagesAndSkipsDraftsReadAndUnlabelledMail) {
  fake_->load({{"historyId", "100"}});
  // r1 is delivered without UNREAD and d1 is a draft, so neither is wanted by a watch for unread
  // mail; n1 is the only one to report, and it comes last.
  fake_->deliver({{"id", "r1"}, {"labelIds", {"INBOX"}}, {"raw", rawMessage("a@x.org", "read")}});
  fake_->deliver({{"id", "d1"},
                  {"labelIds", {"INBOX", "DRAFT", "UNREAD"}},
                  {"raw", rawMessage("a@x.org", "d")}});
  fake_->deliver({{"id", "n1"}, {"raw", rawMessage("a@x.org", "new")}});
  // With two records to a page, the first page holds only r1 and d1. An empty page must not end
  // the step while the service offers another, or n1 would wait for the next run.
  auto step = box_->watchNext(ctx_, spec(2), at("100"));
  ASSERT_TRUE(step) << step.text();
  EXPECT_EQ(idsOf(step->messages), std::vector<std::string>{"n1"});
  EXPECT_EQ(step->position.Gmail->HistoryID, "103");
  auto history = sent("GET", "/history");
  ASSERT_EQ(history.size(), 2u);
  // The second page repeats the start position beside the page token; a token taken from another
  // start would not continue the same list.
  EXPECT_EQ(queryOne(history[1], "startHistoryId"), "100");
  EXPECT_EQ(queryValues(history[0], "pageToken").size(), 0u);
  EXPECT_EQ(queryValues(history[1], "pageToken").size(), 1u);

  // Without unread-only the read message counts; the draft never does.
  auto all = box_->watchNext(ctx_, spec(5, false), at("100"));
  ASSERT_TRUE(all) << all.text();
  EXPECT_EQ(idsOf(all->messages), (std::vector<std::string>{"r1", "n1"}));

  // A message missing the watched label is passed over even when the service lists it.
  answer("GET", "^/history$",
         {{"history",
           {{{"id", "104"},
             {"messagesAdded", {{{"message", {{"id", "r1"}, {"labelIds", {"UNREAD"}}}}}}}}}},
          {"historyId", "104"}});
  auto unlabelled = box_->watchNext(ctx_, spec(5), at("103"));
  ASSERT_TRUE(unlabelled) << unlabelled.text();
  EXPECT_TRUE(unlabelled->messages.empty());
  // The position passes the record though nothing was reported from it, so the skipped message is
  // not looked at again at each step.
  EXPECT_EQ(unlabelled->position.Gmail->HistoryID, "104");
}

TEST_F(GmailTest, WatchStartsAgainFromAPositionItCannotUse) {
  fake_->load({{"historyId", "700"}});
  const std::string notOurs =
      "The stored position was not Gmail's; the watch starts again from now.";
  Position imap;
  imap.IMAP = ImapPosition{1, 2};
  struct Case {
    const char* name;
    Position pos;
  };
  // None of these can be used as a Gmail position: one belongs to IMAP, one is empty, and the
  // others are not whole numbers from zero up that fit 64 bits. All of them restart the watch with
  // a note instead of failing, since the same stored value would fail at every run.
  const Case cases[] = {
      {"another back end's", imap}, {"no member", Position{}},
      {"empty history id", at("")}, {"not a number", at("12x")},
      {"negative", at("-3")},       {"beyond 64 bits", at("99999999999999999999999")}};
  for (const auto& c : cases) {
    auto step = box_->watchNext(ctx_, spec(5), c.pos);
    ASSERT_TRUE(step) << c.name << ": " << step.text();
    EXPECT_EQ(step->note, notOurs) << c.name;
    EXPECT_TRUE(step->messages.empty()) << c.name;
    ASSERT_TRUE(step->position.Gmail) << c.name;
    EXPECT_EQ(step->position.Gmail->HistoryID, "700") << c.name;
  }
  // A bad position is recognised before asking, so the service never sees one; the new start comes
  // from the profile, which stands at 700.
  EXPECT_EQ(count("GET", "/history"), 0u);

  fake_->deliver({{"id", "n1"}, {"raw", rawMessage("a@x.org", "new")}});
  // The position 700 is well formed this time, but the service has forgotten its history.
  // Delivering n1 first moved the mailbox to 701, where the watch restarts, so n1 is skipped and
  // the note has to say so.
  fake_->expire();
  auto expired = box_->watchNext(ctx_, spec(5), at("700"));
  ASSERT_TRUE(expired) << expired.text();
  EXPECT_EQ(expired->note,
            "Gmail no longer has the history from the stored position; the watch starts again "
            "from now, and mail that arrived meanwhile is not listed.");
  EXPECT_TRUE(expired->messages.empty());
  EXPECT_EQ(expired->position.Gmail->HistoryID, "701");
}

TEST_F(GmailTest, WatchFailuresKeepTheStoredPosition) {
  fake_->load({{"historyId", "100"}});
  struct Case {
    const char* name;
    WatchSpec spec;
    Json fault;  // for GET /history
    std::string want;
  };
  WatchSpec elsewhere = spec(5);
  elsewhere.folder = "Elsewhere";
  // Each row ends in an error, not in a fresh start: the stored position 100 is still good, and
  // restarting would silently skip mail. The record id in the fourth row is the JSON number 5,
  // where the answer should hold digits in a string.
  const Case cases[] = {
      {"unknown folder", elsewhere, nullptr, "No label \"Elsewhere\" in this mailbox."},
      {"server error", spec(5), {{"status", 500}}, kTryAgain500},
      {"history id not a number",
       spec(5),
       {{"status", 200}, {"body", {{"historyId", "later"}}}},
       kUnreadable},
      {"record id not a number",
       spec(5),
       {{"status", 200}, {"body", {{"history", {{{"id", 5}}}}}}},
       kUnreadable},
      {"labels not a list",
       spec(5),
       {{"status", 200},
        {"body",
         {{"history",
           {{{"id", "101"}, {"messagesAdded", {{{"message", {{"labelIds", "INBOX"}}}}}}}}}}}},
       kUnreadable},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) {
      Json rule = c.fault;
      rule["method"] = "GET";
      rule["path"] = "^/history$";
      rule["times"] = 1;
      fake_->fault(rule);
    }
    auto step = box_->watchNext(ctx_, c.spec, at("100"));
    // A failed step gives no position at all, so the caller has nothing to store over the old one
    // and the next run repeats the same stretch.
    ASSERT_FALSE(step) << c.name;
    EXPECT_EQ(step.text(), c.want) << c.name;
  }
}

// ---- replies ----

TEST_F(GmailTest, RepliedFindsTheEarliestSentMessageAfterArrival) {
  auto inThread = [](const std::string& id, std::vector<std::string> labels, std::int64_t t,
                     const std::string& thread = "t1") {
    return message(id, std::move(labels), t, "Re: " + id, thread);
  };
  // Every rival of "early" fails for one reason. "same" is not later than the arrival, "before"
  // precedes it, "draft" was not sent and "theirs" is not from the member. "late" comes after it,
  // and "early2" has the same time, where the first one listed wins.
  fake_->load(
      {{"messages",
        {inThread("orig", {"INBOX"}, kT0), inThread("same", {"SENT"}, kT0),
         inThread("before", {"SENT"}, kT0 - 60), inThread("draft", {"SENT", "DRAFT"}, kT0 + 5),
         inThread("late", {"SENT"}, kT0 + 600), inThread("early", {"SENT"}, kT0 + 60),
         inThread("early2", {"SENT"}, kT0 + 60), inThread("theirs", {"INBOX"}, kT0 + 30),
         inThread("lonely", {"INBOX"}, kT0, "t2"),
         inThread("onlydraft", {"SENT", "DRAFT"}, kT0 + 60, "t2")}}});
  Original o{"<orig@example.com>", "t1", Time::fromUnix(kT0)};
  auto reply = box_->replied(ctx_, o);
  ASSERT_TRUE(reply) << reply.text();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->ID, "early");
  EXPECT_EQ((*reply)->Subject, "Re: early");
  EXPECT_EQ((*reply)->Sent.unix, kT0 + 60);
  auto threads = sent("GET", "/threads/t1");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(queryOne(threads[0], "format"), "metadata");
  EXPECT_EQ(queryValues(threads[0], "metadataHeaders"), (std::vector<std::string>{"Subject", "Date"}));

  // Thread t2 holds only the original and a draft. That is a successful answer with no reply in
  // it, which callers must keep apart from the errors below, where the question could not be
  // answered.
  auto none = box_->replied(ctx_, Original{"", "t2", Time::fromUnix(kT0)});
  ASSERT_TRUE(none) << none.text();
  EXPECT_FALSE(*none);

  // Without a thread there is nothing to search, and answering "no reply" would lead to chasing
  // someone who may have replied already; so it is an error.
  auto noThread = box_->replied(ctx_, Original{"<x@y>", "", Time::fromUnix(kT0)});
  EXPECT_EQ(noThread.text(),
            "The message has no thread, so Mailer cannot tell whether it was replied to.");
  auto gone = box_->replied(ctx_, Original{"", "t9", Time::fromUnix(kT0)});
  EXPECT_EQ(gone.text(),
            "No thread t9 in this mailbox: the message is gone, so Mailer cannot tell whether it "
            "was replied to.");
  fail("GET", "^/threads/t1$", 429);
  EXPECT_EQ(box_->replied(ctx_, o).text(),
            "Gmail answered 429 Too Many Requests; try again later.");
}

// Gmail's times are milliseconds: a reply 800 ms after the arrival, in the same second, is a
// reply, and of two replies in one second the earlier is the one.
TEST_F(GmailTest, RepliedCountsMilliseconds) {
  auto at = [](const std::string& id, std::vector<std::string> labels, std::int64_t ms) {
    // The helper only knows whole seconds, so it is given 0 and the field is then overwritten with
    // the exact milliseconds.
    Json m = message(id, std::move(labels), 0, "Re: " + id, "t3");
    m["internalDate"] = std::to_string(ms);
    return m;
  };
  // The arrival lies 100 ms into the second kT0. "sooner" is at 50 ms, "first" at 400 and "second"
  // at 700, so by whole seconds all four would be equal and no message would count as later.
  const std::int64_t arrived = kT0 * 1000 + 100;
  fake_->load({{"messages",
                {at("orig", {"INBOX"}, arrived), at("second", {"SENT"}, arrived + 600),
                 at("first", {"SENT"}, arrived + 300), at("sooner", {"SENT"}, arrived - 50)}}});
  auto orig = box_->read(ctx_, "orig");
  ASSERT_TRUE(orig) << orig.text();
  EXPECT_EQ(orig->Arrived.unix, kT0);
  EXPECT_EQ(orig->Arrived.millis, 100);
  auto reply = box_->replied(ctx_, Original{"", "t3", orig->Arrived});
  ASSERT_TRUE(reply) << reply.text();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->ID, "first");
  // A follow stores the arrival in whole seconds: the reply still counts after it.
  auto later = box_->replied(ctx_, Original{"", "t3", Time::fromUnix(kT0)});
  // The stored arrival has lost its 100 ms and stands at 0, so "sooner" at 50 ms now counts as
  // later and is the earliest. The coarser time can pick another message, but it does not lose a
  // reply sent in the same second.
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->ID, "sooner");
}

// ---- service failures ----

TEST_F(GmailTest, ServiceFailuresReadAsTheirSentences) {
  struct Case {
    const char* name;
    Json fault;  // for GET /labels
    std::string want;
  };
  const std::string scope =
      "Gmail refused the request (403): the connection lacks the scope "
      "https://www.googleapis.com/auth/gmail.readonly. A person reconnects the connection in "
      "Admin, Connections, granting that scope.";
  // The reason sits in the first entry of "errors", apart from the message, so that the rows can
  // set the two against each other.
  auto errorBody = [](const std::string& reason, const std::string& message) {
    return Json{
        {"error", {{"code", 403}, {"message", message}, {"errors", {{{"reason", reason}}}}}}};
  };
  // A 403 is judged by its reason and not by its message: the scope row has the message "quota"
  // and still asks for the scope, while dailyLimitExceeded asks for patience. A 404 for the label
  // list keeps the service's text, since no single message is missing.
  const Case cases[] = {
      {"401", {{"status", 401}}, "The Gmail connection needs reconnecting in Admin, Connections."},
      {"403 scope",
       {{"status", 403}, {"body", errorBody("insufficientPermissions", "quota")}},
       scope},
      {"403 quota",
       {{"status", 403}, {"body", errorBody("dailyLimitExceeded", "x")}},
       "Gmail answered 403 Forbidden; try again later."},
      {"429", {{"status", 429}}, "Gmail answered 429 Too Many Requests; try again later."},
      {"500", {{"status", 500}}, kTryAgain500},
      {"404 with a message",
       {{"status", 404}},
       "Gmail answered 404 Not Found: Requested entity was not found."},
      {"labels not a list", {{"status", 200}, {"body", {{"labels", {{"id", "x"}}}}}}, kUnreadable},
  };
  for (const auto& c : cases) {
    Json rule = c.fault;
    rule["method"] = "GET";
    rule["path"] = "^/labels$";
    rule["times"] = 1;
    fake_->fault(rule);
    // All rows use the same back end, so this also shows that a failed fetch is not cached;
    // otherwise the first row's sentence would come back for every later one.
    auto folders = box_->folders(ctx_);
    ASSERT_FALSE(folders) << c.name;
    EXPECT_EQ(folders.text(), c.want) << c.name;
  }
  // Every request carried the bearer token.
  for (const auto& r : fake_->requests())
    EXPECT_EQ(r["headers"]["authorization"], "Bearer test-token");
}

TEST_F(GmailTest, AServiceOutOfReachSaysSo) {
  // Relies on nothing listening on port 1 of this machine, so the connection is refused at once
  // and no timeout has to pass.
  auto box = newGmail("test-token", "http://127.0.0.1:1");
  auto folders = box->folders(ctx_);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.text(), "Gmail could not be reached; try again later.");
  auto sentMail = box->send(ctx_, outgoing());
  // No connection was made, so the message cannot have arrived, and the sentence may state that
  // nothing was sent. A request that went out whole without an answer could not be worded like
  // this.
  EXPECT_EQ(sentMail.text(),
            "Gmail could not be reached; try again later; nothing was sent or drafted.");
}

TEST_F(GmailTest, TheRunBuildsGmailForAGoogleConnection) {
  Connection c;
  c.kind = "google";
  c.accessToken = "test-token";
  Context run;
  run.gmailRoot = fake_->root();
  // The kind passed as the first argument chooses the back end; for Google only the token is taken
  // from the connection.
  auto box = defaultBackend("google", c, run);
  ASSERT_TRUE(box) << box.text();
  EXPECT_EQ((*box)->name(), "Gmail");
  ASSERT_TRUE((*box)->folders(ctx_));
  // The request is counted at the fake, which proves that the root in the run's context was used
  // and not the default service.
  EXPECT_EQ(count("GET", "/labels"), 1u);
}

}  // namespace
}  // namespace mail
