// The detail's download block: "Aggiorna e scarica" (refresh, then queue the missing episodes), the source's
// download request with per-episode progress read every 450 ms while it runs, retry and cancel, and "Verifica
// file", which reads the detail again so every episode's file is checked anew. The watch intent's parts stay idle
// while that script is absent.
"use strict";

const DOWNLOAD_POLL_MS = 450;
let downloadPollGeneration = 0;
let downloadCycle = null;
let verifyLocalRevision = 0;
let downloadRenderKey = null;
if (typeof downloadStartErrors === "undefined") window.downloadStartErrors = new Map();

function startInFlight(url) {
  return typeof downloadStarts !== "undefined" && downloadStarts.has(url);
}

function watchIntentTarget() {
  return callIfPresent(window.__kelDoWatchIntentDownload) || null;
}

/* Polling */

function stopDownloadPoll() {
  downloadPollGeneration += 1;
  if (state.downloadPoll !== null) clearTimeout(state.downloadPoll);
  state.downloadPoll = null;
  downloadCycle = null;
}

function forgetDownload() {
  stopDownloadPoll();
  state.download = null;
  downloadRenderKey = null;
}

function downloadCycleCurrent(cycle) {
  return cycle === downloadCycle && cycle.generation === downloadPollGeneration && state.view === "detail"
    && state.mode === "regular" && cycle.modeGeneration === state.libraryModeGeneration
    && cycle.visit === detailRequestRevision && !!state.detail && state.detail.url === cycle.url;
}

async function pollDownload({ preserve = false } = {}) {
  stopDownloadPoll();
  if (!state.detail || state.view !== "detail" || state.mode !== "regular") return;
  const shown = state.download;
  if (!preserve) state.download = null;
  const jobId = preserve && shown && !shown.targetEpisode ? shown.jobId : null;
  const cycle = { url: state.detail.url, jobId, generation: downloadPollGeneration, visit: detailRequestRevision,
    modeGeneration: state.libraryModeGeneration, busy: false, failed: false, noJob: false, detailBusy: false,
    detailFailed: false };
  downloadCycle = cycle;
  renderDownloadJob();
  await readDownloadStatus(cycle);
}

async function readDownloadStatus(cycle) {
  if (!downloadCycleCurrent(cycle) || cycle.busy) return;
  cycle.busy = true;
  renderDownloadJob();
  const intent = watchIntentTarget();
  const target = intent && intent.url === cycle.url ? intent.jobId : null;
  let job;
  let targetJob = null;
  try {
    job = await bridge.invoke("library_download_status", { url: cycle.url, jobId: cycle.jobId ?? target });
    if (target && cycle.jobId && cycle.jobId !== target) {
      targetJob = await bridge.invoke("library_download_status", { url: cycle.url, jobId: target });
    } else if (target) {
      targetJob = job;
    }
  } catch {
    if (!downloadCycleCurrent(cycle)) return;
    cycle.failed = true;
    cycle.busy = false;
    renderDownloadJob();
    return;
  }
  if (!downloadCycleCurrent(cycle)) return;
  cycle.busy = false;
  cycle.failed = false;
  cycle.noJob = !job;
  state.download = job || null;
  if (target && (!targetJob || targetJob.jobId !== target)) {
    callIfPresent(window.__kelDoTargetedDownloadLost, cycle.url, cycle.visit, cycle.modeGeneration);
  }
  if (state.detail) applyDetailPreservingEpisodeState(state.detail);
  if (!downloadCycleCurrent(cycle)) return;
  if (target && targetJob && targetJob.jobId === target && !targetJob.running) {
    callIfPresent(window.__kelDoFinishWatchIntentDownload, targetJob);
  }
  if ((job && job.running) || (targetJob && targetJob.running)) {
    state.downloadPoll = setTimeout(() => {
      state.downloadPoll = null;
      readDownloadStatus(cycle);
    }, DOWNLOAD_POLL_MS);
  } else if (job && !watchIntentTarget()) {
    refreshDownloadDetail(cycle);
  }
}

