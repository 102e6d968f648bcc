// The IMAP commands of ImapClient, each written through the command builder and run by the
// client's engine (imap_client.cc).
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "imap_client.h"
#include "imap_mailbox_name.h"
#include "text.h"

namespace mail {
namespace {

using Kind = ImapError::Kind;

}  // namespace

ImapStatus ImapClient::login(std::string_view user, std::string_view password) {
  if (!stream_ || !stream_->encrypted()) {
    return ImapError::of(Kind::kInvalid, "refusing to send a password over an unencrypted connection");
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
  if (st || !st.error().isStatus() || !imapMayBeListedAsIs(mailbox)) return st;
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

ImapClient::Handler ImapClient::searchInto(std::vector<std::uint32_t>& out,
                                           ImapSearchOrder order) const {
  // A UID repeated (a server bug) would count twice against how many messages are shown.
  auto seen = std::make_shared<std::unordered_set<std::uint32_t>>();
  const std::size_t most = options_.limits.maxSearchResults;
  const char* name = order == ImapSearchOrder::kArrival ? "SORT" : "SEARCH";
  return [&out, seen, most, name](ImapResponse& resp) -> ImapStatus {
    if (resp.name != name) return {};
    for (std::uint32_t uid : resp.search)
      if (seen->insert(uid).second) out.push_back(uid);
    if (out.size() > most) {
      return ImapError::of(Kind::kProtocol,
                   "the SEARCH answers hold more than " + std::to_string(most) + " results");
    }
    return {};
  };
}

ImapResult<std::vector<std::uint32_t>> ImapClient::uidSearch(
    const std::vector<ImapSearchKey>& keys, ImapSearchOrder order) {
  auto c = imapSearchCommand(keys, order);
  if (!c) return c.error();
  std::vector<std::uint32_t> out;
  auto r = run(*c, searchInto(out, order));
  if (!r) return r.error();
  return out;
}

ImapClient::OpenedAndFound ImapClient::examineAndSearch(std::string_view mailbox,
                                                        const std::vector<ImapSearchKey>& keys,
                                                        ImapSearchOrder order) {
  auto search = imapSearchCommand(keys, order);
  if (!search) {
    // Nothing is sent when the search cannot be written.
    return {search.error(), search.error()};
  }
  Command open("EXAMINE");
  open.mailbox(mailbox);
  ImapMailboxStatus st;
  std::vector<std::uint32_t> uids;
  auto [opened, found] =
      runTogether(open, mailboxStatusInto(st), *search, searchInto(uids, order));
  if (!opened && opened.error().isStatus() && imapMayBeListedAsIs(mailbox)) {
    // The name as the server listed it, as open() tries it; its refusal stays the answer.
    Command asListed("EXAMINE");
    asListed.mailboxAsListed(mailbox);
    auto again = openAs(asListed);
    if (!again) {
      const ImapError e = again.error().isStatus() ? opened.error() : again.error();
      return {e, e};
    }
    return {std::move(again), uidSearch(keys, order)};
  }
  if (!opened) return {opened.error(), opened.error()};
  st.readOnly = opened->code.name == "READ-ONLY";
  if (!found) return {st, found.error()};
  return {st, std::move(uids)};
}
ImapResult<std::vector<ImapFetched>> ImapClient::uidFetch(const ImapUidSet& uids,
                                                          const ImapFetchItems& items) {
  auto what = imapFetchItemList(uids, items);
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
  ImapAppended a{imapUidNumber(std::string_view(d).substr(0, blank)),
                 imapUidNumber(std::string_view(d).substr(blank + 1))};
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
  const std::uint32_t validity = imapUidNumber(d.substr(0, first));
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
         imapMayBeListedAsIs(mailbox) && imapEncodeMailboxName(mailbox) != mailbox;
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
    c.systemFlags(flags).dateTime(date).literal(message, "the message");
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
  if (uids.empty()) return ImapError::of(Kind::kInvalid, "an empty UID set to store flags on");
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
    return ImapError::of(Kind::kInvalid, "an empty UID set to " + asciiLower(verb));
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
  if (uids.empty()) return ImapError::of(Kind::kInvalid, "an empty UID set to expunge");
  if (uids.text().find('*') != std::string::npos) {
    return ImapError::of(Kind::kInvalid, "an open UID range to expunge: " + uids.text());
  }
  Command c("UID EXPUNGE");
  c.word(uids.text());
  auto r = run(c, nullptr);
  if (!r) return r.error();
  return {};
}

}  // namespace mail
