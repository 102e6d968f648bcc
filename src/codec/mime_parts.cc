#include "mime_parts.h"

#include <algorithm>

#include "charset.h"
#include "hex.h"
#include "mime_codecs.h"

namespace mail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 2231 §3 and §4: a parameter may come in numbered pieces (name*0, name*1, ...), and a
// piece whose name ends in "*" is percent-encoded, the first one led by charset'language'.
// Servers differ in how much of this they undo (Dovecot joins the pieces but leaves the
// encoding), so it is undone here.
struct ExtendedPiece {
  int index;
  bool encoded;
  const std::string* value;
};
// The pieces of one parameter in the extended form, by its plain name.
struct ExtendedParam {
  std::string base;
  std::size_t firstAt;  // where the first piece stood among the parameters
  std::vector<ExtendedPiece> pieces;
  std::vector<std::size_t> sources;
};

// The parameters written in the extended form, each marked in `grouped`. The pieces point into
// `params`, which must outlive the result.
std::vector<ExtendedParam> extendedParams(const std::vector<MimeParam>& params,
                                          std::vector<bool>& grouped) {
  std::vector<ExtendedParam> groups;
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string n = params[i].name;
    const bool encoded = !n.empty() && n.back() == '*';
    if (encoded) n.pop_back();
    int index = 0;
    const std::size_t star = n.rfind('*');
    if (star != std::string::npos) {
      const std::string digits = n.substr(star + 1);
      if (digits.empty() || digits.size() > 3 ||
          !std::all_of(digits.begin(), digits.end(), isDigit)) {
        continue;
      }
      index = std::stoi(digits);
      n.erase(star);
    } else if (!encoded) {
      continue;
    }
    if (n.empty() || n.find('*') != std::string::npos) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const ExtendedParam& x) { return x.base == n; });
    if (g == groups.end()) {
      groups.push_back({n, i, {}, {}});
      g = groups.end() - 1;
    }
    g->pieces.push_back({index, encoded, &params[i].value});
    g->sources.push_back(i);
    grouped[i] = true;
  }
  return groups;
}

// Bytes in a character set as UTF-8; none when they do not convert. A name that is no
// character set name at all (RFC 2978) converts nothing.
std::optional<std::string> charsetText(const std::string& charset, const std::string& bytes) {
  const std::string cs = asciiLower(charset);
  if (cs.empty() || cs == "utf-8" || cs == "us-ascii") {
    if (isValidUtf8(bytes)) return bytes;
    return std::nullopt;
  }
  auto text = toUtf8(charset, bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A parameter's pieces joined in order and decoded; none when it cannot be decoded.
std::optional<std::string> joinedValue(ExtendedParam& g) {
  std::stable_sort(g.pieces.begin(), g.pieces.end(),
                   [](const ExtendedPiece& a, const ExtendedPiece& b) { return a.index < b.index; });
  std::string charset;
  std::string bytes;
  for (std::size_t k = 0; k < g.pieces.size(); ++k) {
    std::string_view v = *g.pieces[k].value;
    if (!g.pieces[k].encoded) {
      bytes.append(v);
      continue;
    }
    if (k == 0) {
      const std::size_t q1 = v.find('\'');
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(v.substr(0, q1));
        v.remove_prefix(q2 + 1);
      }
    }
    bytes += percentDecodeLenient(v);
  }
  return charsetText(charset, bytes);
}

}  // namespace

std::vector<MimeParam> joinedParams(std::vector<MimeParam> params) {
  std::vector<bool> grouped(params.size(), false);
  std::vector<ExtendedParam> groups = extendedParams(params, grouped);
  std::vector<std::optional<MimeParam>> joined(params.size());
  for (auto& g : groups) {
    std::optional<std::string> value = joinedValue(g);
    if (!value) {
      for (std::size_t i : g.sources) grouped[i] = false;  // keep the pieces as sent
      continue;
    }
    joined[g.firstAt] = MimeParam{g.base, std::move(*value)};
  }

  auto replaced = [&](const std::string& name) {
    for (const auto& j : joined)
      if (j && j->name == name) return true;
    return false;
  };
  std::vector<MimeParam> out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (joined[i]) {
      out.push_back(std::move(*joined[i]));
    } else if (!grouped[i] && !replaced(params[i].name)) {
      params[i].value = wordsDecoded(std::move(params[i].value));
      out.push_back(std::move(params[i]));
    }
  }
  return out;
}

std::string wordsDecoded(std::string text) {
  if (text.find("=?") == std::string::npos) return text;
  if (auto d = decodeHeaderWords(text)) return std::move(*d);
  return text;
}

std::string decodeTransfer(std::string_view bytes, std::string_view encoding, bool truncated) {
  const std::string enc = asciiLower(encoding);
  if (enc == "base64") return base64DecodeBody(bytes, truncated);
  if (enc == "quoted-printable") return quotedPrintableDecode(bytes);
  return std::string(bytes);
}

std::string decodeBodyText(std::string_view bytes, std::string_view encoding,
                           std::string_view charset, bool truncated) {
  std::string data = decodeTransfer(bytes, encoding, truncated);
  if (!charset.empty() && !isUtf8OrAscii(charset)) {
    CharsetOptions options;
    options.truncated = truncated;
    if (auto converted = toUtf8(charset, data, options)) data = std::move(*converted);
  } else if (truncated) {
    data.resize(withoutCutChar(data).size());  // not one U+FFFD for the half of a character
  }
  return lfLineEnds(validUtf8PerRun(data));
}

}  // namespace mail
