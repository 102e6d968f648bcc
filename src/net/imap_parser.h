// The IMAP response parser: reads server responses from a byte source into typed values, in
// memory bounded by ImapLimits whatever the server sends. The reader borrows its byte source,
// which must outlive it; parsed values belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "mime_parts.h"
#include "timeutil.h"

namespace mail {

struct ImapError {
  enum class Kind {
    kStatus,       // the server answered NO or BAD; status, code and text hold its answer
    kBroken,       // the connection closed, failed or timed out
    kProtocol,     // the server's answer broke the protocol or our limits; the connection is
                   // closed, since nothing after it can be trusted
    kCertificate,  // while connecting: the server's certificate did not verify
    kConnect,      // while connecting: unreachable, or the connection could not be secured
    kInvalid,      // the request cannot be written in IMAP; nothing was sent
  };
  Kind kind = Kind::kBroken;
  std::string status;    // kStatus: "NO" or "BAD"
  std::string code;      // kStatus: the response code's name in upper case, or empty
  std::string codeData;  // kStatus: the rest of the response code, as sent
  std::string text;      // kStatus: the server's human-readable text; otherwise what happened

  bool isStatus() const { return kind == Kind::kStatus; }
  // One line: `NO [ALREADYEXISTS] "Mailbox exists"`, or `protocol "literal too large"`.
  std::string dump() const;
};

template <class T>
using ImapResult = Expected<T, ImapError>;
using ImapStatus = Expected<void, ImapError>;

// Where responses come from: a connection, or a buffer in tests.
class ImapByteSource {
 public:
  virtual ~ImapByteSource() = default;
  // At least one byte and at most n; an error when none can be had.
  virtual ImapResult<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A body section fetched in part (RFC 3501 §6.4.5: BODY[1]<0.2048>) and the most it may hold.
struct ImapPartialLimit {
  std::string section;  // as imapSectionName writes it
  std::uint64_t length = 0;
};

struct ImapLimits {
  // The largest literal accepted: a 4 MiB body part and some room for its framing.
  std::size_t maxLiteral = (4u << 20) + (64u << 10);
  // The text of one response outside its literals. The literals of one response together are
  // held to maxLiteral as well, so one response never takes more than maxLine + maxLiteral.
  std::size_t maxLine = 1u << 20;
  // All the untagged answers to one command together (the client holds them to it). Room for
  // a hundred answers of 320 KiB each, a listing of messages sent to thousands of people, while
  // a server that answers without end still cannot make one command hold more.
  std::size_t maxCommand = 32u << 20;
  // Numbers in SEARCH answers are kept as numbers, not text; this many per answer at most.
  std::size_t maxSearchResults = 1u << 20;
  // Nesting of parenthesised lists (body structures of forwarded messages nest deeply). A body
  // structure that nests deeper is read past instead (ImapFetched::bodyUnreadable).
  int maxDepth = 48;
  // The sections the running command fetches in part: an answer to one of them is cut to the
  // length asked for while it streams in, so a server cannot make us hold more than we asked.
  std::vector<ImapPartialLimit> partials;
};

// Decodes RFC 2047 encoded words in a header text; nullopt when it cannot, and the raw text is
// kept. Applied to envelope subjects and display names and to body-structure parameter values
// (also to RFC 2231 values in a character set other than UTF-8, given as one encoded word).
using ImapWordDecoder = MimeWordDecoder;

// A response code: [ALREADYEXISTS], [UIDVALIDITY 42], [CAPABILITY IMAP4rev1 ...].
struct ImapCode {
  std::string name;                       // upper case; empty when the response had no code
  std::string data;                       // the text after the name, as sent
  std::vector<std::string> capabilities;  // CAPABILITY, standard spelling
  std::vector<std::string> flags;         // PERMANENTFLAGS, standard spelling
  std::optional<std::uint32_t> number;    // UIDVALIDITY, UIDNEXT, UNSEEN
};

// An address of an envelope as the server gives it (RFC 3501 §7.4.2). Group syntax shows as a
// start entry (mailbox = group name, empty host) and an end entry (all empty). NIL is "".
struct ImapAddress {
  std::string name;  // display name, encoded words decoded
  std::string adl;
  std::string mailbox;
  std::string host;
};

struct ImapEnvelope {
  std::string date;     // as in the Date header; not parsed here
  std::string subject;  // encoded words decoded
  std::vector<ImapAddress> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;
  std::string messageId;
};

using ImapParam = MimeParam;
using ImapDisposition = MimeDisposition;

// One node of a BODYSTRUCTURE (RFC 3501 §7.4.2), extension data when the server sent it.
struct ImapBodyPart {
  std::string section;  // the part's section for BODY[...]: "1", "2.1"; "" for the top multipart
  std::string type;     // lower case: "text", "multipart", "message"
  std::string subtype;  // lower case
  std::vector<ImapParam> params;
  std::vector<ImapBodyPart> children;  // parts of a multipart; the body of a message/rfc822
  // Single parts only:
  std::string id;
  std::string description;
  std::string encoding;  // lower case: "7bit", "base64", ...
  std::uint64_t size = 0;
  std::optional<std::uint64_t> lines;    // text/* and message/rfc822
  std::optional<ImapEnvelope> envelope;  // message/rfc822
  std::string md5;
  // Extension data of single parts and multiparts:
  std::optional<ImapDisposition> disposition;
  std::vector<std::string> language;
  std::string location;

