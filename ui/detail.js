// The series detail: opening a source's record without ever showing a stale or mixed one, its three render
// layers, the primary action, the action menu, labels and provenance, its own refresh and removal, the root
// notice and the cover motion. The episode sheet, downloads, metadata and the personal sections have their own
// scripts (episodes.js, detail-downloads.js, detail-metadata.js, detail-personal.js) and meet here by name.
"use strict";

let detailRequestRevision = 0;
let detailReturn = null;
let detailPendingOpen = null;
let coverMotion = null;
let pendingCoverMotion = null;
let detailActivityReturn = null;
// Raised by the library's refresh of all sources; whichever script loads first owns the counter.
if (typeof batchDetailRevision === "undefined") window.batchDetailRevision = 0;

const DETAIL_READ_FAILED = "Non riesco a leggere questa scheda. Consulta l’assistenza locale.";
const DETAIL_STALE_TEXT = "La scheda non è stata aggiornata. Riaprila o riprova la lettura.";

function removalCount(url) {
  return typeof removedSourceRevision !== "undefined" ? removedSourceRevision.get(url) || 0 : 0;
}

function removalInFlight(url) {
  return typeof sourceRemovals !== "undefined" && sourceRemovals.has(url);
}

function detailShownFor(url) {
  return state.view === "detail" && !!state.detail && state.detail.url === url;
}

/* Markup: built once, before the page starts */

