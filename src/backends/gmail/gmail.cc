// The Gmail back end's reading half: how it is built, Gmail labels in the role of folders,
// listing and searching, the summaries of a listing, and reading one message.
#include "gmail.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "charset.h"
#include "gmail_box.h"
#include "html_entities.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "text.h"

namespace mail {
namespace {

// Parts nest far less deeply in any real message; a deeper answer is not read.
constexpr int kMaxPartDepth = 200;

// Role words a member may write for a folder, and the system label each means.
constexpr RoleWord kRoleLabels[] = {
    {"inbox", "INBOX"}, {"sent", "SENT"},       {"drafts", "DRAFT"},
    {"junk", "SPAM"},   {"spam", "SPAM"},       {"trash", "TRASH"},
    {"bin", "TRASH"},   {"starred", "STARRED"}, {"important", "IMPORTANT"}};

// The role a system label plays in the folder list.
constexpr RoleWord kLabelRoles[] = {
    {"INBOX", "inbox"}, {"SENT", "sent"},       {"DRAFT", "drafts"},       {"SPAM", "junk"},
    {"TRASH", "trash"}, {"STARRED", "flagged"}, {"IMPORTANT", "important"}};

// Reads one node of the MIME tree and, by recursion, its children; readGmailMessage starts it at
// depth 0, so a node at depth 200 is still read and one at 201 is refused. A false from a child
// travels up through its parents, so one malformed part makes the entire message unreadable rather
// than leaving a gap in the tree.
bool readPart(const JsonIn& v, GmailPart& out, int depth) {
  if (depth > kMaxPartDepth) return false;
  JsonFields f(v);
  f.str("mimeType", out.mimeType);
  f.str("filename", out.filename);
  if (const JsonIn* headers = f.array("headers")) {
    for (const auto& h : *headers) {
      JsonFields hf(h);
      std::string name, value;
      hf.str("name", name);
      hf.str("value", value);
      if (!hf.ok()) return false;
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (const JsonIn* body = f.object("body")) {
    JsonFields b(*body);
    b.str("data", out.data);
    b.integer("size", out.size);
    b.str("attachmentId", out.attachmentId);
    if (!b.ok()) return false;
  }
  if (const JsonIn* parts = f.array("parts")) {
    for (const auto& p : *parts) {
      GmailPart child;
      if (!readPart(p, child, depth + 1)) return false;
      out.parts.push_back(std::move(child));
    }
  }
  // The outcome of the field reads on this node is asked for once, here, after the last of them; a
  // caller must not use `out` when the answer is false, as it may be half filled.
  return f.ok();
}

// The content of a body part: base64url with its "=" fill, or without it.
std::optional<std::string> decodeBodyData(std::string_view data) {
  // The strict reading comes first and the lenient one second. "TWE=" decodes at once to "Ma";
  // "TWE==" has the wrong amount of fill, so its "=" signs are stripped and "TWE" is decoded as
  // unpadded, again giving "Ma".
  if (auto bytes = base64Decode(data, Base64Alphabet::kUrl, Base64Padding::kPadded)) return bytes;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  return base64Decode(data, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
}

// The charset parameter of a part's Content-Type header, quotes removed; empty when none.
std::string partCharset(const GmailPart& part) { return charsetOf(part.header("Content-Type")); }

// The first body part of the type, depth first from `part` itself: a part with a file name is
// an attachment, never the body, and a part whose data does not decode is passed over.
std::optional<std::string> findBody(const GmailPart& part, std::string_view type) {
  // A multipart container carries no data of its own, so it fails this test and the search moves
  // on to its children.
  if (part.filename.empty() && !part.data.empty() && equalAsciiFold(part.mimeType, type)) {
    // When the data does not decode, control falls through to the children and then back to the
    // caller's loop, so a later part of the same type can still supply the body.
    if (auto bytes = decodeBodyData(part.data)) {
      // Gmail hands the part's bytes in the part's own character set.
      const std::string charset = partCharset(part);
      // Conversion has to precede the UTF-8 repair below, which would otherwise damage bytes that
      // are valid in the declared charset. If toUtf8 yields nothing, the unconverted bytes are
      // kept and go through that repair instead of the part being lost.
      if (!charset.empty() && !isUtf8OrAscii(charset))
        if (auto converted = toUtf8(charset, *bytes)) *bytes = std::move(*converted);
      return lfLineEnds(validUtf8PerRun(*bytes));
    }
  }
  // The first hit ends the search: with two text/plain parts side by side, the second is not
  // joined to the first.
  for (const auto& child : part.parts)
    if (auto text = findBody(child, type)) return text;
  return std::nullopt;
}

// The parts a message lists as its attachments: those with a file name, depth first.
void attachmentParts(const GmailPart& part, std::vector<const GmailPart*>& out) {
  // The order of this walk is a contract: collectAttachments lists by it and GmailBox::attachment
  // picks number n by it, so both must keep using this function. A named part is added before its
  // children, which are walked too. The pointers lead into the tree of `part`, which has to
  // outlive `out` and stay unchanged.
  if (!part.filename.empty()) out.push_back(&part);
  for (const auto& child : part.parts) attachmentParts(child, out);
}

void collectAttachments(const GmailPart& part, std::vector<Attachment>& out) {
  std::vector<const GmailPart*> parts;
  attachmentParts(part, parts);
  for (const GmailPart* p : parts) out.push_back({p->filename, p->mimeType, p->size});
}

// A search term's value: in double quotes (with the quotes inside dropped) when it holds a
// blank, a tab or a double quote; else as it is.
std::string gmailQuote(std::string_view text) {
  if (text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  // An inner quote would end the phrase early, so Ann "Bo" Lee goes out as "Ann Bo Lee" within one
  // pair of quotes.
  for (char c : text)
    if (c != '"') out += c;
  return out + "\"";
}

// A label name as the member may write it: blanks and "/" as "-", lower case.
std::string normalLabelName(std::string_view name) {
  // "Work/To Do" becomes "work-to-do". The mapping loses information: "a b", "a/b" and "A-B" all
  // come out as "a-b", so findLabel applies it to both sides and takes the first label that
  // matches.
  std::string out(name);
  std::replace(out.begin(), out.end(), ' ', '-');
  std::replace(out.begin(), out.end(), '/', '-');
  return toLower(out);
}

// Needs the From, Subject and Date headers in the answer, which is why the metadata requests name
// these three; one that is absent leaves its field empty.
Summary summaryOf(const GmailMessage& m) {
  Summary s;
  s.ID = m.id;
  s.Thread = m.threadId;
  s.From = m.payload.addresses("From");
  s.Subject = m.payload.header("Subject");
  s.Date = m.payload.header("Date");
  s.Unread = m.hasLabel("UNREAD");
  // Entities are decoded first, because padding characters written as entities only become
  // recognisable to the second step once decoded.
  s.Snippet = withoutInvisiblePadding(decodeHtmlEntities(m.snippet));
  return s;
}

}  // namespace

// Names are compared without regard to ASCII case, and the first of several headers with the same
// name wins. A missing header and an empty one look alike to the caller.
std::string GmailPart::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalAsciiFold(n, name)) return v;
  return "";
}

std::string GmailPart::addresses(std::string_view name) const {
  std::string value = header(name);
  // A value that cannot be normalised as an address list is handed on as it was written, so a
  // sender with a malformed From line still shows up.
  if (auto normal = normalAddressList(value)) return std::move(*normal);
  return value;
}

// Compares label ids, exactly and case by case: "UNREAD" matches, "unread" does not, and a label's
// display name is no use here.
bool GmailMessage::hasLabel(std::string_view label) const {
  return std::find(labelIds.begin(), labelIds.end(), label) != labelIds.end();
}

// Gmail's own arrival time, in milliseconds, is preferred to the Date header, which the sender
// writes. The complete string must be a positive number: "12x" stops short of the end and "" does
// not parse, so both fall back to the header. If that fails too, the result is an unset Time,
// which arrivalOf tests for.
Time GmailMessage::when() const {
  std::int64_t ms = 0;
  const char* first = internalDate.data();
  const char* last = first + internalDate.size();
  auto [end, ec] = std::from_chars(first, last, ms);
  if (ec == std::errc() && end == last && ms > 0) return Time::fromUnixMillis(ms);
  auto date = parseMailDate(payload.header("Date"));
  return date ? *date : Time{};
}

// Gives nothing when any field read here is malformed, so callers get a wholly read message or
// none. An answer without a payload, as the "minimal" format gives, leaves the part tree empty.
std::optional<GmailMessage> readGmailMessage(const JsonIn& answer) {
  if (!answer.is_object()) return std::nullopt;
  GmailMessage m;
  JsonFields f(answer);
  f.id("id", m.id);
  f.id("threadId", m.threadId);
  f.str("internalDate", m.internalDate);
  f.strings("labelIds", m.labelIds);
  f.str("snippet", m.snippet);
  if (const JsonIn* payload = f.object("payload"))
    if (!readPart(*payload, m.payload, 0)) return std::nullopt;
  if (!f.ok()) return std::nullopt;
  return m;
}

bool isHistoryId(std::string_view id) {
  std::uint64_t n = 0;
  const char* last = id.data() + id.size();
  // The number must fill the string and fit in 64 unsigned bits: "123" passes, while "12a", "+5"
  // and 18446744073709551616 do not. The emptiness test below comes first, so front() is not
  // called on an empty id.
  auto [end, ec] = std::from_chars(id.data(), last, n);
  return !id.empty() && ec == std::errc() && end == last && id.front() != '-';
}

// Gmail reports a malformed id with status 400 rather than 404. The text of the error is checked
// as well, since a 400 can also mean that something else in the request was wrong.
bool namesNoMessage(const RestError& e) {
  return e.isStatus(404) ||
         (e.isStatus(400) && asciiLower(e.api().message).find("invalid id") != std::string::npos);
}

// For requests about a single message: an id that matches nothing is reported as a missing message
// before the general Gmail wording is considered.
Failure readFailure(const RestError& e, const std::string& id) {
  if (namesNoMessage(e)) return noMessage(id);
  return gmailFailure(e, kGmailReadonlyScope);
}

const HttpWords gmailWords{"Gmail", "The Gmail connection needs reconnecting in Admin, Connections."};

Failure gmailFailure(const RestError& e, std::string_view scope, bool nothingSent) {
  return Failure{gmailWords.describe(e, scope, nothingSent)};
}

// Wraps an answer that arrived but could not be understood as a RestError, so it gets its wording
// from the same place as a failed call.
Failure gmailUnreadable(std::string_view scope, bool nothingSent) {
  return gmailFailure(RestError::unreadable(), scope, nothingSent);
}

GmailBox::GmailBox(std::unique_ptr<RestClient> api) : api_(std::move(api)) {}
GmailBox::~GmailBox() = default;

// Shared by allLabels and read, so that an answer fetched by read can be handed to allLabels and
// parsed there.
RestRequest labelsRequest() {
  RestRequest req;
  req.path = "/labels";
  return req;
}

// Fetches the labels once and then serves them from labels_. `fetched`, when given, is an answer
// already in hand; it is moved from, and it is ignored if the labels are known. The returned
// pointer leads into labels_, so it must not be held across createFolder, which empties the cache.
Result<const std::vector<GmailLabel>*> GmailBox::allLabels(const Context& ctx,
                                                           RestResult<RestAnswer>* fetched) {
  if (labels_) return &*labels_;
  RestResult<RestAnswer> answer =
      fetched != nullptr ? std::move(*fetched) : api_->call(ctx, labelsRequest());
  if (!answer) return gmailFailure(answer.error(), kGmailReadonlyScope);
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return gmailUnreadable(kGmailReadonlyScope);
  JsonFields f(*obj);
  std::vector<GmailLabel> labels;
  if (const JsonIn* list = f.array("labels")) {
    for (const auto& l : *list) {
      JsonFields lf(l);
      GmailLabel label;
      lf.str("id", label.id);
      lf.str("name", label.name);
      if (!lf.ok()) return gmailUnreadable(kGmailReadonlyScope);
      labels.push_back(std::move(label));
    }
  }
  if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);
  // Stored only after the complete list has been read, so a failure leaves the cache empty and the
  // next call asks again.
  labels_ = std::move(labels);
  return &*labels_;
}

// Tries the exact id, then the normalised name, then the role word, and the order matters: "junk"
// finds a label the person named "Junk" if there is one, and only otherwise the system label SPAM.
// An empty optional means there is no such label; an error means the labels could not be fetched.
Lookup<GmailLabel> GmailBox::findLabel(const Context& ctx, const std::string& name) {
  auto labels = allLabels(ctx);
  if (!labels) return labels.error();
  for (const auto& l : **labels)
    if (l.id == name) return std::optional<GmailLabel>(l);
  const std::string wanted = normalLabelName(name);
  for (const auto& l : **labels)
    if (normalLabelName(l.name) == wanted) return std::optional<GmailLabel>(l);
  if (const char* id = roleWordFor(kRoleLabels, name)) {
    for (const auto& l : **labels)
      if (l.id == id) return std::optional<GmailLabel>(l);
  }
  return std::optional<GmailLabel>();
}

// For callers that cannot go on without the label: its absence becomes a failure here, where
// findLabel reports it as an ordinary result.
Result<GmailLabel> GmailBox::resolveLabel(const Context& ctx, const std::string& name) {
  return required(findLabel(ctx, name), name, "label");
}

Result<FolderList> GmailBox::folders(const Context& ctx) {
  auto labels = allLabels(ctx);
  if (!labels) return labels.error();
  FolderList out;
  out.delimiter = "/";
  for (const auto& l : **labels) {
    // These mark a state or a category rather than a place to keep mail, so the folder list omits
    // them. findLabel does not filter them, so they can still be named in a search.
    if (l.id == "UNREAD" || l.id == "CHAT" || l.id.starts_with("CATEGORY_")) continue;
    const char* role = roleNamed(kLabelRoles, l.id);
    MailFolder f{l.name, role ? role : ""};
    out.folders.push_back(std::move(f));
  }
  return out;
}

// Accepts whatever findLabel does, so a role word such as "bin" counts as an existing folder when
// the TRASH label is listed.
Result<bool> GmailBox::hasFolder(const Context& ctx, const std::string& name) {
  auto found = findLabel(ctx, name);
  if (!found) return found.error();
  return found->has_value();
}

Status GmailBox::createFolder(const Context& ctx, const std::string& name) {
  RestRequest req;
  req.method = "POST";
  req.path = "/labels";
  req.body =
      Json{{"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"}, {"name", name}};
  req.wantAnswer = false;
  auto answer = api_->call(ctx, req);
  // Status 409 means the label already exists, which is the state the caller wanted, so it counts
  // as success.
  if (!answer && !answer.error().isStatus(409))
    return gmailWords.fault(answer.error(), kGmailModifyScope)
        .followedBy("The label " + quote(name) + " was not created; nothing was changed.")
        .failure();
  labels_.reset();  // the new label (or the one that was there) is fetched with the rest
  return {};
}

// Works in three steps: build the query, fetch the matching ids, then fetch a summary for those
// kept. The phrase built along the way describes what was searched, for the caller to show.
Result<Listing> GmailBox::list(const Context& ctx, const Query& q) {
  RestRequest req;
  req.path = "/messages";
  req.query["maxResults"] = {std::to_string(q.Max)};
  std::string phrase = "matching the search";
  // A raw query replaces the folder, sender, subject and date conditions, which are not read in
  // this branch.
  if (!q.Raw.empty()) {
    req.query["q"] = {q.Raw};
  } else {
    if (!q.AnyFolder) {
      // Without a folder the search is confined to the inbox; searching everywhere takes
      // AnyFolder.
      auto label = resolveLabel(ctx, q.Folder.empty() ? "INBOX" : q.Folder);
      if (!label) return label.error();
      req.query["labelIds"] = {label->id};
      phrase = "in " + label->name;
    }
    std::vector<std::string> terms;
    if (q.Unread) terms.push_back("is:unread");
    if (!q.From.empty()) terms.push_back("from:" + gmailQuote(q.From));
    if (!q.Subject.empty()) terms.push_back("subject:" + gmailQuote(q.Subject));
    // Gmail reads a date in after: and before: as midnight Pacific time; the start of the day
    // in the zone the date was meant in goes as epoch seconds, which Gmail takes as they are.
    const auto dayStart = [](const Time& t) {
      // For 2 January 1970 at an offset of +3600 seconds this gives 1 * 86400 - 3600 = 82800,
      // which is 23:00 UTC on 1 January, the moment that day began in the zone.
      const Civil c = civil(t);
      return std::to_string(daysFromCivil(c.year, c.month, c.day) * 86400 - t.offsetSeconds);
    };
    if (!q.Since.isZero()) terms.push_back("after:" + dayStart(q.Since));
    if (!q.Before.isZero()) terms.push_back("before:" + dayStart(q.Before));
    if (!q.BeforeID.empty()) {
      // Older than a message: up to the second after its arrival, the messages of that
      // second listed already dropped below.
      auto arrived = arrivalOf(ctx, q.BeforeID);
      if (!arrived) return arrived.error();
      // If the message arrived at second 1000, the term is before:1001, so others from second 1000
      // are still found. The reference message and those listed ahead of it come back as well,
      // hence the kSameInstant extra ids, which keep the page from running short once they are
      // dropped.
      terms.push_back("before:" + std::to_string(arrived->unix + 1));
      req.query["maxResults"] = {std::to_string(q.Max + kSameInstant)};
    }
    if (!terms.empty()) {
      req.query["q"] = {joined(terms, " ")};
      phrase += " matching the query";
      constexpr std::string_view kSearchFirst = "matching the search ";
      // With AnyFolder the phrase would read "matching the search matching the query", so the
      // first half is cut off; "in INBOX matching the query" is left alone.
      if (phrase.starts_with(kSearchFirst)) phrase.erase(0, kSearchFirst.size());
    }
  }

  auto answer = api_->call(ctx, req);
  if (!answer) return gmailFailure(answer.error(), kGmailReadonlyScope);
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return gmailUnreadable(kGmailReadonlyScope);
  JsonFields f(*obj);
  std::vector<std::string> ids;
  if (const JsonIn* messages = f.array("messages")) {
    for (const auto& m : *messages) {
      JsonFields mf(m);
      std::string id;
      mf.id("id", id);
      if (!mf.ok()) return gmailUnreadable(kGmailReadonlyScope);
      ids.push_back(std::move(id));
    }
  }
  if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);
  // Trimming comes before the summaries are fetched, so no request is spent on a message that
  // would be dropped.
  keepOlderThan(ids, q.BeforeID, q.Max, [](const std::string& id) { return id; });

