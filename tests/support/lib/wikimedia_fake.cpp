/*
 * Answers Wikidata and Wikipedia requests from canned responses that a test registers. SPARQL and
 * action API answers sit in maps keyed by values taken from the query string, and two route
 * handlers look them up under a mutex; the summary and attribution answers are plain server routes
 * by title. The FakeArticle methods render one set of fields into the JSON of each service, and
 * article() registers the lot. An answer registered later under the same map key replaces the
 * earlier one.
 */
#include "wikimedia_fake.hpp"

#include <regex>

#include "base/json.hpp"

namespace keldo::test {

namespace json = base::json;

namespace {

// A query string's value of `name`, form-decoded ("+" a space, %XX a byte).
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  // The first pair with the name wins, and names are compared undecoded. From
  // "/w/api.php?oldid=7&prop=templates%7Cwikitext", "prop" gives "templates|wikitext". A name
  // without "=" yields an empty string, which differs from the nullopt of an absent name.
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        value.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        value.push_back(raw[i]);
      }
    }
    return value;
  }
  return std::nullopt;
}

// Revision 140000001 with prop "wikitext" and section "1" gives "140000001|wikitext|1"; no section
// and an empty one give the same key. The api.php handler builds this layout by hand from the
// request's text, so the two must change together.
std::string parse_key(std::uint64_t revision, const std::string& prop, const std::optional<std::string>& section) {
  return std::to_string(revision) + "|" + prop + "|" + section.value_or("");
}

ScriptedResponse not_found() {
  ScriptedResponse r = json_answer(R"({"error":"not found"})");
  r.status = 404;
  return r;
}

}  // namespace

// `mutex` guards both maps, since the test fills them while server threads read them.
struct WikimediaFake::State {
  std::mutex mutex;
  std::map<std::string, ScriptedResponse> sparql;  // "P4086|21"
  std::map<std::string, ScriptedResponse> parses;  // parse_key
};

std::string wikidata_entity(const std::string& qid) { return "http://www.wikidata.org/entity/" + qid; }

ScriptedResponse json_answer(std::string body) {
  return ScriptedResponse::ok(std::move(body), "application/json; charset=utf-8");
}

// `head` lists both variables even when there are no rows, so an empty result keeps the same
// shape. The constructor's SPARQL handler uses that as its default answer.
std::string sparql_bindings(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  json::Array bindings;
  for (const auto& [item, article] : rows) {
    json::Object row;
    json::Object item_value;
    item_value.push_back("type", "uri");
    item_value.push_back("value", item);
    row.push_back("item", std::move(item_value));
    if (article) {
      json::Object article_value;
      article_value.push_back("type", "uri");
      article_value.push_back("value", *article);
      row.push_back("article", std::move(article_value));
    }
    bindings.emplace_back(std::move(row));
  }
  json::Object head;
  head.push_back("vars", json::Array{"item", "article"});
  json::Object results;
  results.push_back("bindings", std::move(bindings));
  json::Object answer;
  answer.push_back("head", std::move(head));
  answer.push_back("results", std::move(results));
  return json::write_compact(answer);
}

std::string FakeArticle::address() const {
  return article_url.empty() ? "https://it.wikipedia.org/wiki/" + title : article_url;
}

// The revision is a string here ("140000001"), whereas the parse bodies give it as a number.
std::string FakeArticle::summary_body() const {
  json::Object o;
  o.push_back("type", summary_type);
  o.push_back("title", title);
  o.push_back("lang", lang);
  o.push_back("wikibase_item", qid);
  o.push_back("revision", std::to_string(revision));
  o.push_back("extract", "Riassunto breve.");
  return json::write_compact(o);
}

std::string FakeArticle::attribution_body() const {
  json::Object licence;
  licence.push_back("title", licence_title);
  licence.push_back("url", licence_url);
  json::Object source;
  source.push_back("site_id", site_id);
  json::Object essential;
  essential.push_back("title", title);
  essential.push_back("license", std::move(licence));
  essential.push_back("source_wiki", std::move(source));
  json::Object o;
  o.push_back("essential", std::move(essential));
  return json::write_compact(o);
}

std::string FakeArticle::templates_body() const {
  json::Array list;
  for (const auto& t : templates) {
    json::Object entry;
    // Namespace 10 is MediaWiki's template namespace, and "*" is the key under which its older
    // JSON format puts text.
    entry.push_back("ns", 10);
    entry.push_back("*", t);
    list.emplace_back(std::move(entry));
  }
  json::Object wikitext;
  wikitext.push_back("*", page_wikitext);
  json::Object parse;
  parse.push_back("title", title);
  parse.push_back("revid", revision);
  parse.push_back("templates", std::move(list));
  parse.push_back("wikitext", std::move(wikitext));
  json::Object o;
  o.push_back("parse", std::move(parse));
  return json::write_compact(o);
}

