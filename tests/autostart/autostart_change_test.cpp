/*
 * Checks how a stored autostart entry is classified and what switching it on or off does to it,
 * using an in-memory store instead of a real file. Two tables cover the states and both
 * directions, comparing the result, the value left behind and the number of writes. Two further
 * tests use the store's hooks to alter the entry in the middle of a change, once ahead of the
 * write and once after it.
 */
#include "autostart/autostart_change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "autostart/autostart_command.hpp"
#include "autostart/memory_store.hpp"

using namespace keldo::autostart;
using keldo::test::MemoryRunValueStore;

namespace {

// These strings are built from one another at start-up in the order of their definitions, so kPath
// and kLongPath must stay above the entries made from them.
const std::string kPath = "/opt/Kel-Do/kel-do-desktop";
// 243 units of path: a 261-unit command.
const std::string kLongPath = "/opt/" + std::string(238, 'k');
const std::string kOurs = autostart_entry_text(kPath);
// One unit over the 260 that the command tests accept. The text is still built, which gives the
// tables an entry that matches its path exactly and yet is too long.
const std::string kOursTooLong = autostart_entry_text(kLongPath);
// Starts with the whole expected text, so a comparison of the beginning alone would wrongly take
// it for ours.
const std::string kHidden = kOurs + "Hidden=true\n";
// kPath has no blanks, so this names the same program and switch as kOurs; it still counts as
// foreign because the text differs.
const std::string kUnquoted = "[Desktop Entry]\nType=Application\nName=Kel-Do\nExec=" + kPath +
                              " --start-in-tray\nTerminal=false\n";
const std::string kWithoutSwitch =
    "[Desktop Entry]\nType=Application\nName=Kel-Do\nExec=\"" + kPath + "\"\nTerminal=false\n";

TEST(AutostartClassification, EntryAgainstTheExpectedCommand) {
  struct Case {
    const char* name;
    // nullopt means there is no entry and gives off; an empty string is an entry that exists
    // without content and gives foreign.
    RunValue stored;
    std::string path;
    bool read_fails;
    AutostartStatus status;
  };
  // The over-limit row passes kLongPath, so its text does match and the length alone decides. The
  // last two rows store a correct entry and still expect unknown: a failed read or a relative
  // program path leaves nothing to compare.
  const Case cases[] = {
      {"ours", kOurs, kPath, false, AutostartStatus::on},
      {"absent", std::nullopt, kPath, false, AutostartStatus::off},
      {"ours but over the limit", kOursTooLong, kLongPath, false, AutostartStatus::unsupported},
      {"hand edited", kHidden, kPath, false, AutostartStatus::foreign},
      {"other quoting", kUnquoted, kPath, false, AutostartStatus::foreign},
      {"without the switch", kWithoutSwitch, kPath, false, AutostartStatus::foreign},
      {"another installation", autostart_entry_text("/srv/Kel-Do/kel-do-desktop"), kPath, false,
       AutostartStatus::foreign},
      {"empty file", std::string(), kPath, false, AutostartStatus::foreign},
      {"unreadable", kOurs, kPath, true, AutostartStatus::unknown},
      {"program path unusable", kOurs, "kel-do-desktop", false, AutostartStatus::unknown},
  };
  for (const auto& c : cases) {
    MemoryRunValueStore store;
    store.value = c.stored;
    if (c.read_fails) store.read_failure = keldo::base::text_error("Valore registro non leggibile");
    EXPECT_EQ(classify_run_value(store, c.path), c.status) << c.name;
  }
  EXPECT_EQ(autostart_status_text(AutostartStatus::on), "on");
  EXPECT_EQ(autostart_status_text(AutostartStatus::off), "off");
  EXPECT_EQ(autostart_status_text(AutostartStatus::unsupported), "unsupported");
  EXPECT_EQ(autostart_status_text(AutostartStatus::foreign), "foreign");
  EXPECT_EQ(autostart_status_text(AutostartStatus::unknown), "unknown");
}

TEST(AutostartChange, EachStateAndDirection) {
  using Outcome = std::variant<AutostartStatus, std::string>;
  struct Case {
    const char* name;
    RunValue stored;
    std::string path;
    bool enable;
    // A status means the change must succeed and report it; a string means it must fail with
    // exactly this text.
    Outcome outcome;
    RunValue after;
    // Removing the entry counts as a write too, as the "on, disable" row shows; a request for the
    // state already in place must cost none.
    int writes;
  };
  const std::string external = "Avvio all'accesso modificato esternamente: nessuna modifica eseguita";
  // An entry over the limit can be removed but not enabled, whether it is already stored or
  // absent. Foreign and unknown entries are refused in both directions and stay as they were.
  const Case cases[] = {
      {"off, enable", std::nullopt, kPath, true, AutostartStatus::on, kOurs, 1},
      {"off, disable", std::nullopt, kPath, false, AutostartStatus::off, std::nullopt, 0},
      {"on, enable", kOurs, kPath, true, AutostartStatus::on, kOurs, 0},
      {"on, disable", kOurs, kPath, false, AutostartStatus::off, std::nullopt, 1},
      {"unsupported, enable", kOursTooLong, kLongPath, true, std::string("Comando avvio all'accesso troppo lungo"),
       kOursTooLong, 0},
      {"unsupported, disable", kOursTooLong, kLongPath, false, AutostartStatus::off, std::nullopt, 1},
      {"off, enable over the limit", std::nullopt, kLongPath, true,
       std::string("Comando avvio all'accesso troppo lungo"), std::nullopt, 0},
      {"foreign, enable", kHidden, kPath, true, external, kHidden, 0},
      {"foreign, disable", kWithoutSwitch, kPath, false, external, kWithoutSwitch, 0},
      {"unknown, enable", kOurs, "relative/kel-do-desktop", true, std::string("Stato avvio all'accesso non disponibile"),
       kOurs, 0},
      {"unknown, disable", kOurs, "relative/kel-do-desktop", false,
       std::string("Stato avvio all'accesso non disponibile"), kOurs, 0},
  };
  for (const auto& c : cases) {
    MemoryRunValueStore store;
    store.value = c.stored;
    auto result = apply_autostart_change(store, c.path, c.enable);
    if (const auto* status = std::get_if<AutostartStatus>(&c.outcome)) {
      // ASSERT leaves the test here on failure, since the next line dereferences the result. The
      // streamed message is evaluated only on failure, so error() is not called on a success.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, *status) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), std::get<std::string>(c.outcome)) << c.name;
    }
    EXPECT_EQ(store.value, c.after) << c.name;
    EXPECT_EQ(store.writes, c.writes) << c.name;
  }
}

TEST(AutostartChange, EntryChangedBeforeTheLockedReadIsLeftAlone) {
  for (const bool enable : {true, false}) {
    MemoryRunValueStore store;
    // Each direction starts from the state in which a write is due, absent for enabling and ours
    // for disabling, so the refusal can come only from the swap made by the hook below.
    store.value = enable ? RunValue() : RunValue(kOurs);
    store.before_locked_read = [](RunValue& value) { value = kHidden; };
    auto result = apply_autostart_change(store, kPath, enable);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Voce avvio cambiata: aggiorna lo stato");
    EXPECT_EQ(store.value, kHidden);
    EXPECT_EQ(store.writes, 0);
  }
}

TEST(AutostartChange, ChangeThatDoesNotReadBackIsNotConfirmed) {
  MemoryRunValueStore store;
  // The hook replaces the entry just written, so the read-back finds kHidden instead of kOurs and
  // the call must fail rather than report on.
  store.after_write = [](RunValue& value) { value = kHidden; };
  auto result = apply_autostart_change(store, kPath, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Impossibile confermare la modifica dell'avvio all'accesso");
}

}  // namespace