  auto listed = summaries(ctx, ids);
  if (!listed) return listed.error();
  return Listing{std::move(*listed), std::move(phrase)};
}

// An id that cannot form a path segment is reported as no message, without a request. The tight
// answer limits apply to "minimal" only, since a "full" answer carries bodies and may be large.
Result<GmailMessage> GmailBox::message(const Context& ctx, const std::string& id,
                                       const std::string& format) {
  auto segment = idSegment(id);
  if (!segment) return noMessage(id);
  RestRequest req;
  req.path = "/messages/" + *segment;
  req.query["format"] = {format};
  if (format == "minimal") {
    req.maxAnswer = kMetadataAnswer;
    req.maxValues = kMetadataValues;
  }
  auto answer = api_->call(ctx, req);
  if (!answer) return readFailure(answer.error(), id);
  auto m = readGmailMessage(*answer);
  if (!m) return gmailUnreadable(kGmailReadonlyScope);
  return std::move(*m);
}

Result<Time> GmailBox::arrivalOf(const Context& ctx, const std::string& id) {
  auto m = message(ctx, id, "minimal");
  if (!m) return m.error();
  const Time when = m->when();
  // A paging position cannot be worked out without a time, so an unset one is a failure instead of
  // a search from the wrong place.
  if (!when.set) return gmailUnreadable(kGmailReadonlyScope);
  return when;
}

RestRequest metadataRequest(std::string path, std::vector<std::string> headers) {
  RestRequest req;
  req.path = std::move(path);
  // One message's few headers and snippet: an answer far larger than that is junk, not read
  // whole. (A thread's answer holds many messages, and keeps the client's bounds.)
  if (req.path.starts_with("/messages/")) {
    req.maxAnswer = kMetadataAnswer;
    req.maxValues = kMetadataValues;
  }
  req.query["format"] = {"metadata"};
  req.query["metadataHeaders"] = std::move(headers);
  return req;
}

// The result has one entry per id, in the same order: a summary, an empty optional for a message
// that is gone, or an error. A failure for one id leaves the other entries intact, and the caller
// decides what it means.
std::vector<RestResult<std::optional<Summary>>> GmailBox::summariesEach(
    const Context& ctx, const std::vector<std::string>& ids) {
  // An id that cannot stand in a path names no message: it is gone, as a deleted one is.
  std::vector<RestRequest> requests;
  // Maps an answer back to its id, as skipped ids send no request. With three ids of which the
  // second is unusable, `asked` holds 0 and 2, and answers[1] belongs to out[2].
  std::vector<std::size_t> asked;
  // Entries start out as "gone", so the skipped ids and the 404 answers below need no assignment.
  std::vector<RestResult<std::optional<Summary>>> out(ids.size(), std::optional<Summary>{});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto segment = idSegment(ids[i]);
    if (!segment) continue;
    asked.push_back(i);
    requests.push_back(metadataRequest("/messages/" + *segment, {"From", "Subject", "Date"}));
  }
  auto answers = api_->callAll(ctx, requests, kSummariesInFlight);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const std::size_t i = asked[k];
    const auto& answer = answers[k];
    if (!answer) {
      if (!answer.error().isStatus(404)) out[i] = answer.error();  // 404: went away meanwhile
      continue;
    }
    auto m = readGmailMessage(*answer);
    if (!m) {
      out[i] = RestError::unreadable();
      continue;
    }
    present_.insert(ids[i]);
    out[i] = std::optional<Summary>(summaryOf(*m));
  }
  return out;
}

