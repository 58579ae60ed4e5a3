// JSON: the one value model, reader and writer of the whole system.
//
// Stored records, reports, protocol lines and outside answers all go through this file. The writer's bytes are
// fixed (stored hashes are computed over them): compact output has no blank anywhere, strings escape only the
// double quote, the backslash and the control characters, and numbers follow one float layout (shortest text that
// reads back to the same double, plain notation for magnitudes in [1e-5, 1e16) with ".0" kept on integral values,
// exponent notation with an explicit sign outside, null for NaN and infinities).
//
// The reader is a cursor over the text (`Reader`) that the record layer drives field by field, so that its error
// texts and positions come from the place where reading stopped: "... at line L column C", lines and columns
// counted from 1, the column in bytes. `parse` builds a `Value` tree with the same cursor. Objects and arrays nest
// at most `kMaxDepth` levels.
//
// Objects keep their members in insertion order; a key read twice keeps its first place and takes the later value.
// `Object::sort_keys` (or `WriteOptions::sort_keys`) gives the ascending byte order of keys used by value trees.
// Nothing here is thread-aware: values are plain data, a Reader belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace keldo::base::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's value, inserted as null at the end when the key is new.
  Value& operator[](std::string_view key);
  // Replaces the value in place when the key exists, else appends.
  void set(std::string key, Value value);
  // Appends without looking for the key (the caller knows it is new).
  void push_back(std::string key, Value value);
  bool erase(std::string_view key);
  // Members in ascending byte order of their keys (this object only).
  void sort_keys();

  // Defined below, once Value is complete.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v);
  Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Type type() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return is_integer() || is_double(); }
  // Integers as written without fraction or exponent (negative ones are i64, the others u64).
  bool is_integer() const { return is_i64_stored() || is_u64_stored(); }
  bool is_double() const { return std::holds_alternative<double>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Typed views: empty when the value is of another type (or, for integers, out of the target's range).
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number as a double.
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // A member of an object value; null when this is no object or the key is absent.
  const Value* find(std::string_view key) const;
  // Turns a null value into an empty object first; the member is inserted as null when new.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  bool is_i64_stored() const { return std::holds_alternative<std::int64_t>(data_); }
  bool is_u64_stored() const { return std::holds_alternative<std::uint64_t>(data_); }

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;

  friend void write_value(std::string& out, const Value& v, bool sort_keys, int indent, int depth);
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// ---------------------------------------------------------------------------------------------------------------
// Writing

struct WriteOptions {
  // Write every object's members in ascending byte order of their keys, whatever order the object holds.
  bool sort_keys = false;
};

std::string write_compact(const Value& value, WriteOptions options = {});
// Two-space indentation, "key": value, empty containers as [] and {}, no line end after the last bracket.
std::string write_pretty(const Value& value, WriteOptions options = {});
void append_compact(std::string& out, const Value& value, WriteOptions options = {});

// The pieces, for writers that stream a record without building a tree.
void append_string(std::string& out, std::string_view text);
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);
inline void append_int(std::string& out, std::int64_t v) { out += std::to_string(v); }
inline void append_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// The number text alone (NaN and infinities give "null").
std::string format_double(double value);
std::string format_float(float value);

bool is_valid_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------------------------------------------
// Reading

inline constexpr int kMaxDepth = 128;

// One reading error. `line` 0 means the position is not known (yet); the record layer fixes the position of an
// error raised by a field check at the end of the enclosing value.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // The message, with " at line L column C" when the position is known.
  std::string text() const;
  base::Error to_error() const { return base::Error{text(), std::nullopt}; }
};

// A number as the text wrote it: non-negative integers as u64, negative integers as i64, everything with a
// fraction or an exponent (and integers beyond the 64-bit ranges, and "-0") as a double.
struct Number {
  enum class Kind { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

// Describes what was found for "invalid type" and "invalid value" errors: `integer `5``, `string "x"`, ...
std::string unexpected_bool(bool b);
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_signed(std::int64_t v);
std::string unexpected_float(double v);
std::string unexpected_string(std::string_view s);
std::string unexpected_number(const Number& n);

// The forms of the errors that checks above the syntax raise (all without position).
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t count, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
ReadError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

// A cursor over one JSON text. Operations return false after recording the first error; later errors are
// dropped, so a caller may keep tidying up (closing a container) after a failure without hiding the cause.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte without consuming it.
  std::optional<char> skip_ws();
  std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
  }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  bool failed() const { return error_.has_value(); }
  const std::optional<ReadError>& error() const { return error_; }
  ReadError take_error();
  // Records `e` unless an error is already recorded; always returns false.
  bool fail(ReadError e);
  // Error at the last consumed byte, and at the next byte.
  bool fail_here(std::string message);
  bool fail_peek(std::string message);
  // Gives a recorded error without position the position of the last consumed byte.
  void fix_position();

  // Enter and leave one array or object level; entering past kMaxDepth fails with "recursion limit exceeded".
  bool enter();
  void leave() { --depth_; }

  // After '"' was consumed: the string's content up to its closing quote.
  bool parse_string(std::string& out);
  // After the first letter was consumed: the rest of "null", "true" or "false".
  bool parse_ident(std::string_view rest);
  // At '-' or a digit (not consumed).
  bool parse_number(Number& out);
  // Whatever value comes next, checked for well-formedness and dropped. A skipped value is scanned, not read:
  // its numbers are not converted (so no magnitude is out of range), its \u escapes are not paired, and its
  // punctuation errors are those of a scan ("expected value" after a comma that closes a list, "key must be a
  // string" after one that closes an object).
  bool skip_value();
  // Whatever value comes next, as a tree (a key read twice keeps the later value).
  bool parse_value(Value& out);
  // The "invalid type" error for the value that starts at the next byte, named by `expected`; the value's
  // scalar is consumed as the description needs it. Always returns false.
  bool fail_invalid_type(std::string_view expected);

  // Object and array punctuation, in the forms the error texts need.
  // After '{' (or after a member): the next key, false with `at_end` when the object closes.
  bool next_key(bool& first, std::string& key, bool& at_end);
  bool object_colon();
  // After '[' (or after an element): whether another element follows.
  bool has_next_element(bool& first, bool& more);
  // The closing '}' or ']' (consumed when present); its failure is recorded only when nothing failed before.
  bool end_object();
  bool end_array();
  // After the top-level value: only whitespace may follow.
  bool end_of_text();

 private:
  struct Pos { std::size_t line, column; };
  Pos position_of(std::size_t index) const;
  bool parse_integer(bool positive, Number& out);
  bool parse_fraction_or_exponent(bool positive, std::size_t start, Number& out);
  bool parse_hex4(std::uint16_t& out);
  bool skip_string();
  bool skip_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<ReadError> error_;
};

// Reads one whole JSON text into a tree.
std::expected<Value, ReadError> parse_value(std::string_view text);
// The same, with the error turned into a base::Error whose internal text is the reading error's text.
Result<Value> parse(std::string_view text);

}  // namespace keldo::base::json
