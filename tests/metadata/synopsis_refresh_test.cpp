/*
 * Runs the Italian synopsis refresh against a seeded library and loopback services, and checks
 * both the word it returns and the cache row it leaves. A refresh needs a generation token from
 * `update_synopsis_scope`; a later update makes that token stale, and the refresh then ends as
 * cancelled without storing anything. The scope also keeps the pause after a rate limit, measured
 * on a manual clock so that no test has to wait. Request counts on the server show when an answer
 * came from the cache or was refused before anything was asked.
 */
#include "metadata/synopsis_refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "loopback_client.hpp"
#include "records/codec.hpp"
#include "storage/player_store.hpp"
#include "storage/source_records.hpp"
#include "storage/source_keys.hpp"
#include "wikimedia_fake.hpp"
#include "metadata/synopsis_fixture.hpp"

using namespace keldo::metadata;
using keldo::test::FakeArticle;
using keldo::test::ScriptedResponse;
namespace records = keldo::records;
namespace storage = keldo::storage;

namespace {

constexpr const char* kUrl = keldo::test::kSynopsisSeriesUrl;

// A library with one series whose outside identity is settled (AniList and MyAnimeList 21) and the consent on,
// and the two services on loopback.
class SynopsisRefresh : public ::testing::Test {
 public:
  // The client in `options` sends every refresh to the loopback server, so a refresh must be given
  // these options.
  SynopsisRefresh() : fake(server), scope(clock) {
    keldo::test::seed_synopsis_series(f);
    options.client = keldo::test::via_loopback(server);
  }

  // Goes through the preferences call and not a direct row write, because the withdrawal case
  // relies on the consent epoch moving with each change.
  void consent(bool on) {
    auto saved = storage::save_player_preferences(f.c(), storage::PlayerPreferences{false, false, on});
    ASSERT_TRUE(saved) << saved.error().internal;
  }

  // Folds both kinds of result into one string: an outcome gives its word, an error gives
  // "failure: " and its text.
  std::string refresh(std::uint64_t generation) {
    auto outcome = refresh_italian_synopsis(f.root(), kUrl, scope, generation, options);
    if (!outcome) return "failure: " + outcome.error().internal;
    return std::string(synopsis_refresh_word(*outcome));
  }
  // Takes a new token first, so it always runs as the current scope and makes any earlier token
  // stale.
  std::string refresh() { return refresh(update_synopsis_scope(scope, kUrl)); }

  std::optional<std::string> cache_row() { return *storage::get_setting(f.c(), storage::italian_synopsis_key(kUrl)); }
  std::string status() { return italian_synopsis_status(f.c(), kUrl)->word; }

  keldo::library::test::ServiceFixture f;
  // Declared before the fake, as the clock is before the scope: members are built in this order,
  // and each later one takes the earlier one in its constructor.
  keldo::test::LoopbackServer server;
  keldo::test::WikimediaFake fake;
  keldo::base::ManualClock clock;
  SynopsisScope scope;
  SynopsisRefreshOptions options;
};

TEST_F(SynopsisRefresh, SavedOnceThenCachedWithoutARequest) {
  fake.article(FakeArticle{});
  EXPECT_EQ(status(), "not_searched");
  EXPECT_EQ(refresh(), "saved");
  const auto row = records::read<records::Cache>(cache_row().value_or(""));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->source, kUrl);
  // The row stores the fingerprint of the source metadata at the time of the search; a later
  // difference makes the row stop counting.
  EXPECT_EQ(row->fingerprint, *storage::source_metadata_fingerprint(f.c(), kUrl));
  ASSERT_TRUE(row->excerpt.has_value());
  EXPECT_EQ(row->excerpt->qid, "Q1047");
  EXPECT_EQ(status(), "available");
  EXPECT_EQ(italian_synopsis_status(f.c(), kUrl)->excerpt, row->excerpt);

