// A faithful fake of a mail web service (tests/fakes/fake_service.py) run as a child process on
// 127.0.0.1 for the life of the object. It speaks the service's documented REST shapes under
// root() (for Gmail: root() + "/gmail/v1/users/me/..."), accepts only the bearer token it was
// started with, records every request, and can be told to fail. Tests point the program at it
// with MAIL_PLUGIN_TEST_GMAIL_BASE = root().
//
// Control goes through the fake's own endpoints under root() + "/_fake/" (no token needed):
//
//   POST /_fake/reset     {}                 empty mailbox (the system labels only), no faults,
//                                            no records, historyId 1000
//   POST /_fake/load      mailbox            replaces the mailbox (format below)
//   POST /_fake/deliver   message            adds one message as new mail: a history record
//                                            with messagesAdded, historyId advanced
//   POST /_fake/expire    {}                 forgets all history: older start ids answer 404
//   POST /_fake/fault     rule               adds a fault rule (format below)
//   GET  /_fake/requests                     {"requests": [record...]} since the last reset
//   GET  /_fake/state                        the mailbox now, in the load format, plus
//                                            "drafts": [{id, message}] and "sent" ids
//
// Gmail mailbox (every key optional):
//   {"historyId": "1000", "emailAddress": "me@example.com",
//    "labels": [{"id": "Label_1", "name": "Follow/Up", "type": "user"}, ...],  // added to the
//                                            // system labels INBOX SENT DRAFT SPAM TRASH STARRED
//                                            // IMPORTANT UNREAD CHAT CATEGORY_PERSONAL ...
//    "messages": [{"id": "m1", "threadId": "t1", "labelIds": ["INBOX", "UNREAD"],
//                  "internalDate": "1700000000000",   // string of ms; default: from Date
//                  "raw": "From: ...\r\n\r\nbody"}]}    // the RFC 5322 text; the fake derives
//                                            // payload, headers, parts, snippet from it
//
// Fault rule: {"method": "GET", "path": "<regex searched in the path after the service root,
//   as sent (still percent-encoded), e.g. ^/messages/m2$>", "times": 1 (default: every
//   matching request), and one of: "status": 500 with optional "body" (JSON) or "bodyText",
//   and optional "headers": {"Retry-After": "1"} (without a body: the service's own error
//   body); "delayMs": N (then answers normally, or acts on the rule's other key); "cut": true
//   (declares more bytes than it sends and closes); "notJson": true (200 with a body that is
//   not JSON); "hugeBytes": N (200 with a JSON body of N bytes); "redirect": "<absolute URL>"
//   (302 to it)}.
//
// Request record: {"method", "path" (as sent, without the query), "query": [[key, value], ...]
//   (decoded, in order), "headers": {lower-case name: value}, "body": parsed JSON or null,
//   "bodyText", "connection": the client's port, the same for requests over one connection}.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.h"

namespace mail::testing {

class FakeService {
 public:
  // service: "gmail", or "plain" (no routes: every request is recorded and answered 404, for
  // a bystander that must see no token). Fails the calling test (ADD_FAILURE) and returns null
  // when the fake does not start within a few seconds.
  static std::unique_ptr<FakeService> start(const std::string& service,
                                            const std::string& token = "test-token");
  ~FakeService();  // stops the child
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string root() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // POST or GET under /_fake/; the decoded answer (null when none). A failed control call fails
  // the calling test.
  JsonIn control(const std::string& method, const std::string& path, const Json& body = nullptr);
  void reset() { control("POST", "reset", Json::object()); }
  void load(const Json& mailbox) { control("POST", "load", mailbox); }
  void deliver(const Json& message) { control("POST", "deliver", message); }
  void expire() { control("POST", "expire", Json::object()); }
  void fault(const Json& rule) { control("POST", "fault", rule); }
  std::vector<JsonIn> requests();
  JsonIn state() { return control("GET", "state"); }

 private:
  FakeService() = default;
  int pid_ = -1;
  int port_ = 0;
};

// One HTTP/1.1 exchange with a server on 127.0.0.1:port over a connection of its own
// (Connection: close; the answer is read to the end of the stream), for tests that talk to a
// fake directly. A Content-Length for the body is added (to every request but a GET without
// one) unless `headers` hold one.
struct HttpAnswer {
  int status = 0;  // 0: no answer could be read (see error)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;   // as received: shorter than Content-Length when the server cut it
  std::string error;  // what went wrong; empty when a whole answer arrived
  std::string header(const std::string& lowerName) const;  // "" when absent
};
HttpAnswer httpExchange(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

}  // namespace mail::testing
