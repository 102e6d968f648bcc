// The session of the IMAP back end: message ids, the one connection (dialled, signed in, its
// failures worded for the member), and the folder selected on it.
#include "imap_box.h"

#include <algorithm>
#include <cstdio>

#include "hex.h"
#include "imap_parts.h"
#include "mime_codecs.h"
#include "text.h"
#include "untrusted.h"

namespace mail {
namespace {

bool isPathSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A message id names a folder this mailbox can hold only when the folder is valid UTF-8
// without control characters: a CR LF or NUL there could never name a folder, and a server
// echoing it back could desynchronise the session. A double quote is refused as well: folder
// names always go quoted, but an id that tries to close the quote is no id of ours, and it is
// told before anything is changed.
bool possibleFolder(std::string_view folder) {
  if (!isCleanName(folder)) return false;
  return std::none_of(folder.begin(), folder.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || b == '"';
  });
}

}  // namespace

// ---- ids and addresses ----

std::string imapID(const std::string& folder, std::uint32_t uid) {
  std::string id = std::to_string(uid);
  if (folder == "INBOX") return id;
  id += '@';
  for (unsigned char c : folder) {
    if (isPathSafe(c)) {
      id += static_cast<char>(c);
    } else {
      id += '%';
      appendHex(id, c, /*upper=*/true);
    }
  }
  return id;
}

std::optional<ImapId> parseIMAPID(const std::string& id) {
  const std::size_t at = id.find('@');
  const std::string number = id.substr(0, at);
  if (number.empty() || number.size() > 20) return std::nullopt;
  std::uint64_t uid = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    if (uid > 0xFFFFFFFFULL) return std::nullopt;
  }
  if (uid == 0) return std::nullopt;
  ImapId out{"INBOX", static_cast<std::uint32_t>(uid)};
  if (at != std::string::npos) {
    auto folder = percentDecode(std::string_view(id).substr(at + 1));
    if (!folder || !possibleFolder(*folder)) return std::nullopt;
    out.folder = std::move(*folder);
  }
  return out;
}

std::string addr(const Endpoint& e) {
  const std::string port = std::to_string(e.Port);
  if (e.Host.find(':') != std::string::npos) return "[" + e.Host + "]:" + port;
  return e.Host + ":" + port;
}

bool securityOK(const std::string& security) {
  const std::string s = asciiLower(security);
  return s == "tls" || s == "starttls";
}

std::string hostPortSentence(const char* fmt, const std::string& host, long long port) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, host.c_str(), port);
  return buf;
}

// ---- the back end ----

ImapBox::ImapBox(ImapGrant grant) : g_(std::move(grant)), secrets_(encodedSecretForms()) {
  secrets_.add(g_.Password);
}
ImapBox::~ImapBox() = default;

std::unique_ptr<Provider> newImapBox(ImapGrant grant) {
  return std::make_unique<ImapBox>(std::move(grant));
}

Result<ImapClient*> ImapBox::client() {
  if (c_ && c_->isOpen()) return c_.get();
  // A connection that broke during an earlier operation is dropped; this one dials anew.
  c_.reset();
  selected_.clear();
  writable_ = false;
  auto dialled = connect();
  if (!dialled) return dialled.error();
  c_ = std::move(*dialled);
  return c_.get();
}

Result<std::unique_ptr<ImapClient>> ImapBox::connect() const {
  const Endpoint& e = g_.IMAP;
  if (e.Host.empty() || e.Port == 0)
    return Failure{
        "The mailbox connection has no IMAP server; a person fixes it in Admin, Connections."};
  if (!securityOK(e.Security))
    return Failure{
        "The mailbox connection's IMAP security must be TLS or STARTTLS; a person fixes it in "
        "Admin, Connections."};
  const Failure unreachable{hostPortSentence("Could not reach %s on port %lld; try again later.",
                                             e.Host, static_cast<long long>(e.Port))};
  if (e.Port < 0 || e.Port > 65535) return unreachable;

  ImapClientOptions options;
  options.security = asciiLower(e.Security) == "tls" ? ImapClientOptions::Security::kTls
                                                     : ImapClientOptions::Security::kStartTls;
  options.tls = tlsSettingsFor(e.Host, g_.TrustFile);
  options.dialTimeout = std::chrono::seconds(30);
  auto client = ImapClient::connect(e.Host, static_cast<int>(e.Port), std::move(options));
  if (!client) {
    if (client.error().kind == ImapError::Kind::kCertificate)
      return Failure{hostPortSentence(
          "%s on port %lld did not prove it is that server (its certificate was not trusted); "
          "nothing was sent to it.",
          e.Host, static_cast<long long>(e.Port))};
    return unreachable;
  }
  auto login = (*client)->login(g_.Username, g_.Password);
  if (!login) {
    (*client)->close();
    // A password the protocol cannot carry (a NUL byte) is as wrong as a refused one.
    if (login.error().isStatus() || login.error().kind == ImapError::Kind::kInvalid)
      return Failure{"The mail server refused the sign-in for " + g_.Account +
                     ". A person updates the app password in Admin, Connections (for Gmail, an "
                     "app password needs 2-Step Verification)."};
    return unreachable;
  }
  return std::move(*client);
}

std::string ImapBox::shownName(std::string_view name) { return quote(outsideFence(name)); }