function buildDetailMarkup() {
  const view = $("detail-view");
  view.replaceChildren();
  const menuButton = (id, text) => h("button", { type: "button", id, text });
  const head = h("header", { class: "detail-head" },
    h("button", { type: "button", id: "back-library", class: "ghost back-button", text: "← Libreria" }),
    h("p", { class: "eyebrow", text: "Scheda serie" }),
    h("h2", { id: "detail-title", tabindex: "-1" }),
    h("p", { id: "detail-source", class: "detail-source" }));
  const hero = h("div", { id: "detail-hero-media", class: "detail-hero-media" },
    h("img", { id: "detail-hero-cover", class: "detail-hero-cover", alt: "", hidden: true }));
  const menu = h("details", { id: "detail-action-menu", class: "detail-action-menu" },
    h("summary", { "aria-label": "Azioni per la serie", title: "Azioni per la serie", text: "⋯" }),
    h("div", { class: "detail-action-menu-items" },
      menuButton("refresh-source", "Aggiorna scheda"), menuButton("complete-myanimelist", "Completa con MyAnimeList"),
      menuButton("complete-anilist", "Completa con AniList"), menuButton("search-anilist", "Cerca su AniList"),
      menuButton("edit-custom", "Personalizza scheda"), menuButton("clear-custom", "Rimuovi personalizzazione"),
      menuButton("remove-source", "Rimuovi fonte")));
  const actions = h("div", { id: "detail-action-row", class: "detail-action-row" },
    h("div", { id: "detail-primary", class: "detail-primary" }), menu,
    h("button", { type: "button", id: "download-missing", class: "ghost", text: "Aggiorna e scarica" }),
    h("button", { type: "button", id: "verify-local", class: "ghost", text: "Verifica file" }),
    h("button", { type: "button", id: "cancel-download", class: "ghost", text: "Annulla", hidden: true }));
  const rootNotice = h("section", { id: "detail-root-notice", class: "notice warn detail-root-notice",
    "aria-live": "polite", hidden: true },
  h("p", {}, h("strong", { text: "Cartella della libreria non scelta." }), " ",
    "Finché manca la cartella, Kel-Do non può verificare i file né offrire Riproduci per nessun episodio."),
  h("button", { type: "button", id: "open-detail-settings", class: "ghost slim", text: "Apri impostazioni" }));
  // Two sources with the same title, status and language plan one folder: the files another series put there
  // are not this one's, and a folder of its own, linked from the library scan, keeps both apart.
  const sharedNotice = h("section", { id: "detail-shared-folder", class: "notice warn detail-root-notice",
    "aria-live": "polite", hidden: true },
  h("p", {}, h("strong", { text: "Cartella condivisa con un’altra serie." }), " ",
    "Alcuni file di questa cartella sono stati scaricati per un’altra serie con lo stesso titolo e non contano "
    + "come episodi di questa. Per separarle, crea una cartella per questa serie nella libreria e collegala da "
    + "Impostazioni › Libreria › Scansiona libreria."),
  h("button", { type: "button", id: "open-shared-settings", class: "ghost slim", text: "Apri impostazioni" }));
  const strip = h("div", { id: "detail-summary-strip", class: "detail-summary-strip" },
    h("section", { id: "series-watchlist", class: "series-watchlist", "aria-label": "Stato personale" }),
    h("section", { id: "episode-viewing-summary", class: "episode-viewing-summary", "aria-label": "Riepilogo episodi" }));
  const sheet = h("section", { class: "episode-sheet", "aria-labelledby": "episodes-heading" },
    h("div", { class: "episode-sheet-head" },
      h("h3", { id: "episodes-heading", text: "Episodi" }),
      h("div", { id: "episode-sheet-actions", class: "episode-sheet-actions" })),
    h("nav", { id: "episode-navigation", class: "episode-navigation", "aria-label": "Navigazione episodi", hidden: true }),
    h("div", { id: "download-status", class: "download-status", hidden: true }),
    h("div", { id: "episodes", class: "episodes" }));
  const row = (label, id) => h("div", { class: "provenance-row" }, h("dt", { text: label }), h("dd", { id }));
  const editorial = h("details", { class: "detail-editorial-disclosure" },
    h("summary", { text: "Sinossi e dettagli della fonte" }),
    h("article", { class: "editorial-card" },
      h("img", { id: "detail-cover", class: "detail-cover", alt: "", hidden: true }),
      h("p", { class: "eyebrow", text: "Scheda editoriale" }),
      h("h3", { id: "detail-editorial-title" }),
      h("p", { id: "detail-editorial-summary" }),
      h("dl", { class: "provenance" }, row("Fonte episodi", "detail-provenance-source"),
        row("Dati editoriali", "detail-provenance-editorial"), row("Personalizzazione", "detail-provenance-custom")),
      h("section", { class: "synopsis", "aria-labelledby": "synopsis-heading" },
        h("h4", { id: "synopsis-heading", text: "Sinossi" }),
        h("p", { id: "detail-description", class: "detail-description" }),
        h("p", { id: "synopsis-origin", class: "synopsis-origin" }),
        h("p", { id: "synopsis-credit", class: "synopsis-credit", hidden: true }),
        h("p", { id: "synopsis-state", class: "synopsis-state" })),
      h("details", { class: "detail-technical" }, h("summary", { text: "Dettagli tecnici e provenienza" }),
        h("p", { id: "detail-acquisition" }), h("p", { id: "detail-editorial" }), h("p", { id: "detail-meta" }),
        h("p", { id: "detail-mismatch", hidden: true })),
      h("details", { class: "detail-verification-help" }, h("summary", { text: "Informazioni sulla verifica" }),
        h("p", { text: "Confronta i nomi già pianificati con la cartella scelta in Impostazioni." }))));
  const followed = h("section", { id: "followed-control", class: "followed-control",
    "aria-label": "Controllo nuove puntate", hidden: true },
  h("p", {}, h("strong", { text: "Controllo nuove puntate" })),
  h("p", { class: "help", text: "Il controllo funziona solo mentre Kel-Do è aperta. Le nuove voci sono rilevate localmente." }),
  h("label", { for: "follow-mode", text: "Preferenza per questa fonte" }),
  h("select", { id: "follow-mode", disabled: true },
    h("option", { value: "auto", text: "Segui lo stato personale" }), h("option", { value: "on", text: "Attivo" }),
    h("option", { value: "off", text: "Disattivo" })),
  h("p", { id: "follow-status", role: "status", "aria-live": "polite" }));
  const observations = h("section", { id: "local-observations", class: "local-observations",
    "aria-label": "Voci osservate localmente", "aria-live": "polite", hidden: true });
  view.append(head, hero, actions, rootNotice, sharedNotice,
    h("div", { id: "detail-feedback", class: "notice", hidden: true }),
    h("div", { id: "batch-detail-feedback", class: "notice", role: "status", "aria-live": "polite", hidden: true }),
    strip, h("div", { class: "detail-grid" }, sheet, editorial), followed, observations);
}

/* Labels */

function sourceHostLabel(url) {
  try {
    const host = new URL(String(url)).hostname.replace(/^www\./, "");
    return host ? `Fonte salvata · ${host}` : "Fonte salvata";
  } catch {
    return "Fonte salvata";
  }
}

function originLabel(origin) {
  return { source: "Fonte", my_anime_list: "MyAnimeList", ani_list: "AniList scelto", custom: "Personalizzato" }[origin]
    || "Dato disponibile";
}

