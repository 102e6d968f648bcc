#include "imap_client.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "text.h"

namespace mail {
namespace {

using Kind = ImapError::Kind;
using Clock = TlsStream::Clock;

// Credentials and search texts longer than this go as literals: some servers cap the length
// of a quoted string well below their line limit.
constexpr std::size_t kMaxQuoted = 1024;
// RFC 7888 §4: LITERAL- allows non-synchronising literals of at most this size.
constexpr std::size_t kLiteralMinusMax = 4096;
// FETCH responses accepted during one UID FETCH: a few per UID asked for (a server may split
// its answer, and RFC 3501 §7 lets it tell of flag changes at any time) and some to spare for
// changes to other messages. A server that sends more is not answering the command.
constexpr std::uint64_t kAnswersPerUid = 4;
constexpr std::uint64_t kSpareAnswers = 1024;
// An open range (first:*) may name any number of UIDs; the answers it allows are held to the
// number of SEARCH results we take.
constexpr std::uint64_t kMaxUidsCounted = 1u << 20;

ImapError error(Kind kind, std::string text) {
  return ImapError{kind, "", "", "", std::move(text)};
}

ImapError fromNet(const NetError& e, bool connecting) {
  switch (e.kind) {
    case NetError::Kind::kCertificate:
      return error(Kind::kCertificate, e.detail);
    case NetError::Kind::kConnect:
      return error(Kind::kConnect, e.detail);
    case NetError::Kind::kBroken:
      break;
  }
  return error(connecting ? Kind::kConnect : Kind::kBroken, e.detail);
}

ImapError statusError(const ImapResponse& r) {
  return ImapError{Kind::kStatus, r.name, r.code.name, r.code.data, r.text};
}

// A name that may be a server's own spelling of a mailbox rather than ours: printable US-ASCII
// that is not modified UTF-7, as the parser keeps a listed name that does not decode (R&D, or
// &Jjo without its closing "-"). We would write it with "&-" for each ampersand.
bool mayBeListedAsIs(std::string_view name) {
  for (char ch : name) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return !imapDecodeMailboxName(name);
}

// RFC 3501 §9: a quoted string holds TEXT-CHARs, any 7-bit byte but NUL, CR and LF.
bool quotable(std::string_view s) {
  if (s.size() > kMaxQuoted) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool isAtomText(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::strchr("(){%*\"\\]", c)) return false;
  }
  return true;
}

// A system flag as this client writes one (RFC 3501 §2.3.2): a backslash and letters.
bool isSystemFlag(std::string_view f) {
  return f.size() > 1 && f[0] == '\\' && std::all_of(f.begin() + 1, f.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
         });
}

// A UID as a response code writes it (RFC 3501 §9 nz-number): decimal without a leading zero,
// at most 2^32-1; 0 when it is not one.
std::uint32_t uidNumber(std::string_view s) {
  if (s.empty() || s.size() > 10 || s[0] == '0' ||
      !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return 0;
  const unsigned long long n = std::stoull(std::string(s));
  return n > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ImapUidSet ImapUidSet::of(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  ImapUidSet set;
  std::size_t i = 0;
  while (i < uids.size() && uids[i] == 0) ++i;
  while (i < uids.size()) {
    const std::uint32_t first = uids[i];
    std::uint32_t last = first;
    while (i < uids.size() && (uids[i] == last || uids[i] == last + 1)) last = uids[i++];
    set.ranges_.emplace_back(first, last);
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::to_string(first);
    if (last != first) set.text_ += ":" + std::to_string(last);
  }
  return set;
}

ImapUidSet ImapUidSet::range(std::uint32_t first, std::optional<std::uint32_t> last) {
  ImapUidSet set;
  if (first == 0 || (last && *last == 0)) return set;
  set.text_ = std::to_string(first) + ":" + (last ? std::to_string(*last) : "*");
  // RFC 3501 §9: a range names the same UIDs whichever end is written first.
  const std::uint32_t end = last.value_or(UINT32_MAX);
  set.ranges_.emplace_back(std::min(first, end), std::max(first, end));
  return set;
}

bool ImapUidSet::contains(std::uint32_t uid) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                [](std::uint32_t u, const auto& r) { return u < r.first; });
  return after != ranges_.begin() && uid <= std::prev(after)->second;
}

std::uint64_t ImapUidSet::count() const {
  std::uint64_t n = 0;
  for (const auto& [first, last] : ranges_) n += std::uint64_t{last} - first + 1;
  return n;
}

bool ImapUidSet::covers(const ImapUidSet& other) const {
  // Every way of building a set joins touching ranges, so a range of other that this set
  // covers lies inside one range of it.
  return std::all_of(other.ranges_.begin(), other.ranges_.end(), [&](const auto& r) {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), r.first,
                                  [](std::uint32_t u, const auto& mine) { return u < mine.first; });
    return after != ranges_.begin() && r.second <= std::prev(after)->second;
  });
}

std::vector<std::uint32_t> ImapUidSet::lowest(std::size_t max) const {
  std::vector<std::uint32_t> out;
  for (const auto& [first, last] : ranges_) {
    for (std::uint64_t uid = first; uid <= last && out.size() < max; ++uid)
      out.push_back(static_cast<std::uint32_t>(uid));
  }
  return out;
}

std::optional<ImapUidSet> ImapUidSet::parse(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view member = text.substr(start, comma - start);
    const std::size_t colon = member.find(':');
    const std::uint32_t a = uidNumber(member.substr(0, colon));
    const std::uint32_t b =
        colon == std::string_view::npos ? a : uidNumber(member.substr(colon + 1));
    if (a == 0 || b == 0) return std::nullopt;
    ranges.emplace_back(std::min(a, b), std::max(a, b));
    if (comma == text.size()) break;
    start = comma + 1;
  }
  // As ascending ranges that neither overlap nor touch, the form every set here has.
  std::sort(ranges.begin(), ranges.end());
  ImapUidSet set;
  for (const auto& r : ranges) {
    if (!set.ranges_.empty() &&
        std::uint64_t{r.first} <= std::uint64_t{set.ranges_.back().second} + 1) {
      set.ranges_.back().second = std::max(set.ranges_.back().second, r.second);
    } else {
      set.ranges_.push_back(r);
    }
  }
  for (const auto& [first, last] : set.ranges_) {
    if (!set.text_.empty()) set.text_ += ',';
    set.text_ += std::to_string(first);
    if (last != first) set.text_ += ":" + std::to_string(last);
  }
  return set;
}

