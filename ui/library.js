// The library view: the user's collection with search, filters, groups and layouts, the empty stage and the
// read-only example catalogue. Card actions that change the library belong to their own script; while it is
// absent the card's controls do nothing beyond opening the detail when that view exists.
"use strict";

let libraryLayout = "grid";
const cardRefreshes = new Set();
const cardRefreshRuns = new Map();
const cardRefreshMessages = new Map();
const sourceRemovals = new Map();
let sourceRemovalRevision = 0;
const removedSourceRevision = new Map();
const downloadStarts = new Map();

function sourceRemovalActive(url) {
  return sourceRemovals.has(url);
}
window.__kelDoSourceRemovalActive = sourceRemovalActive;

const PERSONAL_STATES = {
  planned: { symbol: "◇", badge: "Da guardare", filter: "Da guardare" },
  watching: { symbol: "◐", badge: "In corso", filter: "In corso" },
  completed: { symbol: "✓", badge: "Completata", filter: "Completate" },
  on_hold: { symbol: "Ⅱ", badge: "In pausa", filter: "In pausa" },
  dropped: { symbol: "—", badge: "Abbandonata", filter: "Abbandonate" },
};
const ROW_FILTERS = ["watching", "planned"];
const MORE_FILTERS = ["on_hold", "completed", "dropped"];

const lower = (text) => String(text).toLocaleLowerCase("it");

function languageInfo(item) {
  const value = item.language === null || item.language === undefined ? "" : lower(item.language);
  const evidence = ["observed", "fallback", "legacy"].includes(item.language_evidence) ? item.language_evidence
    : "unknown";
  if (value === "ita") return { value: "ita", label: "ITA", kind: "ita", evidence };
  if (value === "sub ita") return { value: "sub ita", label: "SUB ITA", kind: "sub-ita", evidence };
  return { value: "unknown", label: "Lingua da verificare", kind: "unknown", evidence };
}

function watchlistEntry(url) {
  const entries = state.watchlist && Array.isArray(state.watchlist.entries) ? state.watchlist.entries : [];
  return entries.find((entry) => entry.source_url === url && !entry.source_missing) || null;
}

function filtered() {
  const q = lower(state.query.trim());
  return state.library.filter((item) => {
    if (state.filter !== "all") {
      if (state.filter === "unknown" ? !!item.status : item.status !== state.filter) return false;
    }
    const language = languageInfo(item);
    if (state.languageFilter !== "all" && language.value !== state.languageFilter) return false;
    if (state.personalFilter !== "all") {
      const entry = watchlistEntry(item.url);
      if (!entry || entry.state !== state.personalFilter) return false;
    }
    if (!q) return true;
    const parts = [item.title, item.url, item.status, language.value === "unknown" ? null : language.label]
      .filter((part) => part !== null && part !== undefined && part !== "");
    return lower(parts.join(" ")).includes(q);
  });
}

function collectionCard(list, url) {
  if (!list) return null;
  for (const card of list.querySelectorAll("[data-source-url]")) {
    if (card.dataset.sourceUrl === url) return card;
  }
  return null;
}

function collectionFallback(view) {
  if (view === "library") return $("library-tools").hidden ? $("empty-add") : $("search");
  return $("search");
}

function ownsPendingCardFocus(url) {
  if (focusLost()) return true;
  const card = document.activeElement.closest("[data-source-url]");
  return !!card && card.dataset.sourceUrl === url && document.activeElement.classList.contains("record-open");
}

const CONTROL_KINDS = [["select", "select"], ["record-refresh", ".record-refresh"], ["record-remove", ".record-remove"],
  ["record-play", ".record-play"], ["record-open", ".record-open"]];

function controlKind(element) {
  for (const [kind, selector] of CONTROL_KINDS) {
    if (element.matches(selector)) return kind;
  }
  return null;
}

