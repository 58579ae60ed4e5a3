// Loopback fakes of the Wikidata query service (query.wikidata.org) and the Italian Wikipedia (it.wikipedia.org)
// on one LoopbackServer, which the clients reach under the real host names.
//
// SPARQL answers are chosen by the direct property and the id the query asks about; Wikipedia answers by path
// (the REST summary and attribution of a title) and, on the action API, by oldid, prop and section. `article`
// registers everything one valid article answers; a test then replaces any single answer to make it lie. Anything
// not registered answers an empty SPARQL result or a 404. Thread-safe (the server's handlers run on its threads).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace keldo::test {

inline constexpr const char* kWikidataHost = "query.wikidata.org";
inline constexpr const char* kWikipediaHost = "it.wikipedia.org";

// One article as every service describes it; each field is one thing a lying answer can change.
struct FakeArticle {
  std::optional<std::int64_t> mal_id = 21;
  std::optional<std::int64_t> anilist_id = 21;
  std::string qid = "Q1047";
  std::string title = "Mononoke_(anime)";  // as in the article address, percent-decoded
  std::string article_url;                 // empty: https://it.wikipedia.org/wiki/<title as written>
  std::uint64_t revision = 140'000'001;
  std::string summary_type = "standard";
  std::string lang = "it";
  std::string licence_title = "Creative Commons Attribution-Share Alike 4.0";
  std::string licence_url = "https://creativecommons.org/licenses/by-sa/4.0/";
  std::string site_id = "itwiki";
  std::vector<std::string> templates = {"Template:Fumetto e animazione", "Template:Nihongo"};
  std::string page_wikitext = "{{Fumetto e animazione}}\n'''Mononoke''' è una serie.\n== Trama ==\nTesto.";
  // The section list of the tocdata parse, as JSON text; empty: one plot section with index "1".
  std::string sections_json;
  std::string plot_wikitext =
      "{{Vedi anche|Mononoke (personaggio)}}\n\nUn misterioso [[Speziale|farmacista]] viaggia nel Giappone "
      "dell'[[periodo Edo|epoca Edo]] e affronta i '''mononoke''', spiriti nati dai rancori degli uomini &amp; "
      "delle cose.\n\nSecondo paragrafo che non conta.";

  std::string address() const;
  std::string summary_body() const;
  std::string attribution_body() const;
  std::string templates_body() const;
  std::string tocdata_body() const;
  std::string section_body() const;
};

// The SPARQL answer of the given (item URI, article URI) rows; a row without article has no `article` binding.
std::string sparql_bindings(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows);
// The item URI of an id.
std::string wikidata_entity(const std::string& qid);
// A JSON answer with its content type.
ScriptedResponse json_answer(std::string body);

class WikimediaFake {
 public:
  explicit WikimediaFake(LoopbackServer& server);

  // The answer to the query for `property` (e.g. "P4086") and `id`.
  void sparql(const std::string& property, std::int64_t id, ScriptedResponse answer);
  void summary(const std::string& title, ScriptedResponse answer);
  void attribution(const std::string& title, ScriptedResponse answer);
  void parse(std::uint64_t revision, const std::string& prop, std::optional<std::string> section,
             ScriptedResponse answer);
  // Every answer of a valid article (both SPARQL queries where the article has the id).
  void article(const FakeArticle& article);

  std::size_t sparql_requests() const;
  std::size_t wikipedia_requests() const;

 private:
  LoopbackServer& server_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace keldo::test
