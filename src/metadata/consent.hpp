// The rule every outside metadata lookup that runs unattended follows: it starts only while the user's consent
// is on, it captures the revocation epoch when it starts, and it keeps or applies what it brought back only while
// the stored epoch still matches the captured one. A withdrawal of consent raises the epoch in the same
// transaction that turns the consent off (`storage::save_player_preferences`), so work in flight sees the change
// even when the consent is turned on again at once.
//
// The epoch travels as text and is never parsed: only its equality matters. Absent (no withdrawal yet) matches
// only absent. The checks read on the connection they are given; each lookup uses its own.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::metadata {

using base::Result;

// The revocation epoch as a lookup captured it: absent, or the stored decimal text as it stood.
using ConsentEpoch = std::optional<std::string>;

// The failure texts of the checks, as the lookups report them.
inline constexpr const char* kTitleLookupNotPermitted = "Title lookup no longer permitted";
inline constexpr const char* kAniSkipRefreshConsentUnavailable = "AniSkip refresh consent unavailable";
inline constexpr const char* kAniSkipAutomaticConsentUnavailable = "AniSkip automatic consent or binding unavailable";
inline constexpr const char* kAutomaticLookupStateChanged = "Automatic lookup state changed";
inline constexpr const char* kRefreshStateChanged = "Refresh state changed";
inline constexpr const char* kConsentChangedNotApplied =
    "Consenso modificato: risultato non applicato, dati locali conservati.";
inline constexpr const char* kConsentOffLocalKept =
    "Consultazioni metadati esterne disattivate: intervalli locali conservati.";

// Both absent, or both present with the same bytes.
bool optional_text_matches(const std::optional<std::string>& captured, const std::optional<std::string>& stored);

// Whether the user's consent to outside lookups is on.
Result<bool> metadata_lookup_enabled(storage::Connection& connection);

// The epoch to capture at a lookup's start: none when the consent is off.
Result<std::optional<ConsentEpoch>> capture_consent_epoch(storage::Connection& connection);

// True when the consent is on and the stored epoch matches `captured`; a storage error is returned.
Result<bool> metadata_lookup_epoch_current(const ConsentEpoch& captured, storage::Connection& connection);

}  // namespace keldo::metadata
