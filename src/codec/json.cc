#include "json.h"

#include "untrusted.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hex.h"
#include "text.h"

namespace mail {
namespace {

bool hex4(std::string_view s, std::size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int d = hexValue(s[k]);
    if (d < 0) return false;
    out = out << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// Rewrites what a lenient decoder accepts into what nlohmann accepts: invalid UTF-8 becomes
// U+FFFD, and a \u escape of a surrogate that is not part of a valid pair becomes \ufffd.
// Nothing when the text needs no rewriting, so a large request is not copied for nothing.
std::optional<std::string> lenientText(std::string_view in) {
  const bool valid = isValidUtf8(in);
  if (valid && in.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string s = valid ? std::string(in) : validUtf8PerByte(in);
  if (s.find("\\u") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    if (s[i + 1] != 'u') {
      out += c;
      out += s[++i];
      continue;
    }
    unsigned u;
    if (!hex4(s, i + 2, u) || u < 0xD800 || u > 0xDFFF) {
      out += c;
      continue;
    }
    unsigned low;
    if (u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        hex4(s, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s, i, 12);
      i += 11;
      continue;
    }
    out += "\\ufffd";
    i += 5;
  }
  return out;
}

// What one pass over a JSON text, strings skipped, tells before it is parsed.
struct Shape {
  std::size_t depth = 0;  // the deepest nesting of arrays and objects
  bool overflow = false;  // a number token beyond the range of a double
  std::size_t values = 1;  // at least as many as the values in the text: containers + commas + 1
};

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a number token is too large for a double. Only a token with an exponent or with more
// digits than a double's range can be, so the common case costs no conversion.
bool overflows(std::string_view token) {
  if (token.size() < 300 && token.find_first_of("eE") == std::string_view::npos) return false;
  // strtod tells overflow (HUGE_VAL) from underflow (which reads as zero); from_chars does not.
  const std::string text(token);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

Shape scan(std::string_view s) {
  Shape shape;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
      ++shape.values;
    } else if (c == ',') {
      ++shape.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i + 1 < s.size() && isNumberChar(s[i + 1])) ++i;
      if (overflows(s.substr(start, i + 1 - start))) shape.overflow = true;
    }
  }
  return shape;
}

// Every number token beyond a double's range becomes the largest double of its sign, so a
// setting written as 1e999 reads as "as large as can be" rather than spoiling the request.
std::string clampNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      out.append(s.substr(start, i + 1 - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i + 1 < s.size() && isNumberChar(s[i + 1])) ++i;
      const std::string_view token = s.substr(start, i + 1 - start);
      if (!overflows(token)) {
        out.append(token);
      } else {
        if (c == '-') out += '-';
        out += "1.7976931348623157e308";
      }
    } else {
      out += c;
    }
  }
  return out;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool ok;
    const char32_t c = nextChar(s, i, &ok);
    if (!ok) {
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          appendHex(out, static_cast<unsigned char>(c));
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain digits below 1e21 (and from 1e-6 up),
// exponent form otherwise with the exponent's leading zeros dropped ("1e-7", "1e+21").
bool writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string t(buf, r.ptr);
  const std::size_t e = t.find('e');
  if (e != std::string::npos) {
    const std::size_t k = e + 2;  // after the exponent's sign
    while (k + 1 < t.size() && t[k] == '0') t.erase(k, 1);
  }
  out += t;
  return true;
}

bool write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer:
      return writeNumber(out, static_cast<double>(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return writeNumber(out, static_cast<double>(v.get<std::uint64_t>()));
    case Json::value_t::number_float: return writeNumber(out, v.get<double>());
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!write(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // std::map orders keys by their bytes; keys made valid UTF-8 first by normalized().
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        if (!write(out, e)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;  // binary and discarded values never occur
  }
}

}  // namespace

std::optional<JsonIn> parseJson(std::string_view text, std::size_t maxValues) {
  std::optional<std::string> rewritten = lenientText(text);
  std::string_view t = rewritten ? std::string_view(*rewritten) : text;
  const Shape shape = scan(t);
  if (shape.depth > kMaxJsonDepth || shape.values > maxValues) return std::nullopt;
  if (shape.overflow) {
    rewritten = clampNumbers(t);
    t = *rewritten;
  }
  JsonIn v = JsonIn::parse(t.begin(), t.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string mustJSON(const Json& v) {
  std::string out;
  if (!write(out, v)) return "";
  return out;
}

Json normalized(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::string: return validUtf8PerByte(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(normalized(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) out[validUtf8PerByte(k)] = normalized(e);
      return out;
    }
    default: return v;
  }
}

JsonFields::JsonFields(const JsonIn& obj) : obj_(&obj), ok_(obj.is_object()) {}

const JsonIn* JsonFields::find(std::string_view name) const {
  if (!obj_->is_object()) return nullptr;
  const JsonIn* hit = nullptr;
  for (const auto& [k, v] : obj_->items())
    if (k == name || equalFold(k, name)) hit = &v;
  return hit;
}

void JsonFields::str(std::string_view name, std::string& out) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return fail();
  out = v->get<std::string>();
}

void JsonFields::id(std::string_view name, std::string& out) {
  std::string value;
  str(name, value);
  if (!value.empty() && !isPlainId(value)) return fail();
  out = std::move(value);
}

void JsonFields::boolean(std::string_view name, bool& out) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return fail();
  out = v->get<bool>();
}

void JsonFields::number(std::string_view name, std::optional<double>& out) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return;
  if (!v->is_number()) return fail();
  out = v->get<double>();
}

void JsonFields::integer(std::string_view name, std::int64_t& out) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return;
  if (v->is_number_unsigned()) {  // beyond INT64_MAX: as large as can be
    const std::uint64_t u = v->get<std::uint64_t>();
    out = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    return;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return;
  }
  // A whole number written with a fraction or an exponent (993.0, 9.93e2) is still whole.
  const double d = v->is_number_float() ? v->get<double>() : 0.5;
  if (std::trunc(d) != d) return fail();
  if (d >= 9223372036854775807.0) out = INT64_MAX;
  else if (d <= -9223372036854775808.0) out = INT64_MIN;
  else out = static_cast<std::int64_t>(d);
}

void JsonFields::strings(std::string_view name, std::vector<std::string>& out) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return fail();
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return fail();
    }
  }
  out = std::move(list);
}

void JsonFields::raw(std::string_view name, std::string& out) {
  const JsonIn* v = find(name);
  if (!v) return;
  out = v->dump();
}

const JsonIn* JsonFields::object(std::string_view name) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    fail();
    return nullptr;
  }
  return v;
}

const JsonIn* JsonFields::array(std::string_view name) {
  const JsonIn* v = find(name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    fail();
    return nullptr;
  }
  return v;
}

}  // namespace mail
