/*
 * Compares a run of locally watched episodes with a remote watched count and drives a simulated
 * preview, confirm and cancel cycle over the resulting plan. A preview raises the revision, runs
 * the built-in episodes through plan_watching_marks and, when the plan is an upload, stores a
 * proposal whose revision and token go out in the JSON reply. Confirm and cancel both take that
 * proposal out through check_fixture_proposal, so a preview can be answered once, by one of them.
 * A confirm moves the simulated remote count, a cancel leaves it. Each of the three holds the
 * state's lock from its first step to its return.
 */
#include "metadata/account_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace keldo::metadata {
namespace {

namespace json = base::json;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }

constexpr std::string_view kMyAnimeListProvider = "my_anime_list";
constexpr std::string_view kAniListProvider = "ani_list";

// The counts default to zero because most refusals come before the local prefix has been worked
// out.
PlannedEffect blocked(SyncReason reason, std::uint64_t local = 0, std::uint64_t remote = 0) {
  PlannedEffect e;
  e.kind = PlannedEffect::Kind::blocked;
  e.direction = SyncDirection::blocked;
  e.reason = reason;
  e.local_count = local;
  e.remote_count = remote;
  return e;
}

// Writes the fields that carry meaning for the kind. A blocked effect shows just its kind here;
// its reason travels beside it, in the plan's own "reason" member.
json::Value effect_value(const PlannedEffect& effect) {
  json::Object out;
  switch (effect.kind) {
    case PlannedEffect::Kind::none: out.push_back("kind", json::Value("none")); break;
    case PlannedEffect::Kind::upload_prefix:
    case PlannedEffect::Kind::apply_local_prefix:
      out.push_back("kind", json::Value(effect.kind == PlannedEffect::Kind::upload_prefix ? "upload_prefix"
                                                                                          : "apply_local_prefix"));
      out.push_back("from", json::Value(effect.from));
      out.push_back("to", json::Value(effect.to));
      out.push_back("confirmation_required", json::Value(effect.confirmation_required));
      break;
    case PlannedEffect::Kind::choose_direction:
      out.push_back("kind", json::Value("choose_direction"));
      out.push_back("local_count", json::Value(effect.local_count));
      out.push_back("remote_count", json::Value(effect.remote_count));
      break;
    case PlannedEffect::Kind::blocked: out.push_back("kind", json::Value("blocked")); break;
  }
  return json::Value(std::move(out));
}

json::Value number_list(const std::vector<std::uint32_t>& numbers) {
  json::Array out;
  for (auto n : numbers) out.emplace_back(static_cast<std::uint64_t>(n));
  return json::Value(std::move(out));
}

// Both sides list the same episode numbers, and that is what makes the two constant flags true. If
// the lists ever differ, the flags have to be worked out instead.
json::Value mapping_value() {
  json::Object mapping;
  mapping.push_back("complete", json::Value(true));
  mapping.push_back("verifiedOneToOne", json::Value(true));
  mapping.push_back("localEpisodeNumbers", number_list(fixture_episode_numbers()));
  mapping.push_back("remoteEpisodeNumbers", number_list(fixture_episode_numbers()));
  return json::Value(std::move(mapping));
}

// Ties the token to the exact plan shown. The first partial_failure preview has revision 1,
// scenario 0, remote count 1 and range 2 to 3, so the seed is "1|0|1|2|3". Since the revision is
// part of the seed, two previews with the same range still hash different seeds. The revision must
// therefore be raised before this is called.
std::string proposal_token(const FixtureSyncState::Inner& state, const PlannedEffect& effect) {
  const std::string seed = fmt::format("{}|{}|{}|{}|{}", state.revision, static_cast<int>(state.scenario),
                                       state.remote_watched, effect.from, effect.to);
  return "fixture-token-" + base::sha256_hex(seed).substr(0, 24);
}

json::Value outcome(std::string_view state, std::string_view message) {
  json::Object out;
  out.push_back("provider", json::Value(kMyAnimeListProvider));
  out.push_back("state", json::Value(state));
  out.push_back("message", json::Value(message));
  return json::Value(std::move(out));
}

}  // namespace

std::vector<std::uint32_t> fixture_episode_numbers() { return {1, 2, 3}; }

