// aniskip_fetch: one AniSkip lookup through the real client, for scripts that play AniSkip on loopback.
//
//   aniskip_fetch MAL EPISODE DURATION_MS
//
// Prints one JSON line: {"proposal":{…},"codes":[opening,ending]}, {"result":null} when AniSkip has nothing, or
// {"error":"…"} with the outcome's text. Reaches AniSkip through KEL_DO_NET_CONNECT_TO / KEL_DO_NET_CA_FILE like
// every client. Exits 0 when the lookup ran, 2 on bad arguments.
#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "metadata/aniskip_lookup.hpp"
#include "records/codec.hpp"

int main(int argc, char** argv) {
  namespace json = keldo::base::json;
  using namespace keldo;
  if (argc != 4) {
    std::fprintf(stderr, "usage: aniskip_fetch MAL EPISODE DURATION_MS\n");
    return 2;
  }
  const auto mal = base::parse_unsigned_decimal(argv[1], UINT32_MAX);
  const auto episode = base::parse_unsigned_decimal(argv[2], UINT32_MAX);
  const auto duration = base::parse_unsigned_decimal(argv[3], INT64_MAX);
  if (!mal || !episode || !duration) {
    std::fprintf(stderr, "aniskip_fetch: MAL, EPISODE and DURATION_MS are whole numbers\n");
    return 2;
  }
  const records::Mapping mapping{static_cast<std::uint32_t>(*mal), static_cast<std::uint32_t>(*episode),
                                 static_cast<std::int64_t>(*duration), true};
  const records::EpisodeIdentity identity{"aniskip_fetch", argv[2], "tool"};
  const records::Query query{mapping, metadata::lookup_binding_digest(identity, mapping), false, std::nullopt,
                             std::nullopt};
  const auto outcome = metadata::fetch_aniskip_intervals(query);
  json::Object out;
  switch (outcome.kind) {
    case metadata::AniSkipLookupOutcome::Kind::proposal: {
      auto proposal = json::parse(records::write(*outcome.proposal));
      out.push_back("proposal", proposal ? std::move(*proposal) : json::Value());
      json::Array codes{json::Value(static_cast<unsigned>(outcome.codes[0])),
                        json::Value(static_cast<unsigned>(outcome.codes[1]))};
      out.push_back("codes", json::Value(std::move(codes)));
      break;
    }
    case metadata::AniSkipLookupOutcome::Kind::no_result: out.push_back("result", json::Value()); break;
    case metadata::AniSkipLookupOutcome::Kind::error: out.push_back("error", json::Value(outcome.error)); break;
  }
  std::printf("%s\n", json::write_compact(json::Value(std::move(out))).c_str());
  return 0;
}
