#include "reply.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "markdown.h"
#include "events.h"
#include "fence.h"
#include "html_text.h"
#include "ledger.h"
#include "mail_header.h"
#include "patterns.h"
#include "send.h"
#include "text.h"

namespace mail {
namespace {

struct ReplyWords {
  bool all = false, quote = false, draft = false;
};

// The reply text: leading line feeds and trailing blanks, tabs and line feeds removed.
std::string replyText(std::string_view rest) {
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n'))
    rest.remove_suffix(1);
  return std::string(rest);
}

// Every match of the pattern in the text, in order, as the whole matched text.
std::vector<std::string> matches(std::string_view text, const RE2& re) {
  std::vector<std::string> out;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    pos = static_cast<std::size_t>(m.data() - text.data()) + std::max<std::size_t>(m.size(), 1);
  }
  return out;
}

// Whether a Message-ID token can stand in a header line of its own: no control character
// (the token pattern lets every control but the ASCII white space through) and short enough
// for a line of 998 bytes after "In-Reply-To: ".
bool writableToken(std::string_view token) {
  constexpr std::size_t kMaxToken = 998 - std::string_view("In-Reply-To: ").size();
  return token.size() <= kMaxToken && std::none_of(token.begin(), token.end(), [](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return c < 0x20 || c == 0x7F;
         });
}

// The Message-ID tokens of a header that can be written again; the others are left out, so a
// sender's malformed token costs the reply a link in its thread, never the reply.
std::vector<std::string> threadTokens(std::string_view header) {
  std::vector<std::string> tokens = matches(header, sharedPatterns().messageIdToken);
  std::erase_if(tokens, [](const std::string& t) { return !writableToken(t); });
  return tokens;
}

// The Message-ID tokens of the replied-to message's References, then its own Message-ID token
// when it is not among them; the Message-ID token alone is the In-Reply-To.
void threading(const FullMessage& original, Outgoing& out) {
  std::vector<std::string> refs = threadTokens(original.References);
  const std::vector<std::string> ids = threadTokens(original.MessageID);
  if (!ids.empty()) {
    const std::string& own = ids.front();
    out.InReplyTo = own;
    if (std::find(refs.begin(), refs.end(), own) == refs.end()) refs.push_back(own);
  }
  out.References = joined(refs, " ");
}

// The text a quote holds: the plain body trimmed, or the HTML body as text; cut at
// maxBodyChars with a last line "[cut]".
std::string quotedText(const Mailer& m, const FullMessage& original) {
  std::string text = trimSpace(original.Text);
  if (text.empty()) text = htmlToTextLinks(original.HTML).text;
  text = lfLineEnds(text);
  const auto limit = static_cast<std::size_t>(m.cfg.maxBodyChars);
  if (charCount(text) > limit) text = firstChars(text, limit) + "\n[cut]";
  return text;
}

std::string quoteBlock(const std::string& attribution, const std::string& quoted) {
  return "<p>" + htmlEscape(attribution) +
         "</p>\n<blockquote style=\"margin:0 0 0 .8ex;border-left:1px solid #ccc;"
         "padding-left:1ex\">" +
         replaceAll(htmlEscape(quoted), "\n", "<br>\n") + "</blockquote>\n</body></html>";
}

}  // namespace

std::string replySubject(std::string_view subject) {
  std::string s = oneLine(subject);
  re2::StringPiece rest(s);
  while (RE2::Consume(&rest, sharedPatterns().replyPrefix)) {
  }
  return trimSpace("Re: " + std::string(rest.data(), rest.size()));
}

std::vector<std::string> addresses(std::string_view value) {
  if (trimSpace(value).empty()) return {};
  std::vector<std::string> out;
  if (auto list = parseAddressList(value)) {
    for (const auto& a : *list) out.push_back(a.address);
    return out;
  }
  // A value that does not parse. Where it holds addresses in angle brackets, those are the
  // recipients (RFC 5322 §3.4): of each stretch between commas, the last one. An address
  // written in a display name is not, even when the name went unquoted.
  if (value.find('<') != std::string_view::npos) {
    const re2::StringPiece input(value.data(), value.size());
    re2::StringPiece m[2];
    std::optional<std::string> last;
    std::size_t pos = 0;
    while (pos < value.size() &&
           sharedPatterns().angleAddress.Match(input, pos, value.size(), RE2::UNANCHORED, m, 2)) {
      const std::size_t at = static_cast<std::size_t>(m[0].data() - value.data());
      if (last && value.substr(pos, at - pos).find(',') != std::string_view::npos)
        out.push_back(*std::exchange(last, std::nullopt));
      last = std::string(m[1].data(), m[1].size());
      pos = at + m[0].size();
    }
    if (last) out.push_back(*last);
    return out;
  }
  return matches(value, sharedPatterns().addressInText);
}