function catalogueLabel(selected) {
  return selected === "my_anime_list" ? "MyAnimeList" : selected === "ani_list" ? "AniList" : "Nessun catalogo associato";
}

function referenceId(acquisition, name) {
  const refs = acquisition && acquisition.references;
  const ref = refs && refs[name];
  return ref && ref.id !== undefined && ref.id !== null ? ref.id : null;
}

/* Consistent reads */

function manualWritesFor(url) {
  const out = [];
  for (const write of manualWatchPending.values()) if (write.url === url) out.push(write.done);
  return out;
}

async function batchDetailRead(url, current, allowMissing) {
  for (;;) {
    const revision = manualWatchRevision;
    const record = await bridge.invoke("library_detail", { url });
    if (!current()) return null;
    const writes = manualWritesFor(url);
    if (revision === manualWatchRevision && writes.length === 0) {
      if (record === null || record === undefined) {
        if (allowMissing) return null;
        throw new Error("missing detail");
      }
      if (record.url !== url) throw new Error("missing detail");
      return record;
    }
    await Promise.allSettled(writes);
    if (!current()) return null;
  }
}

/* Opening */

function detailOpening(url) {
  return !!detailPendingOpen && detailPendingOpen.url === url;
}

function markOpening(url, busy) {
  const list = $("library-list");
  const card = typeof collectionCard === "function" ? collectionCard(list, url) : null;
  if (card) card.setAttribute("aria-busy", busy ? "true" : "false");
  const row = document.querySelector(`#activity-view [data-source-url="${CSS.escape(url)}"]`);
  if (row) row.setAttribute("aria-busy", busy ? "true" : "false");
}

// What the back button returns to, and the activity row to focus again there.
function settleDetailOrigin(url, fromActivity) {
  state.detailOrigin = fromActivity ? "activity" : "library";
  $("back-library").textContent = fromActivity ? "← Attività" : "← Libreria";
  detailActivityReturn = fromActivity ? url : null;
}

async function detailCore(url, fromActivity = false) {
  callIfPresent(window.__kelDoInvalidateVerifyLocal);
  callIfPresent(window.__kelDoStopDownloadPoll);
  const shownView = state.view;
  const mode = state.mode;
  const request = ++detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const removed = removalCount(url);
  const run = typeof cardRefreshRuns !== "undefined" ? cardRefreshRuns.get(url) || null : null;
  if (run && (run.visit === null || run.visit === undefined)) run.visit = request;
  const pending = { url, request, run };
  detailPendingOpen = pending;
  markOpening(url, true);
  const current = () => request === detailRequestRevision && state.view === shownView && state.mode === mode
    && generation === state.libraryModeGeneration && removed === removalCount(url);
  try {
    let record;
    let batchFailed = false;
    if (mode === "example") {
      record = await bridge.invoke("preview_example_detail", { url });
      if (!current()) return undefined;
    } else {
      let batchSeen = batchDetailRevision;
      record = await batchDetailRead(url, current, true);
      if (!current()) return undefined;
      let runSeen = false;
      while (record) {
        const cardRun = pending.run;
        const runDone = !!cardRun && cardRun.completed && !runSeen;
        if (batchSeen === batchDetailRevision && !runDone) break;
        batchSeen = batchDetailRevision;
        if (runDone) runSeen = true;
        let again;
        try {
          again = await batchDetailRead(url, current, false);
        } catch {
          if (!current()) return undefined;
          batchFailed = true;
          break;
        }
        if (!again || !current()) return undefined;
        record = again;
      }
    }
    if (!record) {
      toast("Questa fonte non è più presente nella libreria.");
      show("library");
      await mine();
      return undefined;
    }
    if (!state.detail || state.detail.url !== record.url) callIfPresent(window.__kelDoForgetDownload);
    state.detail = record;
    detailReturn = { view: "library", url };
    renderDetail();
    notice("batch-detail-feedback", batchFailed ? DETAIL_STALE_TEXT : "", "error");
    show("detail");
    // Settled as soon as the detail shows: the first status read below may be slow, and back or Escape meanwhile
    // must already return where the detail was opened from.
    settleDetailOrigin(url, fromActivity);
    animateCoverIntoDetail(url);
    quietFocus($("detail-title"));
    if (mode === "regular") {
      callIfPresent(window.__kelDoRefreshLocalObservations, url);
      callIfPresent(window.__kelDoRefreshFollowed, url);
      callIfPresent(window.__kelDoScheduleSynopsis, record);
      await callIfPresent(window.__kelDoPollDownload, {});
    } else {
      $("local-observations").hidden = true;
      $("followed-control").hidden = true;
    }
    return request;
  } catch (error) {
    if (current()) toast(DETAIL_READ_FAILED);
    return undefined;
  } finally {
    if (detailPendingOpen === pending) detailPendingOpen = null;
    markOpening(url, false);
  }
}

