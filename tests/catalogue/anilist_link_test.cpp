// The AniList link with a stand-in AniList lookup: consent before any change, the stored rows and editorial
// choice, the earlier picture kept for the same id, a picture that cannot be stored, and a ticket overtaken
// while AniList is being asked.
#include "catalogue/anilist_link.hpp"

#include <gtest/gtest.h>

#include "catalogue/myanimelist_page.hpp"
#include "refresh_fixture.hpp"
#include "storage/player_store.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::catalogue::test {
namespace {

// Only the id and the cover vary between cases. The english and native titles, description and
// format are left unset, and for that reason the stored rows compared below spell them out as
// null.
AniListCandidate candidate(std::int64_t id, CoverFetch cover) {
  AniListCandidate c;
  c.id = id;
  c.id_mal = 202;
  c.title = "Cielo di Vetro";
  c.romaji = "Garasu no Sora";
  c.year = 2024;
  c.episodes = 12;
  c.cover = std::move(cover);
  return c;
}

// A CoverFetch made here holds either an image or a notice: this helper leaves the notice empty,
// and the next one leaves the image empty.
CoverFetch picture(std::string mime, std::string bytes) { return {CoverImage{std::move(mime), std::move(bytes)}, {}}; }
CoverFetch notice(std::string_view text) { return {{}, std::string(text)}; }

class AniListLinkTest : public RefreshFixture {
 protected:
  // Consent starts switched on for each test, so a test about refusal has to overwrite the setting
  // first.
  void SetUp() override {
    add();
    put(storage::kExternalMetadataLookupKey, "true");
  }
  // A lookup that answers `answer` and counts its calls; `during` runs while "AniList is asked".
  AniListCandidateFetch lookup(AniListCandidate answer, std::function<void()> during = {}) {
    // The closure is not mutable, so the answer is copied out on each call and one lookup can
    // answer repeatedly. It holds the fixture's address to count calls and must not outlive the
    // test.
    return [this, answer = std::move(answer), during = std::move(during)](const net::HttpClient&, std::int64_t id)
               -> base::Result<AniListCandidate> {
      ++calls;
      EXPECT_EQ(id, answer.id);
      // An empty std::function throws when called, hence the test first. The hook runs before the
      // answer is returned, so its changes land while the link is still waiting.
      if (during) during();
      return answer;
    };
  }
  // The raw setting text, so comparisons also fix the key order and explicit nulls of the JSON. An
  // empty optional means no row was written.
  std::optional<std::string> selection_row() { return setting(storage::anilist_selection_key(kSeriesUrl)); }
  int calls = 0;
};

TEST_F(AniListLinkTest, ConsentIsCheckedBeforeAnythingChanges) {
  put(storage::kExternalMetadataLookupKey, "false");
  // Taken before the refused call: an equal value afterwards shows that no cover sequence was
  // reserved.
  const std::int64_t seq = cover_seq();
  auto refused = apply_anilist_link(root(), kSeriesUrl, 101, *client, lookup(candidate(101, notice("x"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), storage::kMetadataConsentOffText);
  EXPECT_EQ(cover_seq(), seq);
  // The candidate would have been valid, so a zero count shows that the refusal comes before
  // AniList is asked.
  EXPECT_EQ(calls, 0);

  // Consent is still off here, yet the error is about the library. An unknown address is therefore
  // reported ahead of missing consent.
  auto absent = apply_anilist_link(root(), "https://www.animeworld.so/play/altro.Zz9", 101, *client,
                                   lookup(candidate(101, notice("x"))));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), storage::kSourceNotInLibraryText);
}

TEST_F(AniListLinkTest, LinkStoresSelectionCoverAndMakesAniListEditorial) {
  // The setting starts on another catalogue, so finding ani_list at the end proves a replacement
  // and not just a first write. Values are JSON strings, quotes included.
  put(storage::editorial_catalog_key(kSeriesUrl), "\"my_anime_list\"");
  const std::int64_t seq = cover_seq();
  auto linked =
      apply_anilist_link(root(), kSeriesUrl, 101, *client, lookup(candidate(101, picture("image/png", kPng))));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->message, "Scheda AniList collegata. Gli episodi restano quelli della fonte.");
  EXPECT_EQ(linked->selection.poster_mime, "image/png");
  EXPECT_EQ(linked->selection.romaji, "Garasu no Sora");
  EXPECT_EQ(linked->selection.id_mal, 202);
  // One successful link takes exactly one cover sequence.
  EXPECT_EQ(cover_seq(), seq + 1);
  EXPECT_EQ(selection_row(),
            R"({"id":101,"id_mal":202,"title":"Cielo di Vetro","romaji":"Garasu no Sora","english":null,)"
            R"("native":null,"description":null,"year":2024,"format":null,"episodes":12,"poster_mime":"image/png"})");
  EXPECT_TRUE(setting(storage::poster_data_key(kSeriesUrl, storage::PosterOrigin::anilist)));
  EXPECT_EQ(setting(storage::editorial_catalog_key(kSeriesUrl)), "\"ani_list\"");

