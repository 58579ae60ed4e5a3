// File identification: which file the player is about to play, proven by content. The edition of a file is the
// SHA-256 of all its bytes; it becomes the edition part of the `EpisodeIdentity` under which resume points and
// skip intervals are kept, so two encodes of one episode never share them.
//
// Hashing runs on a short-lived worker thread while libVLC starts and parses the media on its own threads. Every
// step asks the selection's liveness check (callable from any thread) and gives up with "Apertura superata da una
// nuova selezione." as soon as the selection is no longer current, within one chunk of reading. A process-wide
// cache of the 16 most recent identifications (guarded by one mutex) spares a second hash of an unchanged file;
// the stamp that keys it includes the device, inode and change time, so a replaced or rewritten file misses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"
#include "records/player_records.hpp"

namespace keldo::player {

using Liveness = std::function<bool()>;

using platform::FileStamp;

inline constexpr const char* kSelectionSuperseded = "Apertura superata da una nuova selezione.";
inline constexpr const char* kEditionInterrupted = "Verifica dell'edizione interrotta.";
inline constexpr std::size_t kEditionChunkBytes = 1'048'576;
inline constexpr std::size_t kEditionCacheEntries = 16;

// The episode_id of an identity: the trimmed episode number. "Missing source identity" for an empty source,
// "Invalid episode identity" unless the trimmed text is a finite number not below 0.
base::Result<std::string> episode_identity_episode_id(std::string_view source, std::string_view episode);

// The stamp of a regular file read without following links; "Expected final media file" for a directory, a
// link or anything else; the system's error for an unreadable path.
base::Result<FileStamp> require_final_media_file(const std::filesystem::path& path);
// "Media changed while preparing playback" unless the file still has `stamp`.
base::Result<void> check_media_unchanged(const std::filesystem::path& path, const FileStamp& stamp);

struct EditionResult {
  records::EpisodeIdentity identity;
  FileStamp stamp;
};

struct EditionOptions {
  std::size_t chunk_bytes = kEditionChunkBytes;
  // Observation for tests: bytes hashed so far.
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  // The library database that keeps editions across runs (with its data root); empty: this process's cache only.
  std::filesystem::path database_path{};
  std::filesystem::path data_root{};
  // Tests: run on the worker once the file is open, before its first read, with the worker's own liveness (it
  // turns false when the job is dropped), so a test can hold the hash where it wants and release it.
  std::function<void(const Liveness&)> before_hash{};
};

// The worker's body: hashes the file in chunks, asking `liveness` before every read.
base::Result<EditionResult> identify_edition(const std::filesystem::path& path, std::string_view source,
                                             std::string_view episode, const Liveness& liveness,
                                             const EditionOptions& options = {});

struct PreparedSelection {
  records::EpisodeIdentity identity;
  FileStamp stamp;
  int parse_status = 0;  // what the media parse returned
  bool cache_hit = false;
};

// What the caller does with the identity while the media parse may still run; its error ends the preparation.
using IdentityStep = std::function<base::Result<void>(const records::EpisodeIdentity&)>;

// A file's identification under way: found in the cache, or being hashed on its worker thread. Begun before the
// rest of an open, the hash runs beside libVLC's start; a job dropped unfinished stops its worker within one
// chunk and waits for it.
class EditionJob {
 public:
  EditionJob() = default;
  EditionJob(EditionJob&&) = default;
  // An assignment would replace a running worker's stop flag before waiting for it, so it would hash on.
  EditionJob& operator=(EditionJob&&) = delete;
  ~EditionJob();

  // True while the worker hashes (the file was in neither cache); `take_edition` then tells the outcome.
  bool hashing() const { return !cached_ && results_ != nullptr; }
  const std::string& series_id() const { return source_; }
  const std::string& episode_id() const { return episode_id_; }

 private:
  friend base::Result<EditionJob> begin_edition(const std::filesystem::path&, std::string_view, std::string_view,
                                               const Liveness&, const EditionOptions&);
  friend base::Result<PreparedSelection> finish_selection_media(EditionJob&, const Liveness&,
                                                                const std::function<base::Result<int>()>&,
                                                                const IdentityStep&);
  friend base::Result<int> parse_while_hashing(EditionJob&, const Liveness&,
                                               const std::function<base::Result<int>()>&);
  friend std::optional<base::Result<records::EpisodeIdentity>> take_edition(EditionJob&, bool);
  std::filesystem::path path_;
  std::string source_;
  std::string episode_;
  std::string episode_id_;
  FileStamp stamp_;
  std::optional<records::EpisodeIdentity> cached_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
  std::shared_ptr<base::Channel<base::Result<EditionResult>>> results_;
  std::jthread worker_;
};

// The first steps of the preparation: the selection still current, the episode identity parts, the file's stamp,
// then the cache, or the worker started on a miss.
base::Result<EditionJob> begin_edition(const std::filesystem::path& path, std::string_view source,
                                       std::string_view episode, const Liveness& liveness,
                                       const EditionOptions& options = {});
// The rest: the identity (waiting for the worker on a miss) to `on_identity`, then the parse through `parse`,
// then the checks and, on a miss, the cache entry.
base::Result<PreparedSelection> finish_selection_media(EditionJob& job, const Liveness& liveness,
                                                       const std::function<base::Result<int>()>& parse,
                                                       const IdentityStep& on_identity = {});

// For a job still hashing: the media parse through `parse` and the checks that end `finish_selection_media` (the
// selection still current, the file unchanged), without waiting for the hash, which goes on beside playback.
base::Result<int> parse_while_hashing(EditionJob& job, const Liveness& liveness,
                                      const std::function<base::Result<int>()>& parse);
// The hash's outcome once it is known (none while the worker still reads; with `wait`, after waiting for it): the
// identity, checked against the stamp taken when the job began and against the file as it is now, then entered
// in the process's cache; or the error that ended the hash. A job from a cache answers its identity at once.
std::optional<base::Result<records::EpisodeIdentity>> take_edition(EditionJob& job, bool wait);

// Identifies the file (from the cache, or by hashing on a worker thread), hands the identity to `on_identity`
// as soon as it is known, then waits for the media parse through `parse` (the caller has started it, so it runs
// beside the hash and the step); returns both once the file is known unchanged and the selection still current.
base::Result<PreparedSelection> prepare_selection_media(const std::filesystem::path& path, std::string_view source,
                                                        std::string_view episode, const Liveness& liveness,
                                                        const std::function<base::Result<int>()>& parse,
                                                        const EditionOptions& options = {},
                                                        const IdentityStep& on_identity = {});

// Empties the process's identification cache.
void clear_edition_cache();

}  // namespace keldo::player
