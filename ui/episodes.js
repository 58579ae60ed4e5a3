// The detail's episode sheet: blocks of 50 with their navigation and the exact-number jump, the selected episode,
// group marks one write at a time, each episode's manual mark, the viewing summary, the viewing tokens that keep
// a late viewing read from overwriting a newer one, playing through the system's default application, and the
// library's list of marks whose source is gone. Only one block of cards is ever built.
"use strict";

const EPISODE_PAGE_SIZE = 50;
let manualWatchRevision = 0;
const manualWatchPending = new Map();
const manualWatchLabels = { not_watched: "Non visto", watching: "In visione", watched: "Visto" };
const bulkSelections = new Map();
let bulkBusy = false;
let bulkDisclosureState = { visit: -1, open: false, toggled: false };
const viewingTickets = new Map();
const sourceViewingSequence = new Map();
const cardViewingUpdates = new Map();
let cardViewingEpoch = 0;
const cardSnapshotBarriers = new Map();

const DOWNLOAD_PHASES = {
  queued: ["In attesa", "config"], resolving: ["Risolvo", "resolving"], downloading: ["In trasferimento", "downloading"],
  completed: ["Scaricato", "present"], skipped_existing: ["Già presente", "present"],
  skipped_ambiguous: ["Ambiguo", "ambiguous"], skipped_unverifiable: ["Non verificabile", "unverifiable"],
  cancelled: ["Annullato", "config"], failed: ["Errore", "absent"], unsupported: ["Non supportato", "unverifiable"],
};

function normalizeEpisodeNumber(value) {
  let text = String(value ?? "").trim();
  text = text.replace(/^0+(?=\d)/, "");
  if (text.endsWith(".0")) text = text.slice(0, -2);
  return text;
}

function identityKey(entry) {
  return episodeIdentity(entry);
}

function markNumber(entry) {
  const mark = entry.manual_watch;
  if (mark && mark.episode_number !== null && mark.episode_number !== undefined) return String(mark.episode_number);
  return entry.episode_key !== null && entry.episode_key !== undefined ? String(entry.episode_key) : String(entry.number);
}

function manualKey(url, number) {
  return JSON.stringify([url, String(number)]);
}

function episodeContext(url, entries) {
  const blocks = Math.max(1, Math.ceil(entries.length / EPISODE_PAGE_SIZE));
  const context = state.episodeContexts.get(url) || { page: 0, selected: null };
  context.page = Math.min(Math.max(0, context.page | 0), blocks - 1);
  const block = entries.slice(context.page * EPISODE_PAGE_SIZE, (context.page + 1) * EPISODE_PAGE_SIZE);
  if (!block.some((entry) => identityKey(entry) === context.selected)) {
    context.selected = block.length ? identityKey(block[0]) : null;
  }
  state.episodeContexts.set(url, context);
  return { context, blocks, block };
}

function selectEntry(url, entries, identity) {
  const index = entries.findIndex((entry) => identityKey(entry) === identity);
  if (index < 0) return;
  state.episodeContexts.set(url, { page: Math.floor(index / EPISODE_PAGE_SIZE), selected: identity });
}

function selectBlock(url, entries, page) {
  const first = entries[page * EPISODE_PAGE_SIZE];
  if (first) state.episodeContexts.set(url, { page, selected: identityKey(first) });
}

function downloadRows() {
  const job = state.download;
  if (!job) return new Map();
  const rows = Array.isArray(job.episodes) && job.episodes.length ? job.episodes
    : job.summary && Array.isArray(job.summary.episodes) ? job.summary.episodes : [];
  const map = new Map();
  for (const row of rows) {
    const number = row.episode_number ?? row.episodeNumber;
    if (number !== null && number !== undefined) map.set(String(number).trim(), row);
  }
  return map;
}

function rowBytes(row, snake, camel) {
  const value = row[snake] !== undefined ? row[snake] : row[camel];
  return typeof value === "number" ? value : null;
}

/* Rendering the list */

