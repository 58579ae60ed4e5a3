// The MyAnimeList page read and link against a loopback MyAnimeList: the reference rule, every refusal of the
// page, the picture's address, and the link's rows, its keeping of an earlier picture and its cover ticket.
#include "catalogue/myanimelist_page.hpp"

#include <gtest/gtest.h>

#include "refresh_fixture.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::catalogue::test {
namespace {

using records::SourceReference;

// The id and the number in the address agree, as the reference rule demands. Tests that need
// another entry build their own reference.
const SourceReference kReference{202, "https://myanimelist.net/anime/202/Cielo_di_Vetro"};

// A reference is accepted when its id is positive and its address is an anime page of the site for
// that same id. The id is returned on success.
TEST(ParseMyAnimeListReference, IdAndAddressRules) {
  struct Case {
    SourceReference reference;
    // Empty means the reference must be accepted.
    std::optional<std::string_view> error;
  };
  // The id is judged before the address, so -4 with "not a url" reports the id. Scheme http and a
  // www host in any case pass, and "+5" reads as 5, but user information, another scheme or
  // another subdomain is refused.
  const Case cases[] = {
      {{202, "https://myanimelist.net/anime/202/x"}, {}},
      {{9, "http://WWW.MyAnimeList.NET/anime/9"}, {}},
      {{7, "http://WWW.MyAnimeList.NET/anime/9"}, kMyAnimeListNotAnimePage},  // the address names another entry
      {{5, "https://myanimelist.net/anime/+5/x"}, {}},
      {{202, "https://user@myanimelist.net/anime/202"}, kMyAnimeListNotAnimePage},
      {{202, "ftp://myanimelist.net/anime/202"}, kMyAnimeListNotAnimePage},
      {{0, "https://myanimelist.net/anime/202"}, kMyAnimeListInvalidId},
      {{-4, "not a url"}, kMyAnimeListInvalidId},
      {{202, "not a url"}, kMyAnimeListUnreadableReference},
      {{202, "https://myanimelist.net/manga/202"}, kMyAnimeListNotAnimePage},
      {{202, "https://cdn.myanimelist.net/anime/202"}, kMyAnimeListNotAnimePage},
      {{202, "https://anilist.co/anime/202"}, kMyAnimeListNotAnimePage},
  };
  for (const Case& c : cases) {
    auto got = parse_myanimelist_reference(c.reference);
    if (c.error) {
      ASSERT_FALSE(got) << c.reference.url;
      // Errors are compared by their text, so a reference refused for the wrong reason fails the
      // test too.
      EXPECT_EQ(got.error().text(), *c.error) << c.reference.url;
    } else {
      ASSERT_TRUE(got) << c.reference.url << ": " << got.error().text();
      EXPECT_EQ(*got, c.reference.id);
    }
  }
}

TEST(ParseMyAnimeListPage, TitleDescriptionAndPictureAddress) {
  auto page = parse_myanimelist_page(
      myanimelist_html("  Cielo \n di   Vetro ",
                       "data-src=\"/images/a.jpg\" src=\"https://cdn.myanimelist.net/b.jpg\""),
      "https://myanimelist.net/anime/202");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->title, "Cielo di Vetro");
  EXPECT_EQ(page->description, "Una storia di vetro.");
  EXPECT_EQ(page->picture_url, "https://myanimelist.net/images/a.jpg");

  // A blank description and an image without an address are left out of the result instead of
  // being stored as empty text, and the page is still accepted.
  auto bare = parse_myanimelist_page(myanimelist_html("T", "alt=\"x\"", "  "), "https://myanimelist.net/anime/1");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->description);
  EXPECT_FALSE(bare->picture_url);

  // The title is the one part that cannot be missing: blank text and a page without the expected
  // title markup end in the same error.
  auto blank = parse_myanimelist_page(myanimelist_html(" \t "), "https://myanimelist.net/anime/1");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), kMyAnimeListNoTitle);
  auto untitled = parse_myanimelist_page("<h1 class=\"title\">T</h1>", "https://myanimelist.net/anime/1");
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error().text(), kMyAnimeListNoTitle);
}

// Gives these tests a suite name of their own on top of the fixture, which supplies the server,
// the client and the database.
class MyAnimeListTest : public RefreshFixture {};

