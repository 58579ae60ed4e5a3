// The main page's side of the fullscreen overlay: while the player is fullscreen the program lays three small views
// over the video, and this controller keeps them in step with the player view. It publishes a projection of what
// the view knows, interprets what the views ask for one intent at a time, hides them after a quiet while and gives
// up cleanly (views stopped, fullscreen left, one message) when they fail. Every continuation checks that the
// session it started for is still the one in place.
"use strict";

(function () {
  const P = window.__kelDoPlayer;
  const C = window.KelDoPlayerControls;
  const I = window.KelDoPlayerIntervals;
  if (!P || !C || !I) return;

  const options = Object.assign({ autoHideMs: 3000, geometryMs: 60 }, window.__kelDoFullscreenOptions || {});
  const EPISODES_AROUND = 100;
  const ROLES = ["fs-top", "fs-bottom", "fs-panel"];
  const FAILURE_TEXT = "Controlli fullscreen non disponibili.";
  const STOP_UNCONFIRMED = "Chiusura controlli fullscreen non confermata: ";
  const PANEL_MODES = new Set(["episodes", "tracks", "info"]);
  const MENU_MODES = new Set(["audio", "subs", "rate"]);
  const KEYS = new Set(["Escape", " ", "f", "F", "ArrowLeft", "ArrowRight"]);
  const COMMUNITY = new Set(["community", "community_inferred", "aniskip"]);
  const TOGGLE_KINDS = new Set(["source_declared_n_to_n", "catalog_title_n_to_n"]);

  const fs = {
    client: null, initPromise: null, revision: 0, session: null, ownerRevision: null, starting: false,
    stopPromise: null, stopError: null, needsCleanup: false, failed: false, visible: false, panelMode: null,
    holds: {}, lastSequence: {}, activityEpoch: 0, snapshotSequence: 0, showPromise: null, hidePromise: null,
    autoHideTimer: null, geometryTimer: null, intents: Promise.resolve(), resync: false,
  };

  const v = () => P.state;
  const snapOf = () => v().snap || {};
  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const text = (value) => (value === null || value === undefined ? "" : String(value));
  const errorText = (error) => (typeof error === "string" ? error : error && error.message ? error.message : "");
  const usable = () => !bridge.preview && !!bridge.events;

  function eligible() {
    const view = v();
    return view.open && !view.closing && !view.backgroundSuspended && !view.modalSurfaceHidden && !view.mini
      && !view.leavingFullscreen && snapOf().fullscreen === true;
  }

  function current() {
    const view = v();
    return !!fs.session && view.open && !view.closing && !view.backgroundSuspended && !view.modalSurfaceHidden
      && snapOf().fullscreen === true && view.openRevision === fs.ownerRevision
      && String(playbackGeneration) === fs.session.playback;
  }

  function setOwned(on) {
    const root = $("pl");
    if (on) root.dataset.ownedFullscreen = "true";
    else delete root.dataset.ownedFullscreen;
  }

  /* Commands */

  function lifecycle(operation, extra = {}) {
    return bridge.invoke("fullscreen_lifecycle", { operation, client: fs.client, revision: String(fs.revision),
      playbackGeneration: String(playbackGeneration), epoch: fs.session ? fs.session.epoch : null,
      panel: fs.panelMode !== null, visible: fs.visible, ...extra });
  }

  function initialize() {
    if (!fs.initPromise) {
      fs.initPromise = bridge.invoke("fullscreen_initialize", { playbackGeneration: String(playbackGeneration) })
        .then((reply) => {
          if (!reply || reply.client === null || reply.client === undefined) throw new Error("Interfaccia fullscreen assente");
          fs.client = String(reply.client);
          fs.revision = 0;
          fs.snapshotSequence = 0;
        })
        .finally(() => {
          fs.initPromise = null;
        });
    }
    return fs.initPromise;
  }

  /* Keeping in step */

  async function sync() {
    if (!usable()) return;
    const view = v();
    if (!eligible()) {
      if (fs.session || fs.starting) {
        if (!(await stop()) && view.open && !view.closing) {
          view.closeStatus = STOP_UNCONFIRMED + errorText(fs.stopError);
          P.render();
        }
      }
      if (snapOf().fullscreen !== true) fs.failed = false;
      return;
    }
    if (fs.session && fs.ownerRevision !== view.openRevision) {
      if (!(await stop())) {
        failure(fs.stopError);
        return;
      }
      sync();
      return;
    }
    if (current()) {
      publish();
      return;
    }
    if (fs.stopPromise) fs.resync = true;
    if (fs.starting || fs.stopPromise || fs.failed) return;
    if (fs.needsCleanup) {
      if (!(await stop())) {
        failure(fs.stopError);
        return;
      }
      sync();
      return;
    }
    if (fs.client === null) {
      try {
        await initialize();
      } catch (error) {
        if (!view.backgroundSuspended) failure(error);
        return;
      }
      sync();
      return;
    }
    await begin();
  }

  async function begin() {
    const view = v();
    fs.revision += 1;
    const revision = fs.revision;
    const opening = view.openRevision;
    const generation = String(playbackGeneration);
    fs.starting = true;
    fs.needsCleanup = true;
    const still = () => revision === fs.revision && opening === view.openRevision
      && generation === String(playbackGeneration) && view.open && !view.backgroundSuspended;
    try {
      const reply = await lifecycle("start", { epoch: null, panel: false, visible: true });
      if (!still()) return;
      const epoch = text(reply && reply.epoch);
      const playback = text(reply && reply.playback);
      await bridge.invoke("fullscreen_ready", { playbackGeneration: generation, epoch });
      if (!still()) return;
      fs.session = { epoch, playback };
      fs.ownerRevision = opening;
      fs.visible = true;
      fs.holds = {};
      fs.lastSequence = {};
      setOwned(true);
      P.scheduleStage();
      publish();
      activity();
      if ($("pl").contains(document.activeElement)) focus("focus-top");
    } catch (error) {
      if (revision === fs.revision) failure(error);
    } finally {
      fs.starting = false;
      if (revision !== fs.revision && view.open && !view.backgroundSuspended) sync();
    }
  }

  async function stop() {
    if (fs.initPromise) {
      try {
        await fs.initPromise;
      } catch {
        // Nothing was started without a client.
      }
    }
    if (fs.stopPromise) return fs.stopPromise;
    if (!fs.session && !fs.starting && !fs.needsCleanup) return true;
    fs.revision += 1;
    fs.activityEpoch += 1;
    cancelAutoHide();
    fs.session = null;
    fs.ownerRevision = null;
    fs.visible = false;
    fs.panelMode = null;
    fs.holds = {};
    fs.lastSequence = {};
    setOwned(false);
    P.scheduleStage();
    const run = lifecycle("stop", { epoch: null, panel: false, visible: false }).then(() => {
      fs.needsCleanup = false;
      fs.stopError = null;
      return true;
    }, (error) => {
      fs.stopError = error;
      return false;
    });
    // A sync that found this stop in flight waited for it; whatever it wanted is looked at again now.
    fs.stopPromise = run.finally(() => {
      fs.stopPromise = null;
      if (fs.resync && v().open && !v().backgroundSuspended) setTimeout(() => sync(), 0);
      fs.resync = false;
    });
    return fs.stopPromise;
  }

  /* Publishing */

  function projection() {
    const view = v();
    const snap = snapOf();
    const entries = view.episodes;
    let index = entries.findIndex((entry) => entry.key === view.current);
    if (index < 0) index = 0;
    const slice = entries.slice(Math.max(0, index - EPISODES_AROUND), index + EPISODES_AROUND + 1);
    const counts = new Map();
    for (const entry of entries) counts.set(entry.number, (counts.get(entry.number) || 0) + 1);
    const tracks = (list) => (Array.isArray(list) ? list : []).map((track) => ({ id: track.id, name: text(track.name),
      selected: track.selected === true }));
    const field = (name) => (snap[name] === undefined ? null : snap[name]);
    const player = {};
    for (const name of ["phase", "time_ms", "duration_ms", "seekable", "volume", "muted", "rate", "rate_adjustable",
      "skip_intro_available", "skip_ending_available", "skip_message", "progress_error", "message", "intervals",
      "aniskip"]) player[name] = field(name);
    player.audio_tracks = tracks(snap.audio_tracks);
    player.subtitle_tracks = tracks(snap.subtitle_tracks);
    const a = snap.aniskip;
    return {
      series: text(view.series), episodeLabel: text(P.episodeLabel(view.current)), current: text(view.current),
      episodes: slice.map((entry) => ({ key: text(entry.key), number: text(entry.number), title: text(entry.title),
        present: entry.present === true, duplicate: (counts.get(entry.number) || 0) > 1 })),
      player, panelMode: fs.panelMode, canPrevious: !!P.neighbour(-1), canNext: !!P.neighbour(1),
      canAcceptRetained: !!(a && a.proposal && I.acceptRetainedAllowed(a.proposal.id)),
      refreshPending: I.refreshPending(), progressWarning: P.warningVisible === true, recoveryText: I.recoveryText(),
    };
  }

  function publish() {
    if (!current()) return;
    const session = fs.session;
    fs.snapshotSequence += 1;
    bridge.invoke("fullscreen_snapshot", { playbackGeneration: session.playback, epoch: session.epoch,
      sequence: fs.snapshotSequence, snapshot: projection() }).catch((error) => {
      if (errorText(error).includes("Snapshot superato")) return;
      if (fs.session === session) failure(error);
    });
  }

  /* Activity and auto-hide */

  function cancelAutoHide() {
    if (fs.autoHideTimer !== null) clearTimeout(fs.autoHideTimer);
    fs.autoHideTimer = null;
  }

  const holding = () => Object.values(fs.holds).some((held) => held === true);

  function armAutoHide() {
    cancelAutoHide();
    if (!current() || !fs.visible || fs.panelMode !== null || holding()) return;
    const epoch = fs.activityEpoch;
    const session = fs.session;
    fs.autoHideTimer = setTimeout(() => {
      fs.autoHideTimer = null;
      if (!current() || fs.session !== session || epoch !== fs.activityEpoch || fs.panelMode !== null || holding()) return;
      fs.hidePromise = lifecycle("hide", { visible: false }).then(() => {
        if (fs.session === session) fs.visible = false;
      }, (error) => {
        if (fs.session === session) failure(error);
      }).finally(() => {
        fs.hidePromise = null;
      });
    }, options.autoHideMs);
  }

  async function activity() {
    if (!current()) return;
    fs.activityEpoch += 1;
    cancelAutoHide();
    if (fs.hidePromise) {
      await fs.hidePromise;
      return activity();
    }
    if (fs.visible) {
      armAutoHide();
      return;
    }
    if (fs.showPromise) {
      await fs.showPromise;
      return;
    }
    const session = fs.session;
    fs.showPromise = lifecycle("show", { visible: true }).then((reply) => {
      if (fs.session !== session) return;
      fs.visible = !!reply && reply.shown === true;
      armAutoHide();
    }, (error) => {
      if (fs.session === session) failure(error);
    }).finally(() => {
      fs.showPromise = null;
    });
    await fs.showPromise;
  }

  /* Geometry, panels and focus */

  function geometryChanged() {
    if (fs.geometryTimer !== null) clearTimeout(fs.geometryTimer);
    fs.geometryTimer = setTimeout(() => {
      fs.geometryTimer = null;
      position();
    }, options.geometryMs);
  }

  function position() {
    if (!current()) return Promise.resolve();
    const session = fs.session;
    return lifecycle("position").catch((error) => {
      if (fs.session === session) failure(error);
    });
  }

  function focus(operation) {
    if (!current()) return Promise.resolve();
    return lifecycle(operation).catch(() => {});
  }

  async function openPanel(mode) {
    fs.panelMode = mode;
    cancelAutoHide();
    await position();
    publish();
    await focus("focus-panel");
  }

  async function closePanel(focusBottom) {
    fs.panelMode = null;
    await position();
    publish();
    armAutoHide();
    if (focusBottom) await focus("focus-bottom");
  }

  function togglePanel(mode, fromPanel) {
    if (mode === null || mode === fs.panelMode) return closePanel(fromPanel);
    return openPanel(mode);
  }

  function onTab(event) {
    if (event.key !== "Tab" || !current()) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    tabRing(event.shiftKey);
  }

  async function tabRing(shift) {
    await activity();
    if (!shift) await focus("focus-top");
    else await focus(fs.panelMode !== null ? "focus-panel-last" : "focus-bottom-last");
  }

  /* Intents */

  function rangeOf(value) {
    if (value === null) return { ok: true, value: null };
    if (!value || typeof value !== "object") return { ok: false };
    const { start_seconds: start, end_seconds: end } = value;
    if (!finite(start) || !finite(end) || start < 0 || end < 0) return { ok: false };
    return { ok: true, value: { start_seconds: start, end_seconds: end } };
  }

  const handlers = {
    focus(intent) {
      const target = intent.target;
      if (!["top", "bottom", "panel", "video"].includes(target)) return null;
      if (target === "panel" && fs.panelMode === null) return null;
      return focus(`focus-${target}${intent.last === true && target !== "video" ? "-last" : ""}`);
    },
    key(intent, role) {
      if (!KEYS.has(intent.key)) return null;
      if (intent.key === "Escape" && fs.panelMode !== null) return closePanel(role === "fs-panel");
      return P.command(intent.key);
    },
    panel(intent, role) {
      const mode = intent.mode === undefined ? undefined : intent.mode;
      if (mode !== null && !PANEL_MODES.has(mode)) return null;
      return togglePanel(mode, role === "fs-panel");
    },
    menu(intent, role) {
      if (!MENU_MODES.has(intent.mode)) return null;
      return togglePanel(intent.mode, role === "fs-panel");
    },
    play: () => P.togglePlay(),
    previous: () => {
      const entry = P.neighbour(-1);
      return entry ? P.switchTo(entry.key) : null;
    },
    next: () => {
      const entry = P.neighbour(1);
      return entry ? P.switchTo(entry.key) : null;
    },
    seek(intent) {
      const snap = snapOf();
      const value = intent.value;
      if (!finite(value) || snap.seekable !== true || !finite(snap.duration_ms) || snap.duration_ms <= 0) return null;
      if (value * 1000 < 0 || value * 1000 > snap.duration_ms) return null;
      return P.act({ kind: "seek", ms: Math.round(value * 1000) });
    },
    volume(intent) {
      if (!finite(intent.value) || intent.value < 0 || intent.value > 100) return null;
      return P.act({ kind: "volume", percent: Math.round(intent.value) });
    },
    mute: () => P.act({ kind: "mute", on: !(snapOf().muted === true) }),
    skip_intro: () => (snapOf().skip_intro_available === true ? P.act({ kind: "skip_intro" }) : null),
    skip_ending: () => (snapOf().skip_ending_available === true ? P.act({ kind: "skip_ending" }) : null),
    fullscreen: () => P.toggleFullscreen(),
    minimize: () => (typeof P.minimize === "function" ? P.minimize() : null),
    exit: () => P.exit(),
    dismiss_warning() {
      P.dismissWarning();
      publish();
    },
    episode(intent) {
      const entry = v().episodes.find((candidate) => candidate.key === intent.key);
      return entry && entry.present ? P.switchTo(entry.key) : null;
    },
    async audio(intent) {
      const tracks = Array.isArray(snapOf().audio_tracks) ? snapOf().audio_tracks : [];
      if (!tracks.some((track) => track.id === intent.value)) return;
      await P.act({ kind: "audio_track", id: intent.value });
      if (["audio", "subs", "tracks"].includes(fs.panelMode)) await closePanel(false);
    },
    async subtitle(intent) {
      const tracks = Array.isArray(snapOf().subtitle_tracks) ? snapOf().subtitle_tracks : [];
      if (!tracks.some((track) => track.id === intent.value)) return;
      await P.act({ kind: "subtitle", id: intent.value });
      if (["audio", "subs", "tracks"].includes(fs.panelMode)) await closePanel(false);
    },
    async rate(intent) {
      if (snapOf().rate_adjustable !== true || !C.rateChoices.includes(intent.value)) return;
      await P.act({ kind: "rate", rate: intent.value });
      if (fs.panelMode === "rate") await closePanel(false);
    },
    intervals(intent) {
      const snap = snapOf();
      const { values, changed_types: changed } = intent;
      if (!finite(snap.duration_ms) || snap.duration_ms <= 0 || !values || typeof values !== "object"
        || Array.isArray(values) || !Array.isArray(changed)) return null;
      if (!changed.every((kind) => kind === "opening" || kind === "ending") || new Set(changed).size !== changed.length) {
        return null;
      }
      const known = snap.intervals && typeof snap.intervals === "object" ? snap.intervals : {};
      const intervals = { opening: known.opening ?? null, ending: known.ending ?? null };
      for (const kind of changed) {
        const range = rangeOf(values[kind]);
        if (!range.ok) return null;
        intervals[kind] = range.value;
      }
      if (changed.length === 0) return null;
      return P.act({ kind: "configure_intervals", intervals, changed_types: changed });
    },
    disable_interval(intent) {
      const a = snapOf().aniskip || {};
      if (intent.key !== "opening" && intent.key !== "ending") return null;
      if (!COMMUNITY.has(a[`${intent.key}_origin`])) return null;
      return I.disableInterval(intent.key);
    },
    refresh_aniskip: () => I.refreshRetained(),
    accept_aniskip: (intent) => I.acceptRetained(intent.proposalId),
    configure_aniskip() {
      const a = snapOf().aniskip || {};
      if (!a.eligibility || !TOGGLE_KINDS.has(a.eligibility.kind)) return null;
      return P.act({ kind: "configure_aniskip", enabled: !(a.enabled === true), mapping: null });
    },
    metadata_settings() {
      const a = snapOf().aniskip || {};
      return a.unavailable_reason === "catalog_consent_disabled" ? I.openMetadataSettings() : null;
    },
  };

  async function handleIntent(envelope) {
    if (!envelope || typeof envelope !== "object" || !fs.session) return;
    const session = fs.session;
    if (text(envelope.epoch) !== session.epoch || text(envelope.playback) !== session.playback || !current()) return;
    const role = envelope.role;
    const sequence = envelope.sequence;
    if (!ROLES.includes(role) || !Number.isSafeInteger(sequence) || sequence <= (fs.lastSequence[role] || 0)) return;
    fs.lastSequence[role] = sequence;
    const intent = envelope.intent && typeof envelope.intent === "object" ? envelope.intent : {};
    try {
      if (intent.kind === "failure") {
        await failure("Vista controlli non disponibile.");
        return;
      }
      if (intent.kind === "activity") {
        activity();
        return;
      }
      if (intent.kind === "hold") {
        fs.holds[role] = intent.held === true;
        activity();
        return;
      }
      await activity();
      if (fs.session !== session) return;
      const handler = Object.prototype.hasOwnProperty.call(handlers, intent.kind) ? handlers[intent.kind] : null;
      if (handler) await handler(intent, role);
    } catch (error) {
      if (fs.session === session) await failure(error);
    }
  }

  /* Failure */

  async function failure() {
    if (fs.failed) return;
    fs.failed = true;
    const view = v();
    const epoch = view.backgroundEpoch;
    const opening = view.openRevision;
    const changed = () => epoch !== view.backgroundEpoch || opening !== view.openRevision;
    const stopped = await stop();
    if (changed()) {
      fs.failed = false;
      return;
    }
    setOwned(false);
    let left = true;
    if (snapOf().fullscreen === true) {
      try {
        const reply = await bridge.invoke("player_fullscreen", { on: false });
        P.apply(reply);
      } catch {
        left = false;
      }
    }
    if (changed()) {
      fs.failed = false;
      return;
    }
    let message = FAILURE_TEXT;
    if (!stopped) message += " Chiusura viste non confermata.";
    if (!left) message += " Ritorno dalla modalità fullscreen non confermato.";
    view.closeStatus = message;
    P.render();
    toast(message);
  }

  /* Wiring */

  P.onRender(() => {
    sync();
  });
  P.setOverlays({ stop, active: () => current() });
  document.addEventListener("keydown", onTab, true);
  window.addEventListener("resize", () => {
    if (current()) geometryChanged();
  });
  $("pl-stage").addEventListener("pointermove", () => activity());
  bridge.listen("fullscreen-owner-geometry", () => {
    if (current()) geometryChanged();
  });
  bridge.listen("fullscreen-intent", (event) => {
    const envelope = event && event.payload;
    fs.intents = fs.intents.then(() => handleIntent(envelope)).catch(() => {});
  });
  bridge.listen("player-surface", (event) => {
    const payload = event && event.payload;
    if (!payload || !current()) return;
    if (payload.kind === "move") {
      if (text(payload.epoch) === fs.session.epoch) activity();
      return;
    }
    if (payload.kind === "key" && payload.detail === 0x09) {
      tabRing(payload.shift === true);
      return;
    }
    activity();
  });

  window.__kelDoFullscreenOwner = Object.freeze({
    publish, sync, stop,
    get state() {
      return fs;
    },
  });
})();
