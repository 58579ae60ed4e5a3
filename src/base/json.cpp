#include "base/json.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace keldo::base::json {

// ---------------------------------------------------------------------------------------------------------------
// Value model

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

void Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::push_back(std::string key, Value value) { members_.emplace_back(std::move(key), std::move(value)); }

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::sort_keys() {
  // std::string compares by char_traits<char>, which orders as unsigned bytes.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(long long v) {
  if (v < 0)
    data_ = static_cast<std::int64_t>(v);
  else
    data_ = static_cast<std::uint64_t>(v);
}

Value::Type Value::type() const {
  switch (data_.index()) {
    case 0: return Type::null;
    case 1: return Type::boolean;
    case 2:
    case 3:
    case 4: return Type::number;
    case 5: return Type::string;
    case 6: return Type::array;
    default: return Type::object;
  }
}

std::optional<bool> Value::as_bool() const {
  if (auto b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto i = std::get_if<std::int64_t>(&data_)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (auto d = std::get_if<double>(&data_)) return *d;
  if (auto i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (auto u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  if (auto o = as_object()) return o->find(key);
  return nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object();
  return std::get<Object>(data_)[key];
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest round-trip digits of a finite non-zero value and the decimal exponent of the first digit.
template <class F>
void shortest_digits(F value, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  exponent = 0;
  auto exp_text = text.substr(e + 1);
  bool negative = false;
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
    negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative) exponent = -exponent;
}

template <class F>
void append_floating(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int k = 0;
  shortest_digits(value, digits, k);
  const int n = static_cast<int>(digits.size());
  if (k >= -5 && k < 16) {
    if (k >= 0) {
      if (n <= k + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(k + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(k + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(k + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-k - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(k < 0 ? '-' : '+');
  out += std::to_string(k < 0 ? -k : k);
}

void write_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_double(std::string& out, double value) { append_floating(out, value); }
void append_float(std::string& out, float value) { append_floating(out, value); }

std::string format_double(double value) {
  std::string s;
  append_floating(s, value);
  return s;
}

std::string format_float(float value) {
  std::string s;
  append_floating(s, value);
  return s;
}

// indent < 0: compact.
void write_value(std::string& out, const Value& v, bool sort_keys, int indent, int depth) {
  switch (v.data_.index()) {
    case 0: out += "null"; return;
    case 1: out += std::get<bool>(v.data_) ? "true" : "false"; return;
    case 2: append_int(out, std::get<std::int64_t>(v.data_)); return;
    case 3: append_uint(out, std::get<std::uint64_t>(v.data_)); return;
    case 4: append_double(out, std::get<double>(v.data_)); return;
    case 5: append_string(out, std::get<std::string>(v.data_)); return;
    case 6: {
      const auto& a = std::get<Array>(v.data_);
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        if (indent >= 0) {
          out.push_back('\n');
          write_indent(out, depth + 1);
        }
        first = false;
        write_value(out, e, sort_keys, indent, depth + 1);
      }
      if (indent >= 0 && !a.empty()) {
        out.push_back('\n');
        write_indent(out, depth);
      }
      out.push_back(']');
      return;
    }
    default: {
      const auto& o = std::get<Object>(v.data_);
      std::vector<const Object::Member*> order;
      order.reserve(o.size());
      for (const auto& m : o) order.push_back(&m);
      if (sort_keys)
        std::stable_sort(order.begin(), order.end(),
                         [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : order) {
        if (!first) out.push_back(',');
        if (indent >= 0) {
          out.push_back('\n');
          write_indent(out, depth + 1);
        }
        first = false;
        append_string(out, m->first);
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        write_value(out, m->second, sort_keys, indent, depth + 1);
      }
      if (indent >= 0 && !o.empty()) {
        out.push_back('\n');
        write_indent(out, depth);
      }
      out.push_back('}');
      return;
    }
  }
}

void append_compact(std::string& out, const Value& value, WriteOptions options) {
  write_value(out, value, options.sort_keys, -1, 0);
}

std::string write_compact(const Value& value, WriteOptions options) {
  std::string out;
  write_value(out, value, options.sort_keys, -1, 0);
  return out;
}

std::string write_pretty(const Value& value, WriteOptions options) {
  std::string out;
  write_value(out, value, options.sort_keys, 2, 0);
  return out;
}

bool is_valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

// ---------------------------------------------------------------------------------------------------------------
// Error texts

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_float(double v) { return "floating point `" + format_double(v) + "`"; }

std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return unexpected_unsigned(n.u);
    case Number::Kind::i64: return unexpected_signed(n.i);
    default: return unexpected_float(n.d);
  }
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::size_t count, std::string_view expected) {
  return {"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view name) { return {"missing field `" + std::string(name) + "`"}; }
ReadError duplicate_field(std::string_view name) { return {"duplicate field `" + std::string(name) + "`"}; }

ReadError unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string m = "unknown field `" + std::string(name) + "`";
  m += expected.empty() ? ", there are no fields" : ", expected " + one_of(expected);
  return {m};
}

ReadError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string m = "unknown variant `" + std::string(name) + "`";
  m += expected.empty() ? ", there are no variants" : ", expected " + one_of(expected);
  return {m};
}

// ---------------------------------------------------------------------------------------------------------------
// Reader

namespace {
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

Reader::Pos Reader::position_of(std::size_t index) const {
  index = std::min(index, text_.size());
  const auto head = text_.substr(0, index);
  const auto nl = head.rfind('\n');
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.begin() + start, '\n'));
  return {1 + lines, index - start};
}

std::optional<char> Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return peek();
}

ReadError Reader::take_error() {
  ReadError e = error_ ? std::move(*error_) : ReadError{"unknown reading error"};
  error_.reset();
  return e;
}

bool Reader::fail(ReadError e) {
  if (!error_) error_ = std::move(e);
  return false;
}

bool Reader::fail_here(std::string message) {
  const auto p = position_of(pos_);
  return fail(ReadError{std::move(message), p.line, p.column});
}

bool Reader::fail_peek(std::string message) {
  const auto p = position_of(pos_ + 1);
  return fail(ReadError{std::move(message), p.line, p.column});
}

void Reader::fix_position() {
  if (error_ && !error_->positioned()) {
    const auto p = position_of(pos_);
    error_->line = p.line;
    error_->column = p.column;
  }
}

bool Reader::enter() {
  if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(kEofValue);
    const char c = text_[pos_++];
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  out = 0;
  // Fewer than four bytes left is the end of the text, whatever they are.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(kEofString);
  }
  for (int k = 0; k < 4; ++k) {
    const char c = text_[pos_++];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail_here(kInvalidEscape);
    out = static_cast<std::uint16_t>(out * 16 + d);
  }
  return true;
}


bool Reader::parse_string(std::string& out) {
  out.clear();
  const std::size_t begin = pos_;
  bool raw_high_bytes = false;
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= text_.size()) {
      pos_ = text_.size();
      return fail_here(kEofString);
    }
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      if (raw_high_bytes && !is_valid_utf8(text_.substr(begin, pos_ - 1 - begin)))
        return fail_here("invalid unicode code point");
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) raw_high_bytes = true;
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= text_.size()) return fail_here(kEofString);
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint16_t n1;
        if (!parse_hex4(n1)) return false;
        std::uint32_t cp = n1;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          if (pos_ >= text_.size()) return fail_here(kEofString);
          if (text_[pos_] != '\\') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= text_.size()) return fail_here(kEofString);
          if (text_[pos_] != 'u') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          std::uint16_t n2;
          if (!parse_hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((static_cast<std::uint32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail_here(kInvalidEscape);
    }
    run = pos_;
  }
}

bool Reader::parse_number(Number& out) {
  bool positive = true;
  if (peek() == '-') {
    positive = false;
    ++pos_;
  }
  return parse_integer(positive, out);
}

bool Reader::parse_integer(bool positive, Number& out) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return fail_here(kEofValue);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (significand > (UINT64_MAX - digit) / 10) {
        // Beyond 64 bits: the rest is read as a floating-point number.
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return parse_fraction_or_exponent(positive, start, out);
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  const auto p = peek();
  if (p == '.' || p == 'e' || p == 'E') return parse_fraction_or_exponent(positive, start, out);
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = significand;
    return true;
  }
  if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    // "-0" and integers below the i64 range are floating-point numbers.
    out.kind = Number::Kind::f64;
    out.d = -static_cast<double>(significand);
    if (significand > static_cast<std::uint64_t>(INT64_MAX) + 1)
      return parse_fraction_or_exponent(positive, start, out);
    return true;
  }
  out.kind = Number::Kind::i64;
  out.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                   : -static_cast<std::int64_t>(significand);
  return true;
}

