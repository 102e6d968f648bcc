// The REST client against a local service that records what it was sent and answers as told.
#include "rest_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_service.h"

namespace mail {
namespace {

using testing::FakeService;

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeService::start("plain", "tok");
    ASSERT_NE(fake_, nullptr);
    fake_->reset();
    base_ = fake_->root() + "/svc";
  }

  RestClient client(RestClientOptions options = {}) { return RestClient(base_, "tok", options); }

  // The answer rule for requests whose path ends in `tail`.
  void answer(const std::string& tail, Json rule) {
    rule["path"] = tail + "$";
    fake_->fault(rule);
  }

  std::unique_ptr<FakeService> fake_;
  std::string base_;
  Context ctx_;
};

std::string header(const JsonIn& record, const std::string& name) {
  const auto& h = record["headers"];
  return h.contains(name) ? h[name].get<std::string>() : "<none>";
}

TEST_F(RestClientTest, RequestsCarryTheTokenTheQueryAndTheBody) {
  RestClient c = client();
  RestRequest get;
  get.path = "/things";
  get.query = {{"b", {"2 3"}}, {"a", {"x&y", "z"}}};
  (void)c.call(ctx_, get);

  RestRequest post;
  post.method = "POST";
  post.path = "/things";
  post.body = Json{{"k", "<v>"}};
  post.headers = {"Accept", "text/plain", "X-Extra", "1", "Dangling"};
  (void)c.call(ctx_, post);

  RestRequest link;
  link.path = base_ + "/next?page=2";
  (void)c.call(ctx_, link);

  RestRequest bare;  // a POST without a body says nothing of a type
  bare.method = "POST";
  bare.path = "/send";
  (void)c.call(ctx_, bare);

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["method"], "POST");
  EXPECT_EQ(header(sent[3], "content-type"), "<none>");
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/svc/things");
  EXPECT_EQ(sent[0]["query"].dump(), R"([["a","x&y"],["a","z"],["b","2 3"]])");
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer tok");
  EXPECT_EQ(header(sent[0], "accept"), "application/json");
  EXPECT_EQ(header(sent[0], "content-type"), "<none>");
  EXPECT_EQ(header(sent[0], "expect"), "<none>");

  EXPECT_EQ(sent[1]["method"], "POST");
  EXPECT_EQ(sent[1]["bodyText"], R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(header(sent[1], "content-type"), "application/json");
  EXPECT_EQ(header(sent[1], "accept"), "text/plain");  // an extra header replaces ours
  EXPECT_EQ(header(sent[1], "x-extra"), "1");
  EXPECT_EQ(header(sent[1], "dangling"), "<none>");

  EXPECT_EQ(sent[2]["path"], "/svc/next");
  EXPECT_EQ(sent[2]["query"].dump(), R"([["page","2"]])");
}

TEST_F(RestClientTest, LinksOutsideTheRootAreRefusedUnsent) {
  RestClient c = client();
  for (const std::string& link :
       {base_, base_ + "x/y", "http://127.0.0.2:" + std::to_string(fake_->port()) + "/svc/x",
        "https://" + base_.substr(7) + "/x"}) {
    RestRequest r;
    r.path = link;
    auto got = c.call(ctx_, r);
    ASSERT_FALSE(got) << link;
    EXPECT_EQ(got.error().kind(), RestError::Kind::kOutside) << link;
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(c.stats().requests, 0u);
}

TEST_F(RestClientTest, AnswersAreDecodedOrToldApart) {
  struct Case {
    const char* name;
    const char* rule;
    bool wantAnswer;
    std::string expected;  // the decoded value, or kind/status/reason/message of the error
  };
  const Case cases[] = {
      {"JSON", R"({"status": 200, "body": {"a": 1}})", true, R"({"a":1})"},
      {"empty body", R"({"status": 204})", true, "null"},
      {"not JSON, not wanted", R"({"notJson": true})", false, "null"},
      {"not JSON", R"({"notJson": true})", true, "unreadable"},
      {"cut short", R"({"cut": true})", true, "unreadable"},
      {"over 32 MiB", R"({"hugeBytes": 33558528})", true, "unreadable"},
      // Values past a million (counted as arrays, objects and commas) are not built, whatever
      // few bytes they take.
      {"more values than read", R"({"junkBytes": 1500300})", true, "unreadable"},
      {"fewer values", R"({"junkBytes": 1499700})", true, "values"},
      {"Gmail-style error",
       R"({"status": 404, "body": {"error": {"code": 404, "message": "Not there.",
           "errors": [{"reason": "notFound"}]}}})",
       true, "api 404 notFound|Not there."},
      {"Graph-style error",
       R"({"status": 400, "body": {"error": {"code": "ErrorInvalidId", "message": "Bad id"}}})",
       true, "api 400 ErrorInvalidId|Bad id"},
      {"an error list wins over the code",
       R"({"status": 403, "body": {"error": {"code": "X", "errors": [{"reason": ""}]}}})", true,
       "api 403 |"},
      {"error body not JSON", R"({"status": 500, "bodyText": "<html>oops</html>"})", true,
       "api 500 |"},
      {"a redirect that goes nowhere", R"({"status": 302})", true, "api 302 |"},
  };

  RestClient c = client();
  int n = 0;
  for (const Case& k : cases) {
    const std::string tail = "/case" + std::to_string(n++);
    answer(tail, Json::parse(k.rule));
    RestRequest r;
    r.path = tail;
    r.wantAnswer = k.wantAnswer;
    auto got = c.call(ctx_, r);
    std::string seen;
    if (got && got->contains("pad")) {
      seen = "values";  // a long list, read
    } else if (got) {
      seen = got->dump();
    } else if (got.error().kind() == RestError::Kind::kApi) {
      const ApiError& e = got.error().api();
      seen = "api " + std::to_string(e.status) + " " + e.reason + "|" + e.message;
    } else if (got.error().kind() == RestError::Kind::kUnreadable) {
      seen = "unreadable";
    } else {
      seen = got.error().text();
    }
    EXPECT_EQ(seen, k.expected) << k.name;
  }
}

