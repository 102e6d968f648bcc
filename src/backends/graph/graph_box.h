// The inside of the Microsoft Graph back end, shared by its three units: graph.cc (folders,
// paging, listing, reading), graph_changes.cc (read state, moves, categories, drafts, sending,
// subjects) and graph_watch.cc (the watch over the folder's change feed, replies in Sent Items).
//
// Every answer is read with JsonFields: keys without regard to case, unknown keys ignored, and a
// value of the wrong JSON type makes the whole answer unreadable, worded like any other REST
// error ("Microsoft Graph the answer could not be read.").
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox_words.h"
#include "provider.h"
#include "rest_client.h"

namespace mail {

// A mail folder as the folder lists give it.
struct GraphFolder {
  std::string id;
  std::string displayName;
};

struct GraphAddress {
  std::string name;
  std::string address;

  // "Name <address>" when the name is set and differs from the address; else the address.
  std::string text() const;
};

// A message resource as far as the back end reads it; every field optional.
struct GraphMessage {
  std::string id;
  std::string conversationId;
  std::optional<GraphAddress> from;
  std::vector<GraphAddress> toRecipients, ccRecipients, replyTo;
  std::string subject;
  std::string receivedDateTime;  // RFC 3339, as the service wrote it
  std::string sentDateTime;
  std::string internetMessageId;
  bool isRead = false;
  bool isDraft = false;
  std::string bodyPreview;
  std::string parentFolderId;
  std::vector<std::string> categories;
  bool hasBody = false;
  std::string bodyType;     // body.contentType
  std::string bodyContent;  // body.content
  bool removed = false;     // "@removed": the message left the folder (change feeds only)

  // receivedDateTime / sentDateTime read; the zero time when absent or not RFC 3339.
  Time received() const;
  Time sent() const;
};

// A message resource read from one JSON value; nothing when it is not an object or a value has
// the wrong type.
std::optional<GraphMessage> readGraphMessage(const JsonIn& v);

// The summary form used by every listing.
Summary summaryOf(const GraphMessage& m);

// The addresses' text forms joined by ", ".
std::string graphAddresses(const std::vector<GraphAddress>& list);

// Failures of graphPages: the cap's finished sentence, or the REST error for the caller to word.
struct PagesError {
  std::optional<Failure> cap;
  std::optional<RestError> rest;
};
using Pages = Expected<std::vector<JsonIn>, PagesError>;

// An OData string literal: in single quotes, every "'" inside doubled.
std::string odataString(std::string_view text);

// Where Microsoft Graph is, and the published identifiers of the permissions its sentences name.
inline constexpr char kGraphRoot[] = "https://graph.microsoft.com";
inline constexpr char kGraphReadWriteScope[] = "https://graph.microsoft.com/Mail.ReadWrite";
inline constexpr char kGraphSendScope[] = "https://graph.microsoft.com/Mail.Send";

// How Microsoft Graph's failures are worded.
extern const HttpWords graphWords;

// The Microsoft Graph sentence for a failed request; nothingSent for drafting and sending.
Failure graphFailure(const RestError& e, std::string_view scope, bool nothingSent = false);
// The sentence for an answer whose values have the wrong types.
Failure graphUnreadable(std::string_view scope, bool nothingSent = false);
// A graphPages failure: the cap's sentence as it is, else the REST error worded.
Failure graphFailure(const PagesError& e, std::string_view scope);

class GraphBox final : public Provider {
 public:
  explicit GraphBox(std::unique_ptr<RestClient> api);
  ~GraphBox() override;

