// Three small sections of the detail about the series as a whole: its personal state in the watchlist, the
// check for new episodes while Kel-Do runs, and the entries noticed locally with their acknowledgement. Each
// guards itself against overlapping answers with its own counter.
"use strict";

const WATCHLIST_STATES = ["planned", "watching", "completed", "on_hold", "dropped"];
const watchlistLabels = { planned: "Da guardare", watching: "In corso", completed: "Completati", on_hold: "In pausa",
  dropped: "Abbandonati" };
let followedRevision = 0;
const followedWrites = new Map();
let localObservationsTicket = 0;

/* Personal state */

function savedWatchlistState(url) {
  const entries = state.watchlist && Array.isArray(state.watchlist.entries) ? state.watchlist.entries : [];
  const entry = entries.find((row) => row.source_url === url && !row.source_missing);
  return entry ? entry.state : "planned";
}

function watchlistStatusText(url, value) {
  return value === savedWatchlistState(url) ? "Scelta salvata." : "Scelta non ancora salvata.";
}

function renderSeriesWatchlist() {
  const section = $("series-watchlist");
  const focusedId = document.activeElement && section.contains(document.activeElement) ? document.activeElement.id : null;
  section.replaceChildren();
  section.hidden = state.mode !== "regular";
  const record = state.detail;
  if (section.hidden || !record) return;
  const url = record.url;
  section.append(h("p", {}, h("strong", { text: "Stato personale" })));
  if (!state.watchlist) {
    section.append(h("p", { text: "Registro non disponibile: nessuno stato dedotto." }));
  } else {
    const saved = savedWatchlistState(url);
    const draft = state.watchlistDrafts.get(url);
    const value = draft !== undefined ? draft : saved;
    const select = h("select", { id: "watchlist-state", "aria-label": "Stato personale della serie",
      disabled: state.watchlistBusy },
    WATCHLIST_STATES.map((word) => h("option", { value: word, text: watchlistLabels[word] })));
    select.value = value;
    const save = h("button", { type: "button", id: "watchlist-save", class: "ghost slim", text: "Salva stato",
      disabled: state.watchlistBusy || value === saved });
    const message = state.watchlistMessageUrl === url && state.watchlistMessage ? state.watchlistMessage
      : watchlistStatusText(url, value);
    const status = h("p", { id: "watchlist-save-status", class: "status", role: "status", text: message });
    select.addEventListener("change", () => {
      state.watchlistDrafts.set(url, select.value);
      save.disabled = state.watchlistBusy || select.value === savedWatchlistState(url);
      status.textContent = watchlistStatusText(url, select.value);
    });
    save.addEventListener("click", () => saveWatchlistState(select.value));
    section.append(h("div", { class: "form-line" },
      h("label", { class: "sr-only", for: "watchlist-state", text: "Stato personale della serie" }), select, save), status);
    if (state.watchlistError) {
      const retry = h("button", { type: "button", id: "watchlist-retry", class: "ghost slim", text: "Riprova" });
      retry.addEventListener("click", () => load());
      section.append(retry);
    }
  }
  section.append(h("p", { class: "help", text: "Questo stato non modifica gli episodi segnati come visti." }));
  if (focusedId && state.view === "detail") {
    const again = $(focusedId);
    if (!(again && !again.disabled && quietFocus(again))) quietFocus($("detail-title"));
  }
}

function saveWatchlistState(word) {
  if (state.mode !== "regular" || state.watchlistBusy || !state.detail) return;
  coordinateWatchlistSave(state.detail.url, word);
}

async function coordinateWatchlistSave(url, word) {
  if (state.mode !== "regular" || state.watchlistBusy) return;
  const op = ++state.watchlistOp;
  const generation = state.libraryModeGeneration;
  state.watchlistDrafts.set(url, word);
  state.watchlistBusy = true;
  state.watchlistSavingUrl = url;
  state.watchlistRevision += 1;
  state.watchlistMessage = "Salvo stato…";
  state.watchlistMessageUrl = url;
  renderSeriesWatchlist();
  if (typeof library === "function") library();
  const current = () => op === state.watchlistOp && generation === state.libraryModeGeneration && state.mode === "regular";
  let saved = false;
  try {
    const reply = await bridge.invoke("library_set_watchlist_state", { url, personalState: word });
    if (current()) {
      state.watchlist = reply;
      unconfirmedWatchlistSaves.delete(url);
      if (state.watchlistDrafts.get(url) === savedWatchlistState(url)) state.watchlistDrafts.delete(url);
      state.watchlistMessage = "Stato salvato.";
      saved = true;
      if (detailShownFor(url)) refreshFollowed(url, { keepVisible: true });
    }
  } catch {
    if (current()) {
      unconfirmedWatchlistSaves.set(url, word);
      state.watchlistMessage = "Non è stato possibile confermare lo stato salvato. Aggiorna e riprova.";
    }
  }
  if (op !== state.watchlistOp) return;
  state.watchlistBusy = false;
  state.watchlistSavingUrl = null;
  state.watchlistRevision += 1;
  if (!current()) state.watchlistMessage = "";
  if (state.mode !== "regular") return;
  renderSeriesWatchlist();
  if (typeof library === "function") library();
  const reloaded = await load();
  if (op !== state.watchlistOp || generation !== state.libraryModeGeneration || state.mode !== "regular") return;
  if (reloaded === false && current()) {
    state.watchlistMessage = saved ? "Stato salvato. Aggiornamento non riuscito: riprova la lettura."
      : "Non è stato possibile confermare lo stato salvato. Riprova la lettura.";
  }
  renderSeriesWatchlist();
  if (typeof library === "function") library();
}