TEST_F(RestClientTest, NoAnswerInTimeIsUnreachable) {
  answer("/slow", {{"delayMs", 3000}});
  RestClientOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  RestClient c = client(quick);
  RestRequest r;
  r.path = "/slow";
  auto got = c.call(ctx_, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RestError::Kind::kUnreachable);

  RestClient nowhere("http://127.0.0.1:1/svc", "tok");
  auto refused = nowhere.call(ctx_, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RestError::Kind::kUnreachable);
}

// The instruction's deadline bounds every request of it, whatever each request's own time-out:
// a slow answer ends there, and a request asked for after it is not sent at all.
TEST_F(RestClientTest, TheInstructionsDeadlineEndsEveryRequest) {
  answer("/slow", {{"delayMs", 3000}});
  answer("/fast", {{"status", 200}, {"body", {{"ok", true}}}});
  RestClient c = client();  // 30 s a request
  Context soon;
  soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  RestRequest slow;
  slow.path = "/slow";
  const auto started = std::chrono::steady_clock::now();
  auto got = c.call(soon, slow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RestError::Kind::kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  RestRequest fast;
  fast.path = "/fast";
  auto late = c.call(soon, fast);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), RestError::Kind::kUnreachable);
  // The late one never left (the slow one may not have been read yet when it was given up).
  for (const auto& r : fake_->requests())
    EXPECT_FALSE(r["path"].get<std::string>().ends_with("/fast"));
}

// A redirect is followed within the service's origin only; one elsewhere is the service's
// answer, and nothing (the body least of all) goes to the other host.
TEST_F(RestClientTest, RedirectsStayWithinTheServicesOrigin) {
  auto bystander = FakeService::start("plain", "other");
  ASSERT_NE(bystander, nullptr);
  bystander->reset();
  answer("/old", {{"redirect", base_ + "/new"}});
  answer("/new", {{"status", 200}, {"body", {{"ok", true}}}});
  answer("/away", {{"redirect", bystander->root() + "/steal"}});
  answer("/posted", {{"redirect", base_ + "/new"}});
  answer("/patched", {{"redirect", base_ + "/new"}});
  answer("/sent", {{"redirect", bystander->root() + "/steal"}});

  RestClient c = client();
  RestRequest r;
  r.path = "/old";
  auto followed = c.call(ctx_, r);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->dump(), R"({"ok":true})");

  r.path = "/away";
  auto away = c.call(ctx_, r);
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().isStatus(302));

  for (const char* method : {"POST", "PATCH"}) {
    RestRequest changed;
    changed.method = method;
    changed.path = method == std::string("POST") ? "/posted" : "/patched";
    changed.body = Json{{"x", 1}};
    EXPECT_TRUE(c.call(ctx_, changed)) << method;
  }
  RestRequest send;
  send.method = "POST";
  send.path = "/sent";
  send.body = Json{{"subject", "secret plans"}};
  auto sentAway = c.call(ctx_, send);
  ASSERT_FALSE(sentAway);
  EXPECT_TRUE(sentAway.error().isStatus(302));

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[1]["path"], "/svc/new");
  EXPECT_EQ(header(sent[1], "authorization"), "Bearer tok");
  // A POST or PATCH answered 302 goes on as a GET, without its body.
  for (const int at : {4, 6}) {  // after /posted and /patched
    EXPECT_EQ(sent[at]["method"], "GET") << at;
    EXPECT_EQ(sent[at]["bodyText"], "") << at;
  }
  EXPECT_TRUE(bystander->requests().empty());
  EXPECT_EQ(c.stats().requests, 8u);
}

