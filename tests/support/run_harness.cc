/*
 * Feeds a request text through run() inside the test process, with string streams in place of
 * standard input and output. The factory given to run() ignores the connection and wraps the
 * test's own provider in a forwarding object, so the test can inspect that provider afterwards.
 * What was written is kept as raw text, as lines and as decoded JSON.
 */
#include "run_harness.h"

#include <sstream>

#include "host_request.h"
#include "run.h"

namespace mail::testing {
namespace {

// Hands the run a provider that forwards to one the test keeps.
class Borrowed final : public Provider {
 public:
  // The provider is not owned and has to outlive the wrapper.
  explicit Borrowed(Provider* f) : f_(f) {}
  // An explicit close reaches the test's provider, while destroying the wrapper does not touch it.
  void close() override { f_->close(); }
  Status createFolder(const Context& c, const std::string& n) override {
    return f_->createFolder(c, n);
  }
  Result<Report> draft(const Context& c, const Outgoing& o) override { return f_->draft(c, o); }
  Result<FolderList> folders(const Context& c) override { return f_->folders(c); }
  Result<bool> hasFolder(const Context& c, const std::string& n) override {
    return f_->hasFolder(c, n);
  }
  Status label(const Context& c, const std::vector<std::string>& i,
               const std::string& l) override {
    return f_->label(c, i, l);
  }
  Result<bool> labelUsesFolder(const Context& c) override { return f_->labelUsesFolder(c); }
  Result<Listing> list(const Context& c, const Query& q) override { return f_->list(c, q); }
  MoveOutcome move(const Context& c, const std::vector<std::string>& i,
                   const std::string& f) override {
    return f_->move(c, i, f);
  }
  std::string name() const override { return f_->name(); }
  Result<FullMessage> read(const Context& c, const std::string& id) override {
    return f_->read(c, id);
  }
  Result<AttachmentContent> attachment(const Context& c, const std::string& id,
                                       std::size_t n) override {
    return f_->attachment(c, id, n);
  }
  Result<Conversation> thread(const Context& c, const std::string& id, int max) override {
    return f_->thread(c, id, max);
  }
  Result<std::optional<SentReply>> replied(const Context& c, const Original& o) override {
    return f_->replied(c, o);
  }
  Result<Report> send(const Context& c, const Outgoing& o) override { return f_->send(c, o); }
  Status setRead(const Context& c, const std::vector<std::string>& i, bool r) override {
    return f_->setRead(c, i, r);
  }
  std::optional<IdMap> subjects(const Context& c, const std::vector<std::string>& i) override {
    return f_->subjects(c, i);
  }
  Result<WatchStep> watchNext(const Context& c, const WatchSpec& s, const Position& p) override {
    return f_->watchNext(c, s, p);
  }
  Result<WatchStep> watchStart(const Context& c, const WatchSpec& s) override {
    return f_->watchStart(c, s);
  }
  Result<std::string> numbering(const Context& c, const std::string& id) override {
    return f_->numbering(c, id);
  }

 private:
  Provider* f_;
};

}  // namespace

std::string RunOutput::text() const {
  // Needs at least one decoded line, because the result is the last one; "output" wins when both
  // keys are present.
  const auto& r = result();
  if (r.contains("output")) return r["output"].get<std::string>();
  if (r.contains("error")) return r["error"].get<std::string>();
  return "";
}

std::vector<JsonIn> RunOutput::linesOf(const std::string& t) const {
  std::vector<JsonIn> out;
  for (const auto& d : decoded)
    if (d.value("t", "") == t) out.push_back(d);
  return out;
}

JsonIn imapRequest(const std::vector<std::string>& work, JsonIn config) {
  return hostRequest(work, connectionJson(ImapConnection{}), std::move(config));
}

RunOutput runText(const std::string& request, Provider* box) {
  RunOutput out;
  std::istringstream in(request);
  std::ostringstream os;
  // The kind stays empty when the run ends before it asks for a back end, and holds the last one
  // when it asks more than once.
  out.status = run(Context{}, in, os, [&](const std::string& kind, const Connection&, const Context&) {
    out.backendKind = kind;
    // The run owns and may destroy this wrapper; a new one is made for each call, all forwarding
    // to the same box.
    return Result<std::unique_ptr<Provider>>(std::make_unique<Borrowed>(box));
  });
  out.raw = os.str();
  // getline drops the LF and also accepts a last line without one, so only raw can show whether
  // the output ended in a newline.
  std::istringstream lines(out.raw);
  for (std::string line; std::getline(lines, line);) {
    out.lines.push_back(line);
    auto v = parseJson(line);
    // An undecodable line keeps its place as a default value, which keeps both vectors at the same
    // indexes.
    out.decoded.push_back(v ? *v : JsonIn());
  }
  return out;
}

// Goes through the dumped text, so the request is parsed from text by run() just as one written by
// hand.
RunOutput runRequest(const JsonIn& request, Provider* box) {
  return runText(request.dump(), box);
}

}  // namespace mail::testing
