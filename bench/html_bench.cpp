// Our tokenizer plus node model against gumbo's full parse of the same bytes, on two pages shaped like the ones
// the program reads: a catalogue series page with 2,000 episode links and a 2 MiB airing schedule page.
// After the runs it prints each page's speed ratio (gumbo's time over ours).
#include <benchmark/benchmark.h>

#include "timing_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "html/nodes.hpp"
#include "html/tokenizer.hpp"

#if __has_include(<gumbo.h>)
#include <gumbo.h>
// Guards both bm_gumbo and its registration, so the program still builds without the gumbo header.
// The lookup in main then finds no gumbo time and prints our speed without a ratio.
#define KELDO_HAVE_GUMBO 1
#endif

namespace {

// Shared by both pages, which must close the body and html elements it leaves open. The script
// holds a < b && c > d and the style holds body > .wrap, so a parser has to treat both as raw
// text, while the title has character references to decode.
const char* const kHead = R"(<!DOCTYPE html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Serie d&#39;esempio Streaming &amp; Download SUB ITA - AnimeWorld</title>
<link rel="stylesheet" href="/css/main.min.css?v=4.2.1">
<link rel="icon" href="/favicon.png">
<script async src="/js/analytics.js"></script>
<script>
  window.dataLayer = window.dataLayer || [];
  function gtag(){dataLayer.push(arguments);} gtag('js', new Date()); if (a < b && c > d) { gtag('config', 'X'); }
</script>
<style>.episodes li a { color: #ccc; } .episodes li a.active { color: #fff; } body > .wrap { margin: 0 auto; }</style>
</head>
<body>
<div id="header"><div class="container"><a class="logo" href="/"><img src="/img/logo.png" alt="AnimeWorld"></a>
<nav><ul><li><a href="/">Home</a></li><li><a href="/filter?sort=0">Archivio</a></li><li><a href="/schedule">Calendario</a></li>
<li><a href="/upcoming">Prossime uscite</a></li></ul></nav>
<form class="search" action="/search" method="get"><input type="text" name="keyword" placeholder="Cerca..."><button type="submit">Cerca</button></form>
</div></div>
)";

std::string series_page() {
  std::string page = kHead;
  page += R"(<div class="widget info"><div class="widget-body"><div class="row">
<div class="thumb col-md-5"><img src="https://img.example/cover/serie.jpg" alt="Serie d'esempio" itemprop="image"></div>
<div class="info col-md-19"><h2 class="title" data-jtitle="Sample Series">Serie d&#39;esempio</h2>
<div class="desc"><div class="long">Un giovane eroe parte per un viaggio &mdash; tra amici, nemici e misteri &laquo;antichi&raquo;.
Quando la citt&agrave; viene attaccata, dovr&agrave; scegliere tra il dovere e il cuore.<br>Nuovi episodi ogni settimana.</div></div>
<div class="row"><dl class="meta col-sm-12"><dt>Categoria:</dt><dd><a href="/genre/anime">Anime</a></dd>
<dt>Audio:</dt><dd>Giapponese</dd><dt>Data di Uscita:</dt><dd>3 Aprile 2019</dd><dt>Stagione:</dt><dd><a href="/season/spring-2019">Primavera 2019</a></dd>
<dt>Studio:</dt><dd><a href="/studio/example">Example Studio</a></dd><dt>Generi:</dt><dd><a href="/genre/azione">Azione</a>, <a href="/genre/avventura">Avventura</a>, <a href="/genre/fantasy">Fantasy</a></dd>
<dt>Voto:</dt><dd><span id="average-vote">8.21</span> / 10</dd><dt>Durata:</dt><dd>24 min/ep</dd><dt>Episodi:</dt><dd>2000</dd>
<dt>Stato:</dt><dd><a href="/filter?status=0">In corso</a></dd><dt>Visualizzazioni:</dt><dd>1.234.567</dd></dl></div>
<div id="mal-button"><a href="https://myanimelist.net/anime/12345" class="mal control tip" target="_blank">MyAnimeList</a></div>
</div></div></div></div>
<div class="widget servers"><div class="widget-title"><span class="tab active" data-name="9">AnimeWorld Server</span><span class="tab" data-name="4">Streamtape</span></div>
<div class="widget-body">
)";
  // Two servers x 20 ranges x 50 episodes gives the 2,000 links. Both servers list the same
  // episodes 1 to 1000, so every id and href appears twice in the page.
  for (int server : {9, 4}) {
    page += "<div class=\"server active\" data-name=\"" + std::to_string(server) + "\" data-type=\"iframe\">\n";
    for (int range = 0; range < 20; ++range) {
      page += "<ul class=\"episodes range" + std::string(range == 0 ? " active" : "") + "\" data-range-id=\"" +
              std::to_string(range) + "\">\n";
      // Ranges are consecutive blocks of 50 that start at 1: range 0 holds 1 to 50, range 19 holds
      // 951 to 1000.
      for (int i = range * 50 + 1; i <= range * 50 + 50; ++i) {
        const std::string n = std::to_string(i);
        // The ids are computed from i, so each run parses the same bytes. Episode 1000 gets
        // data-episode-id 101000, data-id 507000 and an href ending in 913000. The active class
        // falls on episode 1, once per server.
        page += "<li class=\"episode\"><a data-episode-id=\"" + std::to_string(100000 + i) + "\" data-id=\"" +
                std::to_string(500000 + i * 7) + "\" data-episode-num=\"" + n + "\" data-num=\"" + n +
                "\" data-base=\"" + n + "\" data-comment=\"" + n + "\" href=\"/play/serie-desempio.Ab3Cd/" +
                std::to_string(900000 + i * 13) + "\"" + (i == 1 ? " class=\"active\"" : "") + ">" + n +
                "</a></li>\n";
      }
      page += "</ul>\n";
    }
    page += "</div>\n";
  }
  page += R"(</div></div>
<div id="footer"><p>&copy; AnimeWorld &ndash; Tutti i diritti riservati</p><script>document.querySelectorAll('.episodes a').forEach(function(a){ if (a.dataset.num < 10) {} });</script></div>
</body></html>
)";
  return page;
}