// The integer part is consumed; reads an optional fraction and exponent and converts the whole text.
bool Reader::parse_fraction_or_exponent(bool positive, std::size_t start, Number& out) {
  if (peek() == '.') {
    ++pos_;
    if (!peek() || !is_digit(*peek())) return peek() ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
    while (peek() && is_digit(*peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail_here(kEofValue);
    const char c = text_[pos_++];
    if (!is_digit(c)) return fail_here(kInvalidNumber);
    while (peek() && is_digit(*peek())) ++pos_;
  }
  const auto text = text_.substr(start, pos_ - start);
  double value = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow (an error) by the exponent of the first non-zero digit.
    long long e10 = 0;
    bool seen_point = false, seen_digit = false, nonzero = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    std::size_t i = positive ? 0 : 1;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char c = text[i];
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (c != '0') nonzero = true;
      if (!seen_point) {
        if (seen_digit || c != '0') ++int_digits;
        if (c != '0') seen_digit = true;
      } else if (!nonzero) {
        ++leading_frac_zeros;
      }
    }
    long long exp = 0;
    if (i < text.size()) {
      auto et = text.substr(i + 1);
      bool neg = false;
      if (!et.empty() && (et[0] == '+' || et[0] == '-')) {
        neg = et[0] == '-';
        et.remove_prefix(1);
      }
      for (char c : et) {
        exp = std::min<long long>(exp * 10 + (c - '0'), 1000000000LL);
      }
      if (neg) exp = -exp;
    }
    e10 = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
    if (!nonzero || e10 <= 0) {
      value = positive ? 0.0 : -0.0;
    } else {
      return fail_here("number out of range");
    }
  } else if (res.ec != std::errc()) {
    return fail_here(kInvalidNumber);
  }
  out.kind = Number::Kind::f64;
  out.d = value;
  return true;
}