async function detail(url) {
  const fromActivity = state.view === "activity";
  state.detailOrigin = "library";
  const request = await detailCore(url, fromActivity);
  const landed = request !== undefined && request === detailRequestRevision && detailShownFor(url)
    && detailReturn && detailReturn.url === url;
  if (landed) settleDetailOrigin(url, fromActivity);
  return request;
}

/* Replacing the shown record of the same visit */

const EPISODE_FOCUS_SELECTORS = { choose: ".episode-select", "card-play": ".episode-card-meta button",
  "manual-select": ".manual-watch-control select", "manual-save": ".manual-watch-control button",
  "selected-play": ".episode-selected-actions > button" };

function applyDetailPreservingEpisodeState(record) {
  const focused = document.activeElement;
  const toolbar = document.querySelector("#episodes .episode-bulk-tools");
  const bulkWord = focused && toolbar && toolbar.contains(focused) ? focused.dataset.bulkFocus || null : null;
  let focusKind = null;
  let focusKey = null;
  if (focused && focused.closest) {
    const cardNode = focused.closest(".episode-card");
    const section = focused.closest(".episode-selected");
    if (cardNode) {
      focusKey = cardNode.dataset.identity;
      focusKind = focused.matches(".episode-select") ? "choose" : focused.matches("button") ? "card-play" : null;
    } else if (section) {
      focusKey = section.dataset.identity;
      focusKind = focused.matches(".manual-watch-control select") ? "manual-select"
        : focused.matches(".manual-watch-control button") ? "manual-save" : focused.matches("button") ? "selected-play" : null;
    }
  }
  const selectedSection = document.querySelector("#episodes .episode-selected");
  const manualSelect = selectedSection && selectedSection.querySelector(".manual-watch-control select");
  const manualChoice = manualSelect && !manualSelect.disabled
    ? { key: selectedSection.dataset.identity, value: manualSelect.value } : null;
  const scroll = $("main-scroll").scrollTop;
  state.detail = record;
  renderDetail();
  if (manualChoice) {
    const fresh = document.querySelector("#episodes .episode-selected");
    const select = fresh && fresh.dataset.identity === manualChoice.key
      && fresh.querySelector(".manual-watch-control select");
    if (select && [...select.options].some((option) => option.value === manualChoice.value)) {
      select.value = manualChoice.value;
      select.dispatchEvent(new Event("change"));
    }
  }
  if (bulkWord && !focused.isConnected && focusLost()) {
    quietFocus(document.querySelector(`#episodes [data-bulk-focus="${bulkWord}"]`));
  }
  if (focusKind && focusKey !== null && !focused.isConnected && focusLost()) {
    const owner = [...document.querySelectorAll("#episodes .episode-card, #episodes .episode-selected")]
      .find((node) => node.dataset.identity === focusKey
        && (focusKind === "choose" || focusKind === "card-play" ? node.classList.contains("episode-card")
          : node.classList.contains("episode-selected")));
    const target = owner && owner.querySelector(EPISODE_FOCUS_SELECTORS[focusKind]);
    if (!quietFocus(target)) quietFocus($("detail-title"));
  }
  $("main-scroll").scrollTop = scroll;
}

async function refreshOpenDetailAfterBatch(batchRevision, run = null) {
  const shown = state.detail;
  if (state.view !== "detail" || state.mode !== "regular" || !shown) return;
  const url = shown.url;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const removed = removalCount(url);
  if (run && (run.url !== url || run.visit !== visit)) return;
  const current = () => state.view === "detail" && state.mode === "regular" && generation === state.libraryModeGeneration
    && visit === detailRequestRevision && batchRevision === batchDetailRevision && state.detail === shown
    && removed === removalCount(url);
  try {
    const record = await batchDetailRead(url, current, false);
    if (!record || !current()) return;
    applyDetailPreservingEpisodeState(record);
    callIfPresent(window.__kelDoRefreshLocalObservations, url);
    callIfPresent(window.__kelDoRefreshFollowed, url, { keepVisible: true });
    notice("batch-detail-feedback", "");
  } catch {
    if (current()) notice("batch-detail-feedback", DETAIL_STALE_TEXT, "error");
  }
}