std::string ImapBodySection::name() const {
  std::string n = part;
  if (!headerFields.empty()) {
    n += n.empty() ? "HEADER.FIELDS (" : ".HEADER.FIELDS (";
    for (std::size_t i = 0; i < headerFields.size(); ++i) {
      if (i) n += ' ';
      n += headerFields[i];
    }
    n += ')';
  }
  return imapSectionName(n);
}

// ---------------------------------------------------------------------------------------------

// A command as pieces of text and literals. Arguments are added only through the typed
// functions below, each of which quotes or sends as a literal whatever it is given.
class ImapClient::Command {
 public:
  struct Piece {
    std::string text;
    bool literal = false;
  };

  explicit Command(std::string_view verb) { pieces_.push_back({std::string(verb)}); }

  // Protocol words chosen by this client, never by its callers.
  Command& word(std::string_view w) {
    text() += ' ';
    text().append(w);
    return *this;
  }
  Command& mailbox(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) invalid("a mailbox name holds a NUL byte");
    if (!isValidUtf8(utf8)) invalid("a mailbox name is not valid UTF-8");
    // Modified UTF-7 is printable ASCII, so a quoted string always holds it.
    return word(quoted(imapEncodeMailboxName(utf8)));
  }
  // A name exactly as the server listed it; mayBeListedAsIs(name) must hold.
  Command& mailboxAsListed(std::string_view name) { return word(quoted(name)); }
  // An astring from outside (a credential, a search text): quoted when it can be, else a
  // literal. Returns whether a literal was used.
  bool string(std::string_view s, const char* what) {
    if (s.find('\0') != std::string_view::npos) {
      invalid(std::string(what) + " holds a NUL byte, which IMAP cannot carry");
      return false;
    }
    if (quotable(s)) {
      word(quoted(s));
      return false;
    }
    text() += ' ';
    pieces_.push_back({std::string(s), true});
    pieces_.push_back({""});
    return true;
  }

  // Bytes that always go as a literal, such as a whole message.
  Command& literal(std::string_view bytes, const char* what) {
    if (bytes.find('\0') != std::string_view::npos)
      invalid(std::string(what) + " holds a NUL byte, which IMAP cannot carry");
    text() += ' ';
    pieces_.push_back({std::string(bytes), true});
    pieces_.push_back({""});
    return *this;
  }
  // A parenthesised list of system flags (RFC 3501 §2.3.2): a backslash and letters.
  Command& systemFlags(const std::vector<std::string>& flags) {
    std::string list = "(";
    for (const auto& f : flags) {
      if (!isSystemFlag(f)) invalid("a flag is not a system flag");
      if (list.size() > 1) list += ' ';
      list += f;
    }
    return word(list + ")");
  }
  // A parenthesised list of flags to store: system flags and keywords (atoms), at least one.
  Command& storedFlags(const std::vector<std::string>& flags) {
    if (flags.empty()) invalid("no flags to store");
    std::string list = "(";
    for (const auto& f : flags) {
      if (!isSystemFlag(f) && !isAtomText(f))
        invalid("a flag is neither a system flag nor a keyword: " + quote(f));
      if (list.size() > 1) list += ' ';
      list += f;
    }
    return word(list + ")");
  }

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

class ImapClient::StreamSource : public ImapByteSource {
 public:
  explicit StreamSource(TlsStream& s) : stream_(s) {}
  ImapResult<std::size_t> read(char* buf, std::size_t n) override {
    auto r = stream_.read(buf, n);
    if (!r) return fromNet(r.error(), false);
    return *r;
  }

 private:
  TlsStream& stream_;
};

// ---------------------------------------------------------------------------------------------

ImapFetchAnswers::ImapFetchAnswers(const ImapUidSet& uids, const ImapFetchItems& items)
    : uids_(uids), items_(items) {
  for (const auto& s : items.sections) {
    sections_.push_back(s.name());
    if (s.offset) partials_.push_back({s.name(), s.length});
  }
  maxAnswers_ = std::min(uids.count(), kMaxUidsCounted) * kAnswersPerUid + kSpareAnswers;
}

ImapStatus ImapFetchAnswers::take(ImapResponse& r) {
  if (r.type != ImapResponse::Type::kUntagged) return {};
  // RFC 3501 §7.4.1: the numbers above an expunged message go down by one; rather than
  // renumber, forget them all, so an answer without a UID is never taken for another message.
  if (r.name == "EXPUNGE") {
    uidOfSeq_.clear();
    return {};
  }
  if (r.name != "FETCH") return {};
  if (++answers_ > maxAnswers_) {
    return ImapError{Kind::kProtocol, "", "", "",
                     "more than " + std::to_string(maxAnswers_) +
                         " FETCH responses to a UID FETCH of " + std::to_string(uids_.count()) +
                         " messages"};
  }
  ImapFetched& f = r.fetched;
  // RFC 3501 §6.4.8: every answer to a UID command carries the UID. One without it is an
  // unsolicited update, taken only for a message this command has seen under that number.
  if (f.uid) {
    uidOfSeq_[f.seq] = *f.uid;
  } else if (auto seen = uidOfSeq_.find(f.seq); seen != uidOfSeq_.end()) {
    f.uid = seen->second;
  } else {
    return {};
  }
  if (!uids_.contains(*f.uid)) return {};
  keepAsked(f);
  auto [at, fresh] = byUid_.try_emplace(*f.uid, out_.size());
  if (fresh) {
    // Merged into an empty entry, so that a section one answer repeats is held once too.
    out_.emplace_back().seq = f.seq;
  }
  out_[at->second].merge(std::move(f));
  return {};
}

