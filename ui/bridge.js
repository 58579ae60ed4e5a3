// The page's one way to the program: the shell's injected object when the page runs inside kel-do-desktop,
// else the preview backend of preview.js (built lazily, since that script loads after this one).
"use strict";

// The newest close-to-tray generation the page was told, as decimal text; only ever raised.
let playbackGeneration = "0";

function raisePlaybackGeneration(text) {
  // Digits only, as the program writes it: a blank, a sign or a fraction is not a generation.
  const value = typeof text === "string" ? text : typeof text === "number" ? String(text) : "";
  if (!/^[0-9]+$/.test(value)) return false;
  // Generations are 64-bit on the program side, beyond what a Number holds exactly.
  if (BigInt(value) <= BigInt(playbackGeneration)) return false;
  playbackGeneration = BigInt(value).toString();
  return true;
}

const GENERATION_COMMANDS = new Set([
  "player_open", "player_action", "player_set_stage", "player_fullscreen", "player_focus_interface",
  "library_play_episode",
]);

const bridge = (function () {
  const shell = window.__KELDO__;
  const native = shell && shell.core && typeof shell.core.invoke === "function" ? shell : null;
  let backend = null;
  function target() {
    if (native) return (name, args) => native.core.invoke(name, args);
    if (!backend) backend = mock();
    return (name, args) => backend.invoke(name, args);
  }
  return {
    preview: !native,
    events: native && native.event && typeof native.event.listen === "function" ? native.event : null,
    invoke(name, args = {}) {
      let payload = args ?? {};
      if (GENERATION_COMMANDS.has(name)) {
        payload = { ...payload };
        if (payload.playbackGeneration === undefined || payload.playbackGeneration === null) {
          payload.playbackGeneration = playbackGeneration;
        }
      }
      try {
        return Promise.resolve(target()(name, payload));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (!this.events) return Promise.resolve(null);
      return Promise.resolve(this.events.listen(event, handler));
    },
  };
})();