async function reloadDetail(message, kind = "") {
  callIfPresent(window.__kelDoForgetTitleVariantAttempts);
  await load();
  const url = state.detail && state.detail.url;
  if (!url) return;
  const record = await bridge.invoke("library_detail", { url });
  if (!record) return;
  state.detail = record;
  renderDetail();
  if (message) notice("detail-feedback", message, kind);
  if (state.view === "detail" && state.mode === "regular") callIfPresent(window.__kelDoScheduleSynopsis, record);
}

/* Rendering */

function renderDetail() {
  const record = state.detail;
  if (!record) return;
  const episodes = record.episodes;
  const hide = Array.isArray(episodes);
  if (hide) record.episodes = [];
  try {
    renderDetailRootNotice(record);
  } finally {
    if (hide) record.episodes = episodes;
  }
  callIfPresent(window.__kelDoRenderDownloadJob);
  callIfPresent(window.__kelDoRenderEpisodeNavigation);
  callIfPresent(window.__kelDoRenderViewingSummary);
  const hero = $("detail-hero-cover");
  if (record.poster_data_url) {
    if (hero.getAttribute("src") !== record.poster_data_url) hero.src = record.poster_data_url;
    hero.hidden = false;
  } else {
    hero.hidden = true;
    hero.removeAttribute("src");
  }
  renderDetailPrimary();
  callIfPresent(window.__kelDoRefreshCardFiles, record);
}

function renderDetailRootNotice(record) {
  renderDetailCore(record);
  $("detail-root-notice").hidden = record.verification !== "not_configured";
  $("detail-shared-folder").hidden = record.shared_folder !== true;
}

function renderDetailCore(record) {
  const example = state.mode === "example";
  callIfPresent(window.__kelDoRenderPersonalState);
  const title = record.title ? String(record.title) : labelUrl(record.url);
  const source = sourceHostLabel(record.url);
  $("detail-title").textContent = title;
  $("detail-source").textContent = source;
  $("detail-editorial-title").textContent = title;
  const facts = [record.status ? `Trasmissione: ${record.status}` : null, record.language || null].filter(Boolean);
  $("detail-editorial-summary").textContent = facts.length ? facts.join(" · ") : source;
  const cover = $("detail-cover");
  if (record.poster_data_url) {
    if (cover.getAttribute("src") !== record.poster_data_url) cover.src = record.poster_data_url;
    cover.hidden = false;
  } else {
    cover.hidden = true;
    cover.removeAttribute("src");
  }
  const acquisition = record.acquisition || { phase: "not_requested", message: "Dettagli non ancora richiesti." };
  const editorial = record.editorial || {};
  const selected = editorial.selected_catalog || null;
  const anilistRef = referenceId(acquisition, "anilist");
  const malRef = referenceId(acquisition, "myanimelist");
  const menuEntry = (id, hidden, text) => {
    const button = $(id);
    button.hidden = example || hidden;
    if (!button.disabled) button.textContent = text;
  };
  menuEntry("refresh-source", false, "Aggiorna scheda");
  menuEntry("complete-myanimelist", malRef === null, selected === "my_anime_list" ? "Aggiorna MyAnimeList" : "Usa MyAnimeList");
  menuEntry("complete-anilist", anilistRef === null, selected === "ani_list" ? "Aggiorna AniList" : "Usa AniList");
  menuEntry("search-anilist", false, selected === "ani_list" ? "Cambia catalogo AniList" : "Cerca su AniList");
  menuEntry("edit-custom", false, "Personalizza scheda");
  menuEntry("clear-custom", !editorial.has_custom, "Rimuovi personalizzazione");
  menuEntry("remove-source", false, "Rimuovi fonte");
  $("detail-action-menu").hidden = example;

  $("detail-provenance-source").textContent = source;
  $("detail-provenance-editorial").textContent = `${catalogueLabel(selected)} · titolo ${originLabel(editorial.title_origin)}`
    + (editorial.title_display_note ? ` · ${editorial.title_display_note}` : "");
  $("detail-provenance-custom").textContent = editorial.has_custom ? "Modifiche locali presenti" : "Nessuna modifica locale";
  const meta = [record.status, record.language, record.last_updated].filter((part) => part !== null && part !== undefined
    && part !== "");
  $("detail-meta").textContent = meta.length ? meta.join(" · ") : "Nessun dettaglio aggiuntivo disponibile.";
  const acquisitionLine = $("detail-acquisition");
  acquisitionLine.textContent = acquisition.message || "";
  acquisitionLine.className = statusKind(acquisition) ? `status ${statusKind(acquisition)}` : "status";
  $("detail-editorial").textContent = editorialLine(record, editorial, acquisition);
  callIfPresent(window.__kelDoRenderSynopsis, editorial);
  const mismatch = [editorial.episode_mismatch, editorial.reference_mismatch].filter(Boolean).join(" ");
  $("detail-mismatch").textContent = mismatch;
  $("detail-mismatch").hidden = mismatch === "";
  const noEpisodes = record.episodes === null || record.episodes === undefined;
  $("verify-local").hidden = noEpisodes;
  $("download-missing").hidden = example || noEpisodes;
  renderDetailFeedback(record);
  callIfPresent(window.__kelDoRenderDownloadJob);
  const list = $("episodes");
  list.replaceChildren();
  if (noEpisodes) {
    list.append(h("p", { class: "empty-note", text: "Usa “Aggiorna scheda” per richiedere i dettagli di questa fonte." }));
  }
}

