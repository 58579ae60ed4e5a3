/*
 * Decides whether playback may jump over an opening or an ending, and to which second.
 * decision_timeline packs the known ranges into a timeline, and segment_lookup finds the segment
 * that holds a position. The manual and automatic paths check the identity, duration and position,
 * then return a logged refusal or record a pending seek on the controller, which blocks further
 * skips while it is set. The automatic path also keeps the last observed position there, so its
 * answer depends on the calls before it.
 */
#include "player/skip_decisions.hpp"

#include <cmath>

namespace keldo::player {

namespace json = base::json;
using records::SegmentVerification;

// An unknown label counts as Local, an origin that player_automatic_skip lets through, so a new
// community label without a case here would become eligible for automatic skipping.
SegmentOrigin origin_of_label(std::string_view label) {
  if (label == "community_inferred") return SegmentOrigin::CommunityInferred;
  if (label == "community") return SegmentOrigin::Community;
  return SegmentOrigin::Local;
}

// Marks everything verified on the caller's word that the ranges belong to this very edition.
// Ranges are not checked here; segment_lookup rejects bad ones. A duration of 1440000 ms becomes
// 1440 seconds, and origins holds the opening's origin first, then the ending's.
EpisodeTimeline decision_timeline(const EpisodeIdentity& identity, std::int64_t duration_ms,
                                  const std::optional<SkipRange>& opening, const std::optional<SkipRange>& ending,
                                  std::array<SegmentOrigin, 2> origins) {
  EpisodeTimeline t;
  t.metadata_edition_id = identity.edition_id;
  t.duration_seconds = static_cast<double>(duration_ms) / 1000.0;
  t.edition_verified = true;
  t.offset_verified = true;
  t.post_credit_status = records::PostCreditStatus::Unknown;
  if (opening) {
    t.segments.push_back({SegmentKind::Opening, opening->start_seconds, opening->end_seconds,
                          SegmentVerification::Verified, origins[0]});
  }
  if (ending) {
    t.segments.push_back({SegmentKind::Ending, ending->start_seconds, ending->end_seconds,
                          SegmentVerification::Verified, origins[1]});
  }
  return t;
}

// The start belongs to the segment and the end does not: for an opening from 90 to 180 seconds, 90
// matches and 180 does not, so a seek that lands on the end is not offered the same skip again.
// The first match in the list wins.
std::optional<SkipSegment> segment_lookup(const EpisodeIdentity& identity, const EpisodeTimeline& timeline,
                                          SegmentKind kind, double position_seconds) {
  const double d = timeline.duration_seconds;
  // A timeline made for another encode of the episode has a different edition id and is refused,
  // since its times need not fit this file.
  if (!storage::is_complete_identity(identity) || !std::isfinite(d) || d <= 0 || !timeline.edition_verified ||
      !timeline.offset_verified || timeline.metadata_edition_id != identity.edition_id) {
    return std::nullopt;
  }
  for (const auto& s : timeline.segments) {
    if (s.kind != kind || s.verification != SegmentVerification::Verified) continue;
    if (!std::isfinite(s.start_seconds) || !std::isfinite(s.end_seconds)) continue;
    if (!(0 <= s.start_seconds && s.start_seconds < s.end_seconds && s.end_seconds <= d)) continue;
    if (s.start_seconds <= position_seconds && position_seconds < s.end_seconds) return s;
  }
  return std::nullopt;
}

namespace {

// A refusal is a normal decision and not an error, hence the "success" in the log; the reason
// travels in the details.
SkipDecision refuse(const PlaybackController& controller, SkipRefusal reason) {
  json::Object details;
  details.set("decision", json::Value(std::string(skip_refusal_name(reason))));
  controller.log_phase("player_skip_decision", "success", std::move(details));
  return reason;
}

SkipDecision start_skip(PlaybackController& controller, const SkipSegment& segment, double position,
                        bool automatic) {
  json::Object details;
  details.set("decision", json::Value(std::string(automatic ? "automatic_segment_pending" : "verified_segment_pending")));
  controller.log_phase(automatic ? "player_skip_community_or_intro" : "player_manual_skip", "started",
                       std::move(details));
  // One number goes into both the pending seek and the returned SeekTo, so the two can be matched.
  const std::uint64_t sequence = controller.raise_sequence();
  controller.pending_seek = PendingSeek{SeekOrigin::skip, position,      segment.start_seconds,
                                        segment.end_seconds, segment.kind, sequence, segment.end_seconds};
  return SeekTo{automatic, segment.end_seconds, sequence};
}

}  // namespace

// Takes a segment of any origin, community ones included. A pending seek is refused before the
// duration and position are looked at, so bad values go unreported in that case.
base::Result<SkipDecision> player_manual_skip(PlaybackController& controller, const EpisodeIdentity& identity,
                                              const EpisodeTimeline& timeline, SegmentKind kind,
                                              std::int64_t position_ms) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  if (controller.pending_seek) return refuse(controller, SkipRefusal::SeekPending);
  auto d = check_duration(timeline.duration_seconds);
  if (!d) return std::unexpected(d.error());
  auto position = check_position(static_cast<double>(position_ms) / 1000.0, *d);
  if (!position) return std::unexpected(position.error());
  auto segment = segment_lookup(identity, timeline, kind, *position);
  if (!segment) return refuse(controller, SkipRefusal::NoVerifiedSegment);
  return start_skip(controller, *segment, *position, false);
}

