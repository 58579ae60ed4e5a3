// Records and their JSON forms: each record is declared once, as a list of fields, and gets from that list its
// compact writer, its value-tree form and its reader.
//
// A declaration stands next to the record type, inside namespace keldo::records:
//
//   struct SavedWindow { std::uint32_t version; double width; double height; bool maximized; };
//   KELDO_RECORD(SavedWindow, "SavedWindow", kSkipsExtraKeys,
//                field("version", &SavedWindow::version), field("width", &SavedWindow::width), ...);
//
// The display name is the one reading errors give ("struct SavedWindow", "struct SavedWindow with 4 elements");
// `kStrict` makes an undeclared key an unknown-field error. `field(key, member)` is required, or optional when
// the member is a std::optional; `.or_default(v)` makes it take `v` when the key is missing from the object form
// or the element is missing from the end of the array form. The field's kind comes from the member's type
// (`codec_for<T>`); `field<UsizeCodec>(...)` names it where the type alone does not tell (a 64-bit count reports
// "usize" in its errors). KELDO_UNIT_ENUM gives an enumeration its wire names, KELDO_DATA_ENUM and KELDO_VARIANT
// declare a choice among variants that carry fields (a std::variant of variant records).
//
// Writing: every field in declared order, no blank anywhere, absent optionals as null. The value tree holds the
// same keys in ascending byte order. Reading accepts the object form (keys in any order, a declared key at most
// once, undeclared keys skipped unless the record is strict) and the array form (the fields' values in order).
// Reading errors carry the texts and positions of base/json. Everything here is stateless and thread-safe.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace keldo::records {

namespace json = base::json;
using base::Result;

// Declarations, specialised per record, unit enumeration and data enumeration.
template <class R>
struct RecordTraits;
template <class E>
struct EnumTraits;  // static constexpr std::array<std::string_view, N> names (in the enumerators' order)
template <class V>
struct DataEnumTraits;  // static constexpr std::array<std::string_view, N> names (one per alternative)

template <class R>
concept IsRecord = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields();
};
template <class E>
concept IsUnitEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };
template <class V>
concept IsDataEnum = requires { DataEnumTraits<V>::names; };
template <class V>
struct TaggedEnumTraits;  // name, tag key, names (one per alternative)
template <class V>
concept IsTaggedEnum = requires { TaggedEnumTraits<V>::names; };

// The text of a failed write (the one way a write can fail).
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

template <class T>
struct DefaultCodec;
template <class T>
using codec_for = typename DefaultCodec<T>::type;

