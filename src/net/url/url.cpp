// The basic URL parser (a state machine over the input bytes), the serialiser and the getters and setters.
//
// The parser fills a `UrlBuilder` whose path is kept already serialised: each segment is "/" plus its text, so
// removing the last segment is cutting at the last "/". `finish` writes the href once and records the offsets.
// Working on bytes is exact here: every byte of a non-ASCII code point is percent-encoded by every set, and no
// state looks at a non-ASCII code point except to copy or encode it.

#include "net/url/url.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "base/text.hpp"
#include "net/url/url_internal.hpp"

namespace keldo::net {

using url_detail::append_percent_encoded;
using url_detail::ParsedHost;

namespace {

// Marks a missing query or fragment offset. `finish` rejects totals that come near this value, so
// a real offset can't be mistaken for it.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

// These helpers take an int so that the parser can pass -1, its end-of-input value, which matches
// no class.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The special schemes and their default ports (file has none: 0 stands for none).
struct SchemeInfo {
  bool special = false;
  std::uint16_t default_port = 0;
};

// The match is exact and expects lower case, which the scheme state produces before calling. Other
// schemes get the default value: not special, port 0.
SchemeInfo scheme_info(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return {true, 80};
      break;
    case 3:
      if (s == "wss") return {true, 443};
      if (s == "ftp") return {true, 21};
      break;
    case 4:
      if (s == "http") return {true, 80};
      if (s == "file") return {true, 0};
      break;
    case 5:
      if (s == "https") return {true, 443};
      break;
    default:
      break;
  }
  return {};
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The drive letter must be the whole first segment: "C|" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is folded, so `b` must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
// Both dots may be percent-encoded in either case, so "..", ".%2E" and "%2e%2e" all count. Callers
// pass one segment without its slash.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return ieq(s, ".%2e") || ieq(s, "%2e.");
    case 6:
      return ieq(s, "%2e%2e");
    default:
      return false;
  }
}

// The cast matters where char is signed: a byte from 0x80 up would be negative and would be
// trimmed as if it were a control character.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Parsing starts at `scheme_start`. The setters enter at `path_start`, `query` or `fragment`, and
// from there the parser stays within the component being set.
enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// Holds the components as text ready to be written. `run` fills them from input, `load` fills them
// from an existing Url, and `finish` turns them into a Url. `run` appends to what is already
// there, so a setter must clear its component first.
struct UrlBuilder {
  std::string scheme;
  std::string username;
  std::string password;
  ParsedHost host;  // type none: no host
  std::optional<std::uint16_t> port;
  std::string path;  // serialised; "" is the empty path list
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
  SchemeInfo info;

  // Copies every component, so a setter can replace one and rebuild the rest unchanged. `info` is
  // looked up again because a Url keeps only the special flag, not the default port.
  void load(const Url& u) {
    scheme.assign(u.scheme());
    info = scheme_info(scheme);
    copy_authority(u);
    copy_path_and_query(u);
    opaque_path = u.opaque_path_;
    auto f = u.fragment();
    has_fragment = f.has_value();
    fragment.assign(f.value_or(std::string_view{}));
  }

  void copy_authority(const Url& b) {
    username.assign(b.username());
    password.assign(b.password());
    host.type = b.host_type_;
    host.text.assign(b.hostname());
    // The addresses share a union in Url, so only the member that matches the host type may be
    // read.
    if (b.host_type_ == HostType::ipv4) host.v4 = b.address_.v4;
    if (b.host_type_ == HostType::ipv6) host.v6 = b.address_.v6;
    port = b.port_;
  }

  void copy_path_and_query(const Url& b) {
    path.assign(b.pathname());
    auto q = b.query();
    has_query = q.has_value();
    query.assign(q.value_or(std::string_view{}));
  }

  void begin_query() {
    has_query = true;
    query.clear();
  }
  void begin_fragment() {
    has_fragment = true;
    fragment.clear();
  }