// Only what was asked for is kept, so one message's entry holds at most one of each item
// however often the server repeats itself.
void ImapFetchAnswers::keepAsked(ImapFetched& f) const {
  if (!items_.flags) f.flags.reset();
  if (!items_.internalDate) f.internalDate = Time{};
  if (!items_.size) f.size.reset();
  if (!items_.envelope) f.envelope.reset();
  if (!items_.bodyStructure) {
    f.body.reset();
    f.bodyUnreadable = false;
  }
  std::erase_if(f.sections, [&](const ImapSection& s) {
    return std::find(sections_.begin(), sections_.end(), s.name) == sections_.end();
  });
  // The reader cuts partial answers as they stream in; this holds whatever way they came.
  for (auto& s : f.sections) {
    for (const auto& p : partials_) {
      if (p.section == s.name && s.data && s.data->size() > p.length) {
        s.data->resize(static_cast<std::size_t>(p.length));
      }
    }
  }
}

// A flags update about a message asked for is not its answer when more than FLAGS was asked.
bool ImapFetchAnswers::answersRequest(const ImapFetched& f) const {
  const bool moreThanFlags = items_.internalDate || items_.size || items_.envelope ||
                             items_.bodyStructure || !items_.sections.empty();
  if (!moreThanFlags) return !items_.flags || f.flags.has_value();
  return f.internalDate.set || f.size || f.envelope || f.body || f.bodyUnreadable ||
         !f.sections.empty();
}

std::vector<ImapFetched> ImapFetchAnswers::result() && {
  std::erase_if(out_, [&](const ImapFetched& f) { return !answersRequest(f); });
  byUid_.clear();
  return std::move(out_);
}

// ---------------------------------------------------------------------------------------------

ImapClient::ImapClient(std::unique_ptr<TlsStream> stream, ImapClientOptions options)
    : stream_(std::move(stream)), options_(std::move(options)) {
  source_ = std::make_unique<StreamSource>(*stream_);
  reader_ = std::make_unique<ImapResponseReader>(*source_, options_.limits, options_.decodeWords);
}

ImapClient::~ImapClient() { close(); }

ImapResult<std::unique_ptr<ImapClient>> ImapClient::connect(std::string_view host, int port,
                                                            ImapClientOptions options) {
  if (options.tls.serverName.empty()) options.tls.serverName = std::string(host);
  const bool startTls = options.security == ImapClientOptions::Security::kStartTls;
  // The dial time-out covers the greeting too: a server that accepts and says nothing (a port
  // that waits for a TLS handshake we are not sending) is left as one that does not answer.
  const auto greetingDeadline = Clock::now() + options.dialTimeout;
  const TlsStream::Options so{options.dialTimeout, options.ioTimeout};
  auto stream =
      startTls ? TlsStream::dial(host, port, so) : TlsStream::dialTls(host, port, options.tls, so);
  if (!stream) return fromNet(stream.error(), true);
  std::unique_ptr<ImapClient> c(new ImapClient(std::move(*stream), std::move(options)));

  // Anything that goes wrong from here on means the server could not be reached properly.
  auto connectError = [&c](ImapError e, const std::string& during) {
    c->close();
    if (e.kind == Kind::kCertificate || e.kind == Kind::kConnect) return e;
    return error(Kind::kConnect, during + ": " + (e.isStatus() ? e.dump() : e.text));
  };

  c->stream_->setDeadline(std::min(greetingDeadline, Clock::now() + c->options_.commandTimeout));
  auto greeting = c->readResponse();
  c->stream_->setDeadline(std::nullopt);
  if (!greeting) return connectError(greeting.error(), "reading the greeting");
  if (greeting->type != ImapResponse::Type::kUntagged ||
      (greeting->name != "OK" && greeting->name != "PREAUTH" && greeting->name != "BYE")) {
    return connectError(error(Kind::kProtocol, "the greeting is not OK, PREAUTH or BYE"),
                        "reading the greeting");
  }
  if (greeting->name == "BYE") {
    return connectError(
        error(Kind::kConnect, "the server refused the connection: " + greeting->text),
        "reading the greeting");
  }
  c->preauth_ = greeting->name == "PREAUTH";

  if (startTls) {
    // RFC 3501 §6.2.1: STARTTLS exists only before authentication; a server that
    // pre-authenticates a plain connection cannot be secured.
    if (c->preauth_) {
      return connectError(error(Kind::kConnect,
                                "the server signed in a plain-text connection "
                                "before STARTTLS"),
                          "starting TLS");
    }
    if (!c->capabilities_.empty() && !c->hasCapability("STARTTLS")) {
      return connectError(error(Kind::kConnect, "the server does not offer STARTTLS"),
                          "starting TLS");
    }
    auto ok = c->run(Command("STARTTLS"), nullptr);
    if (!ok) {
      if (ok.error().isStatus()) {
        return connectError(
            error(Kind::kConnect, "the server refused STARTTLS: " + ok.error().dump()),
            "starting TLS");
      }
      return connectError(ok.error(), "starting TLS");
    }
    // Bytes that arrived in plain text after the answer would be read as if they had come
    // encrypted (the STARTTLS injection attack, RFC 3207 §6 / CVE-2011-0411).
    if (c->reader_->hasBuffered()) {
      return connectError(error(Kind::kConnect, "the server sent data after accepting STARTTLS"),
                          "starting TLS");
    }
    auto up = c->stream_->startTls(c->options_.tls);
    if (!up) return connectError(fromNet(up.error(), true), "starting TLS");
    // RFC 3501 §6.2.1: what the server said before TLS must be forgotten.
    c->capabilities_.clear();
  }
  if (c->capabilities_.empty()) {
    auto caps = c->refreshCapabilities();
    if (!caps) return connectError(caps.error(), "asking for the capabilities");
  }
  return c;
}

bool ImapClient::hasCapability(std::string_view name) const {
  const std::string want = imapCanonicalCapability(name);
  return std::find(capabilities_.begin(), capabilities_.end(), want) != capabilities_.end();
}

