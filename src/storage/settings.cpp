/*
 * Reads and writes the text rows of the settings table, and builds integer counters on top of
 * them. The `CacheDatabase` forms only pass their connection on. A counter step reads the row,
 * parses it strictly, adds one and writes it back, and any failure on the way is returned before
 * the write.
 */
#include "storage/settings.hpp"

#include <string>

#include "storage/database.hpp"
#include "storage/read_picture.hpp"

namespace keldo::storage {

Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key) {
  // For a key the picture covers, its answer is final: a key it lacks counts as a missing row, a
  // read error it holds is returned, and the table is not queried.
  if (const ReadPicture* picture = connection.read_picture(); picture && ReadPicture::covers_setting(key)) {
    const auto found = picture->settings.find(key);
    if (found == picture->settings.end()) return std::optional<std::string>{};
    if (!found->second) return std::unexpected(found->second.error());
    return std::optional<std::string>{*found->second};
  }
  auto stmt = connection.prepare("SELECT value FROM settings WHERE key=?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  // The TEXT column turns a stored number into text but keeps a blob as a blob, which is an error
  // here.
  auto text = stmt->column_text_strict(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

Result<void> put_setting(Connection& connection, std::string_view key, std::string_view value) {
  auto done = connection.execute("INSERT OR REPLACE INTO settings (key,value) VALUES (?,?)", key, value);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> delete_setting(Connection& connection, std::string_view key) {
  auto done = connection.execute("DELETE FROM settings WHERE key=?", key);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<std::string>> get_setting(CacheDatabase& database, std::string_view key) {
  return get_setting(database.connection(), key);
}
Result<void> put_setting(CacheDatabase& database, std::string_view key, std::string_view value) {
  return put_setting(database.connection(), key, value);
}
Result<void> delete_setting(CacheDatabase& database, std::string_view key) {
  return delete_setting(database.connection(), key);
}

// Takes one optional sign and then digits only: "+5" gives 5 and "007" gives 7, while a space or a
// lone "-" fails.
Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  bool negative = false;
  std::size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
    if (text.size() == 1) return base::fail("invalid digit found in string");
  }
  // Accumulate towards the sign so that the smallest value parses without overflow.
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Tested before multiplying, because signed overflow is undefined. With value
      // -922337203685477580, digit 8 passes and gives INT64_MIN; for digit 9 the bound is
      // -922337203685477579, so it fails.
      if (value < (INT64_MIN + digit) / 10) return base::fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (INT64_MAX - digit) / 10) return base::fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

Result<std::int64_t> next_counter_value(std::int64_t current, std::string_view exhausted_text) {
  // Tested before adding, so an exhausted counter fails instead of moving on.
  if (current == kCounterMax) return base::fail(std::string(exhausted_text));
  return current + 1;
}

// Reading and writing are separate statements, so the caller needs a write transaction around them
// to keep two connections from getting the same number. A stored "41" becomes "42" and 42 is
// returned; a missing row gives 1 unless `missing` asks for an error.
Result<std::int64_t> advance_setting_counter(Connection& connection, std::string_view key,
                                             std::string_view exhausted_text, MissingCounter missing) {
  auto stored = get_setting(connection, key);
  if (!stored) return std::unexpected(stored.error());
  std::int64_t current = 0;
  if (!*stored) {
    if (missing == MissingCounter::error) return base::fail(kNoRowsText);
  } else {
    auto parsed = parse_i64(**stored);
    if (!parsed) return std::unexpected(parsed.error());
    current = *parsed;
  }
  auto next = next_counter_value(current, exhausted_text);
  if (!next) return next;
  if (auto put = put_setting(connection, key, std::to_string(*next)); !put) return std::unexpected(put.error());
  return next;
}

}  // namespace keldo::storage