function renderEpisodeNavigation() {
  const record = state.detail;
  const navigation = $("episode-navigation");
  const jump = $("episode-next-unwatched") || createNextUnwatchedButton();
  const form = jumpForm();
  if (!record || !Array.isArray(record.episodes) || record.episodes.length === 0) {
    navigation.hidden = true;
    jump.hidden = true;
    form.hidden = true;
    return;
  }
  if (form.hidden || form.dataset.url !== record.url) {
    form.hidden = false;
    form.dataset.url = record.url;
    $("episode-jump-status").textContent = "";
  }
  const url = record.url;
  const entries = record.episodes;
  const { context, blocks, block } = episodeContext(url, entries);
  const rootMissing = record.verification === "not_configured";
  const example = state.mode === "example";

  renderNextEpisodeJump();

  const labelCounts = new Map();
  for (const entry of entries) labelCounts.set(entry.number, (labelCounts.get(entry.number) || 0) + 1);
  const duplicate = (entry) => labelCounts.get(entry.number) > 1;

  renderBlockNavigation(navigation, url, entries, context, blocks);

  if (bulkDisclosureState.visit !== detailRequestRevision) {
    bulkDisclosureState = { visit: detailRequestRevision, open: false, toggled: false };
  } else {
    // A click on the summary changes the disclosure at once but reports it in a later task: a toolbar whose
    // state differs from the one it was built with was toggled, even when its toggle event has not come yet.
    const old = document.querySelector("#episodes .episode-bulk-tools");
    if (old && (bulkDisclosureState.toggled || old.open !== (old.dataset.builtOpen === "true"))) {
      bulkDisclosureState = { visit: detailRequestRevision, open: old.open, toggled: true };
    }
  }

  const list = $("episodes");
  const focused = document.activeElement;
  const bulkWord = focused && list.contains(focused) ? focused.dataset.bulkFocus || null : null;
  list.replaceChildren();

  const outcomes = downloadRows();
  // The ledger names an episode by its stored number ("7"), the list by its key ("07"): either one matches.
  const outcomeOf = (entry) => outcomes.get(identityKey(entry).trim())
    || outcomes.get(String(entry.number ?? "").trim())
    || (entry.manual_watch ? outcomes.get(String(entry.manual_watch.episode_number ?? "").trim()) : null) || null;
  const selected = block.find((entry) => identityKey(entry) === context.selected) || block[0];

  const chosen = bulkSelections.get(url) || new Set();
  const known = new Set(entries.map(identityKey));
  for (const identity of [...chosen]) if (!known.has(identity)) chosen.delete(identity);
  bulkSelections.set(url, chosen);

  list.append(bulkToolbar(url, block, chosen, example));

  const grid = h("div", { class: "episode-grid", role: "group", "aria-label": "Episodi del blocco corrente" });
  for (const entry of block) {
    grid.append(episodeCard(record, entry, entry === selected, duplicate(entry), outcomeOf(entry), rootMissing, chosen));
  }
  list.append(grid);
  if (selected) list.append(selectedSection(record, selected, duplicate(selected), outcomeOf(selected), rootMissing));

  if (bulkWord && focusLost()) quietFocus(list.querySelector(`[data-bulk-focus="${bulkWord}"]`));
}

// The jump follows the same reading as the detail's play button, and is redrawn whenever that one is.
function renderNextEpisodeJump() {
  const record = state.detail;
  const jump = $("episode-next-unwatched") || createNextUnwatchedButton();
  const target = record && Array.isArray(record.episodes) && record.episodes.length ? nextEpisodeEntry(record) : null;
  jump.hidden = !target;
  if (target) jump.textContent = `Vai all’episodio ${target.number} ↓`;
}

function createNextUnwatchedButton() {
  const button = h("button", { type: "button", id: "episode-next-unwatched", class: "ghost slim", hidden: true });
  button.addEventListener("click", () => {
    const record = state.detail;
    if (!record || state.view !== "detail" || !Array.isArray(record.episodes)) return;
    const next = nextEpisodeEntry(record);
    if (!next) return;
    selectEntry(record.url, record.episodes, identityKey(next));
    renderEpisodeNavigation();
    const target = [...document.querySelectorAll("#episodes .episode-card")]
      .find((node) => node.dataset.identity === identityKey(next));
    const select = target && target.querySelector(".episode-select");
    if (select) {
      select.scrollIntoView({ block: "center", behavior: "instant" });
      select.focus({ preventScroll: true });
    }
  });
  $("episode-sheet-actions").prepend(button);
  return button;
}

function blockLabel(block) {
  return `${block[0].number}–${block[block.length - 1].number}`;
}

function renderBlockNavigation(navigation, url, entries, context, blocks) {
  navigation.hidden = blocks <= 1;
  const focusedId = document.activeElement && navigation.contains(document.activeElement) ? document.activeElement.id : null;
  navigation.replaceChildren();
  if (blocks <= 1) return;
  const select = h("select", { id: "episode-block" });
  for (let index = 0; index < blocks; index += 1) {
    const block = entries.slice(index * EPISODE_PAGE_SIZE, (index + 1) * EPISODE_PAGE_SIZE);
    select.append(h("option", { value: String(index), selected: index === context.page,
      text: `${blockLabel(block)} · ${counted(block.length, "voce", "voci")}` }));
  }
  select.value = String(context.page);
  select.addEventListener("change", () => {
    selectBlock(url, entries, Number(select.value));
    renderEpisodeNavigation();
    quietFocus($("episode-block"));
  });
  const previous = h("button", { type: "button", id: "episode-previous", class: "ghost slim", text: "← Intervallo",
    disabled: context.page === 0 });
  const next = h("button", { type: "button", id: "episode-next", class: "ghost slim", text: "Intervallo →",
    disabled: context.page === blocks - 1 });
  const move = (delta, id) => () => {
    selectBlock(url, entries, context.page + delta);
    renderEpisodeNavigation();
    quietFocus($(id)) || quietFocus($("episode-block"));
  };
  previous.addEventListener("click", move(-1, "episode-previous"));
  next.addEventListener("click", move(1, "episode-next"));
  const current = entries.slice(context.page * EPISODE_PAGE_SIZE, (context.page + 1) * EPISODE_PAGE_SIZE);
  navigation.append(
    h("label", { for: "episode-block", text: "Intervallo da 50" }), select, previous, next,
    h("p", { id: "episode-navigation-copy", class: "status",
      text: `Intervallo ${blockLabel(current)}: ${counted(current.length, "voce enumerata", "voci enumerate")} · blocco ${context.page + 1} di ${blocks}.` }));
  if (focusedId) quietFocus($(focusedId));
}

