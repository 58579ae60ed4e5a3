/*
 * Carries out one maintenance action of the update helper, from asking for a new release to
 * confirming an installed one. State passes between actions through the registry and the stored
 * capsules under `root`. Download registers a verified installer as the candidate, install
 * launches it, and marking healthy promotes it after further checks; restore launches the last
 * good capsule instead. Install, restore and marking healthy share checked_capsule, which reads
 * the stored files again and verifies them before the action goes on.
 */
#include "updater/actions.hpp"

#include <limits>

#include "base/digest.hpp"
#include "updater/capsules.hpp"
#include "updater/installer_launch.hpp"
#include "updater/release.hpp"
#include "updater/update_network.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

UpdateResponse local_status_response(UpdatePhase phase, const UpdateRegistry& registry, bool channel_configured) {
  UpdateResponse response;
  response.phase = phase;
  response.channel_configured = channel_configured;
  // The candidate takes precedence over the last good capsule. With neither, the id, version and
  // notes keep their defaults.
  const std::optional<CapsuleRecord>& record = registry.candidate ? registry.candidate : registry.last_good;
  if (record) {
    response.transaction_id = record->id;
    response.version = record->version;
    response.notes = record->notes;
  }
  response.message = kLocalStatusMessage;
  return response;
}

base::Result<UpdateResponse> status_action(const fs::path& root) {
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  UpdatePhase phase = UpdatePhase::idle;
  // Without a candidate the phase stays idle. A candidate already marked healthy also reads as
  // idle.
  if (registry->candidate) {
    switch (registry->candidate->phase) {
      case CapsulePhase::pending: phase = UpdatePhase::pending; break;
      case CapsulePhase::installed: phase = UpdatePhase::installed; break;
      case CapsulePhase::healthy: phase = UpdatePhase::idle; break;
    }
  }
  return local_status_response(phase, *registry, true);
}

namespace {

UpdateResponse answer(UpdatePhase phase, const CapsuleRecord& record, const char* message, bool with_notes = true) {
  UpdateResponse response;
  response.phase = phase;
  response.transaction_id = record.id;
  response.version = record.version;
  if (with_notes) response.notes = record.notes;
  response.message = message;
  return response;
}

// A stored capsule, re-read and re-checked against its own signature before anything acts on it.
struct CheckedCapsule {
  // The launch needs both halves: the installer bytes and signature from the capsule, the
  // installer arguments from the release's updater.
  SavedRelease release;
  SavedCapsule capsule;
};

// The order matters: the files must be complete before they are read, and the release stored in
// the capsule yields the update that the rest is checked against. The stored signature is checked
// with that update first, then the installer bytes. Those same bytes, held in memory, are what
// dispatch passes to the launch.
base::Result<CheckedCapsule> checked_capsule(const HelperContext& context, const fs::path& root,
                                             const CapsuleRecord& record, ReleaseRule rule,
                                             std::optional<std::string_view> transaction_id) {
  auto files = capsule_files(root, record);
  if (!files) return std::unexpected(files.error());
  if (auto complete = check_capsule_complete(*files); !complete) return std::unexpected(complete.error());
  auto capsule = read_capsule(*files);
  if (!capsule) return std::unexpected(capsule.error());
  auto release = saved_release_update(context, root, capsule->release, std::move(rule), transaction_id);
  if (!release) return std::unexpected(release.error());
  if (auto sidecar = check_signature_sidecar(release->update, capsule->signature); !sidecar) {
    return std::unexpected(sidecar.error());
  }
  if (auto verified = release->updater.verify(release->update, capsule->installer); !verified) {
    return std::unexpected(verified.error());
  }
  return CheckedCapsule{std::move(*release), std::move(*capsule)};
}

// Launches the installer; a successful launch hands the process to `after_launch`, which ends it in the helper.
base::Result<UpdateResponse> dispatch(const HelperContext& context, const fs::path& root, const CheckedCapsule& checked,
                                      UpdateResponse prepared) {
  auto launched = launch_installer(root, checked.capsule.installer, checked.capsule.signature,
                                   checked.release.updater.installer_arguments);
  if (!launched) return std::unexpected(launched.error());
  // The response is built before the launch because the callback may not return; without a
  // callback it goes back to the caller as usual.
  if (context.after_launch) context.after_launch(prepared);
  return prepared;
}

base::Result<UpdateResponse> check_action(const HelperContext& context, const fs::path& root) {
  auto updater = build_updater(context, root, ReleaseRule::configured(), std::nullopt);
  if (!updater) return std::unexpected(updater.error());
  auto update = fetch_release(*updater, context.network);
  if (!update) return std::unexpected(update.error());
  // The registry is loaded before the release is looked at, so a failed load fails the check even
  // when an update was found.
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  if (!*update) return local_status_response(UpdatePhase::idle, *registry, true);
  // A release that fails this check is not offered; download_action repeats the check on the
  // release it fetches itself. `endpoints` must hold at least one entry.
  if (auto origin = check_payload_origin((*update)->download_url, updater->endpoints.front()); !origin) {
    return std::unexpected(origin.error());
  }
  UpdateResponse response;
  response.phase = UpdatePhase::available;
  response.version = (*update)->version;
  if ((*update)->notes) response.notes = sanitize_release_notes(*(*update)->notes);
  response.message = "È disponibile un aggiornamento firmato.";
  return response;
}

base::Result<UpdateResponse> download_action(const HelperContext& context, const fs::path& root,
                                             const ProgressCallback& progress) {
  auto updater = build_updater(context, root, ReleaseRule::configured(), std::nullopt);
  if (!updater) return std::unexpected(updater.error());
  auto found = fetch_release(*updater, context.network);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::fail("no newer update is available");
  const ReleaseUpdate& update = **found;
  if (auto origin = check_payload_origin(update.download_url, updater->endpoints.front()); !origin) {
    return std::unexpected(origin.error());
  }
  // Both values outlive the callback and go into the final response; if no chunk is reported,
  // `total` stays empty.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto installer = download_payload(
      *updater, update,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> declared) {
        // The room left is compared first because an unsigned sum would wrap: with 5 left below
        // the maximum, a chunk of 8 sets `received` to the maximum instead of 2.
        received = chunk > std::numeric_limits<std::uint64_t>::max() - received ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : received + chunk;
        total = declared;
        if (progress) progress(UpdateProgress{kProtocolVersion, std::nullopt, received, total});
      },
      context.network);
  if (!installer) return std::unexpected(installer.error());
  // Nothing is registered until the bytes have been verified. The capsule takes the signature
  // decoded, while the release carries it as base64 text.
  if (auto verified = updater->verify(update, *installer); !verified) return std::unexpected(verified.error());
  auto signature = base::base64_decode(update.signature);
  if (!signature) return std::unexpected(signature.error());
  auto record = register_candidate(
      root, CapsuleContent{update.version, update.notes, update.document, std::move(*signature), std::move(*installer),
                           context.executable});
  if (!record) return std::unexpected(record.error());
  UpdateResponse response =
      answer(UpdatePhase::pending, *record, "Aggiornamento scaricato e verificato; installazione in attesa di conferma.");
  response.downloaded_bytes = received;
  response.total_bytes = total;
  return response;
}

