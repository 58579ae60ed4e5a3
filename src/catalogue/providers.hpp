// Catalogue providers and source addresses.
//
// A library series is identified by the address of its series page on a streaming catalogue site. The registry
// below says which addresses belong to which site; `normalize_source_url` puts a recognised address into the one
// text form that the library stores and every ledger copies. Only the first provider is read by the system; the
// other two are recognised so that a caller can tell the user such an address is valid but not supported.
// Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/url/url.hpp"

namespace keldo::catalogue {

struct Provider {
  std::string_view name;        // the site's name as users know it
  std::string_view identifier;  // the name under which reports list the provider
  std::span<const std::string_view> hosts;  // plain lower-case domains of two labels
  bool series_path_rule = false;  // the path must pass `second_provider_series_path`
};

// The registry, in search order: callers try the providers by index and take the first that accepts an address.
std::span<const Provider> provider_hosts();

inline constexpr std::size_t kCatalogueProvider = 0;  // the catalogue site that the system reads
inline constexpr std::size_t kProviderCount = 3;

// Whether `text` (trimmed) is an http(s) address, without user name or password, whose host is one of the
// provider's host names or a subdomain of one. An index outside the registry gives false.
bool is_provider_source_url(std::size_t provider, std::string_view text);

// The canonical source address: no query, no fragment, no trailing "/" (an empty path is "/"), scheme and host as
// the URL parser serialises them, an explicit non-default port kept. Nothing when the provider refuses `text`.
std::optional<std::string> normalize_source_url(std::size_t provider, std::string_view text);

// The first provider, by index, that accepts `text`.
std::optional<std::size_t> provider_of(std::string_view text);

// Whether `text` (not trimmed) parses as an absolute http or https URL with a host.
bool is_http_url(std::string_view text);

struct SecondProviderSeries {
  std::string identity;
  std::string slug;
  friend bool operator==(const SecondProviderSeries&, const SecondProviderSeries&) = default;
};

// The AnimeUnity series path "/anime/<identity>-<slug>". Errors: "Unsupported AnimeUnity series URL",
// "Missing AnimeUnity series slug", "Empty AnimeUnity series identity".
base::Result<SecondProviderSeries> second_provider_series_path(const net::Url& url);

// `link` found on the page at `page_url`, resolved against it and serialised; the URL parser's error when either
// does not parse.
base::Result<std::string> join_page_url(std::string_view page_url, std::string_view link);
// The same against a page address already parsed, for readers that resolve many links of one page.
base::Result<std::string> join_page_url(const net::Url& page_url, std::string_view link);

// A library series as the ledgers key it: its canonical source address and the presence token of its row, which
// is never reused, so rows written for an earlier presence of the same address stop matching.
struct SourcePresence {
  std::string source_url;
  std::int64_t presence_token = 0;
  friend bool operator==(const SourcePresence&, const SourcePresence&) = default;
};

}  // namespace keldo::catalogue