// Built once beside the jump to the next unwatched episode; it works on whichever detail is shown.
function jumpForm() {
  const existing = document.querySelector(".episode-jump");
  if (existing) return existing;
  const input = h("input", { id: "episode-jump-input", type: "text", inputmode: "decimal", placeholder: "Anche 4.5",
    autocomplete: "off" });
  const submit = h("button", { type: "button", id: "episode-jump-submit", class: "ghost slim", text: "Vai" });
  const run = () => state.detail && jumpToEpisode(state.detail.url, input.value);
  submit.addEventListener("click", run);
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      run();
    }
  });
  const form = h("div", { class: "episode-jump" }, h("label", { for: "episode-jump-input", text: "Vai al numero esatto" }),
    input, submit, h("p", { id: "episode-jump-status", class: "status", role: "status", "aria-live": "polite" }));
  $("episode-sheet-actions").append(form);
  return form;
}

function jumpMessage(text) {
  const line = $("episode-navigation-copy");
  const status = $("episode-jump-status");
  if (line && !$("episode-navigation").hidden) line.textContent = text;
  if (status) status.textContent = text;
}

function jumpToEpisode(url, raw) {
  const record = state.detail;
  if (!record || record.url !== url || !Array.isArray(record.episodes)) return;
  const wanted = normalizeEpisodeNumber(raw);
  if (wanted === "") {
    jumpMessage("Inserisci un numero di episodio già enumerato dalla fonte.");
    return;
  }
  const input = String(raw).trim();
  const matches = record.episodes.filter((entry) => normalizeEpisodeNumber(entry.number) === wanted);
  if (matches.length > 1) {
    jumpMessage(`Più episodi corrispondono a “${input}”. Seleziona la voce desiderata nell’elenco, distinguendola dalla chiave fonte.`);
    return;
  }
  if (matches.length === 0) {
    jumpMessage(`Episodio ${input} non è enumerato da questa fonte: la selezione non cambia.`);
    return;
  }
  selectEntry(url, record.episodes, identityKey(matches[0]));
  renderEpisodeNavigation();
  jumpMessage(`Episodio ${matches[0].number} selezionato.`);
}

function bulkToolbar(url, block, chosen, example) {
  const tools = h("details", { class: "episode-bulk-tools" });
  tools.open = bulkDisclosureState.toggled ? bulkDisclosureState.open : chosen.size > 0;
  tools.dataset.builtOpen = String(tools.open);
  const summary = h("summary", { "data-bulk-focus": "summary", text: `Azioni selezione · ${counted(chosen.size, "selezionato", "selezionati")}` });
  tools.addEventListener("toggle", () => {
    // Building the toolbar open reports a toggle too; only a change from the built state is the user's.
    if (!tools.isConnected || (!bulkDisclosureState.toggled && tools.open === (tools.dataset.builtOpen === "true"))) return;
    bulkDisclosureState = { visit: detailRequestRevision, open: tools.open, toggled: true };
  });
  const disabled = bulkBusy || example || chosen.size === 0;
  const selectAll = h("button", { type: "button", class: "ghost slim", "data-bulk-focus": "select-all", text: "Seleziona tutti" });
  selectAll.addEventListener("click", () => {
    for (const entry of block) chosen.add(identityKey(entry));
    renderEpisodeNavigation();
  });
  const action = (word, text) => {
    const button = h("button", { type: "button", class: "ghost slim", "data-bulk-focus": word, text, disabled });
    button.addEventListener("click", () => runBulkAction(word));
    return button;
  };
  tools.append(summary, h("div", { class: "episode-bulk-actions" }, selectAll, action("watched", "Segna visti"),
    action("not_watched", "Segna non visti"), action("remove", "Togli la marcatura")),
  h("p", { class: "help", text: `${counted(chosen.size, "selezionato", "selezionati")} · Togli la marcatura elimina la scelta manuale, non la cronologia di visione.` }));
  return tools;
}

function fileChip(entry, outcome, rootMissing) {
  if (rootMissing) return h("span", { class: "chip config", text: "Da verificare" });
  const labels = { present: "In archivio", absent: "Non in archivio" };
  const known = outcome && DOWNLOAD_PHASES[outcome.phase];
  const kind = known ? known[1] : entry.local_state || "unverifiable";
  return h("span", { class: `chip ${kind}`, title: outcome && outcome.message ? outcome.message : null,
    text: labels[entry.local_state] || "Da verificare" });
}