bool ImapClient::isOpen() const { return !dead_ && stream_ && stream_->isOpen(); }

void ImapClient::close() {
  if (stream_) stream_->close();
  if (!dead_) dead_ = error(Kind::kBroken, "the connection is closed");
}

ImapError ImapClient::broken(ImapError e) {
  if (e.kind == Kind::kBroken && !bye_.empty()) {
    e.text = "the server closed the connection: " + bye_;
  }
  if (stream_) stream_->close();
  dead_ = e;
  return e;
}

ImapResult<ImapResponse> ImapClient::readResponse() {
  auto r = reader_->next();
  if (!r) return broken(r.error());
  observe(*r);
  return r;
}

// What any response may tell, whichever command is running.
void ImapClient::observe(const ImapResponse& r) {
  if (r.type == ImapResponse::Type::kContinuation) return;
  if (r.name == "CAPABILITY") capabilities_ = r.capabilities;
  if (r.code.name == "CAPABILITY") capabilities_ = r.code.capabilities;
  if (r.type == ImapResponse::Type::kUntagged && r.name == "BYE") bye_ = r.text;
}

bool ImapClient::nonSynchronizing(std::size_t size) const {
  return hasCapability("LITERAL+") || (hasCapability("LITERAL-") && size <= kLiteralMinusMax);
}

class ImapClient::Bounds {
 public:
  Bounds(ImapClient* c, const ImapLimits& limits, std::chrono::milliseconds timeout) : c_(c) {
    // A server that trickles its answer never lets a read wait long enough to time out; the
    // whole command is bounded too.
    c_->stream_->setDeadline(Clock::now() + timeout);
    c_->reader_->setLimits(limits);
  }
  Bounds(const Bounds&) = delete;
  Bounds& operator=(const Bounds&) = delete;
  ~Bounds() {
    if (c_->stream_) c_->stream_->setDeadline(std::nullopt);
    c_->reader_->setLimits(c_->options_.limits);
  }

 private:
  ImapClient* c_;
};

ImapClient::Collector ImapClient::bounded(const Handler& onUntagged, std::size_t& used,
                                          std::size_t budget) {
  // Each response is held to the line and literal limits by the reader; the untagged answers
  // of one command together to the budget, so a server cannot grow our memory by answering
  // without end.
  return [this, &onUntagged, &used, budget](ImapResponse& r) -> ImapStatus {
    used += reader_->lastSize();
    if (used > budget) {
      return broken(error(Kind::kProtocol, "the answers to one command exceed " +
                                               std::to_string(budget) + " bytes"));
    }
    if (onUntagged) {
      auto s = onUntagged(r);
      if (!s) return broken(s.error());
    }
    return {};
  };
}

ImapResult<ImapResponse> ImapClient::run(const Command& command, const Handler& onUntagged,
                                         const ImapLimits& limits,
                                         std::chrono::milliseconds timeout) {
  if (command.invalidReason()) return error(Kind::kInvalid, *command.invalidReason());
  if (dead_) return *dead_;
  const std::string tag = "a" + std::to_string(++tag_);
  Bounds bounds(this, limits, timeout);
  std::size_t used = 0;
  const Collector untagged = bounded(onUntagged, used, limits.maxCommand);

  auto early = send(command, tag, untagged);  // a completion that came instead of a continuation
  if (!early) return early.error();
  ImapResponse done;
  if (*early) {
    done = std::move(**early);
  } else {
    auto r = awaitTurn(tag, untagged);
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation) {
      return broken(error(Kind::kProtocol, "an unexpected continuation request"));
    }
    done = std::move(*r);
  }
  if (done.name != "OK") return statusError(done);
  return done;
}

std::optional<std::string> ImapClient::inOneWrite(const Command& command) const {
  std::string wire;
  for (const auto& piece : command.pieces()) {
    if (piece.literal) {
      if (!nonSynchronizing(piece.text.size())) return std::nullopt;
      wire += "{" + std::to_string(piece.text.size()) + "+}\r\n";
    }
    wire += piece.text;
  }
  return wire + "\r\n";
}

std::pair<ImapResult<ImapResponse>, ImapResult<ImapResponse>> ImapClient::runTogether(
    const Command& first, const Handler& onFirst, const Command& second,
    const Handler& onSecond) {
  using Answer = ImapResult<ImapResponse>;
  for (const Command* c : {&first, &second})
    if (c->invalidReason()) {
      const ImapError e = error(Kind::kInvalid, *c->invalidReason());
      return {Answer(e), Answer(e)};
    }
  const auto a = inOneWrite(first), b = inOneWrite(second);
  if (dead_ || !a || !b) {
    // One after the other; the second only when the first succeeded.
    Answer r1 = run(first, onFirst);
    if (!r1) return {r1, Answer(r1.error())};
    return {std::move(r1), run(second, onSecond)};
  }
  const std::string tag1 = "a" + std::to_string(++tag_);
  const std::string tag2 = "a" + std::to_string(++tag_);
  Bounds bounds(this, options_.limits, options_.commandTimeout);
  std::size_t used1 = 0, used2 = 0;
  const Collector collect1 = bounded(onFirst, used1, options_.limits.maxCommand);
  const Collector collect2 = bounded(onSecond, used2, options_.limits.maxCommand);
  if (auto w = stream_->write(tag1 + " " + *a + tag2 + " " + *b); !w) {
    const ImapError e = broken(fromNet(w.error(), false));
    return {Answer(e), Answer(e)};
  }
  // The server completes the commands in the order they were written.
  auto finish = [&](const std::string& tag, const Collector& collect) -> Answer {
    auto r = awaitTurn(tag, collect);
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation)
      return broken(error(Kind::kProtocol, "an unexpected continuation request"));
    if (r->name != "OK") return statusError(*r);
    return r;
  };
  Answer r1 = finish(tag1, collect1);
  if (!r1 && !r1.error().isStatus()) return {r1, Answer(r1.error())};
  return {std::move(r1), finish(tag2, collect2)};
}

