// synopsis_probe: runs the Italian synopsis lookup or one refresh from the command line, through the same test
// seam as the programs (KEL_DO_NET_CONNECT_TO, KEL_DO_NET_CA_FILE).
//
//   synopsis_probe lookup [--mal N] [--anilist N]   prints the outcome as JSON: the Excerpt when one was found,
//                                                   else {"outcome":NAME} (RateLimited adds "retry_after")
//   synopsis_probe refresh DATA_ROOT URL            scopes URL, refreshes it and prints the outcome word
//   synopsis_probe seed DATA_ROOT [URL]             stores the settled series the refresh needs (test set-up)
//
// Exit status 0 when the run got an outcome, 1 on a failure (printed on standard error), 2 on a usage error.
#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "metadata/synopsis_refresh.hpp"
#include "records/codec.hpp"
#include "synopsis_library.hpp"

namespace {

namespace json = keldo::base::json;
using namespace keldo::metadata;

int usage() {
  std::fprintf(stderr,
               "usage: synopsis_probe lookup [--mal N] [--anilist N] | refresh DATA_ROOT URL | seed DATA_ROOT [URL]\n");
  return 2;
}

std::optional<std::int64_t> signed_id(const char* text) {
  std::string_view t(text);
  const bool negative = t.starts_with('-');
  auto value = keldo::base::parse_unsigned_decimal(negative ? t.substr(1) : t, INT64_MAX);
  if (!value) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

int lookup(int argc, char** argv) {
  std::optional<std::int64_t> mal;
  std::optional<std::int64_t> anilist;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--mal" || arg == "--anilist") && i + 1 < argc) {
      auto id = signed_id(argv[++i]);
      if (!id) return usage();
      (arg == "--mal" ? mal : anilist) = id;
    } else {
      return usage();
    }
  }
  auto client = synopsis_http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().internal.c_str());
    return 1;
  }
  const auto outcome = fetch_italian_synopsis(*client, mal, anilist, [] { return true; });
  std::string text;
  if (const auto* excerpt = std::get_if<Excerpt>(&outcome)) {
    text = keldo::records::write(*excerpt);
  } else {
    json::Object o;
    o.push_back("outcome", std::string(synopsis_outcome_name(outcome)));
    if (const auto* limited = std::get_if<SynopsisRateLimited>(&outcome)) {
      o.push_back("retry_after", limited->retry_after ? json::Value(*limited->retry_after) : json::Value(nullptr));
    }
    text = json::write_compact(o);
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int refresh(const char* data_root, const char* url) {
  SynopsisScope scope;
  const auto generation = update_synopsis_scope(scope, std::string(url));
  auto outcome = refresh_italian_synopsis(data_root, url, scope, generation);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().internal.c_str());
    return 1;
  }
  std::printf("%s\n", std::string(synopsis_refresh_word(*outcome)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "lookup") return lookup(argc, argv);
  if (command == "refresh" && argc == 4) return refresh(argv[2], argv[3]);
  if (command == "seed" && (argc == 3 || argc == 4)) {
    auto seeded = keldo::test::seed_synopsis_library(argv[2], argc == 4 ? argv[3] : keldo::test::kSynopsisSeriesUrl);
    if (!seeded) {
      std::fprintf(stderr, "%s\n", seeded.error().internal.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
