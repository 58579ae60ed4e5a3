// Completion proofs and publication: a finished staging file is proven whole, the proof is stored in the ledger,
// the file appears under its final name by a hard link, and the item is completed with its notice queued.
//
// The program may stop between any two steps, so the proof stays in the ledger until the published file has been
// found intact again ("retiring" the proof), and recovery finishes, parks or flags every item that still holds one
// (`verify_committed_download`, `reconcile_download_attempt`). Publication never replaces a file: a destination
// that exists sends the item to verification. Whole-file hashing runs outside write transactions; inside them only
// cheap re-checks run (the proof text compared byte for byte, the attempt row, file identity and length), so a
// change by another thread or process in between is seen as a changed proof, never overwritten.
//
// Each operation takes the caller's connection (one per thread) and runs its own immediate transactions, except
// `complete_download_item`, which runs inside the caller's. Files are read through `pread` on descriptors opened
// without following a final symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "records/download_records.hpp"
#include "storage/diagnostics.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

using base::Result;
using records::Completion;
using records::Proof;
using storage::Connection;

inline constexpr const char* kDestinationExistsText = "File finale presente: verifica richiesta";

// The staging file of an attempt, open for reading and writing.
struct StagingFile {
  std::filesystem::path path;
  int fd = -1;
  std::int64_t item = 0;
  std::int64_t presence = 0;
  std::int64_t attempt = 0;
};

// Points after the durable steps of a publication where a test can make the program "stop": returning an error
// there ends the operation with it, as a crash would, with everything before it already on disk and committed.
enum class PublicationStep { linked, completed, retired };
struct PublicationHooks {
  std::function<Result<void>(PublicationStep)> fault;
  // Stands in for link(2): returns 0 or an errno value (tests play volumes without hard links).
  std::function<int(const std::filesystem::path& existing, const std::filesystem::path& name)> link;
  // Where a publication tells what it could not keep beside the episode (its edition for the player).
  storage::DiagnosticOperation log;
};

using platform::FileStamp;
// The stamp of an open regular file.
Result<FileStamp> stamp_of(int fd);
// The stamp of a path that is itself a regular file (no link followed), or nothing.
std::optional<FileStamp> path_stamp(const std::filesystem::path& path);

// The transfer's own account of a staging file it wrote: the digest of every byte it wrote, in order, each range
// of which it read back from the file after flushing it, and the file's stamp after its last write.
struct ConfirmedStaging {
  std::string sha256;
  FileStamp stamp;
};

// The byte count the evidence proves, or "Completezza trasferimento non dimostrata", "Range incompleti o
// sovrapposti", "Range incompleti".
Result<std::uint64_t> prove_completeness(const Completion& completion);

// Proves the staging file and stores the proof on the running item, guarded by attempt, presence, interest and
// the attempt row. With the transfer's `confirmed` account, the file (flushed) must still bear the stamp it had
// after the last write, and its digest is the account's: nothing is read. Without it the file is read whole
// twice and both digests, and its stamps before and after, must agree. The proof carries the stamp's times.
Result<void> record_completion_proof(Connection& connection, const StagingFile& staging,
                                     const std::filesystem::path& destination, const Completion& completion,
                                     const std::optional<ConfirmedStaging>& confirmed = std::nullopt);

// Publishes the proven staging file of a running item under its destination by a hard link and completes the
// item; then retires the proof. An existing destination: the item goes to `verify` ("destination_exists") and
// "File finale presente: verifica richiesta". A volume without hard links: the `hard_links_unsupported` kind.
Result<void> publish_download(Connection& connection, std::int64_t item, std::int64_t presence, std::int64_t attempt,
                              std::int64_t now, const PublicationHooks& hooks = {});

// Inside the caller's transaction: the item completed, its notice queued (or marked claimed when notifications
// are off), its interests inactive, and every request it leaves without an active interest finished.
Result<void> complete_download_item(Connection& connection, std::int64_t item, std::int64_t attempt, std::int64_t now);

// Recovery of a completed item that still holds a proof: true when the published file is intact (the proof is
// then retired); otherwise the item goes to `verify` ("committed_final_unverified").
Result<bool> verify_committed_download(Connection& connection, std::int64_t item, std::int64_t presence,
                                       std::int64_t attempt);

// Recovery of a running, cancelling, interrupted or verify item that holds a proof: completes it when the
// destination already is the proven file, parks it `interrupted` ("ready_to_publish") when only the staging file
// is, and sends it to `verify` ("unverified_publication") otherwise. True when it was completed.
Result<bool> reconcile_download_attempt(Connection& connection, std::int64_t item, std::int64_t presence,
                                        std::int64_t attempt, std::int64_t now);

// The destination of an interrupted item's proof, for the retry ("Prova pubblicazione non valida").
Result<std::filesystem::path> interrupted_publication_destination(Connection& connection, std::int64_t item,
                                                                  std::int64_t presence, std::int64_t attempt);

// Removes the staging name (when it still leads to the proven file) and clears the proof of a completed item,
// with the attempt rows of the file. `linked` is the file's stamp seen right after publication gave it its
// final name (a new name moves the change time): a staging name that still bears it is the proven file without
// a reading; without it the file is read whole.
Result<void> retire_committed_proof(Connection& connection, const Proof& proof,
                                    const std::optional<FileStamp>& linked = std::nullopt);

// Inside the caller's transaction: the proof of the item while it is running, current and wanted.
Result<std::optional<std::string>> read_running_item_proof(Connection& connection, std::int64_t item,
                                                           std::int64_t presence, std::int64_t attempt);

// ---- Checks ----------------------------------------------------------------------------------------------------

// SHA-256 of the whole file from offset 0, lower-case hex; `pread` leaves the descriptor's offset alone.
Result<std::string> file_sha256(int fd);
// Identity, length and full digest of the open file equal the proof's; read errors are errors.
Result<bool> handle_matches_proof(int fd, const Proof& proof);
// The path is itself a regular file (no link is followed) and its content is the proof's.
Result<bool> path_matches_proof(const std::filesystem::path& path, const Proof& proof);
// The same without the digest: identity and length.
bool path_has_proof_identity(const std::filesystem::path& path, const Proof& proof);
// Identity, length and, when the proof has them, both times: the proven staging file, untouched since.
bool path_has_proof_stamp(const std::filesystem::path& path, const Proof& proof);
Result<bool> proof_attempt_recorded(Connection& connection, const Proof& proof);
bool proof_destination_absent(const Proof& proof);
// The text, unless it is blank or holds "/" or "\": then the fallback.
std::string notice_text_or(std::string_view text, std::string_view fallback);

}  // namespace keldo::downloads
