#include "untrusted.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "text.h"

namespace mail {
namespace {

// Characters a reader may take for "<": the ASCII one and its look-alikes (single angle
// quotation mark, small and fullwidth less-than, angle brackets, modifier and syllabics forms).
bool isAngleLike(char32_t c) {
  switch (c) {
    case U'<': case 0x2039: case 0xFE64: case 0xFF1C: case 0x3008: case 0x2329: case 0x27E8:
    case 0x276E: case 0x02C2: case 0x1438: case 0x2AA1: case 0x226A:
      return true;
    default:
      return false;
  }
}

// Invisible characters that can stand between look-alikes without breaking the run for the
// eye: format characters (zero-width spaces and joiners, soft hyphens, word joiners) and the
// line and paragraph separators, which many displays do not show.
bool isInvisible(char32_t c) {
  return c == 0x2028 || c == 0x2029 || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Dropped from fenced text: C0 and C1 controls other than tab and line feed (escape sequences
// can redraw a terminal) and the bidi embeddings, overrides and isolates, which can reorder
// what the reader sees, the fence's own lines included.
bool isDropped(char32_t c) {
  if (c == '\t' || c == '\n') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Drops what isDropped names, and writes every run of three or more "<"-like characters that
// holds a look-alike or an invisible character between them with a blank after each but the
// last, the invisible ones left out. Runs of ASCII "<" alone are left for the rule below.
std::string breakLookAlikes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::size_t next = i;
    const char32_t c = nextChar(in, next);
    if (isDropped(c)) {
      i = next;
      continue;
    }
    if (!isAngleLike(c)) {
      out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    // Collect the run: angles, with invisible (or dropped) characters between them.
    std::vector<std::string_view> angles;
    bool plain = true;  // ASCII "<" only, nothing between
    std::size_t end = i, j = i;
    while (j < in.size()) {
      std::size_t k = j;
      const char32_t d = nextChar(in, k);
      if (isAngleLike(d)) {
        angles.push_back(in.substr(j, k - j));
        plain = plain && d == U'<';
        end = j = k;
      } else if (isInvisible(d) || isDropped(d)) {
        plain = false;
        j = k;
      } else {
        break;
      }
    }
    if (angles.size() < 3 || plain) {
      // Not a run to break here: copy it as it stands, less what is always dropped.
      for (std::size_t p = i; p < end;) {
        std::size_t q = p;
        if (!isDropped(nextChar(in, q))) out.append(in.substr(p, q - p));
        p = q;
      }
    } else {
      for (std::size_t a = 0; a < angles.size(); ++a) {
        if (a) out += ' ';
        out.append(angles[a]);
      }
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string fenceContent(std::string_view content) {
  std::string c = breakLookAlikes(content);
  // One left-to-right pass leaves "<<" next to a new "<" where a run of "<" is not a multiple
  // of three long ("<<<<<" gives "< < <<<"), so the pass repeats; each pass only inserts
  // blanks, so two passes settle any run.
  while (c.find("<<<") != std::string::npos) c = replaceAll(c, "<<<", "< < <");
  return c;
}

bool isPlainId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c > ' ' && c <= '~' && c != '<' && c != '>';
  });
}

bool isCleanName(std::string_view name) {
  if (name.empty() || !isValidUtf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = nextChar(name, i);
    if (isDropped(c) || isInvisible(c) || (c != ' ' && isSpace(c))) return false;
  }
  return fenceContent(name) == name;
}

std::string outsideFence(std::string_view text, std::size_t maxChars) {
  return cutWithEllipsis(oneLine(fenceContent(text)), maxChars);
}

}  // namespace mail
