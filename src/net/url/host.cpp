// The host parser: IPv6 literals, opaque hosts of non-special schemes, and domains (IDNA, then IPv4 forms).

#include <unicode/uidna.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "net/url/url_internal.hpp"

namespace keldo::net {
namespace url_detail {
namespace {

// Builds a 256-bit membership table: bits[c >> 6] picks the 64-bit word and c & 63 the bit, so '%'
// (0x25) is bit 37 of word 0. Without a base the set starts from the C0 controls and every byte
// from 0x7F up; with one it starts as a copy, so the sets below grow from each other and a
// character added to one reaches those built on it.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base = nullptr) {
  EncodeSet s{};
  if (base != nullptr) {
    s = *base;
  } else {
    for (unsigned c = 0; c < 0x20; ++c) s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    for (unsigned c = 0x7f; c < 0x100; ++c) s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  for (char ch : extra) {
    auto c = static_cast<unsigned char>(ch);
    s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return s;
}

constexpr EncodeSet kC0 = make_set("");
constexpr EncodeSet kFragment = make_set(" \"<>`", &kC0);
constexpr EncodeSet kQuery = make_set(" \"#<>", &kC0);
constexpr EncodeSet kSpecialQuery = make_set("'", &kQuery);
constexpr EncodeSet kPath = make_set("?^`{}", &kQuery);
constexpr EncodeSet kUserinfo = make_set("/:;=@[\\]|", &kPath);
constexpr EncodeSet kComponent = make_set("$%&+,", &kUserinfo);
// At the end of the chain only ASCII letters, digits, '*', '-', '.' and '_' are left unencoded.
constexpr EncodeSet kFormUrlencoded = make_set("!'()~", &kComponent);
// One path segment whose "/" and "%" are data, not structure or escapes.
constexpr EncodeSet kPathSegment = make_set("/%", &kPath);

// Forbidden host code points; the forbidden domain code points add the C0 controls, '%' and DEL.
constexpr EncodeSet kForbiddenHost = [] {
  EncodeSet s{};
  // The length is given because the leading NUL would otherwise end the string view at once and
  // leave the set empty.
  for (char ch : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18)) {
    auto c = static_cast<unsigned char>(ch);
    s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return s;
}();
constexpr EncodeSet kForbiddenDomain = [] {
  EncodeSet s = kForbiddenHost;
  for (unsigned c = 0; c < 0x20; ++c) s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  for (unsigned c : {0x25u, 0x7fu}) s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  return s;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes each '%' followed by two hex digits and copies any other '%' as it stands, so "%4" and
// "%zz" come through unchanged. The result may hold any byte, also invalid UTF-8, which
// domain_to_ascii repairs before mapping.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

// Copies well-formed UTF-8 and puts one U+FFFD in place of each broken stretch. The byte that
// breaks a sequence is not consumed but read again as a new start: E2 82 41 becomes U+FFFD and
// then 'A'.
std::string repair_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // How many continuation bytes the lead asks for, and the range the first of them must fall in (the
    // narrower ranges exclude overlong forms, surrogates and values above U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // For a byte that cannot lead, need stays 0, so j moves on by exactly one and the byte is
    // replaced alone; this also guarantees progress.
    std::size_t j = i + 1, got = 0;
    while (got < need && j < in.size()) {
      const auto d = static_cast<unsigned char>(in[j]);
      if (d < lo || d > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need != 0 && got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

namespace {

// Opens the ICU mapper once, on first use, and keeps it for the life of the process;
// initialisation of a local static is thread-safe. If opening fails, the null is kept as well, and
// non-ASCII names are refused from then on while ASCII ones still work.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(p, &uidna_close);
  }();
  return idna.get();
}

// ICU also reports what the standard turns off: hyphen placement (CheckHyphens=false) and label and name
// lengths (VerifyDnsLength=false).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The IPv4 number parser; nullopt is failure. Values beyond 2^32 saturate (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves nothing to read and yields 0. A leading 0 selects octal, so "010" is 8 and
  // "08" is a failure.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix || (radix != 16 && !is_digit(c))) return std::nullopt;
    // Clamping at 2^40 on each step keeps v * radix far below 64-bit overflow, while the clamped
    // value is still too big for any address part.
    v = std::min<std::uint64_t>(v * radix + static_cast<unsigned>(d), std::uint64_t{1} << 40);
  }
  return v;
}

bool ends_in_a_number(std::string_view s) {
  // A trailing dot ends an empty last label, which does not count; "1.2.3.4." still ends in a number.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave: "127.1" has
// count 2, so the last part may be up to 2^24 - 1, and the result is 127 << 24 plus 1, which is
// 127.0.0.1.
base::Result<std::uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return base::fail("invalid IPv4 address: more than four parts");
    auto n = parse_ipv4_number(part);
    if (!n) return base::fail("invalid IPv4 address");
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return base::fail("invalid IPv4 address: part out of range");
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return base::fail("invalid IPv4 address: part out of range");
  }
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Takes the text between the brackets. Pieces are stored from the left as they are read; compress
// remembers the index just after "::", and the pieces from there on are moved to the right end
// once the text is finished.
base::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [] { return base::fail("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex were the first decimal part, so step back and read them again.
      // Two pieces must still be free, hence the limit of 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return bad();
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return bad();
          ++p;
        }
        // Two decimal parts share one piece: 127 then 0 gives 0x7F and then 0x7F00, and piece
        // advances after the second and fourth.
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "::1", compress is 1 and piece is 2, so one swap moves the 1 from a[1] to a[7] and the
    // zero there comes back. Swapping from the right end keeps the order of the moved pieces.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return a;
}

}  // namespace

// These are copies of compile-time constants, so they are ready before any run-time initialiser
// elsewhere can read them.
const EncodeSet kC0ControlSet = kC0;
const EncodeSet kFragmentSet = kFragment;
const EncodeSet kQuerySet = kQuery;
const EncodeSet kSpecialQuerySet = kSpecialQuery;
const EncodeSet kPathSet = kPath;
const EncodeSet kUserinfoSet = kUserinfo;
const EncodeSet kComponentSet = kComponent;
const EncodeSet kFormUrlencodedSet = kFormUrlencoded;
const EncodeSet kPathSegmentSet = kPathSegment;

// Tries the bracket form first, since it applies with either value of opaque. Only the non-opaque
// path decodes percent escapes, maps the name and looks for IPv4; an opaque "127.1" stays text.
base::Result<ParsedHost> parse_host(std::string_view input, bool opaque) {
  ParsedHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return base::fail("invalid IPv6 address: missing ']'");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(std::move(v6.error()));
    host.type = HostType::ipv6;
    host.v6 = *v6;
    host.text = "[" + serialize_ipv6(*v6) + "]";
    return host;
  }
  if (opaque) {
    for (char c : input) {
      if (kForbiddenHost.contains(static_cast<unsigned char>(c))) {
        return base::fail(fmt::format("invalid host: forbidden character 0x{:02X}", static_cast<unsigned char>(c)));
      }
    }
    host.type = input.empty() ? HostType::empty : HostType::opaque;
    host.text.reserve(input.size());
    append_percent_encoded(host.text, input, kC0ControlSet);
    return host;
  }
  // Decoding comes before the mapping, so a "%2F" turns into '/' and is caught by the forbidden
  // character check in domain_to_ascii.
  auto ascii = domain_to_ascii(input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input));
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(std::move(v4.error()));
    host.type = HostType::ipv4;
    host.v4 = *v4;
    host.text = serialize_ipv4(*v4);
    return host;
  }
  host.type = HostType::domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace url_detail

base::Result<std::string> domain_to_ascii(std::string_view input) {
  using url_detail::kForbiddenDomain;
  std::string out;
  bool ascii = std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // An ASCII name maps to its lower-case form; its labels are not taken apart, so "xn--" labels stand as
    // written.
    out.assign(input);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  } else {
    const UIDNA* idna = url_detail::uts46();
    if (idna == nullptr) return base::fail("invalid host: IDNA mapping unavailable");
    std::string text = url_detail::repair_utf8(input);
    // A first guess at the size; on overflow ICU returns the length it needs, and the call is
    // repeated once with exactly that.
    out.resize(text.size() * 4 + 64);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      out.resize(static_cast<std::size_t>(n));
      n = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return base::fail("invalid host: IDNA mapping failed");
    if ((info.errors & ~url_detail::kIgnoredIdnaErrors) != 0) {
      return base::fail(fmt::format("invalid host: IDNA error 0x{:X}", info.errors & ~url_detail::kIgnoredIdnaErrors));
    }
    out.resize(static_cast<std::size_t>(n));
  }
  // Empty labels are among the ignored errors, so a name that maps to nothing has to be caught
  // here.
  if (out.empty()) return base::fail("invalid host: empty after IDNA mapping");
  // This runs after the mapping because mapping can itself produce forbidden ASCII characters,
  // such as '/' from its full-width form.
  for (char c : out) {
    if (kForbiddenDomain.contains(static_cast<unsigned char>(c))) {
      return base::fail(fmt::format("invalid host: forbidden character 0x{:02X}", static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes "::"; only a
      // run at the start needs both. 2001:db8:0:0:0:0:0:1 thus becomes 2001:db8::1.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace keldo::net
