// What every back end says alike: the sentences for a message or folder that is not there and
// for a watch that starts again, and the parts a failure is worded from. A back end builds a
// Fault, adds what its failed step left behind, and words it once when it hands the failure
// on, so that no finished sentence is ever taken apart again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider.h"
#include "result.h"

namespace mail {

// A failure in parts, worded by failure():
//   cause[; try again later][; outcome].[ more]
struct Fault {
  std::string cause;    // what went wrong: one clause without its final stop
  bool retry = false;   // the step may work later
  std::string outcome;  // what the failure left behind ("nothing was sent"); empty: unsaid
  std::string more;     // whole sentences after the first, each with its stop

  // Adds what the failure left behind, after anything said already.
  Fault leaving(std::string_view what) &&;
  // Adds whole sentences after the first.
  Fault followedBy(std::string_view sentences) &&;
  Failure failure() const;
};

// "No message <id> in this mailbox."
Fault messageMissing(std::string_view id);
Failure noMessage(std::string_view id);
// "No folder "<name>" in this mailbox."; Gmail says "label" for `kind`.
Failure noFolder(std::string_view name, std::string_view kind = "folder");

// What a folder or label name was found to mean (a name, an id, a label record): nothing when
// none goes by it; a failure only when the mailbox could not be asked. Every back end looks
// names up in this shape.
template <class T>
using Lookup = Result<std::optional<T>>;

// What was found, or noFolder(name, kind) when nothing goes by the name.
template <class T>
Result<T> required(Lookup<T> found, std::string_view name, std::string_view kind = "folder") {
  if (!found) return found.error();
  if (!*found) return noFolder(name, kind);
  return std::move(**found);
}

// One back end's table of role words: a name the member may write for a special-use folder
// (lower case), or the service's own name for one, and what it means to that back end. Each
// back end has its own tables, and they differ on purpose; they share this shape.
struct RoleWord {
  const char* key;
  const char* meaning;
};
// The meaning of the member's `name`, in any letter case; null when the table has none.
const char* roleWordFor(std::span<const RoleWord> table, std::string_view name);
// The meaning of a service's own name, spelled exactly; null when the table has none.
const char* roleNamed(std::span<const RoleWord> table, std::string_view name);

// How many more entries a back end asks for when it lists older than a message by its arrival
// time: those of the same instant that were listed already are dropped from the front.
inline constexpr int kSameInstant = 20;
// The entries after the one whose id is `id` (a listing is newest first: the older ones), at
// most `max` of them; the first `max` when `id` is not among them.
template <class T, class IdOf>
void keepOlderThan(std::vector<T>& list, std::string_view id, int max, IdOf idOf) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (idOf(list[i]) == id) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
  }
  if (list.size() > static_cast<std::size_t>(std::max(max, 0)))
    list.resize(static_cast<std::size_t>(std::max(max, 0)));
}

// What of an attachment is fetched when the member asks for it: a text (text/*) or a message
// (message/rfc822), no larger than kAttachmentLimit. Any other is listed, never downloaded.
inline constexpr std::int64_t kAttachmentLimit = 4 << 20;
bool attachmentShown(std::string_view type);
bool attachmentFetched(const Attachment& a);
// The charset parameter of a Content-Type value, its quotes taken off; empty when it has none.
std::string charsetOf(std::string_view contentType);

// A conversation's newest `max` messages, oldest first, from its messages in any order with the
// instant each arrived: sorted by arrival, the id deciding between those of one instant.
Conversation newestOfConversation(std::vector<std::pair<Time, Summary>> messages, int max);

// The notes of a watch that gave up its stored position and starts again from now: one that
// another back end stored (`backend` is that name() of this one), and one given up for a
// reason (`why`, a clause), after which mail that arrived meanwhile is not listed.
std::string foreignPositionNote(std::string_view backend);
std::string lostPositionNote(std::string_view why);

// How a watch starts again: `spec` without look-back or the unread filter, which belong to a
// first start only; then the position that start gave, nothing listed, and the note.
WatchSpec restartSpec(const WatchSpec& spec);
Result<WatchStep> restartedWatch(Result<WatchStep> started, std::string note);

}  // namespace mail