function editorialLine(record, editorial, acquisition) {
  let line = `Titolo: ${originLabel(editorial.title_origin)}`;
  if (editorial.source_title && editorial.source_title !== record.title) line += ` · Fonte: ${editorial.source_title}`;
  const selected = editorial.selected_catalog;
  if (selected === "my_anime_list" && editorial.myanimelist && editorial.myanimelist.id !== undefined) {
    line += ` · Catalogo MyAnimeList #${editorial.myanimelist.id}`;
  } else if (selected === "ani_list" && editorial.anilist && editorial.anilist.id !== undefined) {
    line += ` · Catalogo AniList #${editorial.anilist.id}`;
  }
  const anilistRef = referenceId(acquisition, "anilist");
  const malRef = referenceId(acquisition, "myanimelist");
  const refs = [anilistRef !== null ? `riferimento AniList #${anilistRef}` : null,
    malRef !== null ? `MyAnimeList #${malRef}` : null].filter(Boolean);
  if (refs.length) line += ` · ${refs.join(" · ")}`;
  const privacy = [malRef !== null ? "MyAnimeList riceve l’ID esposto dalla fonte e l’indirizzo IP durante Aggiungi o Aggiorna." : null,
    anilistRef !== null ? "AniList riceve l’ID esposto dalla fonte e l’indirizzo IP solo quando lo scegli." : null].filter(Boolean);
  if (privacy.length) line += ` · ${privacy.join(" ")}`;
  return line;
}

function renderDetailFeedback(record) {
  const targeted = callIfPresent(window.__kelDoTargetedDownloadNotice, record.url, detailRequestRevision,
    state.libraryModeGeneration);
  if (targeted && targeted.message) {
    notice("detail-feedback", targeted.message, targeted.kind || "error");
    return;
  }
  const startError = callIfPresent(window.__kelDoDownloadStartError, record.url);
  if (startError) notice("detail-feedback", startError, "error");
  else notice("detail-feedback", "");
}

function primaryTarget(record) {
  return record.verification === "available" ? nextEpisodeEntry(record) : null;
}

function renderDetailPrimary() {
  const box = $("detail-primary");
  box.replaceChildren();
  const record = state.detail;
  if (!record) return;
  const target = primaryTarget(record);
  const regular = state.mode === "regular";
  const intent = window.__kelDoStartWatchIntent;
  if (target && target.local_state === "present" && regular && typeof intent === "function") {
    const play = h("button", { type: "button", class: "button", text: `Riproduci episodio ${target.number}` });
    play.addEventListener("click", () => intent(record.url, "present-only", play));
    box.append(play);
    return;
  }
  const absent = !!target && target.local_state === "absent";
  box.append(h("p", { class: "primary-hint",
    text: absent ? "Il prossimo episodio non è in archivio." : "Disponibilità del prossimo episodio da verificare." }));
  const open = h("button", { type: "button", class: "button", text: "Apri episodi" });
  open.addEventListener("click", () => {
    const list = $("episodes");
    list.tabIndex = -1;
    list.scrollIntoView({ block: "start", behavior: "instant" });
    list.focus({ preventScroll: true });
  });
  box.append(open);
  if (absent && regular && typeof intent === "function") {
    const fetch = h("button", { type: "button", class: "ghost", text: `Scarica episodio ${target.number}` });
    fetch.addEventListener("click", () => intent(record.url, "download-only", fetch));
    box.append(fetch);
  }
}

