// The one interface through which every command reaches the mailbox, and the records that cross
// it. Three back ends implement it (Gmail, Microsoft Graph, IMAP with SMTP); the run builds
// exactly one and owns it as a std::unique_ptr<Provider> until the result line is written, then
// calls close() once. Records returned by an operation belong to the caller.
//
// Message ids and thread values are opaque strings of each back end: commands pass them back
// unchanged and compare them byte for byte. Every error is a Failure whose text is a finished
// sentence for the member; commands pass them on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "timeutil.h"

namespace mail {

// The context of one instruction. The REST back ends hand it to their requests: none of them
// runs past its deadline, so an instruction's network work ends in bounded time however
// slowly a service answers. The top of the program fills it in once from the
// process's environment; below it, nothing reads the environment or the system clock for these.
struct Context {
  // When this instruction's network work must be done.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The wall clock with the local zone's offset; tests put a fixed one in.
  std::function<Stamp()> clock = localNow;
  // Test services in place of Google's and Microsoft's (MAIL_PLUGIN_TEST_GMAIL_BASE and
  // MAIL_PLUGIN_TEST_GRAPH_BASE); empty for the real ones.
  std::string gmailRoot;
  std::string graphRoot;
  // A PEM file whose certificates are the only roots trusted for IMAP and SMTP
  // (MAIL_PLUGIN_TEST_CA_FILE); empty for the system's roots.
  std::string caFile;