Fault ImapBox::imapFault(const std::string& action, const ImapError& e) const {
  if (e.isStatus()) {
    // The server's own words stand outside any fence: scrubbed of the password (a hostile
    // server may echo it) before they are cut, and neutralised.
    const std::string text = withoutFinalStop(outsideFence(secrets_.str(e.text)));
    return Fault{"The IMAP server refused to " + action + ": " + text, false, {}, {}};
  }
  if (e.kind == ImapError::Kind::kInvalid)
    return Fault{"Mail could not " + action + ": " + e.text, false,
                 "nothing was sent to the server", {}};
  return Fault{"The IMAP connection failed while trying to " + action, true, {}, {}};
}

Failure ImapBox::imapFailure(const std::string& action, const ImapError& e) const {
  return imapFault(action, e).failure();
}

Status ImapBox::open(const std::string& folder, bool writable) {
  return openFolder(folder, writable, nullptr);
}

Status ImapBox::openFolder(const std::string& folder, bool writable, bool* refused) {
  auto c = client();
  if (!c) return c.error();
  if (selected_ == folder && (writable_ || !writable)) return {};
  auto status = writable ? (*c)->select(folder) : (*c)->examine(folder);
  if (!status) {
    selected_.clear();
    if (refused) *refused = status.error().isStatus();
    return imapFailure("open the folder " + shownName(folder), status.error());
  }
  selected_ = folder;
  writable_ = writable;
  validity_[folder] = status->uidValidity;
  return {};
}

Result<ImapBox::FolderStatus> ImapBox::examine(const std::string& folder) {
  auto c = client();
  if (!c) return c.error();
  auto status = (*c)->examine(folder);
  if (!status) {
    selected_.clear();
    return imapFailure("open the folder " + shownName(folder), status.error());
  }
  selected_ = folder;
  writable_ = false;
  validity_[folder] = status->uidValidity;
  return FolderStatus{status->uidValidity, status->uidNext, status->exists};
}

Result<std::vector<std::uint32_t>> ImapBox::openAndSearch(const std::string& folder,
                                                          const std::vector<ImapSearchKey>& keys,
                                                          ImapSearchOrder* order) {
  const ImapSearchOrder asked = order ? *order : ImapSearchOrder::kServer;
  auto c = client();
  if (!c) return c.error();
  ImapResult<std::vector<std::uint32_t>> found = std::vector<std::uint32_t>{};
  if (selected_ != folder) {
    // The search goes with the open, one round trip for both.
    auto both = (*c)->examineAndSearch(folder, keys, asked);
    if (!both.opened) {
      selected_.clear();
      return imapFailure("open the folder " + shownName(folder), both.opened.error());
    }
    selected_ = folder;
    writable_ = false;
    validity_[folder] = both.opened->uidValidity;
    found = std::move(both.found);
  } else {
    found = (*c)->uidSearch(keys, asked);
  }
  // A server that offers SORT but refuses this one (a charset it will not take, say) is asked
  // to search as every server can.
  if (!found && found.error().isStatus() && asked == ImapSearchOrder::kArrival) {
    *order = ImapSearchOrder::kServer;
    found = (*c)->uidSearch(keys, ImapSearchOrder::kServer);
  }
  if (!found) return imapFailure("search the folder", found.error());
  return std::move(*found);
}

Result<ImapBox::OneMessage> ImapBox::fetchOne(const std::string& id,
                                             const ImapFetchItems& items) {
  const Failure missing = noMessage(id);
  auto parsed = parseIMAPID(id);
  if (!parsed) return missing;
  bool refused = false;
  if (auto opened = openFolder(parsed->folder, false, &refused); !opened)
    return refused ? missing : opened.error();
  auto c = client();
  if (!c) return c.error();
  auto fetched = fetchDecoded(**c, ImapUidSet::of({parsed->uid}), items);
  if (!fetched) return imapFailure("read the message", fetched.error());
  for (auto& f : *fetched)
    if (f.uid == parsed->uid) return OneMessage{std::move(*parsed), std::move(f)};
  return missing;
}

Result<ImapBox::Grouped> ImapBox::byFolder(const std::vector<std::string>& ids) {
  Grouped g;
  for (const auto& id : ids) {
    auto parsed = parseIMAPID(id);
    if (!parsed) return noMessage(id);
    if (!g.uids.count(parsed->folder)) g.order.push_back(parsed->folder);
    g.uids[parsed->folder].push_back(parsed->uid);
  }
  return g;
}

Status ImapBox::present(const std::string& folder, const std::vector<std::uint32_t>& uids) {
  auto c = client();
  if (!c) return c.error();
  auto found = (*c)->uidSearch({ImapSearchKey::uid(ImapUidSet::of(uids))});
  if (!found) return imapFailure("search the folder", found.error());
  for (std::uint32_t uid : uids)
    if (std::find(found->begin(), found->end(), uid) == found->end())
      return noMessage(imapID(folder, uid));
  return {};
}

// A UID names one message only as long as the folder keeps its UIDVALIDITY (RFC 3501 §2.3.1.1).
Result<std::string> ImapBox::numbering(const Context&, const std::string& id) {
  auto parsed = parseIMAPID(id);
  if (!parsed || !isCleanName(parsed->folder)) return std::string();
  auto known = validity_.find(parsed->folder);
  if (known == validity_.end()) {
    // A folder the server will not open holds no message to act on: nothing was shown there.
    bool refused = false;
    if (Status opened = openFolder(parsed->folder, false, &refused); !opened)
      return refused ? Result<std::string>(std::string()) : Result<std::string>(opened.error());
    known = validity_.find(parsed->folder);
    if (known == validity_.end()) return std::string();
  }
  return "uidvalidity " + std::to_string(known->second);
}

void ImapBox::close() {
  if (!c_) return;
  // The session's work is done and its result written: its LOGOUT is not waited for.
  c_->quit();
  c_.reset();
  selected_.clear();
}

}  // namespace mail
