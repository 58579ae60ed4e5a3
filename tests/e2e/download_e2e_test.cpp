// kel-do download through the real binary: the catalogue site and its media host played by loopback servers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "download_e2e_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using namespace keldo::test::e2e::downloads;

TEST_F(KelDoDownload, RefusalsOfTheSourceAndOfTheDiagnosticEpisode) {
  auto empty = run({"download"});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.standard_output, "");
  EXPECT_NE(failures(true).find("Fonte non trovata nella libreria"), std::string::npos);

  const std::string url = add_series("serie.Ab", "Cielo", 2, 1000, 0);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"download", url + "/"}, "Fonte non trovata nella libreria"},  // compared as typed, never normalised
      {{"download", "--diagnostic", "https://www.animeworld.so/play/altro", "--episode", "1"},
       "Fonte non trovata nella libreria"},
      {{"download", "--diagnostic", url, "--episode", "7"}, "Diagnostica episodio non disponibile"},
      {{"download", "--diagnostic", url, "--episode", "01"}, "Diagnostica episodio non disponibile"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.args[1];
    EXPECT_EQ(r.standard_output, "") << c.args[1];
    EXPECT_NE(failures(true).find(c.text), std::string::npos) << c.args[1];
  }
}

// The diagnostic form downloads the one missing episode it names and prints no report; the log holds its
// measurements (limits, times, counters, HTTP statuses, the transfer mode) and never an address, a title or a path.
TEST_F(KelDoDownload, TheDiagnosticFormLogsMeasurementsOnlyAndNeverRepeatsAPresentEpisode) {
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  const std::string url = add_series("diagnosi.Dd", "Diagnosi Segreta", 2, kSize, 70);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  const auto& second = served_["Diagnosi Segreta/2"];
  keldo::test::MediaFaults cut;
  cut.cut_after = 5 * 1024 * 1024;
  media_.set_faults(kCdn, second.path, cut);

  struct Run {
    std::string mode;
    int status;
    bool completed;
  };
  const std::vector<Run> runs = {{"sequential", 200, false}, {"range", 206, true}};
  for (const auto& expected : runs) {
    SCOPED_TRACE(expected.mode);
    fs::remove_all(dir_.path() / "logs");
    auto r = run({"download", "--diagnostic", url, "--episode", "2"});
    EXPECT_EQ(r.standard_output, "") << "no report";
    EXPECT_EQ(r.exit_status, 0) << failures();
    media_.set_faults(kCdn, second.path, {});
    const auto logged = events("download_diagnostic");
    ASSERT_EQ(logged.size(), 1u);
    const std::string text = json::write_compact(logged[0]);
    for (const std::string& secret : {std::string("animeworld"), std::string("://"), std::string("Diagnosi"),
                                     library().string(), second.path})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    const json::Value& details = *logged[0].find("details");
    EXPECT_EQ(details.find("parallel_limit")->as_i64(), 3);
    EXPECT_EQ(details.find("timeout_ms")->as_i64(), 45000);
    const auto& attempts = *details.find("attempts")->as_array();
    ASSERT_EQ(attempts.size(), 1u) << text;
    const json::Value& a = attempts[0];
    EXPECT_EQ(*a.find("mode")->as_string(), expected.mode) << text;
    ASSERT_EQ(a.find("http_statuses")->as_array()->size(), 1u) << text;
    EXPECT_EQ(a.find("http_statuses")->as_array()->at(0).as_i64(), expected.status) << text;
    EXPECT_EQ(*a.find("outcome")->as_string(), expected.completed ? "success" : "failure") << text;
    EXPECT_EQ(a.find("held")->as_i64().value_or(-1) + a.find("received")->as_i64().value_or(-1),
              static_cast<std::int64_t>(expected.completed ? kSize : 5 * 1024 * 1024))
        << text;
    EXPECT_GT(a.find("checkpoints")->as_i64().value_or(0), 0) << text;
  }
  const auto files = published();
  ASSERT_EQ(files.size(), 1u) << "only the episode named";
  EXPECT_TRUE(read_file(files.begin()->second) == keldo::test::generated_bytes(0, kSize, second.seed));
  EXPECT_TRUE(media_.requests_for(served_["Diagnosi Segreta/1"].path).empty());

  auto again = run({"download", "--diagnostic", url, "--episode", "2"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(failures(true).find("Diagnostica episodio non disponibile"), std::string::npos)
      << "a present episode is never downloaded again";
  EXPECT_EQ(media_.requests_for(second.path).size(), 2u);
}

std::size_t count_matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                                std::sregex_iterator()));
}

