/*
 * Decides which streaming site an address belongs to and rewrites accepted addresses into one
 * comparable form. The site lookups go through `provider_url`, which trims, parses and tests the
 * text and hands back the parsed address, so the yes/no test, the search by index and the
 * normaliser cannot disagree about what is accepted. The site table is constant, so no call
 * depends on an earlier one. Link joining and the plain http(s) test stand apart from the table.
 */
#include "catalogue/providers.hpp"

#include <array>

#include "base/text.hpp"

namespace keldo::catalogue {

namespace {

// The sites' domains: configuration of the registry, kept in this one table. Each is a plain lower-case domain
// of two labels; an address of any subdomain of one belongs to the same site.
constexpr std::array<std::string_view, 3> kAnimeWorldHosts = {"animeworld.so", "animeworld.tv", "animeworld.ac"};
constexpr std::array<std::string_view, 2> kAnimeUnityHosts = {"animeunity.to", "animeunity.so"};
constexpr std::array<std::string_view, 2> kAnimeSaturnHosts = {"animesaturn.cx", "animesaturn.tv"};

// The position in this table is the index callers pass, so the AnimeWorld entry must stay at 0,
// the value of `kCatalogueProvider`.
constexpr std::array<Provider, kProviderCount> kProviders = {{
    {"AnimeWorld", "animeworld", kAnimeWorldHosts, false},
    {"AnimeUnity", "animeunity", kAnimeUnityHosts, true},
    {"AnimeSaturn", "animesaturn", kAnimeSaturnHosts, false},
}};

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Compares bytes without folding case, so the host must already be lower case, as the names in the
// table are.
bool host_belongs_to(std::string_view host, std::span<const std::string_view> names) {
  for (const auto name : names) {
    if (host == name) return true;
    // A subdomain must end in "." plus the name: a look-alike glued in front ("evilanimeworld.so") is another
    // site.
    if (host.size() > name.size() + 1 && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// The parsed address when `text` (trimmed) belongs to `provider`.
std::optional<net::Url> provider_url(std::size_t provider, std::string_view text) {
  // Must precede the table access below, since the index comes from the caller unchecked.
  if (provider >= kProviders.size()) return std::nullopt;
  auto url = net::Url::parse(base::trim(text));
  if (!url) return std::nullopt;
  if (!is_http_scheme(url->scheme())) return std::nullopt;
  if (url->has_credentials()) return std::nullopt;
  // Address literals stop here, before names are compared.
  if (url->host_type() != net::HostType::domain) return std::nullopt;
  const Provider& p = kProviders[provider];
  if (!host_belongs_to(url->hostname(), p.hosts)) return std::nullopt;
  // Applies to AnimeUnity alone: there the right host is not enough, the path must also name a
  // series.
  if (p.series_path_rule && !second_provider_series_path(*url)) return std::nullopt;
  return std::move(*url);
}

}  // namespace

std::span<const Provider> provider_hosts() { return kProviders; }

bool is_provider_source_url(std::size_t provider, std::string_view text) {
  return provider_url(provider, text).has_value();
}

std::optional<std::string> normalize_source_url(std::size_t provider, std::string_view text) {
  auto url = provider_url(provider, text);
  if (!url) return std::nullopt;
  url->set_search("");
  url->set_hash("");
  std::string_view path = url->pathname();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Copied into a string of its own because `path` is only a view and the setter below changes the
  // address it was read from.
  const std::string stripped = path.empty() ? std::string("/") : std::string(path);
  url->set_pathname(stripped);
  return std::string(url->href());
}

std::optional<std::size_t> provider_of(std::string_view text) {
  for (std::size_t i = 0; i < kProviders.size(); ++i)
    if (is_provider_source_url(i, text)) return i;
  return std::nullopt;
}

// Looser than the provider test: credentials and address literals pass.
bool is_http_url(std::string_view text) {
  const auto url = net::Url::parse(text);
  return url && is_http_scheme(url->scheme()) && url->has_host() && !url->hostname().empty();
}

base::Result<SecondProviderSeries> second_provider_series_path(const net::Url& url) {
  std::string_view path = url.pathname();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  constexpr std::string_view kPrefix = "anime/";
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return base::fail("Unsupported AnimeUnity series URL");
  // With the path "/anime/12-some-title/" `rest` is "12-some-title"; the first dash splits it into
  // identity "12" and slug "some-title", so later dashes stay in the slug.
  const std::string_view rest = path.substr(kPrefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return base::fail("Missing AnimeUnity series slug");
  if (dash == 0 || dash + 1 == rest.size()) return base::fail("Empty AnimeUnity series identity");
  return SecondProviderSeries{std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1))};
}

base::Result<std::string> join_page_url(std::string_view page_url, std::string_view link) {
  const auto page = net::Url::parse(page_url);
  if (!page) return std::unexpected(page.error());
  return join_page_url(*page, link);
}

base::Result<std::string> join_page_url(const net::Url& page_url, std::string_view link) {
  // The page address matters only for a relative link; an absolute one keeps its own host.
  auto joined = net::Url::parse(link, page_url);
  if (!joined) return std::unexpected(joined.error());
  return std::string(joined->href());
}

}  // namespace keldo::catalogue