  void close() override {}
  Status createFolder(const Context& ctx, const std::string& name) override;
  Result<Report> draft(const Context& ctx, const Outgoing& msg) override;
  Result<FolderList> folders(const Context& ctx) override;
  Result<bool> hasFolder(const Context& ctx, const std::string& name) override;
  Status label(const Context& ctx, const std::vector<std::string>& ids,
               const std::string& label) override;
  Result<bool> labelUsesFolder(const Context&) override { return false; }
  Result<Listing> list(const Context& ctx, const Query& q) override;
  MoveOutcome move(const Context& ctx, const std::vector<std::string>& ids,
                   const std::string& folder) override;
  std::string name() const override { return "Microsoft Graph"; }
  Result<FullMessage> read(const Context& ctx, const std::string& id) override;
  Result<AttachmentContent> attachment(const Context& ctx, const std::string& id,
                                       std::size_t n) override;
  Result<Conversation> thread(const Context& ctx, const std::string& id, int max) override;
  Result<std::optional<SentReply>> replied(const Context& ctx, const Original& o) override;
  Result<Report> send(const Context& ctx, const Outgoing& msg) override;
  Status setRead(const Context& ctx, const std::vector<std::string>& ids, bool read) override;
  std::optional<IdMap> subjects(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<WatchStep> watchNext(const Context& ctx, const WatchSpec& spec,
                              const Position& pos) override;
  Result<WatchStep> watchStart(const Context& ctx, const WatchSpec& spec) override;

 private:
  // A collection read page by page, at most kMaxPages pages and kMaxEntries entries; limit > 0
  // stops once that many entries are in. `what` names the entries in the cap's sentence.
  Pages graphPages(const Context& ctx, const std::string& path, const QueryValues& query,
                   const std::string& what, std::size_t limit);
  // The top-level folders in the service's order, fetched once and kept until a folder is
  // created.
  Result<const std::vector<GraphFolder>*> topFolders(const Context& ctx);
  // The folder id (or well-known name) a name means; nothing when none.
  Lookup<std::string> findFolder(const Context& ctx, const std::string& name);
  // findFolder, with "No folder "..." in this mailbox." when there is none.
  Result<std::string> folderID(const Context& ctx, const std::string& name);
  // The second after a message arrived (its receivedDateTime, as RFC 3339 in UTC); no message
  // for an id the service does not know.
  Result<std::string> arrivalOf(const Context& ctx, const std::string& id);
  // The fields of one message ($select); no message for an id the service does not know.
  Result<GraphMessage> messageFields(const Context& ctx, const std::string& id,
                                     const std::string& select);
  // The display name of a folder id; the id itself when it cannot be fetched.
  std::string folderName(const Context& ctx, const std::string& id);
  // The service's own rendering of a message's body (path: "/me/messages/<id>"), as its plain
  // text and its HTML; one of them is empty.
  Result<std::pair<std::string, std::string>> renderedBody(const Context& ctx,
                                                           const std::string& path);
  // Nothing when every id names a message (those this run fetched count), else the first
  // failure in the ids' order; asks for the others eight at a time.
  Status checkPresent(const Context& ctx, const std::vector<std::string>& ids);
  // Each message patched with its body, eight at a time; a failure names the messages changed
  // all the same.
  Status patchAll(const Context& ctx, const std::vector<std::string>& ids,
                  const std::vector<Json>& bodies);
  // The same change on every message, once every id is known to name one.
  Status patch(const Context& ctx, const std::vector<std::string>& ids, const Json& body);
  // A reply draft of msg.ReplyOf filled with the outgoing message; its id.
  Result<std::string> reply(const Context& ctx, const Outgoing& msg);
  // One check of the change feed; mayRestart is false for the first check of a fresh position,
  // whose failures are reported instead of starting yet again.
  Result<WatchStep> next(const Context& ctx, const WatchSpec& spec, const Position& pos,
                         bool mayRestart);
  // A fresh start from now with the note that says why.
  Result<WatchStep> restart(const Context& ctx, const WatchSpec& spec, std::string note);

  std::unique_ptr<RestClient> api_;
  std::optional<std::vector<GraphFolder>> top_;
  // Ids this run fetched a message under: a change need not check them again.
  std::set<std::string> present_;
  // Requests sent side by side at the most.
  static constexpr std::size_t kInFlight = 8;
};

}  // namespace mail
