// The spine of one process: read the request, check it, build the back end, run each
// instruction through the dispatcher, flush the stored documents after each, and answer with
// one result line. Every line goes through one writer that scrubs the connection's secrets.
// The run owns the back end, the store and the mailer; the back end is closed after the result.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "json.h"
#include "provider.h"
#include "redactor.h"
#include "request.h"
#include "watch_store.h"

namespace mail {

// Writes whole lines, each in one write, through the redactor (every value but "t").
class LineWriter {
 public:
  LineWriter(std::ostream& out, const Redactor& redactor) : out_(out), redactor_(redactor) {}
  void write(Json line);

 private:
  std::ostream& out_;
  const Redactor& redactor_;
};

// Writes every document recorded as changed or deleted since the last flush, then forgets them:
// watch and seen documents first, then changed follows, then deleted follows.
void flushStore(WatchStore& store, LineWriter& w);

// Builds the back end for a kind word ("imap", "google", "microsoft") and a connection whose
// credential has been checked, reaching the services and trusting the servers the run's context
// names. A failure is a finished sentence for the result.
using BackendFactory = std::function<Result<std::unique_ptr<Provider>>(
    const std::string& kind, const Connection&, const Context&)>;

// The back ends this build carries.
Result<std::unique_ptr<Provider>> defaultBackend(const std::string& kind, const Connection& c,
                                                 const Context& ctx);

// Returns the process's exit status: 0 when every instruction succeeded, 1 otherwise.
int run(const Context& ctx, std::istream& in, std::ostream& out,
        const BackendFactory& makeBackend = defaultBackend);

}  // namespace mail
