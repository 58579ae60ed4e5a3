/*
 * Downloads the airing schedule, makes sure the answer is that page, and collects the times of the
 * rows that link to one series. The fetch checks status, final address, content type and encoding
 * in that order, then passes the body to the parser, which can also be used alone on a page
 * already in memory. A link or row that cannot be used is skipped, while a bad series address or
 * too many times fails the call. Nothing is kept between calls.
 */
#include "catalogue/schedule_page.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/text.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/providers.hpp"
#include "html/nodes.hpp"
#include "net/url/url.hpp"

namespace keldo::catalogue {

namespace {

// The first host in the provider's list serves both to build the address and to verify the answer,
// so reordering that list changes both.
std::string_view main_host() { return provider_hosts()[kCatalogueProvider].hosts[0]; }

// An optional sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // The sign is taken off first because `std::from_chars` accepts no leading "+". The digit test
    // then sees the rest, so "+-5" is refused.
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse with the sign so that the most negative value is representable.
  const std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Too many digits end here: the conversion reports a range error and the result is none, not a
  // clamped number.
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// Whether the calendar date of a time in milliseconds is one the standard calendar types hold (years up to
// 32767).
bool representable_date(std::int64_t ms) {
  using namespace std::chrono;
  static const std::int64_t last_day = sys_days(year{32767} / December / 31).time_since_epoch().count();
  // Whole days are compared, so any time on the last day of year 32767 still passes. There is no
  // lower bound here; the caller has already refused values below 1.
  return ms / 86'400'000 <= last_day;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string schedule_address() { return "https://www." + std::string(main_host()) + "/schedule"; }

std::optional<std::int64_t> parse_request_sequence(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_signed_decimal(*text);
}

base::Result<std::vector<std::int64_t>> parse_schedule_page(std::string_view page, std::string_view source_url) {
  const auto canonical = normalize_source_url(kCatalogueProvider, source_url);
  if (!canonical) return std::unexpected(base::text_error(kScheduleSourceInvalid));
  // Links are resolved against the fixed schedule address, so a caller that has only the page text
  // needs no address for it.
  auto base_url = net::Url::parse(schedule_address());
  if (!base_url) return std::unexpected(base_url.error());

  const html::HtmlNodes nodes = html::parse_html(page);
  std::vector<std::int64_t> times;
  for (const auto& node : nodes) {
    if (node.name != "a") continue;
    const auto href = html::element_attr(node, "href");
    if (!href) continue;
    auto resolved = join_page_url(*base_url, *href);
    if (!resolved) continue;
    // A link to another site normalises to nothing, which never equals `canonical`, known to hold
    // a value by now.
    if (normalize_source_url(kCatalogueProvider, *resolved) != canonical) continue;
    const html::HtmlNode* row = nullptr;
    // Climbs from the link's parent to the nearest matching row, so the link may sit at any depth
    // inside it.
    for (auto parent = node.parent; parent; parent = nodes[*parent].parent) {
      const auto& candidate = nodes[*parent];
      if (candidate.name == "li" && html::element_has_class(candidate, "sch-row")) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) continue;
    const auto at = html::element_attr(*row, "data-at");
    if (!at || at->empty()) continue;
    const auto value = parse_signed_decimal(*at);
    // A zero, negative, malformed or too distant time drops this row only; the other rows still
    // count.
    if (!value || *value < 1 || !representable_date(*value)) continue;
    times.push_back(*value);
  }
  // `std::unique` removes only neighbouring duplicates, so the sort must come first. Two links to
  // the series in one row yield its time twice, and the limit is tested after such repeats are
  // gone.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  if (times.size() > kMaxScheduleTimes) return std::unexpected(base::text_error(kScheduleTooLarge));
  return times;
}

base::Result<std::vector<std::int64_t>> fetch_schedule_page(const net::HttpClient& client,
                                                            std::string_view source_url) {
  auto fetched = fetch_page_limited(client, schedule_address(), kPageByteCap);
  if (!fetched) return std::unexpected(fetched.error());
  // The fetch reports such a status as a success with an empty body, so without this test an HTTP
  // failure would go on to the page checks.
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(SourceHttpError{fetched->status, fetched->retry_after}.to_error());

  if (fetched->final_url.empty()) return std::unexpected(base::text_error(kScheduleAddressUnavailable));
  auto final_url = net::Url::parse(fetched->final_url);
  if (!final_url) return std::unexpected(base::text_error(kScheduleAddressUnavailable));
  std::string_view path = final_url->pathname();
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string www = "www." + std::string(main_host());
  if (final_url->scheme() != "https" || (final_url->host() != main_host() && final_url->host() != www) ||
      path != "/schedule")
    return std::unexpected(base::text_error(kScheduleIdentityUnverified));

  // A missing content type is let through. The prefix test accepts parameters, as in "Text/HTML;
  // charset=utf-8".
  if (fetched->content_type && !ascii_lower(*fetched->content_type).starts_with("text/html"))
    return std::unexpected(base::text_error(kScheduleNotHtml));
  if (!base::is_valid_utf8(fetched->body)) return std::unexpected(unreadable_page_text_error());
  return parse_schedule_page(fetched->body, source_url);
}

}  // namespace keldo::catalogue