function viewingChip(entry) {
  const word = entry.viewing_state;
  const label = { watched: "✓ Visto", not_watched: "⊘ Non visto", watching: "▷ In corso" }[word] || "− Da segnare";
  return h("span", { class: `chip viewing-${word || "unknown"}`, "data-viewing-chip": "true",
    title: word ? null : "Non hai ancora indicato se l’hai visto.", text: label });
}

function playButton(record, entry, duplicate) {
  // The program finds a file by the number the source stored ("1"), which the mark carries; the list's key is
  // its padded form ("01"), used only when there is no mark.
  const key = (entry.manual_watch ? entry.manual_watch.episode_number : null) ?? entry.episode_key ?? null;
  const button = h("button", { type: "button", class: "ghost slim episode-play", text: "Riproduci",
    "aria-label": duplicate ? `Riproduci episodio ${entry.number}: ${entry.title}, Chiave fonte: ${identityKey(entry)}` : null });
  button.addEventListener("click", () => playEpisode(entry.number, button, key));
  return button;
}

function canPlay(entry, rootMissing) {
  return state.mode === "regular" && entry.local_state === "present" && !rootMissing;
}

function progressLine(outcome) {
  if (!outcome || outcome.phase === "completed" || outcome.phase === "skipped_existing") return null;
  const received = rowBytes(outcome, "downloaded_bytes", "downloadedBytes") ?? 0;
  // A waiting or stopped episode keeps showing what its checkpoint holds; one that has nothing yet says nothing.
  if (outcome.phase !== "downloading" && received === 0) return null;
  const total = rowBytes(outcome, "total_bytes", "totalBytes");
  const text = total === null ? `${humanBytes(received)} ricevuti` : `${humanBytes(received)} di ${humanBytes(total)} ricevuti`;
  return h("span", { class: "episode-progress", text });
}

function episodeCard(record, entry, selected, duplicate, outcome, rootMissing, chosen) {
  const identity = identityKey(entry);
  const node = h("div", { class: "episode-card", "data-number": entry.number, "data-identity": identity,
    "data-selected": selected ? "true" : "false", "aria-describedby": rootMissing ? "detail-root-notice" : null });
  const check = h("input", { type: "checkbox", class: "episode-bulk-select",
    "aria-label": `Seleziona episodio ${entry.number} per azioni di gruppo` });
  check.checked = chosen.has(identity);
  check.addEventListener("change", () => {
    if (check.checked) chosen.add(identity);
    else chosen.delete(identity);
    renderEpisodeNavigation();
    const fresh = [...document.querySelectorAll("#episodes .episode-card")].find((card) => card.dataset.identity === identity);
    if (fresh) quietFocus(fresh.querySelector(".episode-bulk-select"));
  });
  const name = `Seleziona episodio ${entry.number}: ${entry.title}` + (duplicate ? ` · Chiave fonte: ${identity}` : "");
  const choose = h("button", { type: "button", class: "episode-select", "aria-current": selected ? "true" : null,
    "aria-label": name },
  h("span", { class: "episode-number", text: entry.number }),
  h("span", { class: "episode-title", text: entry.title }),
  duplicate ? h("span", { class: "episode-key", text: `Chiave fonte: ${identity}` }) : null,
  progressLine(outcome));
  choose.addEventListener("click", () => {
    selectEntry(record.url, record.episodes, identity);
    renderEpisodeNavigation();
    const fresh = [...document.querySelectorAll("#episodes .episode-card")].find((card) => card.dataset.identity === identity);
    if (fresh) quietFocus(fresh.querySelector(".episode-select"));
  });
  const meta = h("div", { class: "episode-card-meta" }, fileChip(entry, outcome, rootMissing), viewingChip(entry));
  if (canPlay(entry, rootMissing)) meta.append(playButton(record, entry, duplicate));
  node.append(check, choose, meta);
  return node;
}

function selectedSection(record, entry, duplicate, outcome, rootMissing) {
  const identity = identityKey(entry);
  const section = h("section", { class: "episode-selected", "aria-live": "polite", "data-identity": identity },
    h("p", { class: "eyebrow", text: "Episodio selezionato" }),
    h("h4", { text: `Episodio ${entry.number}` }),
    h("p", { class: "episode-selected-title", text: entry.title }),
    duplicate ? h("p", { class: "episode-key", text: `Chiave fonte: ${identity}` }) : null);
  const actions = h("div", { class: "episode-selected-actions" });
  if (rootMissing) {
    actions.append(h("p", { text: "Stato file non verificabile finché non scegli la cartella della libreria." }));
  } else {
    const known = outcome && DOWNLOAD_PHASES[outcome.phase];
    const labels = { present: "Presente", absent: "Assente", unverifiable: "Non verificabile", ambiguous: "Ambiguo",
      not_configured: "Cartella non scelta" };
    const kind = known ? known[1] : entry.local_state || "unverifiable";
    actions.append(h("span", { class: `chip ${kind}`, title: outcome && outcome.message ? outcome.message : null,
      text: known ? known[0] : labels[entry.local_state] || "Non verificabile" }));
  }
  if (canPlay(entry, rootMissing)) actions.append(playButton(record, entry, duplicate));
  actions.append(manualWatchControl(record, entry));
  section.append(actions);
  return section;
}

