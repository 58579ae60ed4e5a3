// kel-do reading series from the catalogue site, played by a loopback https server under its real name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;

namespace {

using keldo::test::e2e::kCatalogueHost;
constexpr const char* kHost = kCatalogueHost;

// The slug is fixed and has to match the path routed in the test. Two pages with the same title
// differ only in their number of episodes.
std::string page(const std::string& title, int episodes) {
  return keldo::test::e2e::series_page(title, "In corso", keldo::test::e2e::episode_numbers(episodes), "serie.Ab");
}

// Server and directory last for one test, and the library under dir_ carries the state from one
// command to the next.
class KelDoAgainstTheSite : public ::testing::Test {
 protected:
  keldo::test::RunResult run(const std::vector<std::string>& args) {
    return keldo::test::run_program(KELDO_KEL_DO, args, keldo::test::e2e::site_options(dir_.path(), server_));
  }
  // Used as the message of assertions; GoogleTest evaluates it only when one fails, so the log is
  // read just then.
  std::string failures() const { return keldo::test::e2e::logged_failures(dir_.path() / "logs"); }

  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer server_;
};

TEST_F(KelDoAgainstTheSite, AddRefreshListAndRemove) {
  const std::string url = std::string("https://") + kHost + "/play/serie.Ab";
  server_.route(kHost, "/play/serie.Ab", keldo::test::ScriptedResponse::ok(page("Cielo di Vetro", 3)));
  auto added = run({"add", url});
  ASSERT_EQ(added.exit_status, 0) << failures();
  auto report = json::parse(added.standard_output);
  ASSERT_TRUE(report.has_value()) << added.standard_output;
  EXPECT_EQ(*report->find("added")->as_u64(), 1u);
  // A reference into report, which must stay alive and unchanged while it is used.
  const json::Value& acquisition = (*report->find("acquisitions")->as_array()).at(0);
  EXPECT_EQ(*acquisition.find("status")->find("phase")->as_string(), "ready") << added.standard_output;
  EXPECT_EQ(*acquisition.find("status")->find("message")->as_string(), "Scheda aggiornata: 3 episodi disponibili.");
  EXPECT_EQ(*report->find("entries")->as_array()->at(0).find("outcome")->as_string(), "added");

  // The same address now gives four episodes instead of three, so the count below can come only
  // from a new reading of the page.
  server_.route(kHost, "/play/serie.Ab", keldo::test::ScriptedResponse::ok(page("Cielo di Vetro", 4)));
  auto refreshed = run({"refresh", url});
  ASSERT_EQ(refreshed.exit_status, 0) << failures();
  auto entry = json::parse(refreshed.standard_output);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry->find("episode_count")->as_u64(), 4u);
  EXPECT_TRUE(entry->find("download_guard")->is_object());

  auto all = run({"refresh-all"});
  ASSERT_EQ(all.exit_status, 0) << failures();
  auto entries = json::parse(all.standard_output);
  ASSERT_TRUE(entries.has_value());
  // The key is present with null when a series was read without trouble, so the test looks at its
  // value and not at whether it exists.
  EXPECT_TRUE(entries->find("entries")->as_array()->at(0).find("error")->is_null());

  // Compares the exact output: an indent of two spaces and a newline at the end. Programs that
  // read this output, or a change to the JSON writer, depend on it.
  EXPECT_EQ(run({"list"}).standard_output, "[\n  \"" + url + "\"\n]\n");
  // Removes by position in the list, counted from 1, not by address.
  auto removed = run({"remove", "1"});
  ASSERT_EQ(removed.exit_status, 0) << failures();
  EXPECT_EQ(run({"list"}).standard_output, "[]\n");
  // With no series left, refresh-all still prints a full report with an empty list.
  EXPECT_EQ(run({"refresh-all"}).standard_output, "{\n  \"entries\": []\n}\n");
}

}  // namespace