  // The clock's instant to the second, in UTC.
  Time now() const { return Time::fromUnix(timeOf(clock()).unix); }
};

// How long one instruction's network work may take, all requests together.
inline constexpr std::chrono::minutes kInstructionDeadline{2};

struct Summary {
  std::string ID;
  std::string Thread;
  std::string From;
  std::string Subject;
  std::string Date;
  bool Unread = false;
  std::string Snippet;
};

struct Attachment {
  std::string Name;
  std::string Type;
  std::int64_t Size = 0;
};

struct FullMessage {
  std::string ID;
  std::string Thread;
  std::vector<std::string> Folders;
  std::string From;
  std::string To;
  std::string Cc;
  std::string Date;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::vector<Attachment> Attachments;
  std::string MessageID;
  std::string References;
  std::string ReplyTo;
  Time Arrived;
};

struct Outgoing {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  std::string Subject;
  std::string Body;
  std::string HTML;
  std::string MessageID;
  std::string InReplyTo;
  std::string References;
  std::string Thread;
  std::string ReplyOf;
  bool ReplyAll = false;
};

struct Made {
  std::string ID;
  std::string Thread;
};

struct MailFolder {
  std::string Name;
  std::string Role;
};

struct Query {
  std::string Folder;
  bool Unread = false;
  std::string From;
  std::string Subject;
  Time Since;
  Time Before;  // unset: no bound; else only mail that arrived before it
  // Set: only the messages a listing would show after this one, that is, older than it, so that
  // a folder is walked back from listing to listing without gaps or repeats.
  std::string BeforeID;
  std::string Raw;
  int Max = 20;
  bool AnyFolder = false;
};

struct WatchSpec {
  std::string folder;
  bool unreadOnly = true;
  int lookback = 0;
  int max = 20;
};

struct ImapPosition {
  std::uint32_t UIDValidity = 0;
  std::uint32_t LastUID = 0;
};

struct GraphPosition {
  std::string Link;
  Time Since;
  std::vector<std::string> Recent;
  // The arrival of the newest message handled, and the arrival up to which every message
  // counts as handled: once a key rolls out of Recent, a change to its message (a flag set
  // elsewhere) must not bring it back as new. Unset in positions stored before they existed.
  Time Newest;
  Time Floor;
};

struct GmailPosition {
  std::string HistoryID;
  std::vector<std::string> Taken;
  // Messages of the history read that the service would not give: each id once for every
  // check it failed, tried again by the next check and given up after kGiveUpChecks.
  std::vector<std::string> Retry;
};

// Exactly one member is set: the one of the back end that made the position.
struct Position {
  std::optional<ImapPosition> IMAP;
  std::optional<GraphPosition> Graph;
  std::optional<GmailPosition> Gmail;
};

struct Original {
  std::string MessageID;
  std::string Thread;
  Time Arrived;
};

struct SentReply {
  std::string ID;
  std::string Subject;
  Time Sent;
};

// Results of the operations that give back more than one thing.
struct Report {
  std::string report;  // a finished sentence
  Made made;
};

struct FolderList {
  std::vector<MailFolder> folders;
  std::string delimiter;  // one character, or empty when the mailbox has none
};

struct Listing {
  std::vector<Summary> messages;  // newest first
  std::string phrase;             // fills "%d messages %s, newest first." and "No messages %s."
};

// The conversation of a message, oldest first: its newest messages, at most as many as asked.
struct Conversation {
  std::vector<Summary> messages;  // oldest first
  std::size_t total = 0;          // how many the conversation has, those left out counted
};

// One attachment of a message, as `read <id> attachment:<n>` shows it. Its content is fetched
// only when the member can be shown it: a text or a message (attachmentShown), no larger than
// kAttachmentLimit.
struct AttachmentContent {
  std::string messageID;  // the message's id, as read() gives it
  std::size_t count = 0;  // how many attachments the message lists
  Attachment info;        // the attachment asked for; unset when the number is past count
  bool fetched = false;
  std::string bytes;      // the content, its transfer encoding undone
  bool cut = false;       // the content stops short of its end
  std::string charset;    // the charset parameter of its type; empty when it has none
};

// move: the ids that changed (old to new) are returned even when the move failed part way.
struct MoveOutcome {
  std::map<std::string, std::string> moved;
  Status status;
};

struct WatchStep {
  Position position;
  std::vector<Summary> messages;
  std::string note;  // empty normally; set when the stored position had to be given up
  // The folder was numbered afresh: ids handed out for it before now name other messages, or
  // none, so what waits under them is given up.
  bool renumbered = false;
  // Messages the back end could not read on several checks and no longer tries (the ids,
  // with what else is known of them).
  std::vector<Summary> givenUp;
};

using IdMap = std::map<std::string, std::string>;

class Provider {
 public:
  Provider() = default;
  virtual ~Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Releases what the back end holds; harmless when nothing was opened. Called exactly once.
  virtual void close() = 0;
  virtual Status createFolder(const Context& ctx, const std::string& name) = 0;
  virtual Result<Report> draft(const Context& ctx, const Outgoing& msg) = 0;
  virtual Result<FolderList> folders(const Context& ctx) = 0;
  virtual Result<bool> hasFolder(const Context& ctx, const std::string& name) = 0;
  virtual Status label(const Context& ctx, const std::vector<std::string>& ids,
                       const std::string& label) = 0;
  virtual Result<bool> labelUsesFolder(const Context& ctx) = 0;
  virtual Result<Listing> list(const Context& ctx, const Query& q) = 0;
  virtual MoveOutcome move(const Context& ctx, const std::vector<std::string>& ids,
                           const std::string& folder) = 0;
  // "Gmail", "Microsoft Graph" or "IMAP": part of stored state, never changes.
  virtual std::string name() const = 0;
  virtual Result<FullMessage> read(const Context& ctx, const std::string& id) = 0;
  // The n-th (from 1) attachment of a message, numbered as read() lists them. A number past
  // the list is no error: the count says how many there are.
  virtual Result<AttachmentContent> attachment(const Context& ctx, const std::string& id,
                                               std::size_t n) = 0;
  // The conversation the message belongs to, the message itself among it.
  virtual Result<Conversation> thread(const Context& ctx, const std::string& id, int max) = 0;
  // No reply found is an empty optional, not an error.
  virtual Result<std::optional<SentReply>> replied(const Context& ctx, const Original& o) = 0;
  virtual Result<Report> send(const Context& ctx, const Outgoing& msg) = 0;
  virtual Status setRead(const Context& ctx, const std::vector<std::string>& ids, bool read) = 0;
  // Best effort and never an error; an absent map means nothing could be looked up.
  virtual std::optional<IdMap> subjects(const Context& ctx,
                                        const std::vector<std::string>& ids) = 0;
  virtual Result<WatchStep> watchNext(const Context& ctx, const WatchSpec& spec,
                                      const Position& pos) = 0;
  virtual Result<WatchStep> watchStart(const Context& ctx, const WatchSpec& spec) = 0;
  // What tells apart the messages one id names over time: the same id under another numbering
  // names another message, so an id shown under one is not shown under the next. IMAP: the
  // UIDVALIDITY of the id's folder. Empty for back ends whose ids never name another message,
  // and for an id this back end cannot read (every operation on it fails anyway).
  virtual Result<std::string> numbering(const Context& ctx, const std::string& id) {
    (void)ctx;
    (void)id;
    return std::string();
  }
};

}  // namespace mail
