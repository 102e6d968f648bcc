// The fake Gmail service that the back-end and end-to-end tests run against: the shapes it
// answers in, its search, history and paging, its records and its faults. Spoken to over plain
// HTTP, as the program's REST client speaks to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "fake_service_suite.h"
#include "mime_codecs.h"

namespace mail::testing {
namespace {

// call() puts this in front of its targets. Recorded paths include it, but the patterns of fault
// rules are written without it, such as "^/labels$".
const std::string kRoot = "/gmail/v1/users/me";
// Sent by call() unless a test passes another token; an empty one leaves the header out.
const std::string kToken = "test-token";

// Text and HTML alternatives and a PDF attachment, with characters the snippet escapes.
const std::string kLunch =
    "From: Alice Smith <alice@example.com>\r\n"
    "To: me@example.com\r\n"
    "Subject: Lunch plans\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Message-ID: <lunch@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Let's meet at Tom & Jerry's =E2=80=94 noon?\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Let's meet at <b>Tom &amp; Jerry's</b></p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"menu.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"menu.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--outer--\r\n";
// The CR LF before a boundary belongs to the boundary (RFC 2046 §5.1.1), not to the text.
const std::string kLunchText = "Let's meet at Tom & Jerry's \xE2\x80\x94 noon?";

// A plain message with no MIME headers. An empty date still writes a Date header with no value,
// which the tests use for mail whose order does not depend on that header.
std::string simple(const std::string& from, const std::string& subject, const std::string& date,
                   const std::string& text) {
  return "From: " + from + "\r\nTo: me@example.com\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\n\r\n" + text + "\r\n";
}

// Four messages chosen so that the tests can tell them apart. By date, m2 (1 December) is newest,
// then m1 (14 November), then m3 (1 October). m1 and m3 share thread t1, and m4 is spam, which
// ordinary listings leave out. Many expected counts and orders below rest on these, so a change
// here reaches most tests.
Json mailbox() {
  // The counter starts at 1000, so the first change a test makes is number 1001.
  return {{"historyId", "1000"},
          {"labels", {{{"id", "Label_1"}, {"name", "Follow/Up"}, {"type", "user"}}}},
          {"messages",
           {{{"id", "m1"},
             {"threadId", "t1"},
             {"labelIds", {"INBOX", "UNREAD", "Label_1"}},
             {"internalDate", "1700000000000"},
             {"raw", kLunch}},
            {{"id", "m2"},  // internalDate from its Date header
             {"threadId", "t2"},
             {"labelIds", {"INBOX"}},
             {"raw", simple("Bob Jones <bob@example.org>", "Quarterly report",
                            "Fri, 01 Dec 2023 09:00:00 +0000", "The colour blue wins.")}},
            {{"id", "m3"},
             {"threadId", "t1"},
             {"labelIds", {"SENT"}},
             {"raw", simple("me@example.com", "Re: Lunch plans", "Sun, 01 Oct 2023 12:00:00 +0000",
                            "Sure.")}},
            {{"id", "m4"},
             {"threadId", "t4"},
             {"labelIds", {"SPAM"}},
             {"raw", simple("promo@spam.test", "Win a prize", "Mon, 20 Nov 2023 10:00:00 +0000",
                            "Claim it now.")}}}}};
}

// A body that does not parse is reported with its text and becomes a null value.
JsonIn parsed(const HttpAnswer& a) {
  auto v = parseJson(a.body);
  EXPECT_TRUE(v.has_value()) << a.body;
  return v ? *v : JsonIn();
}

// An empty result has no "messages" key at all, so its absence means an empty list and not an
// error.
std::vector<std::string> ids(const JsonIn& list) {
  std::vector<std::string> out;
  if (list.contains("messages"))
    for (const auto& m : list["messages"]) out.push_back(m["id"].get<std::string>());
  return out;
}

// Decodes the data of a message part or an attachment, which arrives in the URL alphabet of
// base64. A failed decoding is reported and gives empty text.
std::string decodeData(const JsonIn& body) {
  auto text =
      base64Decode(body["data"].get<std::string>(), Base64Alphabet::kUrl, Base64Padding::kPadded);
  EXPECT_TRUE(text.has_value()) << body.dump();
  return text.value_or("");
}

// Error bodies as Google's APIs give them.
void expectGoogleError(const HttpAnswer& a, int code, const std::string& status,
                       const std::string& reason, const std::string& message = "") {
  EXPECT_EQ(a.status, code) << a.body;
  const JsonIn e = parsed(a)["error"];
  EXPECT_EQ(e["code"], code);
  EXPECT_EQ(e["status"], status);
  // A failed ASSERT leaves this helper only, and the calling test goes on. It is needed here
  // because the lines below read the first element.
  ASSERT_EQ(e["errors"].size(), 1u) << a.body;
  EXPECT_EQ(e["errors"][0]["reason"], reason);
  EXPECT_EQ(e["errors"][0]["domain"], "global");
  // The message appears twice in the body and both copies must agree, even when the caller gives
  // no text to compare with.
  EXPECT_EQ(e["errors"][0]["message"], e["message"]);
  if (!message.empty()) {
    EXPECT_EQ(e["message"], message);
  }
}

// The tests share one service, started once for the whole suite, and each gets a freshly loaded
// mailbox. Numbers such as history ids therefore start again in each test.
class FakeGmail : public FakeServiceSuite {
 protected:
  static void SetUpTestSuite() { startService("gmail"); }
  void SetUp() override {
    FakeServiceSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before the service is used.
    if (HasFatalFailure()) return;
    fake_->load(mailbox());
  }