/* Manual marks */

function manualWatchControl(record, entry) {
  const mark = entry.manual_watch || { state: "not_watched", updated_at: null, episode_number: entry.number };
  const number = mark.episode_number ?? entry.number;
  const key = manualKey(record.url, number);
  const example = state.mode === "example";
  const pending = manualWatchPending.get(key);
  const select = h("select", { "aria-label": `Stato manuale episodio ${entry.number}` },
    h("option", { value: "", text: "Da segnare" }), h("option", { value: "not_watched", text: "Non visto" }),
    h("option", { value: "watching", text: "In visione" }), h("option", { value: "watched", text: "Visto" }));
  select.value = pending ? pending.value : mark.updated_at ? mark.state : "";
  const save = h("button", { type: "button", class: "ghost slim", text: "Salva stato" });
  const status = h("span", { class: "status manual-watch-status",
    text: example ? "Esempio: nessuna marcatura salvata" : pending ? "Salvataggio in corso…"
      : mark.updated_at ? "Scelta salvata" : "Nessuna scelta manuale salvata" });
  select.disabled = example || !!pending;
  save.disabled = example || !!pending;
  save.addEventListener("click", () => saveManualMark(record.url, number, select.value, save));
  return h("div", { class: "form-line manual-watch-control", "data-key": key },
    h("label", {}, "Registro manuale ", select), save, status);
}

function controlFor(key) {
  return [...document.querySelectorAll("#episodes .manual-watch-control")].find((node) => node.dataset.key === key) || null;
}

function registerManualWrite(key, url, value) {
  let finish;
  const done = new Promise((resolve) => (finish = resolve));
  const write = { url, value, done, finish };
  manualWatchPending.set(key, write);
  manualWatchRevision += 1;
  return write;
}

function endManualWrite(key, write) {
  if (manualWatchPending.get(key) === write) manualWatchPending.delete(key);
  manualWatchRevision += 1;
  write.finish();
}

async function saveManualMark(url, number, value, button) {
  const key = manualKey(url, number);
  if (button.disabled || value === "" || manualWatchPending.has(key)) return;
  const write = registerManualWrite(key, url, value);
  const control = controlFor(key);
  if (control) {
    for (const input of control.querySelectorAll("select, button")) input.disabled = true;
    control.querySelector(".manual-watch-status").textContent = "Salvataggio in corso…";
  }
  let stored = null;
  try {
    stored = await bridge.invoke("library_set_manual_watch_state", { sourceUrl: url, episodeNumber: number,
      watchState: value });
    if (detailShownFor(url) && state.mode === "regular") {
      state.detail.manual_watch_revision = null;
      for (const entry of state.detail.episodes || []) {
        if (entry.manual_watch && String(entry.manual_watch.episode_number) === String(number)) {
          entry.manual_watch = { ...entry.manual_watch, ...stored };
          entry.viewing_state = stored.state;
        }
      }
    }
  } catch {
    stored = null;
  } finally {
    endManualWrite(key, write);
  }
  if (detailShownFor(url) && state.mode === "regular") {
    const fresh = controlFor(key);
    if (fresh) {
      const select = fresh.querySelector("select");
      for (const input of fresh.querySelectorAll("select, button")) input.disabled = false;
      select.value = stored ? stored.state : value;
      fresh.querySelector(".manual-watch-status").textContent = stored ? "Scelta salvata"
        : "Non è stato possibile confermare il salvataggio.";
    }
  }
  if (!stored) return;
  if (detailShownFor(url)) {
    state.detail.viewing_summary = null;
    renderViewingSummary();
    refreshDetailViewing(url);
  }
  load();
  callIfPresent(window.__kelDoPlayer && window.__kelDoPlayer.refreshEpisodeViewing);
}

/* Group marks */

