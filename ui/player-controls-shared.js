// What the player view and the fullscreen overlay pages share: the time format and the choice lists of the
// audio, subtitle and rate menus, so that both show the same texts for the same snapshot.
"use strict";

(function () {
  const rateChoices = Object.freeze([0.75, 1, 1.25]);

  function format(ms) {
    const value = typeof ms === "number" && Number.isFinite(ms) ? ms : 0;
    const total = Math.max(0, Math.round(value / 1000));
    const two = (n) => String(n).padStart(2, "0");
    return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  }

  function rateLabel(rate) {
    return `${String(rate).replace(".", ",")}×`;
  }

  function choices(kind, snapshot) {
    const snap = snapshot || {};
    const tracks = (list) => (Array.isArray(list) ? list : [])
      .map((track) => ({ key: track.id, label: String(track.name ?? ""), on: !!track.selected }));
    if (kind === "audio") return tracks(snap.audio_tracks);
    if (kind === "subs") return tracks(snap.subtitle_tracks);
    if (kind === "rate") {
      const current = typeof snap.rate === "number" && Number.isFinite(snap.rate) ? snap.rate : 1;
      return rateChoices.map((rate) => ({ key: rate, label: rateLabel(rate), on: Math.abs(current - rate) < 0.01 }));
    }
    return [];
  }

  window.KelDoPlayerControls = Object.freeze({ format, rateChoices, choices });
})();
