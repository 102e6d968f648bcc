// An in-memory back end for command tests: messages to read, a listing to return, a record of
// every call, and failures injected per operation. Owned by the test; the run borrows it.
//
// Where its answers are not set by hand it keeps the rules every back end keeps (the contract
// suite holds it to them): a listing has at most Max messages; an existing folder counts as
// created; a stored position of another back end starts the watch again with a note. Once
// `messages` holds any message, it also keeps a mailbox's rules on names: an id it has no
// message for is "No message <id> in this mailbox." when it reads, marks or moves it, a folder
// it does not list is "No folder ..." when it lists it, a moved message leaves `listed`, and a
// listing keeps to since: and before: by each message's arrival, and a conversation is the
// messages of one thread value. A listing older than a
// message (Query::BeforeID) starts after it in `listed`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "provider.h"

namespace mail::testing {

class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string name = "IMAP") : name_(std::move(name)) {}

  // What the fake serves.
  std::vector<Summary> listed;                    // returned by list, the first Max of them
  std::string phrase = "in INBOX";
  std::map<std::string, FullMessage> messages;    // read by id
  // The content of each attachment a message of `messages` lists, in the same order; one not
  // given is empty.
  std::map<std::string, std::vector<std::string>> attachmentData;
  std::map<std::string, std::string> failures;    // operation name -> failure text
  FolderList folderList{{{"INBOX", "inbox"}}, "/"};  // hasFolder: a name here, any case

  Made made{"new-1", "thread-1"};              // what draft and send report as made
  std::optional<IdMap> subjectMap = IdMap{};   // returned by subjects

  // The watch: watchStart answers startStep; watchNext answers the next of nextSteps, or the
  // stored position and nothing new when they are used up.
  WatchStep startStep{Position{ImapPosition{7, 100}, {}, {}}, {}, "", false, {}};
  std::vector<WatchStep> nextSteps;
  // Changes: the new ids a move reports (also when it fails; an id not here that names a
  // message moves under "<target>/<id>"), and whether labels need a folder.
  IdMap movedTo;
  bool labelsNeedFolders = false;
  // replied: the reply found for a Message-ID, or the failure for it.
  std::map<std::string, SentReply> replies;
  std::map<std::string, std::string> repliedFailures;

  // What the commands asked for.
  std::vector<std::string> calls;
  std::vector<Query> queries;
  std::vector<Outgoing> outgoing;  // every message handed to draft or send
  std::vector<WatchSpec> specs;    // every spec handed to watchStart or watchNext
  std::vector<Position> positions; // every position handed to watchNext
  std::vector<Original> originals; // every record handed to replied
  // Every change asked for: the operation ("setRead", "move", "label", "createFolder"), the
  // ids, and the target folder or label ("read"/"unread" for setRead).
  struct Change {
    std::string op;
    std::vector<std::string> ids;
    std::string target;
  };
  std::vector<Change> changes;
  bool closed = false;

  void close() override;
  Status createFolder(const Context&, const std::string& name) override;
  Result<Report> draft(const Context&, const Outgoing&) override;
  Result<FolderList> folders(const Context&) override;
  Result<bool> hasFolder(const Context&, const std::string& name) override;
  Status label(const Context&, const std::vector<std::string>&, const std::string&) override;
  Result<bool> labelUsesFolder(const Context&) override;
  Result<Listing> list(const Context&, const Query& q) override;
  MoveOutcome move(const Context&, const std::vector<std::string>&, const std::string&) override;
  std::string name() const override { return name_; }
  Result<FullMessage> read(const Context&, const std::string& id) override;
  // The attachments of `messages`, with their content from attachmentData.
  Result<AttachmentContent> attachment(const Context&, const std::string& id,
                                       std::size_t n) override;
  // The messages of `messages` with the thread value of the one asked about, by arrival; each
  // line as `listed` has it, when it lists the message.
  Result<Conversation> thread(const Context&, const std::string& id, int max) override;
  Result<std::optional<SentReply>> replied(const Context&, const Original&) override;
  Result<Report> send(const Context&, const Outgoing&) override;
  Status setRead(const Context&, const std::vector<std::string>&, bool) override;
  std::optional<IdMap> subjects(const Context&, const std::vector<std::string>&) override;
  Result<WatchStep> watchNext(const Context&, const WatchSpec&, const Position&) override;
  Result<WatchStep> watchStart(const Context&, const WatchSpec&) override;

 private:
  // Records the call and returns the injected failure for it, if any.
  std::optional<Failure> enter(const std::string& op);
  // The first id the fake has no message for, once it holds any messages at all.
  std::optional<Failure> unknown(const std::vector<std::string>& ids) const;
  // Whether folderList has a folder of this name, in any case.
  bool knows(const std::string& folder) const;
  // Whether the position is one this back end made.
  bool ownPosition(const Position& p) const;
  std::string name_;
};

}  // namespace mail::testing