  // Sends one request with the token and an optional JSON body. A null body means no body and no
  // Content-Type header, which differs from Json::object(): that sends "{}".
  static HttpAnswer call(const std::string& method, const std::string& target,
                         const Json& body = nullptr, const std::string& token = kToken) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    std::string text;
    if (!body.is_null()) {
      text = mustJSON(body);
      headers.emplace_back("Content-Type", "application/json");
    }
    return httpExchange(fake_->port(), method, kRoot + target, headers, text);
  }
  // For requests that should succeed. A status other than 200 is reported with the target and the
  // body, and the answer is parsed all the same.
  static JsonIn get(const std::string& target) {
    const HttpAnswer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    return parsed(a);
  }

};


TEST_F(FakeGmail, LabelsListsSystemAndUserLabelsAndCreatesNewOnes) {
  const JsonIn labels = get("/labels")["labels"];
  // Indexed by id, so the test does not depend on the order in which labels are listed.
  std::map<std::string, JsonIn> byId;
  for (const auto& l : labels) byId[l["id"].get<std::string>()] = l;
  for (const char* id : {"INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "STARRED", "IMPORTANT",
                         "UNREAD", "CHAT", "CATEGORY_PERSONAL", "CATEGORY_SOCIAL",
                         "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES", "CATEGORY_FORUMS"}) {
    // Checked before the lookups below, because operator[] would quietly add a missing label as
    // null.
    ASSERT_TRUE(byId.count(id)) << id;
    EXPECT_EQ(byId[id]["name"], id);
    EXPECT_EQ(byId[id]["type"], "system");
  }
  EXPECT_EQ(byId["Label_1"]["name"], "Follow/Up");
  EXPECT_EQ(byId["Label_1"]["type"], "user");

  const HttpAnswer made = call("POST", "/labels",
                               {{"name", "Projects/2024"},
                                {"labelListVisibility", "labelShow"},
                                {"messageListVisibility", "show"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const JsonIn label = parsed(made);
  EXPECT_EQ(label["id"], "Label_2");  // after the highest loaded Label_N
  EXPECT_EQ(label["name"], "Projects/2024");
  EXPECT_EQ(label["type"], "user");
  // The new label also shows up in a later listing, so it was stored and not just echoed.
  EXPECT_EQ(get("/labels")["labels"].size(), labels.size() + 1);

  // Names are compared without regard to case: "follow/up" clashes with the loaded "Follow/Up".
  // The name of a system label is taken as well.
  for (const char* taken : {"Projects/2024", "follow/up", "INBOX"})
    expectGoogleError(call("POST", "/labels", {{"name", taken}}), 409, "ALREADY_EXISTS",
                      "alreadyExists");
}

TEST_F(FakeGmail, EveryRouteWantsExactlyTheBearerToken) {
  // In order: no header, a wrong token, a lower-case scheme, no scheme, and a trailing blank. The
  // header has to match to the character.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {},
      {{"Authorization", "Bearer wrong-token"}},
      {{"Authorization", "bearer test-token"}},
      {{"Authorization", "test-token"}},
      {{"Authorization", "Bearer test-token "}},
  };
  for (const auto& headers : refused) {
    // "/nowhere" is no route, yet it gets 401 here and 404 below with the right token: the token
    // is checked before the route is looked up.
    for (const char* target : {"/labels", "/messages", "/messages/m1", "/profile", "/nowhere"}) {
      const HttpAnswer a = httpExchange(fake_->port(), "GET", kRoot + target, headers);
      SCOPED_TRACE(std::string(target) + " " + (headers.empty() ? "" : headers[0].second));
      expectGoogleError(a, 401, "UNAUTHENTICATED", "authError");
      EXPECT_NE(a.header("www-authenticate").find("invalid_token"), std::string::npos);
    }
  }
  EXPECT_EQ(call("GET", "/profile").status, 200);
  expectGoogleError(call("GET", "/nowhere"), 404, "NOT_FOUND", "notFound");
  // A known path with a method it does not offer is answered like an unknown path, with 404 and
  // not 405.
  expectGoogleError(call("DELETE", "/labels"), 404, "NOT_FOUND", "notFound");
  // Control needs no token.
  EXPECT_EQ(httpExchange(fake_->port(), "GET", "/_fake/state").status, 200);
}

TEST_F(FakeGmail, ListingFiltersByEveryLabelAndBySearchWords) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest first
  };
  // Repeated labelIds must all be present, so INBOX with SENT finds nothing. Quoted words must
  // stand in the given order: "report quarterly" misses the subject "Quarterly report".
  // after:2023/11/15 leaves out m1 of 14 November, and before:2023/12/01 leaves out m2, sent at
  // 09:00 that day. In label:follow-up the hyphen stands for the slash of "Follow/Up".
  const Case cases[] = {
      {"", {"m2", "m1", "m3"}},  // spam and trash stay out unless asked for
      {"labelIds=INBOX", {"m2", "m1"}},
      {"labelIds=INBOX&labelIds=UNREAD", {"m1"}},
      {"labelIds=INBOX&labelIds=SENT", {}},
      {"labelIds=SPAM", {"m4"}},
      {"q=is:unread", {"m1"}},
      {"q=-is:unread", {"m2", "m3"}},
      {"q=from:%22Alice%20Smith%22", {"m1"}},
      {"q=from:bob", {"m2"}},
      {"q=from:example.org", {"m2"}},
      {"q=subject:lunch", {"m1", "m3"}},
      {"q=subject:%22report%20quarterly%22", {}},
      {"q=after:2023/11/15", {"m2"}},
      {"q=before:2023/11/15", {"m1", "m3"}},
      {"q=after:2023/10/02%20before:2023/12/01", {"m1"}},
      {"q=label:follow-up", {"m1"}},
      {"q=in:sent", {"m3"}},
      {"q=in:inbox%20is:unread", {"m1"}},
      {"q=JERRY", {"m1"}},        // free words: any case, in the body too
      {"q=jer", {}},              // whole words only
      {"q=colour:blue", {"m2"}},  // no such operator: searched as the words
      {"q=has:attachment", {"m1"}},
      {"q=prize", {}},
      {"q=prize&includeSpamTrash=true", {"m4"}},
      {"q=in:spam%20prize", {"m4"}},
      {"q=lunch%20OR%20quarterly", {"m2", "m1", "m3"}},
      {"labelIds=SENT&q=lunch", {"m3"}},
  };
  for (const auto& c : cases) {
    const JsonIn list = get("/messages?" + c.query);
    EXPECT_EQ(ids(list), c.ids) << c.query;
    // The fake's estimate is the exact number of matches, so it can be compared outright.
    EXPECT_EQ(list["resultSizeEstimate"], c.ids.size()) << c.query;
    // Gmail leaves out an empty list rather than sending [].
    EXPECT_EQ(list.contains("messages"), !c.ids.empty()) << c.query;
    EXPECT_FALSE(list.contains("nextPageToken")) << c.query;
    if (!c.ids.empty()) {
      // A listing gives no subject or labels; a client has to fetch each message for those.
      EXPECT_EQ(list["messages"][0].size(), 2u) << "only id and threadId";
    }
  }
}

TEST_F(FakeGmail, ListingPagesWithTokensAndCapsThePageSize) {
  // The dates count up from 1800000000000, later than those of the loaded mail, so n3 is the
  // newest and the four come before m2 in the listing.
  for (int i = 0; i < 4; ++i)
    fake_->deliver({{"id", "n" + std::to_string(i)},
                    {"internalDate", std::to_string(1800000000000 + i)},
                    {"raw", simple("x@example.com", "page", "", "x")}});
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // Seven messages, four delivered and three loaded outside spam, come in pages of 3, 3 and 1. The
  // limit of ten pages ends the loop if a token should keep coming back.
  do {
    const JsonIn page =
        get("/messages?maxResults=3" + (token.empty() ? "" : "&pageToken=" + token));
    // The estimate counts all matches on each page, not those of the page.
    EXPECT_EQ(page["resultSizeEstimate"], 7);
    EXPECT_LE(ids(page).size(), 3u);
    for (const auto& id : ids(page)) seen.push_back(id);
    token = page.value("nextPageToken", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"n3", "n2", "n1", "n0", "m2", "m1", "m3"}));