std::vector<std::string> request_ids(const std::string& standard_error) {
  std::vector<std::string> ids;
  const std::regex re("ID richiesta download: ([0-9a-f]{32})\n");
  for (auto it = std::sregex_iterator(standard_error.begin(), standard_error.end(), re);
       it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

TEST_F(KelDoDownload, ThreeSeriesArePublishedRoundRobinWithinTheCapsAndAReplayAddsNothing) {
  const std::vector<std::string> slugs = {"alfa.Aa", "beta.Bb", "gamma.Cc"};
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    // Episodes of about a second each on the paced host: an episode waiting for its connection is not overtaken
    // on a busy machine by a later claim merely because its worker was scheduled late.
    urls.push_back(add_series(slugs[i], "Serie " + slugs[i].substr(0, 4), 2, 3'000'000, 10 * i));
    ASSERT_EQ(run({"add", urls.back()}).exit_status, 0) << failures();
  }
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 3'000'000;
  for (const auto& [key, served] : served_) media_.set_faults(kCdn, served.path, paced);
  choose_library();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"parallel_episodes", "3"}, {"connections_per_host", "2"}, {"total_connections", "3"}}) {
    ASSERT_EQ(run({"settings", key, value}).exit_status, 0) << failures();
  }

  auto first = run({"download"});
  ASSERT_EQ(first.exit_status, 0) << failures() << first.standard_error;
  const auto ids = request_ids(first.standard_error);
  ASSERT_EQ(ids.size(), 3u) << first.standard_error;
  auto report = json::parse(first.standard_output);
  ASSERT_TRUE(report) << first.standard_output;
  EXPECT_TRUE(*report->find("execution")->as_bool());
  const auto& requests = *report->find("requests")->as_array();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*requests[i].find("requestId")->as_string(), ids[i]) << "statuses in creation order";
    EXPECT_EQ(*requests[i].find("sourceUrl")->as_string(), urls[i]);
    EXPECT_FALSE(*requests[i].find("replayed")->as_bool());
    for (const auto& item : *requests[i].find("items")->as_array())
      EXPECT_EQ(*item.find("state")->as_string(), "completed") << first.standard_output;
  }
  EXPECT_EQ(count_matches(first.standard_output, R"(\{\s*"detailsCompacted")"), 3u);
  EXPECT_EQ(count_matches(first.standard_output, R"("terminalResult": [^\n]*\n\s*\})"), 3u);
  EXPECT_EQ(count_matches(first.standard_output, R"(\{\s*"episodeKey")"), 6u);

  // Every episode published once, byte for byte what was served.
  const auto files = published();
  ASSERT_EQ(files.size(), 6u);
  for (const auto& [key, served] : served_) {
    bool found = false;
    const std::string expected = keldo::test::generated_bytes(0, served.size, served.seed);
    for (const auto& [name, path] : files) {
      if (path.parent_path().filename().string() != key.substr(0, key.find('/'))) continue;
      found = read_file(path) == expected;
      if (found) break;
    }
    EXPECT_TRUE(found) << key;
  }

  // The first media request of each series came before any second episode: claims go round the series.
  std::vector<std::string> order;
  for (const auto& r : media_.requests()) {
    if (std::find(order.begin(), order.end(), r.path) == order.end()) order.push_back(r.path);
  }
  ASSERT_EQ(order.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(order[i].ends_with("/1.mp4")) << order[i];
  EXPECT_LE(media_.peak_connections(kCdn), 2u);

  // The ledger's rows, to see that a replay adds none.
  const fs::path db = dir_.path() / "root" / "data" / "kel-do.sqlite3";
  auto rows = [&] {
    return keldo::test::run_program("/usr/bin/sqlite3",
                                    {db.string(), "SELECT (SELECT count(*) FROM download_request)||'/'||"
                                                  "(SELECT count(*) FROM download_item)||'/'||"
                                                  "(SELECT count(*) FROM download_interest)"})
        .standard_output;
  };
  const std::string before = rows();
  EXPECT_EQ(before, "3/6/6\n");
  auto again = run({"download", "--request-id", ids[1], urls[1]});
  ASSERT_EQ(again.exit_status, 0) << failures();
  EXPECT_EQ(rows(), before) << "a replay adds no row";
  auto replay = json::parse(again.standard_output);
  ASSERT_TRUE(replay);
  const auto& only = replay->find("requests")->as_array()->at(0);
  EXPECT_TRUE(*only.find("replayed")->as_bool());
  EXPECT_EQ(*only.find("requestId")->as_string(), ids[1]);
  EXPECT_EQ(media_.requests().size(), 6u) << "nothing downloaded again";
  EXPECT_EQ(published().size(), 6u);
}


