// The folders of the IMAP back end: the folder list and the namespace, kept for the run;
// folders by name and by role; creating one.
#include <algorithm>

#include "imap_box.h"
#include "text.h"
#include "untrusted.h"

namespace mail {
namespace {

bool hasAttribute(const ImapListed& box, std::string_view attr) {
  return std::find(box.attributes.begin(), box.attributes.end(), attr) != box.attributes.end();
}

// The special-use attribute meant by a role word the member may write as a folder name.
constexpr RoleWord kRoleAttrs[] = {
    {"drafts", "\\Drafts"}, {"sent", "\\Sent"},    {"archive", "\\Archive"},
    {"junk", "\\Junk"},     {"spam", "\\Junk"},    {"trash", "\\Trash"},
    {"all", "\\All"},       {"all mail", "\\All"}, {"starred", "\\Flagged"}};

// The role a special-use attribute gives a folder in the folder list.
constexpr RoleWord kAttrRoles[] = {
    {"\\Drafts", "drafts"}, {"\\Sent", "sent"}, {"\\Archive", "archive"}, {"\\Junk", "junk"},
    {"\\Trash", "trash"},   {"\\All", "all"},   {"\\Flagged", "flagged"}};

// Whether the folder can hold messages: not a mere level of the hierarchy, nor a name the
// server lists only because folders below it exist.
bool selectable(const ImapListed& b) {
  return !hasAttribute(b, "\\Noselect") && !hasAttribute(b, "\\NonExistent");
}

// Whether the server lists `name` as a mailbox that can be opened. A server need not say why
// it refused a CREATE (the ALREADYEXISTS code is optional; Cyrus answers a bare "NO Mailbox
// already exists"), so a refusal is checked against the folder list before it counts.
bool listedAsMailbox(ImapClient& c, const std::string& name) {
  auto listed = c.list("", name);
  if (!listed) return false;
  for (const auto& b : *listed)
    if (b.name == name && selectable(b)) return true;
  return false;
}

}  // namespace

Result<std::vector<ImapListed>> ImapBox::mailboxes() {
  if (!boxes_.empty()) return boxes_;
  auto c = client();
  if (!c) return c.error();
  auto listed = (*c)->list("", "*");
  if (!listed) return imapFailure("list its folders", listed.error());
  boxes_ = std::move(*listed);
  return boxes_;
}

Result<ImapBox::Namespace> ImapBox::imapNamespace() {
  if (ns_) return *ns_;
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  Namespace ns;
  for (const auto& b : *boxes) {
    if (!b.delimiter.empty()) {
      ns.delimiter = b.delimiter;
      break;
    }
  }
  auto c = client();
  if (!c) return c.error();
  if ((*c)->hasCapability("NAMESPACE")) {
    auto spaces = (*c)->namespaces();  // a failing NAMESPACE is not a failure
    if (spaces && !spaces->personal.empty()) {
      ns.prefix = spaces->personal[0].prefix;
      if (!spaces->personal[0].delimiter.empty()) ns.delimiter = spaces->personal[0].delimiter;
    }
  }
  ns_ = ns;
  return ns;
}

Lookup<std::string> ImapBox::findFolder(const std::string& name) {
  if (name.empty() || asciiLower(name) == "inbox") return std::optional<std::string>("INBOX");
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  // A folder whose name holds a line break, a control, bidi or invisible character or a
  // fence marker is never opened for reading or writing: its name would travel in every id
  // and sentence of its messages.
  const auto named = [](const ImapListed& b, const std::string& wanted) {
    return equalFold(b.name, wanted) && isCleanName(b.name);
  };
  for (const auto& b : *boxes)
    if (named(b, name)) return std::optional(b.name);
  if (const char* attr = roleWordFor(kRoleAttrs, name)) {
    for (const auto& b : *boxes)
      if (hasAttribute(b, attr) && isCleanName(b.name)) return std::optional(b.name);
  }
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  if (!ns->prefix.empty()) {
    for (const auto& b : *boxes)
      if (named(b, ns->prefix + name)) return std::optional(b.name);
  }
  return std::optional<std::string>();
}

Result<std::string> ImapBox::folder(const std::string& name) {
  return required(findFolder(name), name);
}

Result<bool> ImapBox::hasFolder(const Context&, const std::string& name) {
  auto found = findFolder(name);
  if (!found) return found.error();
  return found->has_value();
}

Result<bool> ImapBox::labelUsesFolder(const Context&) {
  auto c = client();
  if (!c) return c.error();
  return (*c)->hasCapability("X-GM-EXT-1");
}

Result<FolderList> ImapBox::folders(const Context&) {
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  FolderList out;
  for (const auto& b : *boxes) {
    if (!selectable(b)) continue;
    MailFolder f{b.name, asciiLower(b.name) == "inbox" ? "inbox" : ""};
    for (const auto& attr : b.attributes)
      if (const char* role = roleNamed(kAttrRoles, attr)) f.Role = role;
    out.folders.push_back(std::move(f));
  }
  out.delimiter = ns->delimiter;
  return out;
}

Status ImapBox::createFolder(const Context&, const std::string& name) {
  auto ns = imapNamespace();
  if (!ns) return ns.error();
  const std::string full = ns->prefix + name;
  // Every name is looked up in any case, so a folder whose name differs only in case is the
  // same folder to the member: it counts as created, and no second one is made beside it.
  auto boxes = mailboxes();
  if (!boxes) return boxes.error();
  for (const auto& b : *boxes)
    if (equalFold(b.name, full) && selectable(b)) return {};
  auto c = client();
  if (!c) return c.error();
  auto created = (*c)->create(full);
  if (!created && !(created.error().isStatus() && (created.error().code == "ALREADYEXISTS" ||
                                                   listedAsMailbox(**c, full))))
    return imapFault("create the folder " + shownName(full), created.error())
        .followedBy("Nothing was changed.")
        .failure();
  (void)(*c)->subscribe(full);  // a folder that cannot be subscribed to still exists
  boxes_.clear();
  return {};
}

}  // namespace mail