/* The detail's own refresh and removal */

async function refreshSource(url, button) {
  if (state.mode === "example") return;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const current = () => detailShownFor(url) && state.mode === "regular" && visit === detailRequestRevision
    && generation === state.libraryModeGeneration;
  const former = button.textContent;
  button.disabled = true;
  button.textContent = "Aggiorno…";
  try {
    const reply = await bridge.invoke("library_refresh", { url });
    await load();
    const status = reply && reply.status;
    if (current()) {
      await refreshOpenDetailAfterBatch(batchDetailRevision);
      if (current()) notice("detail-feedback", status && status.message, statusKind(status));
    } else if (state.view === "library") {
      notice("library-notice", status && status.message, statusKind(status));
      library();
    }
    toast(status && status.phase === "ready" ? "Scheda aggiornata." : "Esito aggiornamento disponibile.");
  } catch {
    if (current()) notice("detail-feedback", "Aggiornamento non riuscito. Consulta l’assistenza locale.", "error");
    else if (state.view === "library") notice("library-notice", "Aggiornamento non riuscito. Consulta l’assistenza locale.", "error");
  } finally {
    button.disabled = false;
    button.textContent = former;
  }
}

let detailRemovalSequence = 0;

async function removeShownSource() {
  const record = state.detail;
  if (record) callIfPresent(window.__kelDoEndWatchIntentFor, record.url);
  if (!record || removalInFlight(record.url)) return;
  const url = record.url;
  const confirmed = await ask("Rimuovere questa fonte?", "Verrà rimossa dalla libreria. I dettagli, i file, i progressi e "
    + "gli stati personali restano conservati. La fonte assente non conta nella watchlist; riaggiungendo lo stesso URL "
    + "ritrovi le scelte.", "Rimuovi fonte");
  if (!confirmed || removalInFlight(url)) return;
  const mark = ++detailRemovalSequence;
  if (typeof sourceRemovals !== "undefined") sourceRemovals.set(url, mark);
  try {
    const player = window.__kelDoPlayer;
    if (player && typeof player.closeForSourceRemoval === "function") {
      const closed = await player.closeForSourceRemoval(url);
      if (closed === false) {
        toast("Chiudi il player prima di rimuovere questa fonte.");
        return;
      }
    }
    const reply = await bridge.invoke("library_remove", { url });
    if (reply && reply.removed) {
      if (typeof removedSourceRevision !== "undefined") removedSourceRevision.set(url, removalCount(url) + 1);
      show("library");
      await mine();
      toast("Fonte rimossa dalla libreria.");
    } else {
      toast("La fonte non era più presente.");
    }
  } catch {
    toast("Rimozione non riuscita. Consulta l’assistenza locale.");
  } finally {
    if (typeof sourceRemovals !== "undefined" && sourceRemovals.get(url) === mark) sourceRemovals.delete(url);
  }
}

/* Leaving */

function leaveDetail() {
  const hero = $("detail-hero-cover");
  const leavingShown = state.view === "detail" && state.detail;
  if (leavingShown && !hero.hidden && hero.complete && hero.naturalWidth > 0) {
    const rect = hero.getBoundingClientRect();
    const captured = { url: state.detail.url, source: hero.currentSrc || hero.src, box: rect };
    requestAnimationFrame(() => {
      if (state.view !== "library") return;
      const cardNode = typeof collectionCard === "function" ? collectionCard($("library-list"), captured.url) : null;
      const image = cardNode && cardNode.querySelector("img.cover");
      if (image) animateCoverFrom(image, captured);
    });
  }
  stopCoverMotion();
  pendingCoverMotion = null;
  detailRequestRevision += 1;
  callIfPresent(window.__kelDoEndWatchIntent);
  callIfPresent(window.__kelDoInvalidateVerifyLocal);
  callIfPresent(window.__kelDoStopDownloadPoll);
  callIfPresent(window.__kelDoClearSynopsisScope);
}

function goBack(reload) {
  if (state.detailOrigin === "activity" && typeof window.__kelDoShowActivity === "function") {
    show("activity");
    return;
  }
  show("library");
  if (reload && state.mode === "regular") load();
}

