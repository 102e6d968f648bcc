#include "run.h"

namespace mail {

int run(const Context&, std::istream&, std::ostream&) { return 1; }

}  // namespace mail
