// The inside of the Gmail back end, shared by its three units: gmail.cc (labels, folders,
// listing, summaries, reading), gmail_changes.cc (label changes, drafts, sending, subjects) and
// gmail_watch.cc (the watch over the mailbox history, replies in a thread).
//
// Every answer is read with JsonFields: keys without regard to case, unknown keys ignored, and a
// value of the wrong JSON type makes the whole answer unreadable, worded like any other REST
// error ("Gmail the answer could not be read.").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailbox_words.h"
#include "provider.h"
#include "rest_client.h"

namespace mail {

// A Gmail label as the label list gives it.
struct GmailLabel {
  std::string id;
  std::string name;
};

// One MIME part of a message as Gmail describes it; children in message order.
struct GmailPart {
  std::string mimeType;
  std::string filename;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in message order
  std::string data;                                          // body.data: the content as base64url
  std::string attachmentId;  // body.attachmentId: where a large part's content is fetched
  std::int64_t size = 0;
  std::vector<GmailPart> parts;

  // The value of the first header of that name (ASCII case ignored), or "".
  std::string header(std::string_view name) const;
  // An address header's value with every display name written so that it reads back as the
  // one address it names (Gmail hands names with their encoded words decoded, unquoted); as
  // it is when it does not parse as an address list.
  std::string addresses(std::string_view name) const;
};

struct GmailMessage {
  std::string id;
  std::string threadId;
  std::string internalDate;  // milliseconds since the epoch, as decimal text
  std::vector<std::string> labelIds;
  std::string snippet;
  GmailPart payload;

  bool hasLabel(std::string_view label) const;
  // When the message arrived: internalDate when it is a positive number, else the Date header;
  // the zero time when neither gives one.
  Time when() const;
};

// A message resource read from an answer; nothing when it is not an object (an empty body
// included) or a value has the wrong type.
std::optional<GmailMessage> readGmailMessage(const JsonIn& answer);

// A GET of `path` in the metadata format with only the named headers.
RestRequest metadataRequest(std::string path, std::vector<std::string> headers);
// The request for every label of the mailbox.
RestRequest labelsRequest();

// Whether a history id is a mailbox position Gmail could have given: decimal digits only,
// within 64 bits.
bool isHistoryId(std::string_view id);

// Where Gmail is, and the published identifiers of the scopes its sentences name.
inline constexpr char kGmailRoot[] = "https://gmail.googleapis.com";
inline constexpr char kGmailReadonlyScope[] = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr char kGmailModifyScope[] = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr char kGmailComposeScope[] = "https://www.googleapis.com/auth/gmail.compose";

// How Gmail's failures are worded.
extern const HttpWords gmailWords;

// Message requests sent side by side (summaries, subjects) at the most.
inline constexpr std::size_t kSummariesInFlight = 8;
// The bounds of one metadata answer (a few headers, labels and a snippet): bytes read, and
// JSON values parsed.
inline constexpr std::size_t kMetadataAnswer = 1u << 20;
inline constexpr std::size_t kMetadataValues = 10'000;

// The Gmail sentence for a failed request; nothingSent for drafting and sending.
Failure gmailFailure(const RestError& e, std::string_view scope, bool nothingSent = false);
// Whether Gmail's answer says there is no such message: 404, or a 400 whose message calls the
// id invalid. Its other 400s ("Invalid label", "labelId not found") are about something else.
bool namesNoMessage(const RestError& e);
// A failed read of the message `id`: no message when the answer says so, else the failure in
// Gmail's words (read-only scope).
Failure readFailure(const RestError& e, const std::string& id);
// The sentence for an answer whose values have the wrong types.
Failure gmailUnreadable(std::string_view scope, bool nothingSent = false);

class GmailBox final : public Provider {
 public:
  explicit GmailBox(std::unique_ptr<RestClient> api);
  ~GmailBox() override;

  void close() override {}
  Status createFolder(const Context& ctx, const std::string& name) override;
  Result<Report> draft(const Context& ctx, const Outgoing& msg) override;
  Result<FolderList> folders(const Context& ctx) override;
  Result<bool> hasFolder(const Context& ctx, const std::string& name) override;
  Status label(const Context& ctx, const std::vector<std::string>& ids,
               const std::string& label) override;
  Result<bool> labelUsesFolder(const Context&) override { return true; }
  Result<Listing> list(const Context& ctx, const Query& q) override;
  MoveOutcome move(const Context& ctx, const std::vector<std::string>& ids,
                   const std::string& folder) override;
  std::string name() const override { return "Gmail"; }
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
  // The mailbox's labels in Gmail's order, fetched once and kept until a label is created;
  // `fetched`, when given, is the answer to the labels request already made (labelsRequest()),
  // taken over.
  Result<const std::vector<GmailLabel>*> allLabels(const Context& ctx,
                                                   RestResult<RestAnswer>* fetched = nullptr);
  // The label a name means (its id, the name itself, or a role word); nothing when none.
  Lookup<GmailLabel> findLabel(const Context& ctx, const std::string& name);
  // findLabel, with "No label "..." in this mailbox." when there is none.
  Result<GmailLabel> resolveLabel(const Context& ctx, const std::string& name);
  // One summary per id, fetched eight at a time, in the order of the ids; ids that are gone
  // drop out.
  Result<std::vector<Summary>> summaries(const Context& ctx, const std::vector<std::string>& ids);
  // Each message's summary, eight at a time: none for a message gone (404, or an id that names
  // none), the error for one the service would not give.
  std::vector<RestResult<std::optional<Summary>>> summariesEach(const Context& ctx,
                                                               const std::vector<std::string>& ids);
  // The labels added to and removed from the messages, eight at a time, once every id is known
  // to name a message; nothing changes when one does not.
  Status modify(const Context& ctx, const std::vector<std::string>& ids,
                const std::vector<std::string>& add, const std::vector<std::string>& remove);
  // The upload of a draft or a message to send; nothing sent when the message cannot be built.
  Result<Report> upload(const Context& ctx, const Outgoing& msg, bool send);
  // When a message arrived (its internalDate); no message for an id Gmail does not know.
  Result<Time> arrivalOf(const Context& ctx, const std::string& id);
  // One message in the format asked for ("minimal": its ids, labels and arrival; "full");
  // no message for an id the service does not know.
  Result<GmailMessage> message(const Context& ctx, const std::string& id,
                               const std::string& format);
  // The mailbox's current history id.
  Result<std::string> profileHistory(const Context& ctx);
  // The end of one watch check: the messages it reports (`report`, with those that failed on
  // earlier checks, fetched side by side) and the position it leaves: `historyId`, and the ids
  // taken from the record it stopped in (`keep`, to which the stored ids not met yet are added
  // unless the check read the history to its end).
  Result<WatchStep> checkDone(const Context& ctx, const GmailPosition& stored,
                              const std::set<std::string>& unmet,
                              const std::vector<std::string>& report, std::string historyId,
                              std::vector<std::string> keep, bool atEnd = false);

  std::unique_ptr<RestClient> api_;
  std::optional<std::vector<GmailLabel>> labels_;
  // Ids this run fetched a message under: a change need not check them again.
  std::set<std::string> present_;
};

}  // namespace mail
