#include "imap_box.h"

#include <algorithm>
#include <cstdio>

#include "charset.h"
#include "hex.h"
#include "html_text.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "patterns.h"
#include "text.h"

namespace mail {
namespace {

constexpr std::uint64_t kPartLimit = 4194304;  // body parts are fetched up to 4 MiB
constexpr std::uint64_t kSnippetBytes = 2048;
constexpr std::size_t kSnippetChars = 160;

std::string hostPortSentence(const char* fmt, const std::string& s, long long n) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, s.c_str(), n);
  return buf;
}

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

std::optional<Time> envelopeDate(const ImapFetched& f) {
  if (!f.envelope || f.envelope->date.empty()) return std::nullopt;
  auto t = parseMailDate(f.envelope->date);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> decodeWords(std::string_view s) {
  auto r = decodeHeaderWords(s);
  if (!r) return std::nullopt;
  return *r;
}

const std::string* dispositionParam(const ImapBodyPart& part, std::string_view name) {
  if (!part.disposition) return nullptr;
  for (const auto& p : part.disposition->params)
    if (p.name == name) return &p.value;
  return nullptr;
}

void walkAttachments(const ImapBodyPart& part, std::vector<Attachment>& out) {
  if (part.isMultipart()) {
    for (const auto& child : part.children) walkAttachments(child, out);
    return;
  }
  if (!isAttachment(part)) return;
  Attachment a;
  const std::string* filename = dispositionParam(part, "filename");
  const std::string* name = part.param("name");
  if (filename && !filename->empty())
    a.Name = *filename;
  else if (name && !name->empty())
    a.Name = *name;
  else
    a.Name = "(no name)";
  a.Type = asciiLower(part.type) + "/" + asciiLower(part.subtype);
  a.Size = static_cast<std::int64_t>(part.size);
  out.push_back(std::move(a));
}

const ImapBodyPart* findTextPart(const ImapBodyPart& part, std::string_view subtype) {
  if (part.isMultipart()) {
    for (const auto& child : part.children)
      if (const ImapBodyPart* hit = findTextPart(child, subtype)) return hit;
    return nullptr;
  }
  if (asciiLower(part.type) == "text" && asciiLower(part.subtype) == asciiLower(subtype) &&
      !isAttachment(part))
    return &part;
  return nullptr;
}

// A single-part message's only part is section 1 (RFC 3501 §6.4.5).
std::string sectionOf(const ImapBodyPart& part) {
  return part.section.empty() ? "1" : part.section;
}

}  // namespace

// ---- ids, addresses and parts ----

std::string imapID(const std::string& folder, std::uint32_t uid) {
  std::string id = std::to_string(uid);
  if (folder == "INBOX") return id;
  id += '@';
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : folder) {
    if (isPathSafe(c)) {
      id += static_cast<char>(c);
    } else {
      id += '%';
      id += kHex[c >> 4];
      id += kHex[c & 0xF];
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
    if (!folder || folder->empty()) return std::nullopt;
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

bool isAttachment(const ImapBodyPart& part) {
  if (part.disposition && asciiLower(part.disposition->type) == "attachment") return true;
  if (const std::string* f = dispositionParam(part, "filename"); f && !f->empty()) return true;
  if (const std::string* n = part.param("name"); n && !n->empty()) return true;
  return false;
}

const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype) {
  return findTextPart(structure, subtype);
}

std::string addressList(const std::vector<ImapAddress>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const ImapAddress& a = addresses[i];
    const std::string address =
        !a.mailbox.empty() && !a.host.empty() ? a.mailbox + "@" + a.host : "";
    if (i) out += ", ";
    out += a.name.empty() ? address : a.name + " <" + address + ">";
  }
  return out;
}

std::string decodePart(std::string_view bytes, const ImapBodyPart& part, bool truncated) {
  std::string data;
  const std::string encoding = asciiLower(part.encoding);
  if (encoding == "base64") {
    data = base64DecodeBody(bytes, truncated);
  } else if (encoding == "quoted-printable") {
    data = quotedPrintableDecode(bytes);
  } else {
    data = std::string(bytes);
  }
  const std::string* charset = part.param("charset");
  if (charset && !charset->empty() && !isUtf8OrAscii(*charset)) {
    CharsetOptions options;
    options.truncated = truncated;
    if (auto converted = toUtf8(*charset, data, options)) data = std::move(*converted);
  }
  return replaceAll(validUtf8PerRun(data), "\r\n", "\n");
}

// ---- the back end ----

ImapBox::ImapBox(ImapGrant grant) : g_(std::move(grant)) {}
ImapBox::~ImapBox() = default;

std::unique_ptr<Provider> newImapBox(ImapGrant grant) {
  return std::make_unique<ImapBox>(std::move(grant));
}

