// Watching the next episode from the detail's primary buttons: "Riproduci episodio N" opens it in the player and
// starts it once ready; "Scarica episodio N" asks the program for that one episode. At most one intent lives in the
// page; anything that changes what the user looks at ends it, and an ended intent whose player opening had begun
// must be confirmed dropped by the program ("invalidate_target") before the player opens anything else, so that a
// late "ready" of the old target can never start playback. Confirmations run one at a time, in request order.
"use strict";

let watchIntent = null;
let watchIntentSequence = 0;
let invalidationRequired = 0;
let invalidationConfirmed = 0;
let watchInvalidation = Promise.resolve(true);
let targetDownloadNotice = null;

const WATCH_TEXT = {
  changed: "Gli episodi sono cambiati: scegli dalla scheda.",
  identity: "Identità episodio non disponibile: scegli dalla scheda.",
  alreadyPresent: "Il file è già presente. Puoi riprodurlo dalla scheda.",
  notPresent: "Il file del prossimo episodio non è più verificato come presente. Scegli dalla lista.",
  unverifiable: "Il file non è verificabile. Controlla la scheda e la cartella della libreria.",
  startInFlight: "Un download è già in avvio per questa fonte.",
  otherEpisode: "Il download non corrisponde all’episodio richiesto.",
  notStarted: "Download non avviato.",
  compacted: "Esito precedente conservato; dettagli del download compattati.",
  notReady: "L’episodio non è pronto. Controlla l’esito del download.",
  downloadedUnverified: "Download terminato, ma il file non è verificabile.",
  rereadFailed: "Impossibile verificare il file scaricato.",
  noPlayer: "Player interno non disponibile.",
  unconfirmed: "Impossibile confermare la chiusura della richiesta precedente.",
  playerUnusable: "Player interno non disponibile. Apri l’episodio dalla scheda.",
  openFailed: "Impossibile aprire l’episodio.",
  targetLost: "L’esito del download richiesto non è più disponibile. Verifica i file.",
};

function watchIntentCurrent(intent) {
  return !!intent && intent === watchIntent && intent.sequence === watchIntentSequence && state.mode === "regular"
    && detailShownFor(intent.url) && intent.visit === detailRequestRevision
    && intent.generation === state.libraryModeGeneration && intent.removed === removalCount(intent.url)
    && !removalInFlight(intent.url);
}

/* Ending and confirming */

function confirmWatchInvalidation() {
  const generation = playbackGeneration;
  const step = watchInvalidation.then(async () => {
    // A close to the tray meanwhile: the program dropped its targets under a new generation; the next request asks.
    if (playbackGeneration !== generation) return false;
    const required = invalidationRequired;
    if (invalidationConfirmed >= required) return true;
    try {
      await bridge.invoke("player_action", { action: { kind: "invalidate_target" } });
    } catch {
      return false;
    }
    invalidationConfirmed = Math.max(invalidationConfirmed, required);
    return required === invalidationRequired;
  }).catch(() => false);
  watchInvalidation = step;
  return step;
}

function invalidateWatchIntent() {
  const ended = watchIntent;
  watchIntentSequence += 1;
  watchIntent = null;
  if (ended && ended.playerOpening) invalidationRequired += 1;
  return confirmWatchInvalidation();
}

function releaseOwnedWatchIntent(intent) {
  if (intent && intent === watchIntent) invalidateWatchIntent();
}

// Ends the intent and says why in the detail's feedback line. The text stays through the detail's later renders
// of the same visit (the download polling re-renders it once the job ended), until the next start.
function endWatchWith(text, kind = "error") {
  const ended = watchIntent;
  if (ended && ended.visit !== null) {
    targetDownloadNotice = { url: ended.url, visit: ended.visit, generation: ended.generation, kind, message: text };
  }
  invalidateWatchIntent();
  notice("detail-feedback", text, kind);
}

/* Opening the player */

