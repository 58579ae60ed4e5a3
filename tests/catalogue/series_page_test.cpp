/*
 * Drives the series page parser with stored pages and short HTML snippets and compares the parsed
 * title, status, language, cover, outside references and episodes with exact values. Stored pages
 * show how the rules act together, while the tables of snippets pin one rule per row. Parses
 * expected to succeed generally go through parse_ok, and those expected to fail call
 * parse_series_page directly to read the error. The reference parser and the sort value are also
 * tested on their own. The tests share constants and small builders but no mutable state, so their
 * order does not matter.
 */
#include "catalogue/series_page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "catalogue_test_util.hpp"

namespace keldo::catalogue {
namespace {

// Base for relative addresses in the snippets. Resolving drops its last segment, so "i.gif"
// becomes /play/i.gif, while "/c.jpg" starts at the site root.
constexpr const char* kPage = "https://www.animeworld.so/play/serie.Ab12";

// A failed parse is recorded with its internal error text, and the test goes on with an empty
// series. Callers that index into the episodes therefore rely on the parse having succeeded.
ScrapedSeries parse_ok(std::string_view html, std::string_view page = kPage) {
  auto result = parse_series_page(html, page);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().internal);
  return result ? *result : ScrapedSeries{};
}

// Keeps the order of the episodes, so one comparison checks both which keys were kept and how they
// were sorted.
std::vector<std::string> numbers(const ScrapedSeries& s) {
  std::vector<std::string> out;
  for (const auto& e : s.episodes) out.push_back(e.number);
  return out;
}

// Each pair is the episode's key followed by the label as the page wrote it, for example {"2",
// "2.0"}. The two differ when the key was normalised.
std::vector<SourceEpisodeLabel> labels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<SourceEpisodeLabel> out;
  for (const auto& [number, raw] : pairs) out.push_back({number, raw});
  return out;
}

// The wrapper needs both class names: with "servers" alone the parser finds no episodes, as
// EpisodesOnlyInsideTheFirstServersWidget checks.
std::string servers(std::string_view links) {
  return "<div class=\"widget servers\">" + std::string(links) + "</div>";
}

TEST(SeriesPage, TypicalPage) {
  const auto s = parse_ok(read_fixture("series_typical.html"), "https://www.animeworld.so/play/cielo-di-vetro.Ab12");
  EXPECT_EQ(s.title, "Cielo di Vetro");
  EXPECT_TRUE(s.title_found);
  EXPECT_EQ(s.status, "in corso");
  // The field is an optional bool, and an empty optional does not equal false. This line therefore
  // demands a definite "not complete", unlike the has_value checks further down, which demand
  // "unknown".
  EXPECT_EQ(s.source_complete, false);
  EXPECT_EQ(s.language, "sub ita");
  EXPECT_EQ(s.language_evidence, LanguageEvidence::observed);
  EXPECT_EQ(s.poster_url, "https://img.animeworld.so/locandine/cielo-di-vetro.jpg");
  // Links outside the player area (an aside, a sidebar inside a player) do not count.
  EXPECT_EQ(s.anilist, (SourceReference{101, "https://anilist.co/anime/101/cielo-di-vetro"}));
  EXPECT_EQ(s.myanimelist, (SourceReference{202, "https://myanimelist.net/anime/202/Cielo_di_Vetro"}));
  EXPECT_FALSE(s.anilist_conflict);
  EXPECT_FALSE(s.myanimelist_conflict);
  // The second server repeats the numbers: the first links win, all six are labels; the script's markup and
  // the footer link are no episodes.
  const std::vector<ScrapedEpisode> expected = {
      {"1", "1", 1.0, std::nullopt, "https://www.animeworld.so/play/cielo-di-vetro.Ab12/Cd01"},
      {"2", "2", 2.0, std::nullopt, "https://www.animeworld.so/play/cielo-di-vetro.Ab12/Cd02"},
      {"3", "3", 3.0, "Il ritorno", "https://www.animeworld.so/play/cielo-di-vetro.Ab12/Cd03"},
  };
  EXPECT_EQ(s.episodes, expected);
  // Labels stay in page order and keep repeats, so two servers with three links each give six
  // labels but three episodes.
  EXPECT_EQ(s.source_episode_labels, labels({{"1", "1"}, {"2", "2"}, {"3", "3"}, {"1", "1"}, {"2", "2"}, {"3", "3"}}));
}