std::vector<std::string> addUnique(std::vector<std::string> list, std::string_view own,
                                   const std::vector<std::string>& more) {
  for (const auto& a : more) {
    if (equalFold(a, own)) continue;
    if (std::any_of(list.begin(), list.end(), [&](const std::string& x) { return equalFold(x, a); }))
      continue;
    list.push_back(a);
  }
  return list;
}

std::string quoteLines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (start) out += '\n';
    out += line.empty() ? ">" : "> " + std::string(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

Result<std::string> replyTo(Mailer& m, const Context& ctx, const Words& args,
                            std::string_view rest) {
  if (args.empty())
    return Failure{
        "reply takes a message id, one a list, search or read showed: `reply <id>`, then the "
        "reply's text on the lines below."};
  const std::string id = args[0];
  ReplyWords w;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string word = toLower(args[i]);
    if (word == "all") w.all = true;
    else if (word == "quote") w.quote = true;
    else if (word == "draft") w.draft = true;
    else
      return Failure{"reply takes only \"all\", \"quote\" and \"draft\" after the id; " +
                     quote(args[i]) + " is not one of them."};
  }
  const std::string text = replyText(rest);
  if (trimSpace(text).empty())
    return Failure{
        "reply needs the text of the reply on the lines below `reply <id>`; nothing was drafted "
        "or sent."};
  auto shown = wasShown(m, ctx, id);
  if (!shown) return shown.error();
  if (!*shown)
    return Failure{"Refused: Mailer has not listed or read message " + id +
                   ", so it does not reply to it; list or read it first. Nothing was drafted or "
                   "sent."};

  m.progress("reading the message to reply to");
  auto original = m.box->read(ctx, id);
  if (!original) return original.error();

  Outgoing out;
  out.To = addUnique({}, "", addresses(original->ReplyTo));
  if (out.To.empty()) out.To = addUnique({}, "", addresses(original->From));
  if (out.To.empty())
    return Failure{"Refused: message " + id + " names no address to reply to; nothing was sent."};
  if (w.all) {
    std::vector<std::string> others = addresses(original->To);
    for (auto& a : addresses(original->Cc)) others.push_back(std::move(a));
    out.Cc = addUnique({}, m.cfg.account, others);
    std::erase_if(out.Cc, [&](const std::string& c) {
      return std::any_of(out.To.begin(), out.To.end(),
                         [&](const std::string& t) { return equalFold(t, c); });
    });
  }
  std::vector<std::string> all = out.To;
  all.insert(all.end(), out.Cc.begin(), out.Cc.end());
  MAIL_RETURN_IF_ERROR(checkRecipients(m, all));

  out.Subject = replySubject(original->Subject);
  threading(*original, out);
  out.Thread = original->Thread;
  out.ReplyOf = original->ID;
  out.ReplyAll = w.all;

  out.Body = text;
  std::string attribution, quoted;
  if (w.quote) {
    quoted = quotedText(m, *original);
    attribution = oneLine("On " + oneLine(original->Date) + ", " + oneLine(original->From) +
                          " wrote:");
    out.Body += "\n\n" + attribution + "\n" + quoteLines(quoted);
  }
  if (m.cfg.format == "html") {
    out.HTML = renderHTML(text);
    if (w.quote && !out.HTML.empty()) {
      const std::size_t end = out.HTML.find("</body></html>");
      if (end != std::string::npos)
        out.HTML.replace(end, std::string_view("</body></html>").size(),
                         quoteBlock(attribution, quoted));
    }
  }

  std::string outcome;
  if (m.cfg.mode != "send" || w.draft) {
    m.progress("creating one reply draft");
    auto made = m.box->draft(ctx, out);
    if (!made) return made.error();
    publishDrafted(m, made->made.ID, made->made.Thread, out);
    outcome = made->report + " The person sends the draft from their mailbox.";
  } else {
    m.progress("sending one reply");
    auto sent = m.box->send(ctx, out);
    if (!sent) return sent.error();
    publishSent(m, sent->made.ID, sent->made.Thread, out);
    outcome = sent->report;
  }

  std::string summary = "To: " + joined(out.To, ", ") + "\n";
  if (!out.Cc.empty()) summary += "Cc: " + joined(out.Cc, ", ") + "\n";
  summary += "Subject: " + out.Subject;
  std::string label = "the reply's recipients and subject";
  if (w.quote) {
    summary += "\n\n" + attribution + "\n" + quoteLines(quoted);
    label += ", and the original quoted below the reply";
  }
  return "Reply to message " + id + ", threaded to it. " + outcome + "\n" + fence(label, summary);
}

}  // namespace mail