/* Follow control */

function followedCurrent(url, visit, generation, revision) {
  return state.mode === "regular" && detailShownFor(url) && visit === detailRequestRevision
    && generation === state.libraryModeGeneration && revision === followedRevision;
}

function followedDue(seconds) {
  const format = new Intl.DateTimeFormat("it-IT", { dateStyle: "short", timeStyle: "short" });
  return format.format(new Date(seconds * 1000));
}

function followedText(view) {
  let text;
  if (view.runtimeRunning === false) text = "Controllo non attivo in questa sessione.";
  else if (view.enabled === false) text = "Controllo disattivato.";
  else if (view.complete === true) text = "In pausa: la fonte indica che la serie è completa.";
  else if (view.baseline === false) text = "Prima lettura: verrà stabilita una baseline senza arretrato.";
  else if (view.lastResult === "errore") text = "Ultimo controllo non riuscito.";
  else if (view.lastResult === "orario_non_disponibile") text = "Orario non disponibile: controllo periodico attivo.";
  else text = "Controllo attivo.";
  if (view.nextDue !== null && view.nextDue !== undefined) text += ` Prossimo controllo: ${followedDue(view.nextDue)}.`;
  if (view.pending) text += ` ${counted(view.pending, "voce attende", "voci attendono")} la coda.`;
  if (view.pendingBlocked) text += " Accodamento non riuscito: verrà riprovato mentre l’app resta aperta.";
  return text;
}

function showFollowed(view) {
  $("followed-control").hidden = false;
  const select = $("follow-mode");
  select.disabled = false;
  select.value = view.mode;
  $("follow-status").textContent = followedText(view);
}

async function refreshFollowed(url, { keepVisible = false } = {}) {
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const revision = ++followedRevision;
  const section = $("followed-control");
  const keep = keepVisible && !section.hidden;
  if (!keep) {
    section.hidden = true;
    $("follow-mode").disabled = true;
  }
  let writeFailed = false;
  const write = followedWrites.get(url);
  if (write) {
    writeFailed = !(await write.done);
    if (!followedCurrent(url, visit, generation, revision)) return;
  }
  try {
    const view = await bridge.invoke("library_followed_status", { url });
    if (!followedCurrent(url, visit, generation, revision)) return;
    showFollowed(view);
    if (writeFailed) $("follow-status").textContent += " Preferenza non salvata.";
  } catch {
    if (!followedCurrent(url, visit, generation, revision)) return;
    section.hidden = false;
    if (!keep) $("follow-mode").disabled = true;
    $("follow-status").textContent = "Controllo non disponibile.";
  }
}

async function changeFollowMode() {
  const record = state.detail;
  const select = $("follow-mode");
  if (!record || state.view !== "detail" || state.mode !== "regular") return;
  const url = record.url;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const revision = ++followedRevision;
  select.disabled = true;
  let finish;
  const write = { done: new Promise((resolve) => (finish = resolve)) };
  followedWrites.set(url, write);
  try {
    const view = await bridge.invoke("library_followed_set", { url, mode: select.value });
    finish(true);
    if (followedCurrent(url, visit, generation, revision)) showFollowed(view);
  } catch {
    finish(false);
    if (followedCurrent(url, visit, generation, revision)) {
      select.disabled = true;
      $("follow-status").textContent = "Preferenza non salvata. Riapri la scheda per riprovare.";
    }
  } finally {
    if (followedWrites.get(url) === write) followedWrites.delete(url);
  }
}

/* Local observations */