// An answer that breaks off in its headers, or a transfer that fails after them, is never a
// success, whether or not the caller wants the body. A POST that went out whole may have been
// carried out, and is told apart from one that never reached the service.
TEST_F(RestClientTest, ABrokenTransferIsNeverASuccess) {
  struct Case {
    const char* name;
    Json rule;
    std::string get;   // a GET that wants the answer
    std::string post;  // a POST with a body that does not
  };
  const Case cases[] = {
      {"a status line, then the end",
       {{"raw", "HTTP/1.1 202 Accepted\r\n"}},
       "unreachable",
       "unconfirmed"},
      {"a header cut off",
       {{"raw", "HTTP/1.1 200 OK\r\nContent-Ty"}},
       "unreachable",
       "unconfirmed"},
      {"headers that drip past the deadline",
       {{"raw", "HTTP/1.1 200 OK\r\n"}, {"dripMs", 100}},
       "unreachable",
       "unconfirmed"},
      {"one header line of 2 MiB",
       {{"raw", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n"}},
       "unreachable",
       "unconfirmed"},
      {"a body broken off after whole headers",
       {{"raw", "HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\n{}"}},
       "unreadable",
       "unreadable"},
      {"an error body broken off",
       {{"raw", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{"}},
       "api 404",
       "api 404"},
      {"a whole empty answer",
       {{"raw", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"}},
       "null",
       "null"},
  };
  RestClientOptions quick;
  quick.timeout = std::chrono::milliseconds(1500);
  RestClient c = client(quick);
  int n = 0;
  for (const Case& k : cases) {
    for (const bool post : {false, true}) {
      const std::string tail = "/broken" + std::to_string(n++);
      Json rule = k.rule;
      rule["times"] = 1;
      answer(tail, rule);
      RestRequest r;
      r.path = tail;
      if (post) {
        r.method = "POST";
        r.body = Json{{"raw", "the message"}};
        r.wantAnswer = false;
      }
      auto got = c.call(ctx_, r);
      std::string seen;
      if (got) {
        seen = got->dump();
      } else {
        switch (got.error().kind()) {
          case RestError::Kind::kApi: seen = "api " + std::to_string(got.error().api().status); break;
          case RestError::Kind::kUnreadable: seen = "unreadable"; break;
          case RestError::Kind::kUnreachable: seen = "unreachable"; break;
          case RestError::Kind::kUnconfirmed: seen = "unconfirmed"; break;
          case RestError::Kind::kOutside: seen = "outside"; break;
        }
      }
      EXPECT_EQ(seen, post ? k.post : k.get) << k.name << (post ? ", POST" : ", GET");
    }
  }
  // A service that cannot be reached got nothing: that is no unconfirmed request.
  RestClient nowhere("http://127.0.0.1:1/svc", "tok");
  RestRequest r;
  r.method = "POST";
  r.path = "/x";
  r.body = Json{{"raw", "the message"}};
  auto refused = nowhere.call(ctx_, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RestError::Kind::kUnreachable);
}

TEST_F(RestClientTest, ManyCallsRunSideBySideAndKeepTheirOrder) {
  std::vector<RestRequest> requests;
  for (int i = 0; i < 12; ++i) {
    answer("/p" + std::to_string(i), {{"status", 200}, {"body", {{"n", i}}}, {"delayMs", 50}});
    RestRequest r;
    r.path = "/p" + std::to_string(i);
    requests.push_back(r);
  }
  RestClient c = client();
  auto got = c.callAll(ctx_, requests, 8);
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text();
    EXPECT_EQ((*got[i])["n"], i);
  }
  EXPECT_EQ(c.stats().requests, 12u);
  EXPECT_GE(c.stats().connections, 1u);
  EXPECT_LE(c.stats().connections, 8u);
  // The pool keeps its connections for the next call.
  const auto before = c.stats().connections;
  EXPECT_TRUE(c.call(ctx_, requests[0]));
  EXPECT_EQ(c.stats().connections, before);
}

}  // namespace
}  // namespace mail
