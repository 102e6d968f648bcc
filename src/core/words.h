// The words of the instruction language: splitting a line into words, and the help text that
// most refusals end with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mail {

// One line of 583 characters; the backquotes belong to the text.
extern const std::string kHelpText;

// Words separated by spaces and tabs; a double quote toggles a quoted stretch (in which spaces
// and tabs belong to the word) and is dropped; "" yields an empty word; an unclosed quote runs
// to the end. A byte that does not start a valid character is read as U+FFFD.
std::vector<std::string> splitWords(std::string_view text);

}  // namespace mail