function preserveCardFocus(list, render) {
  const focused = document.activeElement;
  const card = focused && focused.closest ? focused.closest("[data-source-url]") : null;
  const kind = card && list.contains(card) ? controlKind(focused) : null;
  const url = card ? card.dataset.sourceUrl : null;
  render();
  if (!kind || focused.isConnected || !focusLost()) return;
  const fresh = collectionCard(list, url);
  if (!fresh) return;
  const selector = CONTROL_KINDS.find(([name]) => name === kind)[1];
  quietFocus(fresh.querySelector(selector)) || quietFocus(fresh.querySelector(".record-open"));
}

/* Cards */

function personalBadge(entry) {
  const known = PERSONAL_STATES[entry.state];
  const badge = h("span", { class: known ? `chip watchlist-badge ${entry.state}` : "chip watchlist-badge" });
  if (known) {
    badge.append(h("span", { "aria-hidden": "true", text: `${known.symbol} ` }), known.badge);
  } else {
    badge.textContent = "Stato non disponibile";
  }
  return h("span", { class: "personal-row" }, "Stato personale: ", badge);
}

function trackingLine(item) {
  const summary = item.viewing_summary;
  const line = h("div", { class: "card-tracking" });
  const whole = (n) => Number.isInteger(n) && n >= 0;
  if (summary && summary.status === "available" && whole(summary.watched) && whole(summary.listed)) {
    let next = "Tutti gli episodi elencati sono visti";
    if (summary.first_key !== null && summary.first_key !== undefined) {
      const word = summary.first_state === "watching" ? "In corso"
        : summary.first_state === "not_watched" ? "Non visto" : "Da segnare";
      next = `${word} · episodio ${summary.first_key}`;
    }
    const percent = summary.listed === 0 ? 0 : Math.min(100, (100 * summary.watched) / summary.listed);
    const fill = h("span", { class: "progress-fill" });
    fill.style.width = `${percent}%`;
    line.append(
      h("span", { class: "card-next", text: next }),
      h("span", { class: "card-count", text: `✓ Visti · ${summary.watched} di ${summary.listed}` }),
      h("span", { class: "card-progress progress", role: "progressbar", "aria-label": "Episodi visti",
        "aria-valuemin": "0", "aria-valuemax": String(summary.listed), "aria-valuenow": String(summary.watched) },
      fill),
    );
  } else {
    line.append(h("span", { class: "card-next", text: "Visione da verificare" }));
  }
  line.append(h("span", { class: "card-files", text: filesText(item) }));
  return line;
}

// The card tells the last detail read of its series, the very reading the detail shows; a series not read
// since the start says that its files are still to be checked.
function filesText(item) {
  const detail = state.detail;
  const files = detail && detail.url === item.url ? episodeFiles(detail) : null;
  if (!files || !files.verified) return "File sul dispositivo: da verificare";
  const text = episodeFilesText(files);
  return files.unsure > 0 && files.present === 0 ? text : `${text} (ultima verifica)`;
}

// A detail read (opening, a verification, a download's end) redraws the files line of its card at once, so
// the way back to the library never shows an older reading than the detail did.
function refreshCardFiles(record) {
  if (!record) return;
  for (const line of document.querySelectorAll(".record[data-source-url] .card-files")) {
    if (line.closest(".record").dataset.sourceUrl === record.url) line.textContent = filesText({ url: record.url });
  }
}
window.__kelDoRefreshCardFiles = refreshCardFiles;

function refreshOutcome(item) {
  const line = h("p", { class: "record-refresh-status", role: "status" });
  if (cardRefreshes.has(item.url)) {
    line.textContent = "Aggiornamento in corso…";
  } else {
    const last = cardRefreshMessages.get(item.url);
    if (last && last.generation === state.libraryModeGeneration
      && last.removed === (removedSourceRevision.get(item.url) || 0)) {
      line.textContent = last.message;
      if (last.kind) line.dataset.kind = last.kind;
    }
  }
  if (line.textContent) line.tabIndex = -1;
  return line;
}