TEST(SeriesPage, FinishedSeries) {
  const auto s = parse_ok(read_fixture("series_finished.html"), "https://www.animeworld.so/play/sette-lune.Qw34");
  EXPECT_EQ(s.title, "Le Sette Lune");
  EXPECT_EQ(s.status, "finito");
  EXPECT_EQ(s.source_complete, true);
  EXPECT_EQ(s.language, "sub ita");
  // The language text is the same as in the page above; only the evidence tells that it was
  // assumed here and not read from the page.
  EXPECT_EQ(s.language_evidence, LanguageEvidence::fallback);
  EXPECT_EQ(s.poster_url, "https://www.animeworld.so/locandine/sette-lune.webp");
  EXPECT_FALSE(s.anilist.has_value());
  EXPECT_FALSE(s.myanimelist.has_value());
  const std::vector<ScrapedEpisode> expected = {
      {"1", "1", 1.0, "Episodio 1 - L'inizio", "https://www.animeworld.so/play/sette-lune.Qw34/e01"},
      {"2", "2", 2.0, std::nullopt, "https://www.animeworld.so/play/sette-lune.Qw34/e02"},
      {"12", "12", 12.0, std::nullopt, "https://www.animeworld.so/play/sette-lune.Qw34/e12"},
  };
  EXPECT_EQ(s.episodes, expected);
  // The page lists its links newest first. The labels keep that order, 12, 2, 1, while the
  // episodes above are sorted by value, 1, 2, 12.
  EXPECT_EQ(s.source_episode_labels, labels({{"12", "12"}, {"2", "2"}, {"1", "1"}}));
}

