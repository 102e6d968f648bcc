// IMAP commands as this client writes them: the search keys and fetch items callers ask for,
// and the builder that turns them and every other argument into protocol text, quoting or
// sending as a literal whatever comes from outside, so that no argument can add syntax. Pure:
// nothing is sent here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap_response.h"
#include "imap_uid_set.h"
#include "timeutil.h"

namespace mail {

struct ImapDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// One search criterion; a search is the AND of a list of them (RFC 3501 §6.4.4).
struct ImapSearchKey {
  enum class Kind { kAll, kUnseen, kFrom, kSubject, kText, kHeader, kSince, kBefore, kUid, kOr };
  Kind kind = Kind::kAll;
  std::string field;  // kHeader: the header field name
  std::string value;  // kFrom, kSubject, kText, kHeader: the text to look for (UTF-8)
  ImapDate date;      // kSince, kBefore
  ImapUidSet uids;    // kUid
  std::vector<ImapSearchKey> either;  // kOr: any one of these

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
  static ImapSearchKey before(ImapDate d) {
    ImapSearchKey k = make(Kind::kBefore);
    k.date = d;
    return k;
  }
  static ImapSearchKey any(std::vector<ImapSearchKey> keys) {
    ImapSearchKey k = make(Kind::kOr);
    k.either = std::move(keys);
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

// A command as pieces of text and literals. Arguments are added only through the typed
// functions below, each of which quotes or sends as a literal whatever it is given. An argument
// that cannot be written makes the command invalid (invalidReason()); it is then never sent.
class ImapCommand {
 public:
  struct Piece {
    std::string text;
    bool literal = false;
  };

  explicit ImapCommand(std::string_view verb) { pieces_.push_back({std::string(verb)}); }

  // Protocol words chosen by this client, never by its callers.
  ImapCommand& word(std::string_view w);
  // A mailbox name in UTF-8, written in modified UTF-7.
  ImapCommand& mailbox(std::string_view utf8);
  // A name exactly as the server listed it; imapMayBeListedAsIs(name) must hold.
  ImapCommand& mailboxAsListed(std::string_view name);
  // An astring from outside (a credential, a search text): quoted when it can be, else a
  // literal. Returns whether a literal was used.
  bool string(std::string_view s, const char* what);
  // Bytes that always go as a literal, such as a whole message.
  ImapCommand& literal(std::string_view bytes, const char* what);
  // A date-time as APPEND takes it (RFC 3501 §9), quoted.
  ImapCommand& dateTime(const Time& t);
  // A parenthesised list of system flags (RFC 3501 §2.3.2): a backslash and letters.
  ImapCommand& systemFlags(const std::vector<std::string>& flags);
  // A parenthesised list of flags to store: system flags and keywords (atoms), at least one.
  ImapCommand& storedFlags(const std::vector<std::string>& flags);

  const std::vector<Piece>& pieces() const { return pieces_; }
  const std::optional<std::string>& invalidReason() const { return invalid_; }

 private:
  std::string& text() { return pieces_.back().text; }
  void invalid(std::string why) {
    if (!invalid_) invalid_ = std::move(why);
  }
  std::vector<Piece> pieces_;
  std::optional<std::string> invalid_;
};

// The order a search answers in: the server's own (UID SEARCH), or by arrival, oldest first
// (UID SORT (ARRIVAL), RFC 5256, for a server that offers SORT).
enum class ImapSearchOrder { kServer, kArrival };

// UID SEARCH of the AND of the keys (ALL when there are none), or UID SORT by arrival of the
// same. A text with 8-bit bytes or a line break goes as a literal under CHARSET UTF-8 (SORT
// always names UTF-8, which ASCII texts read the same in); invalid UTF-8, a header name that
// is not one, a date out of range or an empty UID set is refused (kInvalid).
ImapResult<ImapCommand> imapSearchCommand(const std::vector<ImapSearchKey>& keys,
                                          ImapSearchOrder order = ImapSearchOrder::kServer);

// The item list of a UID FETCH, "(UID FLAGS ...)", or why the items cannot be asked for
// (kInvalid): an empty set, a section or header name that is not one.
ImapResult<std::string> imapFetchItemList(const ImapUidSet& uids, const ImapFetchItems& items);

// A name that may be a server's own spelling of a mailbox rather than ours: printable US-ASCII
// that is not modified UTF-7, as the parser keeps a listed name that does not decode (R&D, or
// &Jjo without its closing "-"). We would write it with "&-" for each ampersand.
bool imapMayBeListedAsIs(std::string_view name);

}  // namespace mail