async function openWatchIntent(intent, element) {
  const confirmed = await watchInvalidation;
  if (!watchIntentCurrent(intent)) {
    releaseOwnedWatchIntent(intent);
    return;
  }
  const player = window.__kelDoPlayer;
  if (!player || typeof player.open !== "function") {
    endWatchWith(WATCH_TEXT.noPlayer);
    return;
  }
  if (!confirmed) {
    endWatchWith(WATCH_TEXT.unconfirmed);
    return;
  }
  intent.playerOpening = true;
  // The button pressed may have been rebuilt by the detail's own re-render meanwhile.
  const origin = element && element.isConnected ? element : $("detail-title");
  try {
    // No autoplay refusal in the request: the player starts the episode once ready, while the intent is current.
    const result = await player.open(intent.url, intent.key, origin, { current: () => watchIntentCurrent(intent) });
    if (watchIntentCurrent(intent) && result && result.fallback) endWatchWith(WATCH_TEXT.playerUnusable);
    else if (!result || result.cancelled || !watchIntentCurrent(intent)) releaseOwnedWatchIntent(intent);
  } catch (error) {
    if (watchIntentCurrent(intent)) endWatchWith(failureText(error, WATCH_TEXT.openFailed));
    else releaseOwnedWatchIntent(intent);
  }
}

/* The targeted download */

// The program's download ledger names an episode by its stored number ("2"), where the detail's list and the
// viewing summary use the episode key ("02"); the intent asks and matches by the number of its one entry.
function downloadNumber(intent) {
  return intent.number !== null && intent.number !== undefined ? intent.number : intent.key;
}

function watchJobRows(job) {
  if (job.summary && Array.isArray(job.summary.episodes)) return job.summary.episodes;
  return Array.isArray(job.episodes) ? job.episodes : [];
}

function showCompactedWatch(intent, job) {
  targetDownloadNotice = { url: intent.url, visit: intent.visit, generation: intent.generation, kind: "neutral",
    message: WATCH_TEXT.compacted };
  invalidateWatchIntent();
  state.download = job;
  callIfPresent(window.__kelDoRenderDownloadJob);
  notice("detail-feedback", WATCH_TEXT.compacted, "neutral");
}

async function finishWatchDownload(intent, job) {
  if (!watchIntentCurrent(intent) || intent.resolving || !intent.jobId || !job || job.jobId !== intent.jobId
    || job.running) {
    return;
  }
  if (job.detailsCompacted) {
    showCompactedWatch(intent, job);
    return;
  }
  intent.resolving = true;
  try {
    const wanted = downloadNumber(intent);
    const row = watchJobRows(job).find((entry) => String(entry.episode_number ?? entry.episodeNumber ?? "") === wanted);
    if (!row || (row.phase !== "completed" && row.phase !== "skipped_existing")) {
      endWatchWith(WATCH_TEXT.notReady);
      return;
    }
    const shown = state.detail;
    const batch = batchDetailRevision;
    const stepCurrent = () => watchIntentCurrent(intent) && state.detail === shown && batch === batchDetailRevision;
    let fresh;
    try {
      fresh = await batchDetailRead(intent.url, stepCurrent, false);
    } catch {
      if (watchIntentCurrent(intent)) endWatchWith(WATCH_TEXT.rereadFailed);
      return;
    }
    if (!fresh || !stepCurrent()) return;
    const matches = Array.isArray(fresh.episodes) ? fresh.episodes.filter((entry) => sameKey(entry, intent.key)) : [];
    if (fresh.url !== intent.url || fresh.verification !== "available" || matches.length !== 1
      || matches[0].local_state !== "present") {
      endWatchWith(WATCH_TEXT.downloadedUnverified);
      return;
    }
    applyDetailPreservingEpisodeState(fresh);
    if (watchIntentCurrent(intent)) {
      intent.resolving = false;
      await openWatchIntent(intent, $("detail-title"));
    }
  } finally {
    if (intent.resolving) releaseOwnedWatchIntent(intent);
  }
}

function sameKey(entry, key) {
  return entry.episode_key !== null && entry.episode_key !== undefined && String(entry.episode_key) === key;
}

/* Starting */

