/*
 * Moves a finished transfer from its staging file to its final name and keeps the ledger in step
 * with the disk. `record_completion_proof` stores a proof (file identity, length, digest, times)
 * in the running item; `publish_download` checks the file against it, links the final name,
 * completes the item in the same transaction and then retires the staging name and the proof.
 * `reconcile_download_attempt` and `verify_committed_download` use the same proof to settle what
 * an interruption left behind. Digests are read before the write transaction opens, so inside it
 * the proof text is read again and the file gets a cheap check.
 */
#include "downloads/download_publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/download_space.hpp"
#include "downloads/ledger.hpp"
#include "downloads/requests.hpp"
#include "downloads/row_steps.hpp"
#include "platform/files.hpp"
#include "storage/diagnostics.hpp"
#include "storage/download_notifications.hpp"
#include "storage/player_store.hpp"
#include "storage/published_files.hpp"

namespace keldo::downloads {

namespace {

namespace fs = std::filesystem;
using rows::pass;
using rows::refuse;

constexpr std::size_t kHashChunk = 65536;

// A POSIX path may hold any bytes, but these paths are stored as text in the ledger and in the
// proof, so other encodings are refused.
bool valid_utf8_path(const fs::path& path) { return base::is_valid_utf8(path.native()); }

// Opens a path that is itself a regular file, never through a final symbolic link.
platform::UniqueFd open_regular(const fs::path& path) {
  struct stat st {};
  // The type is checked before opening because opening a FIFO for reading would block until a
  // writer came. The name may change between the two calls, so `stamp_of` and `identity_matches`
  // check the type again on the open descriptor.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd{};
  return platform::UniqueFd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
}

// Identity and length of an open file against the proof.
bool identity_matches(int fd, const Proof& proof) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Device, inode and length say it is the same file, not that its content is unchanged; callers
  // add a digest or the times where that matters.
  return static_cast<std::uint64_t>(st.st_dev) == proof.device && static_cast<std::uint64_t>(st.st_ino) == proof.file &&
         static_cast<std::uint64_t>(st.st_size) == proof.bytes;
}

// The proof's own checks that need no file: ids, absolute destination, completeness equal to the bytes.
bool proof_consistent(const Proof& proof, std::int64_t item, std::int64_t presence, std::int64_t attempt) {
  if (proof.item != item || proof.presence != presence || proof.attempt != attempt) return false;
  if (!proof.destination.is_absolute()) return false;
  // The length is derived again from the recorded ranges or sequential read: a proof of 1000 bytes
  // whose ranges cover 900 is refused.
  auto proven = prove_completeness(proof.completion);
  return proven && *proven == proof.bytes;
}

// A row whose `proof` is empty is an item that exists without a proof; no matching item at all is
// an empty optional around this struct. `source_present` asks for the same presence, so a source
// removed and listed again under another presence does not count.
struct ItemProofRow {
  std::optional<std::string> proof;
  bool source_present = false;
  bool interest = false;
};

// The proof text of the item with that id, presence and attempt in one of `states`, with the two flags.
Result<std::optional<ItemProofRow>> read_proof_row(Connection& connection, std::int64_t item, std::int64_t presence,
                                                   std::int64_t attempt, std::string_view states) {
  auto stmt = connection.prepare(
      "SELECT CAST(x.proof AS TEXT),EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=x.source_url "
      "AND a.presence_token=x.presence),EXISTS(SELECT 1 FROM download_interest i WHERE i.item_id=x.id "
      "AND i.active=1) FROM download_item x WHERE x.id=? AND x.presence=? AND x.attempt=? "
      "AND instr(?, ','||x.state||',')>0");
  if (!stmt) return pass(stmt);
  // Commas on both ends make the match whole: ",running,cancelling," contains ",running,", while a
  // state named "run" would not be found.
  const std::string list = "," + std::string(states) + ",";
  if (auto b = stmt->bind_all(item, presence, attempt, list); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<ItemProofRow>{};
  return std::optional<ItemProofRow>{
      ItemProofRow{stmt->column_optional_text(0), stmt->column_int64(1) != 0, stmt->column_int64(2) != 0}};
}

// Folds "no such item" and "item without a proof" into one error, for callers that can do nothing
// without the text.
Result<std::string> stored_proof(Connection& connection, std::int64_t item, std::int64_t presence, std::int64_t attempt,
                                 std::string_view states) {
  auto row = read_proof_row(connection, item, presence, attempt, states);
  if (!row) return pass(row);
  if (!*row || !(*row)->proof) return base::fail("No download item holds that proof");
  return *(*row)->proof;
}

// Does not report whether a row changed. Its callers have already read the item under the same
// immediate transaction, so the row is known to be there.
Result<void> set_state(Connection& connection, std::int64_t item, std::int64_t attempt, std::string_view state,
                       std::string_view why) {
  auto r = connection.execute("UPDATE download_item SET state=?,reason=? WHERE id=? AND attempt=?", state, why, item,
                              attempt);
  if (!r) return pass(r);
  return {};
}

bool stamped(const Proof& proof) { return proof.modified_ns && proof.changed_ns; }

// The proof's identity and length, and its modification time when it has one (a new name or a removed one
// moves only the change time).
bool stamp_is_proof_file(const FileStamp& stamp, const Proof& proof) {
  // The change time is left out because adding or removing a hard link moves it. A proof without a
  // modification time is matched on identity and length alone.
  return stamp.device == proof.device && stamp.inode == proof.file && stamp.size == proof.bytes &&
         (!proof.modified_ns || stamp.modified_ns == *proof.modified_ns);
}

// Linux gives EPERM when the file system has no hard links, so it is counted here along with the
// two "not supported" codes.
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// The transfer's digest is the whole file's SHA-256, which is the episode's edition for the player: kept under the
// published file's stamp as it stands now (the names it lost and gained moved only its change time), so the first
// play reads nothing. The bytes are the proof's while its identity, size and modification time are. Not keeping
// it only costs the player a hash.
void keep_published_edition(Connection& connection, const Proof& proof, const storage::DiagnosticOperation& log) {
  // Has to run after the staging name is removed: that unlink moves the change time once more, and
  // a stamp taken earlier would no longer match the file.
  const auto now = path_stamp(proof.destination);
  if (!now || !stamp_is_proof_file(*now, proof) || !proof.modified_ns) return;
  // The player names the file by its resolved path (a library root may be reached through a link).
  std::error_code ec;
  const fs::path resolved = fs::canonical(proof.destination, ec);
  if (ec) return;
  auto kept = storage::remember_file_edition(
      connection, resolved.string(),
      storage::file_edition_stamp(now->device, now->inode, now->size, now->modified_ns, now->changed_ns),
      "sha256:" + proof.sha256);
  // The episode is already published and committed here, so a failure is logged and not returned.
  if (!kept) storage::log_diagnostic_failure(log, "download_edition_kept", kept.error());
}

}  // namespace

// Returns the proven length, which is never zero, or refuses. Ranges are half-open [start, end)
// and may come in any order; a sequential transfer has to have seen the end of the data, and to
// match the announced total if there was one.
Result<std::uint64_t> prove_completeness(const Completion& completion) {
  if (const auto* ranges = std::get_if<records::CompletionRanges>(&completion)) {
    if (ranges->total == 0 || ranges->ranges.empty()) return refuse("Completezza trasferimento non dimostrata");
    auto sorted = ranges->ranges;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t expected = 0;
    // `expected` is where the next range has to start. With a total of 100, (50,100) and (0,50)
    // sort to 0-50 and 50-100 and pass; (0,50) and (40,100) fail because 40 is not 50, and a gap
    // fails the same way.
    for (const auto& [start, end] : sorted) {
      if (end > ranges->total || start != expected || end <= start) return refuse("Range incompleti o sovrapposti");
      expected = end;
    }
    // Catches a missing tail: (0,50) alone passes the loop for a total of 100 but stops at 50.
    if (expected != ranges->total) return refuse("Range incompleti");
    return ranges->total;
  }
  const auto& sequential = std::get<records::CompletionSequential>(completion);
  if (sequential.bytes == 0 || !sequential.eof || (sequential.total && *sequential.total != sequential.bytes))
    return refuse("Completezza trasferimento non dimostrata");
  return sequential.bytes;
}

// Works on the descriptor, so it describes the file being held even if its path has since come to
// name another one.
Result<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::os_error("Cannot read the staging file", {}, errno));
  if (!S_ISREG(st.st_mode)) return refuse("Staging non regolare");
  return platform::stamp_of(st);
}

