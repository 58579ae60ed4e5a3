// The settings view: the library folder, the viewing preferences, the start with the session, the download
// limits and the free-space reserve, and the library scan with the linking of scanned folders. Every field is
// read from the program each time the view is shown, so unsaved edits never outlive the view.
"use strict";

const SCAN_POLL_MS = 450;
const MIB = 1048576;
const RESERVE_MIN_MIB = 512;
const RESERVE_MAX_MIB = 102400;
const DEFAULT_LIMITS = { max_parallel_episodes: 3, max_connections_per_file: 4, max_connections_per_host: 8,
  max_total_connections: 12 };
const SETTINGS_TABS = [
  ["appearance", "Aspetto"], ["library", "Libreria"], ["viewing", "Visione e privacy"], ["download", "Download"],
  ["system", "Sistema"],
];

let savedTitlePreference = "current";
let autostartRevision = 0;
let autostartPending = false;
let autostartRefreshDeferred = false;
let settingsLoadRevision = 0;

function settingsStatus(id, text, kind = "") {
  const element = $(id);
  if (!element) return;
  element.textContent = String(text ?? "");
  element.className = kind ? `status ${kind}` : "status";
}

function checkbox(id, label, help = null) {
  return h("div", { class: "check-field" },
    h("label", { class: "check" }, h("input", { type: "checkbox", id }), " ", label),
    help ? h("p", { class: "help" , text: help }) : null);
}

function numberField(id, label, min, max, extra = {}) {
  return h("div", { class: "field" },
    h("label", { for: id, text: label }),
    h("input", { type: "number", id, min, max, step: 1, required: extra.required !== false, ...extra.attrs }));
}

function disclosure(summary, ...content) {
  return h("details", { class: "settings-disclosure", open: true }, h("summary", { text: summary }), ...content);
}

