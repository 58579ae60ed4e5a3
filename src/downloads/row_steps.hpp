// Small steps the ledger's statements share: handing an error on, refusing with a fixed Italian text, the
// three shapes of a guarded statement's answer (an EXISTS, a count, the ids of a column), and the checks of the
// values the ledger stores (a digest's text, a count SQLite can hold).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads::rows {

using base::pass;

inline std::unexpected<base::Error> refuse(const char* text) { return std::unexpected(base::text_error(text)); }

// The largest count an INTEGER column holds.
inline constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A SHA-256 digest as the ledger stores it: 64 lower-case hexadecimal digits.
inline bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first column of the first row read as a truth value or a count (no row: false, 0).
template <class... Args>
base::Result<bool> holds(storage::Connection& connection, std::string_view sql, const Args&... args) {
  auto v = connection.query_int64(sql, args...);
  if (!v) return pass(v);
  return v->value_or(0) != 0;
}
template <class... Args>
base::Result<std::int64_t> count(storage::Connection& connection, std::string_view sql, const Args&... args) {
  auto v = connection.query_int64(sql, args...);
  if (!v) return pass(v);
  return v->value_or(0);
}

// Whether the statement changed exactly one row.
template <class... Args>
base::Result<bool> changed_one(storage::Connection& connection, std::string_view sql, const Args&... args) {
  auto n = connection.execute(sql, args...);
  if (!n) return pass(n);
  return *n == 1;
}

// The first column of every row, as integers.
template <class... Args>
base::Result<std::vector<std::int64_t>> ids(storage::Connection& connection, std::string_view sql,
                                            const Args&... args) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(args...); !b) return pass(b);
  std::vector<std::int64_t> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) return out;
    out.push_back(stmt->column_int64(0));
  }
}

}  // namespace keldo::downloads::rows