  // A reference that is neither a path from the root nor an authority takes the base's authority, path and
  // query; "?" and "#" then start the URL's own query or fragment. True when `c` starts a relative path (the
  // query is dropped and `state` is the path state); the caller adjusts the base's path.
  bool continue_from(const Url& b, int c, State& state) {
    copy_authority(b);
    copy_path_and_query(b);
    if (c == '?') {
      begin_query();
      state = State::query;
    } else if (c == '#') {
      begin_fragment();
      state = State::fragment;
    } else if (c != -1) {
      has_query = false;
      query.clear();
      state = State::path;
      return true;
    }
    return false;
  }

  void set_empty_host() {
    host.type = HostType::empty;
    host.text.clear();
  }

  // Counting slashes is enough because each segment brings exactly one: "" has 0, "/" has 1 (an
  // empty segment) and "/a/b" has 2.
  std::size_t segment_count() const { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

  void shorten_path() {
    if (scheme == "file" && segment_count() == 1 && is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    if (!path.empty()) path.erase(path.rfind('/'));
  }

  // Appends the components in URL order and takes each offset from the length written so far. The
  // steps can't be reordered without breaking the views that the getters cut from `href_`.
  base::Result<Url> finish() const {
    // The component offsets are 32-bit.
    if (scheme.size() + username.size() + password.size() + host.text.size() + path.size() + query.size() +
            fragment.size() + 32 >=
        kAbsent) {
      // The 32 in the test leaves room for the separators and the port, at most 13 bytes: ":",
      // "//", ":", "@", ":65535", "?" and "#".
      return base::fail("invalid URL: longer than 4 GiB");
    }
    Url u;
    std::string& h = u.href_;
    h.reserve(scheme.size() + username.size() + password.size() + host.text.size() + path.size() + query.size() +
              fragment.size() + 16);
    h.append(scheme);
    u.scheme_end_ = static_cast<std::uint32_t>(h.size());
    h.push_back(':');
    if (host.type != HostType::none) {
      h.append("//");
      if (!username.empty() || !password.empty()) {
        u.user_begin_ = static_cast<std::uint32_t>(h.size());
        h.append(username);
        u.user_end_ = static_cast<std::uint32_t>(h.size());
        if (!password.empty()) {
          h.push_back(':');
          u.pass_begin_ = static_cast<std::uint32_t>(h.size());
          h.append(password);
          u.pass_end_ = static_cast<std::uint32_t>(h.size());
        } else {
          // An empty range at the end of the username makes `password()` return "" and
          // `has_credentials()` depend on the username alone.
          u.pass_begin_ = u.pass_end_ = u.user_end_;
        }
        h.push_back('@');
      } else {
        u.user_begin_ = u.user_end_ = u.pass_begin_ = u.pass_end_ = static_cast<std::uint32_t>(h.size());
      }
      u.host_begin_ = static_cast<std::uint32_t>(h.size());
      h.append(host.text);
      u.host_end_ = static_cast<std::uint32_t>(h.size());
      // `port()` recognises a port by `port_end_` lying past `host_end_`. Without one, both
      // offsets end up equal.
      if (port) {
        h.push_back(':');
        fmt::format_to(std::back_inserter(h), "{}", *port);
      }
      u.port_end_ = static_cast<std::uint32_t>(h.size());
    } else {
      u.user_begin_ = u.user_end_ = u.pass_begin_ = u.pass_end_ = u.host_begin_ = u.host_end_ = u.port_end_ =
          static_cast<std::uint32_t>(h.size());
      // "/." keeps a path that starts with an empty segment from reading back as an authority.
      if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') h.append("/.");
    }
    // Taken after any "/.", so the marker appears in `href` but not in `pathname()`: "sc:/.//x"
    // has the path "//x". Loading that Url again therefore does not add the marker to the path.
    u.path_begin_ = static_cast<std::uint32_t>(h.size());
    h.append(path);
    u.query_begin_ = u.fragment_begin_ = kAbsent;
    if (has_query) {
      u.query_begin_ = static_cast<std::uint32_t>(h.size());
      h.push_back('?');
      h.append(query);
    }
    if (has_fragment) {
      u.fragment_begin_ = static_cast<std::uint32_t>(h.size());
      h.push_back('#');
      h.append(fragment);
    }
    u.port_ = port;
    u.host_type_ = host.type;
    u.special_ = info.special;
    u.opaque_path_ = opaque_path;
    if (host.type == HostType::ipv4) u.address_.v4 = host.v4;
    if (host.type == HostType::ipv6) u.address_.v6 = host.v6;
    return u;
  }

  // The basic URL parser. `override_state` is path_start, query or fragment for the setters (nullopt to parse).
  base::Result<void> run(std::string_view raw, const Url* base, std::optional<State> override_state);
};

base::Result<void> UrlBuilder::run(std::string_view raw, const Url* base, std::optional<State> override_state) {
  const bool has_override = override_state.has_value();
  // Only a full parse trims the ends; a setter's value keeps its outer spaces. Tabs and newlines
  // are removed in both cases.
  if (!has_override) {
    while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  }
  std::string cleaned;
  std::string_view in = raw;
  bool ascii = true;
  bool needs_strip = false;
  for (char ch : raw) {
    if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
    if (is_tab_or_newline(ch)) needs_strip = true;
  }
  if (needs_strip) {
    cleaned.reserve(raw.size());
    for (char ch : raw) {
      if (!is_tab_or_newline(ch)) cleaned.push_back(ch);
    }
    in = cleaned;
  }
  // Pure ASCII is already valid UTF-8, so the common input skips the check, and without tabs or
  // newlines it is parsed in place with no copy.
  if (!ascii && !base::is_valid_utf8(in)) {
    cleaned = url_detail::repair_utf8(in);
    in = cleaned;
  }

  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  // Bytes come back as 0 to 255, so -1 is free to mean "outside the input" and a NUL byte stays
  // distinct from the end.
  auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1; };

  State state = override_state.value_or(State::scheme_start);
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed because a state may step back to -1; the loop's `++p` then brings it to 0.
  std::ptrdiff_t p = 0;

  // One state handles one byte per turn. A state that does `--p` hands the same byte to the next
  // state. The end of input is handled as well, with `c` as -1, so that pending text in `buffer`
  // gets stored.
  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before the next state
          // collects text in it.
          buffer.clear();
          info = scheme_info(scheme);
          if (scheme == "file") {
            state = State::file;
          } else if (info.special && base != nullptr && base->scheme() == scheme) {
            state = State::special_relative_or_authority;
          } else if (info.special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            // Skips the first slash, so `path_or_authority` looks at the byte after it: another
            // slash starts an authority, anything else a path.
            state = State::path_or_authority;
            ++p;
          } else {
            path.clear();
            opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // What was read is no scheme after all, as in "a/b", so the input is read again from its
          // first byte as a relative reference.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr) return base::fail("invalid URL: relative reference without a base");
        // A base such as "mailto:a@b" has no segments to resolve against, so only a reference
        // starting with "#" is accepted. It keeps everything but the base's fragment.
        if (base->has_opaque_path()) {
          if (c != '#') return base::fail("invalid URL: relative reference against a base without a hierarchy");
          load(*base);
          begin_fragment();
          state = State::fragment;
        } else if (base->scheme() != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // `base` is not null here, because both states that lead to this one have checked it.
        scheme.assign(base->scheme());
        info = scheme_info(scheme);
        if (c == '/' || (info.special && c == '\\')) {
          state = State::relative_slash;
        } else {
          if (continue_from(*base, c, state)) {
            // Drops the base's last segment before the reference is added: "c" against "/a/b" cuts
            // the path to "/a", and the path state makes it "/a/c".
            shorten_path();
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (info.special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          // The slashes of a special URL are optional: "https:h" steps back here and reads "h" as
          // the authority.
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates username from password. The flag lasts across later "@"
            // signs, so text after them goes on joining the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? password : username, static_cast<unsigned char>(b),
                                   url_detail::kUserinfoSet);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (info.special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return base::fail("invalid URL: credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the address, so "[::1]:80" is split only at the last
        // colon.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return base::fail("invalid URL: empty host");
          auto h = url_detail::parse_host(buffer, !info.special);
          if (!h) return std::unexpected(std::move(h.error()));
          host = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (info.special && c == '\\')) {
          --p;
          if (info.special && buffer.empty()) return base::fail("invalid URL: empty host");
          auto h = url_detail::parse_host(buffer, !info.special);
          if (!h) return std::unexpected(std::move(h.error()));
          host = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (info.special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps `value` at 655359 or less, so a long run of digits
              // can't overflow it. Leading zeros are harmless: "00080" is 80.
              if (value > 65535) return base::fail("invalid URL: port out of range");
            }
            if (info.special && info.default_port != 0 && value == info.default_port) {
              port.reset();
            } else {
              port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return base::fail("invalid URL: invalid port");
        }
        break;

      case State::file:
        scheme = "file";
        info = scheme_info(scheme);
        set_empty_host();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme() == "file") {
          if (continue_from(*base, c, state)) {
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              path.clear();
            }
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            copy_authority(*base);
            std::string_view bp = base->pathname();
            if (!starts_with_windows_drive_letter(p < n ? in.substr(static_cast<std::size_t>(p)) : std::string_view{}) &&
                bp.size() >= 3 && bp[0] == '/' && is_normalized_windows_drive_letter(bp.substr(1, 2)) &&
                (bp.size() == 3 || bp[3] == '/')) {
              path.append(bp.substr(0, 3));
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!has_override && is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            set_empty_host();
            state = State::path_start;
          } else {
            auto h = url_detail::parse_host(buffer, false);
            if (!h) return std::unexpected(std::move(h.error()));
            host = std::move(*h);
            if (host.text == "localhost") set_empty_host();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (info.special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!has_override && c == '?') {
          begin_query();
          state = State::query;
        } else if (!has_override && c == '#') {
          begin_fragment();
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        } else if (has_override && host.type == HostType::none) {
          // `set_pathname("")` on "sc:/x" leaves "/". An empty path would be written as "sc:",
          // which reads back as an opaque path. With a host the path may stay empty.
          path.push_back('/');
        }
        break;

      case State::path:
        // For `set_pathname`, "?" and "#" don't end the path but go to the encoder like other
        // bytes.
        if (c == -1 || c == '/' || (info.special && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (info.special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // Dots at the end leave a trailing slash: "/a/b/.." becomes "/a/". When a slash
            // follows, the next segment writes its own, so "/a/b/../c" becomes "/a/c".
            if (!slash) path.push_back('/');
          } else if (is_single_dot(buffer)) {
            if (!slash) path.push_back('/');
          } else {
            // Only the first segment of a file path can be a drive, and it is stored with ":", the
            // form that `shorten_path` looks for.
            if (scheme == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path.push_back('/');
            path.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
            state = State::query;
          } else if (c == '#') {
            begin_fragment();
            state = State::fragment;
          }
        } else {
          append_percent_encoded(buffer, static_cast<unsigned char>(c), url_detail::kPathSet);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          begin_query();
          state = State::query;
        } else if (c == '#') {
          begin_fragment();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or the fragment would be lost when that component is removed.
          int next = at(p + 1);
          if (next == '?' || next == '#') {
            path.append("%20");
          } else {
            path.push_back(' ');
          }
        } else if (c != -1) {
          // An opaque path is not split into segments, so dots and slashes stay as written.
          append_percent_encoded(path, static_cast<unsigned char>(c), url_detail::kC0ControlSet);
        }
        break;

      case State::query:
        if (!has_override && c == '#') {
          begin_fragment();
          state = State::fragment;
        } else if (c != -1) {
          append_percent_encoded(query, static_cast<unsigned char>(c),
                                 info.special ? url_detail::kSpecialQuerySet : url_detail::kQuerySet);
        }
        break;

      case State::fragment:
        if (c != -1) append_percent_encoded(fragment, static_cast<unsigned char>(c), url_detail::kFragmentSet);
        break;
    }
    if (p >= n) break;
  }
  return {};
}

base::Result<Url> Url::parse(std::string_view input, const Url* base) {
  UrlBuilder b;
  auto r = b.run(input, base, std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  // The result owns its text, so neither `input` nor `base` has to outlive this call.
  return b.finish();
}

base::Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = parse(base, nullptr);
  if (!b) return b;
  return parse(input, &*b);
}

std::uint32_t Url::path_end() const {
  // The query comes before the fragment, so the first one present marks the end of the path.
  if (query_begin_ != kAbsent) return query_begin_;
  if (fragment_begin_ != kAbsent) return fragment_begin_;
  return static_cast<std::uint32_t>(href_.size());
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == kAbsent) return std::nullopt;
  std::uint32_t end = fragment_begin_ != kAbsent ? fragment_begin_ : static_cast<std::uint32_t>(href_.size());
  return view(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == kAbsent) return std::nullopt;
  return view(fragment_begin_ + 1, static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::search() const {
  if (query_begin_ == kAbsent) return {};
  std::uint32_t end = fragment_begin_ != kAbsent ? fragment_begin_ : static_cast<std::uint32_t>(href_.size());
  // A lone "?" gives "" here, while `query()` returns an empty value that is present.
  return end - query_begin_ > 1 ? view(query_begin_, end) : std::string_view{};
}

std::string_view Url::hash() const {
  if (fragment_begin_ == kAbsent || href_.size() - fragment_begin_ <= 1) return {};
  return view(fragment_begin_, static_cast<std::uint32_t>(href_.size()));
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  auto info = scheme_info(scheme());
  if (info.default_port != 0) return info.default_port;
  return std::nullopt;
}

std::optional<std::uint32_t> Url::ipv4() const {
  if (host_type_ != HostType::ipv4) return std::nullopt;
  return address_.v4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
  if (host_type_ != HostType::ipv6) return std::nullopt;
  return address_.v6;
}

std::string Url::origin() const {
  std::string_view s = scheme();
  if (s == "blob") {
    auto inner = parse(pathname(), nullptr);
    // The inner scheme must be http or https, so the recursion goes one level deep at most.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // "file" is special but gets "null". `host()` leaves out the credentials, and default ports were
  // already dropped by the parser, so equal origins compare equal as text.
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out;
    out.reserve(port_end_);
    out.append(protocol());
    out.append("//");
    out.append(host());
    return out;
  }
  return "null";
}

void Url::assign(const UrlBuilder& b) {
  // The builder holds copies, not views into this Url, so overwriting `*this` can't disturb the
  // text being moved in.
  if (auto u = b.finish()) *this = std::move(*u);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  UrlBuilder b;
  b.load(*this);
  // `run` appends to the path, so the old one has to go first. The query and fragment loaded from
  // this Url are kept.
  b.path.clear();
  if (b.run(value, nullptr, State::path_start)) assign(b);
}

void Url::set_search(std::string_view value) {
  UrlBuilder b;
  b.load(*this);
  b.has_query = false;
  b.query.clear();
  if (!value.empty()) {
    if (value.front() == '?') value.remove_prefix(1);
    b.begin_query();
    if (!b.run(value, nullptr, State::query)) return;
  }
  assign(b);
}

void Url::set_hash(std::string_view value) {
  UrlBuilder b;
  b.load(*this);
  b.has_fragment = false;
  b.fragment.clear();
  if (!value.empty()) {
    // As in `set_search`, one leading "#" is optional, and "#" alone leaves an empty fragment in
    // the address.
    if (value.front() == '#') value.remove_prefix(1);
    b.begin_fragment();
    if (!b.run(value, nullptr, State::fragment)) return;
  }
  assign(b);
}

}  // namespace keldo::net