function buildSettingsView() {
  const view = $("settings-view");
  if (!view || $("settings-form")) return;

  const themeGroup = h("div", { class: "field" },
    h("div", { class: "theme-switch", role: "group", "aria-label": "Tema interfaccia" },
      h("button", { type: "button", "data-theme-choice": "dark", "aria-pressed": "true", text: "Scuro" }),
      h("button", { type: "button", "data-theme-choice": "light", "aria-pressed": "false", text: "Chiaro" })),
    h("p", { class: "help", text: "La scelta resta salvata su questo dispositivo." }));
  const titleField = h("div", { class: "field" },
    h("label", { for: "title-preference", text: "Titolo mostrato" }),
    h("select", { id: "title-preference" },
      h("option", { value: "current", text: "Titolo attuale (predefinito)" }),
      h("option", { value: "source", text: "Titolo della fonte" }),
      h("option", { value: "romaji", text: "Giapponese traslitterato (romaji)" }),
      h("option", { value: "native", text: "Giapponese originale" })),
    h("p", { class: "help", text: "I titoli personalizzati hanno sempre la precedenza. Se la variante scelta non è "
      + "disponibile, resta il titolo attuale. Le varianti giapponesi possono non essere disponibili per tutte le "
      + "serie. Romaji usa lettere latine; originale usa la scrittura giapponese. La scelta non cambia i nomi dei "
      + "file." }));

  const libraryField = h("div", { class: "field" },
    h("label", { for: "library-path", text: "Cartella della libreria" }),
    h("div", { class: "path-entry" },
      h("input", { type: "text", id: "library-path", autocomplete: "off", spellcheck: "false" }),
      h("button", { type: "button", id: "choose-library-path", class: "ghost", text: "Scegli cartella…" })),
    h("p", { id: "suggested-path", class: "help" }));
  const scanLine = h("div", { class: "settings-actions" },
    h("button", { type: "button", id: "scan-library", class: "ghost", text: "Scansiona libreria" }),
    h("button", { type: "button", id: "cancel-scan", class: "ghost", hidden: true, text: "Annulla scansione" }));

  const viewing = disclosure("Preferenze di visione e metadati",
    h("p", { class: "help", text: "MyAnimeList completa i dati pubblici quando aggiungi o aggiorni una fonte che "
      + "espone il suo riferimento. AniList resta una scelta facoltativa su richiesta." }),
    checkbox("pref-intro", "Salta automaticamente un’intro già verificata"),
    checkbox("pref-next", "Passa automaticamente all’episodio successivo",
      "Alla fine passa al prossimo episodio nell’elenco solo se il file è presente. Non salta gli episodi mancanti."),
    checkbox("pref-mal-default", "Aggiorna MyAnimeList quando aggiungo o aggiorno una fonte"),
    checkbox("pref-metadata",
      "Consenti ricerche AniList, sinossi Wikimedia e recupero automatico degli intervalli AniSkip"),
    h("p", { class: "help", text: "Per cercare la sinossi, i servizi Wikimedia ricevono l’ID pubblico dell’anime e "
      + "l’indirizzo IP del dispositivo." }));

  const download = disclosure("Parallelismo download",
    h("p", { class: "help", text: "Limita episodi e richieste HTTP simultanee: un limite globale più basso prevale. "
      + "Valori prudenti evitano di promettere una velocità fissa." }),
    numberField("parallel-episodes", "Episodi simultanei (1–8)", 1, 8),
    numberField("connections-per-file", "Connessioni per file (1–16)", 1, 16),
    numberField("connections-per-host", "Connessioni per host (1–16)", 1, 16),
    numberField("total-connections", "Connessioni totali (1–12)", 1, 24),
    h("div", { class: "field" },
      h("label", { for: "download-reserve-mib", text: "Spazio libero da riservare (MiB, 512–102400)" }),
      h("div", { class: "path-entry" },
        h("input", { type: "number", id: "download-reserve-mib", min: RESERVE_MIN_MIB, max: RESERVE_MAX_MIB, step: 1,
          value: 2048 }),
        h("button", { type: "button", id: "download-reserve-save", class: "ghost", text: "Salva riserva" })),
      h("p", { id: "download-reserve-status", class: "status", role: "status" }),
      h("p", { class: "help", text: "La riserva è prudenziale e non può impedire che altre applicazioni consumino "
        + "spazio. Si modifica solo quando i trasferimenti sono fermi." })),
    h("p", { class: "help", text: "I limiti di parallelismo si applicano al prossimo avvio dell’app; il limite "
      + "globale è al massimo 12 connessioni." }));

  const notifications = checkbox("pref-download-notifications", "Avvisa quando un episodio è pronto",
    "Le notifiche dipendono anche dalle impostazioni del desktop.");
  const autostart = h("section", { class: "settings-autostart", "aria-labelledby": "autostart-title" },
    h("h4", { id: "autostart-title", text: "Avvio all’accesso" }),
    h("label", { class: "check" }, h("input", { type: "checkbox", id: "pref-windows-autostart", disabled: true }), " ",
      "Avvia Kel-Do all’accesso"),
    h("p", { class: "help", text: "Al login Kel-Do resta nel tray, senza avviare la riproduzione. Esci non cambia "
      + "questa scelta." }),
    h("div", { class: "settings-actions" },
      h("button", { type: "button", id: "autostart-apply", class: "ghost", disabled: true, text: "Applica avvio" }),
      h("button", { type: "button", id: "autostart-refresh", class: "ghost", text: "Aggiorna stato" })),
    h("p", { id: "autostart-status", class: "status", role: "status", text: "Stato non verificato." }));
  const development = disclosure("Sviluppo locale e diagnostica",
    typeof buildFixturePanel === "function" ? buildFixturePanel() : null,
    h("details", { class: "settings-disclosure" }, h("summary", { text: "Assistenza e diagnostica" }),
      h("p", { class: "help", text: "Se un’operazione non riesce, i dettagli restano disponibili localmente per "
        + "l’assistenza." })));

  const panels = {
    appearance: [themeGroup, titleField],
    library: [h("p", { class: "help", text: "Usa una cartella già scelta per verificare i file attesi." }),
      libraryField, scanLine],
    viewing: [viewing],
    download: [download],
    system: [notifications, autostart, development],
  };
  const tablist = h("div", { class: "settings-tabs", role: "tablist", "aria-label": "Categorie impostazioni" });
  const form = h("form", { id: "settings-form", class: "settings-form", novalidate: false }, tablist);
  for (const [key, label] of SETTINGS_TABS) {
    tablist.append(h("button", { type: "button", role: "tab", id: `settings-tab-${key}`, "data-settings-tab": key,
      "aria-controls": `settings-panel-${key}`, "aria-selected": "false", tabindex: -1, text: label }));
    form.append(h("div", { role: "tabpanel", id: `settings-panel-${key}`, class: "settings-panel",
      "aria-labelledby": `settings-tab-${key}`, hidden: true }, h("h3", { text: label }), ...panels[key]));
  }
  form.append(h("div", { class: "settings-actions" },
    h("button", { type: "submit", id: "save-settings", class: "button", text: "Salva preferenze" }),
    h("button", { type: "button", id: "discard-settings", class: "button ghost", text: "Annulla modifiche" })),
  h("p", { id: "settings-status", class: "status", role: "status" }));

  view.append(h("div", { class: "settings-card" },
    h("p", { class: "eyebrow", text: "Libreria" }),
    h("h2", { text: "Preferenze e percorso" }),
    form),
  h("section", { id: "scan-results", class: "scan-results", "aria-live": "polite", hidden: true }));

  callIfPresent(typeof drawFixture === "function" ? drawFixture : null);
  wireSettings(form, tablist);
  selectSettingsTab("appearance", false);
}