TEST_F(KelDoDownload, ARunAfterAKillContinuesTheEpisodeFromItsCheckpoint) {
  constexpr std::uint64_t kSize = 12 * 1024 * 1024;
  const std::string url = add_series("lungo.Ll", "Lungo", 1, kSize, 99);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 8 * 1024 * 1024;
  const std::string media = served_.begin()->second.path;
  media_.set_faults(kCdn, media, paced);

  const pid_t child = spawn({"download"}, options());
  ASSERT_GT(child, 0);
  // Killed once the body has run past the first durable checkpoint.
  const fs::path db = dir_.path() / "root" / "data" / "kel-do.sqlite3";
  bool past_checkpoint = false;
  for (int i = 0; i < 4000 && !past_checkpoint; ++i) {
    std::this_thread::sleep_for(5ms);
    auto r = keldo::test::run_program("/usr/bin/sqlite3", {db.string(), "SELECT max(received) FROM download_item"});
    past_checkpoint = std::strtoull(r.standard_output.c_str(), nullptr, 10) >= 4 * 1024 * 1024;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(past_checkpoint);
  EXPECT_TRUE(published().empty()) << "nothing under the episode's name before it is proven";

  media_.set_faults(kCdn, media, {});
  auto rerun = run({"download"});
  ASSERT_EQ(rerun.exit_status, 0) << failures() << rerun.standard_error;
  auto report = json::parse(rerun.standard_output);
  ASSERT_TRUE(report);
  const auto& item = report->find("requests")->as_array()->at(0).find("items")->as_array()->at(0);
  EXPECT_EQ(*item.find("state")->as_string(), "completed") << rerun.standard_output;
  const auto files = published();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_file(files.begin()->second) == keldo::test::generated_bytes(0, kSize, 100));
  const auto asked = media_.requests_for(media);
  ASSERT_GE(asked.size(), 2u);
  ASSERT_TRUE(asked.back().range.has_value()) << "the rerun resumed";
  EXPECT_NE(*asked.back().range, "bytes=0-");
  auto check = keldo::test::run_program("/usr/bin/sqlite3", {db.string(), "PRAGMA integrity_check"});
  EXPECT_EQ(check.standard_output, "ok\n");
}


