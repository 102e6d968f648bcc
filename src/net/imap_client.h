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

#include "imap_parser.h"
#include "tls_stream.h"

namespace mail {

// A set of UIDs as IMAP writes it (RFC 3501 §9 sequence-set): "3:5,9", "101:*".
class ImapUidSet {
 public:
  ImapUidSet() = default;
  // The given UIDs (any order, repeats allowed), written as ascending ranges. 0 is dropped.
  static ImapUidSet of(std::vector<std::uint32_t> uids);
  // first:last, or first:* when last is none.
  static ImapUidSet range(std::uint32_t first, std::optional<std::uint32_t> last);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // Whether the set names uid; first:* names every UID from first on. (RFC 3501 §6.4.8 also
  // answers first:* with the last message when first is beyond every UID; that answer is not
  // one of the set.)
  bool contains(std::uint32_t uid) const;
  // How many UIDs the set names; first:* counts up to the largest UID there can be.
  std::uint64_t count() const;
  // Whether every UID other names is one of this set.
  bool covers(const ImapUidSet& other) const;
  // The lowest UIDs of the set, ascending, at most max of them.
  std::vector<std::uint32_t> lowest(std::size_t max) const;

  // A uid-set as a response code writes it (RFC 4315 §4, COPYUID): UIDs and ranges joined by
  // commas, a range in either order ("5:3" names 3, 4 and 5). "*", 0, a blank or an empty
  // member has no place there: such a text gives none.
  static std::optional<ImapUidSet> parse(std::string_view text);

 private:
  std::string text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // ascending, disjoint
};

struct ImapDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// One search criterion; a search is the AND of a list of them (RFC 3501 §6.4.4).
struct ImapSearchKey {
  enum class Kind { kAll, kUnseen, kFrom, kSubject, kText, kHeader, kSince, kUid };
  Kind kind = Kind::kAll;
  std::string field;  // kHeader: the header field name
  std::string value;  // kFrom, kSubject, kText, kHeader: the text to look for (UTF-8)
  ImapDate date;      // kSince
  ImapUidSet uids;    // kUid

  static ImapSearchKey all() { return make(Kind::kAll); }
  static ImapSearchKey unseen() { return make(Kind::kUnseen); }
  static ImapSearchKey from(std::string s) { return make(Kind::kFrom, "", std::move(s)); }
  static ImapSearchKey subject(std::string s) { return make(Kind::kSubject, "", std::move(s)); }
  static ImapSearchKey text(std::string s) { return make(Kind::kText, "", std::move(s)); }
  static ImapSearchKey header(std::string name, std::string s) {
    return make(Kind::kHeader, std::move(name), std::move(s));
  }
  static ImapSearchKey since(ImapDate d) {
    ImapSearchKey k = make(Kind::kSince);
    k.date = d;
    return k;
  }
  static ImapSearchKey uid(ImapUidSet set) {
    ImapSearchKey k = make(Kind::kUid);
    k.uids = std::move(set);
    return k;
  }

 private:
  static ImapSearchKey make(Kind kind, std::string field = "", std::string value = "") {
    ImapSearchKey k;
    k.kind = kind;
    k.field = std::move(field);
    k.value = std::move(value);
    return k;
  }
};

// One BODY.PEEK[...] item of a fetch; fetching never sets \Seen.
struct ImapBodySection {
  // A part path ("1", "2.1"), optionally followed by HEADER, TEXT or MIME ("2.HEADER"); "",
  // "HEADER" and "TEXT" name the whole message, its header and its body.
  std::string part;
  // When not empty: HEADER.FIELDS (these names) of the message, or of the embedded message
  // whose part path is `part`.
  std::vector<std::string> headerFields;
  std::optional<std::uint64_t> offset;  // a partial fetch: <offset.length>
  std::uint64_t length = 0;

