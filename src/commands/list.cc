#include "list.h"

#include <algorithm>
#include <cstdio>

#include "fence.h"
#include "html_text.h"
#include "ledger.h"
#include "text.h"
#include "untrusted.h"
#include "words.h"

namespace mail {
namespace {

// An optional sign and at least one digit. Values beyond the 64-bit range saturate, which
// keeps "a number above the limit" true for numbers of any length.
std::optional<long long> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < 1'000'000'000'000'000LL) v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// A thread value as read shows it above the fence: as it is when it is one plain token (a
// Message-ID such as <a.b@example.com>, or a back end's opaque id), else in the quoted form
// of unknown words. Over IMAP the thread is the sender's Message-ID header, text anyone can
// write.
std::string threadShown(const std::string& thread) {
  std::string_view token = thread;
  if (token.size() >= 2 && token.front() == '<' && token.back() == '>')
    token = token.substr(1, token.size() - 2);
  const bool plain = token.size() <= 200 && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+/=?^_`{|}~.@:-").find(c) != std::string_view::npos;
  });
  return plain ? thread : quote(outsideFence(thread));
}

std::string format(const char* fmt, long long n) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

}  // namespace

std::string listLines(const std::vector<Summary>& messages, std::vector<std::string>& ids) {
  std::string lines;
  for (const auto& s : messages) {
    ids.push_back(s.ID);
    if (!lines.empty()) lines += '\n';
    lines += s.ID + " | thread " + oneLine(s.Thread) + " | " + oneLine(s.Date) + " | from " +
             oneLine(s.From) + " | subject " + oneLine(s.Subject) + " | " +
             (s.Unread ? "unread" : "read") + " | snippet: " + oneLine(s.Snippet);
  }
  return lines;
}

Result<TextWindow> textWindow(Mailer& m, std::string text, std::size_t from,
                              const WindowWords& words) {
  const auto limit = static_cast<std::size_t>(m.cfg.maxBodyChars);
  std::size_t total = charCount(text);
  if (m.redactor && (from > 0 || total > limit)) {
    // A secret a cut would halve is hidden whole, before anything is counted, so that the
    // parts a member reads in steps join up around it.
    text = m.redactor->str(std::move(text));
    total = charCount(text);
  }
  if (from > 0 && from >= total)
    return Failure{words.whole + " has " + std::to_string(total) +
                   " characters, so from: takes a number below that."};
  TextWindow out;
  const std::size_t end = total - from > limit ? from + limit : total;
  if (from > 0 || end < total) {
    const std::size_t skipped = firstChars(text, from).size();
    out.text = firstChars(std::string_view(text).substr(skipped), end - from);
  } else {
    out.text = std::move(text);
  }
  if (from > 0)
    out.note = words.noun + " shown from character " + std::to_string(from) + " of " +
               std::to_string(total) + ".";
  if (end < total) {
    if (!out.note.empty()) out.note += '\n';
    out.note += words.noun + " cut at " + std::to_string(end) + " of " + std::to_string(total) +
                " characters (maxBodyChars).\n" + words.next + " from:" + std::to_string(end) +
                " shows the rest.";
  }
  return out;
}

MessageText messageText(const FullMessage& msg) {
  MessageText out;
  if (std::string text = trimSpace(msg.Text); !text.empty()) {
    out.links = textLinks(text);
    out.body = std::move(text);
  } else if (!trimSpace(msg.HTML).empty()) {
    TextLinks converted = htmlToTextLinks(msg.HTML);
    out.body = std::move(converted.text);
    out.links = std::move(converted.links);
  } else {
    out.body = "(This message has no text or HTML body.)";
  }
  return out;
}

std::string headerLines(const FullMessage& msg) {
  std::string content;
  auto header = [&](const char* name, const std::string& value) {
    content += std::string(name) + ": " + oneLine(value) + "\n";
  };
  header("From", msg.From);
  header("To", msg.To);
  if (!msg.Cc.empty()) header("Cc", msg.Cc);
  header("Date", msg.Date);
  header("Subject", msg.Subject);
  return content;
}

std::string linksAndAttachments(const std::vector<std::string>& links,
                                const std::vector<Attachment>& attachments) {
  std::string content;
  if (!links.empty()) {
    content += "\n\nLinks:";
    for (std::size_t i = 0; i < links.size(); ++i)
      content += "\n[" + std::to_string(i + 1) + "] " + links[i];
  }
  if (!attachments.empty()) {
    content += "\n\nAttachments (listed, never downloaded):";
    for (const auto& a : attachments)
      content += "\n- " + oneLine(a.Name) + " (" + oneLine(a.Type) + ", " + std::to_string(a.Size) +
                 " bytes)";
  }
  return content;
}

Result<std::optional<int>> parseMax(const std::string& word) {
  if (asciiLower(word.substr(0, 4)) != "max:") return std::optional<int>();
  const auto n = parseDecimal(std::string_view(word).substr(4));
  if (!n || *n <= 0) return Failure{"max takes a whole number from 1 to 100, as in max:20."};
  return std::optional<int>(static_cast<int>(std::min<long long>(*n, 100)));
}

Result<std::optional<std::size_t>> parseFrom(const std::string& word) {
  if (asciiLower(word.substr(0, 5)) != "from:") return std::optional<std::size_t>();
  const std::string_view digits = std::string_view(word).substr(5);
  const auto n = parseDecimal(digits);
  if (!n || *n < 0 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Failure{"from takes a whole number of characters, as in from:20000."};
  return std::optional<std::size_t>(static_cast<std::size_t>(*n));
}

Result<Time> parseSince(const std::string& text, const Time& current) {
  return parseDay(text, current, "since");
}

Result<Time> parseDay(const std::string& text, const Time& current, std::string_view term) {
  const Failure kBad{std::string(term) + " takes a date as YYYY-MM-DD, or a number of days as in " +
                     std::string(term) + ":7d."};
  auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    if (y < 0 || d < 1 || d > daysInMonth(y, mo)) return kBad;
    return Time::fromUnix(daysFromCivil(y, mo, d) * 86400);
  }
  const std::string lower = asciiLower(text);
  if (!lower.empty() && lower.back() == 'd') {
    const auto n = parseDecimal(std::string_view(lower).substr(0, lower.size() - 1));
    if (n && *n >= 0 && *n <= 3650) {
      const Civil c = civil(Time::fromUnix(current.unix));
      return Time::fromUnix((daysFromCivil(c.year, c.month, c.day) - *n) * 86400);
    }
  }
  return kBad;
}

Result<bool> parseTerm(const std::string& word, const Time& current, Query& q) {
  const std::string lower = toLower(word);
  if (lower == "unread" || lower == "is:unread") {
    q.Unread = true;
    return true;
  }
  const std::size_t colon = word.find(':');
  if (colon == std::string::npos) return false;
  const std::string key = word.substr(0, colon);
  const std::string value = word.substr(colon + 1);
  const std::string k = toLower(key);
  std::string* field = nullptr;
  if (k == "in" || k == "folder" || k == "label") field = &q.Folder;
  else if (k == "from") field = &q.From;
  else if (k == "subject") field = &q.Subject;
  if (field) {
    if (value.empty()) return Failure{key + ": needs a value, as in " + key + ":something."};
    *field = value;
    return true;
  }
  if (k == "before" && !value.empty()) {
    // A date has its dashes and a number of days its d; anything else is the id of a message
    // listed, older than which the listing goes on.
    const bool date = value.find_first_not_of("0123456789-") == std::string::npos &&
                      value.find('-') != std::string::npos;
    const bool days = value.size() > 1 && (value.back() == 'd' || value.back() == 'D') &&
                      value.find_first_not_of("+-0123456789") == value.size() - 1;
    if (!date && !days) {
      q.BeforeID = value;
      return true;
    }
  }
  if (k == "since" || k == "before") {
    auto t = parseDay(value, current, k);
    if (!t) return t.error();
    (k == "since" ? q.Since : q.Before) = *t;
    return true;
  }
  return false;
}

Result<std::string> listMessages(Mailer& m, const Context& ctx, Words args,
                                 bool search) {
  Query q;
  q.Max = m.cfg.maxResults;
  // A quoted empty or blank word is no query: it would match the whole folder.
  if (search)
    args.keepIf([](std::string_view w) { return !trimSpace(w).empty(); });
  if (!args.empty()) {
    auto max = parseMax(args.back());
    if (!max) return max.error();
    if (*max) {
      q.Max = std::min(m.cfg.maxResults, **max);
      args.pop_back();
    }
  }
  const Time current = ctx.now();  // one instant for every term of the instruction
  for (const auto& word : args) {
    auto term = parseTerm(word, current, q);
    if (!term) return term.error();
    if (*term) continue;
    if (!search)
      return Failure{
          "list takes only folder:, unread, from:, subject:, since: and max:; search takes the "
          "mailbox's own query. " +
          kHelpText};
    const int max = q.Max;
    q = Query{};
    q.Max = max;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) q.Raw += ' ';
      q.Raw += args.view(i);
    }
    break;
  }
  q.AnyFolder = search && q.Folder.empty();
  if (search && args.empty())
    return Failure{"search needs a query, as in `search from:example.com unread`."};

  m.progress(format("listing up to %lld messages", q.Max));
  auto listing = m.box->list(ctx, q);
  if (!listing) return listing.error();
  auto& messages = listing->messages;
  if (messages.size() > static_cast<std::size_t>(q.Max)) messages.resize(q.Max);
  // The phrase names a folder as the server spelled it: mailbox text outside the fence.
  const std::string phrase = outsideFence(listing->phrase);
  if (messages.empty()) return "No messages " + phrase + ".";

  std::vector<std::string> ids;
  const std::string lines = listLines(messages, ids);
  show(m, ctx, ids);
  std::string out = std::to_string(messages.size()) + " messages " + phrase +
                    ", newest first. Each line: id | thread | date | from | subject | unread or "
                    "read | snippet.\n" +
                    fence("message list", lines);
  // A listing cut at max names the way on to the older mail: the id of the oldest shown,
  // which the back end lists after without gaps or repeats where dates collide.
  if (q.Raw.empty() && q.Max > 0 && messages.size() == static_cast<std::size_t>(q.Max) &&
      isPlainId(messages.back().ID))
    out += "\nThe listing stopped at " + std::to_string(q.Max) +
           " messages; the same instruction with before:" + messages.back().ID +
           " (in place of any before: term) lists the older ones.";
  return out;
}

Result<std::string> readMessage(Mailer& m, const Context& ctx, const std::string& id,
                                std::size_t from) {
  m.progress("reading one message");
  auto msg = m.box->read(ctx, id);
  if (!msg) return msg.error();

  // The body shown is the part from character `from`, at most maxBodyChars of it; the link
  // list and its numbers stay those of the whole body.
  MessageText text = messageText(*msg);
  auto shown = textWindow(m, std::move(text.body), from,
                          {"Body", "The body of message " + msg->ID, "read " + msg->ID});
  if (!shown) return shown.error();
  show(m, ctx, {id, msg->ID});
  const std::string content = headerLines(*msg) + "\n" + shown->text +
                              linksAndAttachments(text.links, msg->Attachments);
  // The thread and the folder names stand outside the fence, so they are shown only in forms
  // that cannot pass for instructions.
  std::string folders;
  for (std::size_t i = 0; i < msg->Folders.size(); ++i)
    folders += (i ? ", " : "") + outsideFence(msg->Folders[i]);
  std::string out = "Message " + msg->ID + ", thread " + threadShown(msg->Thread) +
                    "\nFolders: " + folders + "\n" + fence("message " + msg->ID, content);
  if (!shown->note.empty()) out += "\n" + shown->note;
  return out;
}

}  // namespace mail
