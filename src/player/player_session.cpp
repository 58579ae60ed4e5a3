/*
 * Gives a media file an identity made of its source, its episode number and the SHA-256 of its
 * bytes, tied to one stamp of the file. begin_edition takes the stamp, looks in the process's
 * cache and then in the database, and starts a hashing worker when both miss. The worker sends its
 * result over a channel, where finish_selection_media waits for it before the parse, or
 * take_edition collects it while playback runs. The stamp is compared again at each hand-over, so
 * a file altered on the way ends in an error instead of a wrong identity.
 */
#include "player/player_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"
#include "base/digest.hpp"
#include "base/thread.hpp"
#include "catalogue/episode_keys.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/database.hpp"
#include "storage/player_store.hpp"

namespace keldo::player {

namespace fs = std::filesystem;

namespace {

base::Error superseded() { return {kSelectionSuperseded, kSelectionSuperseded}; }

// Path, source, episode and stamp together are the key. The episode is the caller's text before
// trimming, so two spellings of one number take two entries.
struct CacheEntry {
  fs::path path;
  std::string source;
  std::string episode;
  FileStamp stamp;
  records::EpisodeIdentity identity;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Most recently used first: a hit in begin_edition moves to the front and remember_in_process
// drops from the back. The reference is handed out unlocked, so a caller must hold cache_mutex()
// for as long as it uses it.
std::deque<CacheEntry>& cache() {
  static std::deque<CacheEntry> entries;
  return entries;
}

// The file as the kept edition names it: the same path with the same identity, size and times is the same bytes.
std::string stamp_text(const FileStamp& stamp) {
  return storage::file_edition_stamp(stamp.device, stamp.inode, stamp.size, stamp.modified_ns, stamp.changed_ns);
}

// A kept edition of an earlier run; none when there is no database, no row, or the file changed since.
std::optional<std::string> recall_kept_edition(const fs::path& path, const FileStamp& stamp,
                                               const EditionOptions& options) {
  if (options.database_path.empty()) return std::nullopt;
  auto database = storage::open_database(options.database_path, options.data_root);
  if (!database) return std::nullopt;
  auto kept = storage::recall_file_edition(database->connection(), path.string(), stamp_text(stamp));
  // The outer test is a failed query, the inner one a missing row. The prefix is the one
  // identify_edition writes, so a stored value in another form counts as a miss and the file is
  // hashed again.
  if (!kept || !*kept || !(*kept)->starts_with("sha256:")) return std::nullopt;
  return std::move(**kept);
}

// Failures are dropped: the next run hashes the file again.
void keep_edition(const fs::path& path, const EditionResult& result, const EditionOptions& options) {
  if (options.database_path.empty()) return;
  auto database = storage::open_database(options.database_path, options.data_root);
  if (!database) return;
  (void)storage::remember_file_edition(database->connection(), path.string(), stamp_text(result.stamp),
                                       result.identity.edition_id);
}

// Does not look for an equal entry first: two jobs that hash the same file at once leave two, and
// a lookup takes the one nearer the front.
void remember_in_process(const fs::path& path, std::string_view source, std::string_view episode,
                         const FileStamp& stamp, const records::EpisodeIdentity& identity) {
  std::lock_guard lock(cache_mutex());
  auto& entries = cache();
  entries.push_front({path, std::string(source), std::string(episode), stamp, identity});
  while (entries.size() > kEditionCacheEntries) entries.pop_back();
}

}  // namespace

// The parsed number only decides whether the text is accepted. The identity carries the trimmed
// text itself, so no float formatting can alter it.
base::Result<std::string> episode_identity_episode_id(std::string_view source, std::string_view episode) {
  if (source.empty()) return base::fail("Missing source identity");
  std::string trimmed = catalogue::trim_episode_number(episode);
  const auto number = catalogue::parse_decimal_float(trimmed);
  if (!number || !std::isfinite(*number) || *number < 0) return base::fail("Invalid episode identity");
  return trimmed;
}

base::Result<FileStamp> require_final_media_file(const fs::path& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a regular file fails the S_ISREG test
  // below instead of passing as its target.
  if (::lstat(path.c_str(), &st) != 0) return base::fail(path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("Expected final media file");
  return platform::stamp_of(st);
}

// A file that has vanished or become unreadable gets the same message as a changed one; the
// system's own error is dropped here.
base::Result<void> check_media_unchanged(const fs::path& path, const FileStamp& stamp) {
  auto now = require_final_media_file(path);
  if (!now || *now != stamp) return base::fail("Media changed while preparing playback");
  return {};
}

// Blocks its thread until the whole file is read. It takes its own stamp before opening and
// compares it after the last read, so a digest is returned only when both views of the path agree.
base::Result<EditionResult> identify_edition(const fs::path& path, std::string_view source, std::string_view episode,
                                             const Liveness& liveness, const EditionOptions& options) {
  if (!liveness()) return std::unexpected(superseded());
  auto episode_id = episode_identity_episode_id(source, episode);
  if (!episode_id) return std::unexpected(episode_id.error());
  auto before = require_final_media_file(path);
  if (!before) return std::unexpected(before.error());
  // O_NOFOLLOW makes the open fail if a link took the file's place after the stamp was taken;
  // O_CLOEXEC keeps the descriptor out of programs the process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(path.string() + ": " + std::strerror(errno));
  platform::UniqueFd file(fd);
  if (options.before_hash) options.before_hash(liveness);
  base::Sha256 hasher;
  // At least one byte: a read of zero bytes returns 0, which the loop would take for the end of
  // the file and so yield the digest of no data.
  std::vector<char> buffer(std::max<std::size_t>(options.chunk_bytes, 1));
  for (;;) {
    if (!liveness()) return std::unexpected(superseded());
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read goes back through the liveness check, so repeated signals cannot keep
      // an unwanted hash going.
      if (errno == EINTR) continue;
      return base::fail(path.string() + ": " + std::strerror(errno));
    }
    // Only 0 means the end of the file. A read may return less than the buffer holds, which is why
    // just n bytes are hashed.
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (options.bytes_read != nullptr) options.bytes_read->fetch_add(static_cast<std::uint64_t>(n));
  }
  if (!liveness()) return std::unexpected(superseded());
  // Stamped again by path and not through the descriptor: if another file was moved into place
  // during the read, the descriptor still reads the old one and only the path shows the change.
  auto after = require_final_media_file(path);
  if (!after || *after != *before) return base::fail("Media changed while identifying edition");
  EditionResult result;
  result.identity = {std::string(source), std::move(*episode_id), "sha256:" + base::hex_lower(hasher.finish())};
  result.stamp = *before;
  return result;
}

// The flag is set before the members are destroyed. worker_ is declared last and so goes first,
// and its destructor joins a thread that has by then been told to stop. A moved-from job has no
// flag, so its end leaves the worker running for the new owner.
EditionJob::~EditionJob() {
  if (abandoned_) abandoned_->store(true);
}

// A job leaves here in one of two states: cached_ set and no channel, or a channel with a worker
// and cached_ empty. hashing(), take_edition and finish_selection_media tell the cases apart by
// these fields.
base::Result<EditionJob> begin_edition(const fs::path& path, std::string_view source, std::string_view episode,
                                       const Liveness& liveness, const EditionOptions& options) {
  if (!liveness()) return std::unexpected(superseded());
  auto episode_id = episode_identity_episode_id(source, episode);
  if (!episode_id) return std::unexpected(episode_id.error());
  auto stamp = require_final_media_file(path);
  if (!stamp) return std::unexpected(stamp.error());

  EditionJob job;
  job.path_ = path;
  job.source_ = std::string(source);
  job.episode_ = std::string(episode);
  job.episode_id_ = *episode_id;
  job.stamp_ = *stamp;
  {
    // Held for the search alone. The scope ends before the database is opened or a thread started,
    // so other jobs do not wait on that work.
    std::lock_guard lock(cache_mutex());
    auto& entries = cache();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->path == path && it->source == source && it->episode == episode && it->stamp == *stamp) {
        job.cached_ = it->identity;
        // Moved out first because erase destroys the entry and invalidates the iterator; the
        // return that follows keeps the loop from advancing it.
        CacheEntry moved = std::move(*it);
        entries.erase(it);
        entries.push_front(std::move(moved));
        return job;
      }
    }
  }
  // An earlier run hashed this very file: its digest stands while the file keeps its identity, size and times.
  if (auto kept = recall_kept_edition(path, *stamp, options)) {
    // The database row is found by path and stamp only and holds just the digest, so the source
    // and episode come from this call.
    job.cached_ = records::EpisodeIdentity{std::string(source), *episode_id, std::move(*kept)};
    remember_in_process(path, source, episode, *stamp, *job.cached_);
    return job;
  }
  // The flag and the channel are shared because the job may be moved while the worker runs; the
  // thread holds its own references and never points at the job.
  job.abandoned_ = std::make_shared<std::atomic<bool>>(false);
  job.results_ = std::make_shared<base::Channel<base::Result<EditionResult>>>();
  // The worker gives up as soon as the selection is over or the open no longer wants it.
  const Liveness wanted = [liveness, abandoned = job.abandoned_] { return !abandoned->load() && liveness(); };
  // Everything captured is a copy, but options.bytes_read stays a plain pointer, and the liveness
  // check may refer to outside state: both must outlast the worker.
  job.worker_ = base::spawn_named_thread(
      "kel-do-edition",
      [results = job.results_, path, source = job.source_, episode = job.episode_, wanted, options] {
        // Playback may already run beside the hash: libVLC's threads come first.
        platform::lower_current_thread_priority();
        // Closing the channel on every way out tells the waiter that no result is coming.
        struct Closer {
          base::Channel<base::Result<EditionResult>>& channel;
          ~Closer() { channel.close(); }
        } closer{*results};
        // The database write comes before the send, so once a result has been received the worker
        // has little left to do and the join in receive_edition is short.
        auto edition = identify_edition(path, source, episode, wanted, options);
        // Kept off the player's thread, for the next run.
        if (edition) keep_edition(path, *edition, options);
        (void)results->send(std::move(edition));
      });
  return job;
}

