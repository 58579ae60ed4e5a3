/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, build part
 * first, then pre-release, and leaves three dotted numbers. The identifier lists stay as strings,
 * so printing gives back the same spelling, and comparison decides number by number whether to
 * treat an identifier as numeric. Ordering walks the parts from major down to build and stops at
 * the first difference.
 */
#include "updater/semver.hpp"

#include <charconv>

namespace keldo::updater {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Rejects empty text, signs and leading zeros: "0" passes, "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number above 64 bits, such as 18446744073709551616, makes from_chars report out of range and
  // is refused rather than wrapped.
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers have no leading zero.
bool parse_identifiers(std::string_view s, bool numeric_rule, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty list as well as a leading, doubled or trailing dot: "a." leaves an empty
    // part after its last dot.
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Compares numbers without converting them, so their length has no limit. Pre-release numbers
    // carry no leading zero, so more digits means larger: "10" beats "9", where plain text order
    // would say the opposite. At equal length, text order and numeric order agree.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below one with letters or a hyphen: 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the shorter list comes first: alpha is below alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

base::Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  auto bad = [&] { return base::fail("invalid semantic version: " + std::string(text.substr(0, 64))); };
  SemanticVersion v;
  std::string_view rest = text;
  // The build part must be cut off before the search for a hyphen, because it may hold hyphens
  // itself. In 1.2.3+b-7 the hyphen would otherwise be taken as the start of a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(plus + 1), false, v.build)) return bad();
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(dash + 1), true, v.pre_release)) return bad();
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  // The npos test keeps d1 + 1 from wrapping round to 0. With no dot or just one, d2 ends up npos
  // and the text is refused.
  const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch)) {
    return bad();
  }
  return v;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts below its release.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace keldo::updater