namespace detail {

// The shared shape of number reads: the value, or an invalid-type error naming `expected`.
inline bool read_number(json::Reader& r, json::Number& n, std::string_view expected) {
  const auto p = r.skip_ws();
  if (!p) return r.fail_peek("EOF while parsing a value");
  if (*p == '-' || (*p >= '0' && *p <= '9')) return r.parse_number(n);
  return r.fail_invalid_type(expected);
}

inline bool fail_fixed(json::Reader& r, json::ReadError e) {
  r.fail(std::move(e));
  r.fix_position();
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// Scalar codecs

struct BoolCodec {
  using type = bool;
  static constexpr bool may_fail = false;
  static bool write(std::string& out, bool v) {
    out += v ? "true" : "false";
    return true;
  }
  static json::Value value(bool v) { return json::Value(v); }
  static bool read(json::Reader& r, bool& out) {
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    if (*p == 't' || *p == 'f') {
      r.eat();
      if (!r.parse_ident(*p == 't' ? "rue" : "alse")) return false;
      out = *p == 't';
      return true;
    }
    return r.fail_invalid_type("a boolean");
  }
};

template <class T>
struct IntName;
template <> struct IntName<std::uint8_t> { static constexpr std::string_view v = "u8"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view v = "u16"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view v = "u32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view v = "u64"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view v = "i32"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view v = "i64"; };
struct UsizeName { static constexpr std::string_view v = "usize"; };

template <class T, class Name = IntName<T>>
struct IntCodec {
  using type = T;
  static constexpr bool may_fail = false;
  static bool write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
      json::append_int(out, v);
    else
      json::append_uint(out, v);
    return true;
  }
  static json::Value value(T v) {
    if constexpr (std::is_signed_v<T>)
      return json::Value(static_cast<long long>(v));
    else
      return json::Value(static_cast<unsigned long long>(v));
  }
  static bool read(json::Reader& r, T& out) {
    json::Number n;
    if (!detail::read_number(r, n, Name::v)) return false;
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    switch (n.kind) {
      case json::Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(hi))
          return detail::fail_fixed(r, json::invalid_value(json::unexpected_unsigned(n.u), Name::v));
        out = static_cast<T>(n.u);
        return true;
      case json::Number::Kind::i64:
        if constexpr (std::is_signed_v<T>) {
          if (n.i >= static_cast<std::int64_t>(lo)) {
            out = static_cast<T>(n.i);
            return true;
          }
        }
        return detail::fail_fixed(r, json::invalid_value(json::unexpected_signed(n.i), Name::v));
      default: return detail::fail_fixed(r, json::invalid_type(json::unexpected_float(n.d), Name::v));
    }
  }
};

using U8Codec = IntCodec<std::uint8_t>;
using U16Codec = IntCodec<std::uint16_t>;
using U32Codec = IntCodec<std::uint32_t>;
using U64Codec = IntCodec<std::uint64_t>;
using I32Codec = IntCodec<std::int32_t>;
using I64Codec = IntCodec<std::int64_t>;
// A 64-bit count: the same as u64, named "usize" in errors.
using UsizeCodec = IntCodec<std::uint64_t, UsizeName>;

template <class F>
struct FloatCodec {
  using type = F;
  static constexpr bool may_fail = false;
  static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
  static bool write(std::string& out, F v) {
    if constexpr (std::is_same_v<F, float>)
      json::append_float(out, v);
    else
      json::append_double(out, v);
    return true;
  }
  static json::Value value(F v) {
    if (!std::isfinite(v)) return json::Value();
    return json::Value(static_cast<double>(v));
  }
  static bool read(json::Reader& r, F& out) {
    json::Number n;
    if (!detail::read_number(r, n, name)) return false;
    switch (n.kind) {
      case json::Number::Kind::u64: out = static_cast<F>(n.u); break;
      case json::Number::Kind::i64: out = static_cast<F>(n.i); break;
      default: out = static_cast<F>(n.d);
    }
    return true;
  }
};
using F64Codec = FloatCodec<double>;
using F32Codec = FloatCodec<float>;

inline bool read_plain_string(json::Reader& r, std::string& out) {
  const auto p = r.skip_ws();
  if (!p) return r.fail_peek("EOF while parsing a value");
  if (*p != '"') return r.fail_invalid_type("a string");
  r.eat();
  return r.parse_string(out);
}

struct StringCodec {
  using type = std::string;
  static constexpr bool may_fail = false;
  static bool write(std::string& out, const std::string& v) {
    json::append_string(out, v);
    return true;
  }
  static json::Value value(const std::string& v) { return json::Value(v); }
  static bool read(json::Reader& r, std::string& out) { return read_plain_string(r, out); }
};

// A file-system path: written only when its bytes are valid UTF-8.
struct PathCodec {
  using type = std::filesystem::path;
  static constexpr bool may_fail = true;
  static bool write(std::string& out, const std::filesystem::path& v) {
    if (!json::is_valid_utf8(v.native())) return false;
    json::append_string(out, v.native());
    return true;
  }
  static json::Value value(const std::filesystem::path& v) { return json::Value(v.native()); }
  static bool read(json::Reader& r, std::filesystem::path& out) {
    std::string s;
    if (!read_plain_string(r, s)) return false;
    out = std::filesystem::path(std::move(s));
    return true;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Composite codecs

template <class C>
struct OptionalCodec {
  using type = std::optional<typename C::type>;
  static constexpr bool may_fail = C::may_fail;
  static bool write(std::string& out, const type& v) {
    if (!v) {
      out += "null";
      return true;
    }
    return C::write(out, *v);
  }
  static json::Value value(const type& v) { return v ? C::value(*v) : json::Value(); }
  static bool read(json::Reader& r, type& out) {
    if (r.skip_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(r, *out);
  }
};

// Reads a JSON array element by element, at most `max` of them (the closing bracket must follow then);
// `element(index)` reads one, `finish(count)` checks the count when the elements end.
template <class Element, class Finish>
bool read_array(json::Reader& r, std::string_view expected, std::size_t max, Element&& element, Finish&& finish) {
  const auto p = r.skip_ws();
  if (!p) return r.fail_peek("EOF while parsing a value");
  if (*p != '[') return r.fail_invalid_type(expected);
  if (!r.enter()) return false;
  r.eat();
  bool first = true, more = false, ok = true;
  std::size_t count = 0;
  while (count < max) {
    if (!r.has_next_element(first, more)) {
      ok = false;
      break;
    }
    if (!more) break;
    if (!element(count)) {
      ok = false;
      break;
    }
    ++count;
  }
  if (ok) finish(count);
  r.end_array();
  r.leave();
  r.fix_position();
  return !r.failed();
}

// The elements of a sequence or a fixed array, in order, as a JSON array.
template <class C, class Range>
bool write_elements(std::string& out, const Range& elements) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out.push_back(',');
    first = false;
    if (!C::write(out, e)) return false;
  }
  out.push_back(']');
  return true;
}

template <class C, class Range>
json::Value elements_value(const Range& elements) {
  json::Array a;
  a.reserve(std::size(elements));
  for (const auto& e : elements) a.push_back(C::value(e));
  return json::Value(std::move(a));
}

template <class C>
struct SeqCodec {
  using type = std::vector<typename C::type>;
  static constexpr bool may_fail = C::may_fail;
  static bool write(std::string& out, const type& v) { return write_elements<C>(out, v); }
  static json::Value value(const type& v) { return elements_value<C>(v); }
  static bool read(json::Reader& r, type& out) {
    out.clear();
    return read_array(
        r, "a sequence", SIZE_MAX,
        [&](std::size_t) {
          out.emplace_back();
          return C::read(r, out.back());
        },
        [](std::size_t) { return true; });
  }
};

// A fixed number of elements: an array of exactly that length (a pair is a "tuple", a std::array an "array").
template <std::size_t N, class ReadAt>
bool read_fixed(json::Reader& r, std::string_view expected, ReadAt&& read_at) {
  return read_array(
      r, expected, N, [&](std::size_t i) { return read_at(i); },
      [&](std::size_t count) {
        if (count < N) return r.fail(json::invalid_length(count, expected));
        return true;
      });
}

template <class A, class B>
struct PairCodec {
  using type = std::pair<typename A::type, typename B::type>;
  static constexpr bool may_fail = A::may_fail || B::may_fail;
  static bool write(std::string& out, const type& v) {
    out.push_back('[');
    if (!A::write(out, v.first)) return false;
    out.push_back(',');
    if (!B::write(out, v.second)) return false;
    out.push_back(']');
    return true;
  }
  static json::Value value(const type& v) { return json::Value(json::Array{A::value(v.first), B::value(v.second)}); }
  static bool read(json::Reader& r, type& out);
};

template <class C, std::size_t N>
struct FixedArrayCodec {
  using type = std::array<typename C::type, N>;
  static constexpr bool may_fail = C::may_fail;
  static bool write(std::string& out, const type& v) { return write_elements<C>(out, v); }
  static json::Value value(const type& v) { return elements_value<C>(v); }
  static bool read(json::Reader& r, type& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    return read_fixed<N>(r, expected, [&](std::size_t i) { return C::read(r, out[i]); });
  }
};

// Reads a JSON object member by member; `member(key)` reads the value after the colon.
template <class Member>
bool read_object_members(json::Reader& r, Member&& member) {
  bool first = true, at_end = false;
  std::string key;
  for (;;) {
    key.clear();
    if (!r.next_key(first, key, at_end)) return false;
    if (at_end) return true;
    if (!member(key)) return false;
  }
}

// An ordered map from text keys: written in ascending byte order of the key; a key read twice keeps the later value.
template <class C>
struct MapCodec {
  using type = std::map<std::string, typename C::type>;
  static constexpr bool may_fail = C::may_fail;
  static bool write(std::string& out, const type& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, k);
      out.push_back(':');
      if (!C::write(out, e)) return false;
    }
    out.push_back('}');
    return true;
  }
  static json::Value value(const type& v) {
    json::Object o;
    for (const auto& [k, e] : v) o.push_back(k, C::value(e));
    return json::Value(std::move(o));
  }
  static bool read(json::Reader& r, type& out) {
    out.clear();
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    if (*p != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.eat();
    read_object_members(r, [&](const std::string& key) {
      if (!r.object_colon()) return false;
      typename C::type e{};
      if (!C::read(r, e)) return false;
      out.insert_or_assign(key, std::move(e));
      return true;
    });
    r.end_object();
    r.leave();
    r.fix_position();
    return !r.failed();
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Enumerations

namespace detail {

template <std::size_t N>
std::vector<std::string_view> name_list(const std::array<std::string_view, N>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

// The key of a one-member enumeration object or a bare enumeration string, as the index of its name.
template <std::size_t N>
bool read_variant_name(json::Reader& r, const std::array<std::string_view, N>& names, std::size_t& index) {
  const auto p = r.skip_ws();
  if (!p) return r.fail_peek("EOF while parsing a value");
  if (*p != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string name;
  if (!r.parse_string(name)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return fail_fixed(r, json::unknown_variant(name, name_list(names)));
}

// After a one-member enumeration object's value: the object must close.
inline bool close_enum_object(json::Reader& r) {
  const auto p = r.skip_ws();
  if (p == '}') {
    r.eat();
    return true;
  }
  if (!p) return r.fail_here("EOF while parsing an object");
  return r.fail_here("expected value");
}

}  // namespace detail

// A choice among plain names: written as the name, read from the name or from {"name":null}.
template <class E>
struct UnitEnumCodec {
  using type = E;
  static constexpr bool may_fail = false;
  static constexpr auto& names = EnumTraits<E>::names;
  static std::string_view name_of(E v) { return names[static_cast<std::size_t>(v)]; }
  static bool write(std::string& out, E v) {
    json::append_string(out, name_of(v));
    return true;
  }
  static json::Value value(E v) { return json::Value(name_of(v)); }
  static bool read(json::Reader& r, E& out) {
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    std::size_t index = 0;
    if (*p == '"') {
      if (!detail::read_variant_name(r, names, index)) return false;
      out = static_cast<E>(index);
      return true;
    }
    if (*p != '{') return r.fail_peek("expected value");
    if (!r.enter()) return false;
    r.eat();
    bool ok = detail::read_variant_name(r, names, index) && r.object_colon();
    if (ok) {
      const auto q = r.skip_ws();
      if (!q) {
        ok = r.fail_peek("EOF while parsing a value");
      } else if (*q == 'n') {
        r.eat();
        ok = r.parse_ident("ull");
      } else {
        ok = r.fail_invalid_type("unit");
      }
    }
    r.leave();
    if (!ok) return false;
    out = static_cast<E>(index);
    return detail::close_enum_object(r);
  }
};

template <class E>
std::string_view enum_name(E v) {
  return UnitEnumCodec<E>::name_of(v);
}

// Reads a unit enumeration name (a bare wire string, not JSON).
template <class E>
std::expected<E, json::ReadError> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::unexpected(json::unknown_variant(name, detail::name_list(names)));
}

// ---------------------------------------------------------------------------------------------------------------
// Records

enum class Presence { required, optional, defaulted };

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool traits_strict() {
  if constexpr (requires { T::strict; })
    return T::strict;
  else
    return false;
}
template <class T>
constexpr bool traits_is_variant() {
  if constexpr (requires { T::is_variant; })
    return T::is_variant;
  else
    return false;
}
}  // namespace detail

template <class R, class C>
struct Field {
  using record_type = R;
  using codec = C;
  using value_type = typename C::type;

  std::string_view key;
  value_type R::*member;
  Presence presence;
  value_type fallback{};

  // Missing from the object form, or from the end of the array form, the field takes `v`.
  Field or_default(value_type v) const {
    Field f = *this;
    f.presence = Presence::defaulted;
    f.fallback = std::move(v);
    return f;
  }
};

template <class C = void, class R, class M>
auto field(std::string_view key, M R::*member) {
  using Codec = std::conditional_t<std::is_void_v<C>, codec_for<M>, C>;
  static_assert(std::is_same_v<typename Codec::type, M>, "codec does not fit the member's type");
  return Field<R, Codec>{key, member, detail::is_optional<M>::value ? Presence::optional : Presence::required, M{}};
}

template <class R>
struct RecordCodec {
  using type = R;
  using Traits = RecordTraits<R>;

  static const auto& fields() { return Traits::fields(); }
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields())>>;
  static constexpr bool strict = detail::traits_strict<Traits>();
  static constexpr bool is_variant = detail::traits_is_variant<Traits>();
  static constexpr bool may_fail = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::tuple_element_t<I, std::remove_cvref_t<decltype(Traits::fields())>>::codec::may_fail || ...);
  }(std::make_index_sequence<size>());

  // "struct SavedWindow", "struct variant Completion::Sequential".
  static std::string display_name() {
    return std::string(is_variant ? "struct variant " : "struct ") + std::string(Traits::name);
  }
  static std::string array_display_name() {
    return display_name() + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
  }
  static const std::vector<std::string_view>& keys() {
    static const std::vector<std::string_view> k = std::apply(
        [](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, fields());
    return k;
  }
  static std::optional<std::size_t> index_of(std::string_view key) {
    const auto& k = keys();
    for (std::size_t i = 0; i < k.size(); ++i)
      if (k[i] == key) return i;
    return std::nullopt;
  }

  template <class F>
  static bool with_field(std::size_t index, F&& fn) {
    bool result = false;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { (void)((i++ == index ? (result = fn(f), true) : false) || ...); }, fields());
    return result;
  }

  static bool write(std::string& out, const R& v) {
    out.push_back('{');
    bool ok = true, first = true;
    std::apply(
        [&](const auto&... f) {
          (void)((ok = [&] {
                    if (!first) out.push_back(',');
                    first = false;
                    json::append_string(out, f.key);
                    out.push_back(':');
                    return std::remove_cvref_t<decltype(f)>::codec::write(out, v.*(f.member));
                  }()) &&
                 ...);
        },
        fields());
    if (!ok) return false;
    out.push_back('}');
    return true;
  }

  static json::Value value(const R& v) {
    json::Object o;
    std::apply([&](const auto&... f) { (o.push_back(std::string(f.key), std::remove_cvref_t<decltype(f)>::codec::value(v.*(f.member))), ...); },
               fields());
    o.sort_keys();
    return json::Value(std::move(o));
  }

  static bool read(json::Reader& r, R& out) { return read_as(r, out, display_name()); }

  // `expected` names the record in an invalid-type error (a data variant reads with the same rules).
  static bool read_as(json::Reader& r, R& out, std::string_view expected) {
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    if (*p == '{') {
      if (!r.enter()) return false;
      r.eat();
      read_object(r, out);
      r.end_object();
      r.leave();
      r.fix_position();
      return !r.failed();
    }
    if (*p == '[') {
      if (!r.enter()) return false;
      r.eat();
      read_elements(r, out);
      r.end_array();
      r.leave();
      r.fix_position();
      return !r.failed();
    }
    return r.fail_invalid_type(expected);
  }

 private:
  static bool read_object(json::Reader& r, R& out) {
    std::array<bool, size> seen{};
    const bool ok = read_object_members(r, [&](const std::string& key) {
      const auto index = index_of(key);
      if (!index) {
        if (strict) return r.fail(json::unknown_field(key, keys()));
        return r.object_colon() && r.skip_value();
      }
      if (seen[*index]) return r.fail(json::duplicate_field(key));
      seen[*index] = true;
      if (!r.object_colon()) return false;
      return with_field(*index, [&](const auto& f) {
        return std::remove_cvref_t<decltype(f)>::codec::read(r, out.*(f.member));
      });
    });
    if (!ok) return false;
    bool complete = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((complete = [&] {
                    const bool was_seen = seen[i++];
                    if (was_seen) return true;
                    switch (f.presence) {
                      case Presence::required: return r.fail(json::missing_field(f.key));
                      case Presence::optional: out.*(f.member) = typename std::remove_cvref_t<decltype(f)>::value_type{}; return true;
                      case Presence::defaulted: out.*(f.member) = f.fallback; return true;
                    }
                    return true;
                  }()) &&
                 ...);
        },
        fields());
    return complete;
  }

  static bool read_elements(json::Reader& r, R& out) {
    bool first = true, ended = false, ok = true;
    std::size_t count = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((ok = [&] {
                    bool more = false;
                    if (!ended) {
                      if (!r.has_next_element(first, more)) return false;
                      ended = !more;
                    }
                    if (ended) {
                      if (f.presence == Presence::defaulted) {
                        out.*(f.member) = f.fallback;
                        return true;
                      }
                      return r.fail(json::invalid_length(count, array_display_name()));
                    }
                    ++count;
                    return std::remove_cvref_t<decltype(f)>::codec::read(r, out.*(f.member));
                  }()) &&
                 ...);
        },
        fields());
    return ok;
  }
};

