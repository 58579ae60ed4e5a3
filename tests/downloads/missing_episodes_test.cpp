/*
 * Checks which episodes of a series the plan finds on disk and what a download request built on
 * that plan accepts or refuses. Each test starts from a library root and one series of three
 * episodes, changes files or rows, then calls the plan directly or sends requests through intake.
 * Rows left by earlier steps of a test decide its later results, so the order of calls matters.
 * Refusals are matched by their exact text, and two tests also count the request rows to see that
 * refused requests leave none.
 */
#include "downloads/missing_episodes.hpp"

#include <gtest/gtest.h>

#include "download_fixture.hpp"

namespace keldo::downloads::test {
namespace {

using catalogue::LocalFileState;
using keldo::test::touch;

struct PlanFixture : DownloadFixture, ::testing::Test {
  std::int64_t a = 0;
  void SetUp() override {
    use_library_root();
    add_series(kSeriesA, "Cielo di Vetro", {{"1", "Episodio 1"}, {"2", "Episodio 2"}, {"3", "Il ritorno"}});
    // Read only once add_series has stored the series; the requests, guards and inserted items
    // below all carry this value.
    a = presence(kSeriesA);
  }
  std::filesystem::path folder() const { return series_folder("Cielo di Vetro"); }
  RequestedEpisodesInput input(std::optional<std::string> key = std::nullopt) {
    return {std::nullopt, std::string(kSeriesA), std::move(key)};
  }
  // The kind and the key column both come from the same optional, so the row can't disagree with
  // the input: no key gives the all-missing kind with an empty key.
  Result<DownloadIntakeOutcome> intake(int id, const RequestedEpisodesInput& in) {
    const std::string kind(in.episode_key ? kKindTarget : kKindAllMissing);
    return intake_download_request(c(), {rid(id), std::string(kSeriesA), a, kind, in.episode_key.value_or(""), kNow},
                                   in);
  }
  std::vector<std::string> keys_of(const DownloadIntakeOutcome& outcome) {
    std::vector<std::string> keys;
    for (auto id : outcome.item_ids) keys.push_back(text("SELECT episode_key FROM download_item WHERE id=?", id));
    return keys;
  }
};

TEST_F(PlanFixture, PublishedFileCountsAsPresent) {
  // The downloader gave "Il ritorno" the media's extension; the plan must see it, or the next request would
  // find the file in its way and send the series to verification.
  touch(folder() / "Il ritorno.mp4");
  auto plan = download_missing_episodes(data.path(), database_path(), kSeriesA);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->library_root, library());
  EXPECT_EQ(plan->settings.max_parallel_episodes, 3u);
  ASSERT_EQ(plan->plan.episodes.size(), 3u);
  EXPECT_EQ(plan->plan.episodes[0].state, LocalFileState::missing);
  EXPECT_EQ(plan->plan.episodes[2].state, LocalFileState::present);

  auto all = intake(1, input());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"1", "2"}));
  // Asking for a present episode by key is an error, while the all-missing request above just left
  // it out.
  auto present = intake(2, input("3"));
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().text(), "File già presente o associazione locale non verificabile: riapri la scheda.");
  auto target = intake(3, input("2"));
  ASSERT_TRUE(target) << target.error().text();
  // Request 1 already queued episode 2, so request 3 joins that item and gets its id back instead
  // of a new row.
  EXPECT_EQ(target->item_ids, std::vector<std::int64_t>{all->item_ids[1]});
}

TEST_F(PlanFixture, AmbiguousPlanRefusesAllMissing) {
  // Two files share the stem of episode 2, which makes the plan ambiguous. The all-missing request
  // is refused whole, although episodes 1 and 3 are plainly absent.
  touch(folder() / "Episodio 2.mkv");
  touch(folder() / "Episodio 2.mp4");
  auto all = intake(1, input());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), kAmbiguousPlanText);
  auto unknown = intake(2, input("9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Chiave episodio non disponibile o ambigua.");
  EXPECT_EQ(integer("SELECT count(*) FROM download_request"), 0);
}

TEST_F(PlanFixture, GuardMustMatchTheSeriesRowWithNoRefreshRunning) {
  const std::int64_t seq = integer("SELECT request_seq FROM anime_urls WHERE url=?", kSeriesA);
  auto guarded = [&](std::int64_t presence, std::int64_t request_seq) {
    auto in = input();
    in.guard = RefreshGuardValues{presence, request_seq};
    return in;
  };
  auto older = intake(1, guarded(a, seq - 1));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), kGuardSupersededText);
  // The guard now carries the right presence and sequence, so the non-zero observation_attempt
  // alone causes the refusal.
  run("UPDATE anime_urls SET observation_attempt=1 WHERE url=?", kSeriesA);
  auto refreshing = intake(2, guarded(a, seq));
  ASSERT_FALSE(refreshing);
  EXPECT_EQ(refreshing.error().text(), kGuardSupersededText);
  run("UPDATE anime_urls SET observation_attempt=0 WHERE url=?", kSeriesA);
  EXPECT_TRUE(intake(3, guarded(a, seq)));
  EXPECT_EQ(integer("SELECT count(*) FROM download_request"), 1);
}

TEST_F(PlanFixture, PlanFailures) {
  auto unknown = plan_missing_episodes(c(), kSeriesB);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kPlanSourceMissingText);
  add_source(kSeriesB);
  auto unread = plan_missing_episodes(c(), kSeriesB);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), kPlanSeriesUnreadText);
  // One item in verify, on episode 3, blocks the plan of the whole series.
  insert_item(kSeriesA, a, "3", "verify");
  auto verifying = plan_missing_episodes(c(), kSeriesA);
  ASSERT_FALSE(verifying);
  EXPECT_EQ(verifying.error().text(), "File da verificare prima di riprodurre o scaricare questa fonte");
  // With the item gone the verify refusal can't apply, which leaves the absent root as the cause.
  run("DELETE FROM download_item");
  run("DELETE FROM settings WHERE key IN ('library.root_path.v1','download_path')");
  auto no_root = plan_missing_episodes(c(), kSeriesA);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().text(), kPlanNoRootText);
}

TEST_F(PlanFixture, LinkedFolderIsPlannedInPlace) {
  const auto linked = library() / "Mie serie" / "Cielo";
  touch(linked / "Episodio 1");
  run("INSERT OR REPLACE INTO settings (key,value) VALUES ('library.scan_links.v1',?)",
      "{\"" + std::string(kSeriesA) + "\":\"" + linked.string() + "\"}");
  auto plan = plan_missing_episodes(c(), kSeriesA);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->plan.folder, linked);
  EXPECT_EQ(plan->plan.episodes[0].state, LocalFileState::present);
  // An absent episode still gets a path: its title, without extension, under the linked folder.
  EXPECT_EQ(plan->plan.episodes[1].path, linked / "Episodio 2");
}

}  // namespace
}  // namespace keldo::downloads::test