async function refreshDownloadDetail(cycle) {
  if (!downloadCycleCurrent(cycle) || cycle.detailBusy) return;
  cycle.detailBusy = true;
  renderDownloadJob();
  const shown = state.detail;
  const batch = batchDetailRevision;
  const removed = removalCount(cycle.url);
  const current = () => downloadCycleCurrent(cycle) && state.detail === shown && batch === batchDetailRevision
    && removed === removalCount(cycle.url);
  try {
    const record = await batchDetailRead(cycle.url, current, false);
    if (record && current()) {
      cycle.detailFailed = false;
      applyDetailPreservingEpisodeState(record);
    }
  } catch {
    if (current()) cycle.detailFailed = true;
  }
  if (downloadCycleCurrent(cycle)) {
    cycle.detailBusy = false;
    renderDownloadJob();
  }
}

/* Rendering */

function jobStyle(job) {
  if (job.running) return "job-warn";
  const summary = job.summary || {};
  const bad = ["failed", "unsupported", "skipped_ambiguous", "skipped_unverifiable"].some((name) => summary[name] > 0);
  return bad ? "job-error" : "job-ok";
}

function jobRows(job) {
  if (Array.isArray(job.episodes) && job.episodes.length) return job.episodes;
  return job.summary && Array.isArray(job.summary.episodes) ? job.summary.episodes : [];
}

// Ready: the file the detail's reading found present, or one this job has just finished and the detail has not
// read again yet. A request that found nothing to queue because every file is there counts them all.
function readyEpisodes(record, rows) {
  const done = new Set(rows.filter((row) => row.phase === "completed" || row.phase === "skipped_existing")
    .map((row) => String(row.episode_number)));
  const files = episodeFiles(record);
  return record.episodes.filter((entry) => (files.verified && entry.local_state === "present")
    || done.has(episodeIdentity(entry)) || done.has(String(entry.number))).length;
}

