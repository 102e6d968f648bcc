// The commands that find and show mail: list, search and read, with their query terms.
// Each takes the run's mailer and returns the member's output text or a finished failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mailer.h"
#include "result.h"
#include "words.h"

namespace mail {

// A max: word: its number (1 to 100) when it is one, nothing when the word is not a max term.
Result<std::optional<int>> parseMax(const std::string& word);
// Fills one field of the query; true when the word was a term. `current` is the run's time,
// which since:Nd counts back from.
Result<bool> parseTerm(const std::string& word, const Time& current, Query& q);
// A date as YYYY-MM-DD (00:00 UTC), or a number of days back as Nd (00:00 UTC of that day).
Result<Time> parseSince(const std::string& text, const Time& current);
// The same for the term named (since or before), whose name the failure gives.
Result<Time> parseDay(const std::string& text, const Time& current, std::string_view term);

// The lines of a listing, one a message: id | thread | date | from | subject | unread or read |
// snippet. Each message's id is added to `ids`.
std::string listLines(const std::vector<Summary>& messages, std::vector<std::string>& ids);

// A long text shown in steps: the part from character `from`, at most maxBodyChars of it, and
// the notes that say where it stands and how the rest is read. The connection's secret is hidden
// before anything is counted.
struct WindowWords {
  std::string noun;   // what the notes call the text: "Body"
  std::string whole;  // the text in the failure for a from: past its end
  std::string next;   // the instruction that shows more, without its from: word
};
struct TextWindow {
  std::string text;
  std::string note;  // empty when the text is shown whole
};
Result<TextWindow> textWindow(Mailer& m, std::string text, std::size_t from,
                              const WindowWords& words);

// The text a message is read as: its plain body, else its HTML as text, with the links of
// the whole of it.
struct MessageText {
  std::string body;
  std::vector<std::string> links;
};
MessageText messageText(const FullMessage& msg);
// The From, To, Cc (when there is one), Date and Subject lines of a message read.
std::string headerLines(const FullMessage& msg);
// What follows a body read: the numbered links and the attachment list, each when not empty.
std::string linksAndAttachments(const std::vector<std::string>& links,
                                const std::vector<Attachment>& attachments);

Result<std::string> listMessages(Mailer& m, const Context& ctx, Words args,
                                 bool search);
// A from: word of read: the character the body is shown from (0 for its start), when the word
// is one; nothing when it is not a from: term.
Result<std::optional<std::size_t>> parseFrom(const std::string& word);
// `read <id> [from:<n>]`: the message, its body shown from character n (0: its start).
Result<std::string> readMessage(Mailer& m, const Context& ctx, const std::string& id,
                                std::size_t from = 0);

}  // namespace mail