Failure ImapBox::notYet() const {
  return Failure{
      "This build of Mail cannot change, send or watch IMAP mail yet; nothing was "
      "changed or sent."};
}

Status ImapBox::connect() {
  if (c_ && c_->isOpen()) return {};
  // A connection that broke during an earlier operation is dropped; this one dials anew.
  c_.reset();
  selected_.clear();
  writable_ = false;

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
  c_ = std::move(*client);
  return {};
}

Failure ImapBox::imapFailure(const std::string& action, const ImapError& e) const {
  if (e.isStatus()) {
    std::string text = oneLine(e.text);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return Failure{"The IMAP server refused to " + action + ": " + text + "."};
  }
  if (e.kind == ImapError::Kind::kInvalid)
    return Failure{"Mail could not " + action + ": " + e.text +
                   "; nothing was sent to the server."};
  return Failure{"The IMAP connection failed while trying to " + action + "; try again later."};
}

Result<std::vector<ImapListed>> ImapBox::mailboxes() {
  if (!boxes_.empty()) return boxes_;
  MAIL_RETURN_IF_ERROR(connect());
  auto listed = c_->list("", "*");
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
  if (c_->hasCapability("NAMESPACE")) {
    auto spaces = c_->namespaces();  // a failing NAMESPACE is not a failure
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
  for (const auto& b : *boxes)
    if (equalFold(b.name, name)) return Found{b.name, true};
  if (const char* attr = roleAttribute(toLower(name))) {
    for (const auto& b : *boxes)
      if (hasAttribute(b, attr)) return Found{b.name, true};
  }
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  if (!ns->prefix.empty()) {
    for (const auto& b : *boxes)
      if (equalFold(b.name, ns->prefix + name)) return Found{b.name, true};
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
  MAIL_RETURN_IF_ERROR(connect());
  return c_->hasCapability("X-GM-EXT-1");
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
  auto created = c_->create(full);
  if (!created && !(created.error().isStatus() && created.error().code == "ALREADYEXISTS"))
    return Failure{imapFailure("create the folder " + quote(full), created.error()).text +
                   " Nothing was changed."};
  (void)c_->subscribe(full);  // a folder that cannot be subscribed to still exists
  boxes_.clear();
  return {};
}

Status ImapBox::open(const std::string& folder, bool writable) {
  return openFolder(folder, writable, nullptr);
}

Status ImapBox::openFolder(const std::string& folder, bool writable, bool* refused) {
  MAIL_RETURN_IF_ERROR(connect());
  if (selected_ == folder && (writable_ || !writable)) return {};
  auto status = writable ? c_->select(folder) : c_->examine(folder);
  if (!status) {
    selected_.clear();
    if (refused) *refused = status.error().isStatus();
    return imapFailure("open the folder " + quote(folder), status.error());
  }
  selected_ = folder;
  writable_ = writable;
  return {};
}

Result<ImapBox::FolderStatus> ImapBox::examine(const std::string& folder) {
  MAIL_RETURN_IF_ERROR(connect());
  auto status = c_->examine(folder);
  if (!status) {
    selected_.clear();
    return imapFailure("open the folder " + quote(folder), status.error());
  }
  selected_ = folder;
  writable_ = false;
  return FolderStatus{status->uidValidity, status->uidNext, status->exists};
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
  auto found = c_->uidSearch({ImapSearchKey::uid(ImapUidSet::of(uids))});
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
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  auto fetched = c_->uidFetch(ImapUidSet::of(uids), items);
  if (!fetched) return imapFailure("read the messages", fetched.error());
  auto& answers = *fetched;
  answers.erase(std::remove_if(answers.begin(), answers.end(), [](auto& f) { return !f.uid; }),
                answers.end());
  std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return *a.uid < *b.uid; });

  std::vector<Summary> out;
  for (const auto& answer : answers) {
    Summary s = envelopeSummary(folder, answer);
    const ImapBodyPart* part = nullptr;
    if (answer.body) {
      part = textPart(*answer.body, "plain");
      if (!part) part = textPart(*answer.body, "html");
    }
    if (part) {
      ImapFetchItems peek;
      peek.sections = {ImapBodySection::partial(sectionOf(*part), 0, kSnippetBytes)};
      auto snippet = c_->uidFetch(ImapUidSet::of({*answer.uid}), peek);
      if (snippet && snippet->size() == 1) {
        const ImapSection* section = snippet->front().section(sectionOf(*part));
        const std::string bytes = section && section->data ? *section->data : "";
        std::string text = decodePart(bytes, *part, true);
        if (asciiLower(part->subtype) == "html") text = htmlToTextLinks(text).text;
        s.Snippet = cutWithEllipsis(oneLine(text), kSnippetChars);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<Listing> ImapBox::list(const Context&, const Query& q) {
  auto full = folder(q.Folder);
  if (!full) return full.error();
  MAIL_RETURN_IF_ERROR(open(*full, false));
  std::string scope = "in " + *full;

  std::vector<ImapSearchKey> keys;
  if (!q.Raw.empty()) {
    std::string word;
    auto flushWord = [&] {
      if (!word.empty()) keys.push_back(ImapSearchKey::text(word));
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
  } else {
    if (q.Unread) keys.push_back(ImapSearchKey::unseen());
    if (!q.From.empty()) keys.push_back(ImapSearchKey::from(q.From));
    if (!q.Subject.empty()) keys.push_back(ImapSearchKey::subject(q.Subject));
    if (q.Since.set) {
      const Civil c = civil(q.Since);
      keys.push_back(ImapSearchKey::since(ImapDate{c.year, c.month, c.day}));
    }
    if (!keys.empty()) scope += " matching the query";
  }
  auto found = c_->uidSearch(keys);
  if (!found) return imapFailure("search the folder", found.error());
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

  static const std::vector<std::string> kFields = {"Message-ID", "References", "Reply-To"};
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  items.sections = {ImapBodySection::fields(kFields)};
  auto fetched = c_->uidFetch(ImapUidSet::of({parsed->uid}), items);
  if (!fetched) return imapFailure("read the message", fetched.error());
  const ImapFetched* answer = nullptr;
  for (const auto& f : *fetched)
    if (f.uid == parsed->uid) answer = &f;
  if (!answer) return noMessage;

  const Summary s = envelopeSummary(parsed->folder, *answer);
  FullMessage msg;
  msg.ID = s.ID;
  msg.Thread = s.Thread;
  msg.From = s.From;
  msg.Date = s.Date;
  msg.Subject = s.Subject;
  msg.Folders = {parsed->folder};
  if (answer->internalDate.set) {
    msg.Arrived = answer->internalDate;
  } else if (auto date = envelopeDate(*answer)) {
    msg.Arrived = *date;
  }
  if (answer->envelope) {
    msg.To = addressList(answer->envelope->to);
    msg.Cc = addressList(answer->envelope->cc);
  }

  const ImapSection* headers = answer->section(ImapBodySection::fields(kFields).name());
  if (headers && headers->data) {
    if (auto block = parseHeaderBlock(*headers->data + "\r\n")) {
      msg.MessageID = block->value("Message-ID");
      msg.References = block->value("References");
      if (auto replyTo = decodeHeaderWords(block->value("Reply-To"))) msg.ReplyTo = *replyTo;
    }
  }

  if (answer->body) {
    for (const char* subtype : {"plain", "html"}) {
      const ImapBodyPart* part = textPart(*answer->body, subtype);
      if (!part) continue;
      const bool truncated = part->size > kPartLimit;
      ImapFetchItems body;
      body.sections = {truncated ? ImapBodySection::partial(sectionOf(*part), 0, kPartLimit)
                                 : ImapBodySection::of(sectionOf(*part))};
      auto got = c_->uidFetch(ImapUidSet::of({parsed->uid}), body);
      if (!got) return imapFailure("read the message", got.error());
      if (got->size() == 1) {
        const ImapSection* section = got->front().section(sectionOf(*part));
        const std::string bytes = section && section->data ? *section->data : "";
        (subtype[0] == 'p' ? msg.Text : msg.HTML) = decodePart(bytes, *part, truncated);
      }
      if (!msg.Text.empty()) break;
    }
    walkAttachments(*answer->body, msg.Attachments);
  }
  return msg;
}

void ImapBox::close() {
  if (!c_) return;
  (void)c_->logout();
  c_->close();
  c_.reset();
  selected_.clear();
}

// The changing half of this back end is not in this build; the dispatcher does not reach it.
Result<Report> ImapBox::draft(const Context&, const Outgoing&) { return notYet(); }
Status ImapBox::label(const Context&, const std::vector<std::string>&, const std::string&) {
  return notYet();
}
MoveOutcome ImapBox::move(const Context&, const std::vector<std::string>&, const std::string&) {
  return {{}, notYet()};
}
Result<std::optional<SentReply>> ImapBox::replied(const Context&, const Original&) {
  return notYet();
}
Result<Report> ImapBox::send(const Context&, const Outgoing&) { return notYet(); }
Status ImapBox::setRead(const Context&, const std::vector<std::string>&, bool) { return notYet(); }
std::optional<IdMap> ImapBox::subjects(const Context&, const std::vector<std::string>&) {
  return std::nullopt;
}
Result<WatchStep> ImapBox::watchNext(const Context&, const WatchSpec&, const Position&) {
  return notYet();
}
Result<WatchStep> ImapBox::watchStart(const Context&, const WatchSpec&) { return notYet(); }

}  // namespace mail
