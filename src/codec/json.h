// JSON as the program reads and writes it everywhere: the request, the output lines, the stored
// documents. Reading is lenient in the ways mail data needs (invalid UTF-8 and lone surrogate
// escapes become U+FFFD; keys match their field without regard to case) and strict about types.
// Writing is our own, byte-exact form: compact, keys in byte order at every level, "<" ">" "&"
// and U+2028/U+2029 escaped, every number through a double.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

using Json = nlohmann::json;             // values written: objects keep keys sorted by bytes
using JsonIn = nlohmann::ordered_json;   // values read: keys keep document order

// Arrays and objects nest at most this deep; deeper texts are refused before they are parsed,
// so no recursive walk over a value (writing, copying, normalising) can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses a JSON text. Fails (nullopt) on anything that is not exactly one JSON value, and on
// nesting deeper than kMaxJsonDepth. A number beyond the range of a double reads as the largest
// double of its sign.
// With maxValues, a text holding more values than that (arrays, objects and the scalars in
// them, counted before anything is built) is not read either: what a service answers costs a
// bounded amount of memory however it is shaped.
std::optional<JsonIn> parseJson(std::string_view text,
                                std::size_t maxValues = static_cast<std::size_t>(-1));

// The encoded text of a value in the program's output form; "" when it cannot be encoded
// (a NaN or an infinity).
std::string mustJSON(const Json& v);

// Strings made valid UTF-8 (per byte) and numbers turned into doubles, keys included: the value
// a decoder would give back from mustJSON's text.
Json normalized(const Json& v);

// Typed reading of one object. Every getter leaves the target alone when the key is absent or
// null, and marks the reader bad when the value has the wrong JSON type. The last key that
// matches the field name without regard to case wins.
class JsonFields {
 public:
  explicit JsonFields(const JsonIn& obj);
  bool ok() const { return ok_; }

  const JsonIn* find(std::string_view name) const;
  void str(std::string_view name, std::string& out);
  // A string that names something the member may be shown and type back: an id a service
  // handed out. Marks the reader bad unless the value is absent, null or a plain id
  // (isPlainId).
  void id(std::string_view name, std::string& out);
  void boolean(std::string_view name, bool& out);
  // Any JSON number, as a double.
  void number(std::string_view name, std::optional<double>& out);
  // A JSON number that is a whole number, in any form (993, 993.0, 9.93e2); beyond the 64-bit
  // range it saturates.
  void integer(std::string_view name, std::int64_t& out);
  void strings(std::string_view name, std::vector<std::string>& out);
  // The raw JSON text of any value.
  void raw(std::string_view name, std::string& out);
  // Marks the reader bad unless the value is absent, null or an object; returns the object.
  const JsonIn* object(std::string_view name);
  const JsonIn* array(std::string_view name);
  void fail() { ok_ = false; }

 private:
  const JsonIn* obj_;
  bool ok_;
};

}  // namespace mail
