// The account-synchronisation simulation of the desktop program: a preview, confirm and cancel cycle that plans
// which MyAnimeList watching update the local watch marks of one built-in fixture series would cause. It runs
// entirely on fixture data: no account is contacted and no library data is read or changed.
//
// `FixtureSyncState` is the program's managed state behind one breakable mutex; page commands reach it from the
// event loop and the mutex serialises them. A preview makes a proposal under a new revision; a confirm or a
// cancel consumes it only when its revision and token match the preview the page shows; any new preview
// replaces it. A holder that failed inside the lock leaves it broken, and every later call then fails with
// "Stato della simulazione fixture non disponibile". Replies are JSON objects in the page's own field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace keldo::metadata {

using base::Result;

inline constexpr std::string_view kFixtureSourceUrl = "fixture://kel-do/linea-del-porto";
inline constexpr std::string_view kFixtureSeriesTitle = "Linea del porto · fixture";
inline constexpr std::string_view kFixtureMyAnimeListReference = "mal:fixture-61990";
inline constexpr std::string_view kFixtureAniListReference = "anilist:fixture-1234";
inline constexpr std::string_view kFixtureNote = "Simulazione fixture: nessun account collegato, nessun dato reale.";
inline constexpr std::string_view kFixtureAniListUnavailable =
    "Lettura fixture AniList non disponibile: l'esito MyAnimeList resta utilizzabile.";
inline constexpr std::string_view kFixtureProposalReady =
    "Proposta fixture pronta: conferma soltanto questa azione MyAnimeList.";
inline constexpr std::string_view kFixtureAligned = "Rilettura fixture completata: MyAnimeList è già allineato.";
inline constexpr std::string_view kFixtureStateUnavailable = "Stato della simulazione fixture non disponibile";
inline constexpr std::string_view kFixtureNoProposal = "Nessuna proposta fixture attiva: richiedi una nuova preview.";
inline constexpr std::string_view kFixtureProposalMismatch =
    "La proposta fixture non corrisponde alla preview visualizzata o gli input sono cambiati. Richiedi una nuova "
    "preview.";
inline constexpr std::string_view kFixtureNoConfirmation =
    "Questa fixture non espone una conferma per il provider richiesto";
inline constexpr std::string_view kFixtureConfirmed =
    "Conferma fixture MyAnimeList completata. Nessun account reale è stato contattato.";
inline constexpr std::string_view kFixtureAmbiguous =
    "Esito fixture ambiguo/timeout. Rileggi la preview prima di qualsiasi nuovo tentativo.";
inline constexpr std::string_view kFixtureCancelled =
    "Proposta fixture annullata: cache, registro manuale e dati remoti restano invariati.";

// The three fixture episodes.
std::vector<std::uint32_t> fixture_episode_numbers();

// What a preview simulates besides the MyAnimeList side: the AniList read fails, or the confirmation's answer
// comes back ambiguous (timed out).
enum class FixtureScenario : std::uint8_t { partial_failure = 0, ambiguous_timeout = 1 };
std::string_view fixture_scenario_text(FixtureScenario scenario);
// "partial_failure" or "ambiguous_timeout", as a string or as a one-key object.
std::optional<FixtureScenario> parse_fixture_scenario(const base::json::Value& value);

enum class SyncDirection { none, local_to_remote, remote_to_local, conflict, blocked };
enum class SyncReason {
  already_aligned, local_prefix_ahead, remote_prefix_ahead, invalid_remote_identity, invalid_local_source_identity,
  mapping_incomplete, mapping_unverified, empty_episode_mapping, invalid_episode_number,
  fractional_or_special_episode, duplicate_local_number, duplicate_remote_number, non_one_to_one_numbering,
  episode_number_gap, remote_count_exceeds_mapped_episodes, manual_watch_for_different_source,
  manual_watch_not_in_mapping, duplicate_manual_watch, missing_local_source, watching_state_present,
  sparse_local_marks_need_choice,
};
std::string_view sync_direction_text(SyncDirection direction);
std::string_view sync_reason_text(SyncReason reason);

// An episode number as the plan accepts it: ASCII digits only, no blank, no leading zero, 1 to 2^32 - 1.
std::optional<std::uint32_t> parse_plain_episode_number(std::string_view text);

struct LocalWatchMark {
  std::string source_url;
  std::string episode_number;
  enum class State { not_watched, watching, watched } state = State::watched;
};

struct WatchingPlanInput {
  std::string catalogue_reference;
  std::string source_url;
  std::vector<LocalWatchMark> local_marks;
  std::vector<std::uint32_t> remote_episodes;  // the mapped remote numbering
  std::uint64_t remote_watched = 0;
};

// One planned effect. `from`/`to` with the prefix moves; the counts with a choice.
struct PlannedEffect {
  enum class Kind { none, upload_prefix, apply_local_prefix, choose_direction, blocked };
  Kind kind = Kind::none;
  SyncDirection direction = SyncDirection::none;
  SyncReason reason = SyncReason::already_aligned;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool confirmation_required = false;
  std::uint64_t local_count = 0;
  std::uint64_t remote_count = 0;
};

PlannedEffect plan_watching_marks(const WatchingPlanInput& input);

class FixtureSyncState {
 public:
  struct Proposal {
    std::string provider;  // "my_anime_list"
    std::string revision;
    std::string token;
    PlannedEffect effect;
    std::uint64_t target = 0;
  };
  struct Inner {
    std::uint64_t revision = 0;
    FixtureScenario scenario = FixtureScenario::partial_failure;
    std::uint64_t remote_watched = 1;
    bool ambiguous_marked = false;
    std::optional<Proposal> proposal;
  };
  base::BreakableMutex<Inner> inner;
};

Result<base::json::Value> preview_fixture_sync(FixtureSyncState& state, FixtureScenario scenario);
Result<base::json::Value> confirm_fixture_sync(FixtureSyncState& state, std::string_view revision,
                                               std::string_view token);
Result<base::json::Value> cancel_fixture_sync(FixtureSyncState& state, std::string_view revision,
                                              std::string_view token);
// Inside the lock: the active proposal taken out of the state, or the refusal.
Result<FixtureSyncState::Proposal> check_fixture_proposal(FixtureSyncState::Inner& state, std::string_view revision,
                                                          std::string_view token);

}  // namespace keldo::metadata
