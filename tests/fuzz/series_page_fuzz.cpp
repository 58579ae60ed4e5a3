// fuzz-sources: src/catalogue/series_page.cpp src/catalogue/episode_page.cpp src/catalogue/episode_keys.cpp src/catalogue/providers.cpp src/html/*.cpp src/net/url/*.cpp src/base/text.cpp src/base/json.cpp src/storage/episode_key.cpp
// fuzz-corpus: tests/fuzz/series_page_corpus
// fuzz-libs: -licuuc -licudata -lfmt -lre2
//
// The series page parser and the episode page readers on arbitrary bytes: they never crash, and whatever the
// markup, a parsed series keeps its invariants (the two status and language words, one episode per key, the
// episodes in order, every episode among the labels).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "catalogue/episode_page.hpp"
#include "catalogue/series_page.hpp"

namespace catalogue = keldo::catalogue;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ordered(const catalogue::ScrapedEpisode& a, const catalogue::ScrapedEpisode& b) {
  if (a.sort_value != b.sort_value) return a.sort_value < b.sort_value;
  if (std::signbit(a.sort_value) != std::signbit(b.sort_value)) return std::signbit(a.sort_value);
  return a.number <= b.number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kPage = "https://www.animeworld.so/play/serie.Ab12/Cd34";

  const auto series = catalogue::parse_series_page(html, kPage);
  if (series) {
    check(series->status == "finito" || series->status == "in corso");
    check(series->language == "sub ita" || series->language == "ita");
    check(series->title_found == !series->title.empty());
    check(series->episodes.size() <= series->source_episode_labels.size());
    check(!(series->anilist && series->anilist_conflict));
    check(!(series->myanimelist && series->myanimelist_conflict));
    std::unordered_set<std::string> keys;
    for (std::size_t i = 0; i < series->episodes.size(); ++i) {
      const auto& e = series->episodes[i];
      check(keys.insert(e.number).second);
      check(std::isfinite(e.sort_value));
      check(!e.title || !e.title->empty());
      if (i > 0) check(ordered(series->episodes[i - 1], e));
    }
    for (const auto& label : series->source_episode_labels) check(label.number == catalogue::trim_episode_number(label.raw_number));
  }

  (void)catalogue::download_button_link(kPage, html);
  (void)catalogue::labelled_download_link(kPage, html);
  if (const auto info = catalogue::episode_info_request(kPage, html); info && *info) {
    for (const auto& [name, value] : (*info)->headers) check(catalogue::is_sendable_csrf_token(value) || name != "CSRF-Token");
  }
  if (const auto api = catalogue::download_api_request(kPage, html); api && *api)
    check(catalogue::is_sendable_csrf_token((*api)->csrf_token));
  (void)catalogue::episode_info_grabber_url(html);
  (void)catalogue::download_links_from_json(html, "1");
  return 0;
}