template <class A, class B>
bool PairCodec<A, B>::read(json::Reader& r, type& out) {
  return read_fixed<2>(r, "a tuple of size 2",
                       [&](std::size_t i) { return i == 0 ? A::read(r, out.first) : B::read(r, out.second); });
}

// A choice among variants that carry fields (a std::variant of records): {"Name":{...fields...}}.
template <class V>
struct DataEnumCodec;

template <class... Alt>
struct DataEnumCodec<std::variant<Alt...>> {
  using type = std::variant<Alt...>;
  static constexpr bool may_fail = (RecordCodec<Alt>::may_fail || ...);
  static constexpr auto& names = DataEnumTraits<type>::names;

  static bool write(std::string& out, const type& v) {
    out.push_back('{');
    json::append_string(out, names[v.index()]);
    out.push_back(':');
    const bool ok = std::visit([&](const auto& alt) { return RecordCodec<std::remove_cvref_t<decltype(alt)>>::write(out, alt); }, v);
    out.push_back('}');
    return ok;
  }
  static json::Value value(const type& v) {
    json::Object o;
    o.push_back(std::string(names[v.index()]),
                std::visit([](const auto& alt) { return RecordCodec<std::remove_cvref_t<decltype(alt)>>::value(alt); }, v));
    return json::Value(std::move(o));
  }
  static bool read(json::Reader& r, type& out) {
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    std::size_t index = 0;
    if (*p == '"') {
      if (!detail::read_variant_name(r, names, index)) return false;
      // The name alone would be a unit variant, which no variant here is; the position comes from the caller.
      return r.fail(json::invalid_type("unit variant", "struct variant"));
    }
    if (*p != '{') return r.fail_peek("expected value");
    if (!r.enter()) return false;
    r.eat();
    bool ok = detail::read_variant_name(r, names, index) && r.object_colon() && read_alternative(r, out, index);
    r.leave();
    if (!ok) return false;
    return detail::close_enum_object(r);
  }