TEST(SeriesPage, DubbedSeries) {
  const auto s = parse_ok(read_fixture("series_dubbed.html"), "https://www.animeworld.so/play/cielo-di-vetro-ita.Xy99");
  EXPECT_EQ(s.title, "Cielo di Vetro (ITA)");
  EXPECT_EQ(s.status, "finito");  // from the status filter link alone
  // A status filter link can set the status but gives no completeness, which needs a status row in
  // the information list.
  EXPECT_FALSE(s.source_complete.has_value());
  EXPECT_EQ(s.language, "ita");  // the language meta element wins over the information list
  EXPECT_EQ(s.language_evidence, LanguageEvidence::observed);
  EXPECT_EQ(s.poster_url, "https://img.animeworld.so/locandine/cielo-di-vetro-ita.png");
  EXPECT_EQ(numbers(s), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(s.episodes[0].title.has_value());
  EXPECT_EQ(s.episodes[1].url, "https://www.animeworld.so/play/cielo-di-vetro-ita.Xy99/a2");
}

TEST(SeriesPage, OddLabels) {
  const auto s = parse_ok(read_fixture("series_odd_labels.html"), "https://www.animeworld.so/play/numeri.Zz11");
  EXPECT_EQ(s.title, "Numeri Strani");
  // Contradicting status rows: no completeness; the first row says airing.
  EXPECT_FALSE(s.source_complete.has_value());
  EXPECT_EQ(s.status, "in corso");
  EXPECT_FALSE(s.anilist.has_value());
  EXPECT_TRUE(s.anilist_conflict);
  EXPECT_EQ(s.myanimelist, (SourceReference{77, "https://www.myanimelist.net/anime/77/x"}));
  EXPECT_FALSE(s.myanimelist_conflict);
  // -0 before 0; equal values by their key text; "2.0" is a second link of "2", "02" a key of its own.
  EXPECT_EQ(numbers(s), (std::vector<std::string>{"-0", "0", "OAV", "SP", "1", "1.5", "02", "2", "10", "1e1"}));
  // Negative zero compares equal to zero, so an ordinary comparison could not tell whether the
  // sign survived; signbit can.
  EXPECT_TRUE(std::signbit(s.episodes[0].sort_value));
  // The label 1e1 is read as a number and ties with "10". The key text then decides: "10" comes
  // before "1e1" because '0' sorts before 'e'. In the same way "02" precedes "2", and "OAV" and
  // "SP" follow "0", all three having the value 0.
  EXPECT_EQ(s.episodes[9].sort_value, 10.0);
  std::vector<std::optional<std::string>> titles;
  for (const auto& e : s.episodes) titles.push_back(e.title);
  const std::vector<std::optional<std::string>> expected_titles = {
      std::nullopt, std::nullopt, std::nullopt, "Speciale di Natale", std::nullopt,
      "Episodio 1.5",  // the point is removed from the title only, so the comparison never matches
      std::nullopt,    // a present but blank title attribute wins over the link text
      "Il secondo",   std::nullopt, std::nullopt,
  };
  EXPECT_EQ(titles, expected_titles);
  // Of the two links with key "2", the one labelled "2" comes first in the page and supplies the
  // address; the one labelled "2.0" adds only a label.
  EXPECT_EQ(s.episodes[7].url, "https://www.animeworld.so/play/e2");
  EXPECT_EQ(s.source_episode_labels, labels({{"10", "10"},
                                             {"2", "2"},
                                             {"1.5", "1.5"},
                                             {"SP", "SP"},
                                             {"2", "2.0"},
                                             {"02", "02"},
                                             {"-0", "-0"},
                                             {"0", "0"},
                                             {"OAV", "OAV"},
                                             {"1e1", "1e1"},
                                             {"1", "1"}}));
}

TEST(SeriesPage, TwoThousandEpisodes) {
  const auto s = parse_ok(read_fixture("series_2000.html"), "https://www.animeworld.so/play/lungo-viaggio.Lv01");
  EXPECT_EQ(s.title, "Il Lungo Viaggio");
  ASSERT_EQ(s.episodes.size(), 2000u);
  // Fifty links repeat a number already seen: they add labels but no episodes.
  EXPECT_EQ(s.source_episode_labels.size(), 2050u);
  for (std::size_t i = 0; i < s.episodes.size(); ++i) {
    const auto& e = s.episodes[i];
    // The assertions are fatal so that a shift in the order stops at the first wrong episode
    // instead of reporting up to 2000 of them. Index 0 must hold number "1", index 6 number "7",
    // which is the first with a title.
    ASSERT_EQ(e.number, std::to_string(i + 1));
    ASSERT_EQ(e.title.has_value(), (i + 1) % 7 == 0) << e.number;
  }
  EXPECT_EQ(s.episodes[49].url, "https://www.animeworld.so/play/lungo-viaggio.Lv01/e0050");
  EXPECT_EQ(s.episodes[1999].url, "https://www.animeworld.so/play/lungo-viaggio.Lv01/e2000");
}

TEST(SeriesPage, BrokenMarkupGivesDefaults) {
  const auto s = parse_ok(read_fixture("series_broken.html"), "https://www.animeworld.so/play/rotto");
  EXPECT_EQ(s.title, "Rotto");
  // The unclosed dt swallows all that follows, so its text is no status row.
  EXPECT_EQ(s.status, "in corso");
  EXPECT_FALSE(s.source_complete.has_value());
  EXPECT_EQ(s.language_evidence, LanguageEvidence::fallback);
  EXPECT_FALSE(s.poster_url.has_value());  // a blank og:image is no candidate, and there is no other
  // The unclosed first link holds the second; the link after the closed servers widget does not count.
  ASSERT_EQ(numbers(s), (std::vector<std::string>{"href=", "1"}));
  // The broken markup makes "href=" the episode number and leaves the link without an address of
  // its own, so it resolves to the page. As a label that is no number it sorts as 0, ahead of "1".
  EXPECT_EQ(s.episodes[0].url, "https://www.animeworld.so/play/rotto");
  EXPECT_EQ(s.episodes[0].title, "x");
  EXPECT_EQ(s.episodes[1].url, "https://www.animeworld.so/play/rotto/1");
  // The unclosed link also takes in the text after it, which turns the plain "1" into "1x". That
  // no longer equals the number, so it is kept as a title.
  EXPECT_EQ(s.episodes[1].title, "1x");

  // Malformed input is no error for the parser: empty text, stray brackets, bytes that are not
  // UTF-8, cut-off tags and a reference to character zero must all give a result with the default
  // status and language.
  for (const char* junk : {"", "<", "<<<>>>", "\xFF\xFE<div class=\"widget servers\"><a data-episode-num>",
                           "<div class='widget servers'><a data-episode-num=1 href='\x01'>", "&#0;&amp"}) {
    const auto result = parse_series_page(junk, kPage);
    // Must be fatal, since the lines below read through the result.
    ASSERT_TRUE(result.has_value()) << junk;
    EXPECT_FALSE(result->title_found);
    EXPECT_EQ(result->status, "in corso");
    EXPECT_EQ(result->language, "sub ita");
  }
}

TEST(SeriesPage, NoExpectedElements) {
  const auto s = parse_ok("<html><body><p>niente</p></body></html>");
  EXPECT_EQ(s.title, "");
  EXPECT_FALSE(s.title_found);
  EXPECT_EQ(s.status, "in corso");
  EXPECT_FALSE(s.source_complete.has_value());
  EXPECT_EQ(s.language, "sub ita");
  EXPECT_EQ(s.language_evidence, LanguageEvidence::fallback);
  // One check for three fields: it fails as soon as any of them holds a value.
  EXPECT_FALSE(s.poster_url || s.anilist || s.myanimelist);
  EXPECT_TRUE(s.episodes.empty());
  EXPECT_TRUE(s.source_episode_labels.empty());
}

TEST(SeriesPage, TitleRules) {
  // The order of the sources is the h1 with the id anime-title, then og:title, then the title
  // element. A blank h1 passes the choice on, and a class of that name does not count. The title
  // element is cut at the bar, so "T | AnimeWorld" gives "T" and " | solo sito" gives nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"<h1 id=anime-title> A \n B </h1><title>T</title>", "A B"},
      {"<h1 id=anime-title> </h1><meta property=og:title content=' O '><title>T</title>", "O"},
      {"<h1 class=anime-title>X</h1><title>T | AnimeWorld</title>", "T"},
      // The first og:title with a content decides; a blank one moves on to the title element.
      {"<meta property=og:title><meta property=og:title content=' '><meta property=og:title content=Z><title>T|x</title>",
       "T"},
      {"<meta property=og:title><meta property=og:title content=Z>", "Z"},
      {"<title> | solo sito</title>", ""},
      {"<title>Nome &amp; Co | AnimeWorld</title><title>Altro</title>", "Nome & Co"},
  };
  for (const auto& [html, title] : cases) {
    const auto s = parse_ok(html);
    EXPECT_EQ(s.title, title) << html;
    // An empty title and a title not found must go together, so a caller can test either one.
    EXPECT_EQ(s.title_found, !title.empty()) << html;
  }
}