// The all-or-nothing form of summariesEach: the first error fails the call, while messages that
// are gone are left out, so the result may be shorter than `ids`.
Result<std::vector<Summary>> GmailBox::summaries(const Context& ctx,
                                                 const std::vector<std::string>& ids) {
  std::vector<Summary> out;
  for (auto& got : summariesEach(ctx, ids)) {
    if (!got) return gmailFailure(got.error(), kGmailReadonlyScope);
    if (*got) out.push_back(std::move(**got));
  }
  return out;
}

Result<FullMessage> GmailBox::read(const Context& ctx, const std::string& id) {
  auto segment = idSegment(id);
  if (!segment) return noMessage(id);
  RestRequest req;
  req.path = "/messages/" + *segment;
  req.query["format"] = {"full"};
  // The labels, when not known yet, are asked for beside the message.
  std::vector<RestRequest> requests{req};
  if (!labels_) requests.push_back(labelsRequest());
  auto answers = api_->callAll(ctx, requests, 2);
  auto& answer = answers[0];
  // The message's own failure is looked at before that of the labels, so a wrong id is reported as
  // such even if both requests failed.
  if (!answer) return readFailure(answer.error(), id);
  auto m = readGmailMessage(*answer);
  if (!m) return gmailUnreadable(kGmailReadonlyScope);
  // There is a second answer only when the labels were not cached; otherwise allLabels returns the
  // cached ones without a call. A failure to get the labels fails the read.
  auto labels = allLabels(ctx, answers.size() > 1 ? &answers[1] : nullptr);
  if (!labels) return labels.error();

  FullMessage msg;
  msg.ID = m->id;
  msg.Thread = m->threadId;
  const GmailPart& p = m->payload;
  msg.From = p.addresses("From");
  msg.To = p.addresses("To");
  msg.Cc = p.addresses("Cc");
  msg.Date = p.header("Date");
  msg.Subject = p.header("Subject");
  msg.MessageID = p.header("Message-ID");
  msg.References = p.header("References");
  msg.ReplyTo = p.addresses("Reply-To");
  msg.Arrived = m->when();
  for (const auto& labelId : m->labelIds) {
    // The id is the fallback for a label that is not in the list or has no name, so no label of
    // the message is silently lost.
    std::string shown = labelId;
    for (const auto& l : **labels)
      if (l.id == labelId && !l.name.empty()) {
        shown = l.name;
        break;
      }
    msg.Folders.push_back(std::move(shown));
  }
  // The plain and HTML bodies are searched for independently, and a kind the message lacks is left
  // empty.
  msg.Text = findBody(p, "text/plain").value_or("");
  msg.HTML = findBody(p, "text/html").value_or("");
  collectAttachments(p, msg.Attachments);
  return msg;
}

