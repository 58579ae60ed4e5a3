// What a whole `kel-do download` run ends with when not every episode can be had: the others still complete, the
// report holds every request, the exit status says not all is done and standard error says how many and why.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "download_e2e_fixture.hpp"

namespace {

using namespace keldo::test::e2e::downloads;
using namespace std::chrono_literals;

std::vector<std::string> item_states(const json::Value& request) {
  std::vector<std::string> out;
  for (const auto& item : *request.find("items")->as_array()) {
    std::string state = *item.find("state")->as_string();
    if (const std::string* reason = item.find("reason")->as_string()) state += "|" + *reason;
    out.push_back(state);
  }
  return out;
}

// The third episode's host announces a length no disk holds, so it pauses for space at once; the two beside it
// are still followed to the end.
TEST_F(KelDoDownload, APausedEpisodeNeitherEndsTheRunNorStopsTheOthers) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;
  const std::string url = add_series("tre.Tt", "Tre", 3, kSize, 500);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 3 * 1024 * 1024;  // a second each: long past the moment the third one pauses
  media_.set_faults(kCdn, served_["Tre/1"].path, paced);
  media_.set_faults(kCdn, served_["Tre/2"].path, paced);
  keldo::test::MediaFaults vast;
  vast.content_length = 1'000'000'000'000'000ULL;
  media_.set_faults(kCdn, served_["Tre/3"].path, vast);

  auto r = run({"download"});
  EXPECT_EQ(r.exit_status, 1) << "not every episode completed";
  auto report = json::parse(r.standard_output);
  ASSERT_TRUE(report) << r.standard_output << r.standard_error;
  const auto& request = report->find("requests")->as_array()->at(0);
  EXPECT_EQ(item_states(request),
            (std::vector<std::string>{"completed", "completed", "paused|space_unavailable"}))
      << r.standard_output;
  EXPECT_NE(r.standard_error.find("2 completati, 1 in pausa: spazio insufficiente\n"), std::string::npos)
      << r.standard_error;
  EXPECT_EQ(published().size(), 2u);
  for (const std::string n : {"1", "2"}) {
    bool found = false;
    for (const auto& [name, path] : published())
      found = found || read_file(path) == keldo::test::generated_bytes(0, kSize, served_["Tre/" + n].seed);
    EXPECT_TRUE(found) << "episode " << n;
  }

  // On a console the same words stand in the status line; the episodes already there are not counted again.
  auto o = options();
  o.terminal = true;
  o.columns = 120;
  auto again = keldo::test::run_program(KELDO_KEL_DO, {"download"}, o);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.standard_error.find("DOWNLOAD · 1 in pausa: spazio insufficiente"), std::string::npos)
      << again.standard_error;
}

// A series whose title or an episode number cannot become a file name fails its own request, with the reason in
// its report line; the series beside it downloads.
TEST_F(KelDoDownload, ASeriesThePlannerRefusesFailsOnlyItsOwnRequest) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {".", {"1"}}, {"..", {"1"}}, {std::string(3000, 'x'), {"1"}}, {"Numeri", {std::string(400, '7')}}};
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    urls.push_back(add_series_numbered("rifiuto" + std::to_string(i) + ".Rr", refused[i].first, refused[i].second,
                                       1000, 600 + 10 * i));
    ASSERT_EQ(run({"add", urls.back()}).exit_status, 0) << failures();
  }
  const std::string good = add_series("buona.Bb", "Buona", 2, 200'000, 700);
  ASSERT_EQ(run({"add", good}).exit_status, 0) << failures();
  choose_library();

  auto r = run({"download"});
  EXPECT_EQ(r.exit_status, 1);
  auto report = json::parse(r.standard_output);
  ASSERT_TRUE(report) << r.standard_output << r.standard_error << failures();
  const auto& requests = *report->find("requests")->as_array();
  ASSERT_EQ(requests.size(), refused.size() + 1);
  std::size_t refusals = 0;
  for (const auto& request : requests) {
    const std::string source = *request.find("sourceUrl")->as_string();
    if (source == good) {
      EXPECT_EQ(item_states(request), (std::vector<std::string>{"completed", "completed"})) << r.standard_output;
      continue;
    }
    ++refusals;
    EXPECT_EQ(*request.find("state")->as_string(), "refused") << source;
    const std::string* why = request.find("terminalResult")->as_string();
    ASSERT_TRUE(why) << source;
    EXPECT_TRUE(why->starts_with("Serie non scaricabile")) << *why;
    EXPECT_TRUE(request.find("items")->as_array()->empty());
  }
  EXPECT_EQ(refusals, refused.size());
  EXPECT_EQ(published().size(), 2u);
  EXPECT_NE(r.standard_error.find("2 completati, 4 serie rifiutate"), std::string::npos) << r.standard_error;
}

// While another Kel-Do program holds the download queue, a second run says so in words the user can act on.
TEST_F(KelDoDownload, ASecondRunWhileTheQueueIsHeldSaysWhoHoldsIt) {
  const std::string url = add_series("lenta.Ll", "Lenta", 1, 4 * 1024 * 1024, 800);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults slow;
  slow.bytes_per_second = 256 * 1024;
  media_.set_faults(kCdn, served_["Lenta/1"].path, slow);
  const pid_t holder = spawn({"download"}, options());
  ASSERT_GT(holder, 0);
  for (int i = 0; i < 2000 && media_.requests_for(served_["Lenta/1"].path).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(media_.requests_for(served_["Lenta/1"].path).empty());

  auto second = run({"download"});
  ::kill(holder, SIGTERM);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.standard_error.find("La coda download è in uso da un altro programma Kel-Do"), std::string::npos)
      << second.standard_error;
}

}  // namespace

namespace {

using namespace keldo::test::e2e::downloads;

// On a console the progress line counts the bytes the running transfer holds, in the page's units, long before
// the first checkpoint (every 4 MiB) reaches the ledger.
TEST_F(KelDoDownload, TheConsoleLineShowsTheRunningBytesInReadableUnits) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;
  const std::string url = add_series("vivo.Vv", "Vivo", 1, kSize, 900);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 1024 * 1024;
  media_.set_faults(kCdn, served_["Vivo/1"].path, paced);
  auto o = options();
  o.terminal = true;
  o.columns = 120;
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"download"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.standard_error;
  const std::regex moving(R"(DOWNLOAD · IN CORSO · 0 di 1 episodio · ([0-9.]+) (KiB|MiB) ricevuti)");
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(r.standard_error.begin(), r.standard_error.end(), moving);
       it != std::sregex_iterator(); ++it)
    if (std::stod((*it)[1]) > 0) ++lines;
  EXPECT_GE(lines, 2u) << "the bytes move between checkpoints: " << r.standard_error;
  EXPECT_EQ(r.standard_error.find(" byte ricevuti"), std::string::npos) << r.standard_error;
}

}  // namespace
