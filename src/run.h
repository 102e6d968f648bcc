// The spine of one process: read the request, check it, build the back end, run each
// instruction through the dispatcher, flush the stored documents after each, and answer with
// one result line. Every line goes through one writer that scrubs the connection's secrets.
#pragma once

#include <istream>
#include <ostream>

#include "provider.h"

namespace mail {

// Returns the process's exit status: 0 when every instruction succeeded, 1 otherwise.
int run(const Context& ctx, std::istream& in, std::ostream& out);

}  // namespace mail
