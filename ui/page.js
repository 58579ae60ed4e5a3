// The frame every view lives in: the page state, the snapshot read, view switching, the start-up handshake,
// toasts and notices, dialogs, focus and the Escape key. Views of later scripts reach it through these globals.
"use strict";

const state = {
  view: "library",
  mode: "regular",
  libraryModeGeneration: 0,
  libraryRequest: 0,
  library: [],
  personal: [],
  manualWatchMissing: [],
  watchlist: null,
  watchlistLoading: true,
  watchlistError: null,
  watchlistRevision: 0,
  watchlistBusy: false,
  watchlistOp: 0,
  watchlistDrafts: new Map(),
  watchlistMessage: "",
  watchlistMessageUrl: null,
  watchlistSavingUrl: null,
  query: "",
  filter: "all",
  languageFilter: "all",
  personalFilter: "all",
  scroll: 0,
  refreshAllBusy: false,
  detail: null,
  detailOrigin: "library",
  download: null,
  downloadPoll: null,
  scan: null,
  scanPoll: null,
  update: null,
  updateFixture: null,
  busy: false,
  version: "0.6.41",
  episodeContexts: new Map(),
  fixtureSync: null,
  // Until the first snapshot answers the library is being opened, not empty.
  snapshotSettled: false,
};

const pages = {
  library: ["La tua cineteca", "Le serie che scegli, in un unico posto."],
  detail: ["Scheda serie", "Episodi e informazioni disponibili per questa serie."],
  settings: ["Impostazioni", "Scegli dove verificare i file della tua libreria."],
  updates: ["Aggiornamenti", "Controlla e installa solo quando lo decidi."],
  activity: ["Attività", "Download e controlli delle tue fonti."],
};
const VIEW_SECTIONS = ["library", "detail", "settings", "updates"];

let collectionFocusRevision = 0;
let restoringCollectionFocus = false;
const modalOpening = new Set();
// Saves of personal states whose answer was lost, by address: the state wanted (kept by the detail's control).
const unconfirmedWatchlistSaves = new Map();

const $ = (id) => document.getElementById(id);

function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
    "'": "&#39;" })[c]);
}

function labelUrl(url) {
  const text = url ?? "";
  if (text.startsWith("offline://")) return "Serie di esempio";
  return text === "" ? "Fonte senza titolo" : text;
}

function isExample(url) {
  return String(url ?? "").startsWith("offline://kel-do/example/");
}

function callIfPresent(fn, ...args) {
  return typeof fn === "function" ? fn(...args) : undefined;
}

// Builds an element: attributes (null/false skipped, "text" sets the text) and children (strings become text).
function h(tag, attrs = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "text") element.textContent = String(value);
    else if (key === "class") element.className = value;
    else element.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return element;
}

/* Theme */

function applyInterfaceTheme(value, store = true) {
  const theme = value === "light" ? "light" : "dark";
  document.documentElement.setAttribute("data-theme", theme);
  document.documentElement.style.colorScheme = theme;
  if (store) {
    try {
      window.localStorage.setItem("kel-do.ui-theme", theme);
    } catch {
      // The choice still holds until the page is reloaded.
    }
  }
  for (const button of document.querySelectorAll("[data-theme-choice]")) {
    button.setAttribute("aria-pressed", button.dataset.themeChoice === theme ? "true" : "false");
  }
  return theme;
}

/* Toasts, notices and status words */

let toastTimer = null;
const TOAST_MS = 3600;
function toast(text) {
  const element = $("toast");
  element.textContent = String(text ?? "");
  element.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    element.hidden = true;
    toastTimer = null;
  }, TOAST_MS);
}

function notice(id, text, kind = "") {
  const element = $(id);
  if (!element) return;
  if (!text) {
    element.hidden = true;
    element.textContent = "";
    element.className = "notice";
    return;
  }
  element.hidden = false;
  element.className = kind ? `notice ${kind}` : "notice";
  element.textContent = String(text);
}

// The text a failed step shows: the program's own sentence, a page check's message, else the fixed fallback.
function failureText(error, fallback) {
  if (typeof error === "string" && error) return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  return fallback;
}

function statusKind(status) {
  const phase = status && status.phase;
  if (phase === "error") return "error";
  if (phase === "partial" || phase === "unsupported" || phase === "not_requested") return "warn";
  return "";
}

