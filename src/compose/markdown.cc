#include "markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace mail {
namespace {

// Hard breaks for the member's single line breaks. CMARK_OPT_UNSAFE stays off: raw HTML becomes
// "<!-- raw HTML omitted -->" and dangerous link targets an empty href, so nothing the member
// (or text quoted from a stranger's mail) writes can put markup or script into the page.
constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_HARDBREAKS;

constexpr const char* kExtensions[] = {"autolink", "strikethrough", "table"};

constexpr std::string_view kPageStart =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head>\n<body "
    "style=\"font-family:-apple-system,'Segoe UI',Helvetica,Arial,sans-serif;font-size:15px;"
    "line-height:1.5;color:#1f1f1f\">\n";
constexpr std::string_view kPageEnd = "</body></html>\n";

// The extensions, found once. A parser holds the document it reads, so each rendering makes its
// own; what is shared is only this list, which nobody changes after it is built.
struct Renderer {
  cmark_syntax_extension* extensions[std::size(kExtensions)] = {};
  bool ready = false;
};

const Renderer& renderer() {
  static const Renderer* const r = [] {
    auto* made = new Renderer;  // never destroyed: the extensions live as long as the process
    cmark_gfm_core_extensions_ensure_registered();
    made->ready = true;
    for (std::size_t i = 0; i < std::size(kExtensions); ++i) {
      made->extensions[i] = cmark_find_syntax_extension(kExtensions[i]);
      if (made->extensions[i] == nullptr) made->ready = false;
    }
    return made;
  }();
  return *r;
}

// A table pads every row to the width of its header, so a few bytes can ask for millions of
// cells: a header of 5,000 columns over 5,000 one-word lines (30 KB of Markdown) takes cmark-gfm
// 0.29 three minutes and a quarter of a gigabyte. A real table spends at least a byte of text on
// each cell, so a text that may ask for more cells than it has bytes, and more than this floor,
// is not rendered; the message goes out as plain text.
constexpr std::size_t kCellFloor = 100'000;

// A line of a table's delimiter row could be: pipes, colons, blanks and at least one dash, after
// blockquote markers. Anything else is not one (GitHub Flavored Markdown, tables extension).
bool mayBeDelimiterRow(std::string_view line) {
  if (line.find('-') == std::string_view::npos) return false;
  return line.find_first_not_of(" \t|:->") == std::string_view::npos;
}

// Whether the tables of the text can make at most `budget` cells. Tables in one run of lines
// without a blank line share those lines, so the run's widest delimiter row times its lines
// bounds all of them; a blank line ends every table. CommonMark ends lines at LF, CR or CR LF.
bool tablesFit(std::string_view md, std::size_t budget) {
  std::size_t total = 0, runLines = 0, runColumns = 0;
  auto endRun = [&] {
    total += runLines * runColumns;
    runLines = runColumns = 0;
    return total <= budget;
  };
  std::size_t pos = 0;
  while (pos < md.size()) {
    std::size_t end = md.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = md.size();
    const std::string_view line = md.substr(pos, end - pos);
    pos = end + (md.substr(end, 2) == "\r\n" ? 2 : 1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      if (!endRun()) return false;
      continue;
    }
    ++runLines;
    if (mayBeDelimiterRow(line))
      runColumns = std::max<std::size_t>(runColumns, std::count(line.begin(), line.end(), '|') + 1);
  }
  return endRun();
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct TextFree {
  void operator()(char* s) const { cmark_get_default_mem_allocator()->free(s); }
};

}  // namespace

bool setupMarkdown() { return renderer().ready; }

std::string renderHTML(std::string_view markdown) {
  const Renderer& r = renderer();
  if (!r.ready || !tablesFit(markdown, std::max(kCellFloor, markdown.size()))) return {};
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  if (!parser) return {};
  for (cmark_syntax_extension* e : r.extensions)
    if (cmark_parser_attach_syntax_extension(parser.get(), e) != 1) return {};
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
  if (!document) return {};
  // The table renderer is one of the extensions, so they go to the renderer too.
  std::unique_ptr<char, TextFree> html(cmark_render_html(
      document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) return {};
  std::string page;
  const std::string_view body(html.get());
  page.reserve(kPageStart.size() + body.size() + kPageEnd.size());
  page.append(kPageStart).append(body).append(kPageEnd);
  return page;
}

}  // namespace mail