async function runBulkAction(word) {
  const record = state.detail;
  if (state.mode !== "regular" || !record || bulkBusy) return;
  const url = record.url;
  const chosen = bulkSelections.get(url) || new Set();
  if (chosen.size === 0) return;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const removed = removalCount(url);
  let shown = record;
  const current = () => state.view === "detail" && state.mode === "regular" && state.detail === shown
    && visit === detailRequestRevision && generation === state.libraryModeGeneration && removed === removalCount(url);
  const entries = (record.episodes || []).filter((entry) => chosen.has(identityKey(entry)));
  if (entries.length === 0) return;
  const revision = record.manual_watch_revision;
  const expected = entries.filter((entry) => entry.manual_watch && entry.manual_watch.updated_at)
    .map((entry) => ({ number: String(entry.manual_watch.episode_number), state: entry.manual_watch.state,
      date: entry.manual_watch.updated_at }));
  bulkBusy = true;
  renderEpisodeNavigation();
  let successes = 0;
  let failed = false;
  try {
    if (word === "remove") {
      if (expected.length === 0) {
        notice("detail-feedback", "Nessuna scelta manuale da rimuovere tra gli episodi selezionati.");
        return;
      }
      const snapshot = await bridge.invoke("library_manual_watch_snapshot", { sourceUrl: url });
      if (!current()) return;
      const marks = snapshot && Array.isArray(snapshot.marks) ? snapshot.marks : null;
      const unchanged = !!snapshot && typeof snapshot.revision === "string" && marks !== null
        && typeof revision === "string" && snapshot.revision === revision
        && expected.every((mark) => marks.some((row) => String(row.episode_number) === mark.number
          && row.state === mark.state && row.updated_at === mark.date));
      if (!unchanged) throw new Error("changed marks");
      const confirmed = await ask("Togliere la marcatura?",
        `Rimuovere ${counted(expected.length, "scelta manuale", "scelte manuali")}? La cronologia di visione resta conservata.`, "Togli marcatura");
      if (!confirmed || !current()) return;
      const key = JSON.stringify(["remove", url]);
      const write = registerManualWrite(key, url, "remove");
      try {
        await bridge.invoke("library_remove_manual_watch", { sourceUrl: url,
          episodeKeys: expected.map((mark) => mark.number), revision: snapshot.revision });
        successes = expected.length;
      } finally {
        endManualWrite(key, write);
      }
    } else {
      const value = word === "watched" ? "watched" : "not_watched";
      for (const entry of entries) {
        if (!current()) break;
        const number = markNumber(entry);
        const key = manualKey(url, number);
        if (manualWatchPending.has(key)) throw new Error("write in flight");
        const write = registerManualWrite(key, url, value);
        try {
          const stored = await bridge.invoke("library_set_manual_watch_state", { sourceUrl: url, episodeNumber: number,
            watchState: value });
          if (current()) {
            entry.manual_watch = { ...(entry.manual_watch || {}), ...stored };
            entry.viewing_state = stored.state;
          }
          successes += 1;
        } finally {
          endManualWrite(key, write);
        }
      }
    }
    if (current()) {
      const fresh = await batchDetailRead(url, current, false);
      if (fresh && current()) {
        applyDetailPreservingEpisodeState(fresh);
        shown = fresh;
        notice("detail-feedback", `${successes} ${successes === 1 ? "scelta aggiornata" : "scelte aggiornate"}.`);
        chosen.clear();
      }
    }
    load();
    callIfPresent(window.__kelDoPlayer && window.__kelDoPlayer.refreshEpisodeViewing);
  } catch {
    failed = true;
  } finally {
    if (failed && current()) {
      try {
        const fresh = await batchDetailRead(url, current, false);
        if (fresh && current()) {
          applyDetailPreservingEpisodeState(fresh);
          shown = fresh;
        }
      } catch {
        // The older record stays; the message below says what happened.
      }
      if (current()) {
        notice("detail-feedback", successes > 0 ? `${successes === 1 ? "Aggiornata" : "Aggiornate"} ${counted(successes, "scelta", "scelte")}; le altre non sono state confermate.`
          : "Le marcature sono cambiate o non sono disponibili: scheda riletta, verifica la selezione.", "error");
      }
      load();
    }
    bulkBusy = false;
    if (detailShownFor(url)) renderEpisodeNavigation();
  }
}

/* Viewing summary */

function renderViewingSummary() {
  const box = $("episode-viewing-summary");
  const record = state.detail;
  const unavailable = (text = "Riepilogo episodi non disponibile.") => box.replaceChildren(h("p", { text }));
  const summary = record && record.viewing_summary;
  if (!summary) return unavailable();
  if (summary.status === "empty") return unavailable("Nessun episodio nell’elenco disponibile.");
  if (summary.status === "ambiguous") return unavailable("Riepilogo non disponibile: chiavi episodio ambigue.");
  if (summary.status !== "available" || !Number.isInteger(summary.watched) || !Number.isInteger(summary.listed)) {
    return unavailable();
  }
  const entries = Array.isArray(record.episodes) ? record.episodes : [];
  let next;
  if (summary.first_key === null || summary.first_key === undefined) {
    next = "Tutti gli episodi elencati risultano visti.";
  } else {
    const entry = entries.find((row) => row.episode_key === summary.first_key);
    if (!entry) return unavailable();
    const viewing = { not_watched: "Non visto", watching: "In corso" }[entry.viewing_state] || "Da segnare";
    const file = { present: "File presente", absent: "File assente", unverifiable: "File non verificabile",
      ambiguous: "File ambiguo", not_configured: "Cartella non scelta" }[entry.local_state] || "Disponibilità non nota";
    next = `${viewing}: episodio ${entry.number} · ${file}.`;
  }
  const files = episodeFilesText(episodeFiles(record));
  const fill = h("span", { class: "summary-fill" });
  fill.style.width = `${summary.listed === 0 ? 0 : Math.min(100, (100 * summary.watched) / summary.listed)}%`;
  box.replaceChildren(
    h("p", {}, h("strong", { text: `Episodi visti / elencati: ${summary.watched} / ${summary.listed}.` })),
    h("div", { class: "summary-track", role: "progressbar", "aria-label": "Episodi visti", "aria-valuemin": "0",
      "aria-valuemax": String(summary.listed), "aria-valuenow": String(summary.watched) }, fill),
    h("p", { class: "summary-files", text: files }),
    h("p", { class: "summary-next", text: next }));
}