TEST(SeriesPage, StatusRules) {
  // Status and completeness are separate readings of the same widget with different strictness, so
  // each row states both. An empty complete means that the page gives no clear answer.
  struct Case {
    std::string widget;
    std::string status;
    std::optional<bool> complete;
  };
  // With contradicting rows the status follows the first row and the completeness stays empty. A
  // filter link outranks the rows for the status alone, which is why one case gives "finito" with
  // completeness false. An unknown word such as "Sconosciuto" is no evidence, so a later "Finito"
  // still decides both. A row needs a list of class meta and the exact label "Stato:", with its
  // colon, after surrounding blanks are removed.
  const Case cases[] = {
      {"<dl class=meta><dt>Stato:</dt><dd>In corso</dd></dl><dl class=meta><dt>Stato:</dt><dd>Finito</dd></dl>",
       "in corso", std::nullopt},
      {"<dl class=meta><dt>Stato:</dt><dd>Finito</dd></dl><dl class=meta><dt>Stato:</dt><dd>In corso</dd></dl>",
       "finito", std::nullopt},
      {"<dl class=meta><dt>Stato:</dt><dd>Finito </dd></dl>", "finito", true},
      {"<dl class=meta><dt>Stato:</dt><dd>IN CORSO</dd></dl><a href='/filter?status=1'>Finito</a>", "finito", false},
      {"<a href='/filter?status=1'>Finito</a>", "finito", std::nullopt},
      {"<a href='/filter?status=1&x'>Finito</a>", "in corso", std::nullopt},
      // The completeness reads the node right after the dt; the status reads the next dd of the same list.
      {"<dl class=meta><dt>Stato:</dt><span>?</span><dd>Finito</dd></dl>", "finito", std::nullopt},
      // The status reads "contains", the completeness an exact word.
      {"<dl class=meta><dt>Stato:</dt><dd>Finito il 3</dd></dl>", "finito", std::nullopt},
      {"<dl class=meta><dt>Stato:</dt><dd>Sconosciuto</dd><dt>Stato:</dt><dd>Finito</dd></dl>", "finito", true},
      {"<dl><dt>Stato:</dt><dd>Finito</dd></dl>", "in corso", std::nullopt},
      // Case is folded by the full Unicode mapping: the dotted capital I lower-cases to "i" and a combining dot.
      {"<dl class=meta><dt>Stato:</dt><dd>F\u0130NITO</dd></dl>", "in corso", std::nullopt},
      {"<dl class=meta><dt> Stato: </dt><dd>\n IN\u00A0 CORSO\t</dd></dl>", "in corso", false},
      {"<dl class=meta><dt>Stato</dt><dd>Finito</dd></dl>", "in corso", std::nullopt},
      {"<dl class=meta><div><dt>Stato:</dt></div><dd>Finito</dd></dl>", "in corso", std::nullopt},
  };
  for (const auto& c : cases) {
    // The class names are in the reverse order of the snippet below, so the match must go by
    // single class names and not by the whole attribute text.
    const auto s = parse_ok("<div class='info widget'>" + c.widget + "</div>");
    EXPECT_EQ(s.status, c.status) << c.widget;
    EXPECT_EQ(s.source_complete, c.complete) << c.widget;
  }
  // Rows outside the first information widget do not count.
  const auto outside = parse_ok(
      "<div class='widget info'></div><div class='widget info'><dl class=meta><dt>Stato:</dt><dd>Finito</dd></dl></div>");
  // The first widget is empty, and the search ends there; falling through to the second would give
  // "finito" and a completeness.
  EXPECT_EQ(outside.status, "in corso");
  EXPECT_FALSE(outside.source_complete.has_value());
}

