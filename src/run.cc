/*
 * Carries one request from the input stream to a single result line. run() decodes the whole
 * input, gives the connection's secrets to the redactor and checks settings and connection before
 * a back end is built, so an early refusal leaves through fail() with status 1. The Mailer and
 * flushStore share one WatchStore: an instruction records its changes there and the flush after it
 * writes them out. Failures are collected rather than ending the loop, and they decide the exit
 * status.
 */
#include "run.h"


#include "dispatcher.h"
#include "fence.h"
#include "gmail.h"
#include "graph.h"
#include "imap_box.h"
#include "mailer.h"
#include "mime_codecs.h"
#include "text.h"
#include "watch_store.h"
#include "words.h"

namespace mail {

namespace {

// Every string inside the value scrubbed; keys left as they are.
Json redacted(const Redactor& r, const Json& v) {
  if (v.is_string()) return r.str(v.get<std::string>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(redacted(r, e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = redacted(r, e);
    return out;
  }
  // Numbers, booleans and null end the recursion and pass through unchanged.
  return v;
}

}  // namespace

// Scrubbing works on decoded values, before encoding, so a secret holding a quote or newline is
// met in its plain form and not as a JSON escape.
void LineWriter::write(Json line) {
  // What a reader would decode from the encoded line: numbers as doubles, strings valid UTF-8.
  Json decoded = normalized(line);
  // Only the top-level "t" is exempt, so a secret that happens to equal a word such as "result"
  // cannot change the line's type; a nested "t" is scrubbed.
  for (auto& [key, v] : decoded.items())
    if (key != "t") v = redacted(redactor_, v);
  std::string text = mustJSON(decoded);
  text += '\n';
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing per line lets a progress line leave while its instruction is still running.
  out_.flush();
}

Result<std::unique_ptr<Provider>> defaultBackend(const std::string& kind, const Connection& c,
                                                 const Context& ctx) {
  // Any kind other than imap and google ends at Graph, so the caller must have ruled out unknown
  // words, as run() does.
  if (kind == "imap") return newImapBox(imapGrant(c, ctx.caFile));
  if (kind == "google") return newGmail(c.accessToken, ctx.gmailRoot);
  return newGraph(c.accessToken, ctx.graphRoot);
}

namespace {

void writeResult(LineWriter& w, bool ok, const std::string& text, bool quiet) {
  Json line = {{"t", "result"}, {"ok", ok}};
  line[ok ? "output" : "error"] = text;
  if (ok && quiet) line["quiet"] = true;
  w.write(std::move(line));
}

}  // namespace

void flushStore(WatchStore& store, LineWriter& w) {
  auto put = [&](const char* collection, const std::string& id, Json doc) {
    w.write({{"t", "site.put"},
             {"site", "mail"},
             {"collection", collection},
             {"id", id},
             {"doc", std::move(doc)}});
  };
  // Both maps feed the "watch" collection and seen is asked first: an id in both is written once,
  // as its seen document, and an id in neither writes nothing.
  for (const auto& id : store.changed) {
    if (auto s = store.seen.find(id); s != store.seen.end()) {
      put("watch", id, encode(s->second));
    } else if (auto d = store.docs.find(id); d != store.docs.end()) {
      put("watch", id, encode(d->second));
    }
  }
  store.changed.clear();
  for (const auto& id : store.followsChanged)
    if (auto f = store.follows.find(id); f != store.follows.end())
      put("follows", id, encode(f->second));
  for (const auto& id : store.followsDeleted)
    w.write({{"t", "site.delete"}, {"site", "mail"}, {"collection", "follows"}, {"id", id}});
  store.followsChanged.clear();
  store.followsDeleted.clear();
}

int run(const Context& ctx, std::istream& in, std::ostream& out,
        const BackendFactory& makeBackend) {
  // Text that is fenced on its way out carries a secret in the fence's rewritten form.
  std::vector<Redactor::Rewrite> rewrites = encodedSecretForms();
  rewrites.push_back(fenceContent);
  // The writer keeps a reference to this redactor, so secrets added further down still apply to
  // every later line.
  Redactor redactor(std::move(rewrites));
  LineWriter writer(out, redactor);
  auto fail = [&](const std::string& text) {
    writeResult(writer, false, text, false);
    return 1;
  };

  std::optional<Request> request;
  {  // the request's text is let go as soon as it is decoded
    std::string input;
    char chunk[1 << 16];
    // The last short read fails yet leaves gcount() above zero, and the second test keeps it:
    // 70,000 bytes arrive as 65,536 and then 4,464.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
      input.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A stream that broke midway is not decoded, so half a request is never acted on.
    if (!in.bad()) request = decodeRequest(input);
  }
  if (!request) return fail("The request on stdin could not be read.");

  if (request->mailbox) {
    redactor.add(request->mailbox->accessToken);
    redactor.add(request->mailbox->password);
  }
  Settings& cfg = request->settings;
  if (cfg.mode != "draft" && cfg.mode != "send")
    return fail("Mail's mode must be draft or send; a person sets it in this member's settings.");
  if (cfg.mode == "send" && cfg.sendAllowlist.empty())
    return fail(
        "Mail is set to send but sendAllowlist is empty; a person must add the addresses or "
        "domains it may send to in this member's settings.");
  if (!request->mailbox)
    return fail(
        "No mailbox is connected: a person binds a connection (an IMAP app password, Microsoft "
        "or Google) to the mailbox slot in this member's settings.");

  const Connection& conn = *request->mailbox;
  // kind wins over provider: an empty kind with provider "Microsoft" becomes "microsoft".
  std::string kind = toLower(conn.kind);
  if (kind.empty()) kind = toLower(conn.provider);
  if (kind == "imap") {
    if (conn.password.empty())
      return fail(
          "The mailbox connection has no app password; a person updates it in Admin, "
          "Connections.");
  } else if (kind == "google" || kind.empty()) {
    kind = "google";
    if (conn.accessToken.empty())
      return fail("The Gmail connection needs reconnecting in Admin, Connections.");
  } else if (kind == "microsoft") {
    if (conn.accessToken.empty())
      return fail("The Microsoft connection needs reconnecting in Admin, Connections.");
  } else {
    return fail("The mailbox slot is bound to a " + conn.kind + conn.provider +
                " connection; Mail takes an IMAP, Microsoft or Google one.");
  }
  auto backend = makeBackend(kind, conn, ctx);
  if (!backend) return fail(backend.text());
  std::unique_ptr<Provider> box = std::move(*backend);

  WatchStore store = loadWatch(request->sites);
  Mailer m;
  m.box = box.get();
  // cfg refers into the request and is emptied here; from now on settings must be read from m.cfg.
  m.cfg = std::move(cfg);
  m.cfg.account = conn.account;
  m.store = &store;
  m.redactor = &redactor;
  m.progress = [&](const std::string& status) {
    writer.write({{"t", "progress"}, {"status", status}});
  };
  m.publish = [&](const std::string& type, const Json& payload) {
    writer.write({{"t", "publish"}, {"type", type}, {"payload", payload}});
  };

  std::vector<std::string> failures, outputs;
  const auto& work = request->work;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string& text = trimSpace(work[i].instruction).empty()
                                  ? work[i].payloadInstruction
                                  : work[i].instruction;
    // Each instruction's network work has its own deadline; one the caller set first wins.
    Context instruction = ctx;
    const auto deadline = std::chrono::steady_clock::now() + kInstructionDeadline;
    if (!instruction.deadline || *instruction.deadline > deadline) instruction.deadline = deadline;
    auto result = doInstruction(m, instruction, text);
    // Flushed before the result is looked at, so what a failing instruction changed is stored too.
    flushStore(store, writer);
    const std::string prefix =
        work.size() > 1 ? "Instruction " + std::to_string(i + 1) + ": " : "";
    if (result) {
      outputs.push_back(prefix + *result);
    } else {
      failures.push_back(prefix + result.text());
    }
  }
  if (work.empty()) failures.push_back("No instruction was given. " + kHelpText);

  int status = 0;
  // One failure makes the whole result an error, failures first, but finished work is still told:
  // if the second of two fails, "Instruction 2: ..." precedes "Instruction 1: ...".
  if (!failures.empty()) {
    failures.insert(failures.end(), outputs.begin(), outputs.end());
    writeResult(writer, false, joined(failures, "\n\n"), false);
    status = 1;
  } else {
    writeResult(writer, true, joined(outputs, "\n\n"), m.quiet);
  }
  box->close();
  return status;
}

}  // namespace mail
