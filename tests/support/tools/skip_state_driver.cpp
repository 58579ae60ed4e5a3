// skip_state_driver: the player-host double on standard input and output, so a scenario of the skip intervals
// of an open file can be scripted against loopback sites.
//
//   skip_state_driver --data-root DIR
//
// One JSON object a line in, one JSON line out:
//   {"op":"open","series_id":S,"episode_id":E,"edition_id":T,"eligibility":{…}|null,"reason":WORD,
//    "source_generation":TEXT|null}                         -> {"ok":true} or {"error":TEXT}
//       (without "source_generation", the one stored for the series when the line is read)
//   {"op":"pass","duration":MS,"now":SECONDS}               -> what started, and each result once settled:
//       {"title_lookup":bool,"eligibility":{…}|null,"reason":WORD|null,"aniskip":bool,"applied":bool|null,
//        "phase":WORD,"outcome":WORD,"message":TEXT}
//   {"op":"action","name":"accept_aniskip"|"accept_retained_aniskip"|"configure_aniskip"|"configure_intervals"|
//    "refresh_aniskip", …, "duration":MS,"now":SECONDS}    -> {"ok":true} or {"error":TEXT}
//       (proposal_id; enabled and mapping; kinds and intervals)
//   {"op":"snapshot","duration":MS,"now":SECONDS}           -> the AniSkipSnapshot with "effective" intervals
// Outside sites are reached through KEL_DO_NET_CONNECT_TO / KEL_DO_NET_CA_FILE. Exits 0 at the end of input.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "player_host_double.hpp"
#include "records/codec.hpp"
#include "storage/library_database.hpp"

namespace {

namespace json = keldo::base::json;
using namespace keldo;

// Going through the JSON writer instead of joining strings keeps quotes and line breaks inside the
// text escaped, so the reply stays one valid line.
std::string error_line(const std::string& text) {
  json::Object o;
  o.push_back("error", json::Value(text));
  return json::write_compact(json::Value(std::move(o)));
}
const char* kOk = R"({"ok":true})";

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart from "".
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}
// Falls back to 0 in the same way: a pass without "now" runs at time 0, and an absent "duration"
// counts as 0 ms.
std::int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->as_i64() ? *m->as_i64() : 0;
}

// Turns the member back into text because the record codec reads text. An absent key is read as
// "null", so for an optional T leaving the key out means the same as writing null.
template <class T>
base::Result<T> member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return records::read<T>(m ? json::write_compact(*m) : "null");
}