// A full library volume: a 700 MiB tmpfs with the free-space reserve at its minimum (512 MiB).
TEST_F(KelDoDownload, AFullDiskPausesTheEpisodeKeepsItsCheckpointAndARerunCompletesIt) {
  TmpfsMount volume(library(), 700ull * 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << "no tmpfs could be mounted for the full-disk case (" << volume.why() << ")";
  constexpr std::uint64_t kSize = 40 * 1024 * 1024;
  const std::string url = add_series("pieno.Pp", "Pieno", 1, kSize, 7);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  const fs::path db = dir_.path() / "root" / "data" / "kel-do.sqlite3";
  sql(db, "INSERT INTO settings(key,value) VALUES('download.queue.reserve_bytes.v1','536870912') "
          "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  const fs::path filler = library() / ".kel-do-test-filler";
  const std::string media = served_.begin()->second.path;
  auto staged_bytes = [&] {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(library()))
      if (entry.is_regular_file() && entry.path().filename().string().starts_with(".kel-do-owned-"))
        total += entry.file_size();
    return total;
  };

  // 200 MiB taken: 500 MiB free is less than the episode plus the reserve.
  {
    std::ofstream(filler, std::ios::binary) << std::string(200u << 20, 'f');
  }
  auto refused = run({"download"});
  ASSERT_EQ(refused.exit_status, 1) << "a paused episode is not a done one" << failures();
  EXPECT_EQ(sql(db, "SELECT state, reason, received FROM download_item"), "paused|space_unavailable|0\n");
  EXPECT_EQ(staged_bytes(), 0u) << "paused before any byte";
  fs::remove(filler);

  // The volume fills up while the body streams.
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 8 * 1024 * 1024;
  media_.set_faults(kCdn, media, paced);
  const pid_t child = spawn({"download"}, options());
  ASSERT_GT(child, 0);
  bool past_checkpoint = false;
  for (int i = 0; i < 4000 && !past_checkpoint; ++i) {
    std::this_thread::sleep_for(5ms);
    past_checkpoint = std::strtoull(sql(db, "SELECT max(received) FROM download_item").c_str(), nullptr, 10) > 0;
  }
  fill_volume(filler);
  int status = 0;
  for (int i = 0; i < 6000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the run did not end once the volume was full";
  }
  ASSERT_TRUE(past_checkpoint);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string paused = sql(db, "SELECT state, reason FROM download_item ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(paused, "paused|space_unavailable\n");
  const auto held = std::strtoull(sql(db, "SELECT max(received) FROM download_attempt").c_str(), nullptr, 10);
  EXPECT_GE(held, 4u * 1024 * 1024) << "the checkpoint is kept";
  EXPECT_GE(staged_bytes(), held);
  EXPECT_TRUE(published().empty());

  // The episode goes in two segments: the rerun asks each unfinished one from its own checkpoint.
  const std::string wanted = unfinished_segment_ranges(db);
  ASSERT_NE(wanted, "\n") << "a segment still to finish";
  const std::size_t before = media_.requests_for(media).size();
  fs::remove(filler);
  media_.set_faults(kCdn, media, {});
  auto rerun = run({"download"});
  ASSERT_EQ(rerun.exit_status, 0) << failures();
  EXPECT_NE(rerun.standard_output.find("\"completed\""), std::string::npos) << rerun.standard_output;
  const auto files = published();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_file(files.begin()->second) == keldo::test::generated_bytes(0, kSize, served_.begin()->second.seed));
  EXPECT_EQ(asked_ranges(media_.requests_for(media), before), wanted) << "resumed from the checkpoints";
  EXPECT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");
}

// kill -9 of `kel-do download` at 50 random moments over a few small episodes (their time goes to proofs and
// publication) and one rate-limited larger one (its time goes to the transfer). After every kill the database is
// whole, every file under an episode's name is byte for byte the served one and its item is completed or holds
// the proof naming it, and nothing waits on the user; the next run continues where the last one stopped.
TEST_F(KelDoDownload, KilledAtFiftyRandomMomentsNeverLeavesAWrongFile) {
  constexpr int kKills = 50;
  const std::string small = add_series("brevi.Bb", "Brevi", 6, 3 * 1024 * 1024, 300);
  const std::string large = add_series("lungo.Ll", "Lungo", 1, 48 * 1024 * 1024, 400);
  ASSERT_EQ(run({"add", small}).exit_status, 0) << failures();
  ASSERT_EQ(run({"add", large}).exit_status, 0) << failures();
  choose_library();
  ASSERT_EQ(run({"settings", "parallel_episodes", "3"}).exit_status, 0) << failures();
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 8 * 1024 * 1024;  // a connection: its three segments together as fast as one at 24 MiB/s
  const std::string large_media = served_["Lungo/1"].path;
  media_.set_faults(kCdn, large_media, paced);
  const fs::path db = dir_.path() / "root" / "data" / "kel-do.sqlite3";

  // Each served episode by the bytes a published file must hold; each published path checked once, then only
  // its identity (nothing may touch a published file again).
  std::map<std::uint64_t, std::string> by_size;  // the sizes tell the two series apart
  std::map<std::string, std::pair<std::uintmax_t, std::uint64_t>> seen;  // path: size, inode
  auto check_published = [&](int kill) {
    for (const auto& [name, path] : published()) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
      auto it = seen.find(name);
      if (it != seen.end()) {
        EXPECT_EQ(it->second, std::make_pair(static_cast<std::uintmax_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)))
            << "kill " << kill << ": " << name << " changed after it was published";
        continue;
      }
      const std::string bytes = read_file(path);
      bool matches = false;
      for (const auto& [key, served] : served_) {
        if (name.find("/" + key.substr(0, key.find('/')) + "/") == std::string::npos) continue;
        matches = matches || bytes == keldo::test::generated_bytes(0, served.size, served.seed);
      }
      EXPECT_TRUE(matches) << "kill " << kill << ": " << name << " is not a served episode";
      const std::string owner = sql(db, "SELECT count(*) FROM download_item WHERE state='completed' OR "
                                        "instr(proof, '" + name + "')>0");
      EXPECT_NE(owner, "0\n") << "kill " << kill << ": no item completed or proving " << name;
      seen[name] = {static_cast<std::uintmax_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
    }
  };

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(20, 900);
  // The large episode goes in segments. A run that asks for it while the ledger vouches for some of its bytes
  // first asks the first unfinished segment from that segment's own checkpoint.
  std::size_t large_asked = 0;
  std::string large_wanted = "\n";
  int resumes = 0;
  auto check_resume = [&](int kill) {
    const auto asked = media_.requests_for(large_media);
    // A read that meets a lock prints nothing: then nothing is known and nothing is checked.
    if (large_wanted.size() > 1 && asked.size() > large_asked) {
      EXPECT_EQ(asked[large_asked].range.value_or("whole"), large_wanted.substr(0, large_wanted.find_first_of(" \n")))
          << "kill " << kill << ": the large episode did not continue from its checkpoints";
      ++resumes;
    }
    large_asked = asked.size();
    large_wanted = unfinished_segment_ranges(db, "/lungo.Ll");
  };
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = spawn({"download"}, options());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n") << "kill " << kill;
    EXPECT_EQ(sql(db, "SELECT count(*) FROM download_item WHERE state='verify'"), "0\n") << "kill " << kill;
    check_published(kill);
    check_resume(kill);
    if (HasFailure()) return;
  }

  // A slow machine may have killed every run before the large episode's first checkpoint; one more run is
  // stopped only once the ledger vouches for its bytes, so the resume below is always exercised.
  // A read that meets the running writer's lock prints nothing, which counts as no checkpoint yet.
  auto large_held = [&] {
    return std::strtoull(sql(db, "SELECT coalesce(max(a.received),0) FROM download_attempt a JOIN download_item x "
                                 "ON x.id=a.item_id WHERE x.source_url LIKE '%/lungo.Ll%' AND x.state<>'completed'")
                             .c_str(),
                         nullptr, 10);
  };
  const bool large_done =
      sql(db, "SELECT count(*) FROM download_item WHERE source_url LIKE '%/lungo.Ll%' AND state='completed'") != "0\n";
  if (!large_done && large_held() == 0) {
    const pid_t child = spawn({"download"}, options());
    ASSERT_GT(child, 0);
    for (int i = 0; i < 3000 && large_held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(large_held(), 0u) << "the large episode never reached a checkpoint";
    ASSERT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");
    check_published(kKills);
    check_resume(kKills);
    if (HasFailure()) return;
  }

  // Unless a run finished the large episode, the next one asks exactly each unfinished segment from its own
  // checkpoint (a segment already whole is not asked at all).
  const std::string wanted = large_wanted;
  const std::size_t before = large_asked;

  // Runs that are left alone finish everything.
  media_.set_faults(kCdn, large_media, {});
  std::string report;
  for (int rerun = 0; rerun < 2; ++rerun) {
    auto finished = run({"download"});
    ASSERT_EQ(finished.exit_status, 0) << failures();
    report = finished.standard_output;
    if (published().size() == served_.size()) break;
  }
  check_published(kKills);
  EXPECT_EQ(published().size(), served_.size()) << report;
  EXPECT_EQ(seen.size(), served_.size()) << "each episode published once";
  for (const auto& entry : fs::recursive_directory_iterator(library())) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(".kel-do-")) {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path() << " left with bytes";
    }
  }
  if (wanted.size() > 1) {
    ++resumes;
    const std::string asked = asked_ranges(media_.requests_for(large_media), before);
    EXPECT_TRUE(asked.starts_with(wanted.substr(0, wanted.size() - 1)))
        << "the large episode continued from its checkpoints: asked " << asked << "wanted " << wanted;
  }
  EXPECT_GT(resumes, 0) << "the large episode continued from a checkpoint";
  EXPECT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");
}

