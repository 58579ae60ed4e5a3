#include "cli/reports.hpp"

#include "catalogue/providers.hpp"
#include "cli/commands.hpp"

namespace keldo::cli {
namespace {

namespace json = base::json;

json::Value reference_value(const std::optional<catalogue::SourceReference>& ref) {
  if (!ref) return json::Value();
  json::Object o;
  o.push_back("id", json::Value(static_cast<long long>(ref->id)));
  o.push_back("url", json::Value(ref->url));
  return json::Value(std::move(o));
}

std::string_view evidence_name(catalogue::LanguageEvidence e) {
  switch (e) {
    case catalogue::LanguageEvidence::observed: return "observed";
    case catalogue::LanguageEvidence::fallback: return "fallback";
    case catalogue::LanguageEvidence::legacy: return "legacy";
    case catalogue::LanguageEvidence::unknown: break;
  }
  return "unknown";
}

}  // namespace

base::Result<void> print_report(const json::Value& report) { return print_stdout(json::write_pretty(report)); }

base::Result<void> print_value(const json::Value& tree) {
  return print_stdout(json::write_pretty(tree, json::WriteOptions{.sort_keys = true}));
}

base::Result<json::Value> path_value(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!json::is_valid_utf8(text)) return base::fail("path contains invalid UTF-8 characters");
  return json::Value(text);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return json::Value(std::move(a));
}

json::Value scrape_report(const catalogue::ScrapedSeries& s) {
  json::Object o;
  o.push_back("title", json::Value(s.title));
  o.push_back("title_found", json::Value(s.title_found));
  o.push_back("status", json::Value(s.status));
  o.push_back("source_complete", s.source_complete ? json::Value(*s.source_complete) : json::Value());
  o.push_back("language", json::Value(s.language));
  o.push_back("language_evidence", json::Value(evidence_name(s.language_evidence)));
  o.push_back("poster_url", optional_text(s.poster_url));
  json::Object refs;
  refs.push_back("anilist", reference_value(s.anilist));
  refs.push_back("myanimelist", reference_value(s.myanimelist));
  o.push_back("references", json::Value(std::move(refs)));
  o.push_back("myanimelist_conflict", json::Value(s.myanimelist_conflict));
  o.push_back("anilist_conflict", json::Value(s.anilist_conflict));
  json::Array episodes;
  for (const auto& e : s.episodes) {
    json::Object eo;
    eo.push_back("number", json::Value(e.number));
    eo.push_back("raw_number", json::Value(e.raw_number));
    eo.push_back("sort_value", json::Value(e.sort_value));
    eo.push_back("title", optional_text(e.title));
    eo.push_back("url", json::Value(e.url));
    episodes.emplace_back(std::move(eo));
  }
  o.push_back("episodes", json::Value(std::move(episodes)));
  json::Array labels;
  for (const auto& l : s.source_episode_labels) {
    json::Object lo;
    lo.push_back("number", json::Value(l.number));
    lo.push_back("raw_number", json::Value(l.raw_number));
    labels.emplace_back(std::move(lo));
  }
  o.push_back("source_episode_labels", json::Value(std::move(labels)));
  return json::Value(std::move(o));
}

json::Value providers_report() {
  json::Array a;
  for (const auto& p : catalogue::provider_hosts()) a.emplace_back(p.identifier);
  return json::Value(std::move(a));
}

json::Value provider_address_report(std::string_view address) {
  for (std::size_t kind = 0; kind < catalogue::provider_hosts().size(); ++kind) {
    if (!catalogue::is_provider_source_url(kind, address)) continue;
    return optional_text(catalogue::normalize_source_url(kind, address));
  }
  return json::Value();
}

}  // namespace keldo::cli
