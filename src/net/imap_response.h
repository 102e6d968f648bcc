// What an IMAP server says, as typed values: responses, their codes, FETCH answers with
// envelopes and body structures, mailbox listings; and the error a command or a response ends
// in. Values only; the reader (imap_parser.h) makes them from the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  // An error of any kind but kStatus, with what happened.
  static ImapError of(Kind kind, std::string text) {
    return ImapError{kind, "", "", "", std::move(text)};
  }

  bool isStatus() const { return kind == Kind::kStatus; }
  // One line: `NO [ALREADYEXISTS] "Mailbox exists"`, or `protocol "literal too large"`.
  std::string dump() const;
};

template <class T>
using ImapResult = Expected<T, ImapError>;
using ImapStatus = Expected<void, ImapError>;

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
  std::string name;  // display name, as sent (encoded words are left to the reader of it)
  std::string adl;
  std::string mailbox;
  std::string host;
};

struct ImapEnvelope {
  std::string date;     // as in the Date header; not parsed here
  std::string subject;  // as sent
  std::vector<ImapAddress> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;
  std::string messageId;
};

// Parameters as the server sent them, names in lower case: RFC 2231 pieces and encoded words
// are left to the reader of them (mime_parts.h joinedParams).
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
  // "LIST", "LSUB", "FLAGS", "SEARCH", "SORT", "NAMESPACE", "EXISTS", "RECENT", "EXPUNGE", "FETCH";
  // any other name is read past and its data dropped.
  std::string name;
  std::uint32_t number = 0;               // EXISTS, RECENT, EXPUNGE, FETCH
  ImapCode code;                          // status responses
  std::string text;                       // status responses and continuations; valid UTF-8
  std::vector<std::string> capabilities;  // CAPABILITY
  std::vector<std::string> flags;         // FLAGS
  std::vector<std::uint32_t> search;      // SEARCH or SORT (RFC 5256), in the order sent
  ImapListed listed;                      // LIST, LSUB
  ImapNamespaces namespaces;              // NAMESPACE
  ImapFetched fetched;                    // FETCH

  bool isStatus() const;  // OK, NO, BAD, PREAUTH or BYE
};

// Standard spelling of a flag or mailbox attribute ("\SEEN" -> "\Seen", "\noselect" ->
// "\Noselect"); keywords and unknown names stay as they are.
std::string imapCanonicalFlag(std::string_view flag);
// Standard spelling of a capability: upper case, except "IMAP4rev1" and "IMAP4rev2".
std::string imapCanonicalCapability(std::string_view capability);
// A section name in the one form that compares equal: upper case, single blanks, header
// names unquoted: `header.fields ("Message-ID"  x)` -> "HEADER.FIELDS (MESSAGE-ID X)".
std::string imapSectionName(std::string_view section);

}  // namespace mail
