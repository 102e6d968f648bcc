#include "imap_box.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <cstdio>

#include "hex.h"
#include "html_text.h"
#include "imap_parts.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "patterns.h"
#include "text.h"
#include "untrusted.h"

namespace mail {
namespace {

constexpr std::uint64_t kPartLimit = 4194304;  // body parts are fetched up to 4 MiB
constexpr std::uint64_t kSnippetBytes = 2048;
constexpr std::size_t kSnippetChars = 160;

bool hasAttribute(const ImapListed& box, std::string_view attr) {
  return std::find(box.attributes.begin(), box.attributes.end(), attr) != box.attributes.end();
}

// The special-use attribute meant by a role word the member may write as a folder name.
const char* roleAttribute(const std::string& lower) {
  static const std::pair<const char*, const char*> kRoleAttrs[] = {
      {"drafts", "\\Drafts"}, {"sent", "\\Sent"},    {"archive", "\\Archive"},
      {"junk", "\\Junk"},     {"spam", "\\Junk"},    {"trash", "\\Trash"},
      {"all", "\\All"},       {"all mail", "\\All"}, {"starred", "\\Flagged"}};
  for (const auto& [word, attr] : kRoleAttrs)
    if (lower == word) return attr;
  return nullptr;
}

const char* attributeRole(std::string_view attr) {
  static const std::pair<const char*, const char*> kAttrRoles[] = {
      {"\\Drafts", "drafts"}, {"\\Sent", "sent"}, {"\\Archive", "archive"}, {"\\Junk", "junk"},
      {"\\Trash", "trash"},   {"\\All", "all"},   {"\\Flagged", "flagged"}};
  for (const auto& [a, role] : kAttrRoles)
    if (attr == a) return role;
  return nullptr;
}

bool isPathSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The first <token> of a Message-ID header, without its angle brackets.
std::string messageIdToken(const std::string& value) {
  std::string token;
  RE2::PartialMatch(value, sharedPatterns().messageIdToken, &token);
  return token;
}

std::optional<std::string> decodeWords(std::string_view s) {
  auto r = decodeHeaderWords(s);
  if (!r) return std::nullopt;
  return *r;
}

// A single-part message's only part is section 1 (RFC 3501 §6.4.5).
std::string sectionOf(const ImapBodyPart& part) {
  return part.section.empty() ? "1" : part.section;
}

// A fetched part as text; empty when the server left the section out of its answer.
std::string sectionText(const ImapFetched& answer, const ImapBodyPart& part, bool truncated) {
  const ImapSection* section = answer.section(sectionOf(part));
  const std::string bytes = section && section->data ? *section->data : "";
  return decodePart(bytes, part, truncated);
}

// The opening words of a message's plain text, or of its HTML as text when it has no plain
// part or only white space there. A listing does without when the fetch fails, so that gives
// an empty snippet. The fetch stops short of the part's end, so a secret can be cut in two
// there: the secrets are scrubbed before the text is cut any further.
// The snippet from a fetched part's opening bytes; empty when it holds only white space.
std::string snippetText(const ImapFetched& answer, const ImapBodyPart& part, bool html,
                        const Redactor& secrets) {
  std::string text = secrets.cutShort(sectionText(answer, part, true));
  if (html) text = htmlToTextLinks(text).text;
  text = oneLine(withoutInvisiblePadding(text));
  return text.empty() ? text : cutWithEllipsis(text, kSnippetChars);
}

ImapFetchItems snippetItems(const ImapBodyPart& part) {
  ImapFetchItems peek;
  peek.sections = {ImapBodySection::partial(sectionOf(part), 0, kSnippetBytes)};
  return peek;
}

std::string snippet(ImapClient& c, std::uint32_t uid, const ImapBodyPart& structure,
                    const Redactor& secrets) {
  for (const char* subtype : {"plain", "html"}) {
    const ImapBodyPart* part = textPart(structure, subtype);
    if (!part) continue;
    auto got = c.uidFetch(ImapUidSet::of({uid}), snippetItems(*part));
    if (!got || got->size() != 1) return "";
    std::string text = snippetText(got->front(), *part, subtype[0] == 'h', secrets);
    if (!text.empty()) return text;
  }
  return "";
}

// The snippets of many messages, as snippet() gives them one by one, in one round trip, and a
// second only for messages whose plain part held nothing but white space and that have an HTML
// part too: the messages whose part has the same section path are asked for in one UID FETCH,
// and those fetches go out together. A fetch the server refuses is asked again message by
// message, so that one message it cannot serve costs only its own snippet.
std::map<std::uint32_t, std::string> snippets(
    ImapClient& c, const std::vector<std::pair<std::uint32_t, const ImapBodyPart*>>& messages,
    const Redactor& secrets) {
  struct Wanted {
    std::uint32_t uid;
    const ImapBodyPart* structure;
    const ImapBodyPart* part;
    bool html;
  };
  std::map<std::uint32_t, std::string> out;
  std::vector<Wanted> wanted;
  for (const auto& [uid, structure] : messages) {
    if (const ImapBodyPart* plain = textPart(*structure, "plain")) {
      wanted.push_back({uid, structure, plain, false});
    } else if (const ImapBodyPart* html = textPart(*structure, "html")) {
      wanted.push_back({uid, structure, html, true});
    }
  }
  while (!wanted.empty()) {
    std::map<std::string, std::vector<const Wanted*>> groups;  // by section path
    for (const auto& w : wanted) groups[sectionOf(*w.part)].push_back(&w);
    std::vector<ImapClient::FetchRequest> requests;
    for (const auto& [path, members] : groups) {
      std::vector<std::uint32_t> uids;
      for (const Wanted* w : members) uids.push_back(w->uid);
      requests.push_back({ImapUidSet::of(uids), snippetItems(*members.front()->part)});
    }
    auto fetched = c.uidFetchEach(requests);
    if (!fetched) return out;  // the connection is gone: no more snippets
    std::vector<Wanted> next;
    std::size_t i = 0;
    for (const auto& [path, members] : groups) {
      const auto& answers = (*fetched)[i++];
      for (const Wanted* w : members) {
        if (!answers) {
          out[w->uid] = snippet(c, w->uid, *w->structure, secrets);
          continue;
        }
        const ImapFetched* answer = nullptr;
        for (const auto& a : *answers)
          if (a.uid == w->uid) answer = &a;
        if (!answer) continue;  // no answer: no snippet, as for a failed fetch
        std::string text = snippetText(*answer, *w->part, w->html, secrets);
        if (!text.empty()) {
          out[w->uid] = std::move(text);
        } else if (!w->html) {
          if (const ImapBodyPart* html = textPart(*w->structure, "html"))
            next.push_back({w->uid, w->structure, html, true});
        }
      }
    }
    wanted = std::move(next);
  }
  return out;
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

// The header fields a reply needs that the envelope does not carry.
ImapBodySection replyHeaderFields() {
  return ImapBodySection::fields({"Message-ID", "References", "Reply-To"});
}

// The search a query asks for; `scope` gets the words that tell the member what was searched.
std::vector<ImapSearchKey> searchKeys(const Query& q, std::string& scope) {
  std::vector<ImapSearchKey> keys;
  if (!q.Raw.empty()) {
    // Each word once: a word asked for twice narrows nothing further, and a search of a
    // million repeated words stays one key a word.
    std::string word;
    std::unordered_set<std::string> seen;
    auto flushWord = [&] {
      if (!word.empty() && seen.insert(word).second) keys.push_back(ImapSearchKey::text(word));
      word.clear();
    };
    for (std::size_t i = 0; i < q.Raw.size();) {
      const std::size_t start = i;
      if (isSpace(nextChar(q.Raw, i))) {
        flushWord();
      } else {
        word.append(q.Raw, start, i - start);
      }
    }
    flushWord();
    scope += " matching the search";
    return keys;
  }
  if (q.Unread) keys.push_back(ImapSearchKey::unseen());
  if (!q.From.empty()) keys.push_back(ImapSearchKey::from(q.From));
  if (!q.Subject.empty()) keys.push_back(ImapSearchKey::subject(q.Subject));
  if (q.Since.set) {
    const Civil c = civil(q.Since);
    keys.push_back(ImapSearchKey::since(ImapDate{c.year, c.month, c.day}));
  }
  if (!keys.empty()) scope += " matching the query";
  return keys;
}

// Whether the server lists `name` as a mailbox that can be opened. A server need not say why
// it refused a CREATE (the ALREADYEXISTS code is optional; Cyrus answers a bare "NO Mailbox
// already exists"), so a refusal is checked against the folder list before it counts.
bool listedAsMailbox(ImapClient& c, const std::string& name) {
  auto listed = c.list("", name);
  if (!listed) return false;
  for (const auto& b : *listed)
    if (b.name == name && !hasAttribute(b, "\\Noselect") && !hasAttribute(b, "\\NonExistent"))
      return true;
  return false;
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
  options.tls = tlsSettingsFor(e.Host);
  options.dialTimeout = std::chrono::seconds(30);
  options.decodeWords = decodeWords;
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

Failure ImapBox::imapFailure(const std::string& action, const ImapError& e) const {
  if (e.isStatus()) {
    // The server's own words stand outside any fence: scrubbed of the password (a hostile
    // server may echo it) before they are cut, and neutralised.
    const std::string text = withoutFinalStop(outsideFence(secrets_.str(e.text)));
    return Failure{"The IMAP server refused to " + action + ": " + text + "."};
  }
  if (e.kind == ImapError::Kind::kInvalid)
    return Failure{"Mail could not " + action + ": " + e.text +
                   "; nothing was sent to the server."};
  return Failure{"The IMAP connection failed while trying to " + action + "; try again later."};
}

Result<std::vector<ImapListed>> ImapBox::mailboxes() {
  if (!boxes_.empty()) return boxes_;
  auto c = client();
  if (!c) return c.error();
  auto listed = (*c)->list("", "*");
  if (!listed) return imapFailure("list its folders", listed.error());
  boxes_ = std::move(*listed);
  return boxes_;
}

Result<ImapBox::Namespace> ImapBox::imapNamespace() {
  if (ns_) return *ns_;
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  Namespace ns;
  for (const auto& b : *boxes) {
    if (!b.delimiter.empty()) {
      ns.delimiter = b.delimiter;
      break;
    }
  }
  auto c = client();
  if (!c) return c.error();
  if ((*c)->hasCapability("NAMESPACE")) {
    auto spaces = (*c)->namespaces();  // a failing NAMESPACE is not a failure
    if (spaces && !spaces->personal.empty()) {
      ns.prefix = spaces->personal[0].prefix;
      if (!spaces->personal[0].delimiter.empty()) ns.delimiter = spaces->personal[0].delimiter;
    }
  }
  ns_ = ns;
  return ns;
}

Result<ImapBox::Found> ImapBox::findFolder(const std::string& name) {
  if (name.empty() || asciiLower(name) == "inbox") return Found{"INBOX", true};
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  // A folder whose name holds a line break, a control, bidi or invisible character or a
  // fence marker is never opened for reading or writing: its name would travel in every id
  // and sentence of its messages.
  const auto named = [](const ImapListed& b, const std::string& wanted) {
    return equalFold(b.name, wanted) && isCleanName(b.name);
  };
  for (const auto& b : *boxes)
    if (named(b, name)) return Found{b.name, true};
  if (const char* attr = roleAttribute(toLower(name))) {
    for (const auto& b : *boxes)
      if (hasAttribute(b, attr) && isCleanName(b.name)) return Found{b.name, true};
  }
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  if (!ns->prefix.empty()) {
    for (const auto& b : *boxes)
      if (named(b, ns->prefix + name)) return Found{b.name, true};
  }
  return Found{};
}

Result<std::string> ImapBox::folder(const std::string& name) {
  auto found = findFolder(name);
  if (!found) return found.error();
  if (!found->found) return Failure{"No folder " + quote(name) + " in this mailbox."};
  return found->name;
}

Result<bool> ImapBox::hasFolder(const Context&, const std::string& name) {
  auto found = findFolder(name);
  if (!found) return found.error();
  return found->found;
}

Result<bool> ImapBox::labelUsesFolder(const Context&) {
  auto c = client();
  if (!c) return c.error();
  return (*c)->hasCapability("X-GM-EXT-1");
}

Result<FolderList> ImapBox::folders(const Context&) {
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  FolderList out;
  for (const auto& b : *boxes) {
    if (hasAttribute(b, "\\Noselect") || hasAttribute(b, "\\NonExistent")) continue;
    MailFolder f{b.name, asciiLower(b.name) == "inbox" ? "inbox" : ""};
    for (const auto& attr : b.attributes)
      if (const char* role = attributeRole(attr)) f.Role = role;
    out.folders.push_back(std::move(f));
  }
  out.delimiter = ns->delimiter;
  return out;
}

Status ImapBox::createFolder(const Context&, const std::string& name) {
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  const std::string full = ns->prefix + name;
  auto c = client();
  if (!c) return c.error();
  auto created = (*c)->create(full);
  if (!created && !(created.error().isStatus() && (created.error().code == "ALREADYEXISTS" ||
                                                   listedAsMailbox(**c, full))))
    return Failure{imapFailure("create the folder " + shownName(full), created.error()).text +
                   " Nothing was changed."};
  (void)(*c)->subscribe(full);  // a folder that cannot be subscribed to still exists
  boxes_.clear();
  return {};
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
                                                          const std::vector<ImapSearchKey>& keys) {
  auto c = client();
  if (!c) return c.error();
  if (selected_ != folder) {
    // The search goes with the open, one round trip for both.
    auto both = (*c)->examineAndSearch(folder, keys);
    if (!both.opened) {
      selected_.clear();
      return imapFailure("open the folder " + shownName(folder), both.opened.error());
    }
    selected_ = folder;
    writable_ = false;
    validity_[folder] = both.opened->uidValidity;
    if (!both.found) return imapFailure("search the folder", both.found.error());
    return std::move(*both.found);
  }
  auto found = (*c)->uidSearch(keys);
  if (!found) return imapFailure("search the folder", found.error());
  return std::move(*found);
}

Result<ImapBox::Grouped> ImapBox::byFolder(const std::vector<std::string>& ids) {
  Grouped g;
  for (const auto& id : ids) {
    auto parsed = parseIMAPID(id);
    if (!parsed) return Failure{"No message " + id + " in this mailbox."};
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
      return Failure{"No message " + imapID(folder, uid) + " in this mailbox."};
  return {};
}

Summary ImapBox::envelopeSummary(const std::string& folder, const ImapFetched& f) const {
  Summary s;
  s.ID = imapID(folder, f.uid.value_or(0));
  s.Unread = !f.flags || std::find(f.flags->begin(), f.flags->end(), "\\Seen") == f.flags->end();
  if (f.envelope) {
    s.From = addressList(f.envelope->from);
    s.Subject = f.envelope->subject;
    s.Thread = messageIdToken(f.envelope->messageId);
  }
  if (auto date = envelopeDate(f)) {
    s.Date = rfc5322(*date);
  } else if (f.internalDate.set) {
    s.Date = rfc5322(f.internalDate);
  }
  return s;
}

Result<std::vector<Summary>> ImapBox::summaries(const std::string& folder,
                                                const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return std::vector<Summary>{};
  // One client for every snippet: a snippet whose fetch failed is left out, not redialled for.
  auto c = client();
  if (!c) return c.error();
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  auto fetched = (*c)->uidFetch(ImapUidSet::of(uids), items);
  if (!fetched) return imapFailure("read the messages", fetched.error());
  auto& answers = *fetched;
  answers.erase(std::remove_if(answers.begin(), answers.end(), [](auto& f) { return !f.uid; }),
                answers.end());
  std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return *a.uid < *b.uid; });

  std::vector<std::pair<std::uint32_t, const ImapBodyPart*>> withBody;
  for (const auto& answer : answers)
    if (answer.body) withBody.push_back({*answer.uid, &*answer.body});
  std::map<std::uint32_t, std::string> texts;
  if (snippetsOneByOne_) {
    for (const auto& [uid, body] : withBody) texts[uid] = snippet(**c, uid, *body, secrets_);
  } else {
    texts = snippets(**c, withBody, secrets_);
  }
  std::vector<Summary> out;
  for (const auto& answer : answers) {
    Summary s = envelopeSummary(folder, answer);
    if (auto t = texts.find(*answer.uid); t != texts.end()) s.Snippet = std::move(t->second);
    out.push_back(std::move(s));
  }
  return out;
}

Result<Listing> ImapBox::list(const Context&, const Query& q) {
  auto full = folder(q.Folder);
  if (!full) return full.error();
  std::string scope = "in " + *full;
  const std::vector<ImapSearchKey> keys = searchKeys(q, scope);
  auto found = openAndSearch(*full, keys);
  if (!found) return found.error();
  std::vector<std::uint32_t> uids = std::move(*found);
  std::sort(uids.begin(), uids.end());
  if (q.Max > 0 && uids.size() > static_cast<std::size_t>(q.Max))
    uids.erase(uids.begin(), uids.end() - q.Max);
  auto listed = summaries(*full, uids);
  if (!listed) return listed.error();
  std::reverse(listed->begin(), listed->end());
  return Listing{std::move(*listed), scope};
}

Result<FullMessage> ImapBox::read(const Context&, const std::string& id) {
  const Failure noMessage{"No message " + id + " in this mailbox."};
  auto parsed = parseIMAPID(id);
  if (!parsed) return noMessage;
  // A folder the server will not open (gone, or never there) holds no such message; a
  // connection that failed on the way is reported as what it is.
  bool refused = false;
  if (auto opened = openFolder(parsed->folder, false, &refused); !opened)
    return refused ? noMessage : opened.error();

  auto c = client();
  if (!c) return c.error();
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  items.sections = {replyHeaderFields()};
  auto fetched = (*c)->uidFetch(ImapUidSet::of({parsed->uid}), items);
  if (!fetched) return imapFailure("read the message", fetched.error());
  const ImapFetched* answer = nullptr;
  for (const auto& f : *fetched)
    if (f.uid == parsed->uid) answer = &f;
  if (!answer) return noMessage;

  FullMessage msg = messageHeaders(parsed->folder, *answer);
  if (answer->body) {
    MAIL_RETURN_IF_ERROR(readBodies(parsed->uid, *answer->body, msg));
    msg.Attachments = attachmentList(*answer->body);
  }
  return msg;
}

FullMessage ImapBox::messageHeaders(const std::string& folder, const ImapFetched& answer) const {
  const Summary s = envelopeSummary(folder, answer);
  FullMessage msg;
  msg.ID = s.ID;
  msg.Thread = s.Thread;
  msg.From = s.From;
  msg.Date = s.Date;
  msg.Subject = s.Subject;
  msg.Folders = {folder};
  if (answer.internalDate.set) {
    msg.Arrived = answer.internalDate;
  } else if (auto date = envelopeDate(answer)) {
    msg.Arrived = *date;
  }
  if (answer.envelope) {
    msg.To = addressList(answer.envelope->to);
    msg.Cc = addressList(answer.envelope->cc);
  }

  const ImapSection* headers = answer.section(replyHeaderFields().name());
  if (headers && headers->data) {
    if (auto block = parseHeaderBlock(*headers->data + "\r\n")) {
      msg.MessageID = block->value("Message-ID");
      msg.References = block->value("References");
      const std::string replyTo = block->value("Reply-To");
      if (auto normal = normalAddressList(replyTo))
        msg.ReplyTo = std::move(*normal);
      else if (auto decoded = decodeHeaderWords(replyTo))
        msg.ReplyTo = std::move(*decoded);
    }
  }
  return msg;
}

Status ImapBox::readBodies(std::uint32_t uid, const ImapBodyPart& structure, FullMessage& msg) {
  auto c = client();
  if (!c) return c.error();
  for (const char* subtype : {"plain", "html"}) {
    const ImapBodyPart* part = textPart(structure, subtype);
    if (!part) continue;
    const bool truncated = part->size > kPartLimit;
    ImapFetchItems body;
    body.sections = {truncated ? ImapBodySection::partial(sectionOf(*part), 0, kPartLimit)
                               : ImapBodySection::of(sectionOf(*part))};
    auto got = (*c)->uidFetch(ImapUidSet::of({uid}), body);
    if (!got) return imapFailure("read the message", got.error());
    if (got->size() == 1) {
      std::string text = sectionText(got->front(), *part, truncated);
      if (truncated) text = secrets_.cutShort(std::move(text));
      (subtype[0] == 'p' ? msg.Text : msg.HTML) = std::move(text);
    }
    // A plain part of white space alone does not hide the HTML one.
    if (!trimSpace(msg.Text).empty()) break;
  }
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

std::optional<IdMap> ImapBox::subjects(const Context&, const std::vector<std::string>& ids) {
  auto grouped = byFolder(ids);
  if (!grouped) return std::nullopt;
  IdMap out;
  for (const auto& folder : grouped->order) {
    if (!open(folder, false)) continue;  // best effort: a folder that cannot be opened is skipped
    auto c = client();
    if (!c) continue;
    ImapFetchItems items;
    items.envelope = true;
    auto fetched = (*c)->uidFetch(ImapUidSet::of(grouped->uids[folder]), items);
    if (!fetched) continue;
    for (const auto& answer : *fetched)
      if (answer.uid && answer.envelope)
        out[imapID(folder, *answer.uid)] = answer.envelope->subject;
  }
  return out;
}

}  // namespace mail