/* Viewing tokens */

function viewingToken(url, consumer) {
  const tickets = viewingTickets.get(url) || { detail: 0, player: 0 };
  tickets[consumer] = (tickets[consumer] || 0) + 1;
  viewingTickets.set(url, tickets);
  const sequence = (sourceViewingSequence.get(url) || 0) + 1;
  sourceViewingSequence.set(url, sequence);
  return { url, consumer, ticket: tickets[consumer], sequence, detailTicket: tickets.detail,
    manualRevision: manualWatchRevision, visit: detailRequestRevision, generation: state.libraryModeGeneration,
    record: detailShownFor(url) ? state.detail : null, removed: removalCount(url) };
}

function viewingTokenCurrent(token) {
  const tickets = viewingTickets.get(token.url);
  if (!tickets || tickets[token.consumer] !== token.ticket) return false;
  if (manualWatchRevision !== token.manualRevision) return false;
  if (manualWritesFor(token.url).length) return false;
  return !snapshotOutdates(token);
}

function snapshotOutdates(token) {
  const barrier = cardSnapshotBarriers.get(token.url);
  return !!barrier && barrier.generation === token.generation && barrier.removed === token.removed
    && barrier.sequence >= token.sequence;
}

function detailTokenCurrent(token) {
  const tickets = viewingTickets.get(token.url);
  return viewingTokenCurrent(token) && !!tickets && tickets.detail === token.detailTicket;
}

function newerCardUpdate(token) {
  const update = cardViewingUpdates.get(token.url);
  return !!update && update.generation === token.generation && update.removed === token.removed
    && update.sequence > token.sequence;
}

function applyCardViewing(token, snapshot) {
  if (!detailTokenCurrent(token) || state.mode !== "regular" || token.generation !== state.libraryModeGeneration
    || token.removed !== removalCount(token.url) || removalInFlight(token.url) || !snapshot) {
    return false;
  }
  if (token.consumer === "detail" && (state.detail !== token.record || detailRequestRevision !== token.visit)) return false;
  if (newerCardUpdate(token)) return false;
  const summary = snapshot.availability === "available" && Array.isArray(snapshot.episodes) && snapshot.viewing_summary
    ? snapshot.viewing_summary : null;
  for (const list of [state.library, state.personal]) {
    const item = list.find((row) => row.url === token.url);
    if (item) item.viewing_summary = summary;
  }
  cardViewingEpoch += 1;
  cardViewingUpdates.set(token.url, { summary, sequence: token.sequence, epoch: cardViewingEpoch,
    generation: token.generation, removed: token.removed });
  if (typeof library === "function") library();
  return true;
}

function detailStillFor(token) {
  return state.view === "detail" && state.mode === "regular" && state.detail === token.record && token.record !== null
    && detailRequestRevision === token.visit && state.libraryModeGeneration === token.generation
    && removalCount(token.url) === token.removed;
}

function applyDetailViewing(token, snapshot) {
  if (newerCardUpdate(token)) return;
  applyCardViewing(token, snapshot);
  if (!detailTokenCurrent(token) || !detailStillFor(token)) {
    // A library read sent after this one outdates it for the cards, but it carries no episode rows: the detail
    // still shown reads its own again instead of staying without a summary beside a card that has one.
    const tickets = viewingTickets.get(token.url);
    if (detailStillFor(token) && snapshotOutdates(token) && tickets && tickets.detail === token.detailTicket
      && manualWatchRevision === token.manualRevision && !manualWritesFor(token.url).length) {
      refreshDetailViewing(token.url);
    }
    return;
  }
  const record = state.detail;
  const entries = record.episodes || [];
  const rows = snapshot && Array.isArray(snapshot.episodes) ? snapshot.episodes : null;
  const fits = snapshot && snapshot.source_url === token.url && snapshot.availability === "available"
    && snapshot.viewing_summary && rows && rows.length === entries.length
    && rows.every((row, index) => row.episode_key === entries[index].episode_key);
  if (!fits) {
    record.viewing_summary = null;
    record.manual_watch_revision = null;
  } else {
    rows.forEach((row, index) => { entries[index].viewing_state = row.viewing_state ?? null; });
    const marksFit = typeof snapshot.manual_watch_revision === "string" && rows.every((row, index) => {
      const mine = entries[index].manual_watch;
      return !row.manual_watch || !mine || String(row.manual_watch.episode_number) === String(mine.episode_number);
    });
    if (marksFit) {
      rows.forEach((row, index) => { if (row.manual_watch) entries[index].manual_watch = row.manual_watch; });
      record.manual_watch_revision = snapshot.manual_watch_revision;
    } else {
      record.manual_watch_revision = null;
    }
    record.viewing_summary = snapshot.viewing_summary;
  }
  renderViewingSummary();
  renderDetailPrimary();
  renderNextEpisodeJump();
  for (const card of document.querySelectorAll("#episodes .episode-card")) {
    const entry = entries.find((row) => identityKey(row) === card.dataset.identity);
    const chipNode = card.querySelector("[data-viewing-chip]");
    if (entry && chipNode) chipNode.replaceWith(viewingChip(entry));
  }
}

