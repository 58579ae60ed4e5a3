/*
 * Turns a date header into seconds since 1970 in three stages: the text is split into tokens, each
 * token is checked and converted, and the parts are combined into a day count plus time minus
 * zone. Every stage refuses by returning nullopt, so no partly read date gets out. The functions
 * share only constant tables.
 */
#include "net/http/http_date.hpp"

#include "base/text.hpp"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace keldo::net {
namespace {

// Splits into words at blanks and commas, dropping comments; a comma is kept as its own token so that the day
// of the week can be told apart from the day of the month.
std::optional<std::vector<std::string>> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  int depth = 0;
  // Empty words are not stored, so runs of blanks add no tokens. The clear puts the moved-from
  // string back into a known state.
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (char c : text) {
    // Inside a comment every byte is skipped, even one that would be refused outside. The depth
    // count lets comments nest, so "(a (b) c)" ends at the last parenthesis.
    if (depth > 0) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      continue;
    }
    if (c == '(') {
      flush();
      ++depth;
    } else if (c == ')') {
      return std::nullopt;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else if (c == ',') {
      flush();
      out.emplace_back(",");
    } else if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (depth != 0) return std::nullopt;
  flush();
  return out;
}

// Accepts digits only, no sign or blank. The longest length passed in this file is 9, so the value
// stays at or below 999999999 and fits a 32-bit int.
std::optional<int> digits(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March. For 21 October this is (153 * 7 + 2) / 5 + 20 = 234.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int> zone_minutes(std::string_view z) {
  // "+0200" gives 120 and "-0530" gives -330, counted in minutes east of UTC.
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    auto hh = digits(z.substr(1, 2), 2, 2);
    auto mm = digits(z.substr(3, 2), 2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    int v = *hh * 60 + *mm;
    return z[0] == '-' ? -v : v;
  }
  struct Named {
    std::string_view name;
    int minutes;
  };
  static constexpr Named kNamed[] = {{"UT", 0},       {"GMT", 0},      {"Z", 0},        {"EST", -5 * 60},
                                     {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
                                     {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const Named& n : kNamed)
    if (base::ascii_iequals(z, n.name)) return n.minutes;
  if (z.size() == 1 && std::isalpha(static_cast<unsigned char>(z[0])) && z[0] != 'j' && z[0] != 'J') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  std::vector<std::string>& t = *tokens;
  std::size_t i = 0;
  std::optional<int> weekday;
  // The comma token proves that the first word is a weekday. "Wed 21 Oct ..." without it has one
  // token too many and is refused by the count below.
  if (t.size() >= 2 && t[1] == ",") {
    for (int k = 0; k < 7; ++k)
      if (base::ascii_iequals(t[0], kDays[k])) weekday = k;
    if (!weekday) return std::nullopt;
    i = 2;
  }
  // day month year time zone
  if (t.size() - i != 5) return std::nullopt;
  auto day = digits(t[i], 1, 2);
  std::optional<int> month;
  for (int k = 0; k < 12; ++k)
    if (base::ascii_iequals(t[i + 1], kMonths[k])) month = k + 1;
  auto year_raw = digits(t[i + 2], 2, 9);
  if (!day || !month || !year_raw) return std::nullopt;
  std::int64_t year = *year_raw;
  // "49" becomes 2049, "50" becomes 1950 and "126" becomes 2026. The length of the text decides,
  // so "0049" stays year 49.
  if (t[i + 2].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (t[i + 2].size() == 3) year += 1900;
  // Needs the final year, since only that tells whether 29 February exists.
  if (*day < 1 || *day > days_in_month(year, *month)) return std::nullopt;

  std::string_view clock = t[i + 3];
  std::vector<std::string_view> parts;
  // A trailing colon, as in "07:28:", leaves an empty last part, which the digit check refuses.
  while (true) {
    std::size_t colon = clock.find(':');
    parts.push_back(clock.substr(0, colon));
    if (colon == std::string_view::npos) break;
    clock.remove_prefix(colon + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto hh = digits(parts[0], 2, 2);
  auto mm = digits(parts[1], 2, 2);
  auto ss = parts.size() == 3 ? digits(parts[2], 2, 2) : std::optional<int>(0);
  // 60 is a leap second; it counts as the last second of the minute.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  auto zone = zone_minutes(t[i + 4]);
  if (!zone) return std::nullopt;

  const std::int64_t days = days_from_civil(year, *month, *day);
  if (weekday) {
    // 1970-01-01 was a Thursday (index 3 with Monday as 0).
    const std::int64_t wd = ((days % 7) + 7 + 3) % 7;
    if (wd != *weekday) return std::nullopt;
  }
  const int seconds = *ss == 60 ? 59 : *ss;
  // An offset east of UTC is ahead of it and so is subtracted: 07:28 +0200 is 05:28 UTC.
  return days * 86400 + *hh * 3600 + *mm * 60 + seconds - static_cast<std::int64_t>(*zone) * 60;
}

}  // namespace keldo::net
