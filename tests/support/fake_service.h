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
// Microsoft Graph mailbox (service "graph", root path /v1.0, every key optional):
//   {"folders": [{"id": "AAMkFollow", "displayName": "Follow/Up", "parent": "<id of the parent
//                 folder; absent for a top-level one>"}],   // added to the well-known folders
//                                            // Inbox, Drafts, Sent Items, Deleted Items, Junk Email,
//                                            // Archive, Outbox (ids of the fake's own)
//    "messages": [{"id": "m1", "folder": "inbox" (a well-known name or a folder id),
//                  "conversationId": "c1", "from": {"name": "Ann", "address": "ann@example.com"},
//                  "to": [...], "cc": [...], "replyTo": [...], "subject": "...",
//                  "receivedDateTime": "2026-12-14T10:00:00Z", "sentDateTime": "...",
//                  "isRead": false, "isDraft": false, "body": {"contentType": "html",
//                  "content": "..."}, "bodyPreview": "..." (default: from the body),
//                  "categories": [], "internetMessageId": "<x@example.com>",
//                  "attachments": [{"name": "a.pdf", "contentType": "application/pdf",
//                                   "size": 1234}]}]}
//   (defaults: folder "inbox", isRead false, receivedDateTime now, sentDateTime = received,
//   conversationId and internetMessageId of the fake's own.)
//   deliver adds one such message as new mail (seen by delta links handed out before);
//   expire makes every delta and next link handed out so far answer 410 (SyncStateNotFound).
//   Also taken: "emailAddress" (the owner, default "me@example.com": GET /v1.0/me, replies
//   leave it out, sent mail is from it), "bcc" [...], recipients also in Graph's own shape
//   {"emailAddress": {...}}, and an attachment's "contentBytes" (base64; default: `size` filler
//   bytes) and "isInline". Graph behaviour the fake keeps, for the back end to rely on:
//   - Routes lie under /v1.0/me (fault rule paths are after /v1.0, e.g. "^/me/messages/"). Ids
//     are base64-like (letters, digits, - _ =; the fake's own end in "=="): percent-encode them
//     in paths; any other character answers 400 ErrorInvalidIdMalformed. A well-known name
//     (any case) goes wherever a folder id does. Moving, and sending a draft, give a NEW id.
//   - Errors: {"error": {"code", "message", "innerError": {...}}}; 401 InvalidAuthenticationToken
//     (+ WWW-Authenticate), 404 ErrorItemNotFound, 409 ErrorFolderExists, 410 SyncStateNotFound,
//     429 ApplicationThrottled with Retry-After (a fault rule's own headers replace the fake's).
//   - Lists (messages, folders, childFolders, attachments) page by $top (default 10, at most
//     1000) and $skip; "@odata.nextLink" is absolute (root() + "/v1.0/...") with the query
//     re-encoded ("%24skip=10"): follow it as given. Messages list newest received first;
//     /me/messages lists every folder. /me/mailFolders lists the top level (the children of
//     the well-known msgfolderroot); a 429 without a rule's headers says Retry-After: 1.
//   - $filter: receivedDateTime/sentDateTime ge|gt|le|lt|eq|ne <unquoted RFC 3339>, isRead/
//     isDraft/hasAttachments eq|ne true|false, subject/conversationId/internetMessageId/
//     parentFolderId/from/emailAddress/address|name eq|ne '...', contains|startswith(subject
//     or from/emailAddress/address|name, '...'), categories/any(c:c eq '...'), joined by "and" and "or"
//     (strings any case; '' for a quote). Anything else answers 400 BadRequest. As Graph: with
//     both $filter and $orderby, the $orderby properties must come first in $filter, in order,
//     else 400 InefficientFilter (send "receivedDateTime ge 1900-01-01T00:00:00Z and ..." to sort
//     a filtered list). $search "words" (quoted; \" and \\ escapes): every word in subject, from,
//     to or body; not with $filter or $orderby (400); newest sent first.
//   - Delta (GET /me/mailFolders/{id}/messages/delta): $select, $filter receivedDateTime ge|gt
//     only, changeType=created|updated|deleted; page size "Prefer: odata.maxpagesize=N" (or
//     $top; default 10, answered with Preference-Applied). Pages carry "@odata.nextLink"
//     (...messages/delta?$skiptoken=...), the last "@odata.deltaLink" (...?$deltatoken=...);
//     a delta link gives the messages added or changed (isRead, categories, ...) since its round
//     began and {"@odata.type", "id", "@removed": {"reason": "deleted"}} for those that left.
//     Expire ends delta rounds only: a list's $skip nextLink keeps working.
//   - POST message/createReply|createReplyAll|createForward, copy, move answer 201; send and
//     sendMail 202 with no body; PATCH 200 with the message; create (POST /me/messages) 201
//     (a draft in Drafts). A reply draft: in Drafts, isDraft, the original's conversationId,
//     subject "RE: " (forward "FW: ") + the original's, to = the original's replyTo or from
//     (reply-all adds its to and cc, never the owner), from the owner, an HTML body of the
//     "comment" over the quoted original; the request's "message" is applied on top.
//     PATCH takes isRead, categories, importance, flag on any message; subject, body,
//     recipients only on a draft (else 400 ErrorInvalidPropertyUpdateSentMessage); an unknown
//     property answers 400 BadRequest. Sending a non-draft: 400 ErrorInvalidOperation; no
//     recipient: 400 ErrorInvalidRecipients. A sent message is read, from the owner, with
//     sent/received times of now and an internetMessageId. Unknown routes answer 400
//     BadRequest, a wrong method 405. Loaded messages in Drafts default to isDraft.
//     "Prefer: outlook.body-content-type=\"text\"" (or "html") converts bodies.
//   state: {"emailAddress", "folders" (the loaded and created ones), "messages" (load format;
//   "folder" the well-known name or id), "sent": [every message sent, load format, in order;
//   its "id" null when sendMail did not save it]}.
//
// Fault rule: {"method": "GET", "path": "<regex searched in the path after the service root,
//   as sent (still percent-encoded), e.g. ^/messages/m2$>", "times": 1 (default: every
//   matching request), "numbered": true (each "#N#" in "body" becomes the count of requests
//   the rule has met, from 1), and one of: "status": 500 with optional "body" (JSON) or "bodyText",
//   and optional "headers": {"Retry-After": "1"} (without a body: the service's own error
//   body); "delayMs": N (then answers normally, or acts on the rule's other key); "cut": true
//   (declares more bytes than it sends and closes); "notJson": true (200 with a body that is
//   not JSON); "hugeBytes": N (200 with a JSON body of N bytes); "junkBytes": N (the same, a
//   list of N / 3 empty lists); "redirect": "<absolute URL>"
//   (302 to it); "raw": "<text>" (sent as it is, a character a byte, then the connection
//   closes; with "dripMs": N a line every N ms, then a header line every N ms until the client
//   gives up)}.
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
  // service: "gmail", "graph", or "plain" (no routes: every request is recorded and answered
  // 404, for a bystander that must see no token). A copy the CTest fixture started (fakes.sh)
  // is taken when one is free, emptied and given the token; else the fake is a child of this
  // process. Fails the calling test (ADD_FAILURE) and returns null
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
  // The service's clock reads `seconds` ahead of this machine's (behind when negative).
  void clock(long long seconds) { control("POST", "clock", Json{{"offset", seconds}}); }
  std::vector<JsonIn> requests();
  JsonIn state() { return control("GET", "state"); }

 private:
  FakeService() = default;
  int pid_ = -1;   // the child this process started; -1 for a shared copy
  int lock_ = -1;  // the lock that holds a shared copy for this process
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