async function watchFromCard(item, button, { presentOnly = false, downloadOnly = false } = {}) {
  if (!item || !item.url) return;
  const summary = item.viewing_summary;
  const key = summary && summary.status === "available" && summary.first_key !== null && summary.first_key !== undefined
    ? String(summary.first_key) : null;
  if (key === null || state.mode !== "regular") {
    invalidateWatchIntent();
    await detail(item.url);
    return;
  }
  if (watchIntent && watchIntent.url === item.url && watchIntent.key === key) {
    // The same request, on its way or playing: nothing new is asked. Pressed from under the reduced player, whose
    // episode it still is while the intent lives, it brings the player back.
    const player = window.__kelDoPlayer;
    if (watchIntent.playerOpening && player && player.state.open && player.state.mini) await player.restore();
    return;
  }
  invalidateWatchIntent();
  targetDownloadNotice = null;
  const url = item.url;
  const intent = { sequence: watchIntentSequence, url, key, number: null, generation: state.libraryModeGeneration,
    removed: removalCount(url), visit: null, jobId: null, resolving: false, playerOpening: false };
  watchIntent = intent;

  const visit = await detail(url);
  intent.visit = visit === undefined ? null : visit;
  if (!watchIntentCurrent(intent)) {
    releaseOwnedWatchIntent(intent);
    return;
  }
  const record = state.detail;
  const shownSummary = record.viewing_summary;
  if (!shownSummary || shownSummary.status !== "available" || String(shownSummary.first_key ?? "") !== key
    || !Array.isArray(record.episodes)) {
    endWatchWith(WATCH_TEXT.changed);
    return;
  }
  const matches = record.episodes.filter((entry) => sameKey(entry, key));
  if (matches.length !== 1) {
    endWatchWith(WATCH_TEXT.identity);
    return;
  }
  const episode = matches[0];
  intent.number = episode.number !== null && episode.number !== undefined ? String(episode.number) : null;
  if (episode.local_state === "present") {
    if (downloadOnly) endWatchWith(WATCH_TEXT.alreadyPresent, "neutral");
    else await openWatchIntent(intent, button);
    return;
  }
  if (presentOnly) {
    endWatchWith(WATCH_TEXT.notPresent);
    return;
  }
  if (episode.local_state !== "absent" || record.verification !== "available") {
    endWatchWith(WATCH_TEXT.unverifiable);
    return;
  }
  if (downloadStarts.has(url)) {
    endWatchWith(WATCH_TEXT.startInFlight);
    return;
  }
  const mark = {};
  downloadStarts.set(url, mark);
  callIfPresent(window.__kelDoRenderDownloadJob);
  try {
    const number = downloadNumber(intent);
    const requestId = pendingDownloadId(url, number, true);
    const job = await bridge.invoke("library_download_start", { url, episodeKey: number, requestId });
    acceptedDownloadId(url, number, requestId);
    if (!watchIntentCurrent(intent)) {
      releaseOwnedWatchIntent(intent);
      return;
    }
    if (job && job.jobId === requestId && job.detailsCompacted === true && !job.running) {
      showCompactedWatch(intent, job);
      return;
    }
    if (!job || !job.jobId || String(job.targetEpisode ?? "") !== number) {
      endWatchWith(WATCH_TEXT.otherEpisode);
      return;
    }
    intent.jobId = job.jobId;
    state.download = job;
    // The transfer goes on and stays visible; a download-only request opens nothing when it ends.
    if (downloadOnly) invalidateWatchIntent();
    callIfPresent(window.__kelDoRenderDownloadJob);
    callIfPresent(window.__kelDoPollDownload, { preserve: true });
  } catch (error) {
    if (watchIntentCurrent(intent)) endWatchWith(failureText(error, WATCH_TEXT.notStarted));
    else releaseOwnedWatchIntent(intent);
  } finally {
    if (downloadStarts.get(url) === mark) downloadStarts.delete(url);
    if (detailShownFor(url)) callIfPresent(window.__kelDoRenderDownloadJob);
  }
}

/* Hooks for the detail, its downloads, the library, the player, the tray and the page */

window.__kelDoInvalidateWatchIntent = invalidateWatchIntent;
window.__kelDoStartWatchIntent = (url, mode, button) => {
  const record = state.detail && state.detail.url === url ? state.detail : { url, viewing_summary: null };
  return watchFromCard(record, button, { presentOnly: mode === "present-only", downloadOnly: mode === "download-only" });
};
window.__kelDoEndWatchIntent = () => {
  invalidateWatchIntent();
};
window.__kelDoEndWatchIntentFor = (url) => {
  if (watchIntent && watchIntent.url === url) invalidateWatchIntent();
};
// The intent the download polling follows: only while current and once the program accepted its job.
window.__kelDoWatchIntentDownload = () => (watchIntentCurrent(watchIntent) && watchIntent.jobId ? watchIntent : null);
window.__kelDoFinishWatchIntentDownload = (job) => finishWatchDownload(watchIntent, job);
window.__kelDoTargetedDownloadLost = (url, visit, generation) => {
  targetDownloadNotice = { url, visit, generation, kind: "error", message: WATCH_TEXT.targetLost };
  invalidateWatchIntent();
};
window.__kelDoTargetedDownloadNotice = (url, visit, generation) => {
  const shown = targetDownloadNotice;
  return shown && shown.url === url && shown.visit === visit && shown.generation === generation ? shown : null;
};
window.__kelDoForgetTargetedDownloadNotice = () => {
  targetDownloadNotice = null;
};