std::string_view fixture_scenario_text(FixtureScenario scenario) {
  return scenario == FixtureScenario::ambiguous_timeout ? "ambiguous_timeout" : "partial_failure";
}

std::optional<FixtureScenario> parse_fixture_scenario(const json::Value& value) {
  const std::string* word = value.as_string();
  // In the one-key object form the key is the scenario word and its value is ignored.
  if (!word && value.as_object() && value.as_object()->size() == 1) word = &value.as_object()->members()[0].first;
  if (!word) return std::nullopt;
  if (*word == "partial_failure") return FixtureScenario::partial_failure;
  if (*word == "ambiguous_timeout") return FixtureScenario::ambiguous_timeout;
  return std::nullopt;
}

std::string_view sync_direction_text(SyncDirection direction) {
  // Indexed by the enum's numeric value, so the words must keep the order of SyncDirection. A
  // value added to the enum needs its word at the same position, or the lookup yields a wrong word
  // or reads past the end.
  constexpr std::string_view kWords[] = {"none", "local_to_remote", "remote_to_local", "conflict", "blocked"};
  return kWords[static_cast<int>(direction)];
}

std::string_view sync_reason_text(SyncReason reason) {
  // The same positional rule as for the directions, against SyncReason: episode_number_gap is
  // value 13 and finds its word at index 13.
  constexpr std::string_view kWords[] = {
      "already_aligned", "local_prefix_ahead", "remote_prefix_ahead", "invalid_remote_identity",
      "invalid_local_source_identity", "mapping_incomplete", "mapping_unverified", "empty_episode_mapping",
      "invalid_episode_number", "fractional_or_special_episode", "duplicate_local_number",
      "duplicate_remote_number", "non_one_to_one_numbering", "episode_number_gap",
      "remote_count_exceeds_mapped_episodes", "manual_watch_for_different_source", "manual_watch_not_in_mapping",
      "duplicate_manual_watch", "missing_local_source", "watching_state_present",
      "sparse_local_marks_need_choice"};
  return kWords[static_cast<int>(reason)];
}

// Accepts just the spelling that std::to_string would produce. "12" gives 12; "012" also parses to
// 12 but prints back as "12" and is refused; "0" is refused by value; "4294967296" makes
// from_chars report an overflow.
std::optional<std::uint32_t> parse_plain_episode_number(std::string_view text) {
  if (text.empty() || base::trim(text) != text) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;  // leading zeros
  return value;
}

// Reduces the marks to one number, the length of the watched run from episode 1, and compares it
// with the remote count. The first failing check decides the reason, so reordering the checks
// changes what is reported when several apply. With episodes 1 to 3 watched and a remote count of
// 1, the result is an upload from 2 to 3.
PlannedEffect plan_watching_marks(const WatchingPlanInput& input) {
  if (base::trim(input.source_url).empty()) return blocked(SyncReason::missing_local_source);
  if (base::trim(input.catalogue_reference).empty()) return blocked(SyncReason::invalid_remote_identity);
  if (input.remote_episodes.empty()) return blocked(SyncReason::empty_episode_mapping);
  std::set<std::uint32_t> watched;
  for (const LocalWatchMark& mark : input.local_marks) {
    // These checks apply to marks of every state, so even a not_watched mark blocks the plan when
    // it belongs to another source or to an unmapped episode.
    if (mark.source_url != input.source_url) return blocked(SyncReason::manual_watch_for_different_source);
    const auto number = parse_plain_episode_number(mark.episode_number);
    if (!number) return blocked(SyncReason::invalid_episode_number);
    if (std::find(input.remote_episodes.begin(), input.remote_episodes.end(), *number) ==
        input.remote_episodes.end())
      return blocked(SyncReason::manual_watch_not_in_mapping);
    // Must stand before the filter below, which would otherwise drop an episode in progress as if
    // it were unwatched.
    if (mark.state == LocalWatchMark::State::watching) return blocked(SyncReason::watching_state_present);
    if (mark.state != LocalWatchMark::State::watched) continue;
    // Duplicates are looked for among watched marks; a watched and a not_watched mark for the same
    // episode do not collide.
    if (!watched.insert(*number).second) return blocked(SyncReason::duplicate_manual_watch);
  }
  // The marks count only as a prefix without gaps from episode 1.
  std::uint64_t local = 0;
  // std::set iterates in ascending order, so each number must be one above the last. For 1, 2, 4
  // the loop reaches 2 and then blocks, reporting a local count of 2; without any watched mark the
  // count stays 0.
  for (std::uint32_t n : watched) {
    if (n != local + 1) return blocked(SyncReason::episode_number_gap, local, input.remote_watched);
    local = n;
  }
  const std::uint64_t remote = input.remote_watched;
  // The local count needs no such bound, because its episodes are distinct and each was found in
  // the mapping.
  if (remote > input.remote_episodes.size())
    return blocked(SyncReason::remote_count_exceeds_mapped_episodes, local, remote);
  PlannedEffect e;
  e.local_count = local;
  e.remote_count = remote;
  // The defaults of PlannedEffect already describe this case: kind none, direction none, reason
  // already_aligned.
  if (local == remote) return e;
  if (local > remote) {
    e.kind = PlannedEffect::Kind::upload_prefix;
    e.direction = SyncDirection::local_to_remote;
    e.reason = SyncReason::local_prefix_ahead;
    // The range is inclusive at both ends and starts at the first episode the remote side lacks.
    e.from = remote + 1;
    e.to = local;
    e.confirmation_required = true;
    return e;
  }
  // The remote list is ahead: reported, never written back from here.
  e.kind = PlannedEffect::Kind::apply_local_prefix;
  e.direction = SyncDirection::remote_to_local;
  e.reason = SyncReason::remote_prefix_ahead;
  // The mirrored range: local 1 and remote 3 give 2 to 3. confirmation_required stays false, so a
  // preview makes no proposal from this.
  e.from = local + 1;
  e.to = remote;
  return e;
}

