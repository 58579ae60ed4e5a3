/*
 * Reads the detail of one series before and after an Italian synopsis refresh on the same data
 * root, with a loopback Wikimedia fake answering the requests. The first read finds that no search
 * was made, the refresh saves an excerpt, and the second read shows it with the address of its
 * article.
 */
#include <gtest/gtest.h>

#include "library/series_detail.hpp"
#include "loopback_client.hpp"
#include "metadata/synopsis_fixture.hpp"
#include "metadata/synopsis_refresh.hpp"
#include "wikimedia_fake.hpp"

namespace keldo::library {
namespace {

TEST(SeriesDetailSynopsis, AvailableAfterARefresh) {
  test::ServiceFixture f;
  keldo::test::seed_synopsis_series(f);
  keldo::test::LoopbackServer server;
  keldo::test::WikimediaFake fake(server);
  fake.article(keldo::test::FakeArticle{});
  const std::string url = keldo::test::kSynopsisSeriesUrl;

  auto before = read_series_detail(f.root(), url);
  // The read can fail, and it can also succeed without a series, so both layers are checked before
  // the double dereference.
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->editorial.italian_synopsis.status, "not_searched");

  metadata::SynopsisScope scope;
  metadata::SynopsisRefreshOptions options;
  options.client = keldo::test::via_loopback(server);
  auto refreshed =
      metadata::refresh_italian_synopsis(f.root(), url, scope, metadata::update_synopsis_scope(scope, url), options);
  ASSERT_TRUE(refreshed) << refreshed.error().internal;
  EXPECT_EQ(*refreshed, metadata::SynopsisRefreshOutcome::saved);

  auto after = read_series_detail(f.root(), url);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->editorial.italian_synopsis.status, "available");
  ASSERT_TRUE((*after)->editorial.italian_synopsis.excerpt.has_value());
  EXPECT_EQ((*after)->editorial.italian_synopsis.excerpt->article, "https://it.wikipedia.org/wiki/Mononoke_(anime)");
}

}  // namespace
}  // namespace keldo::library