TEST_F(MyAnimeListTest, PageRefusalsAndAcceptedContentTypes) {
  struct Case {
    ScriptedResponse response;
    std::optional<std::string_view> error;
  };
  const std::string page = myanimelist_html("Cielo di Vetro");
  std::vector<Case> cases;
  // The waiting time from Retry-After goes into the message. Without that header the shorter
  // sentence is used, and other failing statuses are reported by their number.
  cases.push_back({ScriptedResponse::status_only(429).header("Retry-After", "30"),
                   "MyAnimeList ha limitato le richieste. Riprova tra 30 secondi."});
  cases.push_back({ScriptedResponse::status_only(429), "MyAnimeList ha limitato le richieste."});
  cases.push_back({ScriptedResponse::status_only(503), "MyAnimeList ha risposto con HTTP 503"});
  cases.push_back({ScriptedResponse::ok(""), kMyAnimeListEmptyPage});
  // Only text/html is accepted. The body here is a good page, so the refusal comes from the
  // content type alone.
  cases.push_back({ScriptedResponse::ok(page, "application/xhtml+xml"), kMyAnimeListNotHtml});
  cases.push_back({ScriptedResponse::ok(page, "text/plain"), kMyAnimeListNotHtml});
  // The byte FF never occurs in UTF-8, so one at the end makes the whole page unreadable.
  cases.push_back({ScriptedResponse::ok(page + "\xFF"), kMyAnimeListUnreadableText});
  cases.push_back({ScriptedResponse::ok(myanimelist_html("   ")), kMyAnimeListNoTitle});
  // The content type is compared without regard to case, outer spaces or parameters, so this odd
  // form is still text/html.
  cases.push_back({ScriptedResponse::ok(page, " TEXT/HTML ; charset=utf-8"), {}});
  for (const Case& c : cases) {
    // The same address gets a new response on each pass, so the cases need no references of their
    // own.
    server.route("myanimelist.net", "/anime/202", c.response);
    auto got = fetch_myanimelist_page(*client, kReference);
    if (c.error) {
      ASSERT_FALSE(got) << *c.error;
      EXPECT_EQ(got.error().text(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->id, 202);
      EXPECT_EQ(got->title, "Cielo di Vetro");
      // The page names no picture, which is not a failure: there is no image and no notice about
      // one either.
      EXPECT_FALSE(got->cover.image || got->cover.notice);
    }
  }
  // A reference that is refused never reaches the network.
  const std::size_t before = server.requests().size();
  // The address is good and only the id 0 is wrong, so an unchanged request count shows that the
  // reference is checked before any request goes out.
  EXPECT_FALSE(fetch_myanimelist_page(*client, {0, kReference.url}));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(MyAnimeListTest, LinkStoresSelectionPictureAndFirstEditorialChoice) {
  add();
  // Both attributes name a picture, but only the data-src one is served. The request count further
  // down shows that the other is not even tried.
  server.route("myanimelist.net", "/anime/202",
               ScriptedResponse::ok(myanimelist_html("Cielo di Vetro", "data-src=\"/img/c.png\" src=\"/img/no.png\"")));
  server.route("myanimelist.net", "/img/c.png", ScriptedResponse::ok(kPng, "image/png"));
  const std::int64_t seq_before = cover_seq();

  auto linked = apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, std::nullopt);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->message, "Scheda MyAnimeList collegata. Gli episodi restano quelli della fonte.");
  // The media type is that of the picture fetched, and it is kept in the selection while the
  // picture has a row of its own.
  const records::MyAnimeListSelection expected{202, "Cielo di Vetro", "Una storia di vetro.", "image/png"};
  EXPECT_EQ(linked->selection, expected);
  EXPECT_EQ(cover_seq(), seq_before + 1);  // no ticket given: one was reserved
  EXPECT_EQ(setting(storage::myanimelist_selection_key(kSeriesUrl)),
            records::serialize_myanimelist_selection(expected));
  EXPECT_TRUE(setting(storage::poster_data_key(kSeriesUrl, storage::PosterOrigin::myanimelist)));
  // The choice is stored as JSON, so the quotes are part of the value. It is written here because
  // no choice existed before.
  EXPECT_EQ(setting(storage::editorial_catalog_key(kSeriesUrl)), "\"my_anime_list\"");
  EXPECT_EQ(server.request_count("/img/no.png"), 0u);

  // The same id again, its picture now missing: the earlier picture stays named and the notice is told.
  server.route("myanimelist.net", "/img/c.png", ScriptedResponse::status_only(404));
  // A failed picture does not fail the link. The selection keeps image/png because the id is
  // unchanged, so the picture stored earlier still belongs to this entry.
  auto again = apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->message, std::string("Scheda MyAnimeList collegata. ") + std::string(kCoverUnavailableNotice));
  EXPECT_EQ(again->selection.poster_mime, "image/png");

  // Another id without a picture stores no media type.
  server.route("myanimelist.net", "/anime/303", ScriptedResponse::ok(myanimelist_html("Altro")));
  // With a new id the earlier picture belongs to another entry, so its media type must not carry
  // over. The message has no notice, since this page names no picture that could fail.
  auto other = apply_myanimelist_link(root(), kSeriesUrl, {303, "https://myanimelist.net/anime/303"}, *client, false,
                                      std::nullopt);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(other->selection.poster_mime);
  EXPECT_EQ(other->message, "Scheda MyAnimeList collegata. Gli episodi restano quelli della fonte.");
}

