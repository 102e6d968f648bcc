// What the IMAP back end shows of messages: the search a query asks for, the listing with its
// snippets, a message read in full, and subjects by id.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "html_text.h"
#include "imap_box.h"
#include "imap_parts.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "mime_parts.h"
#include "patterns.h"
#include "text.h"

namespace mail {
namespace {

constexpr std::uint64_t kPartLimit = 4194304;  // body parts are fetched up to 4 MiB
constexpr std::uint64_t kSnippetBytes = 2048;
constexpr std::size_t kSnippetChars = 160;

// The first <token> of a Message-ID header, without its angle brackets.
std::string messageIdToken(const std::string& value) {
  std::string token;
  RE2::PartialMatch(value, sharedPatterns().messageIdToken, &token);
  return token;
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
  // Text made from HTML is without invisible padding already.
  text = oneLine(html ? htmlToTextLinks(text).text : withoutInvisiblePadding(text));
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
  if (q.Before.set) {
    const Civil c = civil(q.Before);
    keys.push_back(ImapSearchKey::before(ImapDate{c.year, c.month, c.day}));
  }
  if (!keys.empty()) scope += " matching the query";
  return keys;
}

}  // namespace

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
  auto fetched = fetchDecoded(**c, ImapUidSet::of(uids), items);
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
  // Newest first means latest arrival first. A message moved in from another folder arrived
  // long ago but has the highest UID, so a server that can sort by arrival is asked to; one
  // that cannot lists by UID, which is arrival order for mail delivered to the folder.
  // SORT puts messages that arrived in the same second in UID order, so the order asked for
  // is oldest first, and reversed here: the newest UID of such a group comes first.
  auto c = client();
  if (!c) return c.error();
  ImapSearchOrder order =
      (*c)->hasCapability("SORT") ? ImapSearchOrder::kArrival : ImapSearchOrder::kServer;
  auto found = openAndSearch(*full, keys, &order);
  if (!found) return found.error();
  std::vector<std::uint32_t> uids = std::move(*found);
  if (order == ImapSearchOrder::kServer) std::sort(uids.begin(), uids.end());
  if (!q.BeforeID.empty()) {
    // Older than a message of this folder: those before it in the order above (oldest first);
    // when it is gone, those with lower UIDs.
    auto parsed = parseIMAPID(q.BeforeID);
    if (!parsed) return noMessage(q.BeforeID);
    if (parsed->folder != *full)
      return Failure{"Message " + q.BeforeID + " is not in " + shownName(*full) +
                     ", so before: cannot list what is older than it there."};
    const auto at = std::find(uids.begin(), uids.end(), parsed->uid);
    if (at != uids.end()) {
      uids.erase(at, uids.end());
    } else {
      std::erase_if(uids, [&](std::uint32_t uid) { return uid >= parsed->uid; });
    }
  }
  if (q.Max > 0 && uids.size() > static_cast<std::size_t>(q.Max))
    uids.erase(uids.begin(), uids.end() - q.Max);
  auto listed = summaries(*full, uids);
  if (!listed) return listed.error();
  // summaries() gives UID order; the listing takes the order of `uids`, newest first.
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < uids.size(); ++i) rank[imapID(*full, uids[i])] = i;
  std::sort(listed->begin(), listed->end(), [&](const Summary& a, const Summary& b) {
    return rank[a.ID] > rank[b.ID];
  });
  return Listing{std::move(*listed), scope};
}

Result<FullMessage> ImapBox::read(const Context&, const std::string& id) {
  ImapFetchItems items;
  items.flags = items.internalDate = items.envelope = items.bodyStructure = true;
  items.sections = {replyHeaderFields()};
  auto one = fetchOne(id, items);
  if (!one) return one.error();
  const ImapId& parsed = one->at;
  const ImapFetched* answer = &one->answer;

  FullMessage msg = messageHeaders(parsed.folder, *answer);
  if (answer->body) {
    MAIL_RETURN_IF_ERROR(readBodies(parsed.uid, *answer->body, msg));
    msg.Attachments = attachmentList(*answer->body);
    decodedSizes(parsed.uid, attachmentParts(*answer->body), msg.Attachments);
  }
  return msg;
}

