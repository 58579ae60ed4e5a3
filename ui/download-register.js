// The durable register of download request ids and the queueing step after a refresh, shared by the detail's
// "Aggiorna e scarica" and the library card's refresh. The id is stored before the start command and a left-over
// id is first reconciled with the program's ledger, so a reload during a start never queues a source twice.
"use strict";

const DOWNLOAD_REGISTER_KEY = "kel-do.download.pending.v1";
const DOWNLOAD_REGISTER_LIMIT = 1000;
const REQUEST_ID_PATTERN = /^[0-9a-f]{32}$/;

function downloadRegisterKey(url, key) {
  return JSON.stringify([url, key === undefined ? null : key]);
}

function readDownloadRegister() {
  let register;
  try {
    const text = window.localStorage.getItem(DOWNLOAD_REGISTER_KEY);
    register = text === null ? {} : JSON.parse(text);
  } catch {
    throw new Error("Registro richieste download non disponibile.");
  }
  if (!register || typeof register !== "object" || Array.isArray(register)
    || Object.keys(register).length > DOWNLOAD_REGISTER_LIMIT) {
    throw new Error("Registro richieste download non disponibile.");
  }
  return register;
}

// Stores the register and reads it back; false when the stored text is not what was written.
function storeDownloadRegister(register) {
  const text = JSON.stringify(register);
  try {
    window.localStorage.setItem(DOWNLOAD_REGISTER_KEY, text);
    return window.localStorage.getItem(DOWNLOAD_REGISTER_KEY) === text;
  } catch {
    return false;
  }
}

// 32 lower-case hexadecimal characters from 16 bytes of the platform's cryptographic generator.
function randomRequestId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

function pendingDownloadId(url, key, create) {
  const register = readDownloadRegister();
  const slot = downloadRegisterKey(url, key);
  const stored = Object.prototype.hasOwnProperty.call(register, slot) ? register[slot] : null;
  if (stored !== null && (typeof stored !== "string" || !REQUEST_ID_PATTERN.test(stored))) {
    throw new Error("Identità richiesta download non valida.");
  }
  if (stored !== null || !create) return stored;
  const id = randomRequestId();
  register[slot] = id;
  if (!storeDownloadRegister(register) || readDownloadRegister()[slot] !== id) {
    throw new Error("Impossibile conservare la richiesta download.");
  }
  return id;
}

function clearReconciledDownloadId(url, key, id) {
  const register = readDownloadRegister();
  const slot = downloadRegisterKey(url, key);
  if (register[slot] !== id) throw new Error("Identità richiesta precedente cambiata. Riprova.");
  delete register[slot];
  if (!storeDownloadRegister(register)) throw new Error("Impossibile confermare la richiesta precedente.");
}

function acceptedDownloadId(url, key, id) {
  try {
    const register = readDownloadRegister();
    const slot = downloadRegisterKey(url, key);
    if (register[slot] !== id) return;
    delete register[slot];
    storeDownloadRegister(register);
  } catch {
    // Replaying the same id later is harmless: the program answers it as already known.
  }
}

async function enqueueRefreshedMissing(url, reply, current) {
  const status = reply && reply.status;
  if (!status || (status.phase !== "ready" && status.phase !== "partial")) {
    throw new Error((status && status.message) || "Aggiornamento non disponibile: nessun download avviato.");
  }
  const guard = reply.download_guard;
  if (!guard) throw new Error("Elenco non confrontabile: nessun download avviato. Controlla la scheda.");
  const earlier = pendingDownloadId(url, null, false);
  if (earlier !== null) {
    const known = await bridge.invoke("library_download_status", { url, jobId: earlier });
    if (!current()) return null;
    if (known) {
      if (known.jobId !== earlier) throw new Error("Identità richiesta precedente non verificabile.");
      clearReconciledDownloadId(url, null, earlier);
    }
  }
  if (!current()) return null;
  let requestId = pendingDownloadId(url, null, true);
  let job = await bridge.invoke("library_download_start", { url, requestId, refreshGuard: guard });
  if (!current()) return null;
  if (!job || job.jobId !== requestId || typeof job.replayed !== "boolean") {
    throw new Error("Esito della richiesta download non verificabile.");
  }
  if (job.replayed) {
    clearReconciledDownloadId(url, null, requestId);
    if (!current()) return null;
    requestId = pendingDownloadId(url, null, true);
    job = await bridge.invoke("library_download_start", { url, requestId, refreshGuard: guard });
    if (!current()) return null;
    if (!job || job.jobId !== requestId || job.replayed !== false) {
      throw new Error("Nuova pianificazione non confermata. Riprova.");
    }
  }
  acceptedDownloadId(url, null, requestId);
  return job;
}

window.__kelDoEnqueueRefreshedMissing = enqueueRefreshedMissing;