// `sections_json` is spliced in verbatim, so a test can supply a malformed list; the title goes
// through write_compact to be quoted and escaped. The default list has "Trama" at index "1", which
// is the section article() registers the plot text under, and "Personaggi" at index "2".
std::string FakeArticle::tocdata_body() const {
  std::string sections = sections_json;
  if (sections.empty()) {
    json::Object plot;
    plot.push_back("toclevel", 1);
    plot.push_back("hLevel", 2);
    plot.push_back("line", "Trama");
    plot.push_back("number", "1");
    plot.push_back("index", "1");
    plot.push_back("fromtitle", title);
    // The copy has to be made before `plot` is moved into the array below.
    json::Object other = plot;
    other.set("line", "Personaggi");
    other.set("index", "2");
    sections = json::write_compact(json::Array{std::move(plot), std::move(other)});
  }
  return R"({"parse":{"title":)" + json::write_compact(title) + R"(,"revid":)" + std::to_string(revision) +
         R"(,"tocdata":{"sections":)" + sections + "}}}";
}

std::string FakeArticle::section_body() const {
  json::Object wikitext;
  wikitext.push_back("*", plot_wikitext);
  json::Object parse;
  parse.push_back("title", title);
  parse.push_back("revid", revision);
  parse.push_back("wikitext", std::move(wikitext));
  json::Object o;
  o.push_back("parse", std::move(parse));
  return json::write_compact(o);
}

// The handlers capture the shared state rather than `this`, so the maps stay alive for as long as
// the server keeps the handlers. `server` is held by reference and must outlive this object.
WikimediaFake::WikimediaFake(LoopbackServer& server) : server_(server), state_(std::make_shared<State>()) {
  auto state = state_;
  server_.route_handler(kWikidataHost, "/sparql", [state](const LoggedRequest& request) {
    // Picks property and id out of the query text: `prop/direct/P4086> "21"` becomes the key
    // "P4086|21". A query written in another form gets the empty result.
    static const std::regex kAsked(R"re(prop/direct/(P[0-9]+)> "(-?[0-9]+)")re");
    const auto query = query_value(request.target, "query");
    std::smatch m;
    if (query && std::regex_search(*query, m, kAsked)) {
      std::lock_guard lock(state->mutex);
      // The answer is copied into the return value before the lock is released, so a concurrent
      // replacement cannot disturb it.
      if (auto it = state->sparql.find(m[1].str() + "|" + m[2].str()); it != state->sparql.end()) return it->second;
    }
    return json_answer(sparql_bindings({}));
  });
  server_.route_handler(kWikipediaHost, "/w/api.php", [state](const LoggedRequest& request) {
    const auto action = query_value(request.target, "action");
    const auto oldid = query_value(request.target, "oldid");
    const auto prop = query_value(request.target, "prop");
    // A request that lacks `oldid` or `prop`, or asks for another action or format, gets a 404
    // before the map is consulted.
    if (action != "parse" || !oldid || !prop || query_value(request.target, "format") != "json") return not_found();
    std::lock_guard lock(state->mutex);
    if (auto it = state->parses.find(*oldid + "|" + *prop + "|" + query_value(request.target, "section").value_or(""));
        it != state->parses.end()) {
      return it->second;
    }
    return not_found();
  });
}

void WikimediaFake::sparql(const std::string& property, std::int64_t id, ScriptedResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->sparql[property + "|" + std::to_string(id)] = std::move(answer);
}

void WikimediaFake::summary(const std::string& title, ScriptedResponse answer) {
  server_.route(kWikipediaHost, "/api/rest_v1/page/summary/" + title, std::move(answer));
}

void WikimediaFake::attribution(const std::string& title, ScriptedResponse answer) {
  server_.route(kWikipediaHost, "/w/rest.php/attribution/v0-beta/pages/" + title + "/signals", std::move(answer));
}

void WikimediaFake::parse(std::uint64_t revision, const std::string& prop, std::optional<std::string> section,
                          ScriptedResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->parses[parse_key(revision, prop, section)] = std::move(answer);
}

// Call this before registering a lying answer, or it overwrites the lie. Two articles served
// together need their own ids, titles and revisions: left at the defaults, both use id 21 and
// revision 140000001, and the second replaces the first.
void WikimediaFake::article(const FakeArticle& a) {
  const std::string bindings = sparql_bindings({{wikidata_entity(a.qid), a.address()}});
  if (a.mal_id) sparql("P4086", *a.mal_id, json_answer(bindings));
  if (a.anilist_id) sparql("P8729", *a.anilist_id, json_answer(bindings));
  summary(a.title, json_answer(a.summary_body()));
  attribution(a.title, json_answer(a.attribution_body()));
  // The prop text must equal the client's decoded value exactly; "wikitext|templates" would not
  // find this entry.
  parse(a.revision, "templates|wikitext", std::nullopt, json_answer(a.templates_body()));
  parse(a.revision, "tocdata", std::nullopt, json_answer(a.tocdata_body()));
  parse(a.revision, "wikitext", "1", json_answer(a.section_body()));
}

// Counts by host alone, so queries that got the empty result are included.
std::size_t WikimediaFake::sparql_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.host == kWikidataHost;
  return n;
}

// REST and action API requests share this host and are counted together, whatever their answer.
std::size_t WikimediaFake::wikipedia_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.host == kWikipediaHost;
  return n;
}

}  // namespace keldo::test
