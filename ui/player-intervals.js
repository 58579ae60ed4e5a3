// The intro and ending intervals of the open file inside the player's information pane: how the community lookup
// stands, the manual editor and the community controls. The page decides nothing here: every choice goes out as a
// player action and the next snapshot says what became of it. The fullscreen panel reaches the same acceptance,
// refresh and recovery lines through `KelDoPlayerIntervals`.
"use strict";

(function () {
  const P = window.__kelDoPlayer;
  const C = window.KelDoPlayerControls;
  if (!P || !C) return;

  const RECOVERY_ROWS = [
    ["Associazione", (a) => a.recovery && a.recovery.association, { source: "Dichiarata dalla fonte",
      catalog: "Dal catalogo", ambiguous: "Ambigua", special: "Episodio speciale o frazionario",
      unavailable: "Non disponibile" }],
    ["Consenso globale", (a) => a.recovery && a.recovery.consent, { enabled: "Attivo", disabled: "Disattivato" }],
    ["Recupero per il file", (a) => a.recovery && a.recovery.file_setting, {
      enabled: "Consentito dalle impostazioni del file", disabled: "Disattivato per il file",
      legacy_protected: "Impostazioni precedenti da verificare" }],
    ["Durata", (a) => a.recovery && a.recovery.duration, { available: "Disponibile" }],
    ["Fonte", (a) => a.recovery && a.recovery.source, { current: "Generazione della sessione invariata",
      untracked: "Generazione non registrata", changed: "Aggiornata dopo apertura: riaprire" }],
    ["Fase", (a) => a.recovery && a.recovery.phase, { waiting_duration: "In attesa della durata",
      identifying: "Ricerca associazione", prepared: "Richiesta preparata",
      attempt: "Funzione di recupero avviata; invio non verificato", cache_recent: "Risultato recente in cache",
      blocked: "Ricerca non disponibile per questa sessione", completed: "Tentativo concluso" }],
    ["Esito", (a) => a.recovery && a.recovery.outcome, { proposal: "Proposta ricevuta",
      updated: "Suggerimenti aggiornati", unchanged: "Suggerimenti invariati",
      retained: "Dati recuperati, intervalli salvati mantenuti", no_proposal: "Nessun intervallo restituito",
      unusable: "Intervalli ricevuti ma non utilizzabili", error: "Recupero non riuscito",
      discarded: "Risultato non applicato", previous_unknown: "Esito precedente non determinabile" }],
  ];
  const ORIGIN_ROW = { community: "Intervallo community attivo", community_inferred: "Intervallo community da catalogo",
    manual: "Intervallo manuale", accepted: "Intervallo accettato",
    unknown: "Intervallo salvato, origine non determinabile", disabled: "Disattivata per questo file",
    none: "Nessun intervallo attivo" };
  const RESULT_ROW = { valid: "Valida", duration: "Durata incompatibile", bounds: "Limiti non compatibili",
    ambiguous: "Risultati ambigui", invalid: "Dati non validi", missing: "Nessun intervallo restituito" };
  RECOVERY_ROWS.push(
    ["Intro", (a) => a.opening_origin, ORIGIN_ROW],
    ["Intro ricevuta", (a) => a.recovery && a.recovery.opening_result, RESULT_ROW],
    ["Outro ricevuta", (a) => a.recovery && a.recovery.ending_result, RESULT_ROW],
    ["Outro", (a) => a.ending_origin, ORIGIN_ROW]);

  const MODE_TEXT = { automatic_applied: "Intervalli community applicati automaticamente.",
    saved: "Intervalli salvati per questo file.",
    unavailable: "Nessun intervallo community disponibile: la riproduzione resta invariata.",
    disabled: "Recupero community disattivato per questo file.",
    manual_override: "Intervalli corretti manualmente per questo file." };
  const ORIGIN_STATUS = { community: "intervallo community automatico", aniskip: "intervallo community automatico",
    community_inferred: "intervallo community da corrispondenza di catalogo, salto manuale", manual: "manuale",
    accepted: "intervallo accettato", unknown: "intervallo salvato, origine non determinabile",
    disabled: "disattivata per questo file" };
  const COMMUNITY = new Set(["community", "community_inferred", "aniskip"]);
  const TOGGLE_KINDS = new Set(["source_declared_n_to_n", "catalog_title_n_to_n"]);
  const KINDS = [["opening", "Intro", "intro"], ["ending", "Outro", "outro"]];
  const UNCONFIRMED_SAVE = "Salvataggio intervalli non confermato.";

  const marks = { refresh: null };
  let editor = null;
  let lastRevision = null;
  let recoveryKey = null;

  const v = () => P.state;
  const snapOf = () => v().snap || {};
  const aniskipOf = (snap = snapOf()) => (snap.aniskip && typeof snap.aniskip === "object" ? snap.aniskip : null);
  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const durationOf = (snap = snapOf()) => (finite(snap.duration_ms) && snap.duration_ms > 0 ? snap.duration_ms : null);
  const recoveryOf = (a) => (a && a.recovery && typeof a.recovery === "object" ? a.recovery : {});
  const busy = (a = aniskipOf()) => ["prepared", "attempt"].includes(recoveryOf(a).phase);
  const openWithTarget = () => v().open && !!v().url && v().current !== null && v().current !== undefined;
  const mappingDuration = (proposal) => (proposal && proposal.query && proposal.query.mapping
    ? proposal.query.mapping.duration_ms : undefined);
  const publish = () => {
    const owner = window.__kelDoFullscreenOwner;
    if (owner && typeof owner.publish === "function") owner.publish();
  };

  /* Recovery lines */

  function recoveryLines(snap = snapOf()) {
    const a = aniskipOf(snap) || {};
    return RECOVERY_ROWS.map(([label, read, words]) => {
      const value = read(a);
      const text = typeof value === "string" && Object.prototype.hasOwnProperty.call(words, value) ? words[value]
        : "Non determinabile";
      return `${label}: ${text}`;
    });
  }

  function renderRecovery() {
    const holder = $("pl-recovery");
    if (!holder) return;
    let list = $("pl-recovery-state");
    if (!list) {
      list = h("div", { id: "pl-recovery-state" });
      holder.replaceChildren(list);
    }
    const lines = recoveryLines();
    const key = JSON.stringify(lines);
    if (key === recoveryKey) return;
    recoveryKey = key;
    list.replaceChildren(...lines.map((line) => h("p", { text: line })));
  }

  /* Acceptance and refresh */

  function acceptPendingNow() {
    const pending = v().acceptPending;
    return pending && pending.revision === v().openRevision ? pending : null;
  }

  function acceptRetainedAllowed(id) {
    const snap = snapOf();
    const a = aniskipOf(snap);
    if (typeof id !== "string" || id === "" || !a || !a.proposal || a.proposal.id !== id || !a.retained_proposal) {
      return false;
    }
    const recovery = recoveryOf(a);
    const duration = durationOf(snap);
    return id !== a.accepted_proposal && openWithTarget() && duration !== null
      && duration === mappingDuration(a.proposal) && recovery.consent === "enabled" && recovery.source !== "changed"
      && recovery.file_setting !== "disabled" && !busy(a) && !acceptPendingNow();
  }

  async function acceptRetained(id) {
    if (!acceptRetainedAllowed(id)) return false;
    const view = v();
    const revision = view.openRevision;
    const mark = { revision, id };
    view.acceptPending = mark;
    publish();
    try {
      await P.act({ kind: "accept_retained_aniskip", source_url: view.url, episode_key: view.current,
        client_revision: revision, proposal_id: id });
    } finally {
      if (view.acceptPending === mark) view.acceptPending = null;
      if (revision === view.openRevision && editor) renderStatus(true);
      publish();
    }
    return true;
  }

  function refreshPending() {
    return !!marks.refresh && marks.refresh.revision === v().openRevision;
  }

  async function refreshRetained() {
    if (!openWithTarget() || refreshPending() || busy()) return false;
    const view = v();
    const revision = view.openRevision;
    const mark = { revision };
    marks.refresh = mark;
    publish();
    try {
      await P.act({ kind: "refresh_aniskip", source_url: view.url, episode_key: view.current,
        client_revision: revision });
    } finally {
      if (marks.refresh === mark) marks.refresh = null;
      if (revision === view.openRevision && editor) renderStatus(true);
      publish();
    }
    return true;
  }

  /* Interval editor */

  function feedback(text) {
    const line = $("pl-more-feedback");
    if (!line) return;
    line.textContent = text || "";
    line.hidden = !text;
  }

  const rangeValue = (range, end) => (range && finite(range[end]) ? String(range[end]) : "");
  const intervalsOf = (snap = snapOf()) => (snap.intervals && typeof snap.intervals === "object" ? snap.intervals : {});

  function details() {
    return $("pl-interval-details");
  }

  function summaryFocus() {
    const summary = details() && details().querySelector("summary");
    if (summary) quietFocus(summary);
  }

  function buildEditor() {
    const holder = $("pl-intervals");
    const inputs = {};
    const fields = [];
    for (const [kind, label] of KINDS) {
      for (const [end, word] of [["start_seconds", "inizio"], ["end_seconds", "fine"]]) {
        const id = `pl-int-${kind}-${end === "start_seconds" ? "start" : "end"}`;
        const input = h("input", { id, type: "number", min: "0", step: "any", inputmode: "decimal" });
        input.addEventListener("input", () => feedback(""));
        inputs[`${kind}.${end}`] = input;
        fields.push(h("label", { class: "pl-int-field", for: id }, `${label} · ${word} (s)`), input);
      }
    }
    const save = h("button", { type: "button", id: "pl-int-save", text: "Salva intervalli" });
    save.addEventListener("click", () => saveEditor());
    const group = h("fieldset", { id: "pl-int-group", class: "pl-int-group", "data-editor-open": "true" },
      h("legend", { class: "sr-only", text: "Intervalli intro e outro" }),
      h("p", { id: "pl-int-note", class: "pl-meta", text: "Disponibili quando la durata è nota.", hidden: true }),
      h("p", { class: "pl-meta", text: "Intervalli in secondi per questo file. Modificare un tipo lo rende manuale. "
        + "Svuotarlo lo disattiva anche per i suggerimenti futuri." }),
      h("div", { class: "pl-int-fields" }, ...fields), save);
    const refresh = h("button", { type: "button", id: "pl-aniskip-refresh", text: "Aggiorna dati intervalli" });
    refresh.addEventListener("click", () => {
      refresh.disabled = true;
      refreshRetained().finally(() => renderEditor());
    });
    const status = h("div", { id: "pl-aniskip-status", role: "status", "aria-live": "polite" });
    const community = h("section", { id: "pl-aniskip", class: "pl-aniskip", "aria-labelledby": "pl-aniskip-title" },
      h("h4", { id: "pl-aniskip-title", text: "Intervalli community AniSkip" }),
      h("p", { class: "pl-meta", text: "Gli intervalli community possono essere applicati quando la fonte o il "
        + "catalogo identificano la serie e l’episodio senza ambiguità. Le correzioni manuali e le disattivazioni "
        + "hanno sempre la precedenza sui suggerimenti." }),
      refresh, status);
    holder.replaceChildren(group, community);
    editor = { group, inputs, save, refresh, status, community, baselines: {}, statusKey: null };
    const values = intervalsOf();
    for (const [key, input] of Object.entries(inputs)) {
      const [kind, end] = key.split(".");
      input.value = rangeValue(values[kind], end);
      editor.baselines[key] = input.value;
    }
    renderEditor();
  }

  function discardEditor() {
    editor = null;
    const holder = $("pl-intervals");
    if (holder) holder.replaceChildren();
  }

  function renderEditor() {
    if (!editor) return;
    const snap = snapOf();
    const duration = durationOf(snap);
    const group = editor.group;
    const hadFocus = group.contains(document.activeElement);
    group.disabled = duration === null;
    editor.save.disabled = duration === null;
    $("pl-int-note").hidden = duration !== null;
    if (hadFocus && duration === null) summaryFocus();
    const values = intervalsOf(snap);
    for (const [key, input] of Object.entries(editor.inputs)) {
      const [kind, end] = key.split(".");
      const next = rangeValue(values[kind], end);
      if (input.value === editor.baselines[key] && !input.validity.badInput) input.value = next;
      editor.baselines[key] = next;
    }
    const a = aniskipOf(snap);
    const refreshBusy = busy(a) || refreshPending();
    editor.refresh.disabled = refreshBusy;
    editor.refresh.textContent = busy(a) ? "Aggiornamento in corso…" : "Aggiorna dati intervalli";
    renderToggle(a);
    renderStatus(false);
  }

  function renderToggle(a) {
    let toggle = $("pl-aniskip-disable");
    const wanted = !!a && !!a.eligibility && TOGGLE_KINDS.has(a.eligibility.kind);
    if (!wanted) {
      if (toggle) {
        const held = document.activeElement === toggle;
        toggle.remove();
        if (held) summaryFocus();
      }
      return;
    }
    if (!toggle) {
      toggle = h("button", { type: "button", id: "pl-aniskip-disable" });
      toggle.addEventListener("click", () => {
        const current = aniskipOf();
        P.act({ kind: "configure_aniskip", enabled: !(current && current.enabled === true), mapping: null });
      });
      editor.status.before(toggle);
    }
    toggle.textContent = a.enabled === true ? "Disattiva recupero community" : "Riattiva recupero community";
  }

  function rangeText(range) {
    return range && finite(range.start_seconds) && finite(range.end_seconds)
      ? `${range.start_seconds}–${range.end_seconds} s` : "non disponibile";
  }

  function rendered(element) {
    return !!element && element.isConnected && !element.disabled && element.getClientRects().length > 0;
  }

  function renderStatus(force) {
    if (!editor) return;
    const snap = snapOf();
    const a = aniskipOf(snap);
    const pending = acceptPendingNow();
    const key = JSON.stringify([a, snap.progress_error ?? null, pending ? pending.id : null, durationOf(snap),
      refreshPending()]);
    if (!force && key === editor.statusKey) return;
    editor.statusKey = key;
    const old = $("pl-aniskip-accept-retained");
    const acceptHadFocus = !!old && document.activeElement === old;
    const oldId = old ? old.dataset.proposalId : null;
    const nodes = [];
    const mode = a && typeof a.mode === "string" && MODE_TEXT[a.mode] ? a.mode : "unavailable";
    nodes.push(h("p", { text: (a && a.message) || MODE_TEXT[mode] }));
    if (snap.progress_error) nodes.push(h("p", { role: "status", text: snap.progress_error }));
    const proposal = a && a.proposal;
    if (a && a.retained_proposal && proposal && proposal.id && proposal.id !== a.accepted_proposal) {
      const ranges = proposal.intervals || {};
      nodes.push(h("p", { text: `Nuovi suggerimenti AniSkip: intro ${rangeText(ranges.opening)}, outro `
        + `${rangeText(ranges.ending)}. Verifica i tempi: la corrispondenza con questa edizione non è certificata. `
        + "Le modifiche manuali e le disattivazioni restano prioritarie." }));
      const recovery = recoveryOf(a);
      const duration = durationOf(snap);
      const accept = h("button", { type: "button", id: "pl-aniskip-accept-retained", "data-proposal-id": proposal.id,
        text: "Usa questi suggerimenti" });
      accept.disabled = duration === null || duration !== mappingDuration(proposal) || recovery.consent !== "enabled"
        || recovery.source === "changed" || recovery.file_setting === "disabled" || busy(a);
      if (pending) accept.setAttribute("aria-disabled", "true");
      accept.addEventListener("click", () => {
        if (accept.getAttribute("aria-disabled") === "true" || !acceptRetainedAllowed(proposal.id)) return;
        accept.setAttribute("aria-disabled", "true");
        acceptRetained(proposal.id);
      });
      nodes.push(accept);
    }
    if (a && a.unavailable_reason === "catalog_consent_disabled") {
      const open = h("button", { type: "button", id: "pl-aniskip-settings", text: "Apri impostazioni metadati" });
      open.addEventListener("click", () => openMetadataSettings());
      nodes.push(open);
    }
    if (a && (a.mode === "automatic_applied" || COMMUNITY.has(a.opening_origin) || COMMUNITY.has(a.ending_origin))) {
      nodes.push(h("p", { text: a.eligibility && a.eligibility.kind === "catalog_title_n_to_n"
        ? "Origine: AniSkip; serie associata tramite catalogo, edizione non certificata."
        : "Origine: intervalli community AniSkip." }));
    }
    for (const [kind, label, lower] of KINDS) {
      const origin = a ? a[`${kind}_origin`] : undefined;
      nodes.push(h("p", { text: `${label}: ${ORIGIN_STATUS[origin] || "nessun intervallo"}` }));
      if (COMMUNITY.has(origin)) {
        const off = h("button", { type: "button", class: "pl-aniskip-off", "data-kind": kind, text: `Disattiva ${lower}` });
        off.addEventListener("click", () => disableInterval(kind));
        nodes.push(off);
      }
    }
    editor.status.replaceChildren(...nodes);
    if (acceptHadFocus && (document.activeElement === document.body || document.activeElement === null)) {
      const again = $("pl-aniskip-accept-retained");
      if (again && again.dataset.proposalId === oldId && rendered(again)) quietFocus(again);
      else if (rendered(editor.refresh)) quietFocus(editor.refresh);
      else summaryFocus();
    }
  }

  function disableInterval(kind) {
    const values = intervalsOf();
    const intervals = { opening: values.opening ?? null, ending: values.ending ?? null };
    intervals[kind] = null;
    return P.act({ kind: "configure_intervals", intervals, changed_types: [kind] });
  }

  async function saveEditor() {
    if (!editor) return;
    const snap = snapOf();
    if (durationOf(snap) === null) return;
    feedback("");
    const read = C.readIntervalInputs((kind, end) => editor.inputs[`${kind}.${end}`]);
    if (read.error) {
      feedback(read.error);
      return;
    }
    const values = intervalsOf(snap);
    const changed = KINDS.map(([kind]) => kind)
      .filter((kind) => JSON.stringify(read.values[kind]) !== JSON.stringify(values[kind] ?? null));
    if (changed.length === 0) {
      feedback("Nessuna modifica agli intervalli.");
      return;
    }
    const view = v();
    const revision = view.openRevision;
    const url = view.url;
    const key = view.current;
    const mine = editor;
    const reply = await P.act({ kind: "configure_intervals", intervals: read.values, changed_types: changed });
    if (editor !== mine || !view.open || revision !== view.openRevision || url !== view.url || key !== view.current) {
      return;
    }
    const confirmed = !!reply && (reply.client_revision === null || reply.client_revision === undefined
      || reply.client_revision === revision) && (!reply.source_url || reply.source_url === url)
      && (!reply.episode_key || reply.episode_key === key) && !reply.progress_error && reply.phase !== "error_playback";
    if (!confirmed) {
      feedback((reply && reply.progress_error) || UNCONFIRMED_SAVE);
      return;
    }
    const section = details();
    section.open = false;
    discardEditor();
    summaryFocus();
    feedback("Intervalli salvati per questo file.");
  }

  /* Metadata consent */

  async function openMetadataSettings() {
    const minimize = P.minimize;
    if (typeof minimize !== "function") return false;
    const shrunk = await minimize();
    if (shrunk !== true && !(shrunk && shrunk.ok)) return false;
    if (typeof show === "function") show("settings");
    callIfPresent(window.__kelDoShowSettingsCategory, "viewing");
    setTimeout(() => {
      const box = $("pref-metadata");
      if (!box) return;
      const group = box.closest("details");
      if (group) group.open = true;
      box.focus();
    }, 0);
    return true;
  }

  /* Wiring */

  function onRender() {
    const view = v();
    if (view.openRevision !== lastRevision) {
      lastRevision = view.openRevision;
      feedback("");
    }
    renderRecovery();
    renderEditor();
  }

  const section = details();
  if (section) {
    section.addEventListener("toggle", () => {
      if (section.open) {
        if (typeof P.closeChoiceRow === "function") P.closeChoiceRow();
        if (!editor) buildEditor();
      } else {
        discardEditor();
      }
    });
  }
  feedback("");
  P.onRender(onRender);

  window.KelDoPlayerIntervals = Object.freeze({
    acceptRetainedAllowed, acceptRetained, refreshRetained, refreshPending, recoveryLines,
    recoveryText: () => recoveryLines().join("\n"), openMetadataSettings, disableInterval,
  });
})();
