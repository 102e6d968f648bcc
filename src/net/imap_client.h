// The IMAP client: one connection, secured by TLS from the first byte or by STARTTLS before
// anything else is said, and the commands the IMAP back end needs, with every argument quoted
// or sent as a literal. An ImapClient owns its connection; one thread uses it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imap_command.h"
#include "imap_fetch_answers.h"
#include "imap_parser.h"
#include "imap_response.h"
#include "imap_uid_set.h"
#include "tls_stream.h"

namespace mail {

// What SELECT or EXAMINE tell about a mailbox (RFC 3501 §6.3.1).
struct ImapMailboxStatus {
  std::uint32_t uidValidity = 0;  // 0 when the server gave none
  std::uint32_t uidNext = 0;      // 0 when the server gave none
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::vector<std::string> flags;
  std::vector<std::string> permanentFlags;
  bool readOnly = false;
};

// What the server told of a message APPEND stored (RFC 4315 §3, APPENDUID).
struct ImapAppended {
  std::uint32_t uidValidity = 0;
  std::uint32_t uid = 0;
};

// What the server told of messages UID COPY or UID MOVE put into another mailbox (RFC 4315
// §3, COPYUID): the destination's UIDVALIDITY, the source UIDs and the UIDs of the copies. The
// sets do not say which copy is which; RFC 4315 pairs them in the order of their UIDs.
struct ImapCopied {
  std::uint32_t uidValidity = 0;
  ImapUidSet source;
  ImapUidSet destination;
};

struct ImapClientOptions {
  enum class Security { kTls, kStartTls };
  Security security = Security::kTls;
  // The certificate checks; tlsSettingsFor(host, trustFile) gives the usual ones. An empty
  // server name is taken to mean the host dialled.
  TlsSettings tls;
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds ioTimeout{60000};        // each read and write
  std::chrono::milliseconds commandTimeout{120000};  // one command from sending to completion
  // LOGOUT is only a courtesy once the work is done: its answer is not waited for longer.
  std::chrono::milliseconds logoutTimeout{2000};
  ImapLimits limits;
};

class ImapClient {
 public:
  // Dials, secures the connection and reads the greeting and the capabilities. With
  // kStartTls the connection starts in plain text and STARTTLS is the first command; a server
  // that does not offer it, refuses it or sends anything after accepting it is refused with
  // kConnect, so no password ever goes over plain text. Errors: kConnect, kCertificate.
  static ImapResult<std::unique_ptr<ImapClient>> connect(std::string_view host, int port,
                                                         ImapClientOptions options);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // Standard spelling ("IMAP4rev1", "MOVE", "X-GM-EXT-1"); refreshed after LOGIN.
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  bool hasCapability(std::string_view name) const;

  // LOGIN (RFC 3501 §6.2.3), each credential as a quoted string or, when its bytes need it, a
  // literal. A NUL byte cannot be sent at all (kInvalid).
  ImapStatus login(std::string_view user, std::string_view password);