// Answers one request with one line. "open" is handled first because it is the only op that may
// run without a state; failures come back as error lines, so the session can go on.
std::string handle(test::PlayerHostDouble& host, const std::filesystem::path& data_root, const json::Value& in) {
  const std::string op = text_of(in, "op");
  const std::int64_t duration = int_of(in, "duration");
  const std::int64_t now = int_of(in, "now");
  if (op == "open") {
    metadata::FileEligibility eligibility;
    auto e = member<std::optional<records::AniSkipEligibility>>(in, "eligibility");
    if (!e) return error_line(e.error().text());
    eligibility.eligibility = *e;
    // Without the key, the reason keeps the default of FileEligibility.
    if (in.find("reason")) {
      auto reason = member<records::AniSkipUnavailableReason>(in, "reason");
      if (!reason) return error_line(reason.error().text());
      eligibility.reason = *reason;
    }
    auto generation = member<std::optional<std::string>>(in, "source_generation");
    // These three fields are not checked here; an absent one goes on as an empty string.
    const records::EpisodeIdentity identity{text_of(in, "series_id"), text_of(in, "episode_id"),
                                            text_of(in, "edition_id")};
    // Without one given, the generation stored now, as the player reads it when a file opens.
    if (!in.find("source_generation")) {
      // Tests the key itself, since member() has already made absent and null alike. An explicit
      // null opens the file with no generation, while an absent key looks up the stored one.
      auto database = storage::open_library_database(data_root);
      if (!database) return error_line(database.error().text());
      generation = metadata::stored_source_generation(database->connection(), identity);
      if (!generation) return error_line(generation.error().text());
    }
    auto opened = host.open(identity, {}, eligibility, generation.value_or(std::nullopt));
    return opened ? kOk : error_line(opened.error().text());
  }
  // This check precedes the op name, so before a successful open even an unknown op gets this
  // error and not "Unknown op".
  auto* state = host.state();
  if (!state) return error_line(metadata::kSuggestionCacheUnavailable);
  if (op == "pass") {
    const auto report = host.pass(duration, now);
    json::Object out;
    out.push_back("title_lookup", json::Value(report.title_lookup));
    // The lookup is settled before eligibility and reason are written, so the reply shows its
    // result, while "title_lookup" only tells that one was started.
    if (report.title_lookup) host.settle_title_lookup();
    out.push_back("eligibility", *json::parse(records::write(state->eligibility.eligibility)));
    // A reason is reported only while there is no eligibility; otherwise the field is null.
    out.push_back("reason", state->eligibility.eligibility
                                ? json::Value()
                                : *json::parse(records::write(state->eligibility.reason)));
    out.push_back("aniskip", json::Value(report.aniskip));
    // Has three outcomes: null when no AniSkip request started or settling gave no value,
    // otherwise the true or false that settling returned.
    json::Value applied;
    if (report.aniskip) {
      auto settled = host.settle_aniskip(now);
      if (settled.second) applied = json::Value(*settled.second);
    }
    out.push_back("applied", std::move(applied));
    out.push_back("phase", json::Value(state->phase));
    out.push_back("outcome", json::Value(state->outcome));
    // A message from the host takes precedence over the one in the state.
    out.push_back("message", json::Value(host.host_message().empty() ? state->message : host.host_message()));
    return json::write_compact(json::Value(std::move(out)));
  }
  if (op == "action") {
    const std::string name = text_of(in, "name");
    // Starts out as success, which is what refresh_aniskip returns, as that branch never assigns
    // it.
    base::Result<void> done;
    if (name == "accept_aniskip") {
      done = metadata::accept_aniskip_proposal(*state, text_of(in, "proposal_id"), duration);
    } else if (name == "accept_retained_aniskip") {
      done = metadata::accept_retained_proposal(*state, text_of(in, "proposal_id"), duration);
    } else if (name == "configure_aniskip") {
      auto mapping = member<std::optional<records::Mapping>>(in, "mapping");
      if (!mapping) return error_line(mapping.error().text());
      const json::Value* enabled = in.find("enabled");
      // A missing or non-boolean "enabled" counts as false, so the mapping is then configured as
      // disabled.
      done = metadata::configure_aniskip_mapping(*state, enabled && enabled->as_bool().value_or(false), *mapping,
                                                 duration);
    } else if (name == "configure_intervals") {
      auto kinds = member<std::vector<std::uint32_t>>(in, "kinds");
      auto intervals = member<records::LocalIntervals>(in, "intervals");
      if (!kinds || !intervals) return error_line("Invalid interval");
      std::vector<int> k(kinds->begin(), kinds->end());
      done = metadata::configure_manual_intervals(*state, k, *intervals, duration);
    } else if (name == "refresh_aniskip") {
      // The ok reply confirms only that the request was made; nothing is settled here.
      host.request_refresh();
    } else {
      return error_line("Unknown action");
    }
    return done ? kOk : error_line(done.error().text());
  }
  if (op == "snapshot") {
    // The written record is parsed back into an object so that "effective" can be appended to it.
    // Both parts are computed with the same duration.
    auto snapshot = json::parse(records::write(metadata::aniskip_status_view(*state, duration)));
    if (!snapshot) return error_line(snapshot.error().text());
    snapshot->as_object()->push_back(
        "effective", *json::parse(records::write(metadata::effective_skip_intervals(*state, duration))));
    return json::write_compact(*snapshot);
  }
  return error_line("Unknown op");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--data-root") {
    std::fprintf(stderr, "usage: skip_state_driver --data-root DIR\n");
    return 2;
  }
  test::PlayerHostDouble::Options options;
  options.data_root = argv[2];
  // One host serves the whole input, so what an "open" line sets up is still there for the lines
  // after it.
  test::PlayerHostDouble host(std::move(options));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no reply; every other line gets exactly one, which lets a script pair
    // requests with answers.
    if (line.empty()) continue;
    auto in = json::parse(line);
    std::string out = in && in->is_object() ? handle(host, argv[2], *in) : error_line("Unreadable line");
    std::fprintf(stdout, "%s\n", out.c_str());
    // Output to a pipe is normally block-buffered, so without the flush a script waiting for this
    // reply before sending its next line would hang.
    std::fflush(stdout);
  }
  // Error replies do not change the exit status; a script has to read them from the output.
  return 0;
}
