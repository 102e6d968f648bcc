// The instruction language's dispatch: finding the command word of an instruction's first line,
// the arity rules of the command table, and the refusal of every deleting word.
#pragma once

#include <string>
#include <string_view>

#include "mailer.h"
#include "result.h"

namespace mail {

// Carries out one instruction and returns its output text or its failure.
Result<std::string> doInstruction(Mailer& m, const Context& ctx, std::string_view instruction);

}  // namespace mail