TEST(SeriesPage, LanguageRules) {
  // The evidence has to be checked beside the language because "sub ita" is both a value the page
  // can state and the default when it states nothing.
  struct Case {
    std::string html;
    std::string language;
    LanguageEvidence evidence;
  };
  // A language meta element that is missing its content or names no known form, such as
  // "Giapponese", passes the choice on to the audio item. If that does not help either, "(ITA)" in
  // the title gives "ita", but as fallback only. Items outside the anime-info block are not read.
  // In the last case "Sub" lies inside the block and "ita" after it, so the two never join into an
  // observed "sub ita".
  const Case cases[] = {
      {"<meta name=language content=Giapponese><div class=anime-info><li>Audio: Italiano</li></div>", "ita",
       LanguageEvidence::observed},
      {"<meta name=language content='SUB ITA'>", "sub ita", LanguageEvidence::observed},
      {"<meta name=language><div class=anime-info><li>Audio: Giapponese sub ita</li></div>", "sub ita",
       LanguageEvidence::observed},
      {"<div class=anime-info><li>Lingua: Italiano</li><li>Audio: Giapponese</li><li>AUDIO: ITA</li></div>", "ita",
       LanguageEvidence::observed},
      {"<div class=anime-info><li>Audio: Giapponese</li></div><title>Nome (ITA)</title>", "ita",
       LanguageEvidence::fallback},
      {"<title>Nome</title>", "sub ita", LanguageEvidence::fallback},
      {"<li>Audio: Italiano</li><title>Nome</title>", "sub ita", LanguageEvidence::fallback},
      // Unclosed items nest: the first one holds the words of all that follow it.
      {"<div class=anime-info><li>Genere: x<li>Audio: Italiano<li>Stato</div>", "ita", LanguageEvidence::observed},
      {"<div class=anime-info><li>Genere: x<li>Audio: Giapponese<li>Sub</div><li>ita</li>", "sub ita",
       LanguageEvidence::fallback},
  };
  for (const auto& c : cases) {
    const auto s = parse_ok(c.html);
    EXPECT_EQ(s.language, c.language) << c.html;
    EXPECT_EQ(s.language_evidence, c.evidence) << c.html;
  }
}

