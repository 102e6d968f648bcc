// Text from the mailbox or its server made safe to show to a reader that is itself automated:
// it can neither open nor close the untrusted-content fence, reorder what is shown, or redraw
// a terminal. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

// The text as the fence writes it between its lines: every run of three or more "<" broken up
// ("<<<" becomes "< < <"), runs of look-alikes of "<" too, and control characters (but tab and
// LF) and bidi controls dropped.
std::string fenceContent(std::string_view text);

// Whether an id a service or server handed out can be shown anywhere and typed back: at least
// one character, all printable ASCII other than the blank, "<" and ">". No control, invisible
// or bidi character, no line break and no fence marker can hide in one.
bool isPlainId(std::string_view id);

// Whether a name a server chose (an IMAP folder's) can stand in an id and in a sentence as it
// is: valid UTF-8 with no control, bidi, invisible or line-breaking character and nothing the
// fence would rewrite.
bool isCleanName(std::string_view name);

// For mailbox text shown outside a fence (a folder name, a server's answer, a thread value):
// fenceContent(), then put on one line and cut to maxChars code points with "…".
inline constexpr std::size_t kOutsideFenceChars = 200;
std::string outsideFence(std::string_view text, std::size_t maxChars = kOutsideFenceChars);

}  // namespace mail