  static ImapBodySection of(std::string part) {
    ImapBodySection s;
    s.part = std::move(part);
    return s;
  }
  static ImapBodySection partial(std::string part, std::uint64_t offset, std::uint64_t length) {
    ImapBodySection s = of(std::move(part));
    s.offset = offset;
    s.length = length;
    return s;
  }
  static ImapBodySection fields(std::vector<std::string> names) {
    ImapBodySection s;
    s.headerFields = std::move(names);
    return s;
  }
  // The name the answer carries, as ImapFetched::section takes it: "1", "HEADER.FIELDS (A B)".
  std::string name() const;
};

struct ImapFetchItems {
  // UID is always asked for.
  bool flags = false;
  bool internalDate = false;
  bool envelope = false;
  bool bodyStructure = false;
  bool size = false;  // RFC822.SIZE
  std::vector<ImapBodySection> sections;
  // The largest literal accepted in the answer; none: the client's limit.
  std::optional<std::size_t> maxLiteral;
};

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
  // The certificate checks; tlsSettingsFor(host) gives the usual ones. An empty server name is
  // taken to mean the host dialled.
  TlsSettings tls;
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds ioTimeout{60000};        // each read and write
  std::chrono::milliseconds commandTimeout{120000};  // one command from sending to completion
  // LOGOUT is only a courtesy once the work is done: its answer is not waited for longer.
  std::chrono::milliseconds logoutTimeout{2000};
  ImapLimits limits;
  ImapWordDecoder decodeWords;  // none: encoded words stay as they are
};

// The answers to one UID FETCH, matched to the UIDs asked for. A server may send FETCH
// responses about any message at any time (RFC 3501 §7), and message numbers shift when a
// message is expunged, which may happen between the answers of a UID command (§7.4.1); so
// answers are keyed by UID, never by number, and an answer about a UID not asked for is
// dropped. uidFetch uses one per command; it stands alone so that the matching can be tested
// and fuzzed without a connection. It copies what it needs from its arguments.
class ImapFetchAnswers {
 public:
  ImapFetchAnswers(const ImapUidSet& uids, const ImapFetchItems& items);

  // The partial sections asked for, for the response reader to cut longer answers to.
  const std::vector<ImapPartialLimit>& partials() const { return partials_; }
  // Takes one untagged response of the command. A protocol error once the server has sent far
  // more FETCH responses than the UIDs asked for account for.
  ImapStatus take(ImapResponse& r);
  // One entry per UID asked for whose answers carry any item asked for (not only FLAGS, unless
  // only FLAGS were asked for), in the order first answered; all answers about one UID merged,
  // items and sections not asked for left out, partial sections no longer than asked.
  std::vector<ImapFetched> result() &&;

 private:
  void keepAsked(ImapFetched& f) const;
  bool answersRequest(const ImapFetched& f) const;

  ImapUidSet uids_;
  ImapFetchItems items_;
  std::vector<ImapPartialLimit> partials_;
  std::vector<std::string> sections_;  // names of the sections asked for
  std::uint64_t maxAnswers_ = 0;
  std::uint64_t answers_ = 0;
  std::vector<ImapFetched> out_;
  std::unordered_map<std::uint32_t, std::size_t> byUid_;  // index into out_
  // Message numbers seen with a UID since the last EXPUNGE, for answers that leave the UID out.
  std::unordered_map<std::uint32_t, std::uint32_t> uidOfSeq_;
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
  ImapResult<std::vector<std::uint32_t>> uidSearch(const std::vector<ImapSearchKey>& keys);
  // EXAMINE of the mailbox and a UID SEARCH in it, written together so that the search waits
  // for no answer of the open. A failed open leaves no mailbox selected (RFC 3501 §6.3.1), so
  // the search cannot run in the one selected before. When the search needs the server's "+"
  // for a literal, or the mailbox must be tried again under its listed spelling, the two go one
  // after the other. The search result is only meaningful when the open succeeded.
  struct OpenedAndFound {
    ImapResult<ImapMailboxStatus> opened;
    ImapResult<std::vector<std::uint32_t>> found;
  };
  OpenedAndFound examineAndSearch(std::string_view mailbox, const std::vector<ImapSearchKey>& keys);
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
  class Command;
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
  ImapResult<Command> searchCommand(const std::vector<ImapSearchKey>& keys) const;
  // Takes the SEARCH answers into `out`, each UID once, up to the limit.
  Handler searchInto(std::vector<std::uint32_t>& out) const;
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