TEST(SeriesPage, CoverRules) {
  // Blank candidates are skipped, but the first one with text is final: in the last case the
  // address that cannot be resolved leaves the cover empty although a good image follows.
  // Lazy-loading attributes win over src unless blank. The anime-thumb class counts on a div
  // around the image, not on a span or on the image itself.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<img class=cover data-src=' ' src='/c.jpg'>", "https://www.animeworld.so/c.jpg"},
      {"<meta name=twitter:image content=' '><meta itemprop=image content='//cdn.example.net/i.png'>",
       "https://cdn.example.net/i.png"},
      {"<link rel='icon IMAGE_SRC' href=' '><link rel=image_src href='i.gif'><img class=poster src=x>",
       "https://www.animeworld.so/play/i.gif"},
      {"<div class=anime-thumb><span><img data-original=/o.jpg src=/s.jpg></span></div>",
       "https://www.animeworld.so/o.jpg"},
      {"<span class=anime-thumb><img src=/s.jpg></span>", std::nullopt},
      {"<img class=anime-thumb src=/s.jpg>", std::nullopt},
      {"<img class=cover src=' '><img class=cover src=/second.jpg>", "https://www.animeworld.so/second.jpg"},
      {"<meta property=og:image content='http://[::1'><img class=cover src=/c.jpg>", std::nullopt},
  };
  for (const auto& [html, cover] : cases) EXPECT_EQ(parse_ok(html).poster_url, cover) << html;
}

TEST(SeriesPage, OutsideReferences) {
  // Reused in most rows, so that each row varies only the surroundings of the link or the second
  // link beside it.
  const std::string five = "<a href='https://anilist.co/anime/5/x'>AniList</a>";
  struct Case {
    std::string html;
    std::optional<std::int64_t> anilist;
    bool conflict;
  };
  // Two links with the same id agree even when their paths differ; 5 against 6 clears the
  // reference and sets the conflict. The player area may be named by id or class, in any letter
  // case. Blocks for related series are excluded when they lie between player and link, but
  // "related" on the player itself does no harm. The link text must be the site's name alone, so
  // "AniList ufficiale" is left out.
  const Case cases[] = {
      {"<div class=player>" + five + "<a href='https://anilist.co/anime/5'>anilist</a></div>", 5, false},
      {"<div class=player>" + five + "<a href='https://anilist.co/anime/6'>AniList</a></div>", std::nullopt, true},
      {"<div id=Player-Box>" + five + "</div>", 5, false},
      {"<div class='player related'>" + five + "</div>", 5, false},
      {"<div class=player><div class=Sidebar-x>" + five + "</div></div>", std::nullopt, false},
      {"<div class=player><aside>" + five + "</aside></div>", std::nullopt, false},
      {"<div class=player><div class=correlati>" + five + "</div></div>", std::nullopt, false},
      {"<a class=player href='https://anilist.co/anime/5'>AniList</a>", std::nullopt, false},
      {five, std::nullopt, false},
      {"<div class=player><a href='https://anilist.co/anime/5'>AniList ufficiale</a></div>", std::nullopt, false},
      {"<div class=player><a>AniList</a>" + five + "</div>", 5, false},
      // A link that does not parse as a reference is ignored, and so cannot conflict.
      {"<div class=player>" + five + "<a href='https://anilist.co/manga/6'>AniList</a></div>", 5, false},
  };
  for (const auto& c : cases) {
    const auto s = parse_ok(c.html);
    // Reduces the reference to its id, so that a row need not spell out the normalised address.
    EXPECT_EQ(s.anilist ? std::optional(s.anilist->id) : std::nullopt, c.anilist) << c.html;
    EXPECT_EQ(s.anilist_conflict, c.conflict) << c.html;
  }
  // The exclusion of related blocks holds for the MyAnimeList link too, not just for AniList.
  const auto nested = parse_ok(
      "<div class=player><div class=related-anime><a href='https://myanimelist.net/anime/9'>MyAnimeList</a></div></div>");
  EXPECT_FALSE(nested.myanimelist.has_value());
}