bool Reader::fail_invalid_type(std::string_view expected) {
  const char c = peek().value_or('\0');
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      fail(invalid_type("null", expected));
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      fail(invalid_type(unexpected_bool(true), expected));
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      fail(invalid_type(unexpected_bool(false), expected));
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string(s)) return false;
      fail(invalid_type(unexpected_string(s), expected));
      break;
    }
    case '[': fail(invalid_type("sequence", expected)); break;
    case '{': fail(invalid_type("map", expected)); break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        fail(invalid_type(unexpected_number(n), expected));
        break;
      }
      return fail_peek(kExpectedValue);
  }
  fix_position();
  return false;
}

bool Reader::next_key(bool& first, std::string& key, bool& at_end) {
  at_end = false;
  auto p = skip_ws();
  if (!p) return fail_peek(kEofObject);
  if (*p == '}') {
    at_end = true;
    return true;
  }
  if (*p == ',' && !first) {
    ++pos_;
    p = skip_ws();
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (!p) return fail_peek(kEofValue);
  if (*p == '"') {
    ++pos_;
    return parse_string(key);
  }
  if (*p == '}') return fail_peek(kTrailingComma);
  return fail_peek("key must be a string");
}

bool Reader::object_colon() {
  auto p = skip_ws();
  if (!p) return fail_peek(kEofObject);
  if (*p != ':') return fail_peek("expected `:`");
  ++pos_;
  return true;
}

bool Reader::has_next_element(bool& first, bool& more) {
  more = false;
  auto p = skip_ws();
  if (!p) return fail_peek(kEofList);
  if (*p == ']') return true;
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (*p != ',') return fail_peek("expected `,` or `]`");
  ++pos_;
  p = skip_ws();
  if (!p) return fail_peek(kEofValue);
  if (*p == ']') return fail_peek(kTrailingComma);
  more = true;
  return true;
}

bool Reader::end_object() {
  auto p = skip_ws();
  if (p == '}') {
    ++pos_;
    return !failed();
  }
  if (!p) return fail_peek(kEofObject);
  return fail_peek(*p == ',' ? kTrailingComma : kTrailingCharacters);
}

bool Reader::end_array() {
  auto p = skip_ws();
  if (p == ']') {
    ++pos_;
    return !failed();
  }
  if (!p) return fail_peek(kEofList);
  if (*p == ',') {
    ++pos_;
    return fail_peek(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_peek(kTrailingCharacters);
}

bool Reader::end_of_text() {
  if (skip_ws()) return fail_peek(kTrailingCharacters);
  return true;
}

// After '"' was consumed: up to the closing quote, escapes checked for their form only.
bool Reader::skip_string() {
  for (;;) {
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20)
      ++pos_;
    if (pos_ >= text_.size()) return fail_here(kEofString);
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) return fail_here(kEofString);
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored;
        if (!parse_hex4(ignored)) return false;
        break;
      }
      default: return fail_here(kInvalidEscape);
    }
  }
}

