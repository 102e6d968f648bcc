/*
 * Runs IMAP commands over one connection, TLS from the start or through STARTTLS, and pairs the
 * server's answers with them by tag. connect() dials, reads the greeting, secures the stream where
 * asked and sees that the capabilities are fetched; after that run(), runTogether() and
 * uidFetchEach() write commands and read until their tagged completions. Untagged answers are
 * counted against a byte budget and handed on as they come. A failure of the stream or the
 * protocol goes through broken(), which closes the stream and keeps the error in dead_, so later
 * commands fail with it at once. A completion other than OK is only returned and leaves the
 * connection usable.
 */
#include "imap_client.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "text.h"

namespace mail {
namespace {

using Kind = ImapError::Kind;
using Clock = TlsStream::Clock;

// RFC 7888 §4: LITERAL- allows non-synchronising literals of at most this size.
constexpr std::size_t kLiteralMinusMax = 4096;

ImapError fromNet(const NetError& e, bool connecting) {
  switch (e.kind) {
    case NetError::Kind::kCertificate:
      return ImapError::of(Kind::kCertificate, e.detail);
    case NetError::Kind::kConnect:
      return ImapError::of(Kind::kConnect, e.detail);
    case NetError::Kind::kBroken:
      break;
  }
  // A break during connecting counts as a failure to connect; later it stays kBroken, the kind
  // whose text broken() replaces with the server's BYE.
  return ImapError::of(connecting ? Kind::kConnect : Kind::kBroken, e.detail);
}

// Keeps the server's own name, code and text of a completion that is not OK, and leaves dead_
// alone, so the next command can still run.
ImapError statusError(const ImapResponse& r) {
  return ImapError{Kind::kStatus, r.name, r.code.name, r.code.data, r.text};
}

}  // namespace

// Lets the response reader pull its bytes from the TlsStream. It holds a plain reference, so the
// stream must outlive it.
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

ImapClient::ImapClient(std::unique_ptr<TlsStream> stream, ImapClientOptions options)
    : stream_(std::move(stream)), options_(std::move(options)) {
  // The order matters: the source borrows *stream_, and the reader is built on the source.
  source_ = std::make_unique<StreamSource>(*stream_);
  reader_ = std::make_unique<ImapResponseReader>(*source_, options_.limits);
}

// Closes without a LOGOUT; a caller that wants one sent calls quit() or logout() first.
ImapClient::~ImapClient() { close(); }

ImapResult<std::unique_ptr<ImapClient>> ImapClient::connect(std::string_view host, int port,
                                                            ImapClientOptions options) {
  // Filled in before the options are used or moved, because both dialTls() here and startTls()
  // further down take the name from them.
  if (options.tls.serverName.empty()) options.tls.serverName = std::string(host);
  const bool startTls = options.security == ImapClientOptions::Security::kStartTls;
  // The dial time-out covers the greeting too: a server that accepts and says nothing (a port
  // that waits for a TLS handshake we are not sending) is left as one that does not answer.
  const auto greetingDeadline = Clock::now() + options.dialTimeout;
  const TlsStream::Options so{options.dialTimeout, options.ioTimeout};
  auto stream =
      startTls ? TlsStream::dial(host, port, so) : TlsStream::dialTls(host, port, options.tls, so);
  if (!stream) return fromNet(stream.error(), true);
  // `options` is moved from here, so the code below reads c->options_. The early returns that
  // follow destroy the client, and its destructor closes the stream.
  std::unique_ptr<ImapClient> c(new ImapClient(std::move(*stream), std::move(options)));

  // Anything that goes wrong from here on means the server could not be reached properly.
  auto connectError = [&c](ImapError e, const std::string& during) {
    c->close();
    // These two kinds pass unchanged, without `during`. Another kind becomes kConnect with the
    // stage in front: a kBroken "x" while the greeting is read turns into "reading the greeting:
    // x".
    if (e.kind == Kind::kCertificate || e.kind == Kind::kConnect) return e;
    return ImapError::of(Kind::kConnect, during + ": " + (e.isStatus() ? e.dump() : e.text));
  };

  // The earlier limit wins: with a dial time-out of 10 s, 4 s of it spent on dialling, and a
  // command time-out of 30 s, the greeting has 6 s left. The deadline is lifted afterwards, as
  // each command sets its own.
  c->stream_->setDeadline(std::min(greetingDeadline, Clock::now() + c->options_.commandTimeout));
  auto greeting = c->readResponse();
  c->stream_->setDeadline(std::nullopt);
  if (!greeting) return connectError(greeting.error(), "reading the greeting");
  if (greeting->type != ImapResponse::Type::kUntagged ||
      (greeting->name != "OK" && greeting->name != "PREAUTH" && greeting->name != "BYE")) {
    return connectError(ImapError::of(Kind::kProtocol, "the greeting is not OK, PREAUTH or BYE"),
                        "reading the greeting");
  }
  if (greeting->name == "BYE") {
    return connectError(
        ImapError::of(Kind::kConnect, "the server refused the connection: " + greeting->text),
        "reading the greeting");
  }
  c->preauth_ = greeting->name == "PREAUTH";

  if (startTls) {
    // RFC 3501 §6.2.1: STARTTLS exists only before authentication; a server that
    // pre-authenticates a plain connection cannot be secured.
    if (c->preauth_) {
      return connectError(ImapError::of(Kind::kConnect,
                                "the server signed in a plain-text connection "
                                "before STARTTLS"),
                          "starting TLS");
    }
    // An empty list means the greeting named no capabilities, so STARTTLS is tried and the
    // server's answer decides. Only a list that lacks it ends the attempt here.
    if (!c->capabilities_.empty() && !c->hasCapability("STARTTLS")) {
      return connectError(ImapError::of(Kind::kConnect, "the server does not offer STARTTLS"),
                          "starting TLS");
    }
    auto ok = c->run(Command("STARTTLS"), nullptr);
    if (!ok) {
      if (ok.error().isStatus()) {
        return connectError(
            ImapError::of(Kind::kConnect, "the server refused STARTTLS: " + ok.error().dump()),
            "starting TLS");
      }
      return connectError(ok.error(), "starting TLS");
    }
    // Bytes that arrived in plain text after the answer would be read as if they had come
    // encrypted (the STARTTLS injection attack, RFC 3207 §6 / CVE-2011-0411).
    if (c->reader_->hasBuffered()) {
      return connectError(ImapError::of(Kind::kConnect, "the server sent data after accepting STARTTLS"),
                          "starting TLS");
    }
    // The same TlsStream object is upgraded in place, so the source and reader built on it carry
    // on without being made anew.
    auto up = c->stream_->startTls(c->options_.tls);
    if (!up) return connectError(fromNet(up.error(), true), "starting TLS");
    // RFC 3501 §6.2.1: what the server said before TLS must be forgotten.
    c->capabilities_.clear();
  }
  // Empty after STARTTLS, which has just cleared the list, or when the greeting carried none.
  // Otherwise the greeting's list serves and a round trip is saved.
  if (c->capabilities_.empty()) {
    auto caps = c->refreshCapabilities();
    if (!caps) return connectError(caps.error(), "asking for the capabilities");
  }
  return c;
}

// Only the name asked for is brought into canonical form here; the comparison is exact, so the
// entries of capabilities_ must already be in that form.
bool ImapClient::hasCapability(std::string_view name) const {
  const std::string want = imapCanonicalCapability(name);
  return std::find(capabilities_.begin(), capabilities_.end(), want) != capabilities_.end();
}

bool ImapClient::isOpen() const { return !dead_ && stream_ && stream_->isOpen(); }

void ImapClient::close() {
  if (stream_) stream_->close();
  // An error stored earlier stays, so a command tried after a failure still reports the real cause
  // rather than this general one. That also makes a second close(), such as the destructor's,
  // harmless to it.
  if (!dead_) dead_ = ImapError::of(Kind::kBroken, "the connection is closed");
}

// Ends the connection for good and hands the error back, so that callers can write `return
// broken(...)`. If the server said BYE before the stream broke, its words replace the bare network
// text.
ImapError ImapClient::broken(ImapError e) {
  if (e.kind == Kind::kBroken && !bye_.empty()) {
    e.text = "the server closed the connection: " + bye_;
  }
  if (stream_) stream_->close();
  dead_ = e;
  return e;
}

// Every response is read through here, so capabilities_ and bye_ are up to date before a collector
// or handler sees it. A reader error, a limit exceeded included, ends the connection.
ImapResult<ImapResponse> ImapClient::readResponse() {
  auto r = reader_->next();
  if (!r) return broken(r.error());
  observe(*r);
  return r;
}

// What any response may tell, whichever command is running.
void ImapClient::observe(const ImapResponse& r) {
  if (r.type == ImapResponse::Type::kContinuation) return;
  // A new list replaces the old one whole. It may come as a response of its own or as a code
  // inside another one, such as the OK of a sign-in.
  if (r.name == "CAPABILITY") capabilities_ = r.capabilities;
  if (r.code.name == "CAPABILITY") capabilities_ = r.code.capabilities;
  // A BYE is only remembered, not treated as an error, since it is also the normal answer to
  // LOGOUT.
  if (r.type == ImapResponse::Type::kUntagged && r.name == "BYE") bye_ = r.text;
}

// Whether a literal may follow its size at once, without waiting for "+". With LITERAL- alone,
// 4096 bytes may and 4097 may not.
bool ImapClient::nonSynchronizing(std::size_t size) const {
  return hasCapability("LITERAL+") || (hasCapability("LITERAL-") && size <= kLiteralMinusMax);
}

// Holds the deadline and reader limits of one exchange and undoes them on every way out of the
// scope. The destructor restores the client's defaults, not the values found before, so two of
// these must not be nested.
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

// The returned collector keeps references to `onUntagged` and `used`, so both must live until the
// last answer is read.
ImapClient::Collector ImapClient::bounded(const Handler& onUntagged, std::size_t& used,
                                          std::size_t budget) {
  // Each response is held to the line and literal limits by the reader; the untagged answers
  // of one command together to the budget, so a server cannot grow our memory by answering
  // without end.
  return [this, &onUntagged, &used, budget](ImapResponse& r) -> ImapStatus {
    // lastSize() belongs to the response just read, so it is added before the next read. With a
    // budget of 1000 bytes, answers of 600 and 400 pass, and one more byte ends the connection.
    used += reader_->lastSize();
    if (used > budget) {
      return broken(ImapError::of(Kind::kProtocol, "the answers to one command exceed " +
                                               std::to_string(budget) + " bytes"));
    }
    if (onUntagged) {
      auto s = onUntagged(r);
      // A handler that gives up leaves the command's remaining answers unread, and the next
      // command would run into them; so the connection ends as well.
      if (!s) return broken(s.error());
    }
    return {};
  };
}

ImapResult<ImapResponse> ImapClient::run(const Command& command, const Handler& onUntagged,
                                         const ImapLimits& limits,
                                         std::chrono::milliseconds timeout) {
  // Checked before a tag is used or a byte written, so an invalid command leaves the connection as
  // it was.
  if (command.invalidReason()) return ImapError::of(Kind::kInvalid, *command.invalidReason());
  if (dead_) return *dead_;
  const std::string tag = "a" + std::to_string(++tag_);
  // Set before send(), so that the writes and the waits for "+" count against the same time-out as
  // the answer.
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
    // send() has already used up the continuation for each literal that needed one, so another one
    // here answers nothing.
    if (r->type == ImapResponse::Type::kContinuation) {
      return broken(ImapError::of(Kind::kProtocol, "an unexpected continuation request"));
    }
    done = std::move(*r);
  }
  if (done.name != "OK") return statusError(done);
  return done;
}