function acquisitionLabel(status) {
  if (!status) return "Dettagli non disponibili";
  switch (status.phase) {
    case "ready": return "Dettagli aggiornati";
    case "partial": return "Scheda aggiornata parzialmente";
    case "error": return "Aggiornamento non riuscito";
    case "unsupported": return "Acquisizione non disponibile";
    default: return "Dettagli non ancora richiesti";
  }
}

const CHIP_LABELS = { present: "Presente", absent: "Assente", unverifiable: "Non verificabile", ambiguous: "Ambiguo",
  not_configured: "Cartella non scelta" };
function chip(word) {
  const known = Object.prototype.hasOwnProperty.call(CHIP_LABELS, word);
  return `<span class="chip ${esc(known ? word : "unverifiable")}">${esc(known ? CHIP_LABELS[word]
    : "Non verificabile")}</span>`;
}

function episodeKey(value) {
  return value === null || value === undefined ? "" : String(value).trim();
}

// A count and its noun: Italian words agree with the number ("1 episodio", "2 episodi"); `one` and `many` may
// carry the words that agree with the noun ("voce letta", "voci lette").
function counted(n, one, many) {
  return `${n} ${Number(n) === 1 ? one : many}`;
}

// One reading of a detail's episode files. The card, the detail's summary and its download block all tell this
// reading, so they never give the user different counts for the same folder.
function episodeFiles(record) {
  const entries = record && Array.isArray(record.episodes) ? record.episodes : [];
  const verified = !!record && record.verification === "available" && entries.length > 0;
  const present = verified ? entries.filter((entry) => entry.local_state === "present").length : 0;
  const absent = verified ? entries.filter((entry) => entry.local_state === "absent").length : 0;
  return { verified, total: entries.length, present, absent, unsure: entries.length - present - absent };
}

// The sentence of that reading: exact counts only when every file was found present or absent.
function episodeFilesText(files) {
  if (!files.verified || (files.unsure > 0 && files.present === 0)) return "File sul dispositivo: da verificare";
  if (files.unsure > 0) return `${counted(files.present, "file presente", "file presenti")} · altri da verificare`;
  return `${files.present} di ${files.total} file sul dispositivo`;
}

// The episode the viewing summary names next, when exactly one entry carries its key: the detail's play button
// and its jump in the list both point at this one.
function nextEpisodeEntry(record) {
  const summary = record && record.viewing_summary;
  if (!summary || summary.status !== "available" || summary.first_key === null || summary.first_key === undefined
    || !Array.isArray(record.episodes)) {
    return null;
  }
  const key = String(summary.first_key);
  const matches = record.episodes.filter((entry) => episodeIdentity(entry) === key);
  return matches.length === 1 ? matches[0] : null;
}

// An entry's identity in the list: its episode key, else the key its mark was stored under, else its number.
function episodeIdentity(entry) {
  if (entry.episode_key !== null && entry.episode_key !== undefined) return String(entry.episode_key);
  const mark = entry.manual_watch;
  if (mark && mark.episode_number !== null && mark.episode_number !== undefined) return String(mark.episode_number);
  return String(entry.number ?? "");
}

function humanBytes(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB"];
  let unit = 0;
  let amount = value;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  const text = amount >= 10 || unit === 0 ? String(Math.round(amount)) : amount.toFixed(1);
  return `${text} ${units[unit]}`;
}

/* Focus */

document.addEventListener("focusin", () => {
  if (!restoringCollectionFocus) collectionFocusRevision += 1;
}, true);

function quietFocus(element) {
  if (!element || element.disabled || element.closest("[hidden]") || element.getClientRects().length === 0) {
    return false;
  }
  restoringCollectionFocus = true;
  try {
    element.focus({ preventScroll: true });
  } finally {
    restoringCollectionFocus = false;
  }
  return document.activeElement === element;
}

function focusLost() {
  return document.activeElement === null || document.activeElement === document.body;
}

function restoreDetailFocus(view) {
  const target = callIfPresent(window.__kelDoDetailReturnTarget, view);
  if (!target) return false;
  const list = $("library-list");
  const card = typeof collectionCard === "function" ? collectionCard(list, target) : null;
  const open = card && card.querySelector(".record-open");
  if (!quietFocus(open)) quietFocus($("search"));
  return true;
}

/* Snapshot */