// At '-' or a digit: the number's form only.
bool Reader::skip_number() {
  if (peek() == '-') ++pos_;
  const char first = pos_ < text_.size() ? text_[pos_++] : '\0';
  if (first == '0') {
    if (peek() && is_digit(*peek())) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (peek() && is_digit(*peek())) ++pos_;
  } else {
    return fail_here(kInvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    bool digit = false;
    while (peek() && is_digit(*peek())) {
      ++pos_;
      digit = true;
    }
    if (!digit) return fail_peek(kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!peek() || !is_digit(*peek())) {
      if (peek()) ++pos_;
      return fail_here(kInvalidNumber);
    }
    while (peek() && is_digit(*peek())) ++pos_;
  }
  return true;
}

// An explicit stack of the open containers, so that a deep value costs no native stack.
bool Reader::skip_value() {
  std::vector<char> open;
  const int base_depth = depth_;
  auto close_all = [&] { depth_ = base_depth; };
  for (;;) {
    // One value, or the opening of a container.
    const auto p = skip_ws();
    if (!p) {
      close_all();
      return fail_peek(kEofValue);
    }
    bool ok = true;
    bool opened = false;
    switch (*p) {
      case 'n': ++pos_; ok = parse_ident("ull"); break;
      case 't': ++pos_; ok = parse_ident("rue"); break;
      case 'f': ++pos_; ok = parse_ident("alse"); break;
      case '"': ++pos_; ok = skip_string(); break;
      case '[':
      case '{':
        if (!enter()) {
          close_all();
          return false;
        }
        ++pos_;
        open.push_back(*p);
        opened = true;
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          ok = skip_number();
          break;
        }
        close_all();
        return fail_peek(kExpectedValue);
    }
    if (!ok) {
      close_all();
      return false;
    }
    // After a value: close what ends here, then expect the next element or member.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return true;
      const char frame = open.back();
      const auto q = skip_ws();
      if (!q) {
        close_all();
        return fail_peek(frame == '[' ? kEofList : kEofObject);
      }
      if (*q == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        leave();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        close_all();
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    if (open.back() == '{') {
      const auto k = skip_ws();
      if (!k) {
        close_all();
        return fail_peek(kEofObject);
      }
      if (*k != '"') {
        close_all();
        return fail_peek("key must be a string");
      }
      ++pos_;
      if (!skip_string()) {
        close_all();
        return false;
      }
      const auto c = skip_ws();
      if (!c) {
        close_all();
        return fail_peek(kEofObject);
      }
      if (*c != ':') {
        close_all();
        return fail_peek("expected `:`");
      }
      ++pos_;
    }
  }
}

bool Reader::parse_value(Value& out) {
  const auto p = skip_ws();
  if (!p) return fail_peek(kEofValue);
  switch (*p) {
    case 'n': ++pos_; out = Value(); return parse_ident("ull");
    case 't': ++pos_; out = Value(true); return parse_ident("rue");
    case 'f': ++pos_; out = Value(false); return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      Array a;
      bool first = true, more = false;
      while (has_next_element(first, more) && more) {
        Value e;
        if (!parse_value(e)) break;
        a.push_back(std::move(e));
      }
      const bool ok = end_array();
      leave();
      if (ok) out = Value(std::move(a));
      return ok;
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      Object o;
      bool first = true, at_end = false;
      std::string key;
      while (next_key(first, key, at_end) && !at_end) {
        Value v;
        if (!object_colon() || !parse_value(v)) break;
        o.set(std::move(key), std::move(v));
        key.clear();
      }
      const bool ok = end_object();
      leave();
      if (ok) out = Value(std::move(o));
      return ok;
    }
    default:
      if (*p == '-' || is_digit(*p)) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::u64: out = Value(static_cast<unsigned long long>(n.u)); break;
          case Number::Kind::i64: out = Value(static_cast<long long>(n.i)); break;
          default: out = Value(n.d);
        }
        return true;
      }
      return fail_peek(kExpectedValue);
  }
}

std::expected<Value, ReadError> parse_value(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.parse_value(v) || !r.end_of_text()) return std::unexpected(r.take_error());
  return v;
}

Result<Value> parse(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return std::unexpected(v.error().to_error());
  return std::move(*v);
}

}  // namespace keldo::base::json