Result<FixtureSyncState::Proposal> check_fixture_proposal(FixtureSyncState::Inner& state, std::string_view revision,
                                                          std::string_view token) {
  if (!state.proposal) return failure(kFixtureNoProposal);
  // A mismatch leaves the proposal in place, so the matching revision and token can still use it
  // afterwards.
  if (state.proposal->revision != revision || state.proposal->token != token) return failure(kFixtureProposalMismatch);
  FixtureSyncState::Proposal taken = std::move(*state.proposal);
  // Moving the content out leaves the optional engaged. Without the reset a repeated confirm would
  // still find a proposal.
  state.proposal.reset();
  return taken;
}

Result<json::Value> preview_fixture_sync(FixtureSyncState& state, FixtureScenario scenario) {
  auto guard = state.inner.lock();
  if (!guard) return failure(kFixtureStateUnavailable);
  FixtureSyncState::Inner& s = **guard;
  // Revision 0 marks a state that has not been previewed yet. A change of scenario puts the remote
  // count back to 1, while a repeat of the same scenario keeps it. After a confirm has set it to
  // 3, the next preview of that scenario therefore compares 3 with 3 and reports alignment.
  if (s.revision == 0 || s.scenario != scenario) {
    s.scenario = scenario;
    s.remote_watched = 1;
    s.ambiguous_marked = false;
  }
  s.revision += 1;
  // Dropped before planning, so that a preview that finds both sides aligned leaves no older
  // proposal open to a confirm.
  s.proposal.reset();
  const std::string revision = fmt::format("fixture-plan-{}", s.revision);

  WatchingPlanInput input;
  input.catalogue_reference = std::string(kFixtureMyAnimeListReference);
  input.source_url = std::string(kFixtureSourceUrl);
  for (auto n : fixture_episode_numbers())
    input.local_marks.push_back({std::string(kFixtureSourceUrl), std::to_string(n), LocalWatchMark::State::watched});
  input.remote_episodes = fixture_episode_numbers();
  input.remote_watched = s.remote_watched;
  const PlannedEffect effect = plan_watching_marks(input);
  const bool to_confirm = effect.kind == PlannedEffect::Kind::upload_prefix && effect.confirmation_required;

  json::Value proposal_value;
  if (to_confirm) {
    // The last field is the target, the remote count that a confirm will write: 3 for the range 2
    // to 3.
    FixtureSyncState::Proposal proposal{std::string(kMyAnimeListProvider), revision, proposal_token(s, effect),
                                        effect, effect.to};
    json::Object p;
    p.push_back("token", json::Value(proposal.token));
    p.push_back("direction", json::Value(sync_direction_text(effect.direction)));
    p.push_back("effect", effect_value(effect));
    p.push_back("reason", json::Value(sync_reason_text(effect.reason)));
    proposal_value = json::Value(std::move(p));
    s.proposal = std::move(proposal);
  }

  json::Object plan;
  plan.push_back("provider", json::Value(kMyAnimeListProvider));
  plan.push_back("remote_id", json::Value(kFixtureMyAnimeListReference));
  plan.push_back("direction", json::Value(sync_direction_text(effect.direction)));
  plan.push_back("source_value", json::Value(effect.local_count));
  plan.push_back("effect", effect_value(effect));
  plan.push_back("reason", json::Value(sync_reason_text(effect.reason)));

  const auto provider = [&](std::string_view name, std::string_view remote_id) {
    json::Object p;
    p.push_back("provider", json::Value(name));
    p.push_back("seriesTitle", json::Value(kFixtureSeriesTitle));
    p.push_back("localSourceUrl", json::Value(kFixtureSourceUrl));
    p.push_back("remoteId", json::Value(remote_id));
    p.push_back("mapping", mapping_value());
    p.push_back("localCount", json::Value(effect.local_count));
    return p;
  };
  // The AniList part reports a failed read in both scenarios; the scenario changes what a confirm
  // answers.
  json::Object anilist = provider(kAniListProvider, kFixtureAniListReference);
  anilist.push_back("remoteCount", json::Value(nullptr));
  anilist.push_back("state", json::Value("read_failed"));
  anilist.push_back("message", json::Value(kFixtureAniListUnavailable));
  anilist.push_back("plan", json::Value(nullptr));
  anilist.push_back("proposal", json::Value(nullptr));
  json::Object myanimelist = provider(kMyAnimeListProvider, kFixtureMyAnimeListReference);
  myanimelist.push_back("remoteCount", json::Value(s.remote_watched));
  myanimelist.push_back("state", json::Value(to_confirm ? "ready" : "aligned"));
  myanimelist.push_back("message", json::Value(to_confirm ? kFixtureProposalReady : kFixtureAligned));
  myanimelist.push_back("plan", json::Value(std::move(plan)));
  myanimelist.push_back("proposal", std::move(proposal_value));

  json::Array providers;
  providers.emplace_back(std::move(myanimelist));
  providers.emplace_back(std::move(anilist));
  json::Object reply;
  reply.push_back("simulation", json::Value(kFixtureNote));
  reply.push_back("revision", json::Value(revision));
  reply.push_back("scenario", json::Value(fixture_scenario_text(s.scenario)));
  reply.push_back("providers", json::Value(std::move(providers)));
  return json::Value(std::move(reply));
}