async function load() {
  state.libraryRequest += 1;
  const request = state.libraryRequest;
  const generation = state.libraryModeGeneration;
  const revision = state.watchlistRevision;
  const viewing = callIfPresent(window.__kelDoViewingNote) ?? null;
  state.watchlistLoading = true;
  state.watchlistError = null;
  const current = () => request === state.libraryRequest && state.mode === "regular"
    && generation === state.libraryModeGeneration;
  let snapshot;
  try {
    snapshot = await bridge.invoke("library_snapshot");
  } catch (error) {
    if (!current() || revision !== state.watchlistRevision || state.watchlistBusy) return null;
    state.snapshotSettled = true;
    state.watchlistLoading = false;
    state.watchlistError = "Non riesco ad aggiornare la watchlist.";
    state.library = state.personal.slice();
    renderLibraryAndPersonal();
    notice("library-notice", "Non riesco ad aprire la libreria. Puoi riprovare.", "error");
    $("retry-library").hidden = false;
    return false;
  }
  if (!current()) return null;
  const items = Array.isArray(snapshot && snapshot.items) ? snapshot.items : [];
  callIfPresent(window.__kelDoApplySnapshotViewing, items, viewing, generation);
  state.personal = items;
  state.manualWatchMissing = Array.isArray(snapshot.manual_watch_missing_sources)
    ? snapshot.manual_watch_missing_sources : [];
  const accepted = revision === state.watchlistRevision && !state.watchlistBusy;
  if (accepted) {
    state.watchlist = snapshot.watchlist ?? null;
    state.watchlistError = null;
    reconcileUnconfirmedSaves();
  }
  state.snapshotSettled = true;
  state.watchlistLoading = false;
  state.library = items;
  // A failed start-up call keeps its own notice until its retry succeeds.
  if (!startupFailure) {
    $("retry-library").hidden = true;
    notice("library-notice", "");
  }
  renderLibraryAndPersonal();
  callIfPresent(window.__kelDoPlayer && window.__kelDoPlayer.refreshSeriesTitles, items);
  callIfPresent(window.__kelDoScheduleTitleVariants, items);
  return accepted;
}

function renderLibraryAndPersonal() {
  if (typeof library === "function") library();
  if (state.view === "detail") callIfPresent(window.__kelDoRenderPersonalState);
}

function reconcileUnconfirmedSaves() {
  const entries = (state.watchlist && state.watchlist.entries) || [];
  for (const [url, wanted] of [...unconfirmedWatchlistSaves]) {
    const entry = entries.find((row) => row.source_url === url && !row.source_missing);
    if (!entry) continue;
    if (state.watchlistDrafts.get(url) === wanted && entry.state === wanted) state.watchlistDrafts.delete(url);
    if (state.watchlistMessageUrl === url) {
      state.watchlistMessage = entry.state === wanted ? "Stato attuale verificato."
        : "Stato attuale aggiornato. La scelta resta da salvare.";
    }
    unconfirmedWatchlistSaves.delete(url);
  }
}

/* Views */

