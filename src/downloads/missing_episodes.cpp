/*
 * Turns a source address into a plan of its episodes on disk, and turns that plan into the episode
 * keys a download request records. plan_missing_episodes does the reading and the other functions
 * lead to it: one opens a database first, one picks keys from the plan, and the intake runs that
 * choice as a callback. The first step that fails ends the call and its error is passed up.
 */
#include "downloads/missing_episodes.hpp"

#include "catalogue/episode_keys.hpp"
#include "downloads/row_steps.hpp"
#include "storage/database.hpp"
#include "storage/download_limits.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::downloads {

namespace {

using rows::pass;
using rows::refuse;

using catalogue::LocalFileState;

}  // namespace

Result<MissingEpisodePlan> plan_missing_episodes(Connection& connection, std::string_view source_url) {
  if (auto checked = storage::check_no_pending_verification(connection, source_url); !checked) return pass(checked);
  auto present = storage::library_source_exists(connection, source_url);
  if (!present) return pass(present);
  if (!*present) return refuse(kPlanSourceMissingText);
  auto series = storage::read_series(connection, source_url);
  if (!series) return pass(series);
  if (!*series) return refuse(kPlanSeriesUnreadText);
  // The root comes before the linked folder because the link is looked up against it.
  auto root = storage::library_root_path(connection);
  if (!root) return pass(root);
  if (!*root) return refuse(kPlanNoRootText);
  auto linked = storage::linked_local_folder(connection, source_url, *root);
  if (!linked) return pass(linked);
  // A linked folder decides where the file names are planned; without one the folder is derived
  // from the series and the root.
  auto plan = *linked ? catalogue::plan_episode_filenames(**series, **linked, false)
                      : catalogue::series_library_folder(**series, **root);
  if (!plan) return pass(plan);
  auto settings = storage::read_download_limits(connection);
  if (!settings) return pass(settings);
  // The moves come last because the planner above still reads the series and the root.
  return MissingEpisodePlan{std::move(**series), std::move(*plan), std::move(**root), *settings};
}

Result<MissingEpisodePlan> download_missing_episodes(const std::filesystem::path& data_root,
                                                     const std::filesystem::path& database_path,
                                                     std::string_view source_url) {
  auto database = storage::open_database(database_path, data_root);
  if (!database) return pass(database);
  return plan_missing_episodes(database->connection(), source_url);
}

Result<std::vector<std::string>> resolve_requested_episodes(Connection& connection,
                                                            const RequestedEpisodesInput& input) {
  if (input.guard) {
    // Presence and sequence must both match: if the page showed sequence 12 and the row now holds
    // 13, EXISTS gives 0 and the request is refused.
    auto current = connection.query_int64(
        "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=? AND presence_token=? AND request_seq=? "
        "AND observation_attempt=0)",
        input.source_url, input.guard->presence, input.guard->request_seq);
    if (!current) return pass(current);
    if (current->value_or(0) == 0) return refuse(kGuardSupersededText);
  }
  auto planned = plan_missing_episodes(connection, input.source_url);
  if (!planned) return pass(planned);
  std::vector<std::string> keys;
  if (!input.episode_key) {
    // One unclear episode refuses the whole request, even after keys were collected. With nothing
    // missing the list is empty, which is a success.
    for (const auto& episode : planned->plan.episodes) {
      if (episode.state == LocalFileState::ambiguous || episode.state == LocalFileState::not_verifiable)
        return refuse(kAmbiguousPlanText);
      if (episode.state == LocalFileState::missing) keys.push_back(episode.episode_number);
    }
    return keys;
  }
  auto one = catalogue::resolve_episode_key(planned->plan, *input.episode_key);
  if (!one) return pass(one);
  // The key handed on is the plan's own episode number, not the text the caller sent.
  keys.push_back(one->episodes.front().episode_number);
  return keys;
}

Result<DownloadIntakeOutcome> intake_download_request(Connection& connection, const DownloadIntakeRequest& request,
                                                      const RequestedEpisodesInput& input) {
  return run_download_intake(connection, request,
                             [&](Connection& c) { return resolve_requested_episodes(c, input); });
}

}  // namespace keldo::downloads
