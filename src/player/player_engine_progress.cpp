// The session's progress writes and the lookup pump: title and AniSkip lookups started, their answers applied,
// and the intervals in force refreshed from the file's skip state.
#include <algorithm>

#include "catalogue/episode_keys.hpp"
#include "player/player_engine.hpp"

namespace keldo::player {

// With no session there is nothing to write, which counts as success. A failed write leaves its
// text in progress_error_.
bool PlayerEngine::flush_progress() {
  if (!session_) return true;
  if (auto saved = flush_session_progress(*session_); !saved) {
    progress_error_ = kProgressNotSaved;
    return false;
  }
  return true;
}

void PlayerEngine::warn_progress_not_saved() {
  if (flush_progress()) return;
  ++warning_counter_;
  if (options_.on_progress_warning) options_.on_progress_warning(warning_counter_, session_counter_);
}

void PlayerEngine::refresh_intervals() {
  if (!session_) return;
  // Without skip state the local intervals apply as they are, and the origins keep their earlier
  // value.
  if (!session_->skip_state) {
    session_->opening = session_->local.opening;
    session_->ending = session_->local.ending;
    return;
  }
  // An unknown length is passed on as 0 rather than as whatever duration_ms_ still holds.
  const std::int64_t duration = duration_known_ ? duration_ms_ : 0;
  const auto in_force = metadata::effective_skip_intervals(*session_->skip_state, duration);
  session_->opening = in_force.opening;
  session_->ending = in_force.ending;
  const auto labels = metadata::interval_origin_labels(*session_->skip_state, duration);
  session_->origins = {origin_of_label(labels[0]), origin_of_label(labels[1])};
}

bool PlayerEngine::save_engine_progress(bool force) {
  refresh_intervals();
  bool changed = false;
  // Null without a session or without skip state. The loops below still run then, so answers that
  // cannot be applied are taken off the channels.
  auto* state = session_ && session_->skip_state ? &*session_->skip_state : nullptr;
  const std::int64_t duration = duration_known_ ? duration_ms_ : 0;

  if (!force) {
    // Finished title lookups: only this session's count.
    while (auto message = title_results_->try_recv()) {
      // An answer from another session is dropped before the pending flag is touched, as the
      // current session's own lookup may still be running.
      if (message->first != session_counter_ || !state) continue;
      title_lookup_pending_ = false;
      if (metadata::current_title_lookup_outcome(*state, message->second, title_epoch_)) changed = true;
    }
    // The slot decides whether one may start, so a lookup starts again once consent returns.
    if (state && !title_lookup_pending_ && selection_) {
      if (auto epoch = metadata::automatic_lookup_binding(*state, session_counter_, title_slot_)) {
        metadata::TitleLookupJob job;
        job.sequence = session_counter_;
        job.identity = state->identity;
        job.source_url = state->identity.series_id;
        job.episode_text = catalogue::canonical_episode_number(state->identity.episode_id);
        job.database = selection_->database_path;
        job.expected_epoch = *epoch;
        job.expected_generation = state->source_generation;
        job.eligibility = state->eligibility;
        job.results = title_results_;
        job.data_root = selection_->data_root;
        // Kept for the answer: a later call hands this epoch to current_title_lookup_outcome
        // together with the result.
        title_epoch_ = *epoch;
        title_lookup_pending_ = true;
        // The worker ends on its own (every request has its time-out); its answer finds the channel.
        metadata::start_title_lookup(std::move(job)).detach();
      }
    }
  }

  // A wall clock set before 1970 gives a negative time, which is clamped to 0.
  const std::int64_t now = std::max<std::int64_t>(base::unix_seconds(options_.clock->wall_now()), 0);
  while (auto notice = aniskip_attempts_->try_recv()) {
    if (notice->open_generation != session_counter_ || !state) continue;
    // Only a notice for the query still pending moves the phase; one for a replaced query is
    // ignored.
    if (state->pending && *state->pending == notice->query) state->phase = "attempt";
  }
  while (auto message = aniskip_results_->try_recv()) {
    if (message->open_generation != session_counter_ || !session_) continue;
    // Cleared before the state check, so an answer for this session allows the next lookup even
    // when there is no skip state to apply it to.
    aniskip_running_ = false;
    if (!state) continue;
    auto applied = metadata::apply_aniskip_lookup_result(*state, message->query, message->outcome, now);
    if (!applied) {
      progress_error_ = metadata::kProposalNotSaved;
    } else if (*applied) {
      changed = true;
    }
  }

  // The flag keeps a second lookup from starting while one runs. A forced call asks for a refresh
  // instead of the ordinary preparation, and either may yield no query.
  if (!aniskip_running_ && state && selection_) {
    auto query = force ? metadata::request_aniskip_refresh(*state, duration, now)
                       : metadata::prepare_aniskip_lookup(*state, duration, now, false);
    if (query) {
      metadata::AniSkipLookupJob job;
      job.data_root = selection_->data_root;
      job.identity = state->identity;
      job.query = *query;
      job.refresh = force;
      job.open_generation = session_counter_;
      job.results = aniskip_results_;
      job.attempts = aniskip_attempts_;
      aniskip_running_ = true;
      metadata::start_aniskip_lookup(std::move(job)).detach();
    }
  }
  // The refresh at the top ran before these answers were applied, so the intervals are worked out
  // again.
  if (changed) refresh_intervals();
  return changed;
}


}  // namespace keldo::player