base::Result<SkipDecision> player_automatic_skip(PlaybackController& controller, const EpisodeIdentity& identity,
                                                 const EpisodeTimeline& timeline, double position_seconds) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  auto d = check_duration(timeline.duration_seconds);
  if (!d) return std::unexpected(d.error());
  auto position = check_position(position_seconds, *d);
  if (!position) return std::unexpected(position.error());
  const std::optional<double> previous = controller.last_observed_seconds;
  // Stored before any refusal below, so positions seen during a pending seek or with the
  // preference off still count. Otherwise an old value could make a later position look like a
  // fresh crossing.
  controller.last_observed_seconds = *position;
  if (controller.pending_seek) return refuse(controller, SkipRefusal::SeekPending);

  const bool automatic_on = controller.preferences.automatic_intro_skip;
  std::optional<SkipSegment> candidate;
  for (SegmentKind kind : {SegmentKind::Opening, SegmentKind::Ending}) {
    auto segment = segment_lookup(identity, timeline, kind, *position);
    // Only an opening that does not come from the community skips by itself; the others are left
    // to player_manual_skip.
    if (segment && segment->kind == SegmentKind::Opening && segment->origin != SegmentOrigin::Community &&
        segment->origin != SegmentOrigin::CommunityInferred && automatic_on) {
      candidate = segment;
      break;
    }
  }
  if (!candidate) {
    return refuse(controller, automatic_on ? SkipRefusal::NoVerifiedSegment : SkipRefusal::AutomaticDisabled);
  }
  // Skips only when the start lies between the last position and this one. With a start at 90,
  // going from 89.5 to 90.2 skips, while 95 to 96 does not, so someone who moves back into the
  // opening can watch it. With no earlier position, a start inside the opening skips at once.
  if (previous && !(*previous < candidate->start_seconds && candidate->start_seconds <= *position)) {
    return refuse(controller, SkipRefusal::NotCrossingSegment);
  }
  return start_skip(controller, *candidate, *position, true);
}

// Needs neither a controller nor an identity. The interval is in seconds and the rest in
// milliseconds, so the bounds are multiplied by 1000: for 90 to 180 seconds in a 1440000 ms file,
// position 90000 gives true and 180000 false, the same half-open rule as segment_lookup.
bool skip_available(bool duration_known, std::int64_t duration_ms, const std::optional<SkipRange>& interval,
                    std::int64_t position_ms) {
  if (!duration_known || duration_ms <= 0 || !interval) return false;
  const double s = interval->start_seconds;
  const double e = interval->end_seconds;
  if (!std::isfinite(s) || s < 0 || !std::isfinite(e) || !(s < e)) return false;
  const double d = static_cast<double>(duration_ms);
  const double p = static_cast<double>(position_ms);
  return e * 1000 <= d && s * 1000 <= p && p < e * 1000;
}

}  // namespace keldo::player
