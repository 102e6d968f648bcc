// The changing half of the IMAP back end: marking messages read or unread, moving them to
// another folder and labelling them. Each change works folder by folder, in the order the ids
// first name a folder: the folder is opened read-write, a search shows that every message asked
// for is there, and then one command changes exactly those UIDs. Nothing here ever removes a
// message it was not asked to move: a plain EXPUNGE (which removes every message marked
// \Deleted, also those marked by another mail app) is never sent.
#include <algorithm>
#include <cstring>

#include "imap_box.h"
#include "text.h"

namespace mail {
namespace {

// A move that copied the messages to the target and then could not take them out of the
// source. The sentence must not read as if nothing changed: the messages are in both folders
// (or may be, when the connection failed while they were being removed), and moving them again
// would copy them twice. `failed` is how the failing step reads as a failure to move; `certain`
// tells whether the server surely left the messages in the source. Names come as shown.
Failure copiedNotRemoved(Fault failed, bool certain, const std::string& source,
                         const std::string& target) {
  if (certain) {
    return std::move(failed)
        .followedBy("The messages were copied to " + target + " but are still in " + source +
                    " as well; a person deletes them from " + source +
                    " in their mail app, since moving them again would copy them twice.")
        .failure();
  }
  // Trying again later is the wrong advice once copies exist.
  failed.retry = false;
  failed.cause += ", after they were copied there";
  return std::move(failed)
      .followedBy("They may still be in " + source + " as well; a person looks in " + source +
                  " in their mail app before anyone moves them again.")
      .failure();
}

}  // namespace

std::string labelKeyword(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    const char32_t c = nextChar(label, i);
    const bool atomChar = c >= U'!' && c <= U'~' && !std::strchr("(){%*\"\\]", static_cast<int>(c));
    out += atomChar ? static_cast<char>(c) : '_';
  }
  return out;
}

Status ImapBox::setRead(const Context&, const std::vector<std::string>& ids, bool read) {
  auto grouped = byFolder(ids);
  if (!grouped) return grouped.error();
  for (const auto& folder : grouped->order) {
    const std::vector<std::uint32_t>& uids = grouped->uids[folder];
    MAIL_RETURN_IF_ERROR(open(folder, true));
    MAIL_RETURN_IF_ERROR(present(folder, uids));
    auto c = client();
    if (!c) return c.error();
    auto stored = (*c)->uidStore(ImapUidSet::of(uids), read, {"\\Seen"});
    if (!stored) return imapFailure("change the messages' read state", stored.error());
  }
  return {};
}

MoveOutcome ImapBox::move(const Context&, const std::vector<std::string>& ids,
                          const std::string& target) {
  auto full = folder(target);
  if (!full) return {{}, full.error()};
  auto grouped = byFolder(ids);
  if (!grouped) return {{}, grouped.error()};
  const bool moves = std::any_of(grouped->order.begin(), grouped->order.end(),
                                 [&](const std::string& source) { return source != *full; });
  if (!moves) return {};  // every message is in the target already
  auto c = client();
  if (!c) return {{}, c.error()};
  const bool canMove = (*c)->hasCapability("MOVE");
  // Without MOVE, the messages are copied, marked \Deleted and removed by UID EXPUNGE, which
  // takes exactly their UIDs; without that as well, nothing is copied to begin with.
  if (!canMove && !(*c)->hasCapability("UIDPLUS"))
    return {{},
            Failure{"The IMAP server offers neither MOVE nor UID EXPUNGE (UIDPLUS), so Mailer "
                    "cannot take messages out of a folder without also removing every other "
                    "message marked deleted there; nothing was moved."}};

  const std::string action = "move the messages to " + shownName(*full);
  MoveOutcome out;
  for (const auto& source : grouped->order) {
    if (source == *full) continue;  // already there: nothing to do, and no new id
    const std::vector<std::uint32_t>& uids = grouped->uids[source];
    if (auto opened = open(source, true); !opened) return {out.moved, opened};
    if (auto there = present(source, uids); !there) return {out.moved, there};
    auto live = client();
    if (!live) return {out.moved, live.error()};
    ImapClient& imap = **live;
    const ImapUidSet set = ImapUidSet::of(uids);

    std::optional<ImapCopied> copied;
    if (canMove) {
      auto moved = imap.uidMove(set, *full);
      if (!moved) return {out.moved, imapFailure(action, moved.error())};
      copied = std::move(*moved);
    } else {
      auto copy = imap.uidCopy(set, *full);
      if (!copy) return {out.moved, imapFailure(action, copy.error())};
      copied = std::move(*copy);
      ImapStatus removed = imap.uidStore(set, true, {"\\Deleted"});
      if (removed) removed = imap.uidExpunge(set);
      if (!removed) {
        const ImapError& e = removed.error();
        const bool certain = e.isStatus() || e.kind == ImapError::Kind::kInvalid;
        return {out.moved, copiedNotRemoved(imapFault(action, e), certain, shownName(source),
                                            shownName(*full))};
      }
    }
    // RFC 4315 §3 pairs the source UIDs with the UIDs of their copies in ascending order.
    if (copied) {
      const std::vector<std::uint32_t> from = copied->source.lowest(uids.size());
      const std::vector<std::uint32_t> to = copied->destination.lowest(uids.size());
      for (std::size_t i = 0; i < from.size() && i < to.size(); ++i)
        out.moved[imapID(source, from[i])] = imapID(*full, to[i]);
    }
  }
  return out;
}

Status ImapBox::label(const Context&, const std::vector<std::string>& ids,
                      const std::string& label) {
  auto c = client();
  if (!c) return c.error();
  auto grouped = byFolder(ids);
  if (!grouped) return grouped.error();
  // Gmail over IMAP keeps a label as a folder: copying a message there gives it the label.
  const bool labelFolder = (*c)->hasCapability("X-GM-EXT-1");
  std::string labelled;
  if (labelFolder) {
    auto full = folder(label);
    if (!full) return full.error();
    labelled = std::move(*full);
  }
  const std::string keyword = labelKeyword(label);
  for (const auto& source : grouped->order) {
    const std::vector<std::uint32_t>& uids = grouped->uids[source];
    MAIL_RETURN_IF_ERROR(open(source, true));
    MAIL_RETURN_IF_ERROR(present(source, uids));
    auto live = client();
    if (!live) return live.error();
    const ImapUidSet set = ImapUidSet::of(uids);
    if (labelFolder) {
      auto copied = (*live)->uidCopy(set, labelled);
      if (!copied) return imapFailure("label the messages", copied.error());
    } else {
      auto stored = (*live)->uidStore(set, true, {keyword});
      if (!stored) return imapFailure("label the messages", stored.error());
    }
  }
  return {};
}

}  // namespace mail