  bool isMultipart() const { return type == "multipart"; }
  const std::string* param(std::string_view name) const;  // name in lower case
};

// A mailbox of a LIST or LSUB answer.
struct ImapListed {
  std::string name;  // UTF-8 (decoded from modified UTF-7; as sent when that fails)
  std::vector<std::string> attributes;  // standard spelling: "\HasNoChildren", "\Junk"
  std::string delimiter;                // one character, or empty for none (NIL)
};

struct ImapNamespace {
  std::string prefix;  // UTF-8
  std::string delimiter;
};

struct ImapNamespaces {
  std::vector<ImapNamespace> personal, otherUsers, shared;
};

// A body section of a FETCH answer: BODY[1.2]<0> {2048}, BODY[HEADER.FIELDS (MESSAGE-ID)].
struct ImapSection {
  std::string name;  // normalised as imapSectionName does: "1.2", "HEADER.FIELDS (MESSAGE-ID)"
  std::optional<std::uint64_t> origin;  // the <n> of a partial answer
  std::optional<std::string> data;      // none when the server answered NIL
};

// What a FETCH answer says about one message. Several answers for one message merge.
struct ImapFetched {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // standard spelling
  Time internalDate;                              // not set when absent
  std::optional<std::uint64_t> size;              // RFC822.SIZE
  std::optional<ImapEnvelope> envelope;
  std::optional<ImapBodyPart> body;  // BODYSTRUCTURE (or BODY)
  // The server sent a body structure that could not be read: nested deeper than the limit, or
  // with a field left out (some servers omit a text part's line count). `body` stays empty and
  // the rest of the answer is read as usual.
  bool bodyUnreadable = false;
  std::vector<ImapSection> sections;

  // The section with that name (any spelling imapSectionName accepts), or null.
  const ImapSection* section(std::string_view name) const;
  // Takes what a later answer about the same message says. An item the later answer leaves
  // out, a section it answers NIL or a body structure it could not give never blanks one
  // already known.
  void merge(ImapFetched&& later);
};

struct ImapResponse {
  enum class Type { kTagged, kUntagged, kContinuation };
  Type type = Type::kUntagged;
  std::string tag;  // kTagged
  // Upper case. Status responses: "OK", "NO", "BAD", "PREAUTH", "BYE". Data: "CAPABILITY",
  // "LIST", "LSUB", "FLAGS", "SEARCH", "NAMESPACE", "EXISTS", "RECENT", "EXPUNGE", "FETCH";
  // any other name is read past and its data dropped.
  std::string name;
  std::uint32_t number = 0;               // EXISTS, RECENT, EXPUNGE, FETCH
  ImapCode code;                          // status responses
  std::string text;                       // status responses and continuations; valid UTF-8
  std::vector<std::string> capabilities;  // CAPABILITY
  std::vector<std::string> flags;         // FLAGS
  std::vector<std::uint32_t> search;      // SEARCH
  ImapListed listed;                      // LIST, LSUB
  ImapNamespaces namespaces;              // NAMESPACE
  ImapFetched fetched;                    // FETCH

  bool isStatus() const;  // OK, NO, BAD, PREAUTH or BYE
};

// Reads responses one after the other. After an error it is spent: every later call gives
// the same error.
class ImapResponseReader {
 public:
  ImapResponseReader(ImapByteSource& source, ImapLimits limits = {}, ImapWordDecoder words = {});

  ImapResult<ImapResponse> next();

  void setLimits(const ImapLimits& limits) { limits_ = limits; }
  const ImapLimits& limits() const { return limits_; }
  // Bytes (text and literals) of the response last returned by next().
  std::size_t lastSize() const { return lastSize_; }
  // Whether bytes after the last response have been read and not parsed yet.
  bool hasBuffered() const { return pos_ < buf_.size(); }

 private:
  friend class ImapParse;
  ImapByteSource& source_;
  ImapLimits limits_;
  ImapWordDecoder words_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t lastSize_ = 0;
  std::optional<ImapError> spent_;
};

// Standard spelling of a flag or mailbox attribute ("\SEEN" -> "\Seen", "\noselect" ->
// "\Noselect"); keywords and unknown names stay as they are.
std::string imapCanonicalFlag(std::string_view flag);
// Standard spelling of a capability: upper case, except "IMAP4rev1" and "IMAP4rev2".
std::string imapCanonicalCapability(std::string_view capability);
// A section name in the one form that compares equal: upper case, single blanks, header
// names unquoted: `header.fields ("Message-ID"  x)` -> "HEADER.FIELDS (MESSAGE-ID X)".
std::string imapSectionName(std::string_view section);

// Mailbox names in modified UTF-7 (RFC 3501 §5.1.3). Decoding fails (nullopt) on anything that
// is not strictly that form, including forms our encoder would write differently ("&AOk-&AOk-"
// for "&AOkA6Q-"), so that every name that decodes is sent back exactly as the server wrote it.
// Encoding takes UTF-8; an invalid byte is encoded as U+FFFD.
std::optional<std::string> imapDecodeMailboxName(std::string_view mutf7);
std::string imapEncodeMailboxName(std::string_view utf8);

// Canonical one-line forms, for tests and diagnostics.
std::string imapDump(const ImapResponse& r);
std::string imapDump(const ImapEnvelope& e);
std::string imapDump(const ImapBodyPart& b);
std::string imapDump(const ImapFetched& f);
std::string imapDump(const ImapListed& l);
std::string imapDump(const ImapNamespaces& n);

}  // namespace mail
