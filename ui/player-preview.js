// Without the program behind the page, a labelled synthetic engine answers the player's commands so that the
// view can be seen and tried; nothing here touches a real file.
"use strict";

(function () {
  if (!bridge.preview) return;
  const DURATION_MS = 1540000;
  const TICK_MS = 250;
  const base = () => ({
    phase: "closed", episode: null, episode_key: null, source_url: null, client_revision: null, time_ms: 0,
    resume_ms: null, completed: false, duration_ms: DURATION_MS, seekable: true, volume: 80, muted: false, rate: 1,
    rate_adjustable: false, audio_tracks: [{ id: 1, name: "Traccia sintetica A", selected: true },
      { id: 2, name: "Traccia sintetica B", selected: false }],
    subtitle_tracks: [{ id: -1, name: "Disattivati", selected: true }, { id: 3, name: "Sottotitoli sintetici", selected: false }],
    skip_intro_available: false, skip_ending_available: false, skip_message: null, progress_error: null,
    resume_recovery: false, fullscreen: false, message: null,
  });
  let engine = base();
  let timer = null;
  const copy = () => JSON.parse(JSON.stringify(engine));

  function push() {
    window.dispatchEvent(new CustomEvent("kel-do-player-state", { detail: copy() }));
    return copy();
  }

  function ticking(on) {
    if (on && timer === null) {
      timer = setInterval(() => {
        if (engine.phase !== "playing") return;
        engine.time_ms = Math.min(DURATION_MS, engine.time_ms + TICK_MS * engine.rate);
        if (engine.time_ms >= DURATION_MS) {
          engine.phase = "ended";
          ticking(false);
        }
        push();
      }, TICK_MS);
    } else if (!on && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  }

  function select(list, id) {
    return list.map((track) => ({ ...track, selected: track.id === id }));
  }

  function action(a) {
    switch (a.kind) {
      case "play":
        if (engine.phase === "ended") engine.time_ms = 0;
        engine.phase = "playing";
        engine.rate_adjustable = true;
        ticking(true);
        break;
      case "pause":
        if (engine.phase !== "playing") return copy();
        engine.phase = "paused";
        break;
      case "seek":
        engine.time_ms = Math.min(Math.max(0, Number(a.ms) || 0), DURATION_MS - 250);
        break;
      case "volume":
        engine.volume = Math.min(100, Math.max(0, Number(a.percent) || 0));
        engine.muted = engine.volume === 0;
        break;
      case "mute": engine.muted = !!a.on; break;
      case "audio_track": engine.audio_tracks = select(engine.audio_tracks, a.id); break;
      case "subtitle": engine.subtitle_tracks = select(engine.subtitle_tracks, a.id); break;
      case "rate": engine.rate = Number(a.rate) || 1; break;
      case "retry": engine.phase = "ready"; break;
      case "close":
        engine = { ...base(), volume: engine.volume, muted: engine.muted };
        ticking(false);
        break;
      default: return copy();
    }
    return push();
  }

  const passOn = bridge.invoke.bind(bridge);
  bridge.invoke = function (name, args = {}) {
    if (!String(name).startsWith("player_")) return passOn(name, args);
    const payload = args || {};
    if (name === "player_open") {
      if (String(payload.episodeKey) === "7") return Promise.reject("Il file finale dell’episodio non è disponibile");
      ticking(false);
      engine = { ...base(), volume: engine.volume, muted: engine.muted, phase: "ready", episode: String(payload.episodeKey),
        episode_key: String(payload.episodeKey), source_url: payload.url, client_revision: payload.clientRevision };
      return Promise.resolve(push());
    }
    if (name === "player_action") return Promise.resolve(action(payload.action || {}));
    if (name === "player_fullscreen") {
      engine.fullscreen = !!payload.on;
      return Promise.resolve(push());
    }
    return Promise.resolve(null);
  };

  const ERRORS = { error_open: "Il file è presente, ma l’apertura non è riuscita.",
    error_playback: "La riproduzione si è interrotta." };

  // "#player-preview" or "#player-preview=<phase>": a synthetic series opened on episode 4 in that phase.
  async function openFromFragment(fragment) {
    const match = /^#player-preview(?:=(ready|playing|paused|ended|error_open|error_playback))?$/.exec(fragment);
    if (!match) return;
    const wanted = match[1] || "ready";
    const url = "offline://preview";
    state.detail = { url, title: "Serie sintetica", episodes: Array.from({ length: 8 }, (_, i) => ({
      number: String(i + 1), title: `Episodio di prova ${i + 1}`, episode_key: String(i + 1),
      local_state: i === 7 ? "absent" : "present", manual_watch: null })) };
    const player = window.__kelDoPlayer;
    await player.open(url, "4", null, { current: () => true, autoplay: false });
    if (wanted === "playing" || wanted === "paused") await player.act({ kind: "play" });
    if (wanted === "paused") await player.act({ kind: "pause" });
    if (wanted === "ended") {
      engine.phase = "ended";
      engine.time_ms = DURATION_MS;
      push();
    }
    if (ERRORS[wanted]) {
      engine.phase = wanted;
      engine.message = ERRORS[wanted];
      push();
    }
  }

  window.__kelDoPlayerPreview = Object.freeze({ engine: copy, openFromFragment });
})();
