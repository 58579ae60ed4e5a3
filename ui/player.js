// The program's own player inside the page: the view's markup, its state and every exchange with the program.
// The picture is a native window the program keeps over `pl-stage`; the page only tells it where the stage is and
// renders the snapshots the program sends. Replies and events are matched to the session by the revision the page
// chose for the opening, so nothing of an older session can show again.
"use strict";

(function () {
  const C = window.KelDoPlayerControls;
  const STAGE_QUIET_MS = 30;
  const VOLUME_QUIET_MS = 60;
  const VIEWING_THROTTLE_MS = 5000;
  const SEEK_STEP_MS = 10000;
  const WARNING_IDS_KEPT = 256;
  const WARNING_TEXT = "Una o più posizioni di ripresa non sono state salvate. Consulta la diagnostica locale.";
  const UNCONFIRMED = "Impossibile confermare la richiesta precedente.";
  const CENTRAL = new Set(["ready", "paused", "ended"]);
  const ERRORS = new Set(["error_open", "error_playback"]);
  const SCENES = {
    opening: ["Preparazione in corso", "Attendi un momento."],
    ready: ["Pronto", "Premi Riproduci quando vuoi."],
    ended: ["Riproduzione terminata", "Premi Riproduci per rivedere l’episodio."],
    error_open: ["Impossibile aprire l’episodio",
      "Il file non si è aperto. Puoi riprovare o tornare alla scheda della serie."],
    error_playback: ["La riproduzione si è interrotta",
      "Puoi riprovare ad aprire il file o tornare alla scheda della serie."],
  };

  const view = {
    open: false, mini: false, closing: false, closeTask: null, closeStatus: "", modalSurfaceHidden: false,
    relocating: false, relocationEpoch: 0, stageTask: Promise.resolve(), snap: null, episodes: [], current: null,
    url: null, series: "", cover: null, origin: null, panel: null, dragging: false, openRevision: 0,
    openingRevision: null, targetAutoplay: null, acceptPending: null, autoNextRevision: null, autoNextEpoch: 0,
    autoNextSuppressed: false, backgroundEpoch: 0, backgroundSuspended: false, lastStageVisible: false,
    leavingFullscreen: 0,
  };
  let sideOpen = false;
  let sideTab = "eps";
  let sideOpener = null;
  let stageTimer = null;
  let volumeTimer = null;
  let viewingTicket = 0;
  let lastViewingAt = null;
  let shellInert = null;
  const built = { eps: null, trk: null, panel: null };
  // What the interval panel and the fullscreen owner add to the view: they run after every render, and the owner
  // stops its overlay views where the view leaves fullscreen, closes or hides its surface.
  const renderHooks = [];
  let overlays = { stop: async () => true, active: () => false };
  const warning = { visible: false, seen: new Set(), order: [] };

  /* Markup */

  const btn = (id, label, attrs = {}, ...children) => h("button", { type: "button", id, ...attrs,
    ...(children.length ? { "aria-label": label } : { text: label }) }, ...children);
  // A drawn icon (a file of icons/), never a character: the bundled faces have no such glyphs.
  const icon = (name, id = null) => h("span", { class: "pl-icon", "data-icon": name, "aria-hidden": "true", ...(id ? { id } : {}) });
  // A button that shows an icon beside its own text.
  const labelled = (id, name, label, attrs = {}) => h("button", { type: "button", id, ...attrs }, icon(name),
    h("span", { text: label }));

  function banner(id) {
    return h("div", { id, class: "progress-save-warning", hidden: true },
      h("p", { role: "status", "aria-live": "polite", text: WARNING_TEXT }),
      h("button", { type: "button", class: "ghost", "aria-label": "Chiudi avviso salvataggio", text: "Chiudi" }));
  }

  // The arrow keys are drawn: the bundled faces have no arrow glyphs. A screen reader hears their names.
  const ARROW_KEYS = { "←": ["back", "freccia sinistra"], "→": ["forward", "freccia destra"] };
  function keyItem(keys, text) {
    return h("li", {}, ...keys.map((key) => {
      if (key.startsWith(" ")) return key;
      const arrow = ARROW_KEYS[key];
      return arrow ? h("kbd", {}, icon(arrow[0]), h("span", { class: "sr-only", text: arrow[1] })) : h("kbd", { text: key });
    }), text);
  }

  function buildMarkup() {
    const root = $("pl");
    root.setAttribute("role", "region");
    root.setAttribute("aria-label", "Player");
    const top = h("header", { class: "pl-top" },
      h("div", { class: "pl-top-start" },
        labelled("pl-minimize", "back", "Torna alla serie"),
        h("span", { class: "pl-brand", role: "img", "aria-label": "Kel-Do", text: "K" }),
        btn("pl-toggle-top", "Mostra o nascondi pannello", { class: "pl-side-toggle", "aria-pressed": "false" }, icon("panel")),
        h("span", { id: "pl-crumb", class: "pl-crumb" })),
      h("h2", { id: "pl-top-title", class: "pl-top-title", tabindex: "-1" }),
      h("div", { class: "pl-top-end" },
        h("p", { id: "pl-close-status", class: "pl-close-status", role: "status", "aria-live": "polite", hidden: true }),
        labelled("pl-fs", "fullscreen", "Schermo intero", { "aria-pressed": "false" }),
        labelled("pl-exit", "close", "Esci dal player")));
    const tab = (id, pane, text, selected) => h("button", { type: "button", id, role: "tab", "data-tab": pane,
      "aria-controls": `pl-p-${pane}`, "aria-selected": selected ? "true" : "false", tabindex: selected ? "0" : "-1",
      text });
    const rate = h("select", { id: "pl-more-rate", "aria-label": "Velocità riproduzione" },
      ...C.rateChoices.map((value) => h("option", { value: String(value), text: C.choices("rate", { rate: value })
        .find((choice) => choice.key === value).label })));
    const side = h("aside", { id: "pl-side", class: "pl-side", "aria-label": "Pannello laterale", hidden: true },
      h("div", { class: "pl-tabs", role: "tablist", "aria-orientation": "vertical", "aria-label": "Sezioni pannello" },
        tab("pl-t-eps", "eps", "Episodi", true), tab("pl-t-trk", "trk", "Tracce", false),
        tab("pl-t-inf", "inf", "Informazioni", false)),
      h("section", { id: "pl-p-eps", class: "pl-pane", role: "tabpanel", "aria-labelledby": "pl-t-eps" },
        h("h3", { id: "pl-eps-title" }), h("p", { id: "pl-eps-meta", class: "pl-meta" }),
        h("div", { id: "pl-eps", class: "pl-eps" })),
      h("section", { id: "pl-p-trk", class: "pl-pane", role: "tabpanel", "aria-labelledby": "pl-t-trk", hidden: true },
        h("h3", { text: "Tracce" }), h("p", { id: "pl-trk-meta", class: "pl-meta" }),
        h("div", { id: "pl-trk", class: "pl-trk" })),
      h("section", { id: "pl-p-inf", class: "pl-pane", role: "tabpanel", "aria-labelledby": "pl-t-inf", hidden: true },
        h("div", { class: "pl-pane-head" }, h("h3", { text: "Riproduzione" }),
          btn("pl-more-close", "Chiudi pannello player", {}, icon("close"))),
        h("p", { id: "pl-more-feedback", class: "pl-meta", role: "status", "aria-live": "polite" }),
        h("label", { class: "pl-rate" }, "Velocità", rate),
        h("details", { id: "pl-file-details" }, h("summary", { text: "Informazioni sul file" }),
          h("p", { text: "Dal file aperto" }),
          h("dl", {}, h("dt", { text: "Episodio" }), h("dd", { id: "pl-file-episode" }),
            h("dt", { text: "Durata" }), h("dd", { id: "pl-file-duration" }),
            h("dt", { text: "File" }), h("dd", { text: "Presente" }))),
        h("details", { id: "pl-recovery-details" }, h("summary", { text: "Stato recupero intervalli" }),
          h("div", { id: "pl-recovery" })),
        h("details", { id: "pl-interval-details" }, h("summary", { text: "Intro e outro" }),
          h("div", { id: "pl-intervals" })),
        h("details", { id: "pl-keys" }, h("summary", { text: "Comandi da tastiera" }),
          h("p", { text: "Con il player aperto:" }),
          h("ul", {}, keyItem(["Spazio"], ": riproduci o metti in pausa."),
            keyItem(["←", " / ", "→"],
              ": vai indietro o avanti di 10 secondi, durante la riproduzione o la pausa, se il file lo consente."),
            keyItem(["F"], ": attiva o disattiva lo schermo intero."),
            keyItem(["Esc"], ": chiude prima il menu aperto, poi l’editor intervalli oppure lo schermo intero, se attivi.")),
          h("p", { text: "Nei campi e nei selettori i tasti mantengono la loro funzione. Spazio su un controllo attiva quel controllo." }))));
    const stage = h("div", { id: "pl-stage", class: "pl-stage", role: "group", tabindex: "0",
      "aria-label": "Superficie del player" },
      h("div", { id: "pl-art", class: "pl-art" },
        h("img", { src: "artwork/kel-do-archivist-adult-v1.webp", alt: "" }),
        btn("pl-central-play", "Riproduci episodio", { class: "pl-central-play" }, icon("play", "pl-central-icon"))),
      h("p", { id: "pl-s-title", class: "pl-s-title", "aria-live": "polite" }),
      h("p", { id: "pl-s-copy", class: "pl-s-copy" }),
      btn("pl-restart", "Ricomincia", { hidden: true }),
      btn("pl-ended-next", "Prossimo episodio", { hidden: true }),
      h("p", { id: "pl-dots", class: "pl-dots", hidden: true }, h("span", { "aria-hidden": "true", text: "• • •" }),
        h("span", { class: "sr-only", text: "Preparazione in corso" })),
      btn("pl-retry", "Riprova", { hidden: true }));
    const popup = (id, label) => btn(id, label, { "aria-haspopup": "true", "aria-expanded": "false", class: "pl-popup" });
    const dock = h("div", { id: "pl-dock", class: "pl-dock" },
      h("div", { class: "pl-timeline" }, h("span", { id: "pl-cur", text: "00:00:00" }),
        h("input", { id: "pl-seek", type: "range", min: "0", max: "0", value: "0", step: "1", "aria-label": "Posizione" }),
        h("span", { id: "pl-dur", text: "--:--:--" })),
      h("div", { class: "pl-transport" },
        btn("pl-prev", "Episodio precedente disponibile", {}, icon("previous")),
        btn("pl-play", "Riproduci", {}, icon("play", "pl-play-icon")),
        btn("pl-next", "Episodio successivo disponibile", {}, icon("next")),
        btn("pl-mute", "Disattiva audio", { "aria-pressed": "false" }, icon("volume", "pl-mute-icon")),
        h("input", { id: "pl-vol", type: "range", min: "0", max: "100", value: "80", step: "1", "aria-label": "Volume" })),
      h("div", { class: "pl-utilities" },
        popup("pl-b-audio", "Tracce audio"), popup("pl-b-subs", "Sottotitoli"), popup("pl-b-set", "Velocità"),
        labelled("pl-tools-episodes", "episodes", "Episodi"), labelled("pl-tools-tracks", "tracks", "Audio e sottotitoli"),
        labelled("pl-more", "dots", "Altro"),
        btn("pl-toggle-dock", "Mostra o nascondi pannello", { class: "pl-side-toggle", "aria-pressed": "false" },
          icon("panel"))));
    root.replaceChildren(top, banner("player-progress-warning"), h("div", { class: "pl-body" }, side, stage),
      h("div", { class: "pl-skip" }, btn("pl-skip-intro", "Salta intro", { hidden: true }),
        btn("pl-skip-ending", "Salta outro", { hidden: true }),
        h("p", { id: "pl-skip-status", class: "pl-skip-status", role: "status", "aria-live": "polite" })),
      h("div", { id: "pl-panel", class: "pl-panel", hidden: true }), dock);
    let slot = $("pl-mini-slot");
    if (!slot) {
      slot = h("div", { id: "pl-mini-slot", class: "pl-mini-slot", hidden: true });
      root.after(slot);
    }
    slot.setAttribute("role", "region");
    slot.setAttribute("aria-label", "Mini-player");
    slot.hidden = true;
    slot.replaceChildren(banner("mini-progress-warning"),
      h("section", { id: "pl-mini", class: "pl-mini", "aria-label": "Player ridotto" },
        h("div", { id: "pl-mini-stage", class: "pl-mini-stage", role: "img", "aria-label": "Superficie video ridotta" }),
        h("div", { class: "pl-mini-body" },
          h("p", { id: "pl-mini-title", class: "pl-mini-title", "aria-live": "polite" }),
          h("p", { id: "pl-mini-state", class: "pl-mini-state", role: "status" }),
          h("div", { class: "pl-mini-actions" },
            btn("pl-mini-play", "", { class: "ghost", "aria-label": "Pausa", title: "Pausa" },
              icon("pause", "pl-mini-play-icon")),
            labelled("pl-mini-restore", "fullscreen", "Ripristina player", { class: "ghost" }),
            labelled("pl-mini-close", "close", "Chiudi player", { class: "ghost" })))));
  }

  /* Snapshot helpers */

  function placeholder(key) {
    const previous = view.snap || {};
    const entry = entryOf(key);
    return {
      phase: "opening", episode: entry ? entry.number : key, episode_key: key, source_url: view.url,
      client_revision: view.openRevision, time_ms: 0, resume_ms: null, completed: false, duration_ms: null,
      seekable: false, volume: typeof previous.volume === "number" ? previous.volume : 80, muted: !!previous.muted,
      rate: 1, rate_adjustable: false, audio_tracks: [], subtitle_tracks: [], skip_intro_available: false,
      skip_ending_available: false, skip_message: null, progress_error: null, fullscreen: !!previous.fullscreen,
      message: null,
    };
  }
  const shown = () => view.snap || placeholder(view.current);
  const entryOf = (key) => view.episodes.find((entry) => entry.key === key) || null;
  // A caller may name an episode by the number the source stored ("1") where the list and the program's snapshots
  // use its key ("01"): the view follows the key, and the program is asked by the stored number, which finds it.
  const keyOf = (wanted) => {
    if (entryOf(wanted)) return wanted;
    const matches = view.episodes.filter((entry) => entry.viewing_key === wanted);
    return matches.length === 1 ? matches[0].key : wanted;
  };
  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const knownDuration = (snap) => finite(snap.duration_ms) && snap.duration_ms > 0;

  const hasResume = (snap) => snap.phase === "ready" && finite(snap.resume_ms) && snap.resume_ms > 0
    && finite(snap.duration_ms) && snap.duration_ms > snap.resume_ms && !snap.completed;
  const inRecovery = (snap) => snap.phase === "paused" && snap.resume_recovery === true;

  function sharedNumber(number) {
    return view.episodes.filter((entry) => entry.number === number).length >= 2;
  }
  function episodeLabel(key) {
    const entry = entryOf(key);
    if (!entry) return String(key ?? "");
    let label = String(entry.number);
    if (entry.title) label += ` · ${entry.title}`;
    if (sharedNumber(entry.number)) label += ` · Chiave fonte: ${entry.key}`;
    return label;
  }
  function heading() {
    const entry = entryOf(view.current);
    const bare = entry && !sharedNumber(entry.number)
      && String(entry.title || "").toLowerCase() === `episodio ${entry.number}`.toLowerCase();
    return `${view.series} · Episodio ${bare ? entry.number : episodeLabel(view.current)}`;
  }

  function neighbour(step) {
    const index = view.episodes.findIndex((entry) => entry.key === view.current);
    if (index < 0) return null;
    for (let i = index + step; i >= 0 && i < view.episodes.length; i += step) {
      if (view.episodes[i].present) return view.episodes[i];
    }
    return null;
  }

  /* Rendering */

  function setHidden(id, hidden) {
    const element = $(id);
    if (hidden && element.contains(document.activeElement)) element.dataset.lostFocus = "true";
    element.hidden = hidden;
  }
  function keepFocusFrom(id, hiddenNow, fallback) {
    const element = $(id);
    if (hiddenNow && document.activeElement === element) quietFocus($(fallback));
  }
  function setDisabled(element, disabled, title = null) {
    element.disabled = disabled;
    if (title !== null) {
      if (disabled) element.title = title;
      else element.removeAttribute("title");
    }
  }

  // A text written only when it changes: writing the same text again still replaces the element's text node, and
  // the layout after a snapshot then has those boxes to lay out again.
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function render() {
    if (!view.open) return;
    const snap = shown();
    const phase = snap.phase;
    const central = CENTRAL.has(phase);
    const resume = hasResume(snap);
    const recovery = inRecovery(snap);
    const finished = phase === "ended" || !!snap.completed;
    const scene = SCENES[phase] || SCENES.ready;
    $("pl-stage").dataset.video = phase === "playing" ? "on" : "off";
    setText($("pl-s-title"), phase === "paused" ? "In pausa"
      : phase === "ended" || (phase === "ready" && snap.completed) ? "Episodio terminato" : scene[0]);
    const playLabel = phase === "paused" ? "Riprendi" : finished ? "Rivedi episodio"
      : resume ? `Riprendi da ${C.short(snap.resume_ms)}` : "Riproduci";
    let copy = central ? playLabel + (phase === "paused" ? ` · ${C.short(snap.time_ms)}` : "") : scene[1];
    if (bridge.preview) copy += " (Anteprima sintetica: nessun file reale)";
    setText($("pl-s-copy"), copy);

    const centralPlay = $("pl-central-play");
    const focusedCentral = document.activeElement === centralPlay;
    $("pl-art").hidden = !central;
    centralPlay.disabled = !central;
    let centralName = "Riproduci episodio";
    if (resume) {
      const seconds = C.seconds(snap.resume_ms);
      centralName = `Riprendi da ${Math.floor(seconds / 60)} minuti e ${seconds % 60} secondi`;
    } else if (phase === "paused") centralName = "Riprendi riproduzione";
    else if (finished) centralName = "Rivedi episodio";
    centralPlay.setAttribute("aria-label", centralName);
    if (focusedCentral && !central) quietFocus($("pl-play"));

    const hideRestart = !(resume || recovery);
    keepFocusFrom("pl-restart", hideRestart, "pl-stage");
    $("pl-restart").hidden = hideRestart;
    $("pl-ended-next").hidden = !(phase === "ended" && neighbour(1));
    const skipPhase = (phase === "playing" || phase === "paused") && !!snap.seekable;
    for (const [id, flag] of [["pl-skip-intro", snap.skip_intro_available], ["pl-skip-ending", snap.skip_ending_available]]) {
      const hide = !(flag === true && skipPhase);
      keepFocusFrom(id, hide, "pl-play");
      $(id).hidden = hide;
    }
    setText($("pl-skip-status"), snap.progress_error || snap.skip_message || "");
    $("pl-dots").hidden = phase !== "opening";
    const hideRetry = !(ERRORS.has(phase) || recovery);
    keepFocusFrom("pl-retry", hideRetry, "pl-stage");
    $("pl-retry").hidden = hideRetry;
    setText($("pl-retry"), phase === "error_open" ? "Riprova apertura" : recovery ? "Riprova ripresa" : "Riprova");

    const play = $("pl-play");
    play.disabled = phase === "opening" || ERRORS.has(phase) || phase === "closed";
    play.setAttribute("aria-label", phase === "playing" ? "Pausa" : "Riproduci");
    $("pl-play-icon").dataset.icon = phase === "playing" ? "pause" : "play";

    const title = heading();
    setText($("pl-top-title"), title);
    $("pl-top-title").title = title;
    setText($("pl-crumb"), view.series);
    setText($("pl-eps-title"), view.series);
    const status = $("pl-close-status");
    setText(status, view.closeStatus);
    status.hidden = !view.closeStatus;

    const duration = knownDuration(snap) ? snap.duration_ms : null;
    const seek = $("pl-seek");
    const max = duration === null ? 0 : C.seconds(duration);
    seek.max = String(max);
    if (!view.dragging) seek.value = String(Math.min(C.seconds(snap.time_ms), max));
    const value = Number(seek.value);
    seek.style.setProperty("--played", max > 0 ? String(value / max) : "0");
    seek.setAttribute("aria-valuetext", duration === null ? "Durata non disponibile"
      : `${C.format(value * 1000)} di ${C.format(duration)}`);
    seek.disabled = !(duration !== null && snap.seekable && ["playing", "paused", "ended"].includes(phase));
    setText($("pl-cur"), view.dragging ? C.format(value * 1000) : C.format(snap.time_ms));
    setText($("pl-dur"), duration === null ? "--:--:--" : C.format(duration));

    const level = snap.muted ? 0 : (finite(snap.volume) ? snap.volume : 80);
    const vol = $("pl-vol");
    if (volumeTimer === null && document.activeElement !== vol) vol.value = String(level);
    vol.style.setProperty("--played", String(Number(vol.value) / 100));
    $("pl-mute-icon").dataset.icon = snap.muted || level === 0 ? "mute" : "volume";
    $("pl-mute").setAttribute("aria-pressed", snap.muted ? "true" : "false");
    $("pl-mute").setAttribute("aria-label", snap.muted ? "Riattiva audio" : "Disattiva audio");

    const audio = Array.isArray(snap.audio_tracks) ? snap.audio_tracks : [];
    const subs = Array.isArray(snap.subtitle_tracks) ? snap.subtitle_tracks : [];
    setDisabled($("pl-b-audio"), audio.length === 0, "Nessuna traccia audio disponibile");
    setDisabled($("pl-b-subs"), !subs.some((track) => track.id >= 0), "Nessun sottotitolo nel file");
    setDisabled($("pl-b-set"), !snap.rate_adjustable, "Disponibile durante la riproduzione");
    const rate = $("pl-more-rate");
    rate.disabled = !snap.rate_adjustable;
    if (document.activeElement !== rate) rate.value = String(finite(snap.rate) ? snap.rate : 1);
    $("pl-fs").setAttribute("aria-pressed", snap.fullscreen ? "true" : "false");
    $("pl-prev").disabled = !neighbour(-1);
    $("pl-next").disabled = !neighbour(1);
    setText($("pl-file-episode"), episodeLabel(view.current));
    setText($("pl-file-duration"), duration === null ? "Non disponibile" : C.format(duration));

    renderMini(snap);
    renderEpisodes();
    renderTracks(audio, subs);
    renderPanel();
    scheduleStage();
    for (const hook of renderHooks) hook();
  }

  const MINI_STATES = { opening: "Apertura in corso", ready: "Pronto", playing: "In riproduzione", paused: "In pausa",
    ended: "Episodio terminato", closed: "Chiuso", error_open: "Apertura non riuscita",
    error_playback: "Riproduzione non riuscita" };

  function renderMini(snap) {
    const phase = snap.phase;
    setText($("pl-mini-title"), view.closeStatus || heading());
    setText($("pl-mini-state"), MINI_STATES[phase] || "Stato non disponibile");
    const poster = (phase === "opening" || phase === "ready") && view.cover ? view.cover : null;
    $("pl-mini-stage").style.backgroundImage = poster ? `url("${poster}")` : "";
    const play = $("pl-mini-play");
    play.disabled = phase === "opening" || ERRORS.has(phase) || phase === "closed";
    const label = phase === "playing" ? "Pausa" : "Riprendi";
    play.setAttribute("aria-label", label);
    play.title = label;
    $("pl-mini-play-icon").dataset.icon = phase === "playing" ? "pause" : "play";
  }

  // Rebuilt lists keep the keyboard on the control with the same key, else on the list's fallback.
  function rebuildKeepingFocus(container, nodes, fallbacks) {
    const focused = container.contains(document.activeElement) ? document.activeElement.dataset.focusKey : null;
    container.replaceChildren(...nodes);
    if (focused === undefined || focused === null) return;
    if (document.activeElement !== document.body || $("pl").hidden || anyDialogOpen()) return;
    const same = [...container.querySelectorAll("[data-focus-key]")].find((node) => node.dataset.focusKey === focused);
    const target = [same, ...fallbacks.map((id) => $(id))].find((node) => usable(node));
    if (target) quietFocus(target);
  }

  function renderEpisodes() {
    const key = JSON.stringify([view.current, view.episodes]);
    if (built.eps === key) return;
    built.eps = key;
    const present = view.episodes.filter((entry) => entry.present).length;
    $("pl-eps-meta").textContent = `${present} di ${view.episodes.length} episodi con file presente`;
    let index = view.episodes.findIndex((entry) => entry.key === view.current);
    if (index < 0) index = 0;
    const slice = view.episodes.slice(Math.max(0, index - 100), index + 101);
    const badges = { watched: ["check", "Visto"], watching: ["half", "In corso"], not_watched: ["", "Non visto"] };
    const nodes = slice.map((entry) => {
      const label = episodeLabel(entry.key);
      const badge = badges[entry.viewing_state];
      const button = h("button", { type: "button", class: "pl-ep", "data-focus-key": entry.key,
        title: entry.present ? label : `${label} — file assente`, disabled: !entry.present,
        "aria-current": entry.key === view.current ? "true" : null },
      h("span", { class: "pl-ep-thumb", "aria-hidden": "true", text: entry.number }),
      h("span", { class: "pl-ep-copy" },
        h("b", { text: entry.title ? `${entry.number} · ${entry.title}` : String(entry.number) }),
        sharedNumber(entry.number) ? h("span", { text: `Chiave fonte: ${entry.key}` }) : null,
        badge ? h("span", { class: "pl-badge", "data-state": entry.viewing_state }, badge[0] ? icon(badge[0]) : null,
          badge[1]) : null,
        h("span", { text: entry.present ? "File: Presente" : "File: Assente" })));
      button.addEventListener("click", () => switchTo(entry.key));
      return button;
    });
    rebuildKeepingFocus($("pl-eps"), nodes, ["pl-t-eps", "pl-exit"]);
  }

  function radioItem(focusKey, label, on, run) {
    const item = h("button", { type: "button", role: "menuitemradio", class: "pl-choice", "data-focus-key": focusKey,
      "aria-checked": on ? "true" : "false", text: label });
    item.addEventListener("click", run);
    return item;
  }

  function renderTracks(audio, subs) {
    const key = JSON.stringify([audio, subs]);
    if (built.trk === key) return;
    built.trk = key;
    const anySub = subs.some((track) => track.id >= 0);
    $("pl-trk-meta").textContent = audio.length || anySub ? "Dal file aperto"
      : "Le tracce compaiono quando il file è in riproduzione.";
    // Each list of radio items is a menu of its own, named by its heading, as the choice row's lists are.
    const group = (label, items) => h("div", { class: "pl-trk-group", role: "menu", "aria-label": label }, items);
    const nodes = [h("h4", { text: "Audio" })];
    if (audio.length === 0) nodes.push(h("p", { text: "Non disponibile" }));
    else {
      nodes.push(group("Audio", audio.map((track) => radioItem(`audio:${track.id}`, track.name, track.selected,
        () => act({ kind: "audio_track", id: track.id })))));
    }
    nodes.push(h("h4", { text: "Sottotitoli" }));
    if (!anySub) nodes.push(h("p", { text: "Nessun sottotitolo nel file" }));
    else {
      nodes.push(group("Sottotitoli", subs.map((track) => radioItem(`subs:${track.id}`, track.name, track.selected,
        () => act({ kind: "subtitle", id: track.id })))));
    }
    rebuildKeepingFocus($("pl-trk"), nodes, ["pl-t-trk", "pl-exit"]);
  }

  /* Choice row */

  const PANEL_BUTTON = { audio: "pl-b-audio", subs: "pl-b-subs", rate: "pl-b-set" };
  const PANEL_HEADING = { audio: "Traccia audio", subs: "Sottotitoli", rate: "Velocità" };

  function renderPanel() {
    const row = $("pl-panel");
    if (!view.panel) {
      built.panel = null;
      return;
    }
    const snap = shown();
    const kind = view.panel;
    const key = JSON.stringify([kind, snap.audio_tracks, snap.subtitle_tracks, snap.rate, kind === "rate" ? snap.message : null]);
    if (built.panel === key) return;
    built.panel = key;
    const send = (choice) => (kind === "audio" ? { kind: "audio_track", id: choice.key }
      : kind === "subs" ? { kind: "subtitle", id: choice.key } : { kind: "rate", rate: choice.key });
    const items = C.choices(kind, snap).map((choice) => radioItem(`${kind}:${choice.key}`, choice.label, choice.on,
      () => {
        act(send(choice));
        closePanel(true);
      }));
    const nodes = [h("h3", { text: PANEL_HEADING[kind] }), h("div", { role: "menu", "aria-label": PANEL_HEADING[kind] }, items)];
    if (kind === "rate" && snap.message) nodes.push(h("p", { class: "pl-meta", text: snap.message }));
    rebuildKeepingFocus(row, nodes, [PANEL_BUTTON[kind], "pl-play", "pl-exit"]);
  }

  function openPanel(kind) {
    if (view.panel === kind) {
      closePanel(true);
      return;
    }
    const details = $("pl-interval-details");
    if (details) details.open = false;
    view.panel = kind;
    built.panel = null;
    for (const [name, id] of Object.entries(PANEL_BUTTON)) $(id).setAttribute("aria-expanded", name === kind ? "true" : "false");
    $("pl-panel").hidden = false;
    renderPanel();
    const first = $("pl-panel").querySelector("button");
    if (first) quietFocus(first);
    scheduleStage();
  }

  function closePanel(refocus) {
    const kind = view.panel;
    if (!kind) return false;
    view.panel = null;
    built.panel = null;
    $("pl-panel").hidden = true;
    $("pl-panel").replaceChildren();
    for (const id of Object.values(PANEL_BUTTON)) $(id).setAttribute("aria-expanded", "false");
    if (refocus) quietFocus($(PANEL_BUTTON[kind]));
    scheduleStage();
    return true;
  }

  /* Side panel */

  function selectTab(pane, focusTab = false) {
    sideTab = pane;
    for (const tab of document.querySelectorAll("#pl-side [role=tab]")) {
      const on = tab.dataset.tab === pane;
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
      $(`pl-p-${tab.dataset.tab}`).hidden = !on;
      if (on && focusTab) quietFocus(tab);
    }
  }

  function setSide(open, opener = null) {
    sideOpen = open;
    sideOpener = open ? opener : null;
    $("pl-side").hidden = !open;
    $("pl").dataset.side = open ? "open" : "closed";
    for (const id of ["pl-toggle-top", "pl-toggle-dock"]) $(id).setAttribute("aria-pressed", open ? "true" : "false");
    scheduleStage();
  }

  function openSideOn(pane, button) {
    if (sideOpen && sideTab === pane) {
      setSide(false);
      quietFocus(button);
      return;
    }
    selectTab(pane);
    setSide(true, button);
    let target;
    if (pane === "inf") {
      target = $("pl-more-rate").disabled ? $("pl-file-details").querySelector("summary") : $("pl-more-rate");
    } else {
      target = [...$(`pl-p-${pane}`).querySelectorAll("button")].find((node) => !node.disabled) || $(`pl-t-${pane}`);
    }
    quietFocus(target);
  }

  /* Exchanges with the program */

  const cancelled = () => ({ cancelled: true });
  const errorText = (error) => (typeof error === "string" ? error : error && error.message ? error.message : "");
  const sourceRemoving = () => !!view.url && typeof removalInFlight === "function" && removalInFlight(view.url);

  function invalidateIntent() {
    const fn = window.__kelDoInvalidateWatchIntent;
    if (typeof fn !== "function") return Promise.resolve(true);
    return Promise.resolve(fn()).then((answer) => answer !== false, () => false);
  }

  function apply(snapshot) {
    if (!snapshot || typeof snapshot !== "object") return false;
    if (!view.open) {
      if (snapshot.phase === "closed") view.snap = snapshot;
      return false;
    }
    if (snapshot.source_url && snapshot.source_url !== view.url) return false;
    if (snapshot.episode_key && snapshot.episode_key !== view.current) return false;
    if (snapshot.client_revision !== null && snapshot.client_revision !== undefined
      && snapshot.client_revision !== view.openRevision) return false;
    if (snapshot.phase !== "closed" && !snapshot.episode_key && snapshot.episode !== null && snapshot.episode !== undefined) {
      const entry = entryOf(view.current);
      if (String(snapshot.episode) !== String(entry ? entry.number : view.current)) return false;
    }
    const before = view.snap ? view.snap.phase : null;
    if (snapshot.phase === "playing" && before !== "playing") {
      view.autoNextEpoch += 1;
      view.autoNextRevision = null;
    }
    view.snap = snapshot;
    render();
    offerAutoplay(snapshot);
    if (snapshot.phase === "playing") refreshEpisodeViewing(before !== "playing");
    else if ((snapshot.phase === "ready" && before === "opening") || (snapshot.phase !== before
      && (snapshot.phase === "paused" || snapshot.phase === "ended"))) refreshEpisodeViewing(true);
    if (snapshot.phase === "ended" && !view.backgroundSuspended && !view.autoNextSuppressed
      && view.autoNextRevision !== view.openRevision) {
      view.autoNextRevision = view.openRevision;
      automaticNext();
    }
    return true;
  }

  function fail(error) {
    const previous = shown();
    view.snap = { ...previous, phase: "error_playback", message: errorText(error) || "Il player non risponde.",
      volume: finite(previous.volume) ? previous.volume : 80 };
    render();
  }

  async function act(action) {
    if (view.backgroundSuspended) return null;
    const epoch = view.backgroundEpoch;
    const phase = shown().phase;
    if (action.kind === "play" || action.kind === "restart" || (action.kind === "seek" && phase === "ended")) {
      const confirmed = await invalidateIntent();
      if (epoch !== view.backgroundEpoch) return null;
      if (!confirmed) {
        fail(UNCONFIRMED);
        return null;
      }
      view.autoNextSuppressed = false;
      view.autoNextRevision = null;
      view.autoNextEpoch += 1;
    }
    try {
      const reply = await bridge.invoke("player_action", { action });
      apply(reply);
      return reply;
    } catch (error) {
      if (epoch === view.backgroundEpoch) fail(error);
      return null;
    }
  }

  function offerAutoplay(snapshot) {
    const target = view.targetAutoplay;
    if (!target) return;
    if (!target.current() || !view.open || view.closing || target.revision !== view.openRevision
      || target.url !== view.url || target.key !== view.current) {
      view.targetAutoplay = null;
      return;
    }
    if (view.backgroundSuspended || snapshot.phase !== "ready") return;
    view.targetAutoplay = null;
    const revision = view.openRevision;
    bridge.invoke("player_action", { action: { kind: "play_current", source_url: target.url, episode_key: target.key,
      client_revision: revision } }).then((reply) => {
      if (target.current() && revision === view.openRevision) apply(reply);
    }, (error) => {
      if (target.current() && revision === view.openRevision) fail(error);
    });
  }

  async function begin(key) {
    if (sourceRemoving()) return cancelled();
    const details = $("pl-interval-details");
    if (details) details.open = false;
    view.openRevision += 1;
    const revision = view.openRevision;
    view.openingRevision = revision;
    view.current = key;
    // The placeholder keeps volume, mute and fullscreen from the snapshot it replaces.
    view.snap = placeholder(key);
    render();
    const url = view.url;
    let reply;
    try {
      const entry = entryOf(key);
      const selector = entry && entry.viewing_key ? entry.viewing_key : key;
      reply = await bridge.invoke("player_open", { url, episodeKey: selector, clientRevision: revision });
    } catch (error) {
      if (view.openingRevision === revision) view.openingRevision = null;
      if (revision !== view.openRevision || !view.open) return cancelled();
      const text = errorText(error);
      if (text.startsWith("player_unavailable")) throw new Error(text);
      view.snap = { ...shown(), phase: "error_open", message: text || "Impossibile aprire l’episodio.", fullscreen: false };
      render();
      return { opened: false, revision };
    }
    if (view.openingRevision === revision) view.openingRevision = null;
    if (revision !== view.openRevision || !view.open) return cancelled();
    apply(reply);
    return { opened: !!view.snap && view.snap.phase === "ready", revision };
  }

  function entriesFrom(record) {
    return (record && Array.isArray(record.episodes) ? record.episodes : []).map((entry) => {
      const mark = entry.manual_watch && entry.manual_watch.episode_number !== null
        && entry.manual_watch.episode_number !== undefined ? String(entry.manual_watch.episode_number) : null;
      const number = String(entry.number ?? "");
      return {
        key: entry.episode_key !== null && entry.episode_key !== undefined ? String(entry.episode_key) : mark ?? number,
        number, title: entry.title ? String(entry.title) : "", present: entry.local_state === "present",
        viewing_key: mark ?? number, viewing_state: entry.viewing_state ?? (entry.manual_watch && entry.manual_watch.state) ?? null,
      };
    });
  }

  const COVER = /^data:image\/(png|jpeg|webp|gif|svg\+xml);base64,[A-Za-z0-9+/=]+$/i;

  async function open(url, key, origin = null, request = null) {
    if (view.backgroundSuspended) return cancelled();
    const epoch = view.backgroundEpoch;
    const current = () => !request || typeof request.current !== "function" || request.current();
    if (!request && !(await invalidateIntent())) return { fallback: UNCONFIRMED };
    if (epoch !== view.backgroundEpoch || !current() || (typeof removalInFlight === "function" && removalInFlight(url))) {
      return cancelled();
    }
    if (view.closeTask) {
      await view.closeTask;
      if (epoch !== view.backgroundEpoch) return cancelled();
      if (view.closing) return { fallback: "Il player sta completando la chiusura." };
      if (!current()) return cancelled();
    }
    // The reduced picture goes first, or it would stay in its corner over the full view for a round trip; when it
    // cannot be moved nothing is opened.
    if (view.open && view.mini) {
      const { ok, ticket } = await hideForRelocation();
      const latest = ticket === view.relocationEpoch;
      if (!ok) {
        if (latest) view.relocating = false;
        throw new Error("Impossibile spostare il player ridotto. Riprova.");
      }
      if (view.closing || epoch !== view.backgroundEpoch || !latest) {
        if (latest) view.relocating = false;
        return cancelled();
      }
      view.relocating = false;
    }
    view.autoNextSuppressed = false;
    view.autoNextRevision = null;
    view.closeStatus = "";
    view.url = url;
    view.origin = origin || document.activeElement;
    view.snap = null;
    const record = state.detail && state.detail.url === url ? state.detail : null;
    view.episodes = entriesFrom(record);
    viewingTicket += 1;
    lastViewingAt = null;
    view.series = (record && (record.effective_title || record.title)) || labelUrl(url);
    const poster = record && typeof record.poster_data_url === "string" ? record.poster_data_url : null;
    view.cover = poster && COVER.test(poster) ? poster : null;
    view.open = true;
    view.mini = false;
    showView(true);
    const wanted = keyOf(String(key));
    if (request && request.autoplay !== false) {
      view.targetAutoplay = { current, url, key: wanted, revision: view.openRevision + 1 };
    }
    let result;
    try {
      result = await begin(wanted);
    } catch (error) {
      closeRegions();
      const text = errorText(error);
      if (text.startsWith("player_unavailable")) return { fallback: text };
      throw error;
    }
    if (result.cancelled) {
      closeRegions();
      return cancelled();
    }
    if (epoch !== view.backgroundEpoch || !current()) return cancelled();
    const central = $("pl-central-play");
    quietFocus(central.disabled || $("pl-art").hidden ? $("pl-top-title") : central);
    return { ok: true };
  }

  function closeRegions() {
    for (const id of ["pl-s-title", "pl-s-copy", "pl-top-title", "pl-crumb"]) $(id).textContent = "";
    view.open = false;
    view.mini = false;
    view.targetAutoplay = null;
    showView(false);
  }

  // The page behind the expanded view takes no input; its own inert state comes back when the view goes.
  function showView(visible) {
    $("pl").hidden = !visible;
    $("pl-mini-slot").hidden = true;
    const shell = $("app-shell");
    if (visible) {
      if (shellInert === null) shellInert = shell.inert;
      shell.inert = true;
    } else if (shellInert !== null) {
      shell.inert = shellInert;
      shellInert = null;
    }
    renderWarning();
    if (!visible && document.activeElement === document.body && view.origin && view.origin.isConnected && !shell.inert) {
      quietFocus(view.origin);
    }
  }

  async function switchTo(key) {
    if (view.backgroundSuspended) return;
    const epoch = view.backgroundEpoch;
    if (!(await invalidateIntent())) {
      fail(UNCONFIRMED);
      return;
    }
    if (epoch !== view.backgroundEpoch || key === null || key === undefined || key === view.current || view.closing
      || sourceRemoving()) return;
    view.autoNextSuppressed = false;
    view.autoNextRevision = null;
    closePanel(false);
    try {
      await begin(String(key));
    } catch (error) {
      fail(error);
    }
  }

  async function automaticNext() {
    const revision = view.openRevision;
    const key = view.current;
    const url = view.url;
    const epoch = view.autoNextEpoch;
    const candidate = () => {
      const index = view.episodes.findIndex((entry) => entry.key === key);
      return index >= 0 ? view.episodes[index + 1] || null : null;
    };
    const next = candidate();
    if (view.backgroundSuspended || view.autoNextSuppressed || !next || !next.present) return;
    const enabled = async () => {
      try {
        const settings = await bridge.invoke("library_settings", {});
        return !!(settings && settings.preferences && settings.preferences.automatic_next_episode === true);
      } catch {
        return false;
      }
    };
    if (!(await enabled())) return;
    const same = candidate();
    if (view.backgroundSuspended || epoch !== view.autoNextEpoch || !view.open || view.closing
      || revision !== view.openRevision || key !== view.current || url !== view.url || shown().phase !== "ended"
      || !same || same.key !== next.key || !same.present || sourceRemoving()) return;
    closePanel(false);
    const onCandidate = () => view.open && view.current === next.key && view.openRevision === revision + 1 && view.url === url;
    try {
      const opened = await begin(next.key);
      if (!opened.opened) return;
      if (!(await enabled())) return;
      const entry = entryOf(next.key);
      if (view.backgroundSuspended || epoch !== view.autoNextEpoch || !view.open || view.closing
        || view.openRevision !== opened.revision || view.current !== next.key || view.url !== url
        || shown().phase !== "ready" || !entry || !entry.present || sourceRemoving()) return;
      const reply = await bridge.invoke("player_action", { action: { kind: "play" } });
      apply(reply);
    } catch (error) {
      if (onCandidate()) fail(error);
    }
  }

  /* Mini player */

  // The shell behind the expanded view is inert; while mini it is the page again.
  function releaseShell() {
    if (shellInert !== null) {
      $("app-shell").inert = shellInert;
      shellInert = null;
    }
  }

  async function minimize() {
    if (!view.open || view.mini || view.closing) return false;
    const epoch = view.backgroundEpoch;
    const revision = view.openRevision;
    if (shown().fullscreen) {
      const left = await leavingFullscreen(async () => {
        await stopOverlays();
        try {
          const reply = await bridge.invoke("player_fullscreen", { on: false });
          if (epoch !== view.backgroundEpoch || revision !== view.openRevision) return false;
          apply(reply);
          return true;
        } catch {
          if (epoch === view.backgroundEpoch && revision === view.openRevision) {
            view.closeStatus = "Uscita fullscreen non confermata.";
            render();
          }
          return false;
        }
      });
      if (!left) return false;
    }
    closePanel(false);
    const { ok, ticket } = await hideForRelocation();
    if (!ok) {
      if (ticket === view.relocationEpoch) view.relocating = false;
      return false;
    }
    if (!view.open || view.mini || view.closing || ticket !== view.relocationEpoch
      || epoch !== view.backgroundEpoch) return false;
    view.mini = true;
    $("pl").hidden = true;
    releaseShell();
    $("pl-mini-slot").hidden = false;
    const detail = $("detail-view");
    if (detail && detail.hidden && typeof show === "function" && state.detail) show("detail", { restoreFocus: false });
    view.relocating = false;
    render();
    renderWarning();
    bridge.invoke("player_focus_interface", {}).catch(() => {});
    quietFocus($("pl-mini-play"));
    return true;
  }

  async function restore() {
    if (!view.open || !view.mini || view.closing) return false;
    const { ok, ticket } = await hideForRelocation();
    if (!ok) {
      if (ticket === view.relocationEpoch) view.relocating = false;
      return false;
    }
    if (!view.open || !view.mini || view.closing || ticket !== view.relocationEpoch) return false;
    view.mini = false;
    showView(true);
    view.relocating = false;
    render();
    quietFocus($("pl-play"));
    return true;
  }

  function togglePlay() {
    const phase = shown().phase;
    if (phase === "playing") return act({ kind: "pause" });
    if (phase === "paused" || phase === "ready" || phase === "ended") return act({ kind: "play" });
    return null;
  }

  function relativeSeek(delta) {
    const snap = view.snap;
    if (!snap || !knownDuration(snap) || !snap.seekable || !(snap.phase === "playing" || snap.phase === "paused")) return;
    act({ kind: "seek", ms: Math.max(0, (finite(snap.time_ms) ? snap.time_ms : 0) + delta) });
  }

  // From the overlays' stop until the player's answer the snapshot still says fullscreen; the overlays must not
  // start again over a video about to leave it.
  async function leavingFullscreen(step) {
    view.leavingFullscreen += 1;
    try {
      return await step();
    } finally {
      view.leavingFullscreen -= 1;
      if (view.open) render();
    }
  }

  async function toggleFullscreen() {
    const on = !shown().fullscreen;
    if (!on) return leavingFullscreen(() => switchFullscreen(false));
    closePanel(false);
    return switchFullscreen(true);
  }

  async function switchFullscreen(on) {
    const epoch = view.backgroundEpoch;
    const revision = view.openRevision;
    if (!on) await overlays.stop();
    if (epoch !== view.backgroundEpoch || revision !== view.openRevision || !view.open) return;
    try {
      const reply = await bridge.invoke("player_fullscreen", { on });
      if (epoch === view.backgroundEpoch && revision === view.openRevision && view.open) apply(reply);
    } catch {
      if (epoch === view.backgroundEpoch && revision === view.openRevision) {
        view.closeStatus = "Cambio fullscreen non confermato.";
        render();
      }
    }
  }

  function exit() {
    if (view.closeTask) return view.closeTask;
    const task = (async () => {
      const epoch = view.backgroundEpoch;
      const revision = view.openRevision;
      await invalidateIntent();
      if (epoch !== view.backgroundEpoch || revision !== view.openRevision) return false;
      if (!view.open) return true;
      view.closing = true;
      view.closeStatus = "Chiusura in corso…";
      render();
      if (!(await overlays.stop())) {
        view.closing = false;
        view.closeStatus = "Chiusura controlli fullscreen non confermata.";
        render();
        return false;
      }
      if (epoch !== view.backgroundEpoch || revision !== view.openRevision) return false;
      view.openRevision += 1;
      closePanel(false);
      await hideForRelocation();
      try {
        await bridge.invoke("player_action", { action: { kind: "close" } });
      } catch (error) {
        view.closeStatus = "Chiusura non riuscita";
        fail(error);
        return false;
      }
      view.closeStatus = "";
      view.snap = null;
      closeRegions();
      refreshEpisodeViewing(true);
      if (view.origin && view.origin.isConnected) quietFocus(view.origin);
      return true;
    })().finally(() => {
      view.closing = false;
      view.closeTask = null;
      view.relocating = false;
    });
    view.closeTask = task;
    return task;
  }

  /* Stage placement */

  function stageRect() {
    const element = view.mini ? $("pl-mini-stage") : $("pl-stage");
    const box = element.getBoundingClientRect();
    return { x: box.left, y: box.top, w: box.width, h: box.height };
  }

  function scheduleStage() {
    if (!view.open || view.modalSurfaceHidden) return;
    if (stageTimer !== null) clearTimeout(stageTimer);
    stageTimer = setTimeout(() => {
      stageTimer = null;
      sendStage();
    }, STAGE_QUIET_MS);
  }

  function placement(visible) {
    const args = { ...stageRect(), visible, playbackGeneration: playbackGeneration };
    const run = view.stageTask.then(() => bridge.invoke("player_set_stage", args));
    view.stageTask = run.catch(() => {});
    return run.then(() => true, () => false);
  }

  async function sendStage() {
    if (!view.open || view.relocating || view.modalSurfaceHidden) return;
    const snap = view.snap;
    const visible = !!snap && (snap.phase === "playing" || (snap.phase === "paused" && fullscreenOverlaysActive()));
    const epoch = view.backgroundEpoch;
    const wasVisible = view.lastStageVisible;
    await placement(visible);
    if (epoch !== view.backgroundEpoch) return;
    if (wasVisible && !visible && view.snap && view.snap.phase === "paused" && !view.mini) quietFocus($("pl-central-play"));
    view.lastStageVisible = visible;
  }

  async function hideForRelocation() {
    view.relocationEpoch += 1;
    view.relocating = true;
    if (stageTimer !== null) {
      clearTimeout(stageTimer);
      stageTimer = null;
    }
    const ok = await placement(false);
    view.lastStageVisible = false;
    return { ok, ticket: view.relocationEpoch };
  }

  async function suspendSurfaceForModal() {
    if (view.closeTask) {
      try {
        await view.closeTask;
      } catch {
        return { hidden: false, suspended: false };
      }
      return suspendSurfaceForModal();
    }
    if (view.closing) return { hidden: false, suspended: false };
    if (!view.open || view.modalSurfaceHidden) return { hidden: true, suspended: false };
    view.modalSurfaceHidden = true;
    const revision = view.openRevision;
    if (!(await overlays.stop())) {
      view.modalSurfaceHidden = false;
      return { hidden: false, suspended: false };
    }
    const { ok, ticket } = await hideForRelocation();
    const latest = ticket === view.relocationEpoch;
    if (latest) view.relocating = false;
    if (!ok || view.closing || !view.open || !latest || revision !== view.openRevision) {
      view.modalSurfaceHidden = false;
      return { hidden: false, suspended: false };
    }
    return { hidden: true, suspended: true };
  }

  function restoreSurfaceAfterModal() {
    view.modalSurfaceHidden = false;
    if (view.open && !view.closing) scheduleStage();
  }

  /* Viewing states */

  async function refreshEpisodeViewing(force = true) {
    if (bridge.preview || !view.url) return;
    const now = Date.now();
    if (!force && lastViewingAt !== null && now - lastViewingAt < VIEWING_THROTTLE_MS) return;
    lastViewingAt = now;
    viewingTicket += 1;
    const ticket = viewingTicket;
    const url = view.url;
    const revision = view.openRevision;
    const token = typeof window.__kelDoViewingToken === "function" ? window.__kelDoViewingToken(url, "player") : null;
    const tokenCurrent = () => !token || typeof window.__kelDoViewingTokenCurrent !== "function"
      || window.__kelDoViewingTokenCurrent(token);
    try {
      const reply = await bridge.invoke("library_episode_viewing", { url });
      if (ticket !== viewingTicket || url !== view.url || (view.open && revision !== view.openRevision)
        || !reply || reply.source_url !== url || !tokenCurrent()) return;
      if (token) callIfPresent(window.__kelDoApplyDetailViewing, token, reply);
      if (reply.availability === "available" && Array.isArray(reply.episodes)) {
        const states = new Map();
        for (const row of reply.episodes) {
          const number = String(row.episode_number);
          states.set(number, states.has(number) ? undefined : row.viewing_state);
        }
        view.episodes = view.episodes.map((entry) => (states.get(entry.viewing_key) !== undefined
          ? { ...entry, viewing_state: states.get(entry.viewing_key) } : entry));
        if (view.open) render();
      }
    } catch {
      if (ticket === viewingTicket && token && tokenCurrent()) callIfPresent(window.__kelDoViewingFailure, token);
    }
  }

  /* Close to the tray */

  // A failed stop is the program's to report: it sees the missing acknowledgement and raises the tray error.
  function stopOverlays() {
    return Promise.resolve().then(() => overlays.stop()).catch(() => false);
  }

  let overlayStop = null;

  // The program pauses the player itself; the page drops what was pending and takes no new action.
  function suspendForTray() {
    view.backgroundSuspended = true;
    view.autoNextSuppressed = true;
    view.backgroundEpoch += 1;
    view.autoNextEpoch += 1;
    view.targetAutoplay = null;
    if (view.open && view.openingRevision !== null && view.openingRevision === view.openRevision) {
      view.openRevision += 1;
      view.openingRevision = null;
      view.snap = null;
      closeRegions();
    }
    view.autoNextRevision = view.openRevision;
    const epoch = view.backgroundEpoch;
    const stop = stopOverlays();
    overlayStop = stop;
    return stop.finally(() => {
      if (overlayStop === stop && epoch === view.backgroundEpoch) overlayStop = null;
    });
  }

  function resumeFromTray() {
    view.backgroundSuspended = false;
    if (!view.open) return;
    render();
    scheduleStage();
    const pending = overlayStop;
    if (pending) {
      const epoch = view.backgroundEpoch;
      // The overlays look at the view again on every render.
      pending.then(() => {
        if (!view.backgroundSuspended && epoch === view.backgroundEpoch && view.open) render();
      });
    }
  }

  /* Keyboard and surface */

  function fullscreenOverlaysActive() {
    return overlays.active();
  }

  function command(key) {
    if (key === "Escape") {
      if (closePanel(true)) return true;
      const details = $("pl-interval-details");
      if (details && details.open && details.querySelector("[data-editor-open]")) {
        details.open = false;
        quietFocus(details.querySelector("summary"));
        return true;
      }
      if (sideOpen && sideOpener) {
        const opener = sideOpener;
        setSide(false);
        quietFocus(opener);
        return true;
      }
      if (shown().fullscreen) {
        toggleFullscreen();
        return true;
      }
      return false;
    }
    if (key === " " || key === "Space") {
      togglePlay();
      return true;
    }
    if (key === "f" || key === "F") {
      toggleFullscreen();
      return true;
    }
    if (key === "ArrowLeft" || key === "ArrowRight") {
      relativeSeek(key === "ArrowLeft" ? -SEEK_STEP_MS : SEEK_STEP_MS);
      return true;
    }
    return false;
  }

  function usable(element) {
    if (!element || !element.isConnected || element.disabled) return false;
    if (element.closest("[inert]") || element.closest("[hidden]")) return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
  }

  function focusables() {
    const selector = "button, input, select, textarea, summary, [tabindex]";
    return [...$("pl").querySelectorAll(selector)].filter((node) => node.tabIndex >= 0 && usable(node));
  }

  function onKey(event) {
    if (!view.open || view.mini || $("pl").hidden) return;
    if (anyDialogOpen()) return;
    const target = event.target instanceof Element ? event.target : null;
    if (event.key === "Tab") {
      if (target && target.closest("#tray-error")) return;
      const list = focusables();
      event.preventDefault();
      if (list.length === 0) return;
      const index = list.indexOf(document.activeElement);
      let next;
      if (index < 0) next = event.shiftKey ? list[list.length - 1] : list[0];
      else next = list[(index + (event.shiftKey ? -1 : 1) + list.length) % list.length];
      next.focus();
      return;
    }
    if (event.key === "Escape" && target && (target.closest("#pl-interval-details") || (target.id === "pl-more-rate" && sideOpen))) {
      if (command("Escape")) event.preventDefault();
      return;
    }
    if (target && (target.matches("input, select, textarea") || target.isContentEditable)) return;
    if (event.key === " " && target && target.matches("button, summary, [role=tab]")) return;
    if (target && target.getAttribute("role") === "tab" && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
      const tabs = [...document.querySelectorAll("#pl-side [role=tab]")];
      const index = tabs.indexOf(target);
      const next = tabs[(index + (event.key === "ArrowDown" ? 1 : -1) + tabs.length) % tabs.length];
      selectTab(next.dataset.tab, true);
      event.preventDefault();
      return;
    }
    if (command(event.key)) event.preventDefault();
  }

  const SURFACE_KEYS = { 0x20: " ", 0x1B: "Escape", 0x46: "f", 0x25: "ArrowLeft", 0x27: "ArrowRight" };

  function onSurface(payload) {
    if (!view.open || !payload) return;
    if (payload.kind === "click") togglePlay();
    else if (payload.kind === "double_click") toggleFullscreen();
    else if (payload.kind === "key" && Object.prototype.hasOwnProperty.call(SURFACE_KEYS, payload.detail)) {
      command(SURFACE_KEYS[payload.detail]);
    }
  }

  /* Progress-save warning */

  const WARNING_BANNERS = ["player-progress-warning", "mini-progress-warning", "page-progress-warning"];

  function takeWarning(payload) {
    const id = payload && payload.id;
    const session = payload && payload.session;
    if (!Number.isSafeInteger(id) || id < 1 || !Number.isSafeInteger(session) || session < 0 || warning.seen.has(id)) return;
    warning.seen.add(id);
    warning.order.push(id);
    while (warning.order.length > WARNING_IDS_KEPT) warning.seen.delete(warning.order.shift());
    warning.visible = true;
    renderWarning();
  }

  function renderWarning() {
    const where = !view.open ? "page-progress-warning" : view.mini ? "mini-progress-warning" : "player-progress-warning";
    for (const id of WARNING_BANNERS) {
      const element = $(id);
      if (element) element.hidden = !(warning.visible && id === where);
    }
  }

  function dismissWarning(id) {
    const banner = $(id);
    const inside = banner.contains(document.activeElement);
    warning.visible = false;
    renderWarning();
    if (!inside) return;
    const candidates = id === "mini-progress-warning" ? [$("pl-mini-restore"), $("pl-mini-close")]
      : id === "player-progress-warning" ? [$("pl-play"), $("pl-exit")]
        : [view.origin, document.querySelector(".nav-item[aria-current='page']"), document.querySelector(".nav-item")];
    const target = candidates.find((node) => usable(node));
    if (target) target.focus({ preventScroll: true });
  }

  /* The tray banner */

  // The tray banner stands fixed at the top of the window, above every layer. While it shows, the view starts
  // below it, so that neither its text nor its way out lies over the stage, where the native picture would hide
  // them.
  function keepBannerRoom() {
    const banner = $("tray-error");
    const room = banner && !banner.hidden ? Math.ceil(banner.getBoundingClientRect().bottom) + 8 : 0;
    const value = `${room}px`;
    if ($("pl").style.getPropertyValue("--pl-banner-room") === value) return;
    $("pl").style.setProperty("--pl-banner-room", value);
    scheduleStage();
  }

  /* Binding */

  function bind() {
    const on = (id, run) => $(id).addEventListener("click", run);
    on("pl-play", () => togglePlay());
    on("pl-central-play", () => togglePlay());
    on("pl-restart", () => act({ kind: "restart" }));
    on("pl-retry", () => {
      if (inRecovery(shown())) act({ kind: "retry" });
      else begin(view.current).catch((error) => fail(error));
    });
    on("pl-ended-next", () => { const next = neighbour(1); if (next) switchTo(next.key); });
    on("pl-next", () => { const next = neighbour(1); if (next) switchTo(next.key); });
    on("pl-prev", () => { const prev = neighbour(-1); if (prev) switchTo(prev.key); });
    on("pl-skip-intro", () => act({ kind: "skip_intro" }));
    on("pl-skip-ending", () => act({ kind: "skip_ending" }));
    on("pl-mute", () => act({ kind: "mute", on: !shown().muted }));
    on("pl-fs", () => toggleFullscreen());
    on("pl-exit", () => exit());
    on("pl-minimize", () => minimize());
    on("pl-mini-play", () => togglePlay());
    on("pl-mini-restore", () => restore());
    on("pl-mini-close", () => exit());
    on("pl-b-audio", () => openPanel("audio"));
    on("pl-b-subs", () => openPanel("subs"));
    on("pl-b-set", () => openPanel("rate"));
    on("pl-tools-episodes", (event) => openSideOn("eps", event.currentTarget));
    on("pl-tools-tracks", (event) => openSideOn("trk", event.currentTarget));
    on("pl-more", (event) => openSideOn("inf", event.currentTarget));
    on("pl-more-close", () => openSideOn("inf", $("pl-more")));
    for (const id of ["pl-toggle-top", "pl-toggle-dock"]) on(id, () => setSide(!sideOpen));
    for (const tab of document.querySelectorAll("#pl-side [role=tab]")) tab.addEventListener("click", () => selectTab(tab.dataset.tab, true));
    $("pl-stage").addEventListener("click", (event) => {
      if (event.target instanceof Element && event.target.closest("button, input, select, textarea")) return;
      togglePlay();
    });
    const seek = $("pl-seek");
    seek.addEventListener("pointerdown", () => { view.dragging = true; });
    seek.addEventListener("input", () => {
      view.dragging = true;
      $("pl-cur").textContent = C.format(Number(seek.value) * 1000);
      seek.style.setProperty("--played", Number(seek.max) > 0 ? String(Number(seek.value) / Number(seek.max)) : "0");
    });
    seek.addEventListener("change", () => {
      view.dragging = false;
      act({ kind: "seek", ms: Number(seek.value) * 1000 });
    });
    seek.addEventListener("pointerup", () => setTimeout(() => { view.dragging = false; }, 0));
    const vol = $("pl-vol");
    vol.addEventListener("input", () => {
      vol.style.setProperty("--played", String(Number(vol.value) / 100));
      if (volumeTimer !== null) clearTimeout(volumeTimer);
      volumeTimer = setTimeout(() => {
        volumeTimer = null;
        act({ kind: "volume", percent: Number(vol.value) });
      }, VOLUME_QUIET_MS);
    });
    $("pl-more-rate").addEventListener("change", (event) => {
      const rate = Number(event.target.value);
      if (shown().rate_adjustable && C.rateChoices.includes(rate)) act({ kind: "rate", rate });
    });
    for (const id of WARNING_BANNERS) {
      const banner = $(id);
      if (banner) banner.querySelector("button").addEventListener("click", () => dismissWarning(id));
    }
    document.addEventListener("keydown", onKey);
    window.addEventListener("resize", () => {
      keepBannerRoom();
      scheduleStage();
    });
    const trayBanner = $("tray-error");
    if (trayBanner) {
      new MutationObserver(keepBannerRoom).observe(trayBanner, { attributes: true, childList: true, subtree: true,
        characterData: true });
      if (typeof ResizeObserver === "function") new ResizeObserver(keepBannerRoom).observe(trayBanner);
      keepBannerRoom();
    }
    if (typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(() => scheduleStage());
      observer.observe($("pl-stage"));
      observer.observe($("pl-mini-stage"));
    }
    window.addEventListener("kel-do-player-state", (event) => apply(event.detail));
    bridge.listen("player-state", (event) => apply(event && event.payload));
    bridge.listen("player-surface", (event) => onSurface(event && event.payload));
    bridge.listen("player-progress-save-warning", (event) => takeWarning(event && event.payload));
  }

  function setupPageBanner() {
    const old = $("page-progress-warning");
    if (old) old.replaceWith(banner("page-progress-warning"));
  }

  // The detail's play buttons try this view first; the system's player stays the way out when it cannot play.
  const playWithSystem = typeof playEpisode === "function" ? playEpisode : null;
  const FALLBACK_NOTICE = "Il player interno non è disponibile in questa installazione: il file è stato aperto con il player di sistema.";
  async function playInView(number, button, key = null) {
    const wanted = key !== null && key !== undefined ? String(key) : String(number);
    const record = state.detail;
    const url = record && record.url;
    const visit = typeof detailRequestRevision !== "undefined" ? detailRequestRevision : 0;
    const mode = state.mode;
    const generation = state.libraryModeGeneration;
    const removed = typeof removalCount === "function" ? removalCount(url) : 0;
    const invalidation = invalidateIntent();
    // Taken after the invalidation raised it: an intent started meanwhile makes this request stale.
    const sequence = typeof watchIntentSequence !== "undefined" ? watchIntentSequence : 0;
    const current = () => !!url && typeof detailShownFor === "function" && detailShownFor(url)
      && sequence === (typeof watchIntentSequence !== "undefined" ? watchIntentSequence : 0)
      && (typeof detailRequestRevision === "undefined" || visit === detailRequestRevision) && mode === state.mode
      && generation === state.libraryModeGeneration && removed === (typeof removalCount === "function" ? removalCount(url) : 0)
      && !(typeof removalInFlight === "function" && removalInFlight(url));
    const confirmed = await invalidation;
    if (!current()) return;
    if (!confirmed) {
      notice("detail-feedback", UNCONFIRMED, "error");
      return;
    }
    if (state.mode === "example" || isExample(url) || !playWithSystem) {
      if (playWithSystem) await playWithSystem(number, button, key);
      return;
    }
    if (button) button.disabled = true;
    try {
      const result = await open(url, wanted, button, { current, autoplay: false });
      if (result && result.fallback) {
        if (button) button.disabled = false;
        await playWithSystem(number, button, key);
        const feedback = $("detail-feedback");
        if (current() && feedback && !feedback.hidden && !feedback.classList.contains("error")) {
          notice("detail-feedback", FALLBACK_NOTICE);
        }
      }
    } catch (error) {
      if (current()) notice("detail-feedback", errorText(error) || "Il file non è più disponibile.", "error");
    } finally {
      if (button) button.disabled = false;
    }
  }
  if (playWithSystem) playEpisode = playInView;

  setupPageBanner();
  buildMarkup();
  bind();

  window.__kelDoPlayer = Object.freeze({
    open, begin, act, apply, render, command, exit, switchTo, suspendSurfaceForModal, restoreSurfaceAfterModal,
    refreshEpisodeViewing, toggleFullscreen, togglePlay, neighbour, episodeLabel, scheduleStage, fail, suspendForTray, resumeFromTray, minimize, restore,
    closeChoiceRow: () => closePanel(false),
    // The expanded view covers the page: the page's own Escape must not move the view behind it.
    isOpen: () => view.open && !view.mini && !$("pl").hidden,
    dismissWarning: () => dismissWarning("player-progress-warning"),
    get warningVisible() {
      return warning.visible;
    },
    onRender(hook) {
      renderHooks.push(hook);
    },
    setOverlays(owner) {
      overlays = owner;
    },
    refreshSeriesTitles(items) {
      if (!view.open || !Array.isArray(items)) return;
      const item = items.find((candidate) => candidate.url === view.url);
      if (item) {
        view.series = item.title || labelUrl(view.url);
        render();
      }
    },
    async closeForSourceRemoval(url) {
      if (!view.open || view.url !== url) return true;
      const closed = await exit();
      return closed === true && !view.open && $("pl").hidden && $("pl-mini-slot").hidden;
    },
    preview: bridge.preview,
    get state() {
      return view;
    },
  });
})();