// Appends whole items until the page reaches its target size, which makes the item count a result
// of the markup's length: a longer item means fewer of them.
std::string schedule_page() {
  std::string page = kHead;
  page += "<div class=\"widget schedule\"><div class=\"widget-body\">\n";
  static const char* const kDays[] = {"Luned&igrave;", "Marted&igrave;", "Mercoled&igrave;", "Gioved&igrave;",
                                      "Venerd&igrave;", "Sabato", "Domenica"};
  int item = 0;
  // The size is tested before an item is added, so the page ends slightly above 2,097,152 bytes
  // and never cuts an item short.
  while (page.size() < (2u << 20)) {
    // Sixty items in a row share a day, and the days wrap after seven groups: items 0 to 59 get
    // day 0, item 60 starts day 1, and item 420 starts day 0 again in a new div.
    const int day = item / 60 % 7;
    if (item % 60 == 0)
      page += "<div class=\"day\" data-day=\"" + std::to_string(day) + "\"><h3 class=\"day-name\">" + kDays[day] +
              "</h3>\n";
    const std::string n = std::to_string(item);
    // Everything shown derives from the item number. Item 25 gets data-time 1735712100, the time
    // 1:30 and episode 26; item 26 starts again at episode 1.
    page += "<div class=\"item\" data-time=\"" + std::to_string(1735689600 + item * 900) +
            "\"><div class=\"time\">" + std::to_string(item % 24) + ":" + (item % 2 ? "30" : "00") +
            "</div><div class=\"poster\"><img src=\"https://img.example/thumb/" + n +
            ".jpg\" alt=\"\" loading=\"lazy\"></div><div class=\"info\"><a class=\"name\" href=\"/play/serie-" + n +
            ".X" + n + "\" title=\"Serie numero " + n + " &ndash; Stagione 2\" data-jtitle=\"Series " + n +
            "\">Serie numero " + n + " &amp; amici</a><span class=\"episode\">Episodio <b>" +
            std::to_string(item % 26 + 1) + "</b></span><span class=\"dub\">SUB ITA</span></div></div>\n";
    ++item;
    // Tested after the increment, so the day's div closes behind its 60th item (59 becomes 60) and
    // the next pass opens a new one with the same number.
    if (item % 60 == 0) page += "</div>\n";
  }
  page += "</div></div></body></html>\n";
  return page;
}