// A series without a picture still gets a cover of its own: the initials of its first words (past a leading
// article) on one of a few tones, chosen by the title so that the same series always looks the same.
const COVER_ARTICLES = new Set(["il", "lo", "la", "i", "gli", "le", "l", "un", "uno", "una", "the", "a", "an"]);
const COVER_TONES = 6;

function coverMonogram(title) {
  const words = String(title ?? "").normalize("NFC").split(/[\s'’\-:·,.!?()\[\]]+/u)
    .filter((word) => /^\p{L}|^\p{N}/u.test(word));
  if (words.length === 0) return null;
  const rest = words.length > 1 && COVER_ARTICLES.has(words[0].toLocaleLowerCase("it")) ? words.slice(1) : words;
  // "dei", "of" and the like are passed over where the title capitalises its main words.
  const capitalised = rest.filter((word) => /^[\p{Lu}\p{Lt}\p{N}]/u.test(word));
  const significant = capitalised.length > 0 ? capitalised : rest;
  const letters = significant.slice(0, 2).map((word) => Array.from(word)[0].toLocaleUpperCase("it")).join("");
  let hash = 0;
  for (const unit of String(title)) hash = (hash * 31 + unit.codePointAt(0)) >>> 0;
  return { letters, tone: hash % COVER_TONES };
}

function card(item, position, exampleIndex) {
  const title = item.title ? String(item.title) : labelUrl(item.url);
  const example = state.mode === "example";
  const busy = cardRefreshes.has(item.url) || sourceRemovalActive(item.url);
  // A detail being opened from this card shows that the click took.
  const opening = !!callIfPresent(window.__kelDoDetailOpening, item.url);
  const record = h("article", { class: "record", "data-source-url": item.url,
    "aria-busy": busy || opening ? "true" : null });

  let cover;
  if (item.poster_data_url) {
    cover = h("img", { class: "cover", src: item.poster_data_url, alt: "" });
  } else {
    const extra = isExample(item.url) ? (exampleIndex % 2 === 0 ? " example-a" : " example-b") : "";
    const blank = extra ? null : coverMonogram(item.title);
    cover = blank
      ? h("span", { class: "cover cover-monogram", "aria-hidden": "true", "data-tone": String(blank.tone) },
        h("span", { class: "cover-letters", text: blank.letters }))
      : h("span", { class: `cover${extra}`, "aria-hidden": "true", text: "—" });
  }

  const language = languageInfo(item);
  const sub = item.status ? `Serie: ${item.status}` : `Dati: ${acquisitionLabel(item.acquisition)}`;
  const count = Number.isFinite(item.episode_count) ? ` · ${counted(item.episode_count, "episodio", "episodi")}` : "";
  const tooltip = language.evidence === "observed" ? "Lingua letta dalla fonte"
    : language.value === "unknown" ? "Lingua non riconosciuta"
      : "Miglior valore noto: non letto direttamente dalla fonte";
  const facts = h("span", { class: "record-facts" },
    h("span", { class: "record-sub", text: sub + count }),
    h("span", { class: `language-badge ${language.kind}`, "data-language-evidence": language.evidence,
      title: tooltip, text: `Lingua: ${language.value === "unknown" ? "da verificare" : language.label}` }));
  const entry = watchlistEntry(item.url);
  if (entry) facts.append(personalBadge(entry));
  facts.append(trackingLine(item));

  const open = h("button", { type: "button", class: "record-open", "aria-label": `Apri scheda: ${title}` },
    cover,
    h("span", { class: item.title ? "record-title" : "record-title unknown", id: `library-title-${position}`,
      text: title }),
    facts,
    h("span", { class: "record-open-label" }, "Apri episodi", h("span", { "aria-hidden": "true", text: " ↗" })),
    h("span", { class: "record-title-hint", "aria-hidden": "true", text: title }));
  record.append(open, refreshOutcome(item));

  const refreshing = cardRefreshes.has(item.url);
  const refresh = h("button", { type: "button", class: "ghost slim record-refresh", "aria-label": `Aggiorna ${title}`,
    title: refreshing ? `Aggiornamento in corso: ${title}` : `Aggiorna ${title}`, text: "Aggiorna",
    disabled: busy || example });
  const play = h("button", { type: "button", class: "button slim record-play", "aria-label": `Apri episodi: ${title}`,
    text: "Apri episodi" });
  record.append(h("div", { class: "record-actions" }, refresh, play));

  const menu = h("details", { class: "record-menu", hidden: example },
    h("summary", { "aria-label": `Azioni per ${title}`, title: `Azioni per ${title}`, text: "⋯" }),
    h("div", { class: "record-menu-items" },
      h("button", { type: "button", class: "record-refresh-menu", text: "Aggiorna fonte", disabled: busy || example }),
      h("button", { type: "button", class: "record-personalize", text: "Personalizza scheda" }),
      h("button", { type: "button", class: "record-verify", text: "Verifica i file" }),
      h("button", { type: "button", class: "record-remove", "aria-label": `Rimuovi ${title}`, title: `Rimuovi ${title}`,
        "data-tooltip": `Rimuovi ${title}`, text: "Rimuovi fonte…", disabled: busy })));
  record.append(menu, h("span", { class: "record-arrow", "aria-hidden": "true", text: "→" }));

  const act = (fn) => () => callIfPresent(fn, item.url, title, record);
  open.addEventListener("click", () => openCard(item.url, open));
  play.addEventListener("click", () => openCard(item.url, open));
  refresh.addEventListener("click", act(window.__kelDoRefreshCard));
  menu.querySelector(".record-refresh-menu").addEventListener("click", act(window.__kelDoRefreshCard));
  menu.querySelector(".record-personalize").addEventListener("click", act(window.__kelDoPersonalizeCard));
  menu.querySelector(".record-verify").addEventListener("click", act(window.__kelDoVerifyCard));
  const remove = menu.querySelector(".record-remove");
  remove.addEventListener("click", () => callIfPresent(window.__kelDoRemoveCard, item.url, title, remove));
  return record;
}

function openCard(url, openButton) {
  callIfPresent(window.__kelDoInvalidateWatchIntent);
  const cover = openButton.querySelector("img.cover");
  callIfPresent(window.__kelDoRememberCoverForDetail, url, cover);
  callIfPresent(window.__kelDoOpenDetail, url);
}

function group(kind, title, cards) {
  const heading = `library-group-${kind}`;
  return h("section", { class: `collection-group collection-${kind}`, "aria-labelledby": heading },
    h("div", { class: "collection-heading" },
      h("h2", { id: heading, text: title }),
      h("span", { class: "collection-count", text: `${cards.length} serie` })),
    h("div", { class: "collection-items" }, cards));
}

/* Filters */

function personalFilterButton(value, label, countText) {
  const button = h("button", { type: "button", class: "ghost slim personal-filter", "data-personal-filter": value,
    "aria-pressed": state.personalFilter === value ? "true" : "false",
    text: countText === null ? label : `${label} ${countText}` });
  button.addEventListener("click", () => {
    state.personalFilter = value;
    library();
    const fresh = $("personal-filters").querySelector(`[data-personal-filter="${value}"]`);
    if (fresh) fresh.focus();
  });
  return button;
}

function renderPersonalFilters() {
  const box = $("personal-filters");
  const wasOpen = !!(box.querySelector("#personal-filter-more") || {}).open;
  const counts = state.watchlist && state.watchlist.counts ? state.watchlist.counts : null;
  const countOf = (value) => (counts && Number.isFinite(counts[value]) ? String(counts[value]) : null);
  box.replaceChildren(h("legend", { text: "Filtra per stato personale" }),
    personalFilterButton("all", "Tutte", String(state.library.length)),
    ...ROW_FILTERS.map((value) => personalFilterButton(value, PERSONAL_STATES[value].filter, countOf(value))));
  const more = h("details", { id: "personal-filter-more", class: "personal-filter-more" },
    h("summary", { text: "Altri stati" }),
    ...MORE_FILTERS.map((value) => personalFilterButton(value, PERSONAL_STATES[value].filter, countOf(value))));
  more.open = wasOpen || MORE_FILTERS.includes(state.personalFilter);
  more.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !more.open) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    more.open = false;
    more.querySelector("summary").focus();
  });
  box.append(more);
}