function detailReturnTarget(view) {
  if (view === "activity") {
    // Taken once: a later visit to the activity view starts at its title again.
    const url = detailActivityReturn;
    detailActivityReturn = null;
    return url;
  }
  return detailReturn && detailReturn.view === view && state.detailOrigin !== "activity" ? detailReturn.url : null;
}

/* Cover motion */

function rememberCoverForDetail(url, image) {
  stopCoverMotion();
  pendingCoverMotion = null;
  if (!image || !image.complete || !(image.currentSrc || image.src)) return;
  const box = image.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return;
  pendingCoverMotion = { url, source: image.currentSrc || image.src, box };
}

function animateCoverIntoDetail(url) {
  const remembered = pendingCoverMotion;
  pendingCoverMotion = null;
  if (remembered && remembered.url === url) animateCoverFrom($("detail-hero-cover"), remembered);
}

function animateCoverFrom(image, remembered) {
  stopCoverMotion();
  if (!image || image.hidden || !remembered) return;
  if ((image.currentSrc || image.src) !== remembered.source) return;
  if (typeof image.animate !== "function" || typeof window.matchMedia !== "function") return;
  if (window.matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  const box = image.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return;
  const saved = image.style.pointerEvents;
  try {
    image.style.pointerEvents = "none";
    const dx = remembered.box.left - box.left;
    const dy = remembered.box.top - box.top;
    const sx = remembered.box.width / box.width;
    const sy = remembered.box.height / box.height;
    const animation = image.animate([
      { transformOrigin: "top left", transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})` },
      { transformOrigin: "top left", transform: "none" },
    ], { duration: 260, easing: "cubic-bezier(.16,1,.3,1)" });
    const motion = { image, animation, saved };
    coverMotion = motion;
    const settle = () => {
      if (coverMotion !== motion) return;
      image.style.pointerEvents = saved;
      coverMotion = null;
    };
    animation.addEventListener("finish", settle);
    animation.addEventListener("cancel", settle);
  } catch {
    image.style.pointerEvents = saved;
    stopCoverMotion();
  }
}

function stopCoverMotion() {
  const motion = coverMotion;
  if (!motion) return;
  coverMotion = null;
  motion.image.style.pointerEvents = motion.saved;
  try {
    motion.animation.cancel();
  } catch {
    // Nothing left to stop.
  }
}

function replaceBrokenCover(image) {
  if (!image || !image.isConnected || image.dataset.replaced === "true") return;
  image.dataset.replaced = "true";
  image.replaceWith(h("span", { class: image.className, "aria-hidden": "true", text: "—" }));
}

document.addEventListener("error", (event) => {
  const target = event.target;
  if (target instanceof HTMLImageElement && target.classList.contains("cover")) replaceBrokenCover(target);
}, true);

/* Wiring */

function bindDetail() {
  $("back-library").addEventListener("click", () => goBack(true));
  $("refresh-source").addEventListener("click", (event) => {
    if (state.detail) refreshSource(state.detail.url, event.currentTarget);
  });
  $("remove-source").addEventListener("click", () => removeShownSource());
  $("open-shared-settings").addEventListener("click", () => {
    show("settings");
    callIfPresent(window.__kelDoShowSettingsCategory, "library");
    setTimeout(() => quietFocus($("scan-library")), 0);
  });
  $("open-detail-settings").addEventListener("click", () => {
    show("settings");
    // The folder field lives in the settings' library tab, which has to be showing to take the focus.
    callIfPresent(window.__kelDoShowSettingsCategory, "library");
    setTimeout(() => quietFocus($("choose-library-path")) || quietFocus($("library-path")), 0);
  });
  for (const id of ["refresh-source", "complete-myanimelist", "complete-anilist", "search-anilist", "edit-custom",
    "clear-custom", "remove-source"]) {
    $(id).addEventListener("click", () => {
      const menu = $("detail-action-menu");
      if (menu.open && id !== "refresh-source") menu.open = false;
    });
  }
}

buildDetailMarkup();
document.addEventListener("DOMContentLoaded", bindDetail);

window.__kelDoOpenDetail = detail;
window.__kelDoLeaveDetail = leaveDetail;
window.__kelDoDetailReturnTarget = detailReturnTarget;
window.__kelDoRememberCoverForDetail = rememberCoverForDetail;
window.__kelDoDetailOpening = detailOpening;
window.__kelDoRefreshOpenDetailAfterBatch = refreshOpenDetailAfterBatch;
