#include "imap_parts.h"

#include "charset.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "text.h"

namespace mail {
namespace {

// A leaf part's media type in lower case. RFC 2045 §5.2: a Content-Type that cannot be read
// means text/plain; servers report "Content-Type: text" with an empty type and subtype.
std::pair<std::string, std::string> mediaType(const ImapBodyPart& part) {
  if (part.type.empty() || part.subtype.empty()) return {"text", "plain"};
  return {asciiLower(part.type), asciiLower(part.subtype)};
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
  const auto [type, subtype] = mediaType(part);
  a.Type = type + "/" + subtype;
  a.Size = static_cast<std::int64_t>(part.size);
  out.push_back(std::move(a));
}

const ImapBodyPart* findTextPart(const ImapBodyPart& part, std::string_view subtype) {
  if (part.isMultipart()) {
    for (const auto& child : part.children)
      if (const ImapBodyPart* hit = findTextPart(child, subtype)) return hit;
    return nullptr;
  }
  const auto [type, sub] = mediaType(part);
  if (type == "text" && sub == asciiLower(subtype) && !isAttachment(part)) return &part;
  return nullptr;
}

}  // namespace

bool isAttachment(const ImapBodyPart& part) {
  if (part.disposition && asciiLower(part.disposition->type) == "attachment") return true;
  if (const std::string* f = dispositionParam(part, "filename"); f && !f->empty()) return true;
  if (const std::string* n = part.param("name"); n && !n->empty()) return true;
  return false;
}

const ImapBodyPart* textPart(const ImapBodyPart& structure, std::string_view subtype) {
  return findTextPart(structure, subtype);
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
  return lfLineEnds(validUtf8PerRun(data));
}

}  // namespace mail
