// A loopback AniSkip v2 API for tests (api.aniskip.com): skip-time answers scripted per MyAnimeList episode,
// with a log of the episode lengths asked for. Header-only; works on a LoopbackServer the test owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace keldo::test {

inline constexpr const char* kAniSkipHost = "api.aniskip.com";

inline std::string aniskip_path(std::uint32_t mal_id, std::uint32_t episode) {
  return "/v2/skip-times/" + std::to_string(mal_id) + "/" + std::to_string(episode);
}

// One entry of an answer's `results`.
struct AniSkipEntry {
  std::string type;  // "op" or "ed"
  double start = 0;
  double end = 0;
  double episode_length = 0;
  std::string skip_id;
};

inline std::string aniskip_found_json(const std::vector<AniSkipEntry>& entries) {
  std::string out = R"({"found":true,"results":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ',';
    out += R"({"interval":{"startTime":)" + std::to_string(e.start) + R"(,"endTime":)" + std::to_string(e.end) +
           R"(},"skipType":")" + e.type + R"(","skipId":")" + e.skip_id + R"(","episodeLength":)" +
           std::to_string(e.episode_length) + "}";
  }
  return out + R"(],"message":"Successfully found skip times","statusCode":200})";
}

inline const char* aniskip_not_found_json() {
  return R"({"found":false,"results":[],"message":"No skip times found","statusCode":404})";
}

class AniSkipFake {
 public:
  explicit AniSkipFake(LoopbackServer& server) : server_(server) {}
  void answer(std::uint32_t mal_id, std::uint32_t episode, ScriptedResponse response) {
    server_.route(kAniSkipHost, aniskip_path(mal_id, episode), std::move(response));
  }
  void found(std::uint32_t mal_id, std::uint32_t episode, const std::vector<AniSkipEntry>& entries) {
    answer(mal_id, episode, ScriptedResponse::ok(aniskip_found_json(entries), "application/json"));
  }
  std::size_t count(std::uint32_t mal_id, std::uint32_t episode) const {
    return server_.request_count(aniskip_path(mal_id, episode));
  }
  // The request targets (path and query) that reached AniSkip, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.host == kAniSkipHost) out.push_back(r.target);
    return out;
  }

 private:
  LoopbackServer& server_;
};

}  // namespace keldo::test
