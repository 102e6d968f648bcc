// The parts of a MIME message as any reader describes them (an IMAP server's BODYSTRUCTURE, or
// our own reading of a raw message): their parameters, which part holds the text the member
// reads, which parts are attachments, and how a part's bytes become UTF-8 text. The rules are
// written once, over any part record that has the members named below, so every back end picks
// the same part of the same message. Everything here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace mail {

// A Content-Type or Content-Disposition parameter.
struct MimeParam {
  std::string name;  // lower case
  // Encoded words decoded; an RFC 2231 value (name*=charset''%XX, name*0, name*1, ...) joined
  // and decoded under its plain name. What cannot be decoded stays as sent.
  std::string value;
};

struct MimeDisposition {
  std::string type;  // lower case: "attachment", "inline"
  std::vector<MimeParam> params;
};

// The text with its RFC 2047 encoded words decoded (decodeHeaderWords); as it is when there are
// none or when they do not decode.
std::string wordsDecoded(std::string text);

// The parameters as written (names lower-cased) with RFC 2231's pieces joined and decoded under
// their plain names: a parameter may come in numbered pieces (name*0, name*1, ...), and a piece
// whose name ends in "*" is percent-encoded, the first one led by charset'language'. The
// extended form wins over a plain parameter of the same name (RFC 2231 §4.1's fallback for
// readers that do not know it). A parameter that cannot be decoded stays as it was sent; plain
// values get their encoded words decoded.
std::vector<MimeParam> joinedParams(std::vector<MimeParam> params);

// A part's bytes with the transfer encoding ("base64", "quoted-printable"; anything else is
// taken as it is) undone.
std::string decodeTransfer(std::string_view bytes, std::string_view encoding, bool truncated);

// A part's bytes as UTF-8 text with LF line ends: the transfer encoding ("base64",
// "quoted-printable"; anything else is taken as it is) undone, then the character set converted
// (when it is set and is not UTF-8 or US-ASCII, and converts), then every invalid run made one
// U+FFFD. `truncated` says the bytes were cut short of the part's end.
std::string decodeBodyText(std::string_view bytes, std::string_view encoding,
                           std::string_view charset, bool truncated);

// The rules below take any part record P with: type, subtype (strings), params and, in
// disposition (std::optional), type and params (each a vector of MimeParam), children (vector
// of P), isMultipart() and param(lower-case name) → const std::string* or nullptr.

// A leaf part's media type in lower case. RFC 2045 §5.2: a Content-Type that cannot be read
// means text/plain; servers report "Content-Type: text" with an empty type and subtype.
template <class P>
std::pair<std::string, std::string> mediaTypeOf(const P& part) {
  if (part.type.empty() || part.subtype.empty()) return {"text", "plain"};
  return {asciiLower(part.type), asciiLower(part.subtype)};
}

template <class P>
const std::string* dispositionParam(const P& part, std::string_view name) {
  if (!part.disposition) return nullptr;
  for (const auto& p : part.disposition->params)
    if (p.name == name) return &p.value;
  return nullptr;
}

// A part the sender attached rather than wrote: disposition "attachment", or a file name in the
// disposition or a name in the content type.
template <class P>
bool isAttachmentPart(const P& part) {
  if (part.disposition && asciiLower(part.disposition->type) == "attachment") return true;
  if (const std::string* f = dispositionParam(part, "filename"); f && !f->empty()) return true;
  if (const std::string* n = part.param("name"); n && !n->empty()) return true;
  return false;
}

// Every attachment below the part, in order, multiparts entered (an attached message is one
// attachment; its own parts are not entered).
template <class P>
void attachmentPartsOf(const P& part, std::vector<const P*>& out) {
  if (part.isMultipart()) {
    for (const auto& child : part.children) attachmentPartsOf(child, out);
    return;
  }
  if (isAttachmentPart(part)) out.push_back(&part);
}

// The name an attachment is shown under: its disposition's file name, else its type's name,
// else "(no name)".
template <class P>
std::string attachmentName(const P& part) {
  if (const std::string* f = dispositionParam(part, "filename"); f && !f->empty()) return *f;
  if (const std::string* n = part.param("name"); n && !n->empty()) return *n;
  return "(no name)";
}

// The first text part of that subtype that is not an attachment, in order, multiparts entered
// (other containers, a forwarded message among them, are not); nullptr when there is none.
template <class P>
const P* firstTextPart(const P& part, std::string_view subtype) {
  if (part.isMultipart()) {
    for (const auto& child : part.children)
      if (const P* hit = firstTextPart(child, subtype)) return hit;
    return nullptr;
  }
  const auto [type, sub] = mediaTypeOf(part);
  if (type == "text" && sub == asciiLower(subtype) && !isAttachmentPart(part)) return &part;
  return nullptr;
}

}  // namespace mail
