// Skip decisions: when the player jumps over an intro or an ending. The page's skip_intro and skip_ending are
// manual skips; during playback the progress tick asks for the automatic intro skip. A decision never seeks by
// itself: it returns where to go (or why not), records the pending skip in the controller, and the engine seeks
// and later reports what it observed (`player_seek`).
//
// Pure logic over the controller and a timeline built from the intervals in force; player host thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "player/playback_controller.hpp"
#include "records/skip_records.hpp"

namespace keldo::player {

using records::SegmentOrigin;
using records::SkipRange;
using records::SkipSegment;

// The segment origin an interval origin label stands for: "community_inferred" and "community" are the
// community's, any other label is local.
SegmentOrigin origin_of_label(std::string_view label);

// The timeline a decision looks at: this edition's, verified, one verified segment per interval in force
// (opening first, then ending) with the given origins.
EpisodeTimeline decision_timeline(const EpisodeIdentity& identity, std::int64_t duration_ms,
                                  const std::optional<SkipRange>& opening, const std::optional<SkipRange>& ending,
                                  std::array<SegmentOrigin, 2> origins = {SegmentOrigin::Local,
                                                                          SegmentOrigin::Local});

// The first verified segment of `kind` containing the position (start ≤ position < end), when the identity and
// the timeline belong together and the timeline is usable.
std::optional<SkipSegment> segment_lookup(const EpisodeIdentity& identity, const EpisodeTimeline& timeline,
                                          SegmentKind kind, double position_seconds);

// skip_intro (Opening) or skip_ending (Ending) at the position: any origin may be skipped by hand.
base::Result<SkipDecision> player_manual_skip(PlaybackController& controller, const EpisodeIdentity& identity,
                                              const EpisodeTimeline& timeline, SegmentKind kind,
                                              std::int64_t position_ms);

// The progress tick's decision: only a local or provider opening, only with the preference on, and only on the
// tick that crosses the segment's start (or the first observation inside it).
base::Result<SkipDecision> player_automatic_skip(PlaybackController& controller, const EpisodeIdentity& identity,
                                                 const EpisodeTimeline& timeline, double position_seconds);

// Whether the snapshot offers the skip of this interval at the position.
bool skip_available(bool duration_known, std::int64_t duration_ms, const std::optional<SkipRange>& interval,
                    std::int64_t position_ms);

}  // namespace keldo::player
