// The card actions that change the library: refresh one source (which also queues its missing episodes through
// the download register's queueing step), remove one without losing its history, and refresh them all.
"use strict";

// Raised by the refresh of all sources; whichever script loads first owns the counter.
if (typeof batchDetailRevision === "undefined") window.batchDetailRevision = 0;

/* Card outcome */

function cardFeedback(view, text, kind = "") {
  if (view === "library" && state.view === "library") notice("library-notice", text, kind);
  else if (view === "detail" && state.view === "detail") notice("detail-feedback", text, kind);
}

function rerenderCards() {
  preserveCardFocus($("library-list"), () => library());
}

/* Card refresh */

async function refreshCard(url) {
  if (cardRefreshes.has(url) || downloadStarts.has(url) || sourceRemovalActive(url) || state.mode !== "regular") return;
  const origin = state.view;
  const focused = document.activeElement;
  const ownCard = focused && focused.closest ? focused.closest("[data-source-url]") : null;
  const fromCard = !!ownCard && ownCard.dataset.sourceUrl === url
    && (focused.matches(".record-refresh") || focused.matches(".record-refresh-menu"));
  const generation = state.libraryModeGeneration;
  const removed = removedSourceRevision.get(url) || 0;
  const current = () => state.mode === "regular" && state.libraryModeGeneration === generation
    && (removedSourceRevision.get(url) || 0) === removed && !sourceRemovalActive(url)
    && state.library.some((item) => item.url === url);

  cardRefreshMessages.delete(url);
  const token = {};
  downloadStarts.set(url, token);
  const run = { url, visit: null, completed: false };
  // A detail of this source being opened re-reads once the refresh ends.
  const pending = typeof detailPendingOpen !== "undefined" ? detailPendingOpen : null;
  if (pending && pending.url === url && pending.request === detailRequestRevision && state.view !== "detail") {
    run.visit = pending.request;
    pending.run = run;
  }
  cardRefreshRuns.set(url, run);
  cardRefreshes.add(url);
  rerenderCards();
  if (fromCard && focusLost()) quietFocus(collectionCard($("library-list"), url)?.querySelector(".record-open"));
  const revision = collectionFocusRevision;
  cardFeedback(origin, "Aggiornamento della scheda in corso.");
  const keep = (message, kind) => {
    cardRefreshMessages.set(url, { message, kind, generation, removed });
    cardFeedback(origin, message, kind);
  };
  try {
    const reply = await bridge.invoke("library_refresh", { url, forDownload: true });
    run.completed = true;
    if (!current()) return;
    const job = await window.__kelDoEnqueueRefreshedMissing(url, reply, current);
    if (!job || !current()) return;
    if (run.visit !== null && typeof refreshOpenDetailAfterBatch === "function") {
      refreshOpenDetailAfterBatch(batchDetailRevision, run);
    }
    await load();
    if (!current()) return;
    keep(job.message || "Aggiornamento completato: download dei mancanti accodato.", statusKind(reply.status));
    if (state.view === origin) toast(reply.status.phase === "ready" ? "Scheda aggiornata." : "Esito aggiornamento disponibile.");
  } catch (error) {
    if (current()) keep(failureText(error, "Aggiornamento non riuscito. Consulta l’assistenza locale."), "error");
  } finally {
    if (cardRefreshRuns.get(url) === run) cardRefreshRuns.delete(url);
    cardRefreshes.delete(url);
    if (downloadStarts.get(url) === token) downloadStarts.delete(url);
    const owned = ownsPendingCardFocus(url);
    rerenderCards();
    if (fromCard && owned && state.view === origin && revision === collectionFocusRevision) {
      const fresh = collectionCard($("library-list"), url);
      if (fresh) quietFocus(fresh.querySelector(".record-refresh")) || quietFocus(fresh.querySelector(".record-open"));
    }
  }
}
window.__kelDoRefreshCard = refreshCard;

/* Card removal */

function neighbourOf(url) {
  const cards = [...$("library-list").querySelectorAll("[data-source-url]")].map((card) => card.dataset.sourceUrl);
  const index = cards.indexOf(url);
  if (index < 0) return null;
  return cards[index + 1] ?? cards[index - 1] ?? null;
}