namespace {

// The worker's answer, once it came: the identity of the bytes hashed, which must be the file the job stamped.
using EditionResults = base::Channel<base::Result<EditionResult>>;
// An empty optional means no answer yet; otherwise the inner result holds the identity or the
// error that ended the hash.
std::optional<base::Result<records::EpisodeIdentity>> receive_edition(EditionResults& results, std::jthread& worker,
                                                                      const FileStamp& stamp, bool wait) {
  auto edition = wait ? results.recv() : results.try_recv();
  if (!edition && edition.error() == base::ChannelError::timeout) return std::nullopt;
  // Past this point the worker has sent its result or closed the channel, so the join ends soon. A
  // later call finds the thread already joined and skips it.
  if (worker.joinable()) worker.join();
  if (!edition) {
    return base::Result<records::EpisodeIdentity>(
        std::unexpected(base::Error{"edition worker ended without a result", kEditionInterrupted}));
  }
  if (!*edition) return base::Result<records::EpisodeIdentity>(std::unexpected(edition->error()));
  // The worker stamps the file later than the job did. A file replaced between the two passes the
  // worker's own before-and-after check, and only this comparison catches it.
  if ((*edition)->stamp != stamp) {
    return base::Result<records::EpisodeIdentity>(base::fail("Media changed while preparing playback"));
  }
  return base::Result<records::EpisodeIdentity>(std::move((*edition)->identity));
}

// The end of every preparation: the media parse, then the selection still current and the file unchanged.
base::Result<int> parse_and_check(const fs::path& path, const FileStamp& stamp, const Liveness& liveness,
                                  const std::function<base::Result<int>()>& parse) {
  base::Result<int> parsed = parse();
  if (!parsed) return parsed;
  // Asked after the parse because the selection may change while it runs; a superseded selection
  // is reported before any change in the file.
  if (!liveness()) return std::unexpected(superseded());
  if (auto unchanged = check_media_unchanged(path, stamp); !unchanged) return std::unexpected(unchanged.error());
  return parsed;
}

}  // namespace

