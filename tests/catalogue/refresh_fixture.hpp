// A data root with a library database, a loopback server that plays the catalogue site, MyAnimeList and their
// picture hosts under their real names, and the catalogue client that reaches it; plus a small series page
// builder and MyAnimeList page builder for the refresh and link tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "catalogue/library_step.hpp"
#include "catalogue/page_fetch.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"
#include "temp_dir.hpp"

namespace keldo::catalogue::test {

using keldo::test::Gate;
using keldo::test::LoopbackServer;
using keldo::test::ScriptedResponse;

// The path below must stay the path part of this address: serve_series() registers the page under
// the path, while add() stores the full address.
inline constexpr std::string_view kSeriesUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";
inline constexpr std::string_view kSeriesPath = "/play/cielo-di-vetro.Ab12";
// Unix seconds, the instant at which the fixture's clock starts.
inline constexpr std::int64_t kNow = 1'767'225'600;

// Each is a valid signature followed by four filler bytes, 8 + 4 and 4 + 4. That is enough for
// signature checks, but neither is a picture that could be decoded.
inline const std::string kPng("\x89PNG\r\n\x1A\n....", 12);
inline const std::string kJpeg("\xFF\xD8\xFF\xE0....", 8);

// The setters return the object itself, so a test can chain them after of() and name only what
// differs from the defaults.
struct SeriesPage {
  int episodes = 3;
  std::optional<std::string> poster;  // og:image address
  std::optional<int> myanimelist_id;
  std::string title = "Cielo di Vetro";
  // The numbers as the page lists them, in place of "1" to `episodes` when given.
  std::vector<std::string> numbers;

  static SeriesPage of(int episodes) {
    SeriesPage page;
    page.episodes = episodes;
    return page;
  }
  SeriesPage& with_poster(std::string address) {
    poster = std::move(address);
    return *this;
  }
  SeriesPage& with_myanimelist(int id) {
    myanimelist_id = id;
    return *this;
  }
  SeriesPage& with_title(std::string text) {
    title = std::move(text);
    return *this;
  }

  // The poster and MyAnimeList elements are left out entirely when unset, which lets tests cover
  // pages without them. Values are inserted unescaped, so a title containing "<" or "&" becomes
  // part of the markup.
  std::string html() const {
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
    if (poster) out += fmt::format("<meta property=\"og:image\" content=\"{}\">", *poster);
    out += fmt::format("</head><body><h1 id=\"anime-title\" class=\"title\">{}</h1>", title);
    out += "<div id=\"player-wrapper\" class=\"player\"><div class=\"controls\">";
    if (myanimelist_id)
      out += fmt::format("<a class=\"control\" href=\"https://myanimelist.net/anime/{}/x\">MyAnimeList</a>",
                         *myanimelist_id);
    out += "</div></div><div class=\"widget servers\"><div class=\"server active\" data-name=\"9\">"
           "<ul class=\"episodes range active\">";
    std::vector<std::string> listed = numbers;
    // Given numbers win and `episodes` is then ignored. With no numbers, 2 episodes list "1" and
    // "2", linked as /ep1 and /ep2 below the series path; 0 episodes give an empty list.
    if (listed.empty()) {
      for (int i = 1; i <= episodes; ++i) listed.push_back(std::to_string(i));
    }
    for (const auto& n : listed)
      out += fmt::format("<li class=\"episode\"><a data-episode-num=\"{0}\" href=\"{1}/ep{0}\">{0}</a></li>", n,
                         kSeriesPath);
    out += "</ul></div></div></body></html>";
    return out;
  }
};

// The attributes go into the img tag as written, so a test chooses which of them carries the
// address. By default the tag is there but has none.
inline std::string myanimelist_html(std::string_view title, std::string_view picture_attributes = {},
                                    std::string_view description = "Una storia di vetro.") {
  return fmt::format(
      "<html><body><h1 class=\"title-name h1_bold_none\"><strong>{}</strong></h1>"
      "<p itemprop=\"description\">{}</p><div><img itemprop=\"image\" {}></div></body></html>",
      title, description, picture_attributes);
}

class RefreshFixture : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server is ready to be reached. If no
  // client can be made, the test is marked as failed and `client` stays empty.
  RefreshFixture() {
    auto made = catalogue_http_client(keldo::test::via_loopback(server, catalogue_client_options()));
    EXPECT_TRUE(made.has_value());
    if (made) client.emplace(std::move(*made));
  }

  const std::filesystem::path& root() const { return dir.path(); }

  // Every database helper below goes through here, so a failing step marks the test as failed even
  // when the helper drops the result.
  template <class Step>
  auto with_db(Step&& step) {
    auto out = with_library_connection(root(), std::forward<Step>(step));
    // The streamed message is evaluated only on failure, so error() is not called on a successful
    // result.
    EXPECT_TRUE(out.has_value()) << out.error().internal;
    return out;
  }

  void add(std::string_view url = kSeriesUrl) {
    with_db([&](storage::Connection& c) {
      const std::vector<std::string> one{std::string(url)};
      return storage::insert_library_sources(c, one);
    });
  }
  // Uses the constant kNow and not the clock, so moving the clock does not alter the time passed
  // here.
  void remove(std::string_view url = kSeriesUrl) {
    with_db([&](storage::Connection& c) {
      const std::vector<std::string> one{std::string(url)};
      return storage::delete_library_source(c, one, kNow);
    });
  }
  void put(std::string_view key, std::string_view value) {
    with_db([&](storage::Connection& c) { return storage::put_setting(c, key, value); });
  }
  // A missing key and a failed read both give an empty value, but the failed read has also marked
  // the test as failed.
  std::optional<std::string> setting(std::string_view key) {
    auto v = with_db([&](storage::Connection& c) { return storage::get_setting(c, key); });
    return v ? *v : std::nullopt;
  }
  // Gives -1 when there is no such row or the read fails, which keeps both apart from a counter of
  // 0.
  std::int64_t cover_seq(std::string_view url = kSeriesUrl) {
    auto v = with_db([&](storage::Connection& c) {
      return c.query_int64("SELECT cover_seq FROM anime_urls WHERE url=?", url);
    });
    return v && *v ? **v : -1;
  }
  // The empty host makes the route answer for any host name. Calling it again with another page
  // lets a test change the site between two refreshes.
  void serve_series(const SeriesPage& page) {
    server.route("", std::string(kSeriesPath), ScriptedResponse::ok(page.html()));
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to, and
  // the directory goes last.
  keldo::test::TempDir dir;
  LoopbackServer server;
  std::optional<net::HttpClient> client;
  base::ManualClock clock{base::WallTime(std::chrono::seconds(kNow))};
};

}  // namespace keldo::catalogue::test