// `n` counts from 1 in the order of the attachment list that read gives. The result is filled in
// stages, and `fetched` is set only once the bytes are in place, so an early return still tells
// the caller the count and, when n is in range, the file's details.
Result<AttachmentContent> GmailBox::attachment(const Context& ctx, const std::string& id,
                                               std::size_t n) {
  auto m = message(ctx, id, "full");
  if (!m) return m.error();
  std::vector<const GmailPart*> parts;
  attachmentParts(m->payload, parts);
  AttachmentContent out;
  out.messageID = m->id;
  out.count = parts.size();
  // A number out of range is no failure: the caller gets the count and can tell the person how
  // many attachments there are.
  if (n == 0 || n > parts.size()) return out;
  const GmailPart& part = *parts[n - 1];
  out.info = {part.filename, part.mimeType, part.size};
  out.charset = partCharset(part);
  if (!attachmentFetched(out.info)) return out;

  std::string data = part.data;
  if (data.empty() && !part.attachmentId.empty()) {
    // A part of any size but the smallest is fetched on its own.
    auto segment = idSegment(id);
    auto attachment = idSegment(part.attachmentId);
    // The attachment id came from Gmail's answer, not from the caller, so an unusable one is
    // reported as an unreadable answer and not as a missing message.
    if (!segment || !attachment) return gmailUnreadable(kGmailReadonlyScope);
    RestRequest get;
    get.path = "/messages/" + *segment + "/attachments/" + *attachment;
    auto content = api_->call(ctx, get);
    if (!content) return readFailure(content.error(), id);
    const JsonIn* obj = answerObject(*content);
    if (!obj) return gmailUnreadable(kGmailReadonlyScope);
    JsonFields f(*obj);
    f.str("data", data);
    if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);
  }
  auto bytes = decodeBodyData(data);
  if (!bytes) return gmailUnreadable(kGmailReadonlyScope);
  out.bytes = std::move(*bytes);
  // The limit applies to the decoded bytes, not to the longer base64 text. Content of exactly the
  // limit is whole; one byte more is dropped and marked as cut.
  if (out.bytes.size() > static_cast<std::size_t>(kAttachmentLimit)) {
    out.bytes.resize(static_cast<std::size_t>(kAttachmentLimit));
    out.cut = true;
  }
  out.fetched = true;
  return out;
}

