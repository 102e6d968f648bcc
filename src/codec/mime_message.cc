#include "mime_message.h"

#include <cstring>

#include "mime_codecs.h"

namespace mail {
namespace {

bool isWsp(char c) { return c == ' ' || c == '\t'; }

// The end of the line that starts at `at` (the index of its line break, or text.size()), and
// where the next line starts.
std::pair<std::size_t, std::size_t> lineAt(std::string_view text, std::size_t at) {
  const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
  if (lf == nullptr) return {text.size(), text.size()};
  std::size_t end = static_cast<const char*>(lf) - text.data();
  const std::size_t next = end + 1;
  if (end > at && text[end - 1] == '\r') --end;
  return {end, next};
}

// The fields a MIME reader needs, unfolded (RFC 5322 §2.2.3: the line breaks before white space
// removed); the first of each name counts.
struct MimeFields {
  std::optional<std::string> contentType, disposition, encoding;
};

// Reads the header block at the start of `text`; returns where the body starts (past the empty
// line), or text.size() when the block does not end: a part with no body.
std::size_t readFields(std::string_view text, MimeFields& out) {
  std::optional<std::string>* current = nullptr;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [end, next] = lineAt(text, at);
    const std::string_view line = text.substr(at, end - at);
    at = next;
    if (line.empty()) return at;
    if (isWsp(line.front())) {
      if (current != nullptr) **current += line;
      continue;
    }
    current = nullptr;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field: passed over
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isWsp(name.back())) name.remove_suffix(1);
    const std::string lower = asciiLower(name);
    std::optional<std::string>* slot = lower == "content-type"                ? &out.contentType
                                       : lower == "content-disposition"       ? &out.disposition
                                       : lower == "content-transfer-encoding" ? &out.encoding
                                                                              : nullptr;
    if (slot == nullptr || slot->has_value()) continue;
    *slot = std::string(line.substr(colon + 1));
    current = slot;
  }
  return text.size();
}

// A structured header value (RFC 2045 §5.1): tokens, "/", ";", "=", quoted strings, with
// comments and white space between them.
class ValueReader {
 public:
  explicit ValueReader(std::string_view s) : s_(s) {}

  void skipSpace() {
    for (;;) {
      while (i_ < s_.size() && (isWsp(s_[i_]) || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size() || s_[i_] != '(') return;
      int depth = 0;  // comments nest (RFC 5322 §3.2.2)
      for (; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\') {
          ++i_;
        } else if (s_[i_] == '(') {
          ++depth;
        } else if (s_[i_] == ')' && --depth == 0) {
          ++i_;
          break;
        }
      }
    }
  }
  bool take(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size();
  }
  // RFC 2045 token: printable ASCII but tspecials and the blank.
  std::string token() {
    skipSpace();
    const std::size_t from = i_;
    while (i_ < s_.size()) {
      const unsigned char c = s_[i_];
      if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c)) break;
      ++i_;
    }
    return std::string(s_.substr(from, i_ - from));
  }
  // A parameter value: a quoted string, or what mailers write unquoted up to the next ";" or
  // blank (many leave "=" and other specials of a boundary unquoted).
  std::optional<std::string> value() {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '"') {
      std::string out;
      for (++i_; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          out += s_[++i_];
        } else if (s_[i_] == '"') {
          ++i_;
          return out;
        } else if (s_[i_] != '\r' && s_[i_] != '\n') {
          out += s_[i_];
        }
      }
      return out;  // an unclosed quote runs to the end of the field
    }
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] != ';' && !isWsp(s_[i_]) && s_[i_] != '\r' && s_[i_] != '\n')
      ++i_;
    if (i_ == from) return std::nullopt;
    return std::string(s_.substr(from, i_ - from));
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The parameters after the value's first item; reading stops at the first one that does not read.
std::vector<MimeParam> readParams(ValueReader& r) {
  std::vector<MimeParam> out;
  while (r.take(';')) {
    if (r.atEnd()) break;  // a ";" at the end is harmless
    std::string name = r.token();
    if (name.empty() || !r.take('=')) break;
    auto value = r.value();
    if (!value) break;
    out.push_back({asciiLower(name), std::move(*value)});
  }
  return joinedParams(std::move(out));
}

struct Reading {
  MimeLimits limits;
  std::size_t parts = 0;
};

bool isDelimiter(std::string_view line, std::string_view boundary, bool& close) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.substr(2, boundary.size()) != boundary)
    return false;
  std::string_view rest = line.substr(2 + boundary.size());
  close = rest.starts_with("--");
  if (close) return true;
  for (char c : rest)
    if (!isWsp(c)) return false;  // "--b2" is not a delimiter of "b"
  return true;
}

MimeEntity readEntity(std::string_view text, bool cut, bool digest, int depth, Reading& reading);

