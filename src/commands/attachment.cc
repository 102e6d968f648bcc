/*
 * Turns one attachment of a message into fenced text, and refuses those that cannot be shown that
 * way. parseAttachment() reads the number from a command word; readAttachment() then fetches that
 * attachment, checks the mailbox's answer, decodes the bytes and has textWindow() pick the portion
 * that begins at from. An attachment that is itself a message goes through embeddedMessage(),
 * which rebuilds it as a FullMessage, so the helpers that lay out header lines, body and links
 * work on it too.
 */
#include "attachment.h"

#include <algorithm>

#include "fence.h"
#include "html_text.h"
#include "ledger.h"
#include "list.h"
#include "mail_header.h"
#include "mailbox_words.h"
#include "mime_message.h"
#include "mime_parts.h"
#include "text.h"

namespace mail {
namespace {

// An address header as read shows it: one address per entry when it parses, else its encoded
// words decoded.
std::string addressesOf(const HeaderBlock& block, std::string_view name) {
  const std::string value = block.value(name);
  if (auto normal = normalAddressList(value)) return *normal;
  return wordsDecoded(value);
}

// The decoded size of a part: its base64 characters counted, the padding taken off; any other
// encoding as it stands.
std::int64_t partSize(const MimeEntity& part) {
  // Sizes the body without decoding it. Four base64 characters carry three bytes, less one for
  // each "=", so "SGVsbG8=" has 7 digits and 1 padding: 8 / 4 * 3 - 1 = 5 bytes. Line breaks and
  // blanks count as neither.
  if (part.encoding != "base64") return static_cast<std::int64_t>(part.body.size());
  std::int64_t digits = 0, padding = 0;
  for (char c : part.body) {
    if (c == '=') ++padding;
    else if (c != '\r' && c != '\n' && c != ' ' && c != '\t') ++digits;
  }
  return (digits + padding) / 4 * 3 - std::min<std::int64_t>(padding, 2);
}


}  // namespace

Result<std::optional<std::size_t>> parseAttachment(const std::string& word) {
  // The prefix is 11 characters long and may be in either case. A match proves the word has at
  // least that length, so the substr(11) below cannot throw.
  if (asciiLower(word.substr(0, 11)) != "attachment:") return std::optional<std::size_t>();
  const std::string digits = word.substr(11);
  // Tested left to right, so std::stoul only ever gets one to six digits and can neither throw nor
  // overflow: attachment:007 gives 7, while attachment:0 and a bare attachment: are failures.
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) == 0)
    return Failure{"attachment takes the number of an attachment as read lists them, as in "
                   "attachment:1."};
  return std::optional<std::size_t>(std::stoul(digits));
}

FullMessage embeddedMessage(std::string_view bytes, bool cut) {
  FullMessage msg;
  // Bytes without a readable header block leave the header fields empty; the body is still parsed
  // below.
  if (auto block = parseHeaderBlock(bytes)) {
    msg.From = addressesOf(*block, "From");
    msg.To = addressesOf(*block, "To");
    msg.Cc = addressesOf(*block, "Cc");
    msg.Date = block->value("Date");
    msg.Subject = wordsDecoded(block->value("Subject"));
  }
  const MimeEntity tree = readMimeMessage(bytes, cut);
  MimeTexts texts = mimeTexts(tree, static_cast<std::size_t>(kAttachmentLimit));
  msg.Text = std::move(texts.text);
  msg.HTML = std::move(texts.html);
  // These are pointers, not copies, so tree has to outlive the loop that reads them.
  std::vector<const MimeEntity*> parts;
  attachmentPartsOf(tree, parts);
  for (const MimeEntity* part : parts) {
    const auto [type, subtype] = mediaTypeOf(*part);
    msg.Attachments.push_back({attachmentName(*part), type + "/" + subtype, partSize(*part)});
  }
  return msg;
}

Result<std::string> readAttachment(Mailer& m, const Context& ctx, const std::string& id,
                                   std::size_t n, std::size_t from) {
  m.progress("reading one attachment");
  auto got = m.box->attachment(ctx, id, n);
  if (!got) return got.error();
  const std::string& msgId = got->messageID.empty() ? id : got->messageID;
  const std::string which = "Attachment " + std::to_string(n) + " of message " + msgId;
  // Count and range come before any use of got->info, so a number with no attachment behind it is
  // answered with the valid range and not with a remark about its type.
  if (got->count == 0) return Failure{"Message " + msgId + " has no attachments."};
  if (n > got->count)
    return Failure{"Message " + msgId + " has " + std::to_string(got->count) +
                   (got->count == 1 ? " attachment" : " attachments") +
                   ", so attachment: takes a number from 1 to " + std::to_string(got->count) +
                   "."};
  if (!attachmentShown(got->info.Type))
    return Failure{which + " is neither text nor a message, so it is listed, never downloaded."};
  if (!got->fetched)
    return Failure{which + " is larger than 4 MiB, so it is listed, never downloaded."};

  const std::string& given = got->info.Type;
  // Parameters are cut off and case is ignored, so "Text/HTML; charset=utf-8" compares equal to
  // text/html below.
  const std::string type = asciiLower(trimSpace(given.substr(0, given.find(';'))));
  const WindowWords words{"Attachment", which,
                          "read " + msgId + " attachment:" + std::to_string(n)};
  // The name and type come with the attachment, so they go inside the fence with its text.
  std::string content = "Name: " + oneLine(got->info.Name) + "\nType: " + oneLine(got->info.Type) +
                        "\n\n";
  std::string note;
  if (type == "message/rfc822") {
    const FullMessage inner = embeddedMessage(got->bytes, got->cut);
    MessageText text = messageText(inner);
    auto shown = textWindow(m, std::move(text.body), from, words);
    if (!shown) return shown.error();
    content += headerLines(inner) + "\n" + shown->text +
               linksAndAttachments(text.links, inner.Attachments);
    note = std::move(shown->note);
  } else {
    std::string text = trimSpace(decodeBodyText(got->bytes, "", got->charset, got->cut));
    std::vector<std::string> links;
    if (type == "text/html") {
      TextLinks converted = htmlToTextLinks(text);
      text = std::move(converted.text);
      links = std::move(converted.links);
    }
    auto shown = textWindow(m, std::move(text), from, words);
    if (!shown) return shown.error();
    content += shown->text + linksAndAttachments(links, {});
    note = std::move(shown->note);
  }
  // Reached only once the text is ready: every refusal above returns before the message is passed
  // to show(). Both ids go in, as the one typed can differ from the one the mailbox answered with.
  show(m, ctx, {id, msgId});
  std::string out = "Message " + msgId + ", attachment " + std::to_string(n) + " of " +
                    std::to_string(got->count) + "\n" +
                    fence("attachment " + std::to_string(n) + " of message " + msgId, content);
  if (!note.empty()) out += "\n" + note;
  return out;
}

}  // namespace mail