  // A page size far above the number of messages is accepted, not refused, and one page then holds
  // all seven.
  EXPECT_EQ(ids(get("/messages?maxResults=100000")).size(), 7u);
  expectGoogleError(call("GET", "/messages?pageToken=bogus"), 400, "INVALID_ARGUMENT",
                    "invalidArgument");
}

TEST_F(FakeGmail, MessageFormatsCarryTheParsedMessage) {
  const JsonIn full = get("/messages/m1?format=full");
  EXPECT_EQ(full["id"], "m1");
  EXPECT_EQ(full["threadId"], "t1");
  EXPECT_EQ(full["labelIds"], JsonIn::parse(R"(["INBOX","UNREAD","Label_1"])"));
  // The snippet is HTML-escaped although it comes from the plain text: the apostrophe becomes
  // &#39; and the ampersand &amp;, while the dash stays as UTF-8.
  EXPECT_EQ(full["snippet"], "Let&#39;s meet at Tom &amp; Jerry&#39;s \xE2\x80\x94 noon?");
  EXPECT_EQ(full["internalDate"], "1700000000000");
  EXPECT_EQ(full["historyId"], "1000");
  // The size is that of the raw message in bytes, with headers and transfer encoding included.
  EXPECT_EQ(full["sizeEstimate"], kLunch.size());
  EXPECT_FALSE(full.contains("raw"));

  const JsonIn& root = full["payload"];
  // Part ids are paths of indexes: the root's is empty, its children are 0 and 1, and the children
  // of 0 are 0.0 and 0.1.
  EXPECT_EQ(root["partId"], "");
  EXPECT_EQ(root["mimeType"], "multipart/mixed");
  EXPECT_EQ(root["headers"][0],
            JsonIn::parse(R"({"name":"From","value":"Alice Smith <alice@example.com>"})"));
  // All seven headers of the message appear in their original order, with From first.
  EXPECT_EQ(root["headers"].size(), 7u);
  ASSERT_EQ(root["parts"].size(), 2u);
  const JsonIn& alt = root["parts"][0];
  EXPECT_EQ(alt["partId"], "0");
  EXPECT_EQ(alt["mimeType"], "multipart/alternative");
  // A multipart container has no content of its own, so its body is just a size of 0.
  EXPECT_EQ(alt["body"], JsonIn::parse(R"({"size":0})"));
  ASSERT_EQ(alt["parts"].size(), 2u);
  const JsonIn& plain = alt["parts"][0];
  EXPECT_EQ(plain["partId"], "0.0");
  EXPECT_EQ(plain["mimeType"], "text/plain");
  EXPECT_EQ(plain["filename"], "");
  EXPECT_EQ(decodeData(plain["body"]), kLunchText);  // transfer encoding undone
  // Counts decoded bytes, not characters: the dash alone takes three.
  EXPECT_EQ(plain["body"]["size"], kLunchText.size());
  EXPECT_EQ(alt["parts"][1]["partId"], "0.1");
  EXPECT_EQ(decodeData(alt["parts"][1]["body"]), "<p>Let's meet at <b>Tom &amp; Jerry's</b></p>");
  const JsonIn& pdf = root["parts"][1];
  EXPECT_EQ(pdf["partId"], "1");
  EXPECT_EQ(pdf["mimeType"], "application/pdf");
  EXPECT_EQ(pdf["filename"], "menu.pdf");
  // The twelve base64 characters of the attachment decode to nine bytes. The body gives this size
  // and an attachmentId in place of the data, which takes a second request.
  EXPECT_EQ(pdf["body"]["size"], 9);
  EXPECT_FALSE(pdf["body"].contains("data"));
  const JsonIn attachment =
      get("/messages/m1/attachments/" + pdf["body"]["attachmentId"].get<std::string>());
  EXPECT_EQ(decodeData(attachment), "%PDF-1.4\n");

  // The default format is full; the id arrives percent-encoded.
  EXPECT_EQ(get("/messages/%6D1"), full);

  // Header names match in any case and come back in the message's order, so From precedes Subject
  // although it was asked for second. X-Absent is left out without an error.
  const JsonIn metadata =
      get("/messages/m1?format=metadata&metadataHeaders=subject"
          "&metadataHeaders=FROM&metadataHeaders=X-Absent");
  EXPECT_EQ(metadata["payload"]["headers"],
            JsonIn::parse(
                R"([{"name":"From","value":"Alice Smith <alice@example.com>"},
          {"name":"Subject","value":"Lunch plans"}])"));
  EXPECT_FALSE(metadata["payload"].contains("parts"));
  EXPECT_EQ(metadata["snippet"], full["snippet"]);
  // With no names given, the metadata format returns all the headers.
  EXPECT_EQ(get("/messages/m1?format=metadata")["payload"]["headers"].size(), 7u);

  const JsonIn raw = get("/messages/m1?format=raw");
  // The raw format returns the loaded message byte for byte and has no parsed payload.
  EXPECT_EQ(base64Decode(raw["raw"].get<std::string>(), Base64Alphabet::kUrl), kLunch);
  EXPECT_FALSE(raw.contains("payload"));
  const JsonIn minimal = get("/messages/m1?format=minimal");
  EXPECT_FALSE(minimal.contains("payload"));
  EXPECT_EQ(minimal["labelIds"], full["labelIds"]);

  // m2 took its internalDate from its Date header.
  EXPECT_EQ(get("/messages/m2?format=minimal")["internalDate"], "1701421200000");

  // The id is well formed but unknown, which gives 404. The ids further down have characters an id
  // cannot have and give 400; "m%2F1" is decoded to "m/1" before that check.
  const HttpAnswer missing = call("GET", "/messages/ffff0000");
  expectGoogleError(missing, 404, "NOT_FOUND", "notFound", "Requested entity was not found.");
  // Comparing the whole body also shows that the error has no further fields.
  EXPECT_EQ(parsed(missing), JsonIn::parse(R"({"error":{"code":404,
      "message":"Requested entity was not found.","errors":[{"message":
      "Requested entity was not found.","domain":"global","reason":"notFound"}],
      "status":"NOT_FOUND"}})"));
  for (const char* bad : {"/messages/m-1", "/messages/m%2F1", "/messages/m%201"})
    expectGoogleError(call("GET", bad), 400, "INVALID_ARGUMENT", "invalidArgument",
                      "Invalid id value");
}

