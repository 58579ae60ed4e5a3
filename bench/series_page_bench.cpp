// The series page parser on the 2,000-episode page, side by side with the tokenizer alone and, where it is
// installed, a full HTML5 tree parser as the peer. Read the ratios: parse_series_page over parse_html is what the
// page rules cost; parse_series_page over the peer shows the whole parse against a plain tree build.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "catalogue/series_page.hpp"
#include "html/nodes.hpp"

#if __has_include(<gumbo.h>)
#include <gumbo.h>
#define KELDO_BENCH_HAS_PEER 1
#endif

namespace {

const std::string& long_page() {
  static const std::string text = [] {
    std::ifstream in(std::string(KELDO_SOURCE_DIR) + "/tests/fixtures/catalogue/series_2000.html", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return text;
}

constexpr const char* kPage = "https://www.animeworld.so/play/lungo-viaggio.Lv01";

void BM_ParseSeriesPage2000(benchmark::State& state) {
  const std::string& html = long_page();
  for (auto _ : state) {
    auto series = keldo::catalogue::parse_series_page(html, kPage);
    if (!series || series->episodes.size() != 2000) state.SkipWithError("the page did not parse to 2000 episodes");
    benchmark::DoNotOptimize(series);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParseSeriesPage2000)->Unit(benchmark::kMillisecond);

void BM_ParseHtmlOnly2000(benchmark::State& state) {
  const std::string& html = long_page();
  for (auto _ : state) {
    auto nodes = keldo::html::parse_html(html);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParseHtmlOnly2000)->Unit(benchmark::kMillisecond);

#ifdef KELDO_BENCH_HAS_PEER
void BM_PeerTreeParse2000(benchmark::State& state) {
  const std::string& html = long_page();
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_PeerTreeParse2000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