  // The same id, its cover now unavailable: the stored picture stays named.
  auto again = apply_anilist_link(root(), kSeriesUrl, 101, *client,
                                  lookup(candidate(101, notice(kCoverUnavailableNotice))));
  // The fetch brought no image, only a notice. The link still succeeds, the notice ends the
  // message, and image/png comes from the row stored for id 101 by the first call.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->message, std::string("Scheda AniList collegata. ") + std::string(kCoverUnavailableNotice));
  EXPECT_EQ(again->selection.poster_mime, "image/png");

  // Another id whose picture cannot be encoded: no media type, and the message says so.
  auto other = apply_anilist_link(root(), kSeriesUrl, 303, *client,
                                  lookup(candidate(303, picture("image/png", "not a png"))));
  // A picture that fails to encode does not undo the link. The id changed from 101 to 303, so the
  // media type of the earlier picture must not carry over: the row says null.
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->message, "Scheda AniList collegata, ma la copertina non è stata salvata.");
  EXPECT_FALSE(other->selection.poster_mime);
  EXPECT_EQ(selection_row(),
            R"({"id":303,"id_mal":202,"title":"Cielo di Vetro","romaji":"Garasu no Sora","english":null,)"
            R"("native":null,"description":null,"year":2024,"format":null,"episodes":12,"poster_mime":null})");
}

TEST_F(AniListLinkTest, LookupErrorsAndOvertakenTicketsWriteNothing) {
  const AniListCandidateFetch unknown = [](const net::HttpClient&, std::int64_t) -> base::Result<AniListCandidate> {
    return std::unexpected(base::text_error("AniList non ha trovato questa scheda anime"));
  };
  // A lookup error reaches the caller with its text unchanged, and no selection is left behind.
  auto missing = apply_anilist_link(root(), kSeriesUrl, 5, *client, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "AniList non ha trovato questa scheda anime");
  EXPECT_FALSE(selection_row());

  // A refresh (or any cover change) takes a newer cover sequence while AniList is being asked.
  auto overtaken = apply_anilist_link(root(), kSeriesUrl, 101, *client,
                                      lookup(candidate(101, picture("image/png", kPng)), [this] {
                                        // If the link holds sequence n, this reservation moves the
                                        // series to n + 1, so the link's ticket is no longer the
                                        // newest when the answer arrives.
                                        with_db([](storage::Connection& c) {
                                          return storage::reserve_cover_sequence(c, kSeriesUrl);
                                        });
                                      }));
  ASSERT_FALSE(overtaken);
  EXPECT_EQ(overtaken.error().text(), kCoverTicketSuperseded);
  // Selection, picture and editorial choice must all be absent: a partial write would name a
  // picture or a catalogue that the newer change never chose.
  EXPECT_FALSE(selection_row());
  EXPECT_FALSE(setting(storage::poster_data_key(kSeriesUrl, storage::PosterOrigin::anilist)));
  EXPECT_FALSE(setting(storage::editorial_catalog_key(kSeriesUrl)));
}

}  // namespace
}  // namespace keldo::catalogue::test