ImapResult<std::optional<ImapResponse>> ImapClient::send(const Command& command,
                                                         const std::string& tag,
                                                         const Collector& collect) {
  std::string pending = tag + " ";
  for (const auto& piece : command.pieces()) {
    if (!piece.literal) {
      pending += piece.text;
      continue;
    }
    const std::size_t n = piece.text.size();
    const bool sync = !nonSynchronizing(n);
    pending += "{" + std::to_string(n) + (sync ? "}" : "+}") + "\r\n";
    if (sync) {
      // RFC 3501 §7.5: wait for "+" before the literal; a tagged answer instead ends the command.
      auto w = stream_->write(pending);
      if (!w) return broken(fromNet(w.error(), false));
      pending.clear();
      auto r = awaitTurn(tag, collect);
      if (!r) return r.error();
      if (r->type == ImapResponse::Type::kTagged) return std::optional(std::move(*r));
    }
    pending += piece.text;
  }
  pending += "\r\n";
  auto w = stream_->write(pending);
  if (!w) return broken(fromNet(w.error(), false));
  return std::optional<ImapResponse>();
}

ImapResult<ImapResponse> ImapClient::awaitTurn(const std::string& tag, const Collector& collect) {
  for (;;) {
    auto r = readResponse();
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation) return r;
    if (r->type == ImapResponse::Type::kTagged) {
      if (r->tag != tag) {
        return broken(error(Kind::kProtocol,
                            "an answer with tag " + quote(r->tag) + " while waiting for " + tag));
      }
      return r;
    }
    auto s = collect(*r);
    if (!s) return s.error();
  }
}

ImapStatus ImapClient::refreshCapabilities() {
  auto r = run(Command("CAPABILITY"), nullptr);
  if (!r) return r.error();
  return {};
}

ImapStatus ImapClient::login(std::string_view user, std::string_view password) {
  if (!stream_ || !stream_->encrypted()) {
    return error(Kind::kInvalid, "refusing to send a password over an unencrypted connection");
  }
  if (preauth_) return {};
  // RFC 3501 §6.2.3: a client MUST NOT send LOGIN when the server says LOGINDISABLED.
  if (hasCapability("LOGINDISABLED")) {
    return ImapError{Kind::kStatus, "NO", "", "",
                     "The server does not accept LOGIN on this connection (LOGINDISABLED)."};
  }
  Command c("LOGIN");
  c.string(user, "the user name");
  c.string(password, "the password");
  auto r = run(c, nullptr);
  if (!r) return r.error();
  // The completion of LOGIN may or may not carry the new capabilities (RFC 3501 §6.2.3 allows
  // both); without them, ask, since they usually grow after login.
  if (r->code.name == "CAPABILITY") return {};
  auto caps = refreshCapabilities();
  if (!caps && !caps.error().isStatus()) return caps.error();
  return {};
}

ImapResult<std::vector<ImapListed>> ImapClient::list(std::string_view reference,
                                                     std::string_view pattern) {
  Command c("LIST");
  c.mailbox(reference).mailbox(pattern);
  std::vector<ImapListed> out;
  auto r = run(c, [&](ImapResponse& resp) -> ImapStatus {
    if (resp.name == "LIST") out.push_back(std::move(resp.listed));
    return {};
  });
  if (!r) return r.error();
  return out;
}

ImapResult<ImapNamespaces> ImapClient::namespaces() {
  ImapNamespaces out;
  auto r = run(Command("NAMESPACE"), [&](ImapResponse& resp) -> ImapStatus {
    if (resp.name == "NAMESPACE") out = std::move(resp.namespaces);
    return {};
  });
  if (!r) return r.error();
  return out;
}

ImapStatus ImapClient::create(std::string_view mailbox) {
  Command c("CREATE");
  c.mailbox(mailbox);
  auto r = run(c, nullptr);
  if (!r) return r.error();
  return {};
}

ImapStatus ImapClient::subscribe(std::string_view mailbox) {
  Command c("SUBSCRIBE");
  c.mailbox(mailbox);
  auto r = run(c, nullptr);
  if (!r) return r.error();
  return {};
}

ImapResult<ImapMailboxStatus> ImapClient::select(std::string_view mailbox) {
  return open("SELECT", mailbox);
}

ImapResult<ImapMailboxStatus> ImapClient::examine(std::string_view mailbox) {
  return open("EXAMINE", mailbox);
}

ImapResult<ImapMailboxStatus> ImapClient::open(const char* verb, std::string_view mailbox) {
  Command c(verb);
  c.mailbox(mailbox);
  auto st = openAs(c);
  // A name that did not decode may be the server's own spelling (its LIST answer is kept as
  // sent); what the server listed must open by that name, so it is tried as it stands once
  // the name as we write it is refused.
  if (st || !st.error().isStatus() || !mayBeListedAsIs(mailbox)) return st;
  Command asListed(verb);
  asListed.mailboxAsListed(mailbox);
  auto again = openAs(asListed);
  if (again || !again.error().isStatus()) return again;
  return st;  // the refusal of the name as it is meant
}

ImapClient::Handler ImapClient::mailboxStatusInto(ImapMailboxStatus& st) {
  return [&st](ImapResponse& resp) -> ImapStatus {
    if (resp.name == "EXISTS") st.exists = resp.number;
    if (resp.name == "RECENT") st.recent = resp.number;
    if (resp.name == "FLAGS") st.flags = resp.flags;
    if (resp.name == "OK") {
      if (resp.code.name == "UIDVALIDITY" && resp.code.number) st.uidValidity = *resp.code.number;
      if (resp.code.name == "UIDNEXT" && resp.code.number) st.uidNext = *resp.code.number;
      if (resp.code.name == "PERMANENTFLAGS") st.permanentFlags = resp.code.flags;
    }
    return {};
  };
}

ImapResult<ImapMailboxStatus> ImapClient::openAs(const Command& c) {
  ImapMailboxStatus st;
  auto r = run(c, mailboxStatusInto(st));
  if (!r) return r.error();
  st.readOnly = r->code.name == "READ-ONLY";
  return st;
}