function renderDownloadJob() {
  const record = state.detail;
  const url = record && record.url;
  const inFlight = !!url && startInFlight(url);
  const job = state.download;
  const start = $("download-missing");
  start.disabled = inFlight;
  start.textContent = inFlight ? "Aggiorno e preparo…" : "Aggiorna e scarica";
  const cancel = $("cancel-download");
  cancel.hidden = !(job && job.running);
  cancel.disabled = inFlight;
  cancel.textContent = job && job.shared ? "Annulla la mia richiesta" : "Annulla download";

  const cycle = downloadCycle && downloadCycleCurrent(downloadCycle) ? downloadCycle : null;
  const flags = cycle ? [cycle.busy, cycle.failed, cycle.noJob, cycle.detailBusy, cycle.detailFailed] : [];
  const count = record && Array.isArray(record.episodes) ? record.episodes.length : null;
  const ready = count === null || !job ? 0 : readyEpisodes(record, jobRows(job));
  const key = JSON.stringify([inFlight, job, count, ready, flags]);
  if (key === downloadRenderKey) return;
  downloadRenderKey = key;
  const box = $("download-status");
  const focusedWord = document.activeElement && box.contains(document.activeElement)
    ? document.activeElement.dataset.downloadAction || null : null;
  box.replaceChildren();
  box.className = "download-status";
  box.hidden = false;
  const action = (word, text, unavailable, run) => {
    const button = h("button", { type: "button", class: "ghost slim", "data-download-action": word, text,
      "aria-disabled": unavailable ? "true" : null });
    button.addEventListener("click", () => {
      if (button.getAttribute("aria-disabled") !== "true") run();
    });
    return button;
  };
  if (inFlight) {
    box.classList.add("job-warn");
    box.append(h("p", { text: "Aggiornamento della fonte e preparazione del download in corso…" }));
  } else if (job) {
    box.classList.add(jobStyle(job));
    if (job.targetEpisode) box.append(h("p", {}, h("strong", { text: `Download mirato · episodio ${job.targetEpisode}` })));
    if (cycle && cycle.failed) box.append(h("p", {}, h("strong", { text: "Ultimo stato letto · non aggiornato" })));
    const rows = jobRows(job);
    const active = rows.filter((row) => row.phase === "resolving" || row.phase === "downloading").length;
    // One line for the state the request is in: with nothing in flight, a paused request says why it waits rather
    // than that it is being prepared.
    const waiting = active === 0 && job.retryable;
    let line = active > 0 ? `${counted(active, "episodio", "episodi")} in corso`
      : waiting ? job.message || "Download in pausa o interrotto."
      : job.running ? "Download in preparazione." : job.message || "Download concluso.";
    if (count !== null && !job.detailsCompacted) line += ` · ${ready}/${count} pronti`;
    box.append(h("p", { class: "job-activity", text: line }));
    if (job.shared) box.append(h("p", { text: "Trasferimento condiviso: annullare questa richiesta non ferma gli altri interessi." }));
    if (job.needsVerification) box.append(h("p", { text: "File da verificare: non è disponibile per riproduzione o nuovo download." }));
    if (job.retryable) {
      if (!waiting) box.append(h("p", { text: job.message || "Download in pausa o interrotto." }));
      box.append(action("retry", "Riprova download", false, () => retryDownload(downloadCycle, job.jobId)));
    }
  } else if (cycle && cycle.noJob) {
    box.classList.add("job-neutral");
    box.append(h("p", { text: "Nessuno stato download disponibile" }));
  } else if (!(cycle && (cycle.failed || cycle.detailFailed))) {
    box.hidden = true;
  }
  if (cycle && cycle.failed) {
    box.classList.add("job-error");
    box.append(h("p", { text: "Impossibile aggiornare lo stato del download. Il trasferimento potrebbe essere ancora in corso." }),
      action("status", "Riprova lettura", cycle.busy, () => readDownloadStatus(cycle)));
  }
  if (cycle && cycle.detailFailed) {
    box.append(h("p", { text: "Impossibile aggiornare i dettagli della scheda." }),
      action("detail", "Aggiorna dettagli", cycle.detailBusy, () => refreshDownloadDetail(cycle)));
  }
  if (focusedWord && focusLost() && state.view === "detail") {
    quietFocus(box.querySelector(`[data-download-action="${focusedWord}"]`)) || quietFocus($("verify-local"))
      || quietFocus($("detail-title"));
  }
}

/* Starting */

async function downloadMissing() {
  const record = state.detail;
  if (!record || state.mode !== "regular") return;
  const url = record.url;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const removed = removalCount(url);
  const current = () => detailShownFor(url) && state.mode === "regular" && visit === detailRequestRevision
    && generation === state.libraryModeGeneration && removed === removalCount(url) && !removalInFlight(url);
  if (startInFlight(url) || !current()) return;
  const mark = {};
  downloadStarts.set(url, mark);
  downloadStartErrors.delete(url);
  callIfPresent(window.__kelDoForgetTargetedDownloadNotice, url);
  if (!(state.download && state.download.running)) {
    state.download = null;
    stopDownloadPoll();
  }
  notice("detail-feedback", "");
  renderDownloadJob();
  try {
    const reply = await bridge.invoke("library_refresh", { url, forDownload: true });
    if (!current()) return;
    const status = reply && reply.status;
    if (!status || (status.phase !== "ready" && status.phase !== "partial")) {
      throw new Error((status && status.message) || "Aggiornamento non disponibile: nessun download avviato.");
    }
    if (!reply.download_guard) throw new Error("Elenco non confrontabile: nessun download avviato. Controlla la scheda.");
    const batch = batchDetailRevision;
    const fresh = await batchDetailRead(url, () => current() && batch === batchDetailRevision, true);
    if (!current()) return;
    if (batch !== batchDetailRevision || !fresh || fresh.url !== url || !Array.isArray(fresh.episodes)) {
      throw new Error("La scheda è cambiata: riprova aggiornamento e download.");
    }
    applyDetailPreservingEpisodeState(fresh);
    callIfPresent(window.__kelDoRefreshFollowed, url, { keepVisible: true });
    if (!current()) return;
    const job = await enqueueRefreshedMissing(url, reply, current);
    if (!job || !current()) return;
    state.download = job;
    renderDetail();
    pollDownload({ preserve: true });
  } catch (error) {
    if (current()) {
      const text = failureText(error, "Aggiornamento o avvio del download non riuscito.");
      downloadStartErrors.set(url, text);
      notice("detail-feedback", text, "error");
    }
  } finally {
    if (downloadStarts.get(url) === mark) {
      downloadStarts.delete(url);
      if (current()) renderDetail();
      else if (detailShownFor(url) && state.mode === "regular" && generation === state.libraryModeGeneration
        && removed === removalCount(url)) {
        renderDownloadJob();
      }
    }
  }
}

