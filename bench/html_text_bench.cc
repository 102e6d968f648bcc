// Conversion cost of a large HTML body: the IMAP back end reads body parts of up to 4 MiB,
// and one read must stay well under a second.
#include <benchmark/benchmark.h>

#include <string>

#include "fence.h"
#include "html_entities.h"
#include "html_text.h"

namespace {

constexpr std::size_t kBodySize = 4 << 20;

// A newsletter-like page: head and styles, tables, lists, comments, many anchors (far more
// distinct targets than the link list holds) and character references.
std::string newsletter() {
  std::string html =
      "<!DOCTYPE html><html><head><title>News</title><style>p{margin:0}</style></head><body>";
  for (int i = 0; html.size() < kBodySize; ++i) {
    const std::string n = std::to_string(i);
    html += "<table><tr><td><h2>Item " + n + " &amp; more</h2>";
    html += "<p>Caf&eacute; prices &mdash; see&nbsp;<a href=\"https://news.example/item/" + n +
            "?utm=mail&amp;id=" + n + "\" class=\"link\">the <b>full</b> story</a>.</p>";
    html += "<!-- tracking " + n + " --><ul><li>one &#8226; two</li><li>&#x2603; three</li></ul>";
    html += "<div>   spaced \t text\u00a0here   </div><br/><br/><br/>";
    html += "<a href=\"#top\">top</a> <a href='https://news.example/'>home</a></td></tr></table>";
    html += "<script>var x" + n + " = '<p>' + 1;</script>\n";
  }
  return html + "</body></html>";
}

// One anchor whose text is the whole body: the submatch engine runs over all of it.
std::string oneHugeAnchor() {
  std::string html = "<a href=\"https://x.example/\">";
  while (html.size() < kBodySize) html += "text <b>bold</b> &amp; <i>more</i><br>\n";
  return html + "</a>";
}

// Openings that never close: every search has to give up at the end of the text.
std::string unclosedOpenings() {
  std::string html;
  while (html.size() < kBodySize) html += "<script x <style <head <!-- <a href=x <p>&#x &am; ";
  return html;
}

void BM_HtmlToTextLinks(benchmark::State& state, std::string (*make)()) {
  const std::string html = make();
  for (auto _ : state) benchmark::DoNotOptimize(mail::htmlToTextLinks(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK_CAPTURE(BM_HtmlToTextLinks, newsletter, newsletter)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToTextLinks, oneHugeAnchor, oneHugeAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToTextLinks, unclosedOpenings, unclosedOpenings)
    ->Unit(benchmark::kMillisecond);

void BM_TextLinks(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < kBodySize; ++i) {
    text += "Read https://news.example/" + std::to_string(i % 40) + ". And (http://a.example/x) ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(mail::textLinks(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextLinks)->Unit(benchmark::kMillisecond);

void BM_Fence(benchmark::State& state) {
  std::string text;
  while (text.size() < kBodySize) text += "quoted <<<<< text << and <<<< more\n";
  for (auto _ : state) benchmark::DoNotOptimize(mail::fence("message 1", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Fence)->Unit(benchmark::kMillisecond);

void BM_DecodeHtmlEntities(benchmark::State& state) {
  std::string text;
  while (text.size() < kBodySize) text += "a &amp; b &notit; &#x2603; &CounterClockwiseContour x ";
  for (auto _ : state) benchmark::DoNotOptimize(mail::decodeHtmlEntities(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHtmlEntities)->Unit(benchmark::kMillisecond);

}  // namespace
