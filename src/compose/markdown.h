// The HTML alternative of a message body that the member wrote as Markdown: CommonMark with the
// GitHub extensions for automatic links, strikethrough and tables, on cmark-gfm. The extensions
// are registered and looked up once per process and only read afterwards; cmark-gfm does not
// promise that parsers in different threads leave each other alone, so renderHTML is called
// from one thread at a time (the run composes on its one flow of control).
#pragma once

#include <string>
#include <string_view>

namespace mail {

// The whole HTML page for the body: a fixed head and body style around CommonMark's HTML, where
// every line break inside a paragraph is a <br /> and raw HTML in the Markdown is left out (an
// HTML comment stands in its place) and so are links to javascript:, vbscript:, file: and data:
// addresses. Empty when the renderer fails, and when the text's tables could ask for more cells
// than the text has bytes (and more than 100,000): cmark-gfm pads every table row to the
// header's width, and a short text can make it run for minutes. The message then goes out as
// plain text alone.
std::string renderHTML(std::string_view markdown);

// Registers the extensions and looks them up now rather than on the first renderHTML. Returns
// whether all three were found; renderHTML returns an empty text when they were not.
bool setupMarkdown();

}  // namespace mail