base::Result<PreparedSelection> finish_selection_media(EditionJob& job, const Liveness& liveness,
                                                       const std::function<base::Result<int>()>& parse,
                                                       const IdentityStep& on_identity) {
  PreparedSelection prepared;
  prepared.stamp = job.stamp_;
  prepared.cache_hit = job.cached_.has_value();
  if (prepared.cache_hit) {
    prepared.identity = *job.cached_;
  } else {
    // Waits for the worker to answer or close the channel. The wait also ends when the selection
    // is superseded, because the worker asks the same liveness before each read.
    auto edition = receive_edition(*job.results_, job.worker_, job.stamp_, true);
    if (!*edition) return std::unexpected(edition->error());
    prepared.identity = std::move(**edition);
  }
  if (on_identity) {
    if (auto stepped = on_identity(prepared.identity); !stepped) return std::unexpected(stepped.error());
  }
  auto parsed = parse_and_check(job.path_, job.stamp_, liveness, parse);
  if (!parsed) return std::unexpected(parsed.error());
  prepared.parse_status = *parsed;
  // Entered only after parse_and_check found the file still under this stamp, which is part of the
  // key. On a hit the entry is already there.
  if (!prepared.cache_hit) remember_in_process(job.path_, job.source_, job.episode_, job.stamp_, prepared.identity);
  return prepared;
}