TEST_F(FakeGmail, ThreadsListTheirMessagesOldestFirst) {
  const JsonIn thread = get("/threads/t1?format=metadata&metadataHeaders=Subject");
  EXPECT_EQ(thread["id"], "t1");
  ASSERT_EQ(thread["messages"].size(), 2u);
  // The reverse of a listing's order: m3 of October comes before m1 of November. The format and
  // header choice in the query apply to the messages of the thread.
  EXPECT_EQ(thread["messages"][0]["id"], "m3");
  EXPECT_EQ(thread["messages"][1]["id"], "m1");
  EXPECT_EQ(thread["messages"][1]["payload"]["headers"],
            JsonIn::parse(R"([{"name":"Subject","value":"Lunch plans"}])"));
  EXPECT_EQ(thread["historyId"], "1000");
  expectGoogleError(call("GET", "/threads/t9"), 404, "NOT_FOUND", "notFound");
}

TEST_F(FakeGmail, ModifySendAndDraftsChangeTheMailbox) {
  // The answer shows the labels after the change: UNREAD is gone, and STARRED stands behind those
  // that were there before.
  const HttpAnswer modified = call("POST", "/messages/m1/modify",
                                   {{"addLabelIds", {"STARRED"}}, {"removeLabelIds", {"UNREAD"}}});
  ASSERT_EQ(modified.status, 200) << modified.body;
  EXPECT_EQ(
      parsed(modified),
      JsonIn::parse(R"({"id":"m1","threadId":"t1","labelIds":["INBOX","Label_1","STARRED"]})"));
  // An unknown label is a bad argument and gives 400, while an unknown message gives 404.
  expectGoogleError(call("POST", "/messages/m1/modify", {{"addLabelIds", {"Label_9"}}}), 400,
                    "INVALID_ARGUMENT", "invalidArgument", "Invalid label: Label_9");
  expectGoogleError(call("POST", "/messages/abc123/modify", {{"addLabelIds", {"STARRED"}}}), 404,
                    "NOT_FOUND", "notFound");

  const HttpAnswer batch =
      call("POST", "/messages/batchModify",
           {{"ids", {"m1", "m2"}}, {"addLabelIds", {"Label_1"}}, {"removeLabelIds", {"INBOX"}}});
  // A batch change answers with no body at all, so its effect has to be read back through the
  // listings below.
  EXPECT_EQ(batch.status, 204);
  EXPECT_EQ(batch.body, "");
  EXPECT_EQ(ids(get("/messages?labelIds=INBOX")), std::vector<std::string>{});
  // m1 had Label_1 already and adding it again is no error. Both messages are found, newest first.
  EXPECT_EQ(ids(get("/messages?labelIds=Label_1")), (std::vector<std::string>{"m2", "m1"}));

  const std::string reply =
      "To: alice@example.com\r\nSubject: Re: Lunch plans\r\n"
      "In-Reply-To: <lunch@example.com>\r\n\r\nNoon works.\r\n";
  // Unpadded base64url, as most clients send it.
  const std::string encoded = base64Encode(reply, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
  // Naming a thread places the sent message in it; without one, the message sent further down
  // starts its own.
  const HttpAnswer sent = call("POST", "/messages/send", {{"raw", encoded}, {"threadId", "t1"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const JsonIn sentMsg = parsed(sent);
  EXPECT_EQ(sentMsg["threadId"], "t1");
  EXPECT_EQ(sentMsg["labelIds"], JsonIn::parse(R"(["SENT"])"));
  const std::string sentId = sentMsg["id"].get<std::string>();
  const JsonIn stored = get("/messages/" + sentId + "?format=raw");
  // The message is stored as it was sent, with no headers added or rewritten.
  EXPECT_EQ(base64Decode(stored["raw"].get<std::string>(), Base64Alphabet::kUrl), reply);

  // Standard base64 is taken too, as Google reads bytes fields.
  const HttpAnswer fresh =
      call("POST", "/messages/send", {{"raw", base64Encode("To: a@b.test\r\n\r\nhi")}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(parsed(fresh)["threadId"], parsed(fresh)["id"]);  // a thread of its own
  // The thread must exist. This request and the next one without raw are refused and store
  // nothing, as the count of two sent messages below shows.
  expectGoogleError(call("POST", "/messages/send", {{"raw", encoded}, {"threadId", "t404"}}), 404,
                    "NOT_FOUND", "notFound");
  expectGoogleError(call("POST", "/messages/send", Json::object()), 400, "INVALID_ARGUMENT",
                    "invalidArgument");

  const HttpAnswer draft = call(
      "POST", "/drafts",
      {{"message", {{"raw", base64Encode("Subject: later\r\n\r\ndraft", Base64Alphabet::kUrl)}}}});
  ASSERT_EQ(draft.status, 200) << draft.body;
  const JsonIn d = parsed(draft);
  // The draft's own id starts with "r-" and is separate from the message inside it. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(d["id"].get<std::string>().rfind("r-", 0), 0u) << d;
  EXPECT_EQ(d["message"]["labelIds"], JsonIn::parse(R"(["DRAFT"])"));

  // The control state lists sent messages by id in the order they were sent, and drafts with their
  // message already decoded from base64.
  const JsonIn state = fake_->state();
  EXPECT_EQ(state["sent"].size(), 2u);
  EXPECT_EQ(state["sent"][0], sentId);
  ASSERT_EQ(state["drafts"].size(), 1u);
  EXPECT_EQ(state["drafts"][0]["id"], d["id"]);
  EXPECT_EQ(state["drafts"][0]["message"]["raw"], "Subject: later\r\n\r\ndraft");

  const JsonIn profile = get("/profile");
  EXPECT_EQ(profile["emailAddress"], "me@example.com");
  // Four loaded, two sent and one draft; the spam message counts too.
  EXPECT_EQ(profile["messagesTotal"], 7);
  EXPECT_EQ(profile["threadsTotal"], 5);  // t1, t2, t4, the fresh send's and the draft's
  EXPECT_EQ(profile["historyId"], state["historyId"]);
}

TEST_F(FakeGmail, HistoryPagesThroughChangesAfterTheStartAndExpires) {
  // Each delivery is one change and takes the next history number.
  for (const char* id : {"h1", "h2", "h3"})
    fake_->deliver({{"id", id}, {"raw", simple("n@example.com", id, "", "new")}});
  ASSERT_EQ(call("POST", "/messages/h1/modify", {{"removeLabelIds", {"UNREAD"}}}).status, 200);
  // 1001..1003 added h1..h3; 1004 took UNREAD off h1.

  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // The start itself is excluded, so asking from 1001 gives 1002 and 1003 on the first page and
  // 1004 on the second.
  do {
    const JsonIn page = get("/history?startHistoryId=1001&maxResults=2" +
                            (token.empty() ? "" : "&pageToken=" + token));
    // Each page names the mailbox's newest number, not that of its last record: the first page
    // says 1004 but ends at 1003. A client that stored it before reading the last page would miss
    // a change.
    EXPECT_EQ(page["historyId"], "1004");
    EXPECT_LE(page["history"].size(), 2u);
    for (const auto& record : page["history"]) seen.push_back(record["id"].get<std::string>());
    token = page.value("nextPageToken", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"1002", "1003", "1004"}));

  // The filter leaves three of the four changes, since the label change is of another type.
  const JsonIn added = get("/history?startHistoryId=1000&historyTypes=messageAdded");
  ASSERT_EQ(added["history"].size(), 3u);
  // The record shows the labels h1 arrived with, UNREAD among them, although change 1004 has since
  // taken it off. With no thread given on delivery, the message's own id names its thread.
  EXPECT_EQ(added["history"][0], JsonIn::parse(R"({"id":"1001",
      "messages":[{"id":"h1","threadId":"h1"}],
      "messagesAdded":[{"message":{"id":"h1","threadId":"h1","labelIds":["INBOX","UNREAD"]}}]})"));
  const JsonIn removed = get("/history?startHistoryId=1003&historyTypes=labelRemoved");
  // Here the message carries the labels left after the change, and the outer labelIds name the
  // ones removed.
  EXPECT_EQ(removed["history"], JsonIn::parse(R"([{"id":"1004",
      "messages":[{"id":"h1","threadId":"h1"}],
      "labelsRemoved":[{"message":{"id":"h1","threadId":"h1","labelIds":["INBOX"]},
                        "labelIds":["UNREAD"]}]}])"));
  // With nothing to report the "history" key is absent, as "messages" is in an empty listing.
  EXPECT_EQ(get("/history?startHistoryId=1000&labelId=SENT").contains("history"), false);
  // All four changes match: three messages arrived with UNREAD, and the fourth change removed that
  // very label.
  EXPECT_EQ(get("/history?startHistoryId=1000&labelId=UNREAD")["history"].size(), 4u);
  // A message carries the number of its own latest change, so h1 has moved on from 1001.
  EXPECT_EQ(get("/messages/h1?format=minimal")["historyId"], "1004");

  for (const char* bad : {"/history", "/history?startHistoryId=", "/history?startHistoryId=abc"})
    expectGoogleError(call("GET", bad), 400, "INVALID_ARGUMENT", "invalidArgument");

  // Expiring drops the older numbers, so 1003 now gives 404, but the current number 1004 remains a
  // valid start with nothing after it. A client that gets the 404 has to begin again from a
  // current number.
  fake_->expire();
  expectGoogleError(call("GET", "/history?startHistoryId=1003"), 404, "NOT_FOUND", "notFound");
  const JsonIn now = get("/history?startHistoryId=1004");
  EXPECT_FALSE(now.contains("history"));
  EXPECT_EQ(now["historyId"], "1004");
  fake_->deliver({{"id", "h4"}, {"raw", simple("n@example.com", "h4", "", "new")}});
  // The counter runs on after expiry: the next change is 1005.
  EXPECT_EQ(get("/history?startHistoryId=1004")["history"][0]["id"], "1005");
}

TEST_F(FakeGmail, RecordsEachServiceRequestButNoControlCall) {
  // The query holds an encoded phrase and the same parameter twice, apart from each other, to show
  // how the record keeps them.
  ASSERT_EQ(call("GET",
                 "/messages?labelIds=INBOX&q=from%3A%22A%20B%22&labelIds=UNREAD"
                 "&maxResults=5")
                .status,
            200);
  ASSERT_EQ(call("POST", "/messages/m1/modify", {{"addLabelIds", {"STARRED"}}}).status, 200);
  call("GET", "/profile", nullptr, "");  // refused, recorded all the same
  // A control call, which must not appear among the records: three are expected, not four.
  fake_->state();

  const auto records = fake_->requests();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], kRoot + "/messages");
  // The query is recorded as a list of decoded pairs. An object would lose the repeated labelIds
  // and the order of the parameters.
  EXPECT_EQ(records[0]["query"], JsonIn::parse(R"([["labelIds","INBOX"],["q","from:\"A B\""],
      ["labelIds","UNREAD"],["maxResults","5"]])"));
  EXPECT_EQ(records[0]["headers"]["authorization"], "Bearer test-token");
  // A request without a body is recorded as null, while the next one has both its decoded JSON and
  // the exact text it sent.
  EXPECT_TRUE(records[0]["body"].is_null());
  EXPECT_EQ(records[1]["method"], "POST");
  EXPECT_EQ(records[1]["body"], JsonIn::parse(R"({"addLabelIds":["STARRED"]})"));
  EXPECT_EQ(records[1]["bodyText"], R"({"addLabelIds":["STARRED"]})");
  EXPECT_EQ(records[1]["headers"]["content-type"], "application/json");
  // The missing header stays missing in the record, so a test can tell that no token was sent.
  EXPECT_FALSE(records[2]["headers"].contains("authorization"));

  fake_->reset();
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(FakeGmail, FaultRulesActBeforeTheRouteAndCountDown) {
  // A status without a body: the service's own error body. Spent after `times`.
  fake_->fault({{"method", "GET"}, {"path", "^/messages/m2"}, {"status", 503}, {"times", 2}});
  // The first of the rule's two uses. The two requests after it differ in path or method and use
  // up nothing, so the call without a token is the second, and the last call is served normally
  // again.
  expectGoogleError(call("GET", "/messages/m2"), 503, "UNAVAILABLE", "backendError");
  EXPECT_EQ(call("GET", "/messages/m1").status, 200);                          // path not matched
  EXPECT_EQ(call("POST", "/messages/m2/modify", Json::object()).status, 200);  // method
  expectGoogleError(call("GET", "/messages/m2", nullptr, ""), 503, "UNAVAILABLE",
                    "backendError");  // before the token check
  EXPECT_EQ(call("GET", "/messages/m2").status, 200);

  // The pattern is anchored at both ends so that it matches the labels route alone. The rule's own
  // headers and body are sent in place of the service's usual error body.
  fake_->fault({{"path", "^/labels$"},
                {"status", 429},
                {"times", 1},
                {"headers", {{"Retry-After", "7"}}},
                {"body", {{"error", {{"code", 429}, {"message", "slow down"}}}}}});
  const HttpAnswer limited = call("GET", "/labels");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "7");
  EXPECT_EQ(parsed(limited)["error"]["message"], "slow down");

  // bodyText is sent as it stands, for answers that are not JSON.
  fake_->fault(
      {{"path", "^/profile$"}, {"status", 502}, {"times", 1}, {"bodyText", "Bad Gateway"}});
  const HttpAnswer text = call("GET", "/profile");
  EXPECT_EQ(text.status, 502);
  EXPECT_EQ(text.body, "Bad Gateway");

  fake_->fault({{"path", "^/profile$"}, {"delayMs", 300}, {"times", 1}});
  // The clock starts after the rule is set, so just the delayed request is measured. A rule with a
  // delay and no status still lets the route give its normal answer.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/profile").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));

  // The status and headers arrive whole, but the connection closes before the body is complete.
  // The status is therefore 200, and the loss shows only in the error text and in a body shorter
  // than its content-length.
  fake_->fault({{"path", "^/profile$"}, {"cut", true}, {"times", 1}});
  const HttpAnswer cut = call("GET", "/profile");
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.error.find("closed after"), std::string::npos) << cut.error;
  EXPECT_LT(cut.body.size(), std::stoul(cut.header("content-length")));

  // The status says success and the body is complete, yet it does not parse, so a client cannot go
  // by the status alone.
  fake_->fault({{"path", "^/profile$"}, {"notJson", true}, {"times", 1}});
  const HttpAnswer notJson = call("GET", "/profile");
  EXPECT_EQ(notJson.status, 200);
  EXPECT_FALSE(parseJson(notJson.body).has_value()) << notJson.body;

  // The padding brings the body to exactly the size asked for, and it remains valid JSON, so a
  // client's size limit can be tested apart from its parsing.
  fake_->fault({{"path", "^/messages$"}, {"hugeBytes", 3000000}, {"times", 1}});
  const HttpAnswer huge = call("GET", "/messages");
  EXPECT_EQ(huge.status, 200);
  EXPECT_TRUE(huge.error.empty()) << huge.error;
  EXPECT_EQ(huge.body.size(), 3000000u);
  EXPECT_EQ(huge.header("content-length"), "3000000");
  EXPECT_TRUE(parsed(huge).contains("pad"));

  // The exchange hands back the 302 itself and does not go to the address in it, where the test
  // expects nothing to answer.
  fake_->fault(
      {{"path", "^/profile$"}, {"redirect", "http://127.0.0.1:9/elsewhere"}, {"times", 1}});
  const HttpAnswer moved = call("GET", "/profile");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "http://127.0.0.1:9/elsewhere");

  // Every rule above is spent.
  for (const char* target : {"/profile", "/labels", "/messages"})
    EXPECT_EQ(call("GET", target).status, 200) << target;
  // The control endpoints refuse a rule they cannot follow.
  EXPECT_EQ(httpExchange(fake_->port(), "POST", "/_fake/fault", {}, R"({"path":"("})").status, 400);
}