TEST(SeriesPage, SourceReferencePathRule) {
  // The id must be a whole positive number that fits 64 bits: "+077" gives 77, while 0, -4, 12a
  // and a value of twenty digits are refused. Host and the word "anime" match in any case, but a
  // subdomain, a user name, another scheme or a relative address rules the link out.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"https://myanimelist.net/anime/77", 77},
      {"https://WWW.MyAnimeList.net/ANIME/+077/x/y", 77},
      {"http://myanimelist.net/anime/1", 1},
      {"https://myanimelist.net/anime/0", std::nullopt},
      {"https://myanimelist.net/anime/-4", std::nullopt},
      {"https://myanimelist.net/anime/99999999999999999999", std::nullopt},
      {"https://myanimelist.net/anime/12a", std::nullopt},
      {"https://myanimelist.net/anime/", std::nullopt},
      {"https://myanimelist.net/anime", std::nullopt},
      {"https://myanimelist.net/manga/3", std::nullopt},
      {"https://m.myanimelist.net/anime/3", std::nullopt},
      {"https://user@myanimelist.net/anime/3", std::nullopt},
      {"ftp://myanimelist.net/anime/3", std::nullopt},
      {"/anime/3", std::nullopt},
  };
  for (const auto& [href, id] : cases) {
    const auto ref = parse_source_reference(href, kMyAnimeListHost);
    EXPECT_EQ(ref ? std::optional(ref->id) : std::nullopt, id) << href;
  }
  // The stored address has scheme and host in lower case, while query and fragment stay as
  // written.
  EXPECT_EQ(parse_source_reference("HTTPS://MyAnimeList.net/anime/5?x#y", kMyAnimeListHost)->url,
            "https://myanimelist.net/anime/5?x#y");
}

