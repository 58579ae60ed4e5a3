/*
 * Answers GraphQL requests from a table of scripted responses and logs each one, so that a test
 * can check which lookups were made. The constructor connects respond to the server; answer and
 * answer_data fill the table, respond searches it, and count, total and variables read the log.
 * One mutex guards both the table and the log. Covers go round the table, as plain routes on the
 * same server.
 */
#include "anilist_fake.hpp"

namespace keldo::test {

namespace json = base::json;

AniListFake::AniListFake(LoopbackServer& server) : server_(server) {
  // The handler keeps a pointer to this object, so the fake must live as long as the server may
  // still call it.
  server_.route_handler(kAniListGraphqlHost, "/", [this](const LoggedRequest& request) { return respond(request); });
}

void AniListFake::answer(const std::string& query, ScriptedResponse response,
                         const std::optional<std::string>& variables) {
  std::lock_guard lock(mutex_);
  // Scripts without variables are stored under "*". Scripting the same pair again replaces the
  // earlier response.
  scripts_.insert_or_assign({query, variables.value_or("*")}, std::move(response));
}

void AniListFake::answer_data(const std::string& query, const std::string& data_json,
                              const std::optional<std::string>& variables) {
  // The data is pasted in as text, so it must already be valid JSON.
  answer(query, ScriptedResponse::ok("{\"data\":" + data_json + "}", "application/json"), variables);
}

ScriptedResponse AniListFake::respond(const LoggedRequest& request) {
  // A body that does not parse keeps these defaults; it is still logged and ends in the 404 below.
  std::string query;
  std::string variables = "null";
  if (auto body = json::parse(request.body)) {
    if (const json::Value* q = body->find("query"); q && q->as_string()) query = *q->as_string();
    if (const json::Value* v = body->find("variables")) variables = json::write_compact(*v);
  }
  std::lock_guard lock(mutex_);
  // Logged before the search, so requests without a script are counted too.
  received_.emplace_back(query, variables);
  // Exact variables come first, then "*". The match is on text: a script for {"id":303} is missed
  // if it was written with a space after the colon.
  if (auto it = scripts_.find({query, variables}); it != scripts_.end()) return it->second;
  if (auto it = scripts_.find({query, "*"}); it != scripts_.end()) return it->second;
  ScriptedResponse missing = ScriptedResponse::ok(
      R"({"errors":[{"message":"Not Found.","status":404}],"data":{"Media":null}})", "application/json");
  missing.status = 404;
  return missing;
}

std::size_t AniListFake::count(const std::string& query) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : received_) n += r.first == query;
  return n;
}

std::size_t AniListFake::total() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::vector<std::string> AniListFake::variables(const std::string& query) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : received_)
    if (r.first == query) out.push_back(r.second);
  return out;
}

std::string AniListFake::png_bytes() {
  // The lengths are given because the second text starts with zero bytes, which would end a plain
  // C string: 4 length bytes, 4 of IHDR and 11 of filler make 19. It begins like a PNG but holds
  // no picture.
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR fake cover", 19);
}

std::string AniListFake::cover(const std::string& name) {
  server_.route(kAniListCoverHost, "/" + name, ScriptedResponse::ok(png_bytes(), "image/png"));
  return std::string("https://") + kAniListCoverHost + "/" + name;
}

std::string anilist_media_json(std::int64_t id, std::optional<std::int64_t> id_mal, const std::string& title,
                               const std::optional<std::string>& cover_url, const std::string& format,
                               std::optional<std::int64_t> episodes) {
  json::Object titles;
  titles.push_back("userPreferred", json::Value(title));
  titles.push_back("romaji", json::Value(title));
  titles.push_back("english", json::Value(nullptr));
  titles.push_back("native", json::Value(nullptr));
  json::Object cover;
  cover.push_back("large", cover_url ? json::Value(*cover_url) : json::Value(nullptr));
  cover.push_back("medium", json::Value(nullptr));
  json::Object start;
  start.push_back("year", json::Value(2024));
  json::Object media;
  media.push_back("id", json::Value(static_cast<long long>(id)));
  // An absent id becomes an explicit null, so the member is present either way; the cover address
  // and episodes do the same.
  media.push_back("idMal", id_mal ? json::Value(static_cast<long long>(*id_mal)) : json::Value(nullptr));
  media.push_back("title", json::Value(std::move(titles)));
  media.push_back("description", json::Value("Una <b>descrizione</b>."));
  media.push_back("coverImage", json::Value(std::move(cover)));
  media.push_back("episodes", episodes ? json::Value(static_cast<long long>(*episodes)) : json::Value(nullptr));
  media.push_back("format", json::Value(format));
  media.push_back("seasonYear", json::Value(2024));
  media.push_back("startDate", json::Value(std::move(start)));
  return json::write_compact(json::Value(std::move(media)));
}

}  // namespace keldo::test