function resetFilters() {
  state.query = "";
  state.filter = "all";
  state.languageFilter = "all";
  state.personalFilter = "all";
  $("search").value = "";
  $("status-filter").value = "all";
  library();
  $("search").focus();
}

/* Rendering */

function library() {
  const list = $("library-list");
  callIfPresent(window.__kelDoRenderMissingWatchSources);
  updateRefreshAllControl();

  const focused = document.activeElement;
  const resetHadFocus = state.view === "library" && !!focused && focused.classList
    && focused.classList.contains("library-reset-filters") && list.contains(focused);
  let focusedCard = null;
  if (state.view === "library" && focused && focused.closest) {
    const owner = focused.closest("[data-source-url]");
    if (owner && list.contains(owner)) {
      const kind = focused.closest(".record-menu") ? "menu" : focused.matches(".record-play") ? "play"
        : focused.matches(".record-refresh") ? "refresh" : focused.matches(".record-open") ? "open" : null;
      if (kind) focusedCard = { url: owner.dataset.sourceUrl, kind };
    }
  }

  const unlinked = state.scan && state.scan.result && Array.isArray(state.scan.result.series)
    ? state.scan.result.series.filter((series) => series.reconciliation !== "linked").length : 0;
  notice("library-local-summary", unlinked > 0
    ? `${counted(unlinked, "anime locale", "anime locali")} da collegare: apri Impostazioni per riconciliarli con una fonte salvata.` : "", "warn");

  const empty = state.library.length === 0;
  $("library-tools").hidden = empty;
  $("library-filter-panel").hidden = empty;
  $("language-filters").hidden = empty;
  $("personal-filters").hidden = empty;
  for (const button of document.querySelectorAll("[data-language-filter]")) {
    button.setAttribute("aria-pressed", button.dataset.languageFilter === state.languageFilter ? "true" : "false");
  }
  if (!empty) renderPersonalFilters();

  const shown = filtered();
  const languageWord = state.languageFilter === "ita" ? "ITA" : state.languageFilter === "sub ita" ? "SUB ITA"
    : "tutte le lingue";
  $("record-count").textContent = empty ? "" : `${shown.length} di ${counted(state.library.length, "scheda", "schede")} · ${languageWord}`;

  renderEmptyStage(empty);
  list.setAttribute("aria-busy", state.snapshotSettled || state.mode === "example" ? "false" : "true");
  list.className = "library-list";
  if (empty) {
    list.hidden = true;
    list.replaceChildren();
    return;
  }
  list.hidden = false;
  list.dataset.layout = libraryLayout;
  list.replaceChildren();

  if (shown.length === 0) {
    const box = h("div", { class: "notice warn library-no-match" },
      h("p", { text: "Nessuna scheda corrisponde alla ricerca o ai filtri scelti." }));
    const filtering = state.query.trim() !== "" || state.filter !== "all" || state.languageFilter !== "all"
      || state.personalFilter !== "all";
    if (filtering) {
      const reset = h("button", { type: "button", class: "ghost slim library-reset-filters", text: "Ripristina filtri" });
      reset.addEventListener("click", resetFilters);
      box.append(reset);
    }
    list.append(box);
    if (resetHadFocus && focusLost()) quietFocus(list.querySelector(".library-reset-filters"));
    return;
  }

  let exampleIndex = 0;
  const cards = shown.map((item, position) => {
    const built = card(item, position, exampleIndex);
    if (isExample(item.url)) exampleIndex += 1;
    return built;
  });
  if (libraryLayout === "grid") {
    const continuing = [];
    const other = [];
    shown.forEach((item, index) => {
      const entry = watchlistEntry(item.url);
      (entry && entry.state === "watching" ? continuing : other).push(cards[index]);
    });
    if (continuing.length) {
      list.classList.add("has-continuing");
      list.append(group("continuing", "In visione", continuing));
    }
    if (other.length) {
      list.classList.add("has-other");
      list.append(group("other", continuing.length ? "Altre serie" : "La collezione", other));
    }
  } else {
    list.append(...cards);
  }

  if (focusedCard && state.view === "library" && focusLost()) {
    const fresh = collectionCard(list, focusedCard.url);
    const selector = { menu: ".record-menu > summary", play: ".record-play", refresh: ".record-refresh",
      open: ".record-open" }[focusedCard.kind];
    const target = fresh && fresh.querySelector(selector);
    if (!(target && !target.disabled && quietFocus(target))) {
      quietFocus(fresh && fresh.querySelector(".record-open")) || quietFocus(collectionFallback("library"));
    }
  }
}

