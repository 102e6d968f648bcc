// The fake Microsoft Graph mail service the Graph back end is tested against: folders by id and
// well-known name, filtered and paged listing, moves and replies that give new ids, sending,
// delta rounds and their expiry, and Graph's error bodies. Spoken to over plain HTTP, as the
// program's REST client speaks to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "fake_service_suite.h"

namespace mail::testing {
namespace {

// Each test drives the fake over HTTP and checks status, headers and JSON against a small mailbox
// that is loaded before it runs. Requests go through one helper that adds the token, encodes the
// body and turns the fake's absolute links back into paths; further helpers demand a 200, follow
// page links or check an error body. A separate handle, shared by the suite, changes the service
// from outside the mail API: it delivers mail, expires sync tokens, plants faults, and reads back
// what was sent or requested. Steps within a test build on one another, so counts and ids further
// down depend on the calls above them.
const std::string kRoot = "/v1.0/me";
// The token the fake accepts. It is the default for call(), so a test has to pass another one, or
// an empty one, to see a refusal.
const std::string kToken = "test-token";

// Seed data uses this flat shape, while the fake's answers wrap the same pair in "emailAddress",
// as the $select check on m1 shows.
Json person(const std::string& name, const std::string& address) {
  return {{"name", name}, {"address", address}};
}

// Many expected lists are worked out from this data. Messages without a "folder" land in the
// inbox, so m1, m2 and m3 are there and m4 is not. Newest first the order is m3, m2, m1, m4, which
// differs from id order so that a missing sort shows. m2 alone is read, m1 alone has an
// attachment, and m1 and m3 share conversation c1.
Json mailbox() {
  // The slash in "Follow/Up" is part of one folder's name, not a path. A folder with no "parent"
  // is listed at the top level.
  return {{"folders", {{{"id", "AAMkFollow"}, {"displayName", "Follow/Up"}},
                       {{"id", "AAMkFollowLater"}, {"displayName", "Later"}, {"parent", "AAMkFollow"}}}},
          {"messages",
           {{{"id", "m1"},
             {"conversationId", "c1"},
             {"from", person("Ann Lee", "ann@example.com")},
             {"to", {person("Me", "me@example.com"), person("Bob", "bob@example.org")}},
             {"cc", {person("Cy", "cy@example.net")}},
             {"subject", "Lunch plans"},
             {"receivedDateTime", "2026-11-01T10:00:00Z"},
             {"body", {{"contentType", "html"}, {"content", "<p>Meet at <b>noon</b>?</p>"}}},
             {"attachments", {{{"name", "menu.pdf"}, {"contentType", "application/pdf"}, {"size", 9}}}}},
            {{"id", "m2"},
             {"conversationId", "c2"},
             {"from", person("Bob", "bob@example.org")},
             {"subject", "Quarterly report"},
             {"receivedDateTime", "2026-11-02T10:00:00Z"},
             {"isRead", true},
             {"body", {{"contentType", "text"}, {"content", "The colour blue wins."}}}},
            {{"id", "m3"},
             {"conversationId", "c1"},
             {"from", person("O'Brien", "obrien@example.com")},
             {"subject", "Re: Lunch plans"},
             {"receivedDateTime", "2026-11-03T10:00:00Z"},
             {"body", {{"contentType", "text"}, {"content", "Noon is fine."}}}},
            {{"id", "m4"},
             {"folder", "AAMkFollow"},
             {"from", person("Dee", "dee@example.com")},
             {"subject", "Filed away"},
             {"receivedDateTime", "2026-10-01T10:00:00Z"}}}}};
}

// A body that does not parse is recorded as a failure and becomes a default value, so the caller
// runs on and reports its own checks too.
JsonIn parsed(const HttpAnswer& a) {
  auto v = parseJson(a.body);
  EXPECT_TRUE(v.has_value()) << a.body;
  return v ? *v : JsonIn();
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(JsonIn list) {
  std::vector<std::string> out;
  // Without this check an answer lacking "value" could pass for an empty list, which some tests
  // expect.
  if (!list.contains("value") || !list["value"].is_array()) {
    ADD_FAILURE() << "not a list: " << list.dump();
    return out;
  }
  // An entry without an id gets a visible placeholder, so the comparison fails with a readable
  // message.
  for (const auto& m : list["value"]) out.push_back(m.value("id", "<no id>"));
  return out;
}

// Percent-encodes an id for a path: Graph's ids carry "=" and may carry "-" and "_".
std::string enc(const std::string& id) {
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would index
  // before the start of the hex table.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      // High four bits first, then the low four: "=" is 0x3D, giving digits 3 and 13, so "%3D". A
      // "%" is encoded as well, so an id must pass through here just once.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Checks the shape {"error": {"code", "message", "innerError": {"request-id"}}}. The code must
// match exactly; for the message it is enough to be a string, so its wording may change freely.
void expectGraphError(const HttpAnswer& a, int status, const std::string& code) {
  EXPECT_EQ(a.status, status) << a.body;
  JsonIn e = parsed(a)["error"];
  EXPECT_EQ(e["code"], code) << a.body;
  EXPECT_TRUE(e["message"].is_string()) << a.body;
  EXPECT_TRUE(e["innerError"].contains("request-id")) << a.body;
}

// One service process serves the suite, and SetUp loads the mailbox before each test. Tests count
// folders and messages exactly, so anything left over from an earlier test would break them.
class FakeGraph : public FakeServiceSuite {
 protected:
  static void SetUpTestSuite() { startService("graph"); }
  void SetUp() override {
    FakeServiceSuite::SetUp();
    // A fatal assertion in the base SetUp ends just that function, not this one. This return keeps
    // load() from running when the base set-up failed.
    if (HasFatalFailure()) return;
    fake_->load(mailbox());
  }

  // target: a path under /v1.0/me, or an absolute link the fake gave.
  static HttpAnswer call(const std::string& method, const std::string& target,
                         const Json& body = nullptr,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         const std::string& token = kToken) {
    // An empty token leaves the header out altogether, which is how the missing-token case is
    // made. The headers were taken by value, so adding to them does not touch the caller's list.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    std::string text;
    // A null body sends neither text nor a content type, as with createReply and send, which are
    // posted bare.
    if (!body.is_null()) {
      text = mustJSON(body);
      headers.emplace_back("Content-Type", "application/json");
    }
    std::string path = kRoot + target;
    // Next and delta links come back absolute. The check makes sure they point at this fake; then
    // the root is cut off, leaving a path that already begins with /v1.0/, so kRoot must not be
    // put in front of it again.
    if (target.rfind("http://", 0) == 0) {
      EXPECT_EQ(target.rfind(fake_->root() + "/v1.0/", 0), 0u) << target;
      path = target.substr(fake_->root().size());
    }
    return httpExchange(fake_->port(), method, path, headers, text);
  }
  // For requests that should succeed. A status other than 200 is recorded but the body is still
  // parsed; use call() where an error is the expected answer.
  static JsonIn get(const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const HttpAnswer a = call("GET", target, nullptr, headers);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    return parsed(a);
  }
  // Every id over all pages, following @odata.nextLink; the last page in `last`.
  static std::vector<std::string> allPages(const std::string& first, int* pages = nullptr,
                                           JsonIn* last = nullptr,
                                           const std::vector<std::pair<std::string, std::string>>&
                                               headers = {}) {
    std::vector<std::string> seen;
    std::string next = first;
    int n = 0;
    JsonIn page;
    // The limit of 20 pages stops a link that leads back to itself from hanging the test. The page
    // count and ids then come out wrong and fail in the caller.
    while (!next.empty() && n < 20) {
      // The headers go out again with every page, so a preferred page size holds for the whole
      // walk and not just its first request.
      page = get(next, headers);
      for (const auto& id : ids(page)) seen.push_back(id);
      // A page without a next link yields an empty string, which ends the loop and leaves that
      // page in `page`. For a delta round this is the page that carries the delta link.
      next = page.value("@odata.nextLink", "");
      ++n;
    }
    if (pages) *pages = n;
    if (last) *last = page;
    return seen;
  }
  static std::string folderId(const std::string& name) {
    return get("/mailFolders/" + name).value("id", "<no folder " + name + ">");
  }

};


TEST_F(FakeGraph, FoldersListAndAnswerToWellKnownNames) {
  JsonIn top = get("/mailFolders");
  std::map<std::string, JsonIn> byName;
  for (const auto& f : top["value"]) byName[f["displayName"].get<std::string>()] = f;
  EXPECT_EQ(top["value"].size(), 8u) << top.dump();  // seven well-known and Follow/Up
  EXPECT_FALSE(top.contains("@odata.nextLink"));

  // The mixed case of "Drafts" and "SENTITEMS" shows that well-known names match whatever their
  // case.
  const struct {
    std::string name, displayName;
  } wellKnown[] = {{"inbox", "Inbox"},          {"Drafts", "Drafts"},
                   {"SENTITEMS", "Sent Items"}, {"deleteditems", "Deleted Items"},
                   {"junkemail", "Junk Email"}, {"archive", "Archive"},
                   {"outbox", "Outbox"}};
  std::set<std::string> seenIds;
  for (const auto& w : wellKnown) {
    SCOPED_TRACE(w.name);
    JsonIn folder = get("/mailFolders/" + w.name);
    EXPECT_EQ(folder["displayName"], w.displayName);
    // Must come before the lookups below, because operator[] on the map would quietly add an empty
    // entry for a missing name.
    ASSERT_TRUE(byName.count(w.displayName));
    EXPECT_EQ(folder["id"], byName[w.displayName]["id"]);  // the same folder by its id
    EXPECT_EQ(get("/mailFolders/" + enc(folder["id"].get<std::string>()))["displayName"],
              w.displayName);
    seenIds.insert(folder["id"].get<std::string>());
  }
  // Seven distinct ids prove that no two well-known names lead to the same folder.
  EXPECT_EQ(seenIds.size(), 7u);
  JsonIn inbox = get("/mailFolders/inbox");
  // m1, m2 and m3 are in the inbox, and m2 is already read, which leaves two unread.
  EXPECT_EQ(inbox["totalItemCount"], 3);
  EXPECT_EQ(inbox["unreadItemCount"], 2);

  // The user folder, its child, and a new child of the child.
  EXPECT_EQ(byName["Follow/Up"]["id"], "AAMkFollow");
  EXPECT_EQ(byName["Follow/Up"]["childFolderCount"], 1);
  EXPECT_EQ(ids(get("/mailFolders/AAMkFollow/childFolders")),
            std::vector<std::string>{"AAMkFollowLater"});
  const HttpAnswer made =
      call("POST", "/mailFolders/AAMkFollowLater/childFolders", {{"displayName", "Deep"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(parsed(made)["parentFolderId"], "AAMkFollowLater");
  ASSERT_EQ(call("POST", "/mailFolders", {{"displayName", "Projects"}}).status, 201);
  // Projects is the ninth. "Deep" was made two levels down and does not count here.
  EXPECT_EQ(get("/mailFolders")["value"].size(), 9u);

  // Names are unique among siblings, in any case; the same name elsewhere is fine.
  expectGraphError(call("POST", "/mailFolders", {{"displayName", "projects"}}), 409,
                   "ErrorFolderExists");
  expectGraphError(call("POST", "/mailFolders/AAMkFollow/childFolders", {{"displayName", "LATER"}}),
                   409, "ErrorFolderExists");
  EXPECT_EQ(call("POST", "/mailFolders/AAMkFollow/childFolders", {{"displayName", "Projects"}}).status,
            201);
  expectGraphError(call("GET", "/mailFolders/AAMkNoSuchFolder"), 404, "ErrorItemNotFound");
  // A space cannot be part of an id, so this is malformed and gets 400, whereas the well-formed
  // but unknown id above gets 404.
  expectGraphError(call("GET", "/mailFolders/bad%20id"), 400, "ErrorInvalidIdMalformed");
}

TEST_F(FakeGraph, ListsFilterSearchAndPageByNextLink) {
  // The precedence row works out like this: m2 matches because it is read, and m1 because it is in
  // c1 and has an attachment; m3 is in c1 but has none. If "or" bound tighter, m2 would drop out
  // for lack of an attachment and m1 alone would remain.
  const struct {
    // Queries are written already percent-encoded, since call() sends them as they stand. The plus
    // sign of a time offset is %2B because a bare "+" may be read as a space. Inside a quoted
    // string, two single quotes stand for one, as in O''Brien.
    std::string query;
    std::vector<std::string> ids;  // newest received first
  } cases[] = {
      {"/messages", {"m3", "m2", "m1", "m4"}},
      {"/mailFolders/inbox/messages", {"m3", "m2", "m1"}},
      {"/mailFolders/AAMkFollow/messages", {"m4"}},
      {"/messages?$filter=isRead%20eq%20false", {"m3", "m1", "m4"}},
      {"/messages?$filter=receivedDateTime%20ge%202026-11-02T10:00:00Z", {"m3", "m2"}},
      {"/messages?$filter=receivedDateTime%20gt%202026-11-02T10:00:00%2B00:00", {"m3"}},
      {"/messages?$filter=from/emailAddress/address%20eq%20'BOB@example.org'", {"m2"}},
      {"/messages?$filter=contains(from/emailAddress/address,'example.com')", {"m3", "m1", "m4"}},
      {"/messages?$filter=contains(subject,'lunch')%20and%20isRead%20eq%20false", {"m3", "m1"}},
      {"/messages?$filter=conversationId%20eq%20'c1'", {"m3", "m1"}},
      {"/messages?$filter=from/emailAddress/name%20eq%20'O''Brien'", {"m3"}},
      {"/messages?$filter=hasAttachments%20eq%20true", {"m1"}},
      // "and" binds tighter than "or"; parentheses group.
      {"/messages?$filter=isRead%20eq%20true%20or%20conversationId%20eq%20'c1'%20and%20"
       "hasAttachments%20eq%20true",
       {"m2", "m1"}},
      {"/messages?$filter=(from/emailAddress/name%20eq%20'O''Brien'%20or%20"
       "from/emailAddress/address%20eq%20'bob@example.org')%20and%20isRead%20eq%20false",
       {"m3"}},
      {"/messages?$filter=receivedDateTime%20ge%202026-11-01T00:00:00Z&$orderby=receivedDateTime",
       {"m1", "m2", "m3"}},
      {"/messages?$search=%22noon%22", {"m3", "m1"}},  // the HTML body counts as its text
      {"/messages?$search=%22blue%20colour%22", {"m2"}},
      {"/messages?$search=%22ann@example.com%22", {"m1"}},
      {"/messages?$search=%22lunch%20prize%22", {}},
  };
  // m2 arrived at exactly 10:00:00 on 2 November, so "ge" that time includes it and "gt" does not,
  // even with the zone written as +00:00. A search needs all its words but in no set order: "blue
  // colour" finds "The colour blue wins.", while "lunch prize" finds nothing because no message
  // has both.
  for (const auto& c : cases) EXPECT_EQ(ids(get(c.query)), c.ids) << c.query;

  // Graph's rules on what a list takes.
  const struct {
    // The first row sorts by a property its filter does not mention and is refused; the accepted
    // $orderby case above filters on receivedDateTime and sorts by it.
    std::string query, code;
  } refused[] = {
      {"$filter=isRead%20eq%20false&$orderby=receivedDateTime%20desc", "InefficientFilter"},
      {"$filter=receivedDateTime%20ge%20'2026-11-01T00:00:00Z'", "BadRequest"},  // quoted time
      {"$filter=bodyPreview%20eq%20'x'", "BadRequest"},
      {"$filter=subject%20eq%20'unclosed", "BadRequest"},
      {"$search=%22x%22&$orderby=receivedDateTime%20desc", "ErrorInvalidUrlQuery"},
      {"$select=subject,nonsense", "RequestBroker--ParseUri"},
      {"$top=x", "BadRequest"},
  };
  for (const auto& r : refused) expectGraphError(call("GET", "/messages?" + r.query), 400, r.code);

  // $select keeps id and the etag besides what was asked.
  JsonIn brief = get("/messages/m1?$select=subject,from");
  // The four are id, the etag, subject and from, so any extra property fails here.
  EXPECT_EQ(brief.size(), 4u) << brief.dump();
  EXPECT_EQ(brief["from"], JsonIn::parse(R"({"emailAddress":{"name":"Ann Lee","address":"ann@example.com"}})"));
  JsonIn full = get("/messages/m1");
  EXPECT_EQ(full["bodyPreview"], "Meet at noon?");
  EXPECT_EQ(full["parentFolderId"], folderId("inbox"));
  EXPECT_EQ(full["toRecipients"].size(), 2u);
  EXPECT_EQ(full["hasAttachments"], true);
  // The Prefer header changes the form of the body for this one request: the stored HTML comes
  // back as plain text.
  EXPECT_EQ(get("/messages/m1", {{"Prefer", "outlook.body-content-type=\"text\""}})["body"],
            JsonIn::parse(R"({"contentType":"text","content":"Meet at noon?"})"));
  JsonIn attachments = get("/messages/m1/attachments?$select=name,size");
  ASSERT_EQ(attachments["value"].size(), 1u);
  EXPECT_EQ(attachments["value"][0]["name"], "menu.pdf");
  EXPECT_EQ(attachments["value"][0]["size"], 9);
  EXPECT_FALSE(attachments["value"][0].contains("contentBytes"));

  // Paging: default pages of 10, smaller by $top; each nextLink an absolute link to follow.
  for (int i = 0; i < 12; ++i)
    fake_->deliver({{"id", "n" + std::to_string(10 + i)},
                    {"subject", "bulk"},
                    {"receivedDateTime", "2026-12-01T10:" + std::to_string(10 + i) + ":00Z"}});
  int pages = 0;
  EXPECT_EQ(allPages("/mailFolders/inbox/messages?$filter=contains(subject,'bulk')", &pages).size(),
            12u);
  // Twelve matches at ten a page make pages of 10 and 2.
  EXPECT_EQ(pages, 2);
  const std::vector<std::string> seen =
      allPages("/messages?$top=4&$select=id&$filter=isRead%20eq%20false", &pages);
  // Twelve new unread messages plus m1, m3 and m4 make 15, and at four a page that is 4, 4, 4 and
  // 3.
  EXPECT_EQ(pages, 4);
  // Fatal on purpose, since front() and end() - 3 below are undefined on a list that is too short.
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen.front(), "n21");
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"m3", "m1", "m4"}));
}

TEST_F(FakeGraph, MovePatchAndMissingIds) {
  const HttpAnswer moved = call("POST", "/messages/m1/move", {{"destinationId", "archive"}});
  ASSERT_EQ(moved.status, 201) << moved.body;
  JsonIn m = parsed(moved);
  const std::string newId = m["id"].get<std::string>();
  EXPECT_NE(newId, "m1");
  // The new id ends in "==", so it has to go through enc() before it is used in a path.
  EXPECT_EQ(newId.substr(newId.size() - 2), "==");
  EXPECT_EQ(m["parentFolderId"], folderId("archive"));
  EXPECT_EQ(m["conversationId"], "c1");
  expectGraphError(call("GET", "/messages/m1"), 404, "ErrorItemNotFound");
  EXPECT_EQ(get("/messages/" + enc(newId))["subject"], "Lunch plans");
  EXPECT_EQ(ids(get("/mailFolders/archive/messages")), std::vector<std::string>{newId});
  // The attachment is reachable under the new id, so a move carries it along.
  EXPECT_EQ(get("/messages/" + enc(newId) + "/attachments")["value"].size(), 1u);
  // A folder id for a destination, and a folder path to reach the message.
  const HttpAnswer again =
      call("POST", "/mailFolders/archive/messages/" + enc(newId) + "/move", {{"destinationId", "AAMkFollow"}});
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(parsed(again)["parentFolderId"], "AAMkFollow");
  // A refused move must leave m2 where it is, under its old id, because the PATCH below still
  // addresses it by that id.
  expectGraphError(call("POST", "/messages/m2/move", {{"destinationId", "AAMkNowhere"}}), 404,
                   "ErrorItemNotFound");

  const HttpAnswer patched =
      call("PATCH", "/messages/m2", {{"isRead", false}, {"categories", {"Blue"}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parsed(patched)["isRead"], false);
  EXPECT_EQ(parsed(patched)["categories"], JsonIn::parse(R"(["Blue"])"));
  // The category was stored as "Blue" and is found as 'blue', so the comparison ignores case.
  EXPECT_EQ(ids(get("/messages?$filter=categories/any(c:c%20eq%20'blue')")),
            std::vector<std::string>{"m2"});
  // A received message keeps its content; unknown properties are refused.
  expectGraphError(call("PATCH", "/messages/m2", {{"subject", "changed"}}), 400,
                   "ErrorInvalidPropertyUpdateSentMessage");
  expectGraphError(call("PATCH", "/messages/m2", {{"isUnread", true}}), 400, "BadRequest");

  // Decoded, these are "m 1", "m/1" and "m.1". The encoded slash has to stay part of the id rather
  // than split the path, or the answer would be a different error.
  for (const char* bad : {"m%201", "m%2F1", "m.1"})
    expectGraphError(call("GET", std::string("/messages/") + bad), 400, "ErrorInvalidIdMalformed");
  expectGraphError(call("GET", "/messages/AAMkADnone=="), 404, "ErrorItemNotFound");
}

TEST_F(FakeGraph, ReplyDraftIsEditedAndSentToSentItems) {
  const HttpAnswer created =
      call("POST", "/messages/m1/createReplyAll", {{"comment", "Noon works."}});
  ASSERT_EQ(created.status, 201) << created.body;
  JsonIn draft = parsed(created);
  const std::string draftId = draft["id"].get<std::string>();
  EXPECT_EQ(draft["isDraft"], true);
  EXPECT_EQ(draft["conversationId"], "c1");
  EXPECT_EQ(draft["subject"], "RE: Lunch plans");
  EXPECT_EQ(draft["parentFolderId"], folderId("drafts"));
  // Reply-all: the sender and the other recipients, never the owner.
  EXPECT_EQ(draft["toRecipients"], JsonIn::parse(R"([
      {"emailAddress":{"name":"Ann Lee","address":"ann@example.com"}},
      {"emailAddress":{"name":"Bob","address":"bob@example.org"}}])"));
  // Cy, copied on the original, stays on the cc line and is not moved to the To line.
  EXPECT_EQ(draft["ccRecipients"].size(), 1u);
  EXPECT_NE(draft["body"]["content"].get<std::string>().find("Noon works."), std::string::npos);
  // The draft holds the new comment and also the original's HTML as the quoted text.
  EXPECT_NE(draft["body"]["content"].get<std::string>().find("<b>noon</b>"), std::string::npos);
  EXPECT_EQ(ids(get("/mailFolders/drafts/messages")), std::vector<std::string>{draftId});
  const HttpAnswer plain = call("POST", "/messages/m1/createReply");
  ASSERT_EQ(plain.status, 201) << plain.body;
  // A plain reply goes to Ann alone. This second draft is left unsent, and the drafts folder is
  // checked for it after the first is sent.
  EXPECT_EQ(parsed(plain)["toRecipients"].size(), 1u);
  EXPECT_EQ(parsed(plain)["ccRecipients"].size(), 0u);

  // A draft's content may be changed, unlike a received message's. The empty array clears the cc
  // line; the To line is not mentioned and stays, otherwise the send below would be refused for
  // want of recipients.
  const HttpAnswer edited =
      call("PATCH", "/messages/" + enc(draftId),
           {{"body", {{"contentType", "text"}, {"content", "See you at noon."}}},
            {"ccRecipients", Json::array()}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(parsed(edited)["bodyPreview"], "See you at noon.");

  const HttpAnswer sent = call("POST", "/messages/" + enc(draftId) + "/send");
  EXPECT_EQ(sent.status, 202) << sent.body;
  // The empty body gives no id for the sent copy, so it has to be looked up in Sent Items.
  EXPECT_EQ(sent.body, "");
  expectGraphError(call("GET", "/messages/" + enc(draftId)), 404, "ErrorItemNotFound");
  EXPECT_EQ(ids(get("/mailFolders/drafts/messages")), std::vector<std::string>{parsed(plain)["id"].get<std::string>()});
  JsonIn sentItems = get("/mailFolders/sentitems/messages");
  ASSERT_EQ(sentItems["value"].size(), 1u);
  // A reference into sentItems, which must therefore stay alive and unchanged until the id is
  // compared with the state's further down.
  JsonIn& out = sentItems["value"][0];
  EXPECT_NE(out["id"], draftId);
  EXPECT_EQ(out["isDraft"], false);
  EXPECT_EQ(out["conversationId"], "c1");
  EXPECT_EQ(out["from"]["emailAddress"]["address"], "me@example.com");
  EXPECT_EQ(out["body"]["content"], "See you at noon.");
  EXPECT_EQ(out["ccRecipients"].size(), 0u);

  // A new message sent at once, one left unsaved; the state lists both, in order.
  const Json message = {{"subject", "Hello"},
                        {"body", {{"contentType", "text"}, {"content", "hi"}}},
                        {"toRecipients", {{{"emailAddress", {{"address", "zed@example.com"}}}}}}};
  EXPECT_EQ(call("POST", "/sendMail", {{"message", message}}).status, 202);
  EXPECT_EQ(call("POST", "/sendMail", {{"message", message}, {"saveToSentItems", false}}).status,
            202);
  expectGraphError(call("POST", "/sendMail", {{"message", {{"subject", "nobody"}}}}), 400,
                   "ErrorInvalidRecipients");
  // m2 is a received message and not a draft, so it cannot be sent.
  expectGraphError(call("POST", "/messages/m2/send"), 400, "ErrorInvalidOperation");
  // The reply and the first "Hello"; the unsaved one leaves no copy here.
  EXPECT_EQ(get("/mailFolders/sentitems/messages")["value"].size(), 2u);
  JsonIn state = fake_->state();
  // Three sends were accepted: the reply and two new messages. The two refused attempts add
  // nothing.
  ASSERT_EQ(state["sent"].size(), 3u);
  EXPECT_EQ(state["sent"][0]["id"], out["id"]);
  EXPECT_EQ(state["sent"][1]["to"][0]["address"], "zed@example.com");
  // The message that was not saved has no stored copy, and so no id.
  EXPECT_TRUE(state["sent"][2]["id"].is_null());

  // Posting to /messages makes a draft without sending it. Recipients are not needed at this
  // point, but the send below fails without them.
  const HttpAnswer newDraft = call("POST", "/messages", {{"subject", "Later"}});
  ASSERT_EQ(newDraft.status, 201) << newDraft.body;
  EXPECT_EQ(parsed(newDraft)["isDraft"], true);
  expectGraphError(call("POST", "/messages/" + enc(parsed(newDraft)["id"].get<std::string>()) + "/send"), 400,
                   "ErrorInvalidRecipients");
}

TEST_F(FakeGraph, DeltaRoundsPageThenReportChangesUntilExpired) {
  // Two a page splits the three inbox messages into two pages, so the round has both a next link
  // and a delta link to test.
  const std::vector<std::pair<std::string, std::string>> prefer = {
      {"Prefer", "odata.maxpagesize=2"}};
  const std::string first =
      "/mailFolders/inbox/messages/delta?$select=subject,isRead"
      "&$filter=receivedDateTime%20ge%202026-11-01T00:00:00Z";
  // Asked for separately to see the response header and to keep a next link for the expiry check
  // at the end. allPages() then starts again from the first request.
  const HttpAnswer opening = call("GET", first, nullptr, prefer);
  ASSERT_EQ(opening.status, 200) << opening.body;
  EXPECT_EQ(opening.header("preference-applied"), "odata.maxpagesize=2");
  const std::string nextLink = parsed(opening)["@odata.nextLink"].get<std::string>();
  EXPECT_NE(nextLink.find("$skiptoken="), std::string::npos) << nextLink;
  int pages = 0;
  JsonIn last;
  std::vector<std::string> seen = allPages(first, &pages, &last, prefer);
  EXPECT_EQ(pages, 2);
  // The order within a delta round is not under test, just which messages it holds.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m2", "m3"}));
  const std::string deltaLink = last.value("@odata.deltaLink", "");
  ASSERT_EQ(deltaLink.rfind(fake_->root() + "/v1.0/", 0), 0u) << last.dump();
  EXPECT_NE(deltaLink.find("$deltatoken="), std::string::npos) << deltaLink;
  EXPECT_EQ(ids(get(deltaLink)), std::vector<std::string>{});  // nothing changed yet

  // New mail (one before the filter's date), a message moved out, one marked read.
  fake_->deliver({{"id", "new1"}, {"subject", "Fresh"}, {"receivedDateTime", "2026-12-10T08:00:00Z"}});
  fake_->deliver({{"id", "old1"}, {"subject", "Old"}, {"receivedDateTime", "2026-01-01T08:00:00Z"}});
  ASSERT_EQ(call("POST", "/messages/m2/move", {{"destinationId", "archive"}}).status, 201);
  ASSERT_EQ(call("PATCH", "/messages/m3", {{"isRead", true}}).status, 200);
  JsonIn changes = get(deltaLink);
  std::map<std::string, JsonIn> byId;
  for (const auto& e : changes["value"]) byId[e["id"].get<std::string>()] = e;
  // new1, m2 and m3. old1 was received in January, before the round's start date, so it is left
  // out although it arrived after the round.
  ASSERT_EQ(byId.size(), 3u) << changes.dump();
  EXPECT_EQ(byId["new1"]["subject"], "Fresh");
  EXPECT_FALSE(byId["new1"].contains("body"));  // the round's $select holds
  EXPECT_EQ(byId["m3"]["isRead"], true);
  // Leaving the folder counts as removal: m2 still exists in the archive under a new id, but this
  // folder's delta reports its old id as gone. The exact comparison also proves that no message
  // properties come with a removal.
  EXPECT_EQ(byId["m2"], JsonIn::parse(R"({"@odata.type":"#microsoft.graph.message","id":"m2",
      "@removed":{"reason":"deleted"}})"));
  // The new link begins after these changes and so finds nothing, while asking the older link
  // again repeats the same three.
  const std::string nextDelta = changes["@odata.deltaLink"].get<std::string>();
  EXPECT_EQ(get(nextDelta)["value"].size(), 0u);
  EXPECT_EQ(get(deltaLink)["value"].size(), 3u);  // an older link still answers from its round

  // Only the created ones, when asked.
  JsonIn created = get(
      "/mailFolders/inbox/messages/delta?changeType=created&$select=subject");
  EXPECT_EQ(created["value"].size(), 4u);  // m1, m3, new1, old1: all new to this round

  // A date filter is accepted for a delta, as in the first request; one on the read state is not.
  expectGraphError(
      call("GET", "/mailFolders/inbox/messages/delta?$filter=isRead%20eq%20false"), 400,
      "ErrorInvalidUrlQueryFilter");
  // Expiry voids both kinds of link handed out earlier, the delta link and the next link from an
  // unfinished round. The first request carries no token, so it still works.
  fake_->expire();
  expectGraphError(call("GET", nextDelta), 410, "SyncStateNotFound");
  expectGraphError(call("GET", nextLink), 410, "SyncStateNotFound");
  EXPECT_EQ(call("GET", first).status, 200);  // a new round starts afresh
}

TEST_F(FakeGraph, TokenChecksErrorBodiesAndSharedFaults) {
  for (const std::string& token : {std::string(""), std::string("wrong-token")}) {
    // The empty target is the mailbox owner's own record. "/nowhere" is included to show that the
    // token is checked before the path: it gives 401 here and 400 further down with a good token.
    for (const char* target : {"", "/messages", "/mailFolders/inbox", "/nowhere"}) {
      SCOPED_TRACE(std::string(target) + " token " + token);
      const HttpAnswer a = call("GET", target, nullptr, {}, token);
      expectGraphError(a, 401, "InvalidAuthenticationToken");
      EXPECT_NE(a.header("www-authenticate").find("Bearer"), std::string::npos);
    }
  }
  EXPECT_EQ(get("")["mail"], "me@example.com");
  expectGraphError(call("GET", "/nowhere"), 400, "BadRequest");
  // The path exists but does not take this method, hence 405 where an unknown path gets 400.
  expectGraphError(call("DELETE", "/mailFolders"), 405, "BadRequest");

  // A fault rule's status gets Graph's own body; a 429 says when to come back.
  fake_->fault({{"path", "^/me/messages$"}, {"status", 429}, {"times", 1}});
  const HttpAnswer limited = call("GET", "/messages");
  expectGraphError(limited, 429, "ApplicationThrottled");
  // The rule gave no header of its own, so this is the fake's default wait.
  EXPECT_EQ(limited.header("retry-after"), "1");
  // The rule's pattern starts at /me, without the version prefix that the request log keeps. Its
  // own Retry-After replaces the default, and after one use the rule is spent, so the second
  // request below succeeds.
  fake_->fault({{"path", "^/me/messages$"}, {"status", 429}, {"times", 1},
                {"headers", {{"Retry-After", "7"}}}});
  EXPECT_EQ(call("GET", "/messages").header("retry-after"), "7");
  EXPECT_EQ(call("GET", "/messages").status, 200);

  const auto records = fake_->requests();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["path"], kRoot + "/messages");
}

}  // namespace
}  // namespace mail::testing