ImapResult<ImapClient::Command> ImapClient::searchCommand(
    const std::vector<ImapSearchKey>& keys) const {
  Command c("UID SEARCH");
  bool utf8 = false;
  for (const auto& k : keys) {
    const bool isText =
        k.kind == ImapSearchKey::Kind::kFrom || k.kind == ImapSearchKey::Kind::kSubject ||
        k.kind == ImapSearchKey::Kind::kText || k.kind == ImapSearchKey::Kind::kHeader;
    if (isText && !isValidUtf8(k.value)) {
      return error(Kind::kInvalid, "a search text is not valid UTF-8");
    }
    if (isText && !quotable(k.value)) utf8 = true;
  }
  // RFC 3501 §6.4.4: the charset applies to every string of the search; US-ASCII texts read
  // the same in UTF-8.
  if (utf8) c.word("CHARSET UTF-8");
  if (keys.empty()) c.word("ALL");
  for (const auto& k : keys) {
    switch (k.kind) {
      case ImapSearchKey::Kind::kAll:
        c.word("ALL");
        break;
      case ImapSearchKey::Kind::kUnseen:
        c.word("UNSEEN");
        break;
      case ImapSearchKey::Kind::kFrom:
        c.word("FROM");
        c.string(k.value, "a search text");
        break;
      case ImapSearchKey::Kind::kSubject:
        c.word("SUBJECT");
        c.string(k.value, "a search text");
        break;
      case ImapSearchKey::Kind::kText:
        c.word("TEXT");
        c.string(k.value, "a search text");
        break;
      case ImapSearchKey::Kind::kHeader:
        // A field name is an astring on the wire, but only a real header name makes sense.
        if (!isAtomText(k.field) || k.field.find(':') != std::string::npos) {
          return error(Kind::kInvalid,
                       "a header name to search for is not a header name: " + quote(k.field));
        }
        c.word("HEADER");
        c.word(k.field);
        c.string(k.value, "a search text");
        break;
      case ImapSearchKey::Kind::kSince: {
        const ImapDate& d = k.date;
        if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) {
          return error(Kind::kInvalid, "a search date is out of range");
        }
        c.word("SINCE");
        c.word(std::to_string(d.day) + "-" + monthAbbrev(d.month) + "-" + std::to_string(d.year));
        break;
      }
      case ImapSearchKey::Kind::kUid:
        if (k.uids.empty()) return error(Kind::kInvalid, "an empty UID set to search");
        c.word("UID");
        c.word(k.uids.text());
        break;
    }
  }
  return c;
}

ImapClient::Handler ImapClient::searchInto(std::vector<std::uint32_t>& out) const {
  // A UID repeated (a server bug) would count twice against how many messages are shown.
  auto seen = std::make_shared<std::unordered_set<std::uint32_t>>();
  const std::size_t most = options_.limits.maxSearchResults;
  return [&out, seen, most](ImapResponse& resp) -> ImapStatus {
    if (resp.name != "SEARCH") return {};
    for (std::uint32_t uid : resp.search)
      if (seen->insert(uid).second) out.push_back(uid);
    if (out.size() > most) {
      return error(Kind::kProtocol,
                   "the SEARCH answers hold more than " + std::to_string(most) + " results");
    }
    return {};
  };
}

ImapResult<std::vector<std::uint32_t>> ImapClient::uidSearch(
    const std::vector<ImapSearchKey>& keys) {
  auto c = searchCommand(keys);
  if (!c) return c.error();
  std::vector<std::uint32_t> out;
  auto r = run(*c, searchInto(out));
  if (!r) return r.error();
  return out;
}

ImapClient::OpenedAndFound ImapClient::examineAndSearch(std::string_view mailbox,
                                                        const std::vector<ImapSearchKey>& keys) {
  auto search = searchCommand(keys);
  if (!search) {
    // Nothing is sent when the search cannot be written.
    return {search.error(), search.error()};
  }
  Command open("EXAMINE");
  open.mailbox(mailbox);
  ImapMailboxStatus st;
  std::vector<std::uint32_t> uids;
  auto [opened, found] = runTogether(open, mailboxStatusInto(st), *search, searchInto(uids));
  if (!opened && opened.error().isStatus() && mayBeListedAsIs(mailbox)) {
    // The name as the server listed it, as open() tries it; its refusal stays the answer.
    Command asListed("EXAMINE");
    asListed.mailboxAsListed(mailbox);
    auto again = openAs(asListed);
    if (!again) {
      const ImapError e = again.error().isStatus() ? opened.error() : again.error();
      return {e, e};
    }
    return {std::move(again), uidSearch(keys)};
  }
  if (!opened) return {opened.error(), opened.error()};
  st.readOnly = opened->code.name == "READ-ONLY";
  if (!found) return {st, found.error()};
  return {st, std::move(uids)};
}


