// The player preferences as the page sends them: an object with the three switches (other keys ignored), or
// an array of the three booleans in this order. The settings commands and the video stubs read it.
#pragma once

#include "records/codec.hpp"
#include "storage/player_store.hpp"

namespace keldo::records {

KELDO_RECORD(storage::PlayerPreferences, "PlayerPreferences", kSkipsExtraKeys,
             field("automatic_intro_skip", &storage::PlayerPreferences::automatic_intro_skip),
             field("automatic_next_episode", &storage::PlayerPreferences::automatic_next_episode),
             field("external_metadata_lookup", &storage::PlayerPreferences::external_metadata_lookup));

}  // namespace keldo::records