// Check, removal and update happen under one lock, so of two confirms with the same token one
// succeeds and the other finds no proposal.
Result<json::Value> confirm_fixture_sync(FixtureSyncState& state, std::string_view revision, std::string_view token) {
  auto guard = state.inner.lock();
  if (!guard) return failure(kFixtureStateUnavailable);
  FixtureSyncState::Inner& s = **guard;
  auto proposal = check_fixture_proposal(s, revision, token);
  if (!proposal) return std::unexpected(proposal.error());
  if (proposal->provider != kMyAnimeListProvider) return failure(kFixtureNoConfirmation);
  // The count moves in both scenarios. An ambiguous answer thus stands for an update that did
  // arrive, and a new preview of the same scenario shows it as aligned.
  s.remote_watched = proposal->target;
  if (s.scenario == FixtureScenario::ambiguous_timeout) {
    s.ambiguous_marked = true;
    return outcome("ambiguous_needs_reread", kFixtureAmbiguous);
  }
  return outcome("confirmed", kFixtureConfirmed);
}

// Consumes the proposal and leaves the remote count alone, so the next preview of the same
// scenario offers the same range under a new revision and token.
Result<json::Value> cancel_fixture_sync(FixtureSyncState& state, std::string_view revision, std::string_view token) {
  auto guard = state.inner.lock();
  if (!guard) return failure(kFixtureStateUnavailable);
  auto proposal = check_fixture_proposal(**guard, revision, token);
  if (!proposal) return std::unexpected(proposal.error());
  return outcome("cancelled", kFixtureCancelled);
}

}  // namespace keldo::metadata
