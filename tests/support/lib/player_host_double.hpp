// A stand-in for the player host thread, for tests and scripts of the skip intervals of an open file: it keeps
// the open generation and the file's `SkipIntervalState`, makes the host's pass (the title-lookup hook, then an
// automatic lookup, or the refresh the user asked for, while nothing is pending), starts one real worker thread a
// job, and applies what comes back only for the current open generation. Time comes in as "now" (Unix seconds)
// with every call; nothing here reads a clock or sleeps.
//
// Header-only: it needs the metadata layer, which the support library does not link. One thread drives it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/page_fetch.hpp"
#include "metadata/aniskip_lookup.hpp"
#include "metadata/skip_state.hpp"
#include "metadata/title_lookup.hpp"

namespace keldo::test {

class PlayerHostDouble {
 public:
  struct Options {
    std::filesystem::path data_root;
    net::HttpClientOptions aniskip_options = metadata::aniskip_client_options();
    std::function<base::Result<net::HttpClient>()> catalogue_client = [] { return catalogue::catalogue_http_client(); };
  };
  struct PassReport {
    bool title_lookup = false;
    bool aniskip = false;
  };

  explicit PlayerHostDouble(Options options) : options_(std::move(options)) {}
  ~PlayerHostDouble() {
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }
  PlayerHostDouble(const PlayerHostDouble&) = delete;
  PlayerHostDouble& operator=(const PlayerHostDouble&) = delete;

  // A new file: a new open generation and its state; on failure the file has no state.
  base::Result<void> open(const records::EpisodeIdentity& identity, const records::LocalIntervals& local,
                          metadata::FileEligibility eligibility, std::optional<std::string> source_generation) {
    ++generation_;
    state_.reset();
    refresh_requested_ = false;
    auto loaded = metadata::load_file_skip_state(options_.data_root, identity, local, std::move(eligibility),
                                                 std::move(source_generation));
    if (!loaded) return std::unexpected(loaded.error());
    state_.emplace(std::move(*loaded));
    return {};
  }

  metadata::SkipIntervalState* state() { return state_ ? &*state_ : nullptr; }
  std::uint64_t generation() const { return generation_; }
  const std::string& host_message() const { return host_message_; }
  // The `refresh_aniskip` action: taken up by the next pass.
  void request_refresh() { refresh_requested_ = true; }

  PassReport pass(std::int64_t duration_ms, std::int64_t now) {
    PassReport report;
    if (!state_) return report;
    if (auto epoch = metadata::automatic_lookup_binding(*state_, generation_, slot_)) {
      metadata::TitleLookupJob job;
      job.sequence = ++title_sequence_;
      job.identity = state_->identity;
      job.source_url = state_->identity.series_id;
      job.episode_text = catalogue::canonical_episode_number(state_->identity.episode_id);
      job.database = options_.data_root / "data" / "kel-do.sqlite3";
      job.expected_epoch = *epoch;
      job.expected_generation = state_->source_generation;
      job.eligibility = state_->eligibility;
      job.results = title_results_;
      job.data_root = options_.data_root;
      job.make_client = options_.catalogue_client;
      title_epochs_.emplace_back(job.sequence, *epoch);
      workers_.push_back(metadata::start_title_lookup(std::move(job)));
      report.title_lookup = true;
    }
    if (!state_->pending) {
      const bool refresh = std::exchange(refresh_requested_, false);
      auto query = refresh ? metadata::request_aniskip_refresh(*state_, duration_ms, now)
                           : metadata::prepare_aniskip_lookup(*state_, duration_ms, now, false);
      if (query) {
        metadata::AniSkipLookupJob job{options_.data_root, state_->identity, *query, refresh, generation_,
                                       aniskip_results_, options_.aniskip_options, nullptr};
        workers_.push_back(metadata::start_aniskip_lookup(std::move(job)));
        report.aniskip = true;
      }
    }
    return report;
  }

  // Waits for the next title-lookup message and hands it to the state when it is the latest job's.
  std::optional<metadata::FileEligibility> settle_title_lookup() {
    auto message = title_results_->recv();
    if (!message || !state_ || message->first != title_sequence_) return std::nullopt;
    for (const auto& [sequence, epoch] : title_epochs_)
      if (sequence == message->first) return metadata::current_title_lookup_outcome(*state_, message->second, epoch);
    return std::nullopt;
  }

  // Waits for the next AniSkip message and applies it when it belongs to the file open now. The message is
  // handed back with the flag of the application (none when it was dropped).
  std::pair<metadata::AniSkipLookupMessage, std::optional<bool>> settle_aniskip(std::int64_t now) {
    auto message = aniskip_results_->recv();
    std::optional<bool> applied;
    if (message && state_ && message->open_generation == generation_) {
      auto result = metadata::apply_aniskip_lookup_result(*state_, message->query, message->outcome, now);
      if (!result) host_message_ = metadata::kProposalNotSaved;
      applied = result.value_or(false);
    }
    return {message ? std::move(*message) : metadata::AniSkipLookupMessage{}, applied};
  }

  // Waits for every worker started so far.
  void join_workers() {
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  Options options_;
  std::uint64_t generation_ = 0;
  std::optional<metadata::SkipIntervalState> state_;
  metadata::TitleLookupSlot slot_;
  bool refresh_requested_ = false;
  std::uint64_t title_sequence_ = 0;
  std::vector<std::pair<std::uint64_t, metadata::ConsentEpoch>> title_epochs_;
  std::string host_message_;
  std::shared_ptr<base::Channel<metadata::AniSkipLookupMessage>> aniskip_results_ =
      std::make_shared<base::Channel<metadata::AniSkipLookupMessage>>();
  std::shared_ptr<base::Channel<std::pair<std::uint64_t, metadata::FileEligibility>>> title_results_ =
      std::make_shared<base::Channel<std::pair<std::uint64_t, metadata::FileEligibility>>>();
  std::vector<std::jthread> workers_;
};

}  // namespace keldo::test
