// The front end packed into kel-do-desktop: every row is its file, byte for byte, and every page's digests are
// those of its inline scripts as they stand in ui/.
#include <gtest/gtest.h>

#include <set>

#include "desktop/embedded_ui.hpp"
#include "platform/files.hpp"
#include "shell/assets.hpp"

using namespace keldo;

// The check runs both ways: the loop proves that a row decodes to the file of the same path, and
// comparing the two sets at the end proves that no file of the folder lacks a row.
TEST(PackedFrontEnd, EveryFileOfTheFolderIsARowThatDecodesToIt) {
  const std::filesystem::path ui = KELDO_UI_DIR;
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui))
    if (entry.is_regular_file()) files.insert("/" + std::filesystem::relative(entry.path(), ui).generic_string());
  const auto& table = desktop::embedded_ui();
  std::set<std::string> rows;
  for (const auto& row : table.assets) {
    rows.insert(std::string(row.path));
    auto bytes = shell::decompress_asset(row);
    ASSERT_TRUE(bytes) << row.path;
    // Row paths begin with a slash, and joining a path that starts at the root would discard ui,
    // so the slash is cut: "/index.html" is read from ui / "index.html".
    EXPECT_EQ(*bytes, *platform::read_file(ui / std::string(row.path).substr(1))) << row.path;
  }
  EXPECT_EQ(rows, files);
  EXPECT_TRUE(rows.contains("/index.html"));
  EXPECT_TRUE(rows.contains("/player-fullscreen.html"));
}

TEST(PackedFrontEnd, PageDigestsMatchTheScriptsAsWritten) {
  const std::filesystem::path ui = KELDO_UI_DIR;
  const auto& table = desktop::embedded_ui();
  for (const auto& page : table.pages) {
    auto html = platform::read_file(ui / std::string(page.page).substr(1));
    ASSERT_TRUE(html);
    auto digests = shell::inline_script_digests(*html);
    // This has to stop the test, since the loop below indexes page.digests by the size of the
    // other list.
    ASSERT_EQ(digests.size(), page.digests.size()) << page.page;
    for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_EQ(digests[i], page.digests[i]) << page.page;
  }
  // With an empty page table the loop above would pass without comparing anything.
  EXPECT_FALSE(shell::page_script_digests(table, "/index.html").empty());
}
