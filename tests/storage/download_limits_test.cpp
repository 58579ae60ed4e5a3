// Transfer limits: defaults, ranges, the stored form, and the caps a running coordinator applies.
#include "storage/download_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

// A missing row and a blank one both mean that no limits were stored, so the read succeeds with
// the defaults instead of reporting an error.
TEST(DownloadLimits, MissingOrBlankValueGivesTheDefaults) {
  for (const std::optional<std::string>& stored :
       std::vector<std::optional<std::string>>{std::nullopt, "", "  \t\n"}) {
    auto read = read_download_settings(stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (DownloadSettings{3, 4, 8, 12}));
  }
}

TEST(DownloadLimits, StoredTextsAcceptedAndRefused) {
  // Each number sits at its highest accepted value: 8, 16, 16 and 24. Writing the parsed record
  // back must give the same text byte for byte, so key order and the absence of spaces belong to
  // the stored form.
  const std::string top =
      R"({"max_parallel_episodes":8,"max_connections_per_file":16,"max_connections_per_host":16,"max_total_connections":24})";
  auto read = read_download_settings(top);
  ASSERT_TRUE(read);
  EXPECT_EQ(*download_settings_json(*read), top);

  // The number cases each push one field out of range, such as 9 episodes where 8 is the limit.
  // The others drop a key, repeat one, or are not an object. The JSON text null is refused,
  // although an absent value is accepted.
  for (const char* bad : {
           R"({"max_parallel_episodes":0,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":12})",
           R"({"max_parallel_episodes":9,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":12})",
           R"({"max_parallel_episodes":3,"max_connections_per_file":17,"max_connections_per_host":8,"max_total_connections":12})",
           R"({"max_parallel_episodes":3,"max_connections_per_file":4,"max_connections_per_host":17,"max_total_connections":12})",
           R"({"max_parallel_episodes":3,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":25})",
           R"({"max_parallel_episodes":3,"max_connections_per_file":4,"max_connections_per_host":8})",
           R"({"max_parallel_episodes":3,"max_parallel_episodes":3,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":12})",
           R"({"max_parallel_episodes":-1,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":12})",
           "[3,4,8]", "not json", "null"}) {
    auto r = read_download_settings(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Limiti download non validi") << bad;
  }
}

TEST(DownloadLimits, SavingRefusesAnInvalidRecordAndKeepsTheRow) {
  StoreFixture f;
  EXPECT_EQ(*read_download_limits(f.c()), default_download_settings());
  // Four different numbers, so two swapped fields would show up in the stored text.
  ASSERT_TRUE(store_download_limits(f.c(), DownloadSettings{2, 3, 4, 5}));
  EXPECT_EQ(f.setting(kDownloadLimitsKey),
            R"({"max_parallel_episodes":2,"max_connections_per_file":3,"max_connections_per_host":4,"max_total_connections":5})");
  for (const DownloadSettings& bad : {DownloadSettings{0, 3, 4, 5}, DownloadSettings{9, 3, 4, 5},
                                      DownloadSettings{2, 17, 4, 5}, DownloadSettings{2, 3, 4, 25}}) {
    auto r = store_download_limits(f.c(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Limiti download non validi");
  }
  EXPECT_EQ(*read_download_limits(f.c()), (DownloadSettings{2, 3, 4, 5}));

  // A damaged row makes the reader fail until a valid value is stored again.
  f.put(kDownloadLimitsKey, "{");
  // Unlike a blank value, a damaged one does not fall back to the defaults.
  EXPECT_FALSE(read_download_limits(f.c()));
  ASSERT_TRUE(store_download_limits(f.c(), default_download_settings()));
  EXPECT_EQ(*read_download_limits(f.c()), default_download_settings());
}

TEST(DownloadLimits, OneHostNeverGetsMoreThanTheLowerCap) {
  // The results fit a total cut to 12 and a per-host cap cut to that total: 24 becomes 12 and
  // pulls 16 down to 12, while a total of 5 pulls 16 down to 5.
  EXPECT_EQ(coordinator_connection_caps(DownloadSettings{8, 16, 16, 24}), (ConnectionCaps{8, 12, 12}));
  EXPECT_EQ(coordinator_connection_caps(DownloadSettings{3, 4, 8, 12}), (ConnectionCaps{3, 8, 12}));
  EXPECT_EQ(coordinator_connection_caps(DownloadSettings{1, 1, 16, 5}), (ConnectionCaps{1, 5, 5}));
}

}  // namespace
}  // namespace keldo::storage
