/*
 * Tests the step that carries a start-at-login entry over to a new installation folder, or removes
 * it. Each case gives reconcile_autostart a MemoryRunValueStore and two callables, one for the
 * recorded old folder and one for the helper's own path, then checks both the result and what the
 * store holds afterwards. The store's hooks play another writer: one acts before the compare
 * inside the replace, the other right after the write. The last test covers the command line that
 * picks between moving and removing.
 */
#include "autostart/reconcile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "autostart/autostart_command.hpp"
#include "autostart/memory_store.hpp"

using namespace keldo::autostart;
using keldo::base::Result;
using keldo::test::MemoryRunValueStore;
namespace fs = std::filesystem;

namespace {

// The current program is found from this path by leaving the maintenance folder:
// /srv/new/maintenance/kel-do-update-helper leads to /srv/new/kel-do-desktop, the program named in
// kCurrent.
const std::string kHelper = "/srv/new/maintenance/kel-do-update-helper";
const std::string kPrevious = autostart_entry_text("/srv/old/kel-do-desktop");
const std::string kCurrent = autostart_entry_text("/srv/new/kel-do-desktop");

// A recorded folder, even an empty one, differs from RunValue(), which means nothing was recorded
// and ends the step with false.
Result<RunValue> install_dir(std::string text) { return RunValue(std::move(text)); }

TEST(AutostartReconcile, DecisionTable) {
  using Outcome = std::variant<bool, std::string>;
  struct Case {
    const char* name;
    Result<RunValue> recorded;
    Result<fs::path> helper;
    RunValue stored;
    // True is the gui profile, which moves the entry; false is cli, which removes it.
    bool keep;
    // A bool is the success value, telling whether the step changed the entry; a string is the
    // expected error text.
    Outcome outcome;
    RunValue after;
    bool entry_read;
  };
  const auto unreadable = std::unexpected(keldo::base::text_error("Valore registro non leggibile"));
  // This error carries no user text, so text() has to fall back to the internal one.
  const auto no_path = std::unexpected(keldo::base::Error{"Could not read the path of /proc/self/exe", std::nullopt});
  // The new installation so deep that its command passes 260 units.
  const std::string deep = "/srv/" + std::string(230, 'n');
  // The new program's path is 235 + 15 = 250 characters, still within 260; the quotes and the
  // switch around it carry the command past the limit.
  const std::string deep_helper = deep + "/maintenance/kel-do-update-helper";
  // One letter differs from kPrevious, which is enough to make it another program's entry.
  const std::string other_case = autostart_entry_text("/srv/Old/kel-do-desktop");
  const std::string no_switch =
      "[Desktop Entry]\nType=Application\nName=Kel-Do\nExec=\"/srv/old/kel-do-desktop\"\nTerminal=false\n";
  // Bad folders and paths are refused before the entry is read, hence entry_read is false there.
  // The length is judged after the read, and only if a new command is to be written: with
  // deep_helper, gui fails and leaves kPrevious, while cli needs no command and removes it. A gui
  // run on the same installation still gives true, though the text stays equal to kCurrent.
  const Case cases[] = {
      {"nothing recorded", RunValue(), kHelper, kPrevious, true, false, kPrevious, false},
      {"recorded folder unreadable", unreadable, kHelper, kPrevious, true, std::string("Valore registro non leggibile"),
       kPrevious, false},
      {"own path unavailable", install_dir("/srv/old"), no_path, kPrevious, true,
       std::string("Could not read the path of /proc/self/exe"), kPrevious, false},
      {"helper in the root", install_dir("/srv/old"), fs::path("/kel-do-update-helper"), kPrevious, true,
       std::string("Percorso manutenzione non valido"), kPrevious, false},
      {"current path not UTF-8", install_dir("/srv/old"), fs::path("/srv/n\xFF/maintenance/kel-do-update-helper"),
       kPrevious, true, std::string("Percorso corrente non valido"), kPrevious, false},
      {"empty recorded folder, no entry", install_dir(""), kHelper, RunValue(), true,
       std::string("Percorso eseguibile non valido"), RunValue(), false},
      {"no entry", install_dir("/srv/old"), kHelper, RunValue(), true, false, RunValue(), true},
      {"another program's entry", install_dir("/srv/old"), kHelper, kCurrent + "Hidden=true\n", false, false,
       kCurrent + "Hidden=true\n", true},
      {"old program in other letter case", install_dir("/srv/old"), kHelper, other_case, false, false, other_case,
       true},
      {"old program without the switch", install_dir("/srv/old"), kHelper, no_switch, false, false, no_switch, true},
      {"gui moves the entry", install_dir("/srv/old"), kHelper, kPrevious, true, true, kCurrent, true},
      {"cli removes the entry", install_dir("/srv/old"), kHelper, kPrevious, false, true, RunValue(), true},
      {"recorded folder ending in a slash", install_dir("/srv/old/"), kHelper, kPrevious, true, true, kCurrent, true},
      {"gui, new command too long", install_dir("/srv/old"), fs::path(deep_helper), kPrevious, true,
       std::string("Comando avvio all'accesso troppo lungo"), kPrevious, true},
      {"cli, new command too long", install_dir("/srv/old"), fs::path(deep_helper), kPrevious, false, true,
       RunValue(), true},
      {"gui, same installation", install_dir("/srv/new"), kHelper, kCurrent, true, true, kCurrent, true},
      {"cli, same installation", install_dir("/srv/new"), kHelper, kCurrent, false, true, RunValue(), true},
      {"installation in the root", install_dir("/srv/old"), fs::path("/maintenance/kel-do-update-helper"), kPrevious,
       true, true, autostart_entry_text("/kel-do-desktop"), true},
  };
  for (const auto& c : cases) {
    MemoryRunValueStore store;
    store.value = c.stored;
    auto result = reconcile_autostart(
        ReconcileSources{store, [&] { return c.recorded; }, [&] { return c.helper; }}, c.keep);
    if (const auto* changed = std::get_if<bool>(&c.outcome)) {
      // The message is evaluated only if the assertion fails, so error() is not called on a
      // success.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, *changed) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), std::get<std::string>(c.outcome)) << c.name;
    }
    // Checked for failing rows too: a refused step must leave the entry as it was.
    EXPECT_EQ(store.value, c.after) << c.name;
    // Compared as yes or no, because a confirmed change reads the entry again after writing.
    EXPECT_EQ(store.reads > 0, c.entry_read) << c.name;
  }
}

// The hook empties the entry inside write_run_entry, after the step has read kPrevious. The
// compare then fails and nothing is written.
TEST(AutostartReconcile, EntryChangedBeforeTheLockedReadIsLeftAlone) {
  for (const bool keep : {true, false}) {
    MemoryRunValueStore store;
    store.value = kPrevious;
    // The desktop program's switch turned the old entry off meanwhile.
    store.before_locked_read = [](RunValue& value) { value.reset(); };
    auto result = reconcile_autostart(
        ReconcileSources{store, [] { return install_dir("/srv/old"); }, [] { return Result<fs::path>(kHelper); }},
        keep);
    // A lost race is an error, unlike the plain false for an entry that is not ours.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Voce avvio cambiata durante aggiornamento");
    EXPECT_EQ(store.value, std::nullopt);
    EXPECT_EQ(store.writes, 0);
  }
}

// The write itself succeeds, but the hook puts kPrevious back at once, so the confirming read does
// not find kCurrent.
TEST(AutostartReconcile, ChangeThatDoesNotReadBackFailsAndStays) {
  MemoryRunValueStore store;
  store.value = kPrevious;
  store.after_write = [](RunValue& value) { value = kPrevious; };
  auto result = reconcile_autostart(
      ReconcileSources{store, [] { return install_dir("/srv/old"); }, [] { return Result<fs::path>(kHelper); }}, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Raccordo avvio non confermato");
  // One write means the step neither retries nor undoes its change after the failed confirmation.
  EXPECT_EQ(store.writes, 1);
}

TEST(AutostartReconcile, ProfileWords) {
  struct Case {
    std::vector<const char*> argv;
    std::variant<bool, std::string> outcome;
  };
  const Case cases[] = {
      {{"helper", "--reconcile-autostart", "gui"}, true},
      {{"helper", "--reconcile-autostart", "cli"}, false},
      {{"helper", "--reconcile-autostart", "GUI"}, std::string("Profilo non valido")},
      {{"helper", "--reconcile-autostart", "both"}, std::string("Profilo non valido")},
      {{"helper", "--reconcile-autostart"}, std::string("Profilo non valido")},
      {{"helper", "--reconcile-autostart", "gui", "extra"}, std::string("Profilo non valido")},
  };
  for (const auto& c : cases) {
    // The vector has no null pointer after its last word, so the count alone bounds what may be
    // read.
    auto keep = parse_reconcile_profile(static_cast<int>(c.argv.size()), c.argv.data());
    if (const auto* word = std::get_if<bool>(&c.outcome)) {
      ASSERT_TRUE(keep.has_value());
      EXPECT_EQ(*keep, *word);
    } else {
      ASSERT_FALSE(keep.has_value());
      EXPECT_EQ(keep.error().text(), std::get<std::string>(c.outcome));
    }
  }
  // Anything but the exact option is not this step's business.
  for (const std::vector<const char*>& argv : {std::vector<const char*>{"helper"},
                                              {"helper", "--reconcile-autostart=gui"},
                                              {"helper", "--RECONCILE-AUTOSTART", "gui"},
                                              {"helper", "status"}}) {
    // An empty result means the option was not given, so the caller can go on with other
    // arguments.
    EXPECT_FALSE(reconcile_autostart_option(static_cast<int>(argv.size()), argv.data()).has_value()) << argv.back();
  }
  const char* bad[] = {"helper", "--reconcile-autostart", "Gui"};
  // Here the option matches and only its word is refused, which gives 1 instead of an empty
  // result.
  EXPECT_EQ(reconcile_autostart_option(3, bad), 1);
}

}  // namespace