function show(view, options = {}) {
  const restoreFocus = options.restoreFocus !== false;
  if (view === "watchlist") {
    state.personalFilter = "all";
    view = "library";
  }
  if (view === "activity") {
    // The activity view comes with its own script; without it there is nothing to show.
    if (typeof window.__kelDoShowActivity !== "function") return;
    const fromDetail = state.view === "detail";
    show("library", { restoreFocus: false });
    window.__kelDoShowActivity({ fromDetail });
    return;
  }
  const previous = state.view;
  if (previous === "activity") {
    callIfPresent(window.__kelDoLeaveActivity);
    $("activity-view").hidden = true;
  }
  if (view !== "detail") callIfPresent(window.__kelDoLeaveDetail);
  if (previous === "library" && view !== "library") state.scroll = $("main-scroll").scrollTop;
  const fromDetail = previous === "detail";
  state.view = view;
  for (const name of VIEW_SECTIONS) $(`${name}-view`).hidden = name !== view;
  for (const button of document.querySelectorAll(".nav-item[data-view]")) {
    if (button.dataset.view === view) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  const [title, subtitle] = pages[view] || pages.library;
  $("page-title").textContent = title;
  $("page-subtitle").textContent = subtitle;
  $("main-scroll").scrollTop = view === "library" ? state.scroll : 0;
  if (view === "settings") callIfPresent(window.__kelDoLoadSettings);
  if (view === "updates" && !state.update) callIfPresent(window.__kelDoReadUpdateStatus);
  if (view === "library" && restoreFocus) {
    const revision = collectionFocusRevision;
    setTimeout(() => {
      if (state.view !== "library" || revision !== collectionFocusRevision) return;
      if (fromDetail && state.detailOrigin === "library" && restoreDetailFocus("library")) return;
      quietFocus($("search")) || quietFocus($("empty-add"));
    }, 0);
  }
}

/* Dialogs */

const DIALOG_FOCUS = { "add-dialog": "add-urls", "anilist-dialog": "anilist-query", "custom-dialog": "custom-title",
  "confirm-dialog": "confirm-accept" };
const DIALOG_ORDER = ["add-dialog", "anilist-dialog", "custom-dialog", "confirm-dialog"];
const dialogOpeners = new Map();
let lastPressedButton = null;

document.addEventListener("click", (event) => {
  const button = event.target instanceof Element ? event.target.closest("button") : null;
  if (!button) return;
  lastPressedButton = button;
  const id = button.id;
  if (id === "open-add" || id === "empty-add") dialogOpeners.set("add-dialog", button);
  else if (id === "search-anilist") dialogOpeners.set("anilist-dialog", button);
  else if (id === "edit-custom") dialogOpeners.set("custom-dialog", button);
  else if (id === "remove-source" || id === "clear-custom" || button.closest("#update-actions")
    || button.classList.contains("record-remove")) {
    dialogOpeners.set("confirm-dialog", button);
  }
}, true);

function anyDialogOpen() {
  return DIALOG_ORDER.some((id) => $(id) && $(id).open);
}

async function showModalWithSurfaceHidden(dialog, focusAction = null, failureText = null) {
  if (!dialog || dialog.open || modalOpening.has(dialog)) return false;
  modalOpening.add(dialog);
  let suspended = false;
  let opened = false;
  try {
    const player = window.__kelDoPlayer;
    if (player && typeof player.suspendSurfaceForModal === "function") {
      const answer = await player.suspendSurfaceForModal();
      if (answer && answer.hidden === false) {
        toast("Impossibile liberare la superficie video. Riprova.");
        return false;
      }
      suspended = !!(answer && answer.suspended);
    }
    dialog.returnValue = "";
    if (dialog.id === "confirm-dialog") dialog.returnValue = "cancel";
    dialog.showModal();
    opened = true;
    const target = DIALOG_FOCUS[dialog.id];
    setTimeout(() => {
      if (!dialog.open) return;
      if (focusAction) focusAction();
      else if (target && $(target)) $(target).focus();
    }, 0);
    return true;
  } catch (error) {
    toast(failureText || "Impossibile aprire la finestra. Riprova.");
    return false;
  } finally {
    if (!opened && suspended) restoreSurfaceAfterLastModal();
    modalOpening.delete(dialog);
  }
}

function restoreSurfaceAfterLastModal() {
  if (anyDialogOpen()) return;
  const player = window.__kelDoPlayer;
  if (player && typeof player.restoreSurfaceAfterModal === "function") player.restoreSurfaceAfterModal();
}

for (const id of DIALOG_ORDER) {
  const dialog = $(id);
  dialog.addEventListener("close", () => {
    const opener = dialogOpeners.get(id);
    dialogOpeners.delete(id);
    setTimeout(() => {
      if (opener && opener.isConnected && !opener.closest("[hidden]")) opener.focus();
      else if (id === "add-dialog") {
        const first = $("library-list").querySelector(".record-open");
        if (first) first.focus();
      }
    }, 0);
    restoreSurfaceAfterLastModal();
  });
}

let askPending = null;
async function ask(title, text, acceptLabel = "Conferma") {
  const dialog = $("confirm-dialog");
  if (dialog.open || modalOpening.has(dialog) || askPending) return false;
  $("confirm-title").textContent = String(title ?? "");
  $("confirm-copy").textContent = String(text ?? "");
  $("confirm-accept").textContent = String(acceptLabel ?? "Conferma");
  dialog.returnValue = "cancel";
  const answer = new Promise((resolve) => {
    askPending = resolve;
    dialog.addEventListener("close", () => {
      askPending = null;
      resolve(dialog.returnValue === "confirm");
    }, { once: true });
  });
  const opened = await showModalWithSurfaceHidden(dialog, null, "Impossibile aprire la conferma. Riprova.");
  if (!opened) {
    askPending = null;
    return false;
  }
  return answer;
}

/* Keyboard */

document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape") return;
  const open = DIALOG_ORDER.map((id) => $(id)).find((dialog) => dialog && dialog.open);
  if (open) {
    if (open.id === "add-dialog" && open.dataset.busy === "true") {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    open.close("cancel");
    return;
  }
  if (state.view === "detail" && !(window.__kelDoPlayer && window.__kelDoPlayer.isOpen && window.__kelDoPlayer.isOpen())) {
    event.preventDefault();
    if (state.detailOrigin === "activity") show("activity");
    else show("library");
  }
}, true);