TEST(SeriesPage, EpisodeLinksAndTitles) {
  const auto s = parse_ok(servers(
      "<a data-episode-num='1' href='/e1'>1</a>"
      "<a data-episode-num='2' href='/e2'>2</a>"
      "<a data-episode-num='1.0' href='/e1bis'>1</a>"
      "<a data-episode-num='3' data-episode-title='Episodio 3' href='/e3'>x</a>"
      "<a data-episode-num='4' data-episode-title='Episodio 4 - L&#39;inizio' data-title='no' href='/e4'>x</a>"
      "<a data-episode-num='5' data-title='Ep. 5' href='/e5'>Titolo</a>"
      "<a data-episode-num='6' href='/e6'>Episode   6</a>"
      "<a data-episode-num='7' href='/e7'> Ep 7 bis </a>"
      "<a data-episode-num='Sp' href='/sp'>episodio sp</a>"
      "<a data-episode-num='8'>EP.8</a>"));
  // Ten links give nine episodes, since "1.0" has the key "1" and is dropped as a repeat. "Sp" has
  // the sort value 0 and moves to the front.
  EXPECT_EQ(numbers(s), (std::vector<std::string>{"Sp", "1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(s.source_episode_labels.size(), 10u);
  // Index 2 is the third link in page order; its raw label survives although its address /e1bis is
  // not used.
  EXPECT_EQ(s.source_episode_labels[2], (SourceEpisodeLabel{"1", "1.0"}));
  EXPECT_EQ(s.episodes[1].url, "https://www.animeworld.so/e1");
  std::vector<std::optional<std::string>> titles;
  for (const auto& e : s.episodes) titles.push_back(e.title);
  // A title that only repeats the number is dropped: "Ep. 5" becomes "Ep 5" once the point is
  // gone, and "Episode   6" matches after its blanks collapse. "EP.8" becomes "EP8", which lacks
  // the blank, so it stays. For number 5 the generic data-title still wins over the text "Titolo",
  // which leaves no title at all.
  const std::vector<std::optional<std::string>> expected = {
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Episodio 4 - L'inizio", std::nullopt, std::nullopt,
      "Ep 7 bis",   "EP.8"};
  EXPECT_EQ(titles, expected);
  // A link without href points at the page itself.
  EXPECT_EQ(s.episodes[8].url, kPage);
}

TEST(SeriesPage, UnclosedLinksCannotMakeTitlesGrowWithThePage) {
  // Every unclosed link holds the text of all the links after it; titles stay bounded all the same.
  std::string links;
  for (int i = 1; i <= 3000; ++i) {
    // Without a bound the first title would hold the text of all 3000 links, about 34,900 bytes,
    // and the sum over all titles would grow with the square of the number of links.
    links += "<a data-episode-num='" + std::to_string(i) + "' href='/e" + std::to_string(i) + "'>titolo " +
             std::to_string(i) + " ";
  }
  const auto s = parse_ok(servers(links));
  ASSERT_EQ(s.episodes.size(), 3000u);
  for (const auto& e : s.episodes) {
    ASSERT_TRUE(e.title.has_value());
    // The size is counted in bytes, not characters.
    EXPECT_LE(e.title->size(), 4000u);
  }
  // The last link has nothing after it, so its title must come through whole, with just the
  // trailing blank removed.
  EXPECT_EQ(s.episodes.back().title, "titolo 3000");
}

TEST(SeriesPage, EpisodesOnlyInsideTheFirstServersWidget) {
  const auto s = parse_ok(
      "<a data-episode-num=9 href=/x>9</a>" + servers("<div><a data-episode-num=1 href=/a>1</a></div><a href=/b>2</a>") +
      servers("<a data-episode-num=2 href=/c>2</a>"));
  // Number 9 stands before the widget and number 2 in a second one, so neither counts. The link to
  // /b lies inside but has no episode number. Number 1 counts although a div separates it from the
  // widget.
  EXPECT_EQ(numbers(s), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(parse_ok("<div class=servers><a data-episode-num=1 href=/a>1</a></div>").episodes.empty());
}

TEST(SeriesPage, SortOrder) {
  const auto s = parse_ok(servers(
      "<a data-episode-num=10 href=a>10</a><a data-episode-num=2 href=b>2</a>"
      "<a data-episode-num=1.5 href=c>1.5</a><a data-episode-num=SP href=d>SP</a>"));
  // Ordered by value, not by text: "10" comes after "2", and "SP", worth 0, comes before 1.5.
  EXPECT_EQ(numbers(s), (std::vector<std::string>{"SP", "1.5", "2", "10"}));
  // Stable: a single episode is left as it is, values that do not parse or are not finite sort as 0.
  const auto t = parse_ok(servers(
      "<a data-episode-num=inf href=a>x</a><a data-episode-num=-1 href=b>x</a><a data-episode-num=NaN href=c>x</a>"
      "<a data-episode-num=1e999 href=d>x</a><a data-episode-num=-0.0 href=e>x</a>"));
  // -1 is the one value below zero. The other four tie at 0 and go by key text, where '-' precedes
  // '1', '1' precedes 'N' and capitals precede small letters. "-0.0" has been shortened to the key
  // "-0".
  EXPECT_EQ(numbers(t), (std::vector<std::string>{"-1", "-0", "1e999", "NaN", "inf"}));
}

TEST(SeriesPage, EpisodeSortValue) {
  // The whole text must be a number once outer blanks are removed: "1,5" gives 0 and not 1.
  // Infinity, NaN and an overflow such as 1e999 also give 0, which keeps the sort free of values
  // that have no usable order.
  const std::pair<const char*, double> cases[] = {
      {" 12 ", 12.0}, {"1.5", 1.5}, {"-2", -2.0}, {"1e3", 1000.0}, {"SP", 0.0},   {"inf", 0.0},
      {"NaN", 0.0},   {"1,5", 0.0}, {"", 0.0},    {".5", 0.5},     {"1e999", 0.0}, {"+3", 3.0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(episode_sort_value(text), value) << text;
  EXPECT_TRUE(std::signbit(episode_sort_value("-0")));
}

TEST(SeriesPage, UnresolvableEpisodeLinkFailsTheParse) {
  // The same address as a cover merely leaves the cover empty; for an episode it fails the whole
  // parse, because an episode must have an address.
  const auto unresolvable = parse_series_page(servers("<a data-episode-num=1 href='http://[::1'>1</a>"), kPage);
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().internal, "invalid IPv6 address: missing ']'");
  // A duplicate number is skipped before its link is resolved.
  EXPECT_TRUE(
      parse_series_page(servers("<a data-episode-num=1 href=/a>1</a><a data-episode-num=1.0 href='http://[::1'>1</a>"),
                        kPage)
          .has_value());
  // A bad page address fails only once an episode needs it; the cover just goes missing.
  const auto no_episodes = parse_series_page("<img class=cover src=/c.jpg>", "not a url");
  // Even the relative cover could not be resolved against this page address, yet the parse
  // succeeds.
  ASSERT_TRUE(no_episodes.has_value());
  EXPECT_FALSE(no_episodes->poster_url.has_value());
  const auto bad_page = parse_series_page(servers("<a data-episode-num=1 href=/a>1</a>"), "not a url");
  ASSERT_FALSE(bad_page.has_value());
  EXPECT_EQ(bad_page.error().internal, "invalid URL: relative reference without a base");
}

}  // namespace
}  // namespace keldo::catalogue