const OBSERVATION_REASONS = {
  collisione: "La numerazione letta è ambigua.",
  url_finale_non_confrontabile: "La destinazione letta non è confrontabile.",
  regola_non_confrontabile: "La regola delle chiavi non è confrontabile.",
  chiave_non_confrontabile: "Alcune chiavi lette non sono confrontabili.",
  limite_registro: "È stato raggiunto il limite dello storico locale.",
  limite_evidenze: "Le evidenze superano il limite dello storico locale.",
  writer_alternativo: "I dati della scheda sono stati aggiornati da un altro percorso.",
  lettura_fallita: "La lettura della fonte non è riuscita.",
  cambio_presenza: "La fonte è stata rimossa e aggiunta di nuovo.",
};

function localObservationsCurrent(url, ticket, visit, generation) {
  return ticket === localObservationsTicket && detailShownFor(url) && state.mode === "regular"
    && visit === detailRequestRevision && generation === state.libraryModeGeneration;
}

function observationSentences(reply) {
  const out = [];
  if (reply.attempt === "non_concluso") out.push("Un controllo non è concluso; l’ultimo risultato resta distinto.");
  if (reply.last_outcome === "confrontabile" && reply.baseline) {
    if (reply.new_count === null || reply.new_count === undefined) {
      out.push(`Monitoraggio avviato con ${counted(reply.observed_count, "voce letta", "voci lette")}.`);
    } else if (reply.new_count === 0) {
      out.push(reply.observed_count === 1
        ? "La voce letta non è nuova rispetto allo storico locale."
        : `Tra le ${reply.observed_count} voci lette, nessuna è nuova rispetto allo storico locale.`);
    } else {
      out.push(`${counted(reply.new_count, "voce rilevata", "voci rilevate")} rispetto allo storico locale su `
        + `${counted(reply.observed_count, "voce letta", "voci lette")}.`);
    }
  } else if (reply.last_outcome === "non_iniziato") {
    out.push("Il monitoraggio locale inizierà al prossimo aggiornamento confrontabile.");
  } else {
    out.push(`Confronto delle voci non disponibile. ${OBSERVATION_REASONS[reply.reason] || ""} Lo storico precedente è conservato.`);
  }
  return out;
}

async function refreshLocalObservations(url) {
  const ticket = ++localObservationsTicket;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  if (!detailShownFor(url) || state.mode !== "regular") return;
  const section = $("local-observations");
  section.hidden = false;
  section.replaceChildren(h("p", { text: "Lettura delle voci osservate…" }));
  let reply;
  try {
    reply = await bridge.invoke("library_local_observations", { url });
  } catch {
    if (localObservationsCurrent(url, ticket, visit, generation)) {
      section.replaceChildren(h("p", { text: "Lettura delle voci osservate non disponibile." }));
    }
    return;
  }
  if (!localObservationsCurrent(url, ticket, visit, generation) || !reply || reply.source_url !== url) return;
  section.replaceChildren(...observationSentences(reply).map((text) => h("p", { text })));
  const pending = Array.isArray(reply.pending) ? reply.pending : [];
  if (pending.length === 0) return;
  section.append(h("p", { text: "Voci rilevate dall’inizio del monitoraggio" }),
    h("ul", { class: "observation-keys" }, pending.map((event) => h("li", { text: String(event.key) }))));
  if (reply.presence_token === null || reply.presence_token === undefined || reply.revision === null
    || reply.revision === undefined) {
    return;
  }
  const button = h("button", { type: "button", class: "ghost slim", text: "Segna come riconosciute" });
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      const outcome = await bridge.invoke("library_ack_local_observations", { url, presence: reply.presence_token,
        revision: reply.revision, requestId: randomRequestId(), eventIds: pending.map((event) => event.id) });
      if (!localObservationsCurrent(url, ticket, visit, generation)) return;
      if (outcome === "conflict") notice("detail-feedback", "Le voci sono cambiate: rileggo il risultato.", "error");
    } catch {
      if (!localObservationsCurrent(url, ticket, visit, generation)) return;
      notice("detail-feedback", "Non riesco a confermare il riconoscimento; rileggo il risultato.", "error");
    }
    if (localObservationsCurrent(url, ticket, visit, generation)) refreshLocalObservations(url);
  });
  section.append(button);
}

document.addEventListener("DOMContentLoaded", () => {
  $("follow-mode").addEventListener("change", () => changeFollowMode());
});

window.__kelDoRenderPersonalState = renderSeriesWatchlist;
window.__kelDoRefreshFollowed = refreshFollowed;
window.__kelDoRefreshLocalObservations = refreshLocalObservations;
window.__kelDoCoordinateWatchlistSave = coordinateWatchlistSave;