  // LIST reference pattern; names are UTF-8 and written in modified UTF-7.
  ImapResult<std::vector<ImapListed>> list(std::string_view reference = "",
                                           std::string_view pattern = "*");
  ImapResult<ImapNamespaces> namespaces();
  // A refusal because the mailbox exists carries the code "ALREADYEXISTS" (RFC 5530).
  ImapStatus create(std::string_view mailbox);
  ImapStatus subscribe(std::string_view mailbox);
  // A name the server listed in a form that is not modified UTF-7 (kept as it was sent, see
  // ImapListed::name) is sent as it stands when the server refuses it as we write it.
  ImapResult<ImapMailboxStatus> select(std::string_view mailbox);
  ImapResult<ImapMailboxStatus> examine(std::string_view mailbox);
  // The UIDs matching all keys, in the server's order, each once; no keys means ALL. A text
  // with 8-bit bytes or a line break goes as a literal under CHARSET UTF-8; invalid UTF-8 or a
  // NUL byte is refused (kInvalid).
  // With kArrival (only for a server that offers SORT), the UIDs come oldest arrival first.
  ImapResult<std::vector<std::uint32_t>> uidSearch(
      const std::vector<ImapSearchKey>& keys, ImapSearchOrder order = ImapSearchOrder::kServer);
  // EXAMINE of the mailbox and a UID SEARCH in it, written together so that the search waits
  // for no answer of the open. A failed open leaves no mailbox selected (RFC 3501 §6.3.1), so
  // the search cannot run in the one selected before. When the search needs the server's "+"
  // for a literal, or the mailbox must be tried again under its listed spelling, the two go one
  // after the other. The search result is only meaningful when the open succeeded.
  struct OpenedAndFound {
    ImapResult<ImapMailboxStatus> opened;
    ImapResult<std::vector<std::uint32_t>> found;
  };
  OpenedAndFound examineAndSearch(std::string_view mailbox, const std::vector<ImapSearchKey>& keys,
                                  ImapSearchOrder order = ImapSearchOrder::kServer);
  // The answers matched as ImapFetchAnswers does: one entry per UID asked for and answered,
  // in the order first answered.
  ImapResult<std::vector<ImapFetched>> uidFetch(const ImapUidSet& uids,
                                                const ImapFetchItems& items);
  // Several UID FETCHes written in one go and answered together, so that all of them cost one
  // round trip (RFC 3501 §5.5 lets FETCHes run side by side). The UID sets must not overlap:
  // each answer then belongs to exactly one request. Gives, in the order asked, each request's
  // answers as uidFetch gives them, or the server's refusal of that request alone; a failure of
  // the connection or of the protocol is the whole call's error.
  struct FetchRequest {
    ImapUidSet uids;
    ImapFetchItems items;
  };
  ImapResult<std::vector<ImapResult<std::vector<ImapFetched>>>> uidFetchEach(
      const std::vector<FetchRequest>& requests);
  // APPEND (RFC 3501 §6.3.11) of one message with system flags ("\\Seen", "\\Draft") and an
  // internal date. The message always goes as a literal: synchronising (waiting for the
  // server's "+") unless LITERAL+, or LITERAL- for a small one, lets it follow at once. A
  // message with a NUL byte or a flag that is not a system flag is refused unsent (kInvalid).
  // Gives where the message went when the server said (APPENDUID), else none.
  ImapResult<std::optional<ImapAppended>> append(std::string_view mailbox,
                                                 std::string_view message,
                                                 const std::vector<std::string>& flags,
                                                 const Time& internalDate);
  // UID STORE (RFC 3501 §6.4.6) of flags on the selected mailbox: +FLAGS.SILENT when add,
  // -FLAGS.SILENT otherwise. A flag is a system flag ("\\Seen", "\\Deleted") or a keyword, an
  // atom ("Follow_up"); anything else, an empty list or an empty set is refused unsent
  // (kInvalid), so no text from outside can add syntax. FETCH answers the server sends anyway
  // are read and dropped.
  ImapStatus uidStore(const ImapUidSet& uids, bool add, const std::vector<std::string>& flags);
  // UID COPY (RFC 3501 §6.4.7) and UID MOVE (RFC 6851) of the set to a mailbox, named as select()
  // names it (and, as there, in the form the server listed when it says there is no mailbox by
  // the name as we write it). Give COPYUID when the server sent it: MOVE may send it in an
  // untagged OK before the EXPUNGEs or in the completion, and either is taken. A COPYUID that
  // names a source UID the command did not, or that is malformed, counts as not sent.
  ImapResult<std::optional<ImapCopied>> uidCopy(const ImapUidSet& uids, std::string_view mailbox);
  ImapResult<std::optional<ImapCopied>> uidMove(const ImapUidSet& uids, std::string_view mailbox);
  // UID EXPUNGE (RFC 4315 §2.1) of exactly the set, which needs UIDPLUS. An open range (first:*)
  // is refused unsent, since it may name messages that arrive meanwhile. This client never
  // sends a plain EXPUNGE: that removes every message marked \Deleted, also those another
  // client marked.
  ImapStatus uidExpunge(const ImapUidSet& uids);
  // LOGOUT, waiting for its answer at most logoutTimeout; then the connection is closed
  // whatever the answer.
  ImapStatus logout();
  // LOGOUT written and the connection closed at once, without waiting for the answer: for the
  // end of a session, when nothing the server could still say changes anything.
  void quit();