 private:
  template <std::size_t I = 0>
  static bool read_alternative(json::Reader& r, type& out, std::size_t index) {
    if constexpr (I < sizeof...(Alt)) {
      if (index != I) return read_alternative<I + 1>(r, out, index);
      using A = std::variant_alternative_t<I, type>;
      A alt{};
      if (!RecordCodec<A>::read(r, alt)) return false;
      out = std::move(alt);
      return true;
    } else {
      return false;
    }
  }
};

// A choice among variants whose tag is one more key of the same object: {"kind":"seek","ms":1500}, or the array
// form ["seek",1500] (the tag, then the variant's fields in order). The variant's fields are read with the
// variant record's own rules from the entries that are not the tag, so a variant ignores keys it does not have.
template <class V>
struct TaggedEnumCodec;

template <class... Alt>
struct TaggedEnumCodec<std::variant<Alt...>> {
  using type = std::variant<Alt...>;
  using Traits = TaggedEnumTraits<type>;
  static constexpr bool may_fail = (RecordCodec<Alt>::may_fail || ...);
  static constexpr auto& names = Traits::names;

  static bool write(std::string& out, const type& v) {
    out += "{";
    json::append_string(out, Traits::tag);
    out.push_back(':');
    json::append_string(out, names[v.index()]);
    std::string rest;
    const bool ok =
        std::visit([&](const auto& alt) { return RecordCodec<std::remove_cvref_t<decltype(alt)>>::write(rest, alt); }, v);
    if (rest.size() > 2) out += "," + rest.substr(1, rest.size() - 2);
    out.push_back('}');
    return ok;
  }
  static json::Value value(const type& v) {
    json::Value fields =
        std::visit([](const auto& alt) { return RecordCodec<std::remove_cvref_t<decltype(alt)>>::value(alt); }, v);
    json::Object o;
    o.push_back(std::string(Traits::tag), json::Value(std::string(names[v.index()])));
    for (const auto& [key, value] : fields.as_object()->members()) o.push_back(key, value);
    o.sort_keys();
    return json::Value(std::move(o));
  }