// The command as a single string without its tag, or nothing when a literal would have to wait for
// "+". A text piece "X " and a literal "abc" give "X {3+}\r\nabc\r\n".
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

// Sends two commands in one write where it can, which saves a round trip. The second is then
// already on its way when the first is answered, so the server may carry it out even if it refuses
// the first; only the fallback holds it back.
std::pair<ImapResult<ImapResponse>, ImapResult<ImapResponse>> ImapClient::runTogether(
    const Command& first, const Handler& onFirst, const Command& second,
    const Handler& onSecond) {
  using Answer = ImapResult<ImapResponse>;
  // Both are checked before either is sent, so an invalid second command does not let the first
  // one run.
  for (const Command* c : {&first, &second})
    if (c->invalidReason()) {
      const ImapError e = ImapError::of(Kind::kInvalid, *c->invalidReason());
      return {Answer(e), Answer(e)};
    }
  const auto a = inOneWrite(first), b = inOneWrite(second);
  // A dead connection comes this way too: run() then returns the stored error for both.
  if (dead_ || !a || !b) {
    // One after the other; the second only when the first succeeded.
    Answer r1 = run(first, onFirst);
    if (!r1) return {r1, Answer(r1.error())};
    return {std::move(r1), run(second, onSecond)};
  }
  const std::string tag1 = "a" + std::to_string(++tag_);
  const std::string tag2 = "a" + std::to_string(++tag_);
  // The two commands share one time-out, while each has a byte budget of its own.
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
      return broken(ImapError::of(Kind::kProtocol, "an unexpected continuation request"));
    if (r->name != "OK") return statusError(*r);
    return r;
  };
  // Untagged answers read before the completion of tag1 go to onFirst, those after it to onSecond.
  Answer r1 = finish(tag1, collect1);
  // After a mere refusal the second answer is still due and must be read, or the next command
  // would meet it. Any other error has already ended the connection.
  if (!r1 && !r1.error().isStatus()) return {r1, Answer(r1.error())};
  return {std::move(r1), finish(tag2, collect2)};
}