base::Result<UpdateResponse> install_action(const HelperContext& context, const fs::path& root) {
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  if (!registry->candidate) return base::fail("no verified candidate is pending");
  const CapsuleRecord candidate = *registry->candidate;
  // Being present is not enough: a candidate in the installed or healthy phase is refused, so
  // install works on a pending one.
  if (candidate.phase != CapsulePhase::pending) return base::fail("candidate is not pending explicit installation");
  auto checked = checked_capsule(context, root, candidate, ReleaseRule::configured(), candidate.id);
  if (!checked) return std::unexpected(checked.error());
  return dispatch(context, root, *checked,
                  answer(UpdatePhase::installer_dispatching, candidate,
                         "Installazione inviata al setup; il risultato sarà verificato al prossimo avvio."));
}

base::Result<UpdateResponse> restore_action(const HelperContext& context, const fs::path& root) {
  // The schema check comes first, before a capsule is looked up or anything is launched.
  if (auto schema = check_restore_schema(root); !schema) return std::unexpected(schema.error());
  auto last_good = last_good_capsule(root);
  if (!last_good) return std::unexpected(last_good.error());
  // The release rule is built from the stored version, in place of the configured rule that check,
  // download and install use.
  auto checked =
      checked_capsule(context, root, *last_good, ReleaseRule::different_from_running(last_good->version), std::nullopt);
  if (!checked) return std::unexpected(checked.error());
  return dispatch(context, root, *checked,
                  answer(UpdatePhase::restore_dispatching, *last_good,
                         "Ripristino locale inviato al setup; non è un rollback automatico.", false));
}

base::Result<UpdateResponse> mark_healthy_action(const HelperContext& context, const fs::path& root) {
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  // Having no candidate is a normal outcome here, answered with the local status, while
  // install_action treats it as an error.
  if (!registry->candidate) return local_status_response(UpdatePhase::idle, *registry, true);
  const CapsuleRecord candidate = *registry->candidate;
  // This check and the capsule check both come before promote_healthy, so a candidate that fails
  // either one is not promoted.
  if (auto installed = check_installed_candidate(root, candidate, context.configuration.version_text); !installed) {
    return std::unexpected(installed.error());
  }
  auto checked = checked_capsule(context, root, candidate, ReleaseRule::same_as_running(candidate.version), std::nullopt);
  if (!checked) return std::unexpected(checked.error());
  auto promoted = promote_healthy(root);
  if (!promoted) return std::unexpected(promoted.error());
  // promote_healthy is given `root`, not the copy taken above, so it can find no candidate; an
  // empty result is reported as an error and not as healthy.
  if (!*promoted) return base::fail("candidate disappeared during health mark");
  return answer(UpdatePhase::healthy, **promoted, "Aggiornamento confermato sano dopo il controllo locale del database.");
}

}  // namespace

base::Result<UpdateResponse> run_helper_action(const HelperContext& context, const fs::path& root,
                                               HelperAction action, const ProgressCallback& progress) {
  switch (action) {
    case HelperAction::status: return status_action(root);
    case HelperAction::check: return check_action(context, root);
    case HelperAction::download: return download_action(context, root, progress);
    case HelperAction::install_confirmed: return install_action(context, root);
    case HelperAction::restore_confirmed: return restore_action(context, root);
    case HelperAction::mark_healthy: return mark_healthy_action(context, root);
  }
  // Reached when `action` holds a value outside the cases above, which a cast can produce.
  return base::fail("unknown maintenance action");
}

}  // namespace keldo::updater