  const auto asked = server.requests().size();
  // Seven requests make up one complete search, so an added or dropped request shows here.
  EXPECT_EQ(asked, 7u);
  EXPECT_EQ(refresh(), "cached");
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(SynopsisRefresh, NothingFoundIsCachedAsAbsent) {
  // No article registered: the query service knows no item.
  EXPECT_EQ(refresh(), "saved");
  const auto row = records::read<records::Cache>(cache_row().value_or(""));
  ASSERT_TRUE(row.has_value());
  // A row without an excerpt records that the search found nothing. It differs from having no row,
  // which reads as "not_searched" and would lead to a new search.
  EXPECT_FALSE(row->excerpt.has_value());
  EXPECT_EQ(status(), "absent");
  const auto asked = server.requests().size();
  EXPECT_EQ(refresh(), "cached");
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(SynopsisRefresh, ChangeWhileTheAnswerIsHeldLeavesNoCache) {
  struct Case {
    const char* name;
    std::function<void(SynopsisRefresh&)> change;
  };
  const Case cases[] = {
      {"another series scoped", [](SynopsisRefresh& t) { update_synopsis_scope(t.scope, "https://altro"); }},
      {"scope cleared", [](SynopsisRefresh& t) { update_synopsis_scope(t.scope, std::nullopt); }},
      // Off and on again: the consent is back, but the epoch moved.
      {"consent withdrawn", [](SynopsisRefresh& t) {
         t.consent(false);
         t.consent(true);
       }},
  };
  for (const auto& c : cases) {
    const FakeArticle article;
    fake.article(article);
    auto gate = std::make_shared<keldo::test::Gate>();
    auto held = keldo::test::json_answer(article.summary_body());
    held.hold = gate;
    fake.summary(article.title, held);
    // The server's list grows over all the cases, so the wait below counts from here.
    const auto before = server.requests().size();
    // The token is taken before the worker starts, so each change hits a refresh that began as
    // valid.
    const auto generation = update_synopsis_scope(scope, kUrl);
    std::string outcome;
    std::thread worker([&] { outcome = refresh(generation); });
    // The change must come after the summary request has arrived; made earlier, it could stop the
    // refresh before any answer was in flight.
    ASSERT_TRUE(server.wait_for_requests(before + 3)) << c.name;  // two queries and the held summary
    c.change(*this);
    // Opened only after the change, so the refresh must notice it when the answer arrives, before
    // saving.
    gate->open();
    worker.join();
    EXPECT_EQ(outcome, "cancelled") << c.name;
    EXPECT_EQ(cache_row(), std::nullopt) << c.name;
  }
}

TEST_F(SynopsisRefresh, StaleTokenAsksNothing) {
  fake.article(FakeArticle{});
  const auto old = update_synopsis_scope(scope, kUrl);
  // Scoping the same series again still moves the generation, so the first token is stale although
  // the address is unchanged.
  update_synopsis_scope(scope, kUrl);
  EXPECT_EQ(refresh(old), "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SynopsisRefresh, RateLimitPausesEveryRefresh) {
  struct Case {
    std::optional<std::string> retry_after;
    int pause_seconds;
  };
  // No header gives 60 seconds, 10 is raised to 30, and 90 is kept.
  const Case cases[] = {{std::nullopt, 60}, {"10", 30}, {"90", 90}};
  for (const auto& c : cases) {
    // The pause lives in the scope, so each case starts with a fresh one.
    SynopsisScope paused(clock);
    auto limited = ScriptedResponse::status_only(429);
    if (c.retry_after) limited.header("Retry-After", *c.retry_after);
    fake.sparql("P4086", 21, limited);
    auto attempt = [&] {
      auto outcome = refresh_italian_synopsis(f.root(), kUrl, paused, update_synopsis_scope(paused, kUrl), options);
      return outcome ? std::string(synopsis_refresh_word(*outcome)) : outcome.error().internal;
    };
    EXPECT_EQ(attempt(), "error");
    // From here the service would answer normally, so the next "error" can only come from the
    // pause.
    fake.article(FakeArticle{});
    const auto asked = server.requests().size();
    // One second short of the end, for example 59 of 60, the refresh still fails without a
    // request; the sixtieth second lets it through.
    clock.advance(std::chrono::seconds(c.pause_seconds - 1));
    EXPECT_EQ(attempt(), "error") << c.pause_seconds;
    EXPECT_EQ(server.requests().size(), asked) << c.pause_seconds;
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(attempt(), "saved") << c.pause_seconds;
    // Without this the next case would find the saved row and answer "cached" instead of meeting
    // its 429.
    f.exec("DELETE FROM settings WHERE key LIKE 'library.italian_synopsis.v1.%'");
  }
}

TEST_F(SynopsisRefresh, CustomTextsDecide) {
  fake.article(FakeArticle{});
  EXPECT_EQ(refresh(), "saved");
  // A custom title feeds the fingerprint: the cache no longer counts.
  f.put(storage::custom_metadata_key(kUrl), R"({"title":"Mio titolo","description":null,"poster_mime":null})");
  EXPECT_EQ(status(), "not_searched");
  // Withdrawn consent is reported ahead of the stale cache.
  consent(false);
  EXPECT_EQ(status(), "disabled");
  consent(true);
  EXPECT_EQ(refresh(), "saved");
  EXPECT_EQ(status(), "available");
  // A description of the user's own is never replaced.
  f.put(storage::custom_metadata_key(kUrl), R"({"title":null,"description":"Mia trama","poster_mime":null})");
  EXPECT_EQ(status(), "manual");
  const auto asked = server.requests().size();
  EXPECT_EQ(refresh(), "cancelled");
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(SynopsisRefresh, BrokenRefreshLockIsReported) {
  // Breaks the lock on purpose; the refresh must return an error and not one of its outcome words.
  scope.refresh_lock().lock_even_if_broken().break_lock();
  EXPECT_EQ(refresh(), "failure: Coordinatore non disponibile");
}

TEST(SynopsisScopeState, GenerationsAndPause) {
  keldo::base::ManualClock clock;
  SynopsisScope scope(clock);
  const auto first = update_synopsis_scope(scope, "https://a");
  EXPECT_TRUE(synopsis_scope_current(scope, "https://a", first));
  EXPECT_FALSE(synopsis_scope_current(scope, "https://b", first));
  const auto second = update_synopsis_scope(scope, std::nullopt);
  EXPECT_EQ(second, first + 1);
  // The generation is the current one, but no series is scoped, so the token alone is not enough.
  EXPECT_FALSE(synopsis_scope_current(scope, "https://a", second));
  EXPECT_FALSE(synopsis_scope_current(scope, "https://a", first));

  // A wait too large to add to the clock becomes a block with no end time, instead of wrapping
  // round to a moment that has already passed.
  extend_synopsis_deadline(scope, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(scope.state().lock().value()->blocked);
  EXPECT_FALSE(scope.state().lock().value()->pause_until.has_value());
}

}  // namespace