  static bool read(json::Reader& r, type& out) {
    const auto p = r.skip_ws();
    if (!p) return r.fail_peek("EOF while parsing a value");
    if (*p != '{' && *p != '[') return r.fail_invalid_type("internally tagged enum " + std::string(Traits::name));
    const bool object = *p == '{';
    if (!r.enter()) return false;
    r.eat();
    std::optional<std::size_t> index;
    // The variant's part, as its own text: the other members of the object, or the other elements of the array.
    std::string rest(1, object ? '{' : '[');
    std::size_t elements = 0;
    const auto keep = [&](std::size_t from) {
      if (rest.size() > 1) rest.push_back(',');
      rest.append(r.text().substr(from, r.offset() - from));
    };
    bool ok = true;
    if (object) {
      bool first = true, at_end = false;
      std::string key;
      while (ok) {
        const std::size_t from = r.offset();
        if (!r.next_key(first, key, at_end)) {
          ok = false;
          break;
        }
        if (at_end) break;
        if (key == Traits::tag) {
          if (index) {
            ok = r.fail(json::duplicate_field(Traits::tag));
            break;
          }
          std::size_t i = 0;
          ok = r.object_colon() && detail::read_variant_name(r, names, i);
          if (ok) index = i;
          continue;
        }
        // The member's text from its key on: step back over the separator the reader already consumed.
        std::size_t start = from;
        while (start < r.offset() && r.text()[start] != '"') ++start;
        ok = r.object_colon() && r.skip_value();
        if (ok) keep(start);
      }
      if (ok) r.end_object();
    } else {
      bool first = true, more = false;
      while (ok) {
        if (!r.has_next_element(first, more)) {
          ok = false;
          break;
        }
        if (!more) break;
        if (!index) {
          std::size_t i = 0;
          ok = detail::read_variant_name(r, names, i);
          if (ok) index = i;
          continue;
        }
        r.skip_ws();
        const std::size_t from = r.offset();
        ok = r.skip_value();
        if (ok) {
          keep(from);
          ++elements;
        }
      }
      if (ok) r.end_array();
    }
    r.leave();
    r.fix_position();
    if (!ok || r.failed()) return false;
    if (!index) return detail::fail_fixed(r, json::missing_field(Traits::tag));
    rest.push_back(object ? '}' : ']');
    return read_alternative(r, out, *index, rest, object ? std::nullopt : std::optional<std::size_t>(elements));
  }