// A missing file, a symbolic link, a directory and an unreadable file all give an empty result;
// callers read it as "not the proven file".
std::optional<FileStamp> path_stamp(const fs::path& path) {
  auto fd = open_regular(path);
  if (!fd.valid()) return std::nullopt;
  auto stamp = stamp_of(fd.get());
  if (!stamp) return std::nullopt;
  return *stamp;
}

Result<std::string> file_sha256(int fd) {
  base::Sha256 hash;
  std::vector<char> buffer(kHashChunk);
  // `pread` with its own offset leaves the descriptor's position alone, so the file can be hashed
  // twice in a row from the start. A short read only advances `at` by what arrived.
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      // A signal interrupted the read before any byte came; the same offset is read again.
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error("Cannot read the file being proven", {}, errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return base::hex_lower(hash.finish());
}

// Identity and length go first because they cost one `fstat`; the whole file is read only when
// they fit. False means another file or other content, an error means the content could not be
// read.
Result<bool> handle_matches_proof(int fd, const Proof& proof) {
  if (!identity_matches(fd, proof)) return false;
  auto digest = file_sha256(fd);
  if (!digest) return pass(digest);
  return *digest == proof.sha256;
}

Result<bool> path_matches_proof(const fs::path& path, const Proof& proof) {
  auto fd = open_regular(path);
  if (!fd.valid()) return false;
  return handle_matches_proof(fd.get(), proof);
}

// Reads no content, so it is quick enough to repeat inside a write transaction after the digest
// was checked outside it.
bool path_has_proof_identity(const fs::path& path, const Proof& proof) {
  auto fd = open_regular(path);
  return fd.valid() && identity_matches(fd.get(), proof);
}

// Times missing from the proof are not compared: a proof without either comes down to identity and
// length, which is why `publish_download` can use this inside its transaction for both sorts of
// proof.
bool path_has_proof_stamp(const fs::path& path, const Proof& proof) {
  const auto stamp = path_stamp(path);
  return stamp && stamp_is_proof_file(*stamp, proof) && (!proof.changed_ns || stamp->changed_ns == *proof.changed_ns);
}

// Ties the proof to the attempt that made the file: ids, both paths and the file's identity have
// to match one attempt row. Device and inode are bound as decimal text, since an unsigned 64-bit
// value may not fit SQLite's signed integer.
Result<bool> proof_attempt_recorded(Connection& connection, const Proof& proof) {
  if (!valid_utf8_path(proof.stage)) return refuse("Percorso staging non serializzabile");
  if (!valid_utf8_path(proof.destination)) return refuse("Destinazione non serializzabile");
  return rows::holds(connection,
                     "SELECT EXISTS(SELECT 1 FROM download_attempt WHERE item_id=? AND presence=? AND attempt=? "
                     "AND stage_path=? AND destination=? AND device=? AND file_id=?)",
                     proof.item, proof.presence, proof.attempt, proof.stage.native(), proof.destination.native(),
                     std::to_string(proof.device), std::to_string(proof.file));
}

bool proof_destination_absent(const Proof& proof) {
  struct stat st {};
  // ENOENT alone counts as absent. A permission error leaves the question open and gives false,
  // and a dangling symbolic link occupies the name because `lstat` does not follow it.
  return ::lstat(proof.destination.c_str(), &st) != 0 && errno == ENOENT;
}

// Keeps anything that looks like a path out of a notice: "Serie" passes unchanged, while "a/b",
// "a\b" and a blank text give the fallback.
std::string notice_text_or(std::string_view text, std::string_view fallback) {
  if (base::trim(text).empty() || text.find('/') != std::string_view::npos ||
      text.find('\\') != std::string_view::npos)
    return std::string(fallback);
  return std::string(text);
}

// Proves the staging file whole and stores the proof in the item, the precondition for
// `publish_download`. It changes no state: the item stays running.
Result<void> record_completion_proof(Connection& connection, const StagingFile& staging, const fs::path& destination,
                                     const Completion& completion, const std::optional<ConfirmedStaging>& confirmed) {
  if (!destination.is_absolute()) return refuse("Destinazione non valida");
  auto proven = prove_completeness(completion);
  if (!proven) return pass(proven);
  // The bytes are flushed before they are stamped and recorded, so the ledger does not vouch for
  // data a power loss could still take away.
  if (::fdatasync(staging.fd) != 0)
    return std::unexpected(platform::os_error("Cannot flush the staging file", staging.path, errno));
  auto stamp = stamp_of(staging.fd);
  if (!stamp) return pass(stamp);
  if (stamp->size != *proven) return refuse("Lunghezza staging non corrispondente");
  std::string digest;
  if (confirmed) {
    // The transfer hashed every byte as it wrote it and read each flushed range back against that digest; a
    // file that still bears the stamp of its last write holds those bytes.
    if (*stamp != confirmed->stamp) return refuse("Staging cambiato durante la verifica");
    digest = confirmed->sha256;
  } else {
    // Without a digest from the transfer the file is read twice. A write during the reads shows as
    // two different digests or as a stamp that moved, and either one refuses the proof.
    auto first = file_sha256(staging.fd);
    if (!first) return pass(first);
    auto second = file_sha256(staging.fd);
    if (!second) return pass(second);
    auto after = stamp_of(staging.fd);
    if (!after) return pass(after);
    if (*first != *second || *after != *stamp) return refuse("Staging cambiato durante la verifica");
    digest = std::move(*first);
  }
  const Proof proof{staging.item,       staging.presence, staging.attempt,    staging.path,
                    destination,        stamp->device,    stamp->inode,       *proven,
                    digest,             completion,       stamp->modified_ns, stamp->changed_ns};

  // Opened only after the hashing, which can take long on a large file, so other writers are not
  // kept waiting for it.
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  if (!valid_utf8_path(staging.path)) return refuse("Percorso staging non serializzabile");
  if (!valid_utf8_path(destination)) return refuse("Destinazione non serializzabile");
  auto text = records::serialize_proof(proof);
  if (!text) return pass(text);
  // One UPDATE checks and writes together: the item has to be running, without a proof, with its
  // source present, an active interest and a matching attempt row. `proof IS NULL` means an
  // existing proof is never overwritten.
  auto stored = rows::changed_one(
      connection,
      "UPDATE download_item SET proof=? WHERE id=? AND presence=? AND attempt=? AND state='running' "
      "AND proof IS NULL AND EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=download_item.source_url "
      "AND a.presence_token=download_item.presence) AND EXISTS(SELECT 1 FROM download_interest i "
      "WHERE i.item_id=download_item.id AND i.active=1) AND EXISTS(SELECT 1 FROM download_attempt t "
      "WHERE t.item_id=download_item.id AND t.attempt=download_item.attempt AND t.presence=download_item.presence "
      "AND t.stage_path=? AND t.destination=? AND t.device=? AND t.file_id=?)",
      *text, staging.item, staging.presence, staging.attempt, staging.path.native(), destination.native(),
      std::to_string(proof.device), std::to_string(proof.file));
  if (!stored) return pass(stored);
  if (!*stored) return refuse("Attempt o presenza non più correnti");
  return transaction->commit();
}

// An empty result covers several cases alike: no such running item, source gone, no active
// interest, or no proof yet. For a publication each of them means stop.
Result<std::optional<std::string>> read_running_item_proof(Connection& connection, std::int64_t item,
                                                           std::int64_t presence, std::int64_t attempt) {
  auto row = read_proof_row(connection, item, presence, attempt, "running");
  if (!row) return pass(row);
  if (!*row || !(*row)->source_present || !(*row)->interest) return std::optional<std::string>{};
  return (*row)->proof;
}

// Opens no transaction of its own: the caller has to hold one and commit it, so that item, notice,
// interests and requests change together or not at all.
Result<void> complete_download_item(Connection& connection, std::int64_t item, std::int64_t attempt,
                                    std::int64_t now) {
  if (auto r = connection.execute("UPDATE download_item SET state='completed',reason=NULL WHERE id=? AND attempt=?",
                                  item, attempt);
      !r)
    return pass(r);
  {
    // The final file this attempt published belongs to its source from now on, whoever else plans that name.
    auto published = connection.prepare(
        "SELECT t.destination,x.source_url FROM download_item x JOIN download_attempt t ON t.item_id=x.id "
        "AND t.attempt=x.attempt WHERE x.id=? AND x.attempt=?");
    if (!published) return pass(published);
    if (auto b = published->bind_all(item, attempt); !b) return pass(b);
    auto found = published->step();
    if (!found) return pass(found);
    if (*found) {
      const std::filesystem::path destination = published->column_text(0);
      const std::string source = published->column_text(1);
      // Drops the finished query before the connection is used for a write; the two values it gave
      // are already copied.
      published = storage::Statement{};
      if (auto noted = storage::record_published_file(connection, destination, source); !noted) return pass(noted);
    }
  }
  auto stmt = connection.prepare(
      "SELECT x.episode_key,coalesce((SELECT title FROM anime WHERE anime_url=x.source_url),'') "
      "FROM download_item x WHERE x.id=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(item); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  const std::string key = *row ? stmt->column_text(0) : std::string();
  const std::string title = *row ? stmt->column_text(1) : std::string();
  stmt = storage::Statement{};
  const records::Notice notice{notice_text_or(title, "Serie"), notice_text_or(key, "non disponibile")};
  const std::string pending = std::string(storage::kPendingNotificationPrefix) + std::to_string(item);
  const std::string claimed = std::string(storage::kClaimedNotificationPrefix) + std::to_string(item);
  auto enabled = storage::download_notifications_enabled(connection);
  if (!enabled) return pass(enabled);
  // With notifications on, a pending row is left unless the item was already claimed. With them
  // off, the claimed row is written directly, so switching them on later does not announce old
  // completions.
  if (*enabled) {
    if (auto r = connection.execute(
            "INSERT OR IGNORE INTO settings(key,value) SELECT ?,? WHERE NOT EXISTS(SELECT 1 FROM settings WHERE key=?)",
            pending, records::serialize_download_notice(notice), claimed);
        !r)
      return pass(r);
  } else if (auto r = connection.execute("INSERT OR IGNORE INTO settings(key,value) VALUES(?,'1')", claimed); !r) {
    return pass(r);
  }
  // Has to come before the request update below, which settles requests that have no active
  // interest left.
  if (auto r = connection.execute("UPDATE download_interest SET active=0 WHERE item_id=?", item); !r) return pass(r);
  // Example: a request wants items A and B, and A completes now. If B's interest is still active
  // the request stays active. If B's interest is inactive, the request becomes 'done' when B is
  // completed and 'failed' with 'item_failed' otherwise. A already counts as completed because its
  // state was set at the top.
  auto settled = connection.execute(
      "UPDATE download_request SET finished_at=?1,"
      "state=CASE WHEN EXISTS(SELECT 1 FROM download_interest i JOIN download_item x ON x.id=i.item_id "
      "WHERE i.request_id=download_request.request_id AND x.state<>'completed') THEN 'failed' ELSE 'done' END,"
      "terminal_result=CASE WHEN EXISTS(SELECT 1 FROM download_interest i JOIN download_item x ON x.id=i.item_id "
      "WHERE i.request_id=download_request.request_id AND x.state<>'completed') THEN 'item_failed' "
      "ELSE 'completed' END "
      "WHERE state='active' AND request_id IN (SELECT request_id FROM download_interest WHERE item_id=?2) "
      "AND NOT EXISTS(SELECT 1 FROM download_interest z WHERE z.request_id=download_request.request_id "
      "AND z.active=1)",
      now, item);
  if (!settled) return pass(settled);
  return {};
}

// Removes the staging name and then the proof of a completed item. Whenever the files cannot be
// confirmed it returns success and leaves the proof in place, so `verify_committed_download` can
// take it up again.
Result<void> retire_committed_proof(Connection& connection, const Proof& proof,
                                    const std::optional<FileStamp>& linked) {
  struct stat st {};
  if (::lstat(proof.stage.c_str(), &st) == 0) {
    // Both names lead to one inode, so the stamp read through the final name has to equal the one
    // read here. Without that stamp the file is hashed.
    if (linked) {
      // Untouched since it got its final name: the stamp seen then, the change time included.
      if (path_stamp(proof.stage) != linked) return {};
    } else {
      auto same = path_matches_proof(proof.stage, proof);
      if (!same || !*same) return {};
    }
    // The name goes before the ledger is updated. If the program ends in between, the next call
    // finds no staging file and takes the branch below, which checks the published file instead.
    if (::unlink(proof.stage.c_str()) != 0) return {};
  } else if (errno == ENOENT) {
    // With the staging name gone, the published file is the one thing left to check, so the proof
    // is dropped only once that file matches it in full.
    auto published = path_matches_proof(proof.destination, proof);
    if (!published || !*published) return {};
  } else {
    return {};
  }
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto cleared = rows::changed_one(
      connection, "UPDATE download_item SET proof=NULL WHERE id=? AND presence=? AND attempt=? AND state='completed'",
      proof.item, proof.presence, proof.attempt);
  if (!cleared) return pass(cleared);
  // The attempt row goes only together with the proof, and it stays while its item is in one of
  // the active states.
  if (*cleared) {
    auto r = connection.execute(
        std::string("DELETE FROM download_attempt WHERE stage_path=? AND device=? AND file_id=? AND NOT EXISTS("
                    "SELECT 1 FROM download_item x WHERE x.id=download_attempt.item_id AND x.state IN (") +
            kActiveItemStateList + "))",
        proof.stage.native(), std::to_string(proof.device), std::to_string(proof.file));
    if (!r) return pass(r);
  }
  return transaction->commit();
}

// Publishes the running item's proven staging file. The order is link, directory sync, ledger
// commit, removal of the staging name: stopped at any point, at least one name still leads to the
// proven bytes and the ledger can be reconciled with the disk.
Result<void> publish_download(Connection& connection, std::int64_t item, std::int64_t presence, std::int64_t attempt,
                              std::int64_t now, const PublicationHooks& hooks) {
  // Called after a step and able to end the publication there with an error: after `linked` the
  // final name exists but nothing is committed, after `completed` the ledger is committed but the
  // staging name is still there.
  const auto& fault = hooks.fault;
  auto first = stored_proof(connection, item, presence, attempt, "running");
  if (!first) return pass(first);
  auto proof = records::deserialize_proof(*first);
  if (!proof || !proof_consistent(*proof, item, presence, attempt)) return refuse("Prova staging non valida");
  auto recorded = proof_attempt_recorded(connection, *proof);
  if (!recorded) return pass(recorded);
  if (!*recorded) return refuse("Prova staging non valida");
  // A stamped proof is confirmed by the file's stamp (a change since the proof moves its times); an older one by
  // its digest.
  auto staged = stamped(*proof) ? Result<bool>(path_has_proof_stamp(proof->stage, *proof))
                                : path_matches_proof(proof->stage, *proof);
  if (!staged) return pass(staged);
  if (!*staged) return refuse("Prova staging non valida");

  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto again = read_running_item_proof(connection, item, presence, attempt);
  if (!again) return pass(again);
  // The file was checked against the first text. Any difference now, or an item no longer running
  // or wanted, means that check does not hold for what would be published.
  if (!*again || **again != *first) return refuse("Prova completamento cambiata");
  auto still = proof_attempt_recorded(connection, *proof);
  if (!still) return pass(still);
  if (!*still || !path_has_proof_stamp(proof->stage, *proof)) return refuse("Prova staging non più valida");

  // link(2) never replaces: an existing name is left alone and sent to the user.
  const int linked = hooks.link ? hooks.link(proof->stage, proof->destination)
                                : (::link(proof->stage.c_str(), proof->destination.c_str()) == 0 ? 0 : errno);
  if (linked != 0) {
    const int error = linked;
    if (error == EEXIST) {
      // The one failure that is committed: the item moves to 'verify' with its reason, and the
      // caller still gets an error. Other link errors return without a commit, so the item stays
      // running for the caller to settle.
      if (auto s = set_state(connection, item, attempt, "verify", reason::destination_exists); !s) return pass(s);
      if (auto c = transaction->commit(); !c) return pass(c);
      return refuse(kDestinationExistsText);
    }
    if (links_unsupported(error))
      return std::unexpected(download_error(DownloadErrorKind::hard_links_unsupported,
                                            platform::os_error("Cannot link the episode file", proof->destination, error)));
    return std::unexpected(platform::os_error("Cannot link the episode file", proof->destination, error));
  }
  // The new name leads to the proven file, its content untouched (only its change time moved with the name).
  const auto linked_stamp = path_stamp(proof->destination);
  if (!linked_stamp || !stamp_is_proof_file(*linked_stamp, *proof)) return refuse("Oggetto finale non corrispondente");
  // The new name must be on the disk before the ledger says the episode is there.
  if (auto synced = platform::sync_directory(proof->destination.parent_path()); !synced) return pass(synced);
  if (fault)
    if (auto f = fault(PublicationStep::linked); !f) return f;
  if (auto done = complete_download_item(connection, item, attempt, now); !done) return done;
  // Committed before the staging name is removed, so that name outlives any failure up to this
  // point.
  if (auto c = transaction->commit(); !c) return pass(c);
  if (fault)
    if (auto f = fault(PublicationStep::completed); !f) return f;
  // An unstamped proof passes no stamp, so its staging file is hashed again before it is removed.
  if (auto retired = retire_committed_proof(connection, *proof, stamped(*proof) ? linked_stamp : std::nullopt);
      !retired)
    return retired;
  keep_published_edition(connection, *proof, hooks.log);
  if (fault)
    if (auto f = fault(PublicationStep::retired); !f) return f;
  return {};
}

// Checks a completed item that still holds its proof, which means its retirement did not finish.
// Returns true when the published file matches, after retrying the retirement, and false after
// moving the item to 'verify'. An item without a proof is an error here.
Result<bool> verify_committed_download(Connection& connection, std::int64_t item, std::int64_t presence,
                                       std::int64_t attempt) {
  auto first = stored_proof(connection, item, presence, attempt, "completed");
  if (!first) return pass(first);
  auto proof = records::deserialize_proof(*first);
  bool intact_outside = false;
  if (proof) {
    auto recorded = proof_attempt_recorded(connection, *proof);
    if (recorded && *recorded) {
      // The full digest is read here, outside the transaction; inside it the identity check is
      // enough to see that the name still leads to that file.
      auto published = path_matches_proof(proof->destination, *proof);
      intact_outside = published && *published;
    }
  }
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto again = stored_proof(connection, item, presence, attempt, "completed");
  if (!again || *again != *first) return refuse("Prova completata cambiata");
  // `intact_outside` is true only if the proof parsed, so the short circuit also guards the
  // dereference.
  bool intact = intact_outside && proof_consistent(*proof, item, presence, attempt);
  if (intact) {
    auto recorded = proof_attempt_recorded(connection, *proof);
    intact = recorded && *recorded && path_has_proof_identity(proof->destination, *proof);
  }
  if (!intact) {
    auto r = connection.execute(
        "UPDATE download_item SET state='verify',reason=? WHERE id=? AND presence=? AND attempt=? "
        "AND state='completed'",
        reason::committed_final_unverified, item, presence, attempt);
    if (!r) return pass(r);
  }
  if (auto c = transaction->commit(); !c) return pass(c);
  // Follows the commit and carries no stamp, so the staging file is removed only if its digest
  // matches.
  if (intact)
    if (auto retired = retire_committed_proof(connection, *proof); !retired) return pass(retired);
  return intact;
}

// Settles an attempt that was cut off, from what the files show. It completes the item if the
// final name is already right, marks it ready to publish if the name is free, and otherwise asks
// for verification. Returns true only when it completed the item.
Result<bool> reconcile_download_attempt(Connection& connection, std::int64_t item, std::int64_t presence,
                                        std::int64_t attempt, std::int64_t now) {
  constexpr std::string_view kStates = "running,cancelling,interrupted,verify";
  auto first = read_proof_row(connection, item, presence, attempt, kStates);
  if (!first) return pass(first);
  if (!*first) return refuse("Attempt da riconciliare non corrente");
  // May be empty: the attempt ended before a proof was stored. It is kept as read so the
  // transaction can tell whether it changed.
  const std::optional<std::string> text = (*first)->proof;
  std::optional<Proof> proof;
  // A text that does not parse leaves `proof` empty and ends in 'verify' like a missing one, not
  // in an error.
  if (text)
    if (auto parsed = records::deserialize_proof(*text)) proof = std::move(*parsed);
  bool staging_usable = false, destination_right = false;
  if (proof) {
    auto recorded = proof_attempt_recorded(connection, *proof);
    auto staged = path_matches_proof(proof->stage, *proof);
    // Errors from these checks count as "no": a file that cannot be read cannot support a
    // publication, and the item goes to 'verify'.
    staging_usable = recorded && *recorded && staged && *staged;
    auto published = path_matches_proof(proof->destination, *proof);
    destination_right = published && *published;
  }

  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto second = read_proof_row(connection, item, presence, attempt, kStates);
  if (!second) return pass(second);
  if (!*second) return refuse("Attempt da riconciliare non corrente");
  if ((*second)->proof != text) return refuse("Prova riconciliazione cambiata");
  // The staging file has to be intact even when the final name is already right; without it, or
  // without the source, the item is not completed here.
  bool publishable = proof && (*second)->source_present && staging_usable &&
                     proof_consistent(*proof, item, presence, attempt) &&
                     path_has_proof_identity(proof->stage, *proof);
  if (publishable) {
    auto recorded = proof_attempt_recorded(connection, *proof);
    publishable = recorded && *recorded;
  }
  bool completed = false;
  if (!publishable) {
    if (auto s = set_state(connection, item, attempt, "verify", reason::unverified_publication); !s) return pass(s);
  } else if ((*second)->interest && destination_right && path_has_proof_identity(proof->destination, *proof)) {
    // The link was made but the ledger commit was not: both names match the proof and a request
    // still wants the item, so the ledger step is done now.
    if (auto done = complete_download_item(connection, item, attempt, now); !done) return pass(done);
    completed = true;
  } else if (proof_destination_absent(*proof)) {
    // Nothing stands under the final name, so the link was not made or is gone. The proof stays
    // with the item, and `interrupted_publication_destination` can read the target from it.
    if (auto s = set_state(connection, item, attempt, "interrupted", reason::ready_to_publish); !s) return pass(s);
  } else if (auto s = set_state(connection, item, attempt, "verify", reason::unverified_publication); !s) {
    return pass(s);
  }
  if (auto c = transaction->commit(); !c) return pass(c);
  if (completed)
    if (auto retired = retire_committed_proof(connection, *proof); !retired) return pass(retired);
  return completed;
}

// Reads where an interrupted item would be published. It checks the ids and that the path is
// absolute, but touches no file, so `publish_download` still has to check the staging file itself.
Result<fs::path> interrupted_publication_destination(Connection& connection, std::int64_t item, std::int64_t presence,
                                                     std::int64_t attempt) {
  auto text = stored_proof(connection, item, presence, attempt, "interrupted");
  if (!text) return pass(text);
  auto proof = records::deserialize_proof(*text);
  if (!proof || proof->item != item || proof->presence != presence || proof->attempt != attempt ||
      !proof->destination.is_absolute())
    return refuse("Prova pubblicazione non valida");
  return proof->destination;
}

}  // namespace keldo::downloads
