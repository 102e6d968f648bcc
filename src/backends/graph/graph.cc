// The Microsoft Graph back end's reading half: how it is built, folder lookup (well-known names,
// top-level folders, the walk down child folders) and the folder list, paging, listing and
// searching, and reading one message.
#include "graph.h"

#include <algorithm>
#include <set>

#include "graph_box.h"
#include "mail_header.h"
#include "mime_message.h"
#include "text.h"

namespace mail {
namespace {

constexpr std::size_t kMaxPages = 50;
constexpr std::size_t kMaxEntries = 5000;
// What an attachment list asks for; the id and the kind (@odata.type) come with every entry.
constexpr char kAttachmentSelect[] = "name,contentType,size";
constexpr char kListSelect[] = "id,conversationId,from,subject,receivedDateTime,isRead,bodyPreview";
constexpr char kReadSelect[] =
    "id,conversationId,internetMessageId,from,toRecipients,ccRecipients,replyTo,subject,"
    "receivedDateTime,isRead,parentFolderId,categories";
// A body part is read up to this many bytes, as on the other back ends.
constexpr std::size_t kPartLimit = 4u << 20;
constexpr char kNoSince[] = "1900-01-01T00:00:00Z";

// Names a member may write for a folder (lower case), and the well-known folder each means.
constexpr RoleWord kWellKnown[] = {
    {"inbox", "inbox"},
    {"drafts", "drafts"},
    {"sent", "sentitems"},
    {"sentitems", "sentitems"},
    {"sent items", "sentitems"},
    {"archive", "archive"},
    {"junk", "junkemail"},
    {"junkemail", "junkemail"},
    {"junk email", "junkemail"},
    {"deleted", "deleteditems"},
    {"deleteditems", "deleteditems"},
    {"deleted items", "deleteditems"},
    {"trash", "deleteditems"},
    {"outbox", "outbox"},
};

// The roles of the folder list, in the order they are looked up.
constexpr RoleWord kFolderRoles[] = {
    {"inbox", "inbox"},       {"drafts", "drafts"},      {"sentitems", "sent"},
    {"junkemail", "junk"},    {"deleteditems", "trash"}, {"archive", "archive"},
    {"outbox", "outbox"},
};

bool readAddress(const JsonIn& v, GraphAddress& out) {
  if (!v.is_object()) return false;
  JsonFields f(v);
  if (const JsonIn* email = f.object("emailAddress")) {
    JsonFields e(*email);
    e.str("name", out.name);
    e.str("address", out.address);
    if (!e.ok()) return false;
  }
  return f.ok();
}

bool readAddresses(JsonFields& f, std::string_view key, std::vector<GraphAddress>& out) {
  const JsonIn* list = f.array(key);
  if (list == nullptr) return f.ok();
  for (const auto& a : *list) {
    GraphAddress address;
    if (!readAddress(a, address)) return false;
    out.push_back(std::move(address));
  }
  return true;
}

Time parsedOrZero(const std::string& text) {
  if (text.empty()) return {};
  return parseRfc3339(text).value_or(Time{});
}

std::optional<std::vector<GraphFolder>> readFolders(const std::vector<JsonIn>& entries) {
  std::vector<GraphFolder> out;
  for (const auto& entry : entries) {
    if (!entry.is_object()) return std::nullopt;
    JsonFields f(entry);
    GraphFolder folder;
    f.str("id", folder.id);
    f.str("displayName", folder.displayName);
    if (!f.ok()) return std::nullopt;
    out.push_back(std::move(folder));
  }
  return out;
}

QueryValues folderQuery() { return {{"$top", {"100"}}, {"$select", {"id,displayName"}}}; }

}  // namespace

std::string GraphAddress::text() const {
  return mailboxText({name, address});
}

Time GraphMessage::received() const { return parsedOrZero(receivedDateTime); }
Time GraphMessage::sent() const { return parsedOrZero(sentDateTime); }

std::optional<GraphMessage> readGraphMessage(const JsonIn& v) {
  if (!v.is_object()) return std::nullopt;
  GraphMessage m;
  JsonFields f(v);
  f.id("id", m.id);
  f.id("conversationId", m.conversationId);
  if (const JsonIn* from = f.find("from"); from != nullptr && !from->is_null()) {
    GraphAddress a;
    if (!readAddress(*from, a)) return std::nullopt;
    m.from = std::move(a);
  }
  if (!readAddresses(f, "toRecipients", m.toRecipients) ||
      !readAddresses(f, "ccRecipients", m.ccRecipients) ||
      !readAddresses(f, "replyTo", m.replyTo))
    return std::nullopt;
  f.str("subject", m.subject);
  f.str("receivedDateTime", m.receivedDateTime);
  f.str("sentDateTime", m.sentDateTime);
  f.str("internetMessageId", m.internetMessageId);
  f.boolean("isRead", m.isRead);
  f.boolean("isDraft", m.isDraft);
  f.str("bodyPreview", m.bodyPreview);
  f.str("parentFolderId", m.parentFolderId);
  f.strings("categories", m.categories);
  if (const JsonIn* body = f.object("body")) {
    JsonFields b(*body);
    m.hasBody = true;
    b.str("contentType", m.bodyType);
    b.str("content", m.bodyContent);
    if (!b.ok()) return std::nullopt;
  }
  if (const JsonIn* removed = f.find("@removed"); removed != nullptr && !removed->is_null())
    m.removed = true;
  if (!f.ok()) return std::nullopt;
  return m;
}

std::string graphAddresses(const std::vector<GraphAddress>& list) {
  std::vector<std::string> texts;
  for (const auto& a : list) texts.push_back(a.text());
  return joined(texts, ", ");
}

Summary summaryOf(const GraphMessage& m) {
  Summary s;
  s.ID = m.id;
  s.Thread = m.conversationId;
  s.From = m.from ? m.from->text() : "";
  s.Subject = m.subject;
  const Time received = m.received();
  s.Date = received.isZero() ? "" : rfc5322(received);
  s.Unread = !m.isRead;
  s.Snippet = withoutInvisiblePadding(m.bodyPreview);
  return s;
}

std::string odataString(std::string_view text) {
  return "'" + replaceAll(text, "'", "''") + "'";
}

const HttpWords graphWords{"Microsoft Graph",
                           "The Microsoft connection needs reconnecting in Admin, Connections."};

Failure graphFailure(const RestError& e, std::string_view scope, bool nothingSent) {
  return Failure{graphWords.describe(e, scope, nothingSent)};
}

Failure graphUnreadable(std::string_view scope, bool nothingSent) {
  return graphFailure(RestError::unreadable(), scope, nothingSent);
}

Failure graphFailure(const PagesError& e, std::string_view scope) {
  if (e.cap) return *e.cap;
  return graphFailure(*e.rest, scope);
}

GraphBox::GraphBox(std::unique_ptr<RestClient> api) : api_(std::move(api)) {}
GraphBox::~GraphBox() = default;

Pages GraphBox::graphPages(const Context& ctx, const std::string& path, const QueryValues& query,
                           const std::string& what, std::size_t limit) {
  std::vector<JsonIn> entries;
  RestRequest req;
  req.path = path;
  req.query = query;
  for (std::size_t pages = 1;; ++pages) {
    auto answer = api_->call(ctx, req);
    if (!answer) return PagesError{std::nullopt, answer.error()};
    const JsonIn* obj = answerObject(*answer);
    if (obj == nullptr) return PagesError{std::nullopt, RestError::unreadable()};
    JsonFields f(*obj);
    std::string nextLink;
    f.str("@odata.nextLink", nextLink);
    if (const JsonIn* value = f.array("value"))
      for (const auto& entry : *value) entries.push_back(entry);
    if (!f.ok()) return PagesError{std::nullopt, RestError::unreadable()};

    const bool done = nextLink.empty() || (limit > 0 && entries.size() >= limit);
    if ((done && entries.size() > kMaxEntries) ||
        (!done && (pages >= kMaxPages || entries.size() >= kMaxEntries))) {
      return PagesError{
          Failure{"Microsoft Graph still had more " + what + " after " + std::to_string(pages) +
                  " pages and " + std::to_string(entries.size()) +
                  " entries, more than Mailer reads in one go (" + std::to_string(kMaxPages) +
                  " pages or " + std::to_string(kMaxEntries) +
                  " entries), so it stopped there; nothing was changed."},
          std::nullopt};
    }
    if (done) return entries;
    req.path = std::move(nextLink);
    req.query.clear();
  }
}

Result<const std::vector<GraphFolder>*> GraphBox::topFolders(const Context& ctx) {
  if (top_) return &*top_;
  auto pages = graphPages(ctx, "/me/mailFolders", folderQuery(), "folders", 0);
  if (!pages) return graphFailure(pages.error(), kGraphReadWriteScope);
  auto folders = readFolders(*pages);
  if (!folders) return graphUnreadable(kGraphReadWriteScope);
  top_ = std::move(*folders);
  return &*top_;
}

Lookup<std::string> GraphBox::findFolder(const Context& ctx,
                                                        const std::string& name) {
  using Found = std::optional<std::string>;
  if (name.empty()) return Found("inbox");
  if (const char* known = roleWordFor(kWellKnown, name)) return Found(known);
  auto top = topFolders(ctx);
  if (!top) return top.error();
  for (const auto& f : **top)
    if (equalFold(f.displayName, name)) return Found(f.id);
  if (name.find('/') == std::string::npos) return Found();

  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    segments.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string current;
  for (const auto& f : **top)
    if (equalFold(f.displayName, segments[0])) {
      current = f.id;
      break;
    }
  if (current.empty()) {
    const char* known = roleWordFor(kWellKnown, segments[0]);
    if (known == nullptr) return Found();
    current = known;
  }
  for (std::size_t i = 1; i < segments.size(); ++i) {
    auto segment = idSegment(current);
    if (!segment) return Found();
    auto pages = graphPages(ctx, "/me/mailFolders/" + *segment + "/childFolders", folderQuery(),
                            "folders in " + quote(name), 0);
    if (!pages) {
      if (pages.error().rest && pages.error().rest->isStatus(404)) return Found();
      return graphFailure(pages.error(), kGraphReadWriteScope);
    }
    auto children = readFolders(*pages);
    if (!children) return graphUnreadable(kGraphReadWriteScope);
    std::string child;
    for (const auto& f : *children)
      if (equalFold(f.displayName, segments[i])) {
        child = f.id;
        break;
      }
    if (child.empty()) return Found();
    current = std::move(child);
  }
  return Found(current);
}

Result<std::string> GraphBox::folderID(const Context& ctx, const std::string& name) {
  return required(findFolder(ctx, name), name);
}

Result<FolderList> GraphBox::folders(const Context& ctx) {
  auto top = topFolders(ctx);
  if (!top) return top.error();
  std::vector<std::pair<std::string, std::string>> roles;  // folder id, role
  for (const auto& [known, role] : kFolderRoles) {
    RestRequest req;
    req.path = std::string("/me/mailFolders/") + known;
    req.query["$select"] = {"id"};
    auto answer = api_->call(ctx, req);
    if (!answer) continue;
    const JsonIn* obj = answerObject(*answer);
    if (obj == nullptr) continue;
    JsonFields f(*obj);
    std::string id;
    f.str("id", id);
    if (!f.ok() || id.empty()) continue;
    roles.emplace_back(std::move(id), role);
  }
  FolderList out;
  out.delimiter = "/";
  for (const auto& f : **top) {
    MailFolder folder{f.displayName, ""};
    for (const auto& [id, role] : roles)
      if (id == f.id) {
        folder.Role = role;
        break;
      }
    out.folders.push_back(std::move(folder));
  }
  return out;
}

Result<bool> GraphBox::hasFolder(const Context& ctx, const std::string& name) {
  auto found = findFolder(ctx, name);
  if (!found) return found.error();
  return found->has_value();
}

Status GraphBox::createFolder(const Context& ctx, const std::string& name) {
  RestRequest req;
  req.method = "POST";
  req.path = "/me/mailFolders";
  req.body = Json{{"displayName", name}};
  req.wantAnswer = false;
  auto answer = api_->call(ctx, req);
  if (!answer) {
    const RestError& e = answer.error();
    const bool exists =
        e.isStatus(409) || (e.kind() == RestError::Kind::kApi && e.api().reason == "ErrorFolderExists");
    if (!exists)
      return graphWords.fault(e, kGraphReadWriteScope)
          .followedBy("The folder " + quote(name) + " was not created; nothing was changed.")
          .failure();
  }
  top_.reset();  // the new folder (or the one that was there) is fetched with the rest
  return {};
}

Result<Listing> GraphBox::list(const Context& ctx, const Query& q) {
  const int max = std::max(q.Max, 1);
  QueryValues query{{"$top", {std::to_string(max)}}, {"$select", {kListSelect}}};
  std::string path = "/me/messages";
  std::string phrase;
  bool folderPath = false;
  if (!q.Raw.empty()) {
    // Quotes inside go as \" and a backslash as \\, so nothing the member writes can close
    // the quoted search early.
    query["$search"] = {"\"" + replaceAll(replaceAll(q.Raw, "\\", "\\\\"), "\"", "\\\"") + "\""};
    phrase = "matching the search";
  } else {
    auto folder = folderID(ctx, q.Folder);
    if (!folder) return folder.error();
    std::vector<std::string> conditions;
    conditions.push_back("receivedDateTime ge " +
                         (q.Since.isZero() ? std::string(kNoSince) : rfc3339(q.Since)));
    if (!q.Before.isZero()) conditions.push_back("receivedDateTime lt " + rfc3339(q.Before));
    if (!q.BeforeID.empty()) {
      // Older than a message: up to its arrival, the messages of that instant listed already
      // dropped below.
      auto arrived = arrivalOf(ctx, q.BeforeID);
      if (!arrived) return arrived.error();
      conditions.push_back("receivedDateTime lt " + *arrived);
      query["$top"] = {std::to_string(max + kSameInstant)};
    }
    if (q.Unread) conditions.push_back("isRead eq false");
    if (!q.From.empty()) {
      const std::string from = odataString(toLower(q.From));
      // A whole address names the sender exactly; any other text is looked for in the address
      // and in the name, as IMAP and Gmail look for it.
      if (q.From.find('@') != std::string::npos && q.From.front() != '@')
        conditions.push_back("from/emailAddress/address eq " + from);
      else
        conditions.push_back("(contains(from/emailAddress/address," + from +
                             ") or contains(from/emailAddress/name," + from + "))");
    }
    if (!q.Subject.empty()) conditions.push_back("contains(subject," + odataString(q.Subject) + ")");
    query["$filter"] = {joined(conditions, " and ")};
    query["$orderby"] = {"receivedDateTime desc"};
    if (q.AnyFolder) {
      phrase = "in any folder";
    } else {
      auto segment = idSegment(*folder);
      if (!segment) return noFolder(q.Folder);
      path = "/me/mailFolders/" + *segment + "/messages";
      folderPath = true;
      phrase = q.Folder.empty() ? "in Inbox" : "in " + q.Folder;
    }
  }

  auto pages = graphPages(ctx, path, query, "messages", static_cast<std::size_t>(max));
  if (!pages) {
    if (folderPath && pages.error().rest && pages.error().rest->isStatus(404))
      return noFolder(q.Folder);
    return graphFailure(pages.error(), kGraphReadWriteScope);
  }
  Listing out;
  out.phrase = std::move(phrase);
  for (const auto& entry : *pages) {
    auto m = readGraphMessage(entry);
    if (!m) return graphUnreadable(kGraphReadWriteScope);
    present_.insert(m->id);
    out.messages.push_back(summaryOf(*m));
  }
  if (!q.BeforeID.empty())
    keepOlderThan(out.messages, q.BeforeID, max, [](const Summary& s) { return s.ID; });
  return out;
}

Result<GraphMessage> GraphBox::messageFields(const Context& ctx, const std::string& id,
                                             const std::string& select) {
  auto segment = idSegment(id);
  if (!segment) return noMessage(id);
  RestRequest req;
  req.path = "/me/messages/" + *segment;
  req.query["$select"] = {select};
  auto answer = api_->call(ctx, req);
  if (!answer) {
    if (answer.error().isStatus(404) || answer.error().isStatus(400)) return noMessage(id);
    return graphFailure(answer.error(), kGraphReadWriteScope);
  }
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return graphUnreadable(kGraphReadWriteScope);
  auto m = readGraphMessage(*obj);
  if (!m) return graphUnreadable(kGraphReadWriteScope);
  return std::move(*m);
}

Result<std::string> GraphBox::arrivalOf(const Context& ctx, const std::string& id) {
  auto m = messageFields(ctx, id, "receivedDateTime");
  if (!m) return m.error();
  // Only a time that reads as one goes into the filter: the second after it, so that the
  // message and every other of its second are listed.
  const auto t = parseRfc3339(m->receivedDateTime);
  if (!t) return graphUnreadable(kGraphReadWriteScope);
  return rfc3339(Time::fromUnix(t->unix + 1));
}

std::string GraphBox::folderName(const Context& ctx, const std::string& id) {
  auto segment = idSegment(id);
  if (!segment) return id;
  RestRequest req;
  req.path = "/me/mailFolders/" + *segment;
  req.query["$select"] = {"displayName"};
  auto answer = api_->call(ctx, req);
  if (!answer) return id;
  const JsonIn* obj = answerObject(*answer);
  if (obj == nullptr) return id;
  JsonFields f(*obj);
  std::string name;
  f.str("displayName", name);
  return f.ok() && !name.empty() ? name : id;
}

namespace {

// The failure of a request about one message: a message the service does not know (404, or 400
// for an id it cannot read) is "no message"; anything else in the service's words.
Failure messageFailure(const RestError& error, const std::string& id) {
  if (error.isStatus(404) || error.isStatus(400)) return noMessage(id);
  return graphFailure(error, kGraphReadWriteScope);
}

// The attachments of a message as the service lists them (…/attachments), in its order, each
// with its id. An attached message (an item attachment) comes without a content type: its raw
// content is the message's MIME, so it is a message/rfc822. Nothing when the answer does not
// read.
std::optional<std::vector<std::pair<std::string, Attachment>>> readAttachments(
    const JsonIn& answer) {
  const JsonIn* obj = answerObject(answer);
  if (obj == nullptr) return std::nullopt;
  JsonFields f(*obj);
  std::vector<std::pair<std::string, Attachment>> out;
  if (const JsonIn* value = f.array("value")) {
    for (const auto& entry : *value) {
      if (!entry.is_object()) return std::nullopt;
      JsonFields af(entry);
      std::string id, kind;
      Attachment a;
      af.str("id", id);  // used only as a path segment, when this attachment is fetched
      af.str("@odata.type", kind);
      af.str("name", a.Name);
      af.str("contentType", a.Type);
      af.integer("size", a.Size);
      if (!af.ok()) return std::nullopt;
      if (a.Type.empty() && kind == "#microsoft.graph.itemAttachment") a.Type = "message/rfc822";
      out.emplace_back(std::move(id), std::move(a));
    }
  }
  if (!f.ok()) return std::nullopt;
  return out;
}

}  // namespace

// The body comes from the message's MIME (…/$value), read as the sender wrote it: the service's
// own "body" is an HTML rendering of plain-text mail and takes the HTML alternative of a
// multipart/alternative, so links, line breaks and lengths would differ from the other back
// ends. The message's fields, its MIME and its attachment list are asked for side by side.
Result<FullMessage> GraphBox::read(const Context& ctx, const std::string& id) {
  auto segment = idSegment(id);
  if (!segment) return noMessage(id);
  const std::string path = "/me/messages/" + *segment;
  std::vector<RestRequest> requests(3);
  requests[0].path = path;
  requests[0].query["$select"] = {kReadSelect};
  requests[1].path = path + "/$value";
  requests[1].rawAnswer = true;
  requests[2].path = path + "/attachments";
  requests[2].query["$select"] = {kAttachmentSelect};
  auto answers = api_->callAll(ctx, requests);
  const auto& answer = answers[0];
  if (!answer) return messageFailure(answer.error(), id);
  auto m = readGraphMessage(answer->is_null() ? JsonIn::object() : *answer);
  if (!m) return graphUnreadable(kGraphReadWriteScope);

  FullMessage msg;
  msg.ID = m->id;
  msg.Thread = m->conversationId;
  msg.From = m->from ? m->from->text() : "";
  msg.To = graphAddresses(m->toRecipients);
  msg.Cc = graphAddresses(m->ccRecipients);
  msg.ReplyTo = graphAddresses(m->replyTo);
  msg.Arrived = m->received();
  msg.Date = msg.Arrived.isZero() ? "" : rfc5322(msg.Arrived);
  msg.Subject = m->subject;
  msg.MessageID = m->internetMessageId;

  const auto& mime = answers[1];
  if (!mime) return messageFailure(mime.error(), id);
  const JsonIn* bytes = mime->is_object() ? &(*mime)["bytes"] : nullptr;
  if (bytes == nullptr || !bytes->is_string()) return graphUnreadable(kGraphReadWriteScope);
  const bool cut = mime->value("cut", false);
  const MimeEntity tree = readMimeMessage(bytes->get_ref<const std::string&>(), cut);
  MimeTexts texts = mimeTexts(tree, kPartLimit);
  msg.Text = std::move(texts.text);
  msg.HTML = std::move(texts.html);
  if (cut && !firstTextPart(tree, "plain") && !firstTextPart(tree, "html")) {
    // The MIME is longer than an answer may be and its text lies beyond what was read (an
    // attachment came first): the service's rendering is better than nothing.
    auto body = renderedBody(ctx, path);
    if (!body) return body.error();
    msg.Text = std::move(body->first);
    msg.HTML = std::move(body->second);
  }

  const auto& listed = answers[2];
  if (!listed) return graphFailure(listed.error(), kGraphReadWriteScope);
  auto attachments = readAttachments(*listed);
  if (!attachments) return graphUnreadable(kGraphReadWriteScope);
  for (auto& entry : *attachments) msg.Attachments.push_back(std::move(entry.second));
  if (!m->parentFolderId.empty()) msg.Folders.push_back(folderName(ctx, m->parentFolderId));
  for (const auto& c : m->categories) msg.Folders.push_back(c);
  return msg;
}

Result<std::pair<std::string, std::string>> GraphBox::renderedBody(const Context& ctx,
                                                                   const std::string& path) {
  RestRequest req;
  req.path = path;
  req.query["$select"] = {"body"};
  auto answer = api_->call(ctx, req);
  if (!answer) return graphFailure(answer.error(), kGraphReadWriteScope);
  auto m = readGraphMessage(answer->is_null() ? JsonIn::object() : *answer);
  if (!m) return graphUnreadable(kGraphReadWriteScope);
  std::pair<std::string, std::string> out;
  if (m->hasBody) (asciiLower(m->bodyType) == "html" ? out.second : out.first) = lfLineEnds(m->bodyContent);
  return out;
}

Result<AttachmentContent> GraphBox::attachment(const Context& ctx, const std::string& id,
                                               std::size_t n) {
  auto segment = idSegment(id);
  if (!segment) return noMessage(id);
  const std::string path = "/me/messages/" + *segment + "/attachments";
  // The list read gives, in the same order; the id of each comes with it.
  RestRequest req;
  req.path = path;
  req.query["$select"] = {kAttachmentSelect};
  auto listed = api_->call(ctx, req);
  if (!listed) return messageFailure(listed.error(), id);
  auto attachments = readAttachments(*listed);
  if (!attachments) return graphUnreadable(kGraphReadWriteScope);
  const auto& entries = *attachments;

  AttachmentContent out;
  out.messageID = id;
  out.count = entries.size();
  if (n == 0 || n > entries.size()) return out;
  out.info = entries[n - 1].second;
  out.charset = charsetOf(out.info.Type);
  if (!attachmentFetched(out.info)) return out;
  // The raw content: a file's bytes, or the MIME of an attached message.
  auto attachment = idSegment(entries[n - 1].first);
  if (!attachment) return graphUnreadable(kGraphReadWriteScope);
  RestRequest get;
  get.path = path + "/" + *attachment + "/$value";
  get.rawAnswer = true;
  get.maxAnswer = static_cast<std::size_t>(kAttachmentLimit);
  auto content = api_->call(ctx, get);
  if (!content) return messageFailure(content.error(), id);
  const JsonIn* bytes = content->is_object() ? &(*content)["bytes"] : nullptr;
  if (bytes == nullptr || !bytes->is_string()) return graphUnreadable(kGraphReadWriteScope);
  out.bytes = bytes->get<std::string>();
  out.cut = content->value("cut", false);
  out.fetched = true;
  return out;
}

Result<Conversation> GraphBox::thread(const Context& ctx, const std::string& id, int max) {
  auto asked = messageFields(ctx, id, "id,conversationId");
  if (!asked) return asked.error();
  if (asked->conversationId.empty()) return graphUnreadable(kGraphReadWriteScope);

  // Mail in Deleted Items or Junk Email is no longer part of the conversation the person sees,
  // unless it is the message asked about. A folder that cannot be looked up leaves its mail in.
  std::vector<RestRequest> away(2);
  away[0].path = "/me/mailFolders/deleteditems";
  away[1].path = "/me/mailFolders/junkemail";
  for (auto& r : away) r.query["$select"] = {"id"};
  std::set<std::string> awayIds;
  for (const auto& got : api_->callAll(ctx, away)) {
    const JsonIn* obj = got ? answerObject(*got) : nullptr;
    if (obj == nullptr) continue;
    JsonFields f(*obj);
    std::string folder;
    f.id("id", folder);
    if (f.ok() && !folder.empty()) awayIds.insert(folder);
  }

  // Every folder's messages of the conversation; the service does not sort a filter on the
  // conversation, so they are sorted here.
  QueryValues query{{"$filter", {"conversationId eq " + odataString(asked->conversationId)}},
                    {"$select", {std::string(kListSelect) + ",parentFolderId"}},
                    {"$top", {"100"}}};
  auto pages = graphPages(ctx, "/me/messages", query, "messages in the conversation", 0);
  if (!pages) return graphFailure(pages.error(), kGraphReadWriteScope);
  std::vector<std::pair<Time, Summary>> messages;
  bool itself = false;
  for (const auto& entry : *pages) {
    auto m = readGraphMessage(entry);
    if (!m) return graphUnreadable(kGraphReadWriteScope);
    // A service that let the filter pass would list other mail: only the conversation counts.
    if (m->conversationId != asked->conversationId) continue;
    if (m->id != asked->id && awayIds.count(m->parentFolderId)) continue;
    itself = itself || m->id == asked->id;
    present_.insert(m->id);
    messages.emplace_back(m->received(), summaryOf(*m));
  }
  if (!itself) return graphUnreadable(kGraphReadWriteScope);
  return newestOfConversation(std::move(messages), max);
}

std::unique_ptr<Provider> newGraph(std::string accessToken, std::string_view root,
                                   RestClientOptions options) {
  auto api = std::make_unique<RestClient>(restBase(root, kGraphRoot, "/v1.0"),
                                          std::move(accessToken), options);
  return std::make_unique<GraphBox>(std::move(api));
}

}  // namespace mail
