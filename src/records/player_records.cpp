/*
 * Writes the player's records as JSON text; the snapshot can also go into a caller's buffer, which
 * keeps what it already holds and grows at the end.
 */
#include "records/player_records.hpp"

namespace keldo::records {

std::string serialize_player_snapshot(const PlayerSnapshot& v) { return write(v); }
void serialize_player_snapshot(std::string& out, const PlayerSnapshot& v) {
  RecordCodec<PlayerSnapshot>::write(out, v);
}
std::string_view player_phase_name(PlayerPhase phase) { return enum_name(phase); }
std::string serialize_player_track(const PlayerTrack& v) { return write(v); }
std::string serialize_episode_identity(const EpisodeIdentity& v) { return write(v); }

}  // namespace keldo::records