// Takes a message id, not a thread id, so it needs two calls: a minimal read to learn the thread,
// then the thread with the headers a summary uses.
Result<Conversation> GmailBox::thread(const Context& ctx, const std::string& id, int max) {
  auto m = message(ctx, id, "minimal");
  if (!m) return m.error();
  auto threadSegment = idSegment(m->threadId);
  if (!threadSegment) return gmailUnreadable(kGmailReadonlyScope);

  auto got = api_->call(ctx, metadataRequest("/threads/" + *threadSegment,
                                             {"From", "Subject", "Date"}));
  if (!got) return readFailure(got.error(), id);
  const JsonIn* obj = answerObject(*got);
  if (!obj) return gmailUnreadable(kGmailReadonlyScope);
  JsonFields f(*obj);
  std::vector<std::pair<Time, Summary>> messages;
  if (const JsonIn* list = f.array("messages")) {
    for (const auto& entry : *list) {
      auto message = readGmailMessage(entry);
      if (!message) return gmailUnreadable(kGmailReadonlyScope);
      // What lies in the trash or among spam is no longer part of the conversation the person
      // sees, unless it is the very message asked about.
      if (message->id != m->id && (message->hasLabel("TRASH") || message->hasLabel("SPAM")))
        continue;
      present_.insert(message->id);
      // The arrival time travels beside the summary because the summary holds only the text of the
      // Date header, which may differ from it.
      messages.emplace_back(message->when(), summaryOf(*message));
    }
  }
  if (!f.ok()) return gmailUnreadable(kGmailReadonlyScope);
  // The message asked about is exempt from the trash and spam filter above, so its absence means
  // the answer does not fit the request. This also rules out an empty list, for which none_of is
  // true.
  if (std::none_of(messages.begin(), messages.end(),
                   [&](const auto& entry) { return entry.second.ID == m->id; }))
    return gmailUnreadable(kGmailReadonlyScope);
  return newestOfConversation(std::move(messages), max);
}

std::unique_ptr<Provider> newGmail(std::string accessToken, std::string_view root,
                                   RestClientOptions options) {
  // The base path ends in "me", Gmail's name for the account the token belongs to, so request
  // paths elsewhere start at "/labels" or "/messages" and need no address.
  auto api = std::make_unique<RestClient>(restBase(root, kGmailRoot, "/gmail/v1/users/me"),
                                          std::move(accessToken), options);
  return std::make_unique<GmailBox>(std::move(api));
}

}  // namespace mail