Result<AttachmentContent> ImapBox::attachment(const Context&, const std::string& id,
                                              std::size_t n) {
  ImapFetchItems items;
  items.bodyStructure = true;
  auto one = fetchOne(id, items);
  if (!one) return one.error();
  const ImapId& parsed = one->at;
  const ImapFetched* answer = &one->answer;

  AttachmentContent out;
  out.messageID = imapID(parsed.folder, parsed.uid);
  if (!answer->body) return out;
  const std::vector<const ImapBodyPart*> parts = attachmentParts(*answer->body);
  out.count = parts.size();
  if (n == 0 || n > parts.size()) return out;
  const ImapBodyPart& part = *parts[n - 1];
  out.info = attachmentList(*answer->body)[n - 1];
  if (const std::string* charset = part.param("charset")) out.charset = *charset;
  // The server gives the encoded size; base64 takes four characters for three bytes.
  Attachment decoded = out.info;
  if (part.encoding == "base64") decoded.Size = decoded.Size / 4 * 3;
  if (!attachmentFetched(decoded)) return out;
  ImapFetchItems content;
  content.sections = {ImapBodySection::of(sectionOf(part))};
  auto c = client();
  if (!c) return c.error();
  auto got = (*c)->uidFetch(ImapUidSet::of({parsed.uid}), content);
  if (!got) return imapFailure("read the attachment", got.error());
  const ImapSection* section = got->size() == 1 ? got->front().section(sectionOf(part)) : nullptr;
  if (!section || !section->data) return noMessage(id);
  // A part longer than the server said is read no further than the limit allows.
  std::string_view bytes = *section->data;
  const std::size_t most = static_cast<std::size_t>(kAttachmentLimit) / 3 * 4 + 4096;
  out.cut = bytes.size() > most;
  out.bytes = decodeTransfer(bytes.substr(0, most), part.encoding, out.cut);
  if (out.bytes.size() > static_cast<std::size_t>(kAttachmentLimit)) {
    out.bytes.resize(static_cast<std::size_t>(kAttachmentLimit));
    out.cut = true;
  }
  out.fetched = true;
  return out;
}

void ImapBox::decodedSizes(std::uint32_t uid, const std::vector<const ImapBodyPart*>& parts,
                           std::vector<Attachment>& attachments) {
  // The server gives a part's encoded size; Gmail and Graph give the file's. The last bytes of
  // each base64 attachment, fetched together, tell the decoded size; any other encoding keeps
  // the size the server gave, and so does every attachment when the fetch fails.
  ImapFetchItems tails;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < parts.size() && i < attachments.size(); ++i) {
    const ImapBodyPart& part = *parts[i];
    if (part.encoding != "base64" || part.size == 0) continue;
    const std::uint64_t length = std::min(part.size, kBase64Tail);
    tails.sections.push_back(
        ImapBodySection::partial(sectionOf(part), part.size - length, length));
    asked.push_back(i);
  }
  if (asked.empty()) return;
  auto c = client();
  if (!c) return;
  auto got = (*c)->uidFetch(ImapUidSet::of({uid}), tails);
  if (!got || got->size() != 1) return;
  for (std::size_t i : asked) {
    const ImapSection* tail = got->front().section(sectionOf(*parts[i]));
    if (!tail || !tail->data) continue;
    if (auto size = base64DecodedSize(parts[i]->size, *tail->data))
      attachments[i].Size = static_cast<std::int64_t>(*size);
  }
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
    auto fetched = fetchDecoded(**c, ImapUidSet::of(grouped->uids[folder]), items);
    if (!fetched) continue;
    for (const auto& answer : *fetched)
      if (answer.uid && answer.envelope)
        out[imapID(folder, *answer.uid)] = answer.envelope->subject;
  }
  return out;
}

}  // namespace mail