  bool isOpen() const;
  void close();

 private:
  using Command = ImapCommand;
  class StreamSource;
  // Takes one untagged response of the running command; an error ends the command and closes
  // the connection.
  using Handler = std::function<ImapStatus(ImapResponse&)>;
  // Takes one untagged response of the running command; an error ends the command.
  using Collector = std::function<ImapStatus(ImapResponse&)>;

  ImapClient(std::unique_ptr<TlsStream> stream, ImapClientOptions options);
  ImapResult<ImapResponse> run(const Command& command, const Handler& onUntagged,
                               const ImapLimits& limits, std::chrono::milliseconds timeout);
  ImapResult<ImapResponse> run(const Command& command, const Handler& onUntagged) {
    return run(command, onUntagged, options_.limits, options_.commandTimeout);
  }
  // Writes the command under `tag`. Gives the completion when the server ended the command
  // instead of asking for a literal, and none when it still has to answer.
  ImapResult<std::optional<ImapResponse>> send(const Command& command, const std::string& tag,
                                               const Collector& collect);
  // Reads up to the next continuation request or the completion of `tag`.
  ImapResult<ImapResponse> awaitTurn(const std::string& tag, const Collector& collect);
  ImapResult<ImapResponse> readResponse();
  void observe(const ImapResponse& r);
  ImapError broken(ImapError e);
  ImapResult<ImapMailboxStatus> open(const char* verb, std::string_view mailbox);
  ImapResult<ImapMailboxStatus> openAs(const Command& command);
  // Takes the untagged answers of SELECT or EXAMINE into `st`.
  static Handler mailboxStatusInto(ImapMailboxStatus& st);
  // Takes the SEARCH answers into `out`, each UID once, up to the limit.
  // The UIDs of the SEARCH answers, or of the SORT answers for kArrival, in order.
  Handler searchInto(std::vector<std::uint32_t>& out, ImapSearchOrder order) const;
  // Two commands in one write, each answer handed to its own handler; see examineAndSearch.
  std::pair<ImapResult<ImapResponse>, ImapResult<ImapResponse>> runTogether(
      const Command& first, const Handler& onFirst, const Command& second,
      const Handler& onSecond);
  // The whole of a command on the wire after its tag, when it needs no continuation request.
  std::optional<std::string> inOneWrite(const Command& command) const;
  // The untagged answers of one command counted against the limit, then given to `onUntagged`.
  Collector bounded(const Handler& onUntagged, std::size_t& used, std::size_t budget);
  // The deadline and limits of one command (or batch), put back when it ends.
  class Bounds;
  // UID COPY or UID MOVE ("COPY", "MOVE") of the set to the mailbox.
  ImapResult<std::optional<ImapCopied>> transfer(const char* verb, const ImapUidSet& uids,
                                                 std::string_view mailbox);
  ImapStatus refreshCapabilities();
  bool nonSynchronizing(std::size_t size) const;

  std::unique_ptr<TlsStream> stream_;
  ImapClientOptions options_;
  std::unique_ptr<StreamSource> source_;
  std::unique_ptr<ImapResponseReader> reader_;
  std::vector<std::string> capabilities_;
  std::optional<ImapError> dead_;
  std::string bye_;
  bool preauth_ = false;
  unsigned tag_ = 0;
};

}  // namespace mail