/* Start-up */

// The start-up calls that failed and must run again before the page counts as started (both are re-run by
// "Riprova"; a good snapshot alone does not prove them).
let startupFailure = null;

function showStartupFailure() {
  notice("library-notice", "La libreria non è disponibile. Puoi riprovare.", "error");
  $("retry-library").hidden = false;
}

async function runStartupCalls(names) {
  const failed = [];
  const results = await Promise.allSettled(names.map((name) => bridge.invoke(name)));
  results.forEach((result, index) => {
    if (result.status === "rejected") failed.push(names[index]);
    else if (names[index] === "startup_info" && result.value && result.value.version) {
      state.version = String(result.value.version);
    }
  });
  return failed;
}

async function retryLibrary() {
  if (!startupFailure) {
    await load();
    return;
  }
  const names = startupFailure;
  const [failed, loaded] = await Promise.all([runStartupCalls(names), load()]);
  $("app-version").textContent = state.version;
  if (failed.length) {
    startupFailure = failed;
    showStartupFailure();
    return;
  }
  startupFailure = null;
  if (loaded !== false) {
    notice("library-notice", "");
    $("retry-library").hidden = true;
  }
}

function applyPreviewFragment() {
  const fragment = window.location.hash;
  const open = typeof example === "function" ? example : null;
  const scrollTop = () => { $("main-scroll").scrollTop = 0; };
  if (fragment === "#populated" && open) return open().then(scrollTop);
  if (fragment === "#detail" && open) {
    return open().then(() => callIfPresent(window.__kelDoOpenDetail, "offline://kel-do/example/linea-porto"))
      .then(scrollTop);
  }
  if (fragment.startsWith("#player-preview") && window.__kelDoPlayerPreview) {
    return window.__kelDoPlayerPreview.openFromFragment(fragment);
  }
  if (fragment === "#settings") show("settings");
  else if (fragment === "#updates") show("updates");
  else return Promise.resolve();
  scrollTop();
  return Promise.resolve();
}

// A sidebar item names itself only while its label is hidden (a narrow window): a tooltip beside a visible label
// says nothing new and covers the item below it.
function syncNavTooltips() {
  for (const button of document.querySelectorAll(".nav-item[data-view]")) {
    const label = button.querySelector(".nav-label");
    const hidden = !label || getComputedStyle(label).display === "none";
    if (hidden) button.title = label ? label.textContent : button.getAttribute("aria-label") || "";
    else button.removeAttribute("title");
  }
}

async function startPage() {
  applyInterfaceTheme(document.documentElement.getAttribute("data-theme"), false);
  syncNavTooltips();
  window.addEventListener("resize", syncNavTooltips);
  for (const button of document.querySelectorAll("[data-theme-choice]")) {
    button.addEventListener("click", () => applyInterfaceTheme(button.dataset.themeChoice));
  }
  for (const button of document.querySelectorAll(".nav-item[data-view]")) {
    button.addEventListener("click", () => {
      show(button.dataset.view);
      if (button.dataset.view === "library" && state.mode === "regular") load();
    });
  }
  $("retry-library").addEventListener("click", () => retryLibrary());
  window.addEventListener("beforeunload", () => callIfPresent(window.__kelDoInvalidateWatchIntent));
  if (typeof bindLibrary === "function") bindLibrary();
  if (typeof library === "function") library();
  const [failed] = await Promise.all([runStartupCalls(["startup_info", "startup_ready"]), load()]);
  $("app-version").textContent = state.version;
  $("preview-badge").dataset.preview = bridge.preview ? "true" : "false";
  if (failed.length) {
    startupFailure = failed;
    showStartupFailure();
  }
  if (bridge.preview) await applyPreviewFragment();
  document.documentElement.dataset.pageReady = "true";
}

// Later scripts define their views first; the page starts once they all ran.
document.addEventListener("DOMContentLoaded", () => startPage());
