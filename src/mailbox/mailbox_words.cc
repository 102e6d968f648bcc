#include "mailbox_words.h"

#include <utility>

#include "text.h"

namespace mail {

Fault Fault::leaving(std::string_view what) && {
  if (!what.empty()) outcome += (outcome.empty() ? "" : "; ") + std::string(what);
  return std::move(*this);
}

Fault Fault::followedBy(std::string_view sentences) && {
  if (!sentences.empty()) more += (more.empty() ? "" : " ") + std::string(sentences);
  return std::move(*this);
}

Failure Fault::failure() const {
  std::string text = cause;
  if (retry) text += "; try again later";
  if (!outcome.empty()) text += "; " + outcome;
  text += '.';
  if (!more.empty()) text += " " + more;
  return Failure{std::move(text)};
}

Fault messageMissing(std::string_view id) {
  return Fault{"No message " + std::string(id) + " in this mailbox", false, {}, {}};
}

Failure noMessage(std::string_view id) { return messageMissing(id).failure(); }

Failure noFolder(std::string_view name, std::string_view kind) {
  return Failure{"No " + std::string(kind) + " " + quote(name) + " in this mailbox."};
}

const char* roleNamed(std::span<const RoleWord> table, std::string_view name) {
  for (const RoleWord& w : table)
    if (name == w.key) return w.meaning;
  return nullptr;
}

const char* roleWordFor(std::span<const RoleWord> table, std::string_view name) {
  return roleNamed(table, toLower(name));
}

std::string foreignPositionNote(std::string_view backend) {
  return "The stored position was not " + std::string(backend) +
         "'s; the watch starts again from now.";
}

std::string lostPositionNote(std::string_view why) {
  return std::string(why) +
         "; the watch starts again from now, and mail that arrived meanwhile is not listed.";
}

WatchSpec restartSpec(const WatchSpec& spec) {
  WatchSpec fresh = spec;
  fresh.unreadOnly = false;
  fresh.lookback = 0;
  return fresh;
}

Result<WatchStep> restartedWatch(Result<WatchStep> started, std::string note) {
  if (!started) return started.error();
  WatchStep step;
  step.position = std::move(started->position);
  step.note = std::move(note);
  return step;
}

}  // namespace mail
