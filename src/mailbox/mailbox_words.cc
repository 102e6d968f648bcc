/*
 * Words failures and notes for the back ends, and holds small rules they share on attachments,
 * conversations and role names. A failure is gathered as a Fault, extended by leaving() and
 * followedBy(), and becomes text in failure(), which alone places the separators and stops.
 */
#include "mailbox_words.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace mail {

// Callable only on a temporary or moved Fault, whose parts move on into the result. Empty text
// adds no separator.
Fault Fault::leaving(std::string_view what) && {
  if (!what.empty()) outcome += (outcome.empty() ? "" : "; ") + std::string(what);
  return std::move(*this);
}

Fault Fault::followedBy(std::string_view sentences) && {
  if (!sentences.empty()) more += (more.empty() ? "" : " ") + std::string(sentences);
  return std::move(*this);
}

// Cause "Sending failed" with retry and outcome "nothing was sent" gives "Sending failed; try
// again later; nothing was sent." The stop is added here, so cause and outcome must come without
// one.
Failure Fault::failure() const {
  std::string text = cause;
  if (retry) text += "; try again later";
  if (!outcome.empty()) text += "; " + outcome;
  text += '.';
  if (!more.empty()) text += " " + more;
  return Failure{std::move(text)};
}

bool attachmentShown(std::string_view type) {
  // Parameters are cut off first: "Text/Plain; charset=utf-8" is compared as "text/plain".
  const std::string media = asciiLower(trimSpace(type.substr(0, type.find(';'))));
  return media.starts_with("text/") || media == "message/rfc822";
}

// A negative size is refused; one of exactly the limit, 4194304 bytes, is accepted.
bool attachmentFetched(const Attachment& a) {
  return attachmentShown(a.Type) && a.Size >= 0 && a.Size <= kAttachmentLimit;
}

std::string charsetOf(std::string_view type) {
  // Starting at the first semicolon skips the media type. The parameter's name matches in any
  // letter case and its value keeps its own: `text/html; Charset="UTF-8"` gives UTF-8.
  std::size_t at = type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = type.find(';', at + 1);
    const std::size_t length = next == std::string_view::npos ? next : next - at - 1;
    const std::string param = trimSpace(type.substr(at + 1, length));
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos && asciiLower(trimSpace(param.substr(0, eq))) == "charset") {
      std::string value = trimSpace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
    at = next;
  }
  return "";
}

Conversation newestOfConversation(std::vector<std::pair<Time, Summary>> messages, int max) {
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    if (earlier(a.first, b.first)) return true;
    if (earlier(b.first, a.first)) return false;
    // Without the id as tie-break, messages of one instant could change places between calls, and
    // with them which ones are kept.
    return a.second.ID < b.second.ID;
  });
  Conversation out;
  out.total = messages.size();
  // A `max` below 1 counts as 1. Of five messages with `max` 2, the loop takes indexes 3 and 4,
  // while `total` stays 5.
  const std::size_t keep = std::min(messages.size(), static_cast<std::size_t>(std::max(max, 1)));
  for (std::size_t i = messages.size() - keep; i < messages.size(); ++i)
    out.messages.push_back(std::move(messages[i].second));
  return out;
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

// Only the name is lowered, so a key with a capital letter would never match here.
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

// A failed start is passed on without the note. Otherwise only its position is taken into a fresh
// step, so whatever else the start returned is dropped.
Result<WatchStep> restartedWatch(Result<WatchStep> started, std::string note) {
  if (!started) return started.error();
  WatchStep step;
  step.position = std::move(started->position);
  step.note = std::move(note);
  return step;
}

}  // namespace mail