async function removeCard(url, title, button) {
  callIfPresent(window.__kelDoEndWatchIntentFor, url);
  if (state.mode !== "regular" || sourceRemovalActive(url) || cardRefreshes.has(url)) return;
  const origin = state.view;
  const generation = state.libraryModeGeneration;
  const removedBefore = removedSourceRevision.get(url) || 0;
  const neighbour = neighbourOf(url);
  const confirmed = await ask(`Rimuovere ${title}?`, "Verrà rimossa dalla libreria e dalle fonti attive della "
    + "watchlist. I dettagli, i file scaricati, i progressi e gli stati personali restano conservati; riaggiungendo lo "
    + "stesso URL ritrovi le scelte.", "Rimuovi");
  if (!confirmed) {
    setTimeout(() => {
      if (state.view !== origin || state.mode !== "regular" || state.libraryModeGeneration !== generation
        || (removedSourceRevision.get(url) || 0) !== removedBefore) return;
      if (!focusLost() && document.activeElement !== button) return;
      if (button.isConnected) return quietFocus(button) || quietFocus(button.closest(".record-menu")?.querySelector("summary"));
      const fresh = collectionCard($("library-list"), url);
      if (fresh) quietFocus(fresh.querySelector(".record-menu summary")) || quietFocus(fresh.querySelector(".record-open"));
    }, 0);
    return;
  }
  if (sourceRemovalActive(url) || cardRefreshes.has(url)) return;
  sourceRemovalRevision += 1;
  const mark = sourceRemovalRevision;
  sourceRemovals.set(url, mark);
  const cardElement = button.closest("[data-source-url]");
  const refreshButton = cardElement ? cardElement.querySelector(".record-refresh") : null;
  button.disabled = true;
  if (refreshButton) refreshButton.disabled = true;
  if (cardElement) cardElement.setAttribute("aria-busy", "true");
  if (state.view === origin && (focusLost() || document.activeElement === button) && cardElement) {
    quietFocus(cardElement.querySelector(".record-open"));
  }
  const revision = collectionFocusRevision;
  let removed = false;
  let focusWasInDetail = false;
  try {
    const player = window.__kelDoPlayer;
    const playing = player && player.state && player.state.url === url && typeof player.closeForSourceRemoval === "function";
    if (playing && !(await player.closeForSourceRemoval(url))) {
      toast("Chiudi il player prima di rimuovere questa fonte.");
    } else {
      const answer = await bridge.invoke("library_remove", { url });
      if (answer && answer.removed === true) {
        removed = true;
        cardRefreshMessages.delete(url);
        removedSourceRevision.set(url, (removedSourceRevision.get(url) || 0) + 1);
        if (state.view === "detail" && state.detail && state.detail.url === url) {
          focusWasInDetail = $("detail-view").contains(document.activeElement);
          state.detail = null;
          show("library", { restoreFocus: false });
        }
        load();
        toast("Fonte rimossa dalla libreria.");
      } else {
        toast("La fonte non era più presente.");
      }
    }
  } catch {
    toast("Rimozione non riuscita. Consulta l’assistenza locale.");
  } finally {
    if (sourceRemovals.get(url) === mark) sourceRemovals.delete(url);
    if (button.isConnected) {
      button.disabled = false;
      if (refreshButton) refreshButton.disabled = false;
      if (cardElement) cardElement.removeAttribute("aria-busy");
    }
    const owned = ownsPendingCardFocus(url);
    if (removed) state.library = state.library.filter((item) => item.url !== url);
    rerenderCards();
    const list = $("library-list");
    if (state.view === origin && ((owned && revision === collectionFocusRevision) || (focusWasInDetail && focusLost()))) {
      if (removed) {
        const next = neighbour ? collectionCard(list, neighbour) : null;
        quietFocus(next && next.querySelector(".record-open")) || quietFocus(collectionFallback("library"));
      } else {
        const fresh = collectionCard(list, url);
        quietFocus(fresh && fresh.querySelector(".record-remove")) || quietFocus(fresh && fresh.querySelector(".record-open"))
          || quietFocus(collectionFallback("library"));
      }
    }
  }
}
window.__kelDoRemoveCard = removeCard;

/* Refresh of all sources */

async function refreshAllSources() {
  if (state.mode !== "regular" || state.refreshAllBusy || state.library.length === 0) return;
  const button = $("refresh-all-sources");
  const results = $("refresh-all-results");
  state.refreshAllBusy = true;
  updateRefreshAllControl();
  button.textContent = "Aggiorno le fonti…";
  results.className = "notice";
  results.replaceChildren("Aggiornamento delle fonti salvate in corso. Nessun download di episodi.");
  results.hidden = false;
  try {
    const answer = await bridge.invoke("library_refresh_all");
    window.batchDetailRevision = batchDetailRevision + 1;
    if (typeof refreshOpenDetailAfterBatch === "function") refreshOpenDetailAfterBatch(batchDetailRevision);
    load();
    const entries = Array.isArray(answer) ? answer : Array.isArray(answer && answer.entries) ? answer.entries : [];
    const list = h("ul", { class: "refresh-all-list" }, entries.map((entry) => {
      const outcome = entry.error ? "Aggiornamento non riuscito. I dati salvati restano disponibili."
        : (entry.acquisition && entry.acquisition.status && entry.acquisition.status.message) || "Esito non disponibile.";
      return h("li", { text: `${entry.url} — ${outcome}` });
    }));
    results.replaceChildren(h("p", { text: `Aggiornamento concluso: ${counted(entries.length, "fonte tentata", "fonti tentate")}.` }), list);
  } catch {
    results.className = "notice error";
    results.replaceChildren("Aggiornamento delle fonti non riuscito. I dati salvati restano disponibili.");
  } finally {
    if (state.mode === "example") results.hidden = true;
    state.refreshAllBusy = false;
    button.textContent = "Aggiorna tutte le fonti";
    updateRefreshAllControl();
  }
}
window.__kelDoRefreshAllSources = refreshAllSources;