namespace {

// The item list of a UID FETCH, "(UID FLAGS ...)", or why the items cannot be asked for.
ImapResult<std::string> fetchItemList(const ImapUidSet& uids, const ImapFetchItems& items) {
  if (uids.empty()) return error(Kind::kInvalid, "an empty UID set to fetch");
  std::string what = "UID";
  if (items.flags) what += " FLAGS";
  if (items.internalDate) what += " INTERNALDATE";
  if (items.size) what += " RFC822.SIZE";
  if (items.envelope) what += " ENVELOPE";
  if (items.bodyStructure) what += " BODYSTRUCTURE";
  for (const auto& s : items.sections) {
    // section-part *("." nz-number) ["." section-msgtext / "MIME"], or a section-msgtext.
    std::string_view p = s.part;
    std::string_view rest;
    bool pathOk = true;
    while (!p.empty() && p[0] >= '1' && p[0] <= '9') {
      std::size_t k = 0;
      while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
      p.remove_prefix(k);
      if (p.empty()) break;
      if (p[0] != '.') {
        pathOk = false;
        break;
      }
      p.remove_prefix(1);
      if (p.empty()) pathOk = false;
    }
    rest = p;
    const bool numbered = rest.size() < s.part.size();
    if (!pathOk ||
        !(rest.empty() || rest == "HEADER" || rest == "TEXT" || (numbered && rest == "MIME"))) {
      return error(Kind::kInvalid, "not a body section: " + quote(s.part));
    }
    if (!s.headerFields.empty() && !rest.empty()) {
      return error(Kind::kInvalid,
                   "header fields of a section that is not a message: " + quote(s.part));
    }
    std::string item = " BODY.PEEK[";
    if (!s.headerFields.empty()) {
      item += s.part.empty() ? "HEADER.FIELDS (" : s.part + ".HEADER.FIELDS (";
      for (std::size_t i = 0; i < s.headerFields.size(); ++i) {
        if (!isAtomText(s.headerFields[i]) || s.headerFields[i].find(':') != std::string::npos) {
          return error(Kind::kInvalid, "not a header name: " + quote(s.headerFields[i]));
        }
        if (i) item += ' ';
        item += s.headerFields[i];
      }
      item += ")";
    } else {
      item += s.part;
    }
    item += "]";
    if (s.offset) item += "<" + std::to_string(*s.offset) + "." + std::to_string(s.length) + ">";
    what += item;
  }
  return "(" + what + ")";
}

}  // namespace

ImapResult<std::vector<ImapFetched>> ImapClient::uidFetch(const ImapUidSet& uids,
                                                          const ImapFetchItems& items) {
  auto what = fetchItemList(uids, items);
  if (!what) return what.error();
  Command c("UID FETCH");
  c.word(uids.text()).word(*what);

  ImapFetchAnswers answers(uids, items);
  ImapLimits limits = options_.limits;
  if (items.maxLiteral) limits.maxLiteral = *items.maxLiteral;
  limits.partials = answers.partials();
  auto r = run(
      c, [&](ImapResponse& resp) { return answers.take(resp); }, limits,
      options_.commandTimeout);
  if (!r) return r.error();
  return std::move(answers).result();
}

namespace {

// "38505 3955": the UIDVALIDITY of the mailbox and the one UID of the message appended.
std::optional<ImapAppended> appendUid(const ImapCode& code) {
  if (code.name != "APPENDUID") return std::nullopt;
  const std::string& d = code.data;
  const std::size_t blank = d.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  ImapAppended a{uidNumber(std::string_view(d).substr(0, blank)),
                 uidNumber(std::string_view(d).substr(blank + 1))};
  if (a.uidValidity == 0 || a.uid == 0) return std::nullopt;
  return a;
}

// "38505 304,319:320 3956:3958": the destination's UIDVALIDITY, the source UIDs and the UIDs
// of their copies. Only the UIDs of the command asked about can be its answer.
std::optional<ImapCopied> copyUid(const ImapCode& code, const ImapUidSet& asked) {
  if (code.name != "COPYUID") return std::nullopt;
  const std::string_view d = code.data;
  const std::size_t first = d.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = d.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::uint32_t validity = uidNumber(d.substr(0, first));
  auto source = ImapUidSet::parse(d.substr(first + 1, second - first - 1));
  auto destination = ImapUidSet::parse(d.substr(second + 1));
  if (validity == 0 || !source || !destination || !asked.covers(*source)) return std::nullopt;
  return ImapCopied{validity, std::move(*source), std::move(*destination)};
}

}  // namespace

namespace {

// Whether a command refused for want of its mailbox may go again with the name as the server
// listed it: the server said there is no such mailbox (it changed nothing), and the name is
// one it may have listed in its own spelling, which differs from how we write it.
bool retryAsListed(const ImapError& e, std::string_view mailbox) {
  return e.isStatus() && (e.code == "TRYCREATE" || e.code == "NONEXISTENT") &&
         mayBeListedAsIs(mailbox) && imapEncodeMailboxName(mailbox) != mailbox;
}

}  // namespace

ImapResult<std::optional<ImapAppended>> ImapClient::append(std::string_view mailbox,
                                                           std::string_view message,
                                                           const std::vector<std::string>& flags,
                                                           const Time& date) {
  const auto appendAs = [&](bool asListed) {
    Command c("APPEND");
    if (asListed) {
      c.mailboxAsListed(mailbox);
    } else {
      c.mailbox(mailbox);
    }
    c.systemFlags(flags).word(quoted(internalDate(date))).literal(message, "the message");
    return run(c, nullptr);
  };
  auto r = appendAs(false);
  // As with SELECT, a name the server listed in its own spelling is tried as it stands when
  // the server says there is no mailbox by the name as we write it.
  if (!r && retryAsListed(r.error(), mailbox)) {
    auto again = appendAs(true);
    if (again || !again.error().isStatus()) r = std::move(again);
  }
  if (!r) return r.error();
  return appendUid(r->code);
}

ImapStatus ImapClient::uidStore(const ImapUidSet& uids, bool add,
                                const std::vector<std::string>& flags) {
  if (uids.empty()) return error(Kind::kInvalid, "an empty UID set to store flags on");
  Command c("UID STORE");
  c.word(uids.text()).word(add ? "+FLAGS.SILENT" : "-FLAGS.SILENT").storedFlags(flags);
  // .SILENT asks for no FETCH answers, yet a server may still tell of flags (RFC 3501 §7), of
  // these messages or others; none of it is needed, and the reader has already held each
  // answer to its limits.
  auto r = run(c, nullptr);
  if (!r) return r.error();
  return {};
}

ImapResult<std::optional<ImapCopied>> ImapClient::uidCopy(const ImapUidSet& uids,
                                                          std::string_view mailbox) {
  return transfer("COPY", uids, mailbox);
}

ImapResult<std::optional<ImapCopied>> ImapClient::uidMove(const ImapUidSet& uids,
                                                          std::string_view mailbox) {
  return transfer("MOVE", uids, mailbox);
}

