// Our URL parser against libcurl's URL API on the same corpus, in one run: every address is parsed (relative
// ones against their page) and serialised back to text by each. Prints the time ratio at the end.
#include <benchmark/benchmark.h>

#include "timing_reporter.hpp"
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "net/url/url.hpp"

namespace {

using keldo::net::Url;

// `base` also serves as a map key in both benchmarks, compared by pointer and not by text, so
// entries of one page must name the same constant to share one parsed base.
struct Entry {
  std::string input;
  const char* base;  // nullptr: an absolute address
};

constexpr const char* kSeriesPage = "https://www.catalogue.example/play/one-piece-sub-ita.AbCd1";
constexpr const char* kEpisodePage = "https://www.catalogue.example/play/one-piece-sub-ita.AbCd1/Ef12Gh";
constexpr const char* kSearchPage = "https://www.catalogue.example/filter?keyword=naruto&sort=0";

// Built on the first call, which `check_corpus` makes before any timing. Relative entries cover
// different resolution rules: "Ef12Gh" against kSeriesPage replaces the last segment and gives
// /play/Ef12Gh, while "../naruto.Xy12z" against kEpisodePage climbs one level and gives
// /play/naruto.Xy12z. An absolute address with a base ignores it.
const std::vector<Entry>& corpus() {
  static const std::vector<Entry> entries = {
      // Series and episode addresses as users paste them and the catalogue lists them.
      {"https://www.catalogue.example/play/one-piece-sub-ita.AbCd1", nullptr},
      {"https://www.catalogue.example/play/one-piece-sub-ita.AbCd1/", nullptr},
      {"https://WWW.Catalogue.Example:443/play/naruto.Xy12z/?s=1#ep", nullptr},
      {"http://catalogue.example/play/dragon-ball-z.q9W8e/Ab12Cd", nullptr},
      {"https://www.catalogue.example/play/shingeki-no-kyojin-the-final-season-part-2.tZ0k3/pLm9Qx", nullptr},
      {"https://other-streaming.example/anime/1234-kimetsu-no-yaiba", nullptr},
      {"https://third.example/anime/Jujutsu-Kaisen-2-ITA", nullptr},
      {"https://www.catalogue.example/api/episode/info?id=81234&alt=0", nullptr},
      {"https://www.catalogue.example/api/download/81234", nullptr},
      // Image and media addresses.
      {"https://img.catalogue.example/locandine/one-piece-sub-ita.jpg", nullptr},
      {"https://img.catalogue.example/locandine/thumb/naruto%20shippuden.png", nullptr},
      {"https://s4.anilist.co/file/anilistcdn/media/anime/cover/large/bx21-YCDoj1EkAxFn.jpg", nullptr},
      {"https://cdn.myanimelist.net/images/anime/1244/138851l.jpg", nullptr},
      {"https://upload.wikimedia.org/wikipedia/it/thumb/a/a2/One_Piece_logo.svg/320px-One_Piece_logo.svg.png",
       nullptr},
      {"https://srv21.media.example/DDL/ANIME/OnePiece/OnePiece_Ep_1071_SUB_ITA.mp4", nullptr},
      // Service addresses with queries.
      {"https://graphql.anilist.co/", nullptr},
      {"https://api.aniskip.com/v2/skip-times/21/1071?types[]=op&types[]=ed&episodeLength=1420.5", nullptr},
      {"https://it.wikipedia.org/w/api.php?action=query&prop=extracts&format=json&titles=One%20Piece", nullptr},
      {"https://www.wikidata.org/wiki/Special:EntityData/Q673.json", nullptr},
      {"http://127.0.0.1:8080/manifest.json", nullptr},
      // Links read from pages, resolved against the page.
      {"/play/one-piece-sub-ita.AbCd1/Ef12Gh", kSeriesPage},
      {"/play/one-piece-sub-ita.AbCd1/Ij34Kl", kEpisodePage},
      {"?ep=2", kSeriesPage},
      {"Ef12Gh", kSeriesPage},
      {"../naruto.Xy12z", kEpisodePage},
      {"//img.catalogue.example/locandine/naruto.jpg", kSeriesPage},
      {"/filter?genre=azione&year=2023&page=2", kSearchPage},
      {"/play/bleach-thousand-year-blood-war.Rt5Yu", kSearchPage},
      {"https://www.catalogue.example/genre/avventura", kSearchPage},
      {"/api/episode/info?id=81235", kEpisodePage},
  };
  return entries;
}

void BM_keldo(benchmark::State& state) {
  std::map<const char*, Url> bases;
  for (const Entry& e : corpus()) {
    // Bases are parsed once, outside the timed loop: three for this corpus, however many entries
    // share them.
    if (e.base != nullptr && !bases.contains(e.base)) bases.emplace(e.base, *Url::parse(e.base));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Entry& e : corpus()) {
      // The base goes in already parsed, so an iteration pays for resolving against it but not for
      // parsing it again. The result is dereferenced untested below because `main` stops before
      // the benchmarks if `check_corpus` sees a refusal.
      auto url = e.base != nullptr ? Url::parse(e.input, &bases.at(e.base)) : Url::parse(e.input);
      // Asking for the text makes serialising part of the measured work, as `curl_url_get` does on
      // the other side.
      bytes += url->href().size();
      benchmark::DoNotOptimize(url);
    }
  }
  benchmark::DoNotOptimize(bytes);
  // One iteration is a pass over the whole corpus, so 10 iterations over 30 entries count as 300
  // items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}

void BM_curl(benchmark::State& state) {
  // The map holds raw handles that it does not free; the loop after the timing releases them.
  std::map<const char*, CURLU*> bases;
  for (const Entry& e : corpus()) {
    if (e.base != nullptr && !bases.contains(e.base)) {
      CURLU* h = curl_url();
      curl_url_set(h, CURLUPART_URL, e.base, 0);
      bases.emplace(e.base, h);
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Entry& e : corpus()) {
      // Setting a relative address resolves it against what the handle holds and overwrites that.
      // Each entry therefore works on a duplicate; on the shared base, the next entry would
      // resolve against the previous result.
      CURLU* h = e.base != nullptr ? curl_url_dup(bases.at(e.base)) : curl_url();
      char* out = nullptr;
      if (curl_url_set(h, CURLUPART_URL, e.input.c_str(), 0) == CURLUE_OK &&
          curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        bytes += std::char_traits<char>::length(out);
        // The text is allocated by libcurl and must go back through `curl_free`.
        curl_free(out);
      }
      // Releasing the handle is timed too, matching the `Url` result that is destroyed at the end
      // of each pass on our side.
      curl_url_cleanup(h);
    }
  }
  benchmark::DoNotOptimize(bytes);
  for (auto& [_, h] : bases) curl_url_cleanup(h);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}

BENCHMARK(BM_keldo);
BENCHMARK(BM_curl);


// Both parsers must accept every address, or the comparison is not like for like.
bool check_corpus() {
  bool ok = true;
  for (const Entry& e : corpus()) {
    auto ours = e.base != nullptr ? Url::parse(e.input, std::string_view(e.base)) : Url::parse(e.input);
    CURLU* h = curl_url();
    // The order matters: the base is set first, so that the second call on the same handle
    // resolves the entry against it.
    bool theirs = (e.base == nullptr || curl_url_set(h, CURLUPART_URL, e.base, 0) == CURLUE_OK) &&
                  curl_url_set(h, CURLUPART_URL, e.input.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(h);
    if (!ours || !theirs) {
      std::fprintf(stderr, "corpus entry refused (%s%s): %s\n", ours ? "" : "keldo ", theirs ? "" : "libcurl",
                   e.input.c_str());
      // The loop goes on after a refusal, so one run lists every refused entry with the parser or
      // parsers that refused it.
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before `check_corpus`, which already creates libcurl handles.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!check_corpus()) return 1;
  benchmark::Initialize(&argc, argv);
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Null when the run has no usable timing, for example when a benchmark filter leaves this one
  // out; the ratio is then not printed.
  const double* ours = reporter.find("BM_keldo");
  const double* theirs = reporter.find("BM_curl");
  if (ours && theirs) {
    // The reporter gives seconds per pass over the corpus. With 30 entries, a pass of 6 µs becomes
    // 6e-6 * 1e9 / 30 = 200 ns per address.
    const double per_address = 1e9 / static_cast<double>(corpus().size());
    std::printf("per address: keldo %.1f ns, libcurl %.1f ns; keldo/libcurl time ratio %.2f (below 1: faster)\n",
                *ours * per_address, *theirs * per_address, *ours / *theirs);
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