// Servers that lie about the body, first or when a checkpoint is resumed: the run ends without a file under the
// episode's name, the ledger says why, and at most two honest reruns complete the episode from what was proven.
TEST_F(KelDoDownload, LyingServersLeaveNoWrongFileAndHonestRerunsComplete) {
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  using BadRange = keldo::test::MediaFaults::BadRange;
  struct Case {
    std::string name;
    bool checkpoint_first = false;  // an earlier run cut short leaves a 4 MiB checkpoint to resume
    keldo::test::MediaFaults lie;
    keldo::test::MediaFaults honest;
    std::string state, reason;  // of the item after the lying run
    bool stalls = false;        // waited out with the downloader's real time-out, once in the suite
  };
  std::vector<Case> cases(7);
  cases[0].name = "body cut short";
  cases[0].lie.cut_after = 5 * 1024 * 1024;
  cases[1].name = "Content-Length above the body";
  cases[1].lie.content_length = kSize + 4096;
  cases[2].name = "a 200 with the whole body to a resume";
  cases[2].lie.ignore_range = true;
  cases[3].name = "an ETag that changed since the checkpoint";
  cases[3].lie.content_generation = 1;
  cases[3].honest.content_generation = 1;  // the file really changed: the new one is downloaded afresh
  cases[4].name = "a 206 from the wrong first byte";
  cases[4].lie.bad_range = BadRange::wrong_start;
  cases[5].name = "a 206 with the wrong total size";
  cases[5].lie.bad_range = BadRange::wrong_size;
  cases[6].name = "a body that stalls past the time-out";
  cases[6].lie.stall_body_after = 5 * 1024 * 1024;
  cases[6].stalls = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i < 2 || i == 6) {
      cases[i].state = "failed";
      cases[i].reason = "worker_stopped";
    } else {
      cases[i].checkpoint_first = true;
      cases[i].state = "paused";
      cases[i].reason = "resume_unverified";
    }
  }
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    urls.push_back(add_series("falso" + std::to_string(i) + ".Ff", "Falso " + std::to_string(i), 1, kSize, 50 + 10 * i));
    ASSERT_EQ(run({"add", urls.back()}).exit_status, 0) << failures();
  }
  choose_library();
  auto item_of = [](const keldo::test::RunResult& r) -> std::optional<json::Value> {
    auto report = json::parse(r.standard_output);
    if (!report || !report->find("requests")) return std::nullopt;
    return report->find("requests")->as_array()->at(0).find("items")->as_array()->at(0);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& served = served_["Falso " + std::to_string(i) + "/1"];
    if (c.checkpoint_first) {
      keldo::test::MediaFaults cut;
      cut.cut_after = 5 * 1024 * 1024;
      media_.set_faults(kCdn, served.path, cut);
      auto first = run({"download", urls[i]});
      auto item = item_of(first);
      ASSERT_TRUE(item) << first.standard_output << failures();
      const auto held = std::strtoull(item->find("received")->as_string()->c_str(), nullptr, 10);
      ASSERT_GE(held, 4u * 1024 * 1024) << first.standard_output;
      ASSERT_LT(held, 5u * 1024 * 1024) << first.standard_output;
    }
    media_.set_faults(kCdn, served.path, c.lie);
    const auto began = std::chrono::steady_clock::now();
    auto lied = run({"download", urls[i]});
    const auto waited = std::chrono::steady_clock::now() - began;
    media_.release_stalls();
    auto item = item_of(lied);
    ASSERT_TRUE(item) << lied.standard_output << failures();
    EXPECT_EQ(*item->find("state")->as_string(), c.state) << lied.standard_output;
    const std::string* reason = item->find("reason")->as_string();
    EXPECT_EQ(reason ? *reason : "", c.reason) << lied.standard_output;
    const auto asked = media_.requests_for(served.path);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().range.has_value(), c.checkpoint_first) << "the lie answered a resume";
    EXPECT_EQ(published().size(), i) << "no file for the lied episode";
    if (c.stalls) {
      EXPECT_NE(worker_messages().find("Il server download non ha risposto entro il limite"), std::string::npos);
      EXPECT_GE(waited, 45s) << "the body read waits out the whole time-out";
      EXPECT_LT(waited, 90s) << "and no more than one";
    }

    media_.set_faults(kCdn, served.path, c.honest);
    std::string state;
    for (int rerun = 0; rerun < 2 && state != "completed"; ++rerun) {
      auto honest = run({"download", urls[i]});
      auto again = item_of(honest);
      ASSERT_TRUE(again) << honest.standard_output << failures();
      state = *again->find("state")->as_string();
    }
    EXPECT_EQ(state, "completed");
    bool found = false;
    const std::string expected = keldo::test::generated_bytes(0, kSize, served.seed, c.honest.content_generation);
    for (const auto& [name, path] : published()) found = found || read_file(path) == expected;
    EXPECT_TRUE(found) << "the episode is byte for byte what the server holds now";
  }
  auto check = keldo::test::run_program("/usr/bin/sqlite3",
                                        {(dir_.path() / "root" / "data" / "kel-do.sqlite3").string(),
                                         "PRAGMA integrity_check"});
  EXPECT_EQ(check.standard_output, "ok\n");
}

}  // namespace
