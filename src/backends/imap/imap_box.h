// The IMAP back end: a mailbox reached over IMAP with an app password (and, for sending, SMTP).
// It is built without touching the network; the first operation that needs the server
// connects, and that one connection serves the rest of the run until close(). The back end
// owns its connection and its caches (folder list, namespace, selected folder).
//
// Its files: the session (imap_box.cc), the folders (imap_folders.cc), what is shown of messages
// (imap_listing.cc), changes (imap_changes.cc), drafts and sending (imap_outgoing.cc), watching
// (imap_watch.cc).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "imap_client.h"
#include "smtp_client.h"
#include "mailbox_words.h"
#include "provider.h"
#include "redactor.h"

namespace mail {

// An IMAP message id: the UID in decimal for INBOX, else UID "@" folder escaped as one URL
// path segment. Ids stay stable while the folder keeps its UIDVALIDITY and the message stays.
std::string imapID(const std::string& folder, std::uint32_t uid);
struct ImapId {
  std::string folder;
  std::uint32_t uid = 0;
};
std::optional<ImapId> parseIMAPID(const std::string& id);

// A label as an IMAP keyword (RFC 3501 §2.3.2, an atom): every character outside "!" to "~"
// (blanks, control and all non-ASCII characters, one per code point) and each of ( ) { % * "
// \ ] becomes "_". "Follow up" is "Follow_up".
std::string labelKeyword(std::string_view label);

// "host:port", or "[host]:port" for an IPv6 address.
std::string addr(const Endpoint& e);
bool securityOK(const std::string& security);
// A sentence with one host and one port: fmt holds %s and then %lld.
std::string hostPortSentence(const char* fmt, const std::string& host, long long port);

class ImapBox final : public Provider {
 public:
  explicit ImapBox(ImapGrant grant);
  ~ImapBox() override;

  void close() override;
  Status createFolder(const Context& ctx, const std::string& name) override;
  Result<Report> draft(const Context& ctx, const Outgoing& msg) override;
  Result<FolderList> folders(const Context& ctx) override;
  Result<bool> hasFolder(const Context& ctx, const std::string& name) override;
  Status label(const Context& ctx, const std::vector<std::string>& ids,
               const std::string& label) override;
  Result<bool> labelUsesFolder(const Context& ctx) override;
  Result<Listing> list(const Context& ctx, const Query& q) override;
  MoveOutcome move(const Context& ctx, const std::vector<std::string>& ids,
                   const std::string& folder) override;
  std::string name() const override { return "IMAP"; }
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
  Result<std::string> numbering(const Context& ctx, const std::string& id) override;

 private:
  // Tests reach the internal steps below through a probe class of their own.
  friend class ImapBoxProbe;

  // The steps the changing half of this back end builds on.
  struct Namespace {
    std::string prefix;
    std::string delimiter;  // one character, or empty
  };
  struct FolderStatus {
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0;
    std::uint32_t messages = 0;
  };
  struct Grouped {
    std::map<std::string, std::vector<std::uint32_t>> uids;
    std::vector<std::string> order;
  };

  // The only way to the connection: the open one, or a new one dialled and signed in when
  // there is none or the last one broke. Every step asks here before it speaks to the server,
  // so none can reach a connection that is gone (close() alone, which must never dial, holds
  // c_ itself). The client stays owned by this back end.
  Result<ImapClient*> client();
  // Dials and signs in; the failure is the sentence the member reads.
  Result<std::unique_ptr<ImapClient>> connect() const;
  // How a failed command reads: the server's refusal, a request IMAP cannot carry, or a
  // broken connection. `action` completes "could not ..." ("save the draft").
  Fault imapFault(const std::string& action, const ImapError& e) const;
  Failure imapFailure(const std::string& action, const ImapError& e) const;
  // A folder's name in a sentence: quoted, and safe to stand outside a fence (the server
  // chose it).
  static std::string shownName(std::string_view name);
  // How a failed SMTP step reads for the member; stage tells the sign-in from the transaction.
  Failure smtpFailure(const SmtpError& e) const;

  Result<std::vector<ImapListed>> mailboxes();
  Result<Namespace> imapNamespace();
  Lookup<std::string> findFolder(const std::string& name);
  Result<std::string> folder(const std::string& name);
  Status open(const std::string& folder, bool writable);
  // open(), telling through *refused whether the server answered NO or BAD.
  Status openFolder(const std::string& folder, bool writable, bool* refused);
  Result<FolderStatus> examine(const std::string& folder);
  // The folder opened read-only (unless it is open already) and searched for the keys, the
  // UIDs in the server's order, or in *order when one is given: a refused sort by arrival is
  // searched again in the server's order, which *order then says.
  Result<std::vector<std::uint32_t>> openAndSearch(const std::string& folder,
                                                   const std::vector<ImapSearchKey>& keys,
                                                   ImapSearchOrder* order = nullptr);
  // The folder the member's sent mail is kept in: the first marked \Sent, else one named Sent.
  Lookup<std::string> findSent();
  // findSent(), its absence a failure worded for the reply check.
  Result<std::string> sentFolder();
  // After the SMTP server took a message: a copy in the Sent folder, unless the server filed
  // one itself. Gives what the report adds, empty when a copy is there.
  std::string fileInSent(const std::string& message, const std::string& messageId,
                         const Time& at);

  // One message by its id, its folder opened read-only: where it is and the items asked for
  // (MIME words decoded). A folder the server will not open, or a UID it does not answer for,
  // holds no such message; a connection that failed on the way is reported as what it is.
  struct OneMessage {
    ImapId at;
    ImapFetched answer;
  };
  Result<OneMessage> fetchOne(const std::string& id, const ImapFetchItems& items);
  Result<Grouped> byFolder(const std::vector<std::string>& ids);
  Status present(const std::string& folder, const std::vector<std::uint32_t>& uids);
  Result<std::vector<Summary>> summaries(const std::string& folder,
                                         const std::vector<std::uint32_t>& uids);
  Summary envelopeSummary(const std::string& folder, const ImapFetched& answer) const;
  FullMessage messageHeaders(const std::string& folder, const ImapFetched& answer) const;
  // The text and HTML bodies of a message in the open folder, into msg.
  Status readBodies(std::uint32_t uid, const ImapBodyPart& structure, FullMessage& msg);
  // The decoded sizes of the base64 attachments (`parts`, listed as `attachments`) of a message
  // in the open folder, where their last bytes tell them; best effort.
  void decodedSizes(std::uint32_t uid, const std::vector<const ImapBodyPart*>& parts,
                    std::vector<Attachment>& attachments);

  ImapGrant g_;
  Redactor secrets_;  // the password, for text this back end cuts or echoes from the server
  std::unique_ptr<ImapClient> c_;
  std::string selected_;
  bool writable_ = false;
  std::map<std::string, std::uint32_t> validity_;  // UIDVALIDITY of each folder opened
  std::vector<ImapListed> boxes_;
  std::optional<Namespace> ns_;
  // Snippets fetched one message at a time, as a check that the fetches side by side give the
  // same listing; set only by tests.
  bool snippetsOneByOne_ = false;
};

std::unique_ptr<Provider> newImapBox(ImapGrant grant);

}  // namespace mail