// Leaves the channel and the worker alone, so take_edition can still collect the hash afterwards.
base::Result<int> parse_while_hashing(EditionJob& job, const Liveness& liveness,
                                      const std::function<base::Result<int>()>& parse) {
  return parse_and_check(job.path_, job.stamp_, liveness, parse);
}

std::optional<base::Result<records::EpisodeIdentity>> take_edition(EditionJob& job, bool wait) {
  if (job.cached_) return base::Result<records::EpisodeIdentity>(*job.cached_);
  // A default-constructed job has neither an identity nor a channel.
  if (!job.results_) {
    return base::Result<records::EpisodeIdentity>(
        std::unexpected(base::Error{"no identification under way", kEditionInterrupted}));
  }
  auto edition = receive_edition(*job.results_, job.worker_, job.stamp_, wait);
  if (!edition || !*edition) return edition;
  // Playback went on while the worker read: the bytes it hashed must still be the file's.
  if (auto unchanged = check_media_unchanged(job.path_, job.stamp_); !unchanged) {
    return base::Result<records::EpisodeIdentity>(std::unexpected(unchanged.error()));
  }
  remember_in_process(job.path_, job.source_, job.episode_, job.stamp_, **edition);
  // From now on hashing() is false and a further call answers from the top, without the channel.
  job.cached_ = **edition;
  return edition;
}

base::Result<PreparedSelection> prepare_selection_media(const fs::path& path, std::string_view source,
                                                        std::string_view episode, const Liveness& liveness,
                                                        const std::function<base::Result<int>()>& parse,
                                                        const EditionOptions& options, const IdentityStep& on_identity) {
  // The job is local: if the step or the parse fails, its destructor stops any worker still
  // running before this function returns.
  auto job = begin_edition(path, source, episode, liveness, options);
  if (!job) return std::unexpected(job.error());
  return finish_selection_media(*job, liveness, parse, on_identity);
}

// Editions kept in the database stay, so a later begin_edition given that database can still find
// its answer without hashing.
void clear_edition_cache() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

}  // namespace keldo::player