function renderEmptyStage(empty) {
  const stage = $("empty-stage");
  stage.hidden = !empty;
  const opening = !state.snapshotSettled && state.mode === "regular";
  stage.dataset.loading = opening ? "true" : "false";
  $("empty-title").textContent = opening ? "Apro la tua cineteca…" : "Inizia dalla prima fonte.";
  $("empty-eyebrow").hidden = opening;
  $("empty-text").hidden = opening;
  $("empty-actions").hidden = opening;
}

function updateRefreshAllControl() {
  const row = $("refresh-all-actions");
  row.hidden = !(state.mode === "regular" && state.library.length > 0);
  $("refresh-all-sources").disabled = state.refreshAllBusy;
  if (state.mode === "example") $("refresh-all-results").hidden = true;
}

/* Example catalogue */

async function example() {
  callIfPresent(window.__kelDoStopDownloadPoll);
  state.libraryModeGeneration += 1;
  const generation = state.libraryModeGeneration;
  state.mode = "example";
  state.query = "";
  state.filter = "all";
  $("search").value = "";
  $("status-filter").value = "all";
  try {
    const answer = await bridge.invoke("preview_example_snapshot");
    if (state.mode !== "example" || generation !== state.libraryModeGeneration) return;
    state.library = Array.isArray(answer && answer.items) ? answer.items : [];
    $("example-line").hidden = false;
    notice("library-notice", "");
    library();
  } catch {
    if (state.mode !== "example" || generation !== state.libraryModeGeneration) return;
    notice("library-notice", "L’esempio non è disponibile.", "error");
  }
}