async function refreshDetailViewing(url) {
  const token = viewingToken(url, "detail");
  try {
    const snapshot = await bridge.invoke("library_episode_viewing", { url });
    applyDetailViewing(token, snapshot);
  } catch {
    viewingFailure(token);
  }
}

function viewingFailure(token) {
  if (newerCardUpdate(token)) return;
  if (!detailTokenCurrent(token) || !detailStillFor(token)) return;
  state.detail.viewing_summary = null;
  state.detail.manual_watch_revision = null;
  for (const list of [state.library, state.personal]) {
    const item = list.find((row) => row.url === token.url);
    if (item) item.viewing_summary = null;
  }
  renderViewingSummary();
  renderDetailPrimary();
  renderNextEpisodeJump();
}

// The library snapshot notes the viewing sequences before its read and sets each source's barrier after it.
function snapshotViewingNote() {
  return { epoch: cardViewingEpoch, sequences: new Map(sourceViewingSequence) };
}

function applySnapshotViewing(items, note, generation) {
  const noted = note || { epoch: 0, sequences: new Map() };
  for (const item of items) {
    if (removalInFlight(item.url)) continue;
    const removed = removalCount(item.url);
    const seen = noted.sequences.get(item.url) || 0;
    const old = cardSnapshotBarriers.get(item.url);
    const sequence = old && old.generation === generation && old.removed === removed ? Math.max(old.sequence, seen) : seen;
    cardSnapshotBarriers.set(item.url, { generation, removed, sequence });
    const update = cardViewingUpdates.get(item.url);
    if (update && update.epoch > noted.epoch && update.sequence > sequence && update.generation === generation
      && update.removed === removed) {
      item.viewing_summary = update.summary;
    }
  }
}

/* Playing through the system's default application */

async function playEpisode(number, button, key = null) {
  const record = state.detail;
  const visit = detailRequestRevision;
  const generation = state.libraryModeGeneration;
  const url = record && record.url;
  const current = () => !!url && detailShownFor(url) && visit === detailRequestRevision
    && generation === state.libraryModeGeneration;
  if (!record || removalInFlight(url)) {
    if (current()) notice("detail-feedback", "La fonte è in rimozione: attendi la fine dell’operazione.", "error");
    return;
  }
  if (button) button.disabled = true;
  try {
    const args = key !== null && key !== undefined ? { url, episodeKey: String(key) } : { url, episodeNumber: String(number) };
    const reply = await bridge.invoke("library_play_episode", args);
    if (current()) notice("detail-feedback", (reply && reply.message) || "Apertura inviata al player predefinito.");
  } catch (error) {
    if (current()) {
      notice("detail-feedback", typeof error === "string" && error ? error
        : "Il file non è più disponibile o non esiste un’app associata.", "error");
    }
  } finally {
    if (button) button.disabled = false;
  }
}

/* The library's marks without a source */

function renderMissingWatchSources() {
  const box = $("manual-watch-missing-sources");
  const rows = state.mode === "example" ? [] : state.manualWatchMissing || [];
  box.hidden = rows.length === 0;
  if (rows.length === 0) {
    box.replaceChildren();
    return;
  }
  const wasOpen = !!(box.querySelector("details") || {}).open;
  const disclosure = h("details", {}, h("summary", { text: "Registro manuale: fonti non più presenti" }),
    h("ul", { class: "missing-sources" }, rows.map((row) => h("li", { class: "wrap-anywhere",
      text: `${row.source_url} — Episodio ${row.episode_number} — ${manualWatchLabels[row.state] || "Non visto"} — Fonte non presente` }))));
  disclosure.open = wasOpen;
  box.replaceChildren(disclosure);
}

window.__kelDoViewingToken = viewingToken;
window.__kelDoViewingTokenCurrent = viewingTokenCurrent;
window.__kelDoApplyDetailViewing = applyDetailViewing;
window.__kelDoViewingFailure = viewingFailure;
window.__kelDoViewingNote = snapshotViewingNote;
window.__kelDoApplySnapshotViewing = applySnapshotViewing;
window.__kelDoRenderEpisodeNavigation = renderEpisodeNavigation;
window.__kelDoRenderViewingSummary = renderViewingSummary;
window.__kelDoRenderMissingWatchSources = renderMissingWatchSources;