// One connection, two requests written at once: both answered, in order.
TEST_F(FakeGmail, KeepsConnectionsAliveAndServesManyAtOnce) {
  // A raw socket is used so that both requests leave in one send, before either is answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address have to be in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(fake_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  // The first request leaves the connection open. The second asks to close it, and this is what
  // ends the reading loop below.
  const std::string both = "GET " + kRoot + "/profile HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nGET " +
                           kRoot + "/labels HTTP/1.1\r\nHost: x\r\n" + auth +
                           "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  std::string data;
  char buf[8192];
  // recv returns 0 once the service has closed the connection, so this gathers both answers,
  // however they are split up.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, n);
  ::close(fd);
  const auto first = data.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << data;
  EXPECT_NE(data.find("HTTP/1.1 200", first + 1), std::string::npos) << data;
  // The address occurs in the profile's answer and the category in that of the labels, so their
  // positions show that the answers keep the order of the requests.
  EXPECT_LT(data.find("emailAddress"), data.find("CATEGORY_FORUMS"));

  // Atomic because 24 threads count in it at once. With four requests each, 96 successes are
  // expected.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i)
        if (call("GET", "/messages/m1?format=metadata").status == 200) ++ok;
    });
  // The threads use ok by reference, so all must have ended before it is read and before it goes
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 96);
}

// The plain service has no routes and is started without a token. It refuses each request with 404
// but still records it, headers included, so a test can see what was sent to it.
TEST(FakePlainService, RecordsEverythingAndAnswers404) {
  auto plain = FakeService::start("plain");
  ASSERT_TRUE(plain);
  const HttpAnswer a = httpExchange(plain->port(), "GET", kRoot + "/profile?x=1",
                                    {{"Authorization", "Bearer secret"}});
  EXPECT_EQ(a.status, 404);
  const auto records = plain->requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], kRoot + "/profile");
  EXPECT_EQ(records[0]["headers"]["authorization"], "Bearer secret");
  // Its root is the bare address with no API path behind it.
  EXPECT_EQ(plain->root(), "http://127.0.0.1:" + std::to_string(plain->port()));
}

}  // namespace
}  // namespace mail::testing
