// The instruction language: splitting a first line into words, finding the command word,
// the arity rules of the command table, the refusal of every deleting word, and the help text
// that most refusals end with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailer.h"
#include "result.h"

namespace mail {

// One line of 583 characters; the backquotes belong to the text.
extern const std::string kHelpText;

// Words separated by spaces and tabs; a double quote toggles a quoted stretch (in which spaces
// and tabs belong to the word) and is dropped; "" yields an empty word; an unclosed quote runs
// to the end. A byte that does not start a valid character is read as U+FFFD.
std::vector<std::string> splitWords(std::string_view text);

// Carries out one instruction and returns its output text or its failure.
Result<std::string> doInstruction(Mailer& m, const Context& ctx, std::string_view instruction);

}  // namespace mail