// Both pages are built on the first call and kept until the program ends, so the returned
// reference stays valid. The benchmarks call this before their timed loop, which keeps page
// building out of the results. The index is not checked: it must be 0 or 1.
const std::string& page(int which) {
  static const std::string pages[] = {series_page(), schedule_page()};
  return pages[which];
}
// Must keep the order of the array in page(), since one index selects both the text and its name.
const char* const kPageNames[] = {"series_page", "schedule_page"};

void bm_nodes(benchmark::State& state) {
  const std::string& text = page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The nodes are destroyed at the end of each pass, inside the timed loop, so freeing them
    // counts here just as gumbo_destroy_output counts in bm_gumbo.
    auto nodes = keldo::html::parse_html(text);
    benchmark::DoNotOptimize(nodes.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kPageNames[state.range(0)]);
}

// The tokenizer alone, for the share the node model adds.
class CountingSink final : public keldo::html::TokenSink {
 public:
  // Adds tags and text bytes into one number. The sum has no meaning of its own; it gives the
  // callbacks a visible result, so the compiler can't drop their work.
  std::size_t count = 0;
  std::optional<keldo::html::TokenizerState> on_tag(const keldo::html::Tag&) override {
    ++count;
    return std::nullopt;
  }
  void on_characters(std::string_view text) override { count += text.size(); }
};

void bm_tokenizer(benchmark::State& state) {
  const std::string& text = page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new sink for each pass starts the count at zero, so it doesn't grow with the number of
    // iterations.
    CountingSink sink;
    keldo::html::tokenize(text, sink);
    benchmark::DoNotOptimize(sink.count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kPageNames[state.range(0)]);
}

// The arguments become part of the names, bm_nodes/0 and bm_nodes/1, which main rebuilds to look
// up the times. Renaming a benchmark or changing its arguments must be matched there.
BENCHMARK(bm_nodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_tokenizer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef KELDO_HAVE_GUMBO
void bm_gumbo(benchmark::State& state) {
  const std::string& text = page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    benchmark::DoNotOptimize(output->root);
    // Frees the whole tree within the pass, or memory would grow with every iteration. It takes
    // the same options as the parse because they carry the deallocator that matches the allocator
    // used.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kPageNames[state.range(0)]);
}
BENCHMARK(bm_gumbo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistake, and the
  // program stops before it spends time on a run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (int which = 0; which < 2; ++which) {
    const std::string arg = "/" + std::to_string(which);
    const double* ours = reporter.find("bm_nodes" + arg);
    const double* gumbo = reporter.find("bm_gumbo" + arg);
    // A benchmark left out by a filter has no time. The page is then skipped before page() is
    // called, so nothing is built just for the summary.
    if (ours == nullptr) continue;
    const double mib = static_cast<double>(page(which).size()) / (1 << 20);
    // The size is in binary MiB but the speed in decimal MB/s: 2,097,152 bytes in 0.010 s print as
    // 2.00 MiB and 209.7 MB/s.
    std::printf("%-14s %7.2f MiB  ours %8.1f MB/s", kPageNames[which], mib,
                static_cast<double>(page(which).size()) / *ours / 1e6);
    // Above 1 means ours is faster: 30 ms for gumbo against 10 ms for ours prints 3.00x.
    if (gumbo != nullptr)
      std::printf("  gumbo %8.1f MB/s  ratio %.2fx", static_cast<double>(page(which).size()) / *gumbo / 1e6,
                  *gumbo / *ours);
    std::printf("\n");
  }
  return 0;
}
