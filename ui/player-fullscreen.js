// One of the three overlay views over the fullscreen video ("fs-top", "fs-bottom", "fs-panel", the window's label).
// It owns no playback state: it renders what the main page publishes and sends what the user asks for as intents.
// Every message is scoped by the session the program handed out at connect time and by rising sequences, so an
// envelope of another session, or one already overtaken, changes nothing.
"use strict";

(function () {
  const C = window.KelDoPlayerControls;
  const shell = window.__KELDO__;
  const ACTIVITY_EVERY_MS = 100;
  const UNAVAILABLE = "Controlli non disponibili. Torna alla finestra principale.";
  const UNCONFIRMED = "Comando non confermato.";
  const PANEL_TITLES = { episodes: "Episodi", tracks: "Audio e sottotitoli", info: "Riproduzione",
    audio: "Traccia audio", subs: "Sottotitoli", rate: "Velocità" };
  const KEYS = new Set(["Escape", " ", "f", "F", "ArrowLeft", "ArrowRight"]);

  const empty = () => ({ series: "", episodeLabel: "", current: "", episodes: [], player: null, panelMode: "episodes",
    canPrevious: false, canNext: false, canAcceptRetained: false, refreshPending: false, progressWarning: false,
    recoveryText: "" });

  const page = {
    role: null, session: null, pending: null, applied: 0, sequence: 0, projection: empty(), dragging: false,
    keyboard: false, held: false, lastActivity: null, failed: false,
  };
  const main = document.getElementById("fs-main");
  const finite = (value) => typeof value === "number" && Number.isFinite(value);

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

  const focusKey = (intent) => {
    const { kind, ...fields } = intent;
    return Object.keys(fields).length ? `${kind}:${JSON.stringify(fields)}` : kind;
  };

  // A control whose text is its accessible name and whose focus key names what it sends.
  function control(text, intent, attrs = {}) {
    const button = h("button", { type: "button", "data-focus-key": focusKey(intent), ...attrs, text });
    button.addEventListener("click", () => send(intent));
    return button;
  }

  function invoke(name, args) {
    if (!shell || !shell.core || typeof shell.core.invoke !== "function") {
      return Promise.reject(new Error("no shell"));
    }
    try {
      return Promise.resolve(shell.core.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function status(text) {
    const line = main.querySelector(".fs-status");
    if (line) line.textContent = text;
  }

  function send(intent) {
    if (!page.session || page.failed) return Promise.resolve(false);
    page.sequence += 1;
    const args = { playbackGeneration: page.session.playback, epoch: page.session.epoch, sequence: page.sequence,
      intent };
    return invoke("fullscreen_intent", args).then(() => true, () => {
      status(UNCONFIRMED);
      return false;
    });
  }

  function failure() {
    if (page.failed) return;
    const session = page.session;
    if (session) send({ kind: "failure" });
    page.failed = true;
    main.replaceChildren(h("p", { class: "fs-unavailable", role: "alert", text: UNAVAILABLE }));
  }

  /* Activity and holds */

  function activity(throttled) {
    const now = Date.now();
    if (throttled && page.lastActivity !== null && now - page.lastActivity < ACTIVITY_EVERY_MS) return;
    page.lastActivity = now;
    send({ kind: "activity" });
  }

  function evaluateHold() {
    const held = page.dragging || (page.keyboard && document.hasFocus());
    if (held === page.held) return;
    page.held = held;
    send({ kind: "hold", held });
  }

  const slider = (target) => target instanceof Element && target.matches("input[type=range]");
  const field = (target) => target instanceof Element && target.matches("input, select, textarea");

  function bindInput() {
    window.addEventListener("pointermove", () => activity(true));
    window.addEventListener("pointerdown", (event) => {
      activity(false);
      page.keyboard = false;
      if (slider(event.target)) page.dragging = true;
      evaluateHold();
    });
    const endDrag = () => {
      page.dragging = false;
      evaluateHold();
    };
    window.addEventListener("pointerup", endDrag);
    window.addEventListener("pointercancel", endDrag);
    window.addEventListener("lostpointercapture", endDrag, true);
    window.addEventListener("blur", endDrag);
    window.addEventListener("focus", () => evaluateHold());
    document.addEventListener("focusin", () => evaluateHold());
    document.addEventListener("focusout", () => evaluateHold());
    document.addEventListener("keydown", onKey);
  }

  /* Keys */

  function focusable() {
    return [...main.querySelectorAll("button, input, select, textarea, summary, [tabindex]")].filter((node) =>
      node.tabIndex >= 0 && !node.disabled && !node.closest("[hidden]") && !node.closest("details:not([open]) > :not(summary)")
      && node.getClientRects().length > 0);
  }

  function tabTarget(shift) {
    const panel = page.projection.panelMode !== null && page.projection.panelMode !== undefined
      && page.projection.panelMode !== "";
    if (page.role === "fs-top") return shift ? "video" : "bottom";
    if (page.role === "fs-bottom") return shift ? "top" : (panel ? "panel" : "video");
    return shift ? "bottom" : "video";
  }

  function onKey(event) {
    page.keyboard = true;
    activity(false);
    evaluateHold();
    const target = event.target instanceof Element ? event.target : null;
    if (event.key === "Escape" && target) {
      const section = target.closest("details[open]");
      if (section) {
        section.open = false;
        const summary = section.querySelector("summary");
        if (summary) summary.focus();
        event.preventDefault();
        return;
      }
    }
    if (event.key === "Tab") {
      const list = focusable();
      const edge = event.shiftKey ? list[0] : list[list.length - 1];
      if (list.length === 0 || document.activeElement === edge) {
        event.preventDefault();
        send({ kind: "focus", target: tabTarget(event.shiftKey), last: event.shiftKey });
      }
      return;
    }
    if (!KEYS.has(event.key)) return;
    if (event.key !== "Escape" && field(target)) return;
    if (event.key === " " && target && target.matches("button, summary")) return;
    event.preventDefault();
    send({ kind: "key", key: event.key });
  }

  function focusEdge(last) {
    const list = focusable();
    const target = last ? list[list.length - 1] : list[0];
    if (target) target.focus();
  }

  /* Top view */

  const top = {};
  function buildTop() {
    top.title = h("p", { class: "fs-title" });
    top.warning = control("Posizione non salvata · Chiudi avviso", { kind: "dismiss_warning" }, { role: "status",
      hidden: true });
    main.replaceChildren(h("div", { class: "fs-row" }, control("Episodi", { kind: "panel", mode: "episodes" }),
      top.title, top.warning, h("p", { class: "fs-status", role: "status", "aria-live": "polite" }),
      control("Torna alla serie", { kind: "minimize" }), control("Esci da schermo intero", { kind: "fullscreen" }),
      control("Chiudi player", { kind: "exit" })));
  }
  function renderTop(p) {
    const label = String(p.episodeLabel || "");
    top.title.textContent = `${p.series || "Kel-Do"}${label ? ` · ${label}` : ""}`;
    top.title.title = top.title.textContent;
    const hide = p.progressWarning !== true;
    if (hide && document.activeElement === top.warning) focusEdge(false);
    top.warning.hidden = hide;
  }

  /* Bottom view */

  const bottom = {};
  function slide(label, kind, attrs) {
    const input = h("input", { type: "range", "aria-label": label, "data-focus-key": kind, step: "1", ...attrs });
    input.addEventListener("input", () => activity(true));
    input.addEventListener("change", () => send({ kind, value: Number(input.value) }));
    return input;
  }
  function buildBottom() {
    bottom.current = h("span", { class: "fs-time", text: "00:00:00" });
    bottom.seek = slide("Posizione", "seek", { class: "fs-seek", min: "0", max: "0", value: "0", disabled: true });
    bottom.total = h("span", { class: "fs-time", text: "--:--:--" });
    bottom.previous = control("Precedente", { kind: "previous" }, { class: "fs-glyph", disabled: true });
    bottom.play = control("Riproduci", { kind: "play" }, { class: "fs-glyph", disabled: true });
    bottom.next = control("Successivo", { kind: "next" }, { class: "fs-glyph", disabled: true });
    bottom.intro = control("Salta intro", { kind: "skip_intro" }, { hidden: true });
    bottom.ending = control("Salta outro", { kind: "skip_ending" }, { hidden: true });
    bottom.mute = control("Disattiva audio", { kind: "mute" }, { class: "fs-glyph" });
    bottom.volume = slide("Volume", "volume", { class: "fs-volume", min: "0", max: "100", value: "80" });
    bottom.audio = control("Audio", { kind: "menu", mode: "audio" }, { class: "fs-menu", disabled: true });
    bottom.subs = control("Sottotitoli", { kind: "menu", mode: "subs" }, { class: "fs-menu", disabled: true });
    bottom.rate = control("Velocità", { kind: "menu", mode: "rate" }, { class: "fs-menu", disabled: true });
    main.replaceChildren(h("div", { class: "fs-row fs-timeline" }, bottom.current, bottom.seek, bottom.total),
      h("div", { class: "fs-row fs-controls" }, bottom.previous, bottom.play, bottom.next, bottom.intro, bottom.ending,
        h("span", { class: "fs-spacer" }), bottom.mute, bottom.volume, bottom.audio, bottom.subs, bottom.rate,
        control("Audio e sottotitoli", { kind: "panel", mode: "tracks" }), control("Altro", { kind: "panel", mode: "info" })),
      h("p", { class: "fs-status", role: "status", "aria-live": "polite" }));
  }
  function renderBottom(p) {
    const s = p.player || {};
    const phase = s.phase || "";
    bottom.previous.disabled = p.canPrevious !== true;
    bottom.next.disabled = p.canNext !== true;
    bottom.play.disabled = !["ready", "playing", "paused", "ended"].includes(phase);
    bottom.play.textContent = phase === "playing" ? "Pausa" : "Riproduci";
    bottom.play.dataset.phase = phase;
    const viewFocused = document.hasFocus();
    for (const [button, flag] of [[bottom.intro, s.skip_intro_available], [bottom.ending, s.skip_ending_available]]) {
      const hide = flag !== true;
      if (hide && !button.hidden && document.activeElement === button && viewFocused) bottom.play.focus();
      button.hidden = hide;
    }
    bottom.mute.textContent = s.muted === true ? "Riattiva audio" : "Disattiva audio";
    if (document.activeElement !== bottom.volume) {
      bottom.volume.value = String(s.muted === true ? 0 : finite(s.volume) ? s.volume : 80);
    }
    const audio = Array.isArray(s.audio_tracks) ? s.audio_tracks : [];
    const subs = Array.isArray(s.subtitle_tracks) ? s.subtitle_tracks : [];
    bottom.audio.disabled = audio.length === 0;
    bottom.subs.disabled = !subs.some((track) => finite(track.id) && track.id >= 0);
    bottom.rate.disabled = s.rate_adjustable !== true;
    const duration = finite(s.duration_ms) && s.duration_ms > 0 ? s.duration_ms : null;
    bottom.current.textContent = C.format(s.time_ms);
    bottom.total.textContent = duration === null ? "--:--:--" : C.format(duration);
    bottom.seek.max = String(duration === null ? 0 : C.seconds(duration));
    if (!page.dragging && document.activeElement !== bottom.seek) bottom.seek.value = String(C.seconds(s.time_ms));
    bottom.seek.disabled = !(s.seekable === true && duration !== null && ["playing", "paused", "ended"].includes(phase));
    status(s.progress_error || s.message || s.skip_message || "");
  }

  /* Panel view */

  const panel = { key: null, mode: null, current: null, baselines: {}, feedback: "" };

  const panelMode = (p) => p.panelMode || "episodes";
  const durationOf = (s) => (finite(s.duration_ms) && s.duration_ms > 0 ? s.duration_ms : null);
  const rangeValue = (range, end) => (range && finite(range[end]) ? String(range[end]) : "");

  function buildPanelFrame() {
    main.replaceChildren();
  }

  function radio(label, intent, on) {
    return control(label, intent, { role: "menuitemradio", "aria-checked": on ? "true" : "false" });
  }

  function choicesOf(kind, s) {
    const send = kind === "audio" ? "audio" : kind === "subs" ? "subtitle" : "rate";
    return C.choices(kind, s).map((choice) => radio(choice.label, { kind: send, value: choice.key }, choice.on));
  }

  function section(title, open, ...children) {
    const details = h("details", { class: "fs-section", "data-section": title }, h("summary", { text: title }),
      ...children);
    if (open) details.open = true;
    return details;
  }

  function rateSelect(s) {
    const select = h("select", { "aria-label": "Velocità riproduzione", "data-focus-key": "rate" },
      ...C.rateChoices.map((value) => h("option", { value: String(value),
        text: C.choices("rate", { rate: value }).find((choice) => choice.key === value).label })));
    select.addEventListener("change", () => send({ kind: "rate", value: Number(select.value) }));
    refreshRate(select, s);
    return select;
  }
  function refreshRate(select, s) {
    select.disabled = s.rate_adjustable !== true;
    if (document.activeElement !== select) select.value = String(finite(s.rate) ? s.rate : 1);
  }

  function intervalFields(s) {
    const nodes = [];
    const values = s.intervals && typeof s.intervals === "object" ? s.intervals : {};
    for (const [kind, label] of [["opening", "Intro"], ["ending", "Outro"]]) {
      for (const [end, word] of [["start_seconds", "inizio"], ["end_seconds", "fine"]]) {
        const id = `fs-int-${kind}-${end}`;
        const input = h("input", { id, type: "number", min: "0", step: "any", "data-field": `${kind}.${end}` });
        input.value = rangeValue(values[kind], end);
        panel.baselines[`${kind}.${end}`] = input.value;
        input.addEventListener("input", () => setFeedback(""));
        nodes.push(h("label", { for: id }, `${label} · ${word} (s)`), input);
      }
    }
    return nodes;
  }

  function setFeedback(text) {
    panel.feedback = text;
    const line = main.querySelector(".fs-feedback");
    if (line) line.textContent = text;
  }

  function input(kind, end) {
    return main.querySelector(`[data-field="${kind}.${end}"]`);
  }

  function saveIntervals() {
    const s = page.projection.player || {};
    if (durationOf(s) === null) return;
    const values = {};
    const changed = [];
    for (const kind of ["opening", "ending"]) {
      const start = input(kind, "start_seconds");
      const end = input(kind, "end_seconds");
      const same = [start, end].every((node) => !node.validity.badInput
        && node.value === panel.baselines[node.dataset.field]);
      if (same) continue;
      const pair = C.intervalPair(start, end);
      if (pair.error) {
        setFeedback(pair.error);
        return;
      }
      values[kind] = pair.value;
      changed.push(kind);
    }
    if (changed.length === 0) {
      setFeedback("Nessuna modifica agli intervalli.");
      return;
    }
    setFeedback("Richiesta inviata; verifica lo stato del player.");
    send({ kind: "intervals", values, changed_types: changed });
  }

  function infoNodes(p, s, open) {
    const duration = durationOf(s);
    const save = h("button", { type: "button", "data-focus-key": "intervals", text: "Salva intervalli",
      "data-save": "true" });
    save.disabled = duration === null;
    save.addEventListener("click", () => saveIntervals());
    const intervals = section("Intervalli intro/outro", open.has("Intervalli intro/outro"),
      h("div", { class: "fs-fields" }, ...intervalFields(s)), save);
    intervals.addEventListener("toggle", () => {
      if (!intervals.open) renderPanel(page.projection, true);
    });
    const nodes = [
      h("p", { class: "fs-feedback", role: "status", "aria-live": "polite", text: panel.feedback }),
      h("label", { class: "fs-row" }, "Velocità", rateSelect(s)),
      section("Informazioni sul file", open.has("Informazioni sul file"),
        h("p", { text: `${p.episodeLabel || ""} · ${duration === null ? "Durata non disponibile" : C.format(duration)}` })),
      section("Comandi da tastiera", open.has("Comandi da tastiera"), h("p", { text: "Spazio: riproduci o metti in "
        + "pausa. Frecce: ±10 secondi. F: schermo intero. Esc: chiude prima il menu, poi lo schermo intero." })),
      intervals,
    ];
    const a = s.aniskip && typeof s.aniskip === "object" ? s.aniskip : null;
    if (!a) return nodes;
    const lines = String(p.recoveryText || "").split("\n").filter((line) => line !== "");
    nodes.push(section("Stato recupero intervalli", open.has("Stato recupero intervalli"),
      ...(lines.length ? lines.map((line) => h("p", { text: line })) : [h("p", { text: "Stato non determinabile" })])));
    const recovery = a.recovery && typeof a.recovery === "object" ? a.recovery : {};
    const busy = ["prepared", "attempt"].includes(recovery.phase);
    const community = h("div", { class: "fs-section", "data-community": "true" },
      h("p", { text: a.message || "Stato recupero intervalli disponibile nel player." }));
    const refresh = control("Aggiorna dati intervalli", { kind: "refresh_aniskip" });
    refresh.disabled = p.refreshPending === true || busy;
    community.append(refresh);
    if (a.retained_proposal && a.proposal && a.proposal.id) {
      const accept = control("Usa questi suggerimenti", { kind: "accept_aniskip", proposalId: String(a.proposal.id) });
      accept.disabled = p.canAcceptRetained !== true;
      community.append(accept);
    }
    if (a.eligibility && ["source_declared_n_to_n", "catalog_title_n_to_n"].includes(a.eligibility.kind)) {
      community.append(control(a.enabled === true ? "Disattiva recupero community" : "Riattiva recupero community",
        { kind: "configure_aniskip" }));
    }
    if (a.unavailable_reason === "catalog_consent_disabled") {
      community.append(control("Apri impostazioni metadati", { kind: "metadata_settings" }));
    }
    for (const [kind, word] of [["opening", "intro"], ["ending", "outro"]]) {
      if (["community", "community_inferred", "aniskip"].includes(a[`${kind}_origin`])) {
        community.append(control(`Disattiva ${word}`, { kind: "disable_interval", key: kind }));
      }
    }
    nodes.push(community);
    return nodes;
  }

  function panelKey(p) {
    const s = p.player || {};
    return JSON.stringify([panelMode(p), p.episodes, p.current, s.audio_tracks, s.subtitle_tracks, s.rate,
      s.rate_adjustable, s.duration_ms, s.intervals, s.aniskip, p.canAcceptRetained, p.refreshPending, p.recoveryText]);
  }

  // While the intervals are being edited only what the snapshot may move under the user is refreshed in place.
  function refreshInPlace(p) {
    const s = p.player || {};
    const select = main.querySelector("select[data-focus-key=rate]");
    if (select) refreshRate(select, s);
    const values = s.intervals && typeof s.intervals === "object" ? s.intervals : {};
    for (const node of main.querySelectorAll("[data-field]")) {
      const [kind, end] = node.dataset.field.split(".");
      const next = rangeValue(values[kind], end);
      if (node.value === panel.baselines[node.dataset.field] && !node.validity.badInput) node.value = next;
      panel.baselines[node.dataset.field] = next;
    }
    const save = main.querySelector("[data-save]");
    if (save) save.disabled = durationOf(s) === null;
    const refresh = main.querySelector("[data-focus-key=refresh_aniskip]");
    const a = s.aniskip || {};
    if (refresh) refresh.disabled = p.refreshPending === true || ["prepared", "attempt"].includes((a.recovery || {}).phase);
    const accept = main.querySelector("[data-focus-key^='accept_aniskip']");
    if (accept) accept.disabled = p.canAcceptRetained !== true;
  }

  function renderPanel(p, force = false) {
    const s = p.player || {};
    const mode = panelMode(p);
    const status = main.querySelector(".fs-status");
    if (status) status.textContent = s.progress_error || s.message || "";
    const select = main.querySelector("select[data-focus-key=rate]");
    if (mode === "info" && select) refreshRate(select, s);
    const key = panelKey(p);
    if (!force && key === panel.key) return;
    const editing = mode === "info" && panel.mode === "info" && main.querySelector("details[data-section='Intervalli intro/outro'][open]");
    const typing = panel.mode === mode && document.activeElement && main.contains(document.activeElement)
      && field(document.activeElement);
    if (!force && (editing || typing)) {
      refreshInPlace(p);
      return;
    }
    const same = panel.mode === mode && panel.current === p.current;
    const open = new Set(same ? [...main.querySelectorAll("details[open]")].map((node) => node.dataset.section) : []);
    if (!same) panel.feedback = "";
    const hadFocus = main.contains(document.activeElement) && document.hasFocus();
    const focused = hadFocus ? document.activeElement.dataset.focusKey : null;
    panel.key = key;
    panel.mode = mode;
    panel.current = p.current;
    panel.baselines = {};
    const head = h("div", { class: "fs-head" }, h("h1", { text: PANEL_TITLES[mode] || "Player" }),
      control("Chiudi pannello", { kind: "panel", mode: null }));
    const body = [];
    if (mode === "audio" || mode === "subs" || mode === "rate") {
      body.push(h("div", { class: "fs-list", role: "menu", "aria-label": PANEL_TITLES[mode] }, ...choicesOf(mode, s)));
    } else if (mode === "tracks") {
      const subs = Array.isArray(s.subtitle_tracks) ? s.subtitle_tracks : [];
      const audio = Array.isArray(s.audio_tracks) ? s.audio_tracks : [];
      body.push(h("h2", { text: "Traccia audio" }), audio.length
        ? h("div", { class: "fs-list", role: "menu", "aria-label": "Traccia audio" }, ...choicesOf("audio", s))
        : h("p", { text: "Non disponibile per questo file." }));
      body.push(h("h2", { text: "Sottotitoli" }), subs.some((track) => finite(track.id) && track.id >= 0)
        ? h("div", { class: "fs-list", role: "menu", "aria-label": "Sottotitoli" }, ...choicesOf("subs", s))
        : h("p", { text: "Non disponibile per questo file." }));
    } else {
      body.push(h("div", { class: "fs-tabs" }, control("Episodi", { kind: "panel", mode: "episodes" },
        { "aria-pressed": mode === "episodes" ? "true" : "false" }),
      control("Informazioni", { kind: "panel", mode: "info" }, { "aria-pressed": mode === "info" ? "true" : "false" })));
      if (mode === "info") {
        body.push(...infoNodes(p, s, open));
      } else {
        const entries = Array.isArray(p.episodes) ? p.episodes : [];
        body.push(h("div", { class: "fs-list" }, ...entries.map((entry) => {
          let label = String(entry.number ?? "");
          if (entry.title) label += ` · ${entry.title}`;
          if (entry.duplicate) label += ` · Chiave fonte: ${entry.key}`;
          if (!entry.present) label += " · File assente";
          const button = control(label, { kind: "episode", key: String(entry.key) },
            { "aria-current": entry.key === p.current ? "true" : null });
          button.disabled = !entry.present;
          return button;
        })));
      }
    }
    main.replaceChildren(head, h("div", { class: "fs-scroll" }, ...body),
      h("p", { class: "fs-status", role: "status", "aria-live": "polite", text: s.progress_error || s.message || "" }));
    if (hadFocus) {
      const match = [...main.querySelectorAll("[data-focus-key]")].find((node) => node.dataset.focusKey === focused
        && !node.disabled);
      const target = match || [...main.querySelectorAll("button")].find((node) => !node.disabled);
      if (target) target.focus();
    }
  }

  /* Applying */

  const RENDER = { "fs-top": renderTop, "fs-bottom": renderBottom, "fs-panel": renderPanel };
  const BUILD = { "fs-top": buildTop, "fs-bottom": buildBottom, "fs-panel": buildPanelFrame };

  function applyEnvelope(envelope) {
    if (!envelope || typeof envelope !== "object" || page.failed) return false;
    if (!page.session) {
      page.pending = envelope;
      return false;
    }
    const sequence = envelope.sequence;
    if (String(envelope.playback) !== page.session.playback || String(envelope.epoch) !== page.session.epoch
      || !Number.isSafeInteger(sequence) || sequence <= page.applied) return false;
    page.applied = sequence;
    page.projection = { ...empty(), ...(envelope.snapshot && typeof envelope.snapshot === "object" ? envelope.snapshot : {}) };
    try {
      RENDER[page.role](page.projection);
    } catch {
      failure();
    }
    return true;
  }

  async function start() {
    let label = null;
    try {
      label = shell.window.getCurrentWindow().label;
    } catch {
      label = null;
    }
    if (!Object.prototype.hasOwnProperty.call(RENDER, label)) {
      failure();
      return;
    }
    page.role = label;
    document.body.dataset.role = label;
    window.addEventListener("fullscreen-snapshot", (event) => applyEnvelope(event.detail));
    window.addEventListener("fullscreen-focus", (event) => focusEdge(!!(event.detail && event.detail.last === true)));
    try {
      BUILD[label]();
      RENDER[label](page.projection);
      bindInput();
      const reply = await invoke("fullscreen_connect", null);
      if (!reply || typeof reply !== "object") throw new Error("no session");
      page.session = { playback: String(reply.playback), epoch: String(reply.epoch) };
      const pending = page.pending;
      page.pending = null;
      if (reply.snapshot) applyEnvelope(reply.snapshot);
      if (pending) applyEnvelope(pending);
      send({ kind: "activity" });
    } catch {
      failure();
    }
  }

  window.__kelDoOverlay = Object.freeze({
    get state() {
      return page;
    },
  });
  start();
})();
