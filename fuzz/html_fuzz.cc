// libFuzzer target for the HTML-to-text conversion with its link list, and the fence around
// the result. The text must come out valid UTF-8 with at most 50 links, each on one line and
// never a script or an in-page target, and the fenced content can never close or open a fence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fence.h"
#include "html_text.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool compiled = (mail::compileHtmlPatterns(), true);
  (void)compiled;
  const std::string html(reinterpret_cast<const char*>(data), size);
  const mail::TextLinks out = mail::htmlToTextLinks(html);
  if (!mail::isValidUtf8(out.text) || out.links.size() > mail::kMaxLinks) std::abort();
  for (const auto& link : out.links) {
    if (!mail::isValidUtf8(link) || link.find_first_of("\r\n") != std::string::npos) std::abort();
    if (link.empty() || link[0] == '#' || mail::toLower(link).starts_with("javascript:"))
      std::abort();
  }
  const std::string fenced = mail::fence("m", out.text);
  const std::size_t open = fenced.find('\n') + 1;
  const std::size_t close = fenced.rfind('\n');
  if (fenced.substr(open, close - open).find("<<<") != std::string::npos) std::abort();
  return 0;
}