async function retryDownload(cycle, jobId) {
  if (!cycle || !downloadCycleCurrent(cycle) || !jobId) return;
  try {
    const job = await bridge.invoke("library_download_retry", { url: cycle.url, jobId });
    if (!downloadCycleCurrent(cycle)) return;
    state.download = job;
    pollDownload({ preserve: true });
  } catch {
    if (downloadCycleCurrent(cycle)) notice("detail-feedback", "Ripresa del download non disponibile.", "error");
  }
}

async function cancelDownload() {
  const record = state.detail;
  const job = state.download;
  if (!record || !job) return;
  const cycle = downloadCycle;
  const url = record.url;
  const intent = watchIntentTarget();
  if (intent && intent.jobId === job.jobId) callIfPresent(window.__kelDoEndWatchIntent);
  try {
    const answer = await bridge.invoke("library_download_cancel", { url, jobId: job.jobId });
    if (!cycle || !downloadCycleCurrent(cycle)) return;
    state.download = answer;
    applyDetailPreservingEpisodeState(state.detail);
    pollDownload({ preserve: false });
  } catch {
    if (cycle && downloadCycleCurrent(cycle)) {
      notice("detail-feedback", "Annullamento non disponibile. Consulta l’assistenza locale.", "error");
    }
  }
}

/* Verifying the files */

function invalidateVerifyLocal() {
  verifyLocalRevision += 1;
  const button = $("verify-local");
  button.disabled = false;
  button.textContent = "Verifica file";
}

async function verifyLocal() {
  const record = state.detail;
  const url = record && record.url;
  const mode = state.mode;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const removed = url ? removalCount(url) : 0;
  const ticket = ++verifyLocalRevision;
  if (!url || state.view !== "detail" || removalInFlight(url)) return;
  const current = () => ticket === verifyLocalRevision && state.view === "detail" && state.detail === record
    && state.mode === mode && generation === state.libraryModeGeneration && visit === detailRequestRevision
    && removed === removalCount(url) && !removalInFlight(url);
  const button = $("verify-local");
  button.disabled = true;
  button.textContent = "Verifico…";
  try {
    const fresh = mode === "example" ? await bridge.invoke("preview_example_detail", { url })
      : await batchDetailRead(url, current, false);
    if (!current()) return;
    if (!fresh || fresh.url !== url) throw new Error("missing detail");
    applyDetailPreservingEpisodeState(fresh);
    toast("Verifica file aggiornata.");
  } catch {
    if (current()) notice("detail-feedback", "La verifica non è riuscita. Consulta l’assistenza locale.", "error");
  } finally {
    if (ticket === verifyLocalRevision) {
      button.disabled = false;
      button.textContent = "Verifica file";
    }
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("download-missing").addEventListener("click", () => downloadMissing());
  $("cancel-download").addEventListener("click", () => cancelDownload());
  $("verify-local").addEventListener("click", () => verifyLocal());
});

window.__kelDoStopDownloadPoll = stopDownloadPoll;
window.__kelDoForgetDownload = forgetDownload;
window.__kelDoPollDownload = pollDownload;
window.__kelDoRenderDownloadJob = renderDownloadJob;
window.__kelDoInvalidateVerifyLocal = invalidateVerifyLocal;
window.__kelDoVerifyLocal = verifyLocal;
window.__kelDoDownloadStartError = (url) => downloadStartErrors.get(url) || null;