function mine() {
  callIfPresent(window.__kelDoStopDownloadPoll);
  state.libraryModeGeneration += 1;
  state.mode = "regular";
  $("example-line").hidden = true;
  notice("library-notice", "");
  return load();
}

function bindLibrary() {
  $("search").addEventListener("input", () => {
    state.query = $("search").value;
    library();
  });
  $("status-filter").addEventListener("change", () => {
    state.filter = $("status-filter").value;
    library();
  });
  for (const button of document.querySelectorAll("[data-language-filter]")) {
    button.addEventListener("click", () => {
      const value = button.dataset.languageFilter;
      state.languageFilter = ["all", "ita", "sub ita"].includes(value) ? value : "all";
      library();
    });
  }
  const layout = (value) => () => {
    libraryLayout = value;
    $("library-view-grid").setAttribute("aria-pressed", value === "grid" ? "true" : "false");
    $("library-view-list").setAttribute("aria-pressed", value === "list" ? "true" : "false");
    library();
  };
  $("library-view-grid").addEventListener("click", layout("grid"));
  $("library-view-list").addEventListener("click", layout("list"));
  $("library-filter-reset").addEventListener("click", resetFilters);
  $("show-example").addEventListener("click", () => example());
  $("return-library").addEventListener("click", () => mine());
  $("refresh-all-sources").addEventListener("click", () => callIfPresent(window.__kelDoRefreshAllSources));
  const openAdd = () => callIfPresent(window.__kelDoOpenAdd);
  $("open-add").addEventListener("click", openAdd);
  $("empty-add").addEventListener("click", openAdd);
  $("open-activity").addEventListener("click", () => show("activity"));
}
