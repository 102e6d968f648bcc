/*
 * Turns the request text into a Request through JsonFields readers, one for each JSON object. A
 * reader's ok() is asked after its fields have been read, and a failure at any depth comes back as
 * an empty optional, so the caller gets a whole request or nothing. JSON nulls inside the lists
 * and connection slots are accepted and become empty entries.
 */
#include "request.h"

namespace mail {
namespace {

bool decodeEndpoint(JsonFields& parent, const char* key, Endpoint& out) {
  const JsonIn* v = parent.object(key);
  // Having no endpoint to read is fine as long as the parent reader has met no error; out then
  // keeps its defaults.
  if (!v) return parent.ok();
  JsonFields f(*v);
  f.str("host", out.Host);
  f.integer("port", out.Port);
  f.str("security", out.Security);
  return f.ok();
}

std::optional<Connection> decodeConnection(const JsonIn& v) {
  Connection c;
  if (v.is_null()) return c;
  JsonFields f(v);
  f.str("kind", c.kind);
  f.str("provider", c.provider);
  f.str("account", c.account);
  f.str("accessToken", c.accessToken);
  f.strings("scopes", c.scopes);
  f.str("username", c.username);
  f.str("password", c.password);
  if (!decodeEndpoint(f, "imap", c.imap) || !decodeEndpoint(f, "smtp", c.smtp) || !f.ok())
    return std::nullopt;
  return c;
}

std::optional<SiteDocs> decodeSite(const JsonIn& v) {
  SiteDocs s;
  if (v.is_null()) return s;
  JsonFields f(v);
  f.str("site", s.site);
  f.str("collection", s.collection);
  if (const JsonIn* missing = f.find("missing"); missing && !missing->is_null()) {
    // find does not check the type, so that is done here; a null counts as absent.
    if (!missing->is_string()) return std::nullopt;
    s.missing = missing->get<std::string>();
  }
  if (const JsonIn* docs = f.array("documents")) {
    for (const auto& d : *docs) {
      if (d.is_null()) {
        s.documents.emplace_back("", "null");
        continue;
      }
      JsonFields df(d);
      std::string id, raw = "null";
      df.str("id", id);
      df.raw("doc", raw);
      if (!df.ok()) return std::nullopt;
      s.documents.emplace_back(std::move(id), std::move(raw));
    }
  }
  if (!f.ok()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view text) {
  auto v = parseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  JsonFields f(*v);
  Request r;

  if (const JsonIn* work = f.array("work")) {
    for (const auto& item : *work) {
      WorkItem w;
      if (!item.is_null()) {
        JsonFields wf(item);
        wf.str("instruction", w.instruction);
        if (const JsonIn* payload = wf.object("payload")) {
          JsonFields pf(*payload);
          pf.str("instruction", w.payloadInstruction);
          if (!pf.ok()) return std::nullopt;
        }
        if (!wf.ok()) return std::nullopt;
      }
      // A null item is kept as an empty WorkItem, so r.work has as many entries as the array.
      r.work.push_back(std::move(w));
    }
  }

  const JsonIn* config = f.object("config");
  auto settings = readSettings(config);
  if (!settings) return std::nullopt;
  r.settings = std::move(*settings);

  if (const JsonIn* conns = f.object("connections")) {
    // Every slot must have the connection's shape, though only "mailbox" is used.
    for (const auto& [slot, value] : conns->items()) {
      auto c = decodeConnection(value);
      if (!c) return std::nullopt;
      // The comparison is exact: a slot named "Mailbox" is decoded and then dropped. A null
      // "mailbox" still sets r.mailbox, to a default Connection.
      if (slot == "mailbox") r.mailbox = std::move(*c);
    }
  }

  if (const JsonIn* sites = f.array("sites")) {
    for (const auto& s : *sites) {
      auto site = decodeSite(s);
      if (!site) return std::nullopt;
      r.sites.push_back(std::move(*site));
    }
  }
  // The lookups above give null for a wrong type as well as for a missing key; this check tells
  // the two apart.
  if (!f.ok()) return std::nullopt;
  return r;
}

}  // namespace mail