/* Tabs */

function selectSettingsTab(key, focus = true) {
  if (!SETTINGS_TABS.some(([name]) => name === key)) return false;
  for (const [name] of SETTINGS_TABS) {
    const tab = $(`settings-tab-${name}`);
    const selected = name === key;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.tabIndex = selected ? 0 : -1;
    $(`settings-panel-${name}`).hidden = !selected;
    if (selected && focus) tab.focus();
    // In a narrow window the row scrolls sideways: the chosen tab is brought into it.
    if (selected) tab.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
  return true;
}

function onSettingsTabKey(event) {
  const keys = SETTINGS_TABS.map(([name]) => name);
  const current = keys.indexOf(event.target.dataset?.settingsTab);
  if (current < 0) return;
  let next = null;
  if (event.key === "ArrowLeft") next = (current + keys.length - 1) % keys.length;
  else if (event.key === "ArrowRight") next = (current + 1) % keys.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = keys.length - 1;
  if (next === null) return;
  event.preventDefault();
  selectSettingsTab(keys[next]);
}

/* Loading */

function fillLimits(settings) {
  const limits = settings ?? DEFAULT_LIMITS;
  // A stored total above what the label advertises is shown as it stands: the next save keeps it.
  $("parallel-episodes").value = limits.max_parallel_episodes;
  $("connections-per-file").value = limits.max_connections_per_file;
  $("connections-per-host").value = limits.max_connections_per_host;
  $("total-connections").value = limits.max_total_connections;
}

function fillPreferences(settings) {
  $("library-path").value = settings.saved_library_path ?? "";
  savedTitlePreference = settings.title_preference || "current";
  $("title-preference").value = savedTitlePreference;
  $("suggested-path").textContent = `Suggerimento: ${settings.suggested_library_path ?? ""}`;
  $("pref-download-notifications").checked = settings.download_notifications_enabled !== false;
  const preferences = settings.preferences ?? {};
  $("pref-intro").checked = preferences.automatic_intro_skip === true;
  $("pref-next").checked = preferences.automatic_next_episode === true;
  $("pref-metadata").checked = preferences.external_metadata_lookup === true;
  $("pref-mal-default").checked = settings.myanimelist_default_enabled !== false;
}

async function loadSettings() {
  buildSettingsView();
  const ticket = ++settingsLoadRevision;
  settingsStatus("settings-status", "");
  readAutostart();
  let settings;
  try {
    settings = await bridge.invoke("library_settings");
    if (ticket !== settingsLoadRevision) return;
    fillPreferences(settings);
    fillLimits(settings.download_settings);
  } catch {
    if (ticket === settingsLoadRevision) settingsStatus("settings-status", "Impostazioni non disponibili.", "error");
    return;
  }
  readReserve();
  await pollScan();
}

/* Saving */

function numberValue(id) {
  return Number($(id).value);
}

async function saveSettings(event) {
  event.preventDefault();
  const button = $("save-settings");
  button.disabled = true;
  settingsStatus("settings-status", "Salvo preferenze…");
  const input = {
    libraryPath: $("library-path").value,
    downloadNotificationsEnabled: $("pref-download-notifications").checked,
    preferences: {
      automatic_intro_skip: $("pref-intro").checked,
      automatic_next_episode: $("pref-next").checked,
      external_metadata_lookup: $("pref-metadata").checked,
    },
    myanimelistDefaultEnabled: $("pref-mal-default").checked,
    titlePreference: $("title-preference").value,
    downloadSettings: {
      max_parallel_episodes: numberValue("parallel-episodes"),
      max_connections_per_file: numberValue("connections-per-file"),
      max_connections_per_host: numberValue("connections-per-host"),
      max_total_connections: numberValue("total-connections"),
    },
  };
  try {
    const saved = await bridge.invoke("library_save_settings", { input });
    $("library-path").value = saved.saved_library_path ?? "";
    $("pref-mal-default").checked = saved.myanimelist_default_enabled !== false;
    savedTitlePreference = saved.title_preference || "current";
    $("title-preference").value = savedTitlePreference;
    settingsStatus("settings-status", "Preferenze salvate.", "ok");
    // A new preference may make every series' variants worth asking for again.
    callIfPresent(window.__kelDoForgetTitleVariantAttempts, { emptyQueue: true });
    callIfPresent(window.__kelDoRefreshTitlePresentation);
    pollScan();
  } catch {
    $("title-preference").value = savedTitlePreference;
    settingsStatus("settings-status", "Salvataggio non riuscito. Controlla i limiti e il percorso assoluto oppure "
      + "consulta l’assistenza.", "error");
  } finally {
    button.disabled = false;
  }
}

async function chooseFolder() {
  const button = $("choose-library-path");
  button.disabled = true;
  try {
    const chosen = await bridge.invoke("library_choose_directory");
    if (typeof chosen === "string" && chosen !== "") {
      $("library-path").value = chosen;
      settingsStatus("settings-status", "Cartella selezionata: salva preferenze per usarla.");
    }
  } catch {
    settingsStatus("settings-status", "Selezione cartella non disponibile.", "error");
  } finally {
    button.disabled = false;
  }
}

/* Reserve */

async function readReserve() {
  try {
    const answer = await bridge.invoke("library_download_reserve", { bytes: null });
    const bytes = Number(answer);
    if (!/^[0-9]+$/.test(String(answer ?? "").trim()) || !Number.isSafeInteger(bytes)
      || bytes < RESERVE_MIN_MIB * MIB || bytes > RESERVE_MAX_MIB * MIB) {
      throw new Error("reserve out of range");
    }
    $("download-reserve-mib").value = String(bytes / MIB);
    settingsStatus("download-reserve-status", "");
  } catch {
    settingsStatus("download-reserve-status", "Riserva download non disponibile.", "error");
  }
}

async function saveReserve() {
  const text = $("download-reserve-mib").value.trim();
  const mib = Number(text);
  if (text === "" || !Number.isInteger(mib) || mib < RESERVE_MIN_MIB || mib > RESERVE_MAX_MIB) {
    settingsStatus("download-reserve-status", "Inserisci un valore tra 512 e 102400 MiB.", "error");
    return;
  }
  const button = $("download-reserve-save");
  button.disabled = true;
  try {
    await bridge.invoke("library_download_reserve", { bytes: String(mib * MIB) });
    settingsStatus("download-reserve-status", "Riserva salvata.", "ok");
  } catch (error) {
    const reason = String(error ?? "").trim();
    settingsStatus("download-reserve-status", reason || "Riserva non salvata.", "error");
  } finally {
    button.disabled = false;
  }
}

/* Start with the session */

const AUTOSTART_TEXTS = {
  on: ["Attivo per questo utente.", ""],
  off: ["Disattivato per questo utente.", ""],
  unsupported: ["Voce propria troppo lunga per l’avvio all’accesso. Deseleziona e applica per rimuoverla.", "error"],
  foreign: ["Voce di avvio diversa da questa installazione. Controlla le impostazioni del desktop, poi aggiorna lo "
    + "stato.", "error"],
};

function showAutostart(status) {
  const usable = status === "on" || status === "off" || status === "unsupported";
  const box = $("pref-windows-autostart");
  box.disabled = !usable;
  $("autostart-apply").disabled = !usable;
  if (usable) box.checked = status !== "off";
  const [text, kind] = AUTOSTART_TEXTS[status] ?? ["Stato avvio non disponibile. Aggiorna lo stato per riprovare.",
    "error"];
  settingsStatus("autostart-status", text, kind);
}

async function readAutostart() {
  if (autostartPending) {
    autostartRefreshDeferred = true;
    return;
  }
  const revision = ++autostartRevision;
  let status;
  try {
    status = await bridge.invoke("windows_autostart_status");
  } catch {
    status = "unknown";
  }
  if (revision === autostartRevision) showAutostart(status);
}

async function applyAutostart() {
  if (autostartPending) return;
  const revision = ++autostartRevision;
  const enabled = $("pref-windows-autostart").checked;
  autostartPending = true;
  $("pref-windows-autostart").disabled = true;
  $("autostart-apply").disabled = true;
  $("autostart-refresh").disabled = true;
  let failed = false;
  let reason = "";
  try {
    const status = await bridge.invoke("windows_autostart_set", { enabled });
    if (revision === autostartRevision) showAutostart(status);
  } catch (error) {
    failed = true;
    reason = String(error ?? "").trim();
    if (revision === autostartRevision) showAutostart("unknown");
  }
  autostartPending = false;
  $("autostart-refresh").disabled = false;
  if (failed || autostartRefreshDeferred) {
    autostartRefreshDeferred = false;
    await readAutostart();
  }
  // The refusal says why (an entry changed by hand, a command too long): the user reads it beside the state.
  if (failed) {
    const line = $("autostart-status");
    const why = reason ? (/[.!?]$/.test(reason) ? reason : `${reason}.`) : "Impossibile confermare la modifica.";
    line.textContent = `${line.textContent} ${why}`;
  }
}

/* Scan */

function stopScanPoll() {
  if (state.scanPoll !== null) clearTimeout(state.scanPoll);
  state.scanPoll = null;
}

let scanPollGeneration = 0;

// One poll at a time: a newer poll makes the answers of an older one's requests harmless.
async function pollScan() {
  stopScanPoll();
  const generation = ++scanPollGeneration;
  const ask = async () => {
    state.scanPoll = null;
    try {
      const status = await bridge.invoke("library_scan_status");
      if (generation !== scanPollGeneration) return;
      if (status) {
        state.scan = status;
        drawScan();
        if (!status.running && state.view === "detail" && state.detail) {
          callIfPresent(typeof verifyLocal === "function" ? verifyLocal : null);
        }
      }
    } catch {
      // A missed answer is followed by the next one.
    }
    if (generation === scanPollGeneration && state.scan && state.scan.running) {
      state.scanPoll = setTimeout(ask, SCAN_POLL_MS);
    }
  };
  await ask();
}

async function startScan() {
  const button = $("scan-library");
  button.disabled = true;
  try {
    state.scan = await bridge.invoke("library_scan_start");
    drawScan();
    pollScan();
  } catch {
    settingsStatus("settings-status", "Scansione non disponibile. Scegli una cartella e consulta l’assistenza.",
      "error");
  } finally {
    button.disabled = false;
  }
}

async function cancelScan() {
  try {
    state.scan = (await bridge.invoke("library_scan_cancel")) ?? null;
    drawScan();
  } catch {
    settingsStatus("settings-status", "Annullamento scansione non disponibile.", "error");
  }
}

function sourceLabel(item) {
  return item.title ? String(item.title) : labelUrl(item.url);
}

function savedSources() {
  if (state.mode !== "regular") return [];
  const collator = new Intl.Collator("it");
  return (state.library ?? []).filter((item) => item && item.url && !isExample(item.url))
    .slice().sort((a, b) => collator.compare(sourceLabel(a), sourceLabel(b)));
}

const RECONCILIATION_TEXT = { linked: "collegata alla fonte", ambiguous: "ambigua: scegli la fonte" };

function scanRow(entry, running, sources) {
  const facts = [entry.observed_status, entry.observed_language,
    entry.file_count === null || entry.file_count === undefined ? "" : counted(entry.file_count, "file osservato", "file osservati")]
    .filter((part) => part !== null && part !== undefined && String(part) !== "");
  const row = h("div", { class: "scan-row" },
    h("div", { class: "scan-row-copy" },
      h("strong", { text: entry.folder_name ?? "" }),
      h("small", { text: facts.length ? facts.join(" · ") : "Dati osservati nella cartella" })),
    h("span", { class: `chip ${entry.reconciliation ?? ""}`,
      text: RECONCILIATION_TEXT[entry.reconciliation] ?? "anime locale da collegare" }));
  if (running || entry.reconciliation === "linked" || !sources.length) return row;
  const candidates = Array.isArray(entry.candidate_source_urls) ? entry.candidate_source_urls : [];
  const preselected = candidates.length === 1 && sources.some((item) => item.url === candidates[0]) ? candidates[0]
    : "";
  const choice = h("select", { "aria-label": `Collega ${entry.folder_name ?? ""} a una fonte salvata` },
    h("option", { value: "", text: "Scegli una fonte" }),
    sources.map((item) => h("option", { value: item.url, selected: item.url === preselected, text: sourceLabel(item) })));
  if (preselected) choice.value = preselected;
  const button = h("button", { type: "button", class: "ghost slim", text: "Collega fonte" });
  button.addEventListener("click", () => linkFolder(entry, choice, button));
  row.append(h("div", { class: "scan-row-link" }, choice, button));
  return row;
}

function drawScan() {
  const section = $("scan-results");
  const cancel = $("cancel-scan");
  const scan = state.scan;
  section.replaceChildren();
  if (!scan) {
    section.hidden = true;
    cancel.hidden = true;
    return;
  }
  section.hidden = false;
  cancel.hidden = !scan.running;
  cancel.disabled = !scan.running;
  section.append(h("h3", { text: scan.running ? "Scansione libreria in corso" : "Esito scansione" }),
    h("p", { text: scan.message || "Scansione in corso." }));
  const result = scan.result;
  if (!result) return;
  const series = Array.isArray(result.series) ? result.series : [];
  if (!series.length) {
    section.append(h("p", { class: "help", text: result.phase === "partial" || result.phase === "cancelled"
      ? "Nessuna serie conclusiva: la scansione non è completa." : "Nessuna cartella con file osservata." }));
    return;
  }
  const sources = savedSources();
  section.append(h("div", { class: "scan-rows" }, series.map((entry) => scanRow(entry, scan.running, sources))));
}

async function linkFolder(entry, choice, button) {
  const sourceUrl = choice.value;
  if (!sourceUrl) return;
  button.disabled = true;
  try {
    const linked = await bridge.invoke("library_link_local_series", { sourceUrl,
      relativePath: entry.relative_path });
    const url = linked && linked.source_url;
    const saved = (state.library ?? []).find((item) => item.url === url);
    settingsStatus("settings-status", `Cartella collegata a ${saved ? sourceLabel(saved) : labelUrl(url)}.`, "ok");
    startScan();
  } catch (error) {
    const reason = String(error ?? "").trim();
    settingsStatus("settings-status", reason || "Collegamento locale non riuscito.", "error");
  } finally {
    button.disabled = false;
  }
}

/* Wiring */

function wireSettings(form, tablist) {
  for (const tab of tablist.querySelectorAll("[role=tab]")) {
    tab.addEventListener("click", () => selectSettingsTab(tab.dataset.settingsTab));
  }
  tablist.addEventListener("keydown", onSettingsTabKey);
  // The browser names the first invalid control; its tab comes forward so the message is visible.
  let invalidShown = false;
  form.addEventListener("invalid", (event) => {
    if (invalidShown) return;
    invalidShown = true;
    setTimeout(() => (invalidShown = false), 0);
    const panel = event.target.closest("[role=tabpanel]");
    if (panel) selectSettingsTab(panel.id.replace("settings-panel-", ""), false);
  }, true);
  form.addEventListener("submit", saveSettings);
  $("discard-settings").addEventListener("click", () => show("settings"));
  $("choose-library-path").addEventListener("click", chooseFolder);
  $("download-reserve-save").addEventListener("click", saveReserve);
  $("autostart-refresh").addEventListener("click", () => readAutostart());
  $("autostart-apply").addEventListener("click", () => applyAutostart());
  $("scan-library").addEventListener("click", startScan);
  $("cancel-scan").addEventListener("click", cancelScan);
}

window.__kelDoLoadSettings = loadSettings;
window.__kelDoShowSettingsCategory = (key) => {
  buildSettingsView();
  return selectSettingsTab(key, false);
};
buildSettingsView();
