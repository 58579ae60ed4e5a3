// kel-do reading series from the catalogue site, played by a loopback https server under its real name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;

namespace {

constexpr const char* kHost = "www.animeworld.so";

std::string page(const std::string& title, int episodes) {
  std::string html = "<html><head><title>" + title + " Streaming</title></head><body><div class=\"widget info\">"
                     "<h1 id=\"anime-title\" class=\"title\">" + title + "</h1><dl><dt>Stato:</dt><dd>In corso</dd></dl></div>"
                     "<div class=\"widget servers\"><div class=\"server active\" data-name=\"9\">"
                     "<ul class=\"episodes range active\">";
  for (int e = 1; e <= episodes; ++e) {
    const std::string n = std::to_string(e);
    html += "<li class=\"episode\"><a data-episode-num=\"" + n + "\" href=\"/play/serie.Ab/" + n + "\">" + n +
            "</a></li>";
  }
  return html + "</ul></div></div></body></html>";
}

class KelDoAgainstTheSite : public ::testing::Test {
 protected:
  keldo::test::RunResult run(const std::vector<std::string>& args) {
    keldo::test::RunOptions o;
    o.environment["KEL_DO_DATA_ROOT"] = (dir_.path() / "root").string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (dir_.path() / "logs").string();
    o.environment["KEL_DO_NET_CONNECT_TO"] = server_.connect_to_entry();
    o.environment["KEL_DO_NET_CA_FILE"] = keldo::test::test_ca_file().string();
    return keldo::test::run_program(KELDO_KEL_DO, args, o);
  }
  std::string failures() const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "logs", ec)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        auto v = json::parse(line);
        if (v && *v->find("event")->as_string() == "failure") out += *v->find("details")->find("error")->as_string();
      }
    }
    return out;
  }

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
  const json::Value& acquisition = (*report->find("acquisitions")->as_array()).at(0);
  EXPECT_EQ(*acquisition.find("status")->find("phase")->as_string(), "ready") << added.standard_output;
  EXPECT_EQ(*acquisition.find("status")->find("message")->as_string(), "Scheda aggiornata: 3 episodi disponibili.");
  EXPECT_EQ(*report->find("entries")->as_array()->at(0).find("outcome")->as_string(), "added");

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
  EXPECT_TRUE(entries->find("entries")->as_array()->at(0).find("error")->is_null());

  EXPECT_EQ(run({"list"}).standard_output, "[\n  \"" + url + "\"\n]\n");
  auto removed = run({"remove", "1"});
  ASSERT_EQ(removed.exit_status, 0) << failures();
  EXPECT_EQ(run({"list"}).standard_output, "[]\n");
  EXPECT_EQ(run({"refresh-all"}).standard_output, "{\n  \"entries\": []\n}\n");
}

}  // namespace