// Writes the command, gathering pieces in `pending` and stopping only where a literal must wait
// for "+". An empty result means all of it was written and the completion is still to come; a set
// one is that completion, come early, with the rest of the command left unsent.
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

// Reads up to the next continuation or tagged answer, passing untagged ones to `collect`. Both
// kinds are returned, so the caller has to check the type.
ImapResult<ImapResponse> ImapClient::awaitTurn(const std::string& tag, const Collector& collect) {
  for (;;) {
    auto r = readResponse();
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation) return r;
    if (r->type == ImapResponse::Type::kTagged) {
      // A foreign tag shows that commands and answers are out of step, so nothing read afterwards
      // could be assigned with certainty.
      if (r->tag != tag) {
        return broken(ImapError::of(Kind::kProtocol,
                            "an answer with tag " + quote(r->tag) + " while waiting for " + tag));
      }
      return r;
    }
    auto s = collect(*r);
    if (!s) return s.error();
  }
}

ImapStatus ImapClient::refreshCapabilities() {
  // The response is dropped because observe() has already stored the list while it was read.
  auto r = run(Command("CAPABILITY"), nullptr);
  if (!r) return r.error();
  return {};
}

// The outer error means the whole call failed: an invalid request or a lost connection. Otherwise
// there is one inner result per request, in the order of `requests`: if the second of three is
// refused, only the second entry is an error.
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
    // Tested first, because lowest() is asked for no more than kMostListed UIDs, and those of a
    // larger set beyond that would have no owner.
    if (set.count() > kMostListed)
      return ImapError::of(Kind::kInvalid, "a UID set too large to fetch side by side");
    for (std::uint32_t uid : set.lowest(kMostListed))
      if (!owner.emplace(uid, i).second)
        return ImapError::of(Kind::kInvalid, "UID sets fetched side by side overlap");
  }

  ImapLimits limits = options_.limits;
  std::vector<ImapFetchAnswers> answers;
  std::vector<std::string> tags;
  std::string wire;
  answers.reserve(requests.size());
  for (const auto& req : requests) {
    auto what = imapFetchItemList(req.uids, req.items);
    if (!what) return what.error();
    // One reader serves all the requests, so the largest literal limit among them, and the
    // partials of each, apply to every answer.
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

  // A common pot: with three requests it is three times maxCommand, and one of them may use more
  // than a third.
  const std::size_t budget = options_.limits.maxCommand * requests.size();
  std::size_t used = 0;
  std::vector<std::optional<ImapResponse>> done(requests.size());
  std::size_t waiting = requests.size();
  while (waiting > 0) {
    auto r = readResponse();
    if (!r) return r.error();
    if (r->type == ImapResponse::Type::kContinuation)
      return broken(ImapError::of(Kind::kProtocol, "an unexpected continuation request"));
    if (r->type == ImapResponse::Type::kTagged) {
      const auto at = std::find(tags.begin(), tags.end(), r->tag);
      const std::size_t i = static_cast<std::size_t>(at - tags.begin());
      // Completions may arrive in any order, but each tag counts once. The test for end() has to
      // come first, as `i` would otherwise lie past the end of `done`.
      if (at == tags.end() || done[i])
        return broken(ImapError::of(Kind::kProtocol, "an answer with tag " + quote(r->tag) +
                                                 " while waiting for " + tags.front() + " to " +
                                                 tags.back()));
      done[i] = std::move(*r);
      --waiting;
      continue;
    }
    used += reader_->lastSize();
    if (used > budget)
      return broken(ImapError::of(Kind::kProtocol, "the answers to " + std::to_string(requests.size()) +
                                               " fetches exceed " + std::to_string(budget) +
                                               " bytes"));
    // An answer with its UID goes to the request that asked for that UID; one without (an
    // expunge, or an update by message number) concerns them all.
    if (r->name == "FETCH" && r->fetched.uid) {
      auto who = owner.find(*r->fetched.uid);
      // Nobody asked for this UID; a server may report a flag change of another message at any
      // time, so it is passed over.
      if (who == owner.end()) continue;
      if (auto s = answers[who->second].take(*r); !s) return broken(s.error());
      continue;
    }
    for (auto& a : answers) {
      // Each request gets its own copy, so whatever take() does to the response cannot reach the
      // next one.
      ImapResponse copy = *r;
      if (auto s = a.take(copy); !s) return broken(s.error());
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The loop above ends only when every completion is in, so done[i] is set. What a refused
    // request had collected is dropped.
    if (done[i]->name != "OK") {
      out.emplace_back(statusError(*done[i]));
    } else {
      out.emplace_back(std::move(answers[i]).result());
    }
  }
  return out;
}

// Says LOGOUT without waiting for the answer and ignores a failed write, since the connection is
// closed either way.
void ImapClient::quit() {
  if (!dead_ && stream_) (void)stream_->write("a" + std::to_string(++tag_) + " LOGOUT\r\n");
  close();
}

// Unlike quit(), waits for the server's completion, but no longer than the shorter of the two
// time-outs. The stream is closed even when that fails.
ImapStatus ImapClient::logout() {
  auto r = run(Command("LOGOUT"), nullptr, options_.limits,
               std::min(options_.logoutTimeout, options_.commandTimeout));
  close();
  if (!r) return r.error();
  return {};
}

}  // namespace mail