TEST_F(MyAnimeListTest, EditorialChoiceIsKeptUnlessForced) {
  add();
  server.route("myanimelist.net", "/anime/202", ScriptedResponse::ok(myanimelist_html("Cielo di Vetro")));
  // An earlier choice of another catalogue, in the stored JSON form.
  put(storage::editorial_catalog_key(kSeriesUrl), "\"ani_list\"");
  // The link itself succeeds. Only the editorial choice is left alone, because the force argument
  // is false.
  ASSERT_TRUE(apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, std::nullopt));
  EXPECT_EQ(setting(storage::editorial_catalog_key(kSeriesUrl)), "\"ani_list\"");
  // The same call with force set replaces the choice.
  ASSERT_TRUE(apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, true, std::nullopt));
  EXPECT_EQ(setting(storage::editorial_catalog_key(kSeriesUrl)), "\"my_anime_list\"");
}

TEST_F(MyAnimeListTest, MovedTicketAndMissingSourceWriteNothing) {
  server.route("myanimelist.net", "/anime/202",
               ScriptedResponse::ok(myanimelist_html("Cielo di Vetro", "src=\"https://cdn.myanimelist.net/c.png\"")));
  server.route("cdn.myanimelist.net", "/c.png", ScriptedResponse::ok(kPng, "image/png"));

  // The series has not been added yet, although the page and its picture are ready to be served.
  // The empty request list shows that the library is checked before the network is used.
  auto absent = apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), storage::kSourceNotInLibraryText);
  EXPECT_TRUE(server.requests().empty());

  add();
  // Reserved first and then overtaken by the next reservation, so it stands for a link that was
  // started earlier and finishes late.
  auto ticket = with_db([](storage::Connection& c) { return storage::reserve_cover_sequence(c, kSeriesUrl); });
  ASSERT_TRUE(ticket);
  with_db([](storage::Connection& c) { return storage::reserve_cover_sequence(c, kSeriesUrl); });  // a newer one
  auto moved = apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, *ticket);
  // The page and the picture can both be fetched, so only the old ticket can cause this refusal.
  // None of the three rows may appear: selection, picture and editorial choice are written
  // together or not at all.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kCoverTicketSuperseded);
  EXPECT_FALSE(setting(storage::myanimelist_selection_key(kSeriesUrl)));
  EXPECT_FALSE(setting(storage::poster_data_key(kSeriesUrl, storage::PosterOrigin::myanimelist)));
  EXPECT_FALSE(setting(storage::editorial_catalog_key(kSeriesUrl)));

  // A page that cannot be read writes nothing either.
  server.route("myanimelist.net", "/anime/202", ScriptedResponse::status_only(429));
  // No ticket is passed, so the outdated one plays no part and the error is that of the page.
  auto limited = apply_myanimelist_link(root(), kSeriesUrl, kReference, *client, false, std::nullopt);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), kMyAnimeListRateLimited);
  EXPECT_FALSE(setting(storage::myanimelist_selection_key(kSeriesUrl)));
}

}  // namespace
}  // namespace keldo::catalogue::test
