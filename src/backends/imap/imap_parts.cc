#include "imap_parts.h"

#include "mail_header.h"
#include "mime_parts.h"
#include "text.h"

namespace mail {
namespace {

void decodeEnvelope(ImapEnvelope& e) {
  e.subject = wordsDecoded(std::move(e.subject));
  for (auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc})
    for (ImapAddress& a : *list) a.name = wordsDecoded(std::move(a.name));
}

// The reader bounds how deeply a body structure nests, so the recursion is bounded too.
void decodeBody(ImapBodyPart& part) {
  part.params = joinedParams(std::move(part.params));
  if (part.disposition) part.disposition->params = joinedParams(std::move(part.disposition->params));
  if (part.envelope) decodeEnvelope(*part.envelope);
  for (ImapBodyPart& child : part.children) decodeBody(child);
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
  const auto [type, subtype] = mediaTypeOf(part);
  a.Type = type + "/" + subtype;
  a.Size = static_cast<std::int64_t>(part.size);
  out.push_back(std::move(a));
}

}  // namespace

void decodeMimeWords(ImapFetched& answer) {
  if (answer.envelope) decodeEnvelope(*answer.envelope);
  if (answer.body) decodeBody(*answer.body);
}

ImapResult<std::vector<ImapFetched>> fetchDecoded(ImapClient& c, const ImapUidSet& uids,
                                                  const ImapFetchItems& items) {
  auto fetched = c.uidFetch(uids, items);
  if (fetched) {
    for (ImapFetched& answer : *fetched) decodeMimeWords(answer);
  }
  return fetched;
}

bool isAttachment(const ImapBodyPart& part) { return isAttachmentPart(part); }

const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype) {
  return firstTextPart(structure, subtype);
}

std::vector<Attachment> attachmentList(const ImapBodyPart& structure) {
  std::vector<Attachment> out;
  walkAttachments(structure, out);
  return out;
}

std::string addressList(const std::vector<ImapAddress>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const ImapAddress& a = addresses[i];
    const std::string address =
        !a.mailbox.empty() && !a.host.empty() ? a.mailbox + "@" + a.host : "";
    if (i) out += ", ";
    out += mailboxText({a.name, address});
  }
  return out;
}

std::optional<Time> envelopeDate(const ImapFetched& f) {
  if (!f.envelope || f.envelope->date.empty()) return std::nullopt;
  auto t = parseMailDate(f.envelope->date);
  if (!t) return std::nullopt;
  return *t;
}

std::string decodePart(std::string_view bytes, const ImapBodyPart& part, bool truncated) {
  const std::string* charset = part.param("charset");
  return decodeBodyText(bytes, part.encoding, charset ? *charset : "", truncated);
}

}  // namespace mail
