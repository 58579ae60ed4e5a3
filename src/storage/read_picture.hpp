// Rows of the library read ahead with a few set-based queries, for a read that would otherwise look up the same
// handful of rows for every source of a large library, one statement each.
//
// A `ReadPicture` holds every settings row except the player's resume points (one row per episode played, which
// their own batched reader takes), and every series row with its episodes. While a `PictureScope` has it
// installed on a connection, `get_setting` and `read_series` on that connection answer from it, with the very
// values and errors their one-row queries give; a settings key outside the picture still goes to the database.
//
// The picture is what one read transaction saw: take it and use it inside the same transaction, and write
// nothing on that connection while it is installed (the picture would not see the write). It belongs to the
// thread that took it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/series_rows.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

struct ReadPicture {
  // Settings key → its text, or the error reading that row as text gives.
  std::map<std::string, Result<std::string>, std::less<>> settings;
  // Series address → its row as `read_series` gives it (none for a series without episodes).
  std::map<std::string, std::optional<AnimeMetadata>, std::less<>> series;

  // True for a key the picture holds the answer for (present or absent).
  static bool covers_setting(std::string_view key);
};

// Three queries: the settings rows, the series rows, every episode.
Result<ReadPicture> take_read_picture(Connection& connection);

// Installs a picture on a connection for its own lifetime; the one installed before comes back after it.
class PictureScope {
 public:
  PictureScope(Connection& connection, const ReadPicture& picture)
      : connection_(connection), previous_(std::exchange(connection.picture_, &picture)) {}
  ~PictureScope() { connection_.picture_ = previous_; }
  PictureScope(const PictureScope&) = delete;
  PictureScope& operator=(const PictureScope&) = delete;

 private:
  Connection& connection_;
  const ReadPicture* previous_;
};

}  // namespace keldo::storage
