/*
 * Drives the command-line parser as plain functions, without starting the program. Words go
 * through split_database_option, which takes off a leading --db pair, and then check_command,
 * which recognises the command and checks its arguments; a refusal comes back as an error whose
 * internal text the tests compare. The other tests cover the selection syntax of remove and the
 * line layout of the guide.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

using namespace keldo::cli;

namespace {

std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

// Runs both stages in the order they depend on: the check has to know whether --db was given,
// since some commands refuse it. Returns the internal text of the stage that refused, or an empty
// string when the command is accepted.
std::string refusal(std::vector<std::string> args) {
  auto split = split_database_option(std::move(args));
  if (!split) return split.error().internal;
  auto checked = check_command(split->words, split->explicit_database.has_value());
  return checked ? "" : checked.error().internal;
}

}  // namespace

TEST(CommandTable, RefusalTexts) {
  const std::string protected_suffix = " uses the protected Kel-Do user storage; --db is not accepted";
  // The order of the checks shows in the texts. refresh with --db but no URL fails on its argument
  // count, not on the protected storage. Only a leading --db is split off, so a second one is read
  // as the command name and is unknown. An alias is reported under its main name: anilist-consent
  // with --db names metadata-consent.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {words({}), ""},
      {words({"help", "extra", "words"}), ""},
      {words({"--db", "x.sqlite3", "help"}), ""},
      {words({"--db"}), "--db requires path and command"},
      {words({"--db", "x.sqlite3"}), "--db requires path and command"},
      {words({"list", "--db", "x"}), "Wrong argument count; use --help"},
      {words({"LIST"}), "Unknown command; use --help"},
      {words({"--db", "x", "--db", "y", "list"}), "Unknown command; use --help"},
      {words({"frobnicate"}), "Unknown command; use --help"},
      {words({"exit", "now"}), "Wrong argument count; use --help"},
      {words({"--db", "x", "refresh", "URL"}), "refresh" + protected_suffix},
      {words({"--db", "x", "refresh"}), "Wrong argument count; use --help"},
      {words({"--db", "x", "refresh-all"}), "refresh-all" + protected_suffix},
      {words({"--db", "x", "anilist-consent", "on"}), "metadata-consent" + protected_suffix},
      {words({"--db", "x", "anilist-search", "u", "q"}), "anilist-search" + protected_suffix},
      {words({"--db", "x", "anilist-associate", "u", "1"}), "anilist-associate" + protected_suffix},
      {words({"--db", "x", "myanimelist-complete", "u"}), "myanimelist-complete" + protected_suffix},
      {words({"--db", "x", "anilist-complete", "u"}), "anilist-complete" + protected_suffix},
      {words({"refresh-all", "x"}), "refresh-all does not accept arguments"},
      {words({"metadata-consent", "ON"}), "metadata-consent expects on or off"},
      {words({"anilist-consent", "off"}), ""},
      {words({"anilist-associate", "u", "0"}), "AniList ID non valido"},
      {words({"anilist-associate", "u", "-3"}), "AniList ID non valido"},
      {words({"anilist-associate", "u", "abc"}), "AniList ID non valido"},
      {words({"anilist-associate", "u", "99999999999999999999"}), "AniList ID non valido"},
      {words({"anilist-associate", "u", "+7"}), ""},
      {words({"settings", "a"}), "settings expects KEY VALUE or no arguments"},
      {words({"settings", "a", "b"}), ""},
      {words({"download", "a", "b", "c"}), "download accepts [source], or --diagnostic SOURCE --episode NUMBER"},
      {words({"download", "--diagnostic", "s", "--episode"}),
       "download accepts [source], or --diagnostic SOURCE --episode NUMBER"},
      {words({"download", "a", "b"}), "Wrong argument count; use --help"},
      {words({"download", "--request-id", "id", "src"}), ""},
      {words({"download", "--diagnostic", "s", "--episode", "1"}), ""},
      {words({"providers", "a", "b"}), "providers accepts at most one URL"},
      {words({"update"}), "update expects status, check, download, install --confirm, or restore --confirm"},
      {words({"update", "install"}), "update expects status, check, download, install --confirm, or restore --confirm"},
      {words({"update", "install", "--confirm", "extra"}),
       "update expects status, check, download, install --confirm, or restore --confirm"},
      {words({"update", "restore", "--confirm"}), ""},
      {words({"library-import", "f", "db"}), "Wrong argument count; use --help"},
  };
  for (const auto& [args, expected] : cases) {
    std::string joined;
    for (auto& a : args) joined += a + " ";
    // The joined words identify the failing row, because the loop goes on after a mismatch.
    EXPECT_EQ(refusal(args), expected) << joined;
  }
}

TEST(CommandTable, ExtractsValues) {
  auto c = check_command(words({"download", "--diagnostic", "src", "--episode", "7"}), false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->download.source, "src");
  EXPECT_EQ(c->download.episode, "7");
  EXPECT_FALSE(c->download.request_id);
  auto u = check_command(words({"update", "restore", "--confirm"}), false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->update_action, UpdateAction::restore);
  auto a = check_command(words({"anilist-associate", "u", "42"}), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->anilist_id, 42);
}

TEST(RemoveSelection, PiecesRangesAndErrors) {
  struct Case {
    const char* selection;
    std::set<std::uint64_t> indices;
    std::vector<std::string> errors;
  };
  // Numbers count from 1 and the list is taken to hold 3 entries, so 0 and 4 are refused. Comma
  // pieces are judged one by one: in "0,1" the 0 is reported and 1 is still selected. Spaces are
  // accepted around a range dash but not before a lone number, so "1, 2" reports the piece with
  // its space. Overlaps such as "2,1-3" merge in the set.
  const Case cases[] = {
      {"0,1", {1}, {"Selezione non valida: 0"}},
      {"3-1", {}, {"Selezione non valida: 3-1"}},
      {"1-", {}, {"Selezione non valida: 1-"}},
      {"x", {}, {"Selezione non valida: x"}},
      {"4", {}, {"Selezione non valida: 4"}},
      {"1, 2", {1}, {"Selezione non valida:  2"}},
      {"1 - 2", {1, 2}, {}},
      {"2,1-3", {1, 2, 3}, {}},
      {"+2", {2}, {}},
      {"1,,2", {1, 2}, {"Selezione non valida: "}},
      {"-", {}, {"Selezione non valida: -"}},
  };
  for (const auto& c : cases) {
    auto s = parse_remove_selection(c.selection, 3);
    EXPECT_EQ(s.indices, c.indices) << c.selection;
    EXPECT_EQ(s.errors, c.errors) << c.selection;
  }
}

TEST(Guide, ThirtyFiveLinesThenFourPlusLines) {
  const std::string& g = guide_text();
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop stops after the last line feed and the remainder is added separately, so 38 line
  // feeds give 39 lines.
  for (size_t lf; (lf = g.find('\n', start)) != std::string::npos; start = lf + 1) lines.push_back(g.substr(start, lf - start));
  lines.push_back(g.substr(start));
  ASSERT_EQ(lines.size(), 39u);
  EXPECT_EQ(lines[0], "Kel-Do CLI — libreria locale offline");
  EXPECT_EQ(lines[17], "settings [KEY VALUE]     Leggi/modifica percorso e limiti download");
  for (size_t i = 35; i < 39; ++i) EXPECT_EQ(lines[i][0], '+');
  // The guide has no final line feed; the program adds one when it prints it.
  EXPECT_NE(g.back(), '\n');
}