 private:
  template <std::size_t I = 0>
  static bool read_alternative(json::Reader& r, type& out, std::size_t index, const std::string& text,
                               std::optional<std::size_t> elements) {
    if constexpr (I < sizeof...(Alt)) {
      if (index != I) return read_alternative<I + 1>(r, out, index, text, elements);
      using A = std::variant_alternative_t<I, type>;
      using C = RecordCodec<A>;
      if (elements && *elements > C::size) {
        return detail::fail_fixed(r, json::invalid_length(*elements, C::array_display_name()));
      }
      json::Reader inner(text);
      A alt{};
      if (!C::read(inner, alt)) return detail::fail_fixed(r, inner.take_error());
      out = std::move(alt);
      return true;
    } else {
      return false;
    }
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Kinds by type

template <> struct DefaultCodec<bool> { using type = BoolCodec; };
template <> struct DefaultCodec<std::uint8_t> { using type = U8Codec; };
template <> struct DefaultCodec<std::uint16_t> { using type = U16Codec; };
template <> struct DefaultCodec<std::uint32_t> { using type = U32Codec; };
template <> struct DefaultCodec<std::uint64_t> { using type = U64Codec; };
template <> struct DefaultCodec<std::int32_t> { using type = I32Codec; };
template <> struct DefaultCodec<std::int64_t> { using type = I64Codec; };
template <> struct DefaultCodec<double> { using type = F64Codec; };
template <> struct DefaultCodec<float> { using type = F32Codec; };
template <> struct DefaultCodec<std::string> { using type = StringCodec; };
template <> struct DefaultCodec<std::filesystem::path> { using type = PathCodec; };
template <class T> struct DefaultCodec<std::optional<T>> { using type = OptionalCodec<codec_for<T>>; };
template <class T> struct DefaultCodec<std::vector<T>> { using type = SeqCodec<codec_for<T>>; };
template <class T> struct DefaultCodec<std::map<std::string, T>> { using type = MapCodec<codec_for<T>>; };
template <class A, class B> struct DefaultCodec<std::pair<A, B>> { using type = PairCodec<codec_for<A>, codec_for<B>>; };
template <class T, std::size_t N> struct DefaultCodec<std::array<T, N>> { using type = FixedArrayCodec<codec_for<T>, N>; };
template <IsRecord R> struct DefaultCodec<R> { using type = RecordCodec<R>; };
template <IsUnitEnum E> struct DefaultCodec<E> { using type = UnitEnumCodec<E>; };
template <class... Alt> requires IsDataEnum<std::variant<Alt...>>
struct DefaultCodec<std::variant<Alt...>> { using type = DataEnumCodec<std::variant<Alt...>>; };
template <class... Alt> requires IsTaggedEnum<std::variant<Alt...>>
struct DefaultCodec<std::variant<Alt...>> { using type = TaggedEnumCodec<std::variant<Alt...>>; };

// ---------------------------------------------------------------------------------------------------------------
// The generic operations

// Compact text. A record that holds a path gives Result<std::string> (a path that is not valid UTF-8 cannot be
// written); every other record gives the text itself.
template <class T, class C = codec_for<T>>
auto write(const T& v) {
  std::string out;
  if constexpr (C::may_fail) {
    if (!C::write(out, v)) return Result<std::string>(base::fail(std::string(kInvalidPathText)));
    return Result<std::string>(std::move(out));
  } else {
    C::write(out, v);
    return out;
  }
}

// Compact text as a Result whatever the kind, for callers that treat every record alike.
template <class T, class C = codec_for<T>>
Result<std::string> write_text(const T& v) {
  return Result<std::string>(write<T, C>(v));
}

// The value tree: the same keys and kinds, every object's keys in ascending byte order.
template <class T, class C = codec_for<T>>
json::Value to_value(const T& v) {
  return C::value(v);
}

// Reads the whole text as one T; only whitespace may follow it.
template <class T, class C = codec_for<T>>
std::expected<T, json::ReadError> read_json(std::string_view text) {
  json::Reader r(text);
  T v{};
  if (!C::read(r, v) || !r.end_of_text()) return std::unexpected(r.take_error());
  return v;
}

template <class T, class C = codec_for<T>>
Result<T> read(std::string_view text) {
  auto v = read_json<T, C>(text);
  if (!v) return std::unexpected(v.error().to_error());
  return std::move(*v);
}

// Reads a T from a part of a larger tree (through its compact text).
template <class T, class C = codec_for<T>>
Result<T> from_value(const json::Value& value) {
  return read<T, C>(json::write_compact(value));
}

// The field a key names in the object form of R, if any.
template <IsRecord R>
std::optional<std::size_t> field_index(std::string_view key) {
  return RecordCodec<R>::index_of(key);
}

// The field a key names, or the unknown-field error a strict record gives for it.
template <IsRecord R>
std::expected<std::size_t, json::ReadError> match_field(std::string_view key) {
  if (auto i = RecordCodec<R>::index_of(key)) return *i;
  return std::unexpected(json::unknown_field(key, RecordCodec<R>::keys()));
}

// A wire name of a unit enumeration, or the unknown-variant error.
template <IsUnitEnum E>
std::expected<E, json::ReadError> match_variant(std::string_view name) {
  return enum_from_name<E>(name);
}

// Any JSON value of which only the presence counts: null (or a missing key) is false, any other well-formed
// value is true and is dropped after it was checked. Written back as true or null.
struct PresenceCodec {
  using type = bool;
  static constexpr bool may_fail = false;
  static bool write(std::string& out, bool v) {
    out += v ? "true" : "null";
    return true;
  }
  static json::Value value(bool v) { return v ? json::Value(true) : json::Value(); }
  static bool read(json::Reader& r, bool& out) {
    if (r.skip_ws() == 'n') {
      r.eat();
      out = false;
      return r.parse_ident("ull");
    }
    out = true;
    return r.skip_value();
  }
};

inline constexpr bool kStrict = true;         // an undeclared key is an unknown-field error
inline constexpr bool kSkipsExtraKeys = false;  // an undeclared key is skipped with its value

}  // namespace keldo::records

// Declares a record once: its display name (without "struct "), whether it is strict, and its fields in order.
// Used inside namespace keldo::records, next to the record type.
#define KELDO_RECORD(Type, Name, Strictness, ...)                              \
  template <>                                                                  \
  struct RecordTraits<Type> {                                  \
    static constexpr std::string_view name = Name;                             \
    static constexpr bool strict = Strictness;                                 \
    static const auto& fields() {                                              \
      static const auto f = std::tuple{__VA_ARGS__};                           \
      return f;                                                                \
    }                                                                          \
  }

// A variant of a data enumeration: read and written like a record, named "struct variant Enum::Variant".
#define KELDO_VARIANT(Type, Name, ...)                                         \
  template <>                                                                  \
  struct RecordTraits<Type> {                                  \
    static constexpr std::string_view name = Name;                             \
    static constexpr bool strict = false;                                      \
    static constexpr bool is_variant = true;                                   \
    static const auto& fields() {                                              \
      static const auto f = std::tuple{__VA_ARGS__};                           \
      return f;                                                                \
    }                                                                          \
  }

// A unit enumeration: the wire names in the order of the enumerators.
#define KELDO_UNIT_ENUM(Type, ...)                                             \
  template <>                                                                  \
  struct EnumTraits<Type> {                                    \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// A data enumeration (a std::variant of variant records): the variant names in the order of the alternatives.
#define KELDO_DATA_ENUM(Type, ...)                                             \
  template <>                                                                  \
  struct DataEnumTraits<Type> {                                \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// An internally tagged enumeration (a std::variant of variant records): its display name, the tag key and the
// variant names in the order of the alternatives.
#define KELDO_TAGGED_ENUM(Type, Name, Tag, ...)                                \
  template <>                                                                  \
  struct TaggedEnumTraits<Type> {                                              \
    static constexpr std::string_view name = Name;                             \
    static constexpr std::string_view tag = Tag;                               \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