// RFC 2046 §5.1.1: the parts lie between delimiter lines; the line break before a delimiter
// belongs to it. Without a closing delimiter the last part runs to the end.
void readChildren(MimeEntity& parent, const std::string& boundary, int depth, Reading& reading) {
  const std::string_view body = parent.body;
  const bool digest = parent.subtype == "digest";
  std::optional<std::size_t> partStart;
  std::size_t at = 0;
  auto add = [&](std::size_t from, std::size_t to, bool cut) {
    if (reading.parts >= reading.limits.maxParts) return false;
    ++reading.parts;
    parent.children.push_back(readEntity(body.substr(from, to - from), cut, digest, depth + 1,
                                         reading));
    return true;
  };
  while (at < body.size()) {
    const auto [end, next] = lineAt(body, at);
    bool close = false;
    if (isDelimiter(body.substr(at, end - at), boundary, close)) {
      if (partStart) {
        std::size_t partEnd = at;
        if (partEnd > *partStart && body[partEnd - 1] == '\n') --partEnd;
        if (partEnd > *partStart && body[partEnd - 1] == '\r') --partEnd;
        if (!add(*partStart, partEnd, false)) return;
      }
      if (close) return;
      partStart = next;
    }
    at = next;
  }
  if (partStart) add(std::min(*partStart, body.size()), body.size(), parent.cut);
}

MimeEntity readEntity(std::string_view text, bool cut, bool digest, int depth, Reading& reading) {
  MimeEntity e;
  MimeFields fields;
  const std::size_t bodyAt = readFields(text, fields);
  e.body = text.substr(bodyAt);
  e.cut = cut;
  if (fields.contentType) {
    ValueReader r(*fields.contentType);
    std::string type = r.token();
    std::string subtype;
    if (!type.empty() && r.take('/')) subtype = r.token();
    if (!type.empty() && !subtype.empty()) {
      e.type = asciiLower(type);
      e.subtype = asciiLower(subtype);
      e.params = readParams(r);
    }
  }
  if (e.type.empty() && digest) {  // RFC 2046 §5.1.5: a digest's parts default to messages
    e.type = "message";
    e.subtype = "rfc822";
  }
  if (fields.disposition) {
    ValueReader r(*fields.disposition);
    MimeDisposition d;
    d.type = asciiLower(r.token());
    if (!d.type.empty()) {
      d.params = readParams(r);
      e.disposition = std::move(d);
    }
  }
  if (fields.encoding) e.encoding = asciiLower(ValueReader(*fields.encoding).token());
  if (e.isMultipart()) {
    const std::string* boundary = e.param("boundary");
    if (boundary != nullptr && !boundary->empty() && depth < reading.limits.maxDepth)
      readChildren(e, *boundary, depth, reading);
  }
  return e;
}

void dump(const MimeEntity& e, int depth, std::string& out) {
  out.append(2 * depth, ' ');
  out += e.type.empty() ? "(none)" : e.type + "/" + e.subtype;
  for (const auto& p : e.params)
    if (p.name != "boundary") out += " " + p.name + "=" + p.value;
  if (!e.encoding.empty()) out += " enc=" + e.encoding;
  if (e.disposition) {
    out += " disp=" + e.disposition->type;
    for (const auto& p : e.disposition->params) out += ";" + p.name + "=" + p.value;
  }
  if (!e.isMultipart()) out += " body=" + std::to_string(e.body.size());
  if (e.cut) out += " cut";
  out += "\n";
  for (const auto& c : e.children) dump(c, depth + 1, out);
}

std::string partText(const MimeEntity& part, std::size_t partLimit, bool& cut) {
  std::string_view bytes = part.body;
  bool truncated = part.cut;
  if (bytes.size() > partLimit) {
    bytes = bytes.substr(0, partLimit);
    truncated = true;
  }
  cut = cut || truncated;
  const std::string* charset = part.param("charset");
  return decodeBodyText(bytes, part.encoding, charset ? *charset : "", truncated);
}

}  // namespace

const std::string* MimeEntity::param(std::string_view name) const {
  for (const auto& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

MimeEntity readMimeMessage(std::string_view text, bool cut, MimeLimits limits) {
  Reading reading{limits};
  return readEntity(text, cut, false, 0, reading);
}

MimeTexts mimeTexts(const MimeEntity& message, std::size_t partLimit) {
  MimeTexts out;
  if (const MimeEntity* plain = firstTextPart(message, "plain"))
    out.text = partText(*plain, partLimit, out.cut);
  if (trimSpace(out.text).empty())
    if (const MimeEntity* html = firstTextPart(message, "html"))
      out.html = partText(*html, partLimit, out.cut);
  return out;
}

std::string mimeDump(const MimeEntity& message) {
  std::string out;
  dump(message, 0, out);
  return out;
}

}  // namespace mail