ImapResult<std::optional<ImapCopied>> ImapClient::transfer(const char* verb, const ImapUidSet& uids,
                                                           std::string_view mailbox) {
  if (uids.empty()) {
    return error(Kind::kInvalid, "an empty UID set to " + asciiLower(verb));
  }
  const auto transferAs = [&](bool asListed) -> ImapResult<std::optional<ImapCopied>> {
    Command c(std::string("UID ") + verb);
    c.word(uids.text());
    if (asListed) {
      c.mailboxAsListed(mailbox);
    } else {
      c.mailbox(mailbox);
    }
    std::optional<ImapCopied> copied;
    // RFC 6851 §4.3: MOVE tells COPYUID in an untagged OK before its EXPUNGEs, or in the
    // completion; the EXPUNGEs themselves need nothing here, since no message number is kept
    // from one command to the next.
    auto r = run(c, [&](ImapResponse& resp) -> ImapStatus {
      if (resp.name != "OK") return {};
      if (auto told = copyUid(resp.code, uids)) copied = std::move(told);
      return {};
    });
    if (!r) return r.error();
    if (auto told = copyUid(r->code, uids)) copied = std::move(told);
    return copied;
  };
  auto r = transferAs(false);
  // As with APPEND, a name the server listed in its own spelling is tried as it stands when
  // the server says there is no mailbox by the name as we write it. A command refused for want
  // of its mailbox copied and moved nothing, so it may go again.
  if (!r && retryAsListed(r.error(), mailbox)) {
    auto again = transferAs(true);
    if (again || !again.error().isStatus()) r = std::move(again);
  }
  return r;
}

ImapStatus ImapClient::uidExpunge(const ImapUidSet& uids) {
  if (uids.empty()) return error(Kind::kInvalid, "an empty UID set to expunge");
  if (uids.text().find('*') != std::string::npos) {
    return error(Kind::kInvalid, "an open UID range to expunge: " + uids.text());
  }
  Command c("UID EXPUNGE");
  c.word(uids.text());
  auto r = run(c, nullptr);
  if (!r) return r.error();
  return {};
}

ImapResult<std::vector<ImapResult<std::vector<ImapFetched>>>> ImapClient::uidFetchEach(
    const std::vector<FetchRequest>& requests) {
  std::vector<ImapResult<std::vector<ImapFetched>>> out;
  if (requests.empty()) return out;
  if (dead_) return *dead_;
  // Disjoint sets, each small enough to list: an answer is then routed by its UID alone.
  constexpr std::uint64_t kMostListed = 100000;
  std::unordered_map<std::uint32_t, std::size_t> owner;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ImapUidSet& set = requests[i].uids;
    if (set.count() > kMostListed)
      return error(Kind::kInvalid, "a UID set too large to fetch side by side");
    for (std::uint32_t uid : set.lowest(kMostListed))
      if (!owner.emplace(uid, i).second)
        return error(Kind::kInvalid, "UID sets fetched side by side overlap");
  }

  ImapLimits limits = options_.limits;
  std::vector<ImapFetchAnswers> answers;
  std::vector<std::string> tags;
  std::string wire;
  answers.reserve(requests.size());
  for (const auto& req : requests) {
    auto what = fetchItemList(req.uids, req.items);
    if (!what) return what.error();
    if (req.items.maxLiteral) limits.maxLiteral = std::max(limits.maxLiteral, *req.items.maxLiteral);
    answers.emplace_back(req.uids, req.items);
    for (const auto& p : answers.back().partials()) limits.partials.push_back(p);
    tags.push_back("a" + std::to_string(++tag_));
    wire += tags.back() + " UID FETCH " + req.uids.text() + " " + *what + "\r\n";
  }

  Bounds bounds(this, limits, options_.commandTimeout);
  // All of it in one write: the server sees the requests together, and no small segment waits
  // for the answer to the one before.
  if (auto w = stream_->write(wire); !w) return broken(fromNet(w.error(), false));

  const std::size_t budget = options_.limits.maxCommand * requests.size();
  std::size_t used = 0;
  std::vector<std::optional<ImapResponse>> done(requests.size());
  std::size_t waiting = requests.size();
  while (waiting > 0) {
    auto r = readResponse();
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation)
      return broken(error(Kind::kProtocol, "an unexpected continuation request"));
    if (r->type == ImapResponse::Type::kTagged) {
      const auto at = std::find(tags.begin(), tags.end(), r->tag);
      const std::size_t i = static_cast<std::size_t>(at - tags.begin());
      if (at == tags.end() || done[i])
        return broken(error(Kind::kProtocol, "an answer with tag " + quote(r->tag) +
                                                 " while waiting for " + tags.front() + " to " +
                                                 tags.back()));
      done[i] = std::move(*r);
      --waiting;
      continue;
    }
    used += reader_->lastSize();
    if (used > budget)
      return broken(error(Kind::kProtocol, "the answers to " + std::to_string(requests.size()) +
                                               " fetches exceed " + std::to_string(budget) +
                                               " bytes"));
    // An answer with its UID goes to the request that asked for that UID; one without (an
    // expunge, or an update by message number) concerns them all.
    if (r->name == "FETCH" && r->fetched.uid) {
      auto who = owner.find(*r->fetched.uid);
      if (who == owner.end()) continue;
      if (auto s = answers[who->second].take(*r); !s) return broken(s.error());
      continue;
    }
    for (auto& a : answers) {
      ImapResponse copy = *r;
      if (auto s = a.take(copy); !s) return broken(s.error());
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (done[i]->name != "OK") {
      out.emplace_back(statusError(*done[i]));
    } else {
      out.emplace_back(std::move(answers[i]).result());
    }
  }
  return out;
}

void ImapClient::quit() {
  if (!dead_ && stream_) (void)stream_->write("a" + std::to_string(++tag_) + " LOGOUT\r\n");
  close();
}

ImapStatus ImapClient::logout() {
  auto r = run(Command("LOGOUT"), nullptr, options_.limits,
               std::min(options_.logoutTimeout, options_.commandTimeout));
  close();
  if (!r) return r.error();
  return {};
}

}  // namespace mail
