// A loopback AniList for tests: the GraphQL endpoint (graphql.anilist.co) answering by query text and variables,
// and cover pictures on s4.anilist.co.
//
// A test scripts answers per query text, optionally for exact variables (compact JSON text such as
// {"id":303}); the most specific script wins, and a request nobody scripted gets a GraphQL "Not Found." error
// with status 404, as AniList gives for a missing entry. Every request is counted by its query text, so a test
// can tell which lookups went out. Works on a LoopbackServer the test owns; every member is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "loopback_server.hpp"

namespace keldo::test {

inline constexpr const char* kAniListGraphqlHost = "graphql.anilist.co";
inline constexpr const char* kAniListCoverHost = "s4.anilist.co";

class AniListFake {
 public:
  explicit AniListFake(LoopbackServer& server);

  // Answers requests with this query text (and, when given, exactly these variables).
  void answer(const std::string& query, ScriptedResponse response,
              const std::optional<std::string>& variables = std::nullopt);
  // A 200 answer of {"data": data}.
  void answer_data(const std::string& query, const std::string& data_json,
                   const std::optional<std::string>& variables = std::nullopt);

  // Requests received with that query text, and their variables as compact JSON, in arrival order.
  std::size_t count(const std::string& query) const;
  std::size_t total() const;
  std::vector<std::string> variables(const std::string& query) const;

  // Serves a small PNG at https://s4.anilist.co/<name> and returns that address.
  std::string cover(const std::string& name);
  // The bytes `cover` serves.
  static std::string png_bytes();

 private:
  ScriptedResponse respond(const LoggedRequest& request);

  LoopbackServer& server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ScriptedResponse> scripts_;  // (query, variables or "*")
  std::vector<std::pair<std::string, std::string>> received_;
};

// One media object as the candidate queries return it.
std::string anilist_media_json(std::int64_t id, std::optional<std::int64_t> id_mal, const std::string& title,
                               const std::optional<std::string>& cover_url = std::nullopt,
                               const std::string& format = "TV", std::optional<std::int64_t> episodes = 12);

}  // namespace keldo::test
