// What the player view and the fullscreen overlay pages share: the time format and the choice lists of the
// audio, subtitle and rate menus, so that both show the same texts for the same snapshot; and how both interval
// editors read a start and end pair.
"use strict";

(function () {
  const rateChoices = Object.freeze([0.75, 1, 1.25]);

  // The one rounding of every time shown, so that the timeline, the resume offer and the slider never disagree by
  // a second: whole seconds to the nearest, never below 0 (an unknown value counts as 0).
  function seconds(ms) {
    const value = typeof ms === "number" && Number.isFinite(ms) ? ms : 0;
    return Math.max(0, Math.round(value / 1000));
  }

  const two = (n) => String(n).padStart(2, "0");

  function format(ms) {
    const total = seconds(ms);
    return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  }

  // The short form of the scene's texts: h:mm:ss with hours, else m:ss, the leading unit unpadded.
  function short(ms) {
    const t = seconds(ms);
    if (t >= 3600) return `${Math.floor(t / 3600)}:${two(Math.floor(t / 60) % 60)}:${two(t % 60)}`;
    return `${Math.floor(t / 60)}:${two(t % 60)}`;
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

  const INVALID_TIMES = "Inserisci tempi validi in secondi, da 0 in su.";
  const INCOMPLETE_PAIR = "Inserisci inizio e fine per ogni intervallo.";

  // A number field whose text does not parse reports an empty value; read as empty it would clear the interval
  // and turn it off for future suggestions too, so it stops the save like any other value that is not a time.
  function intervalPair(start, end) {
    const inputs = [start, end];
    if (inputs.some((input) => input.validity && input.validity.badInput)) return { error: INVALID_TIMES };
    const texts = inputs.map((input) => String(input.value ?? "").trim());
    if (texts[0] === "" && texts[1] === "") return { value: null };
    if (texts[0] === "" || texts[1] === "") return { error: INCOMPLETE_PAIR };
    const numbers = texts.map(Number);
    if (!numbers.every((n) => Number.isFinite(n) && n >= 0)) return { error: INVALID_TIMES };
    return { value: { start_seconds: numbers[0], end_seconds: numbers[1] } };
  }

  // Both kinds from `field(kind, end)`: {values: {opening, ending}} or {error}.
  function readIntervalInputs(field) {
    const values = {};
    for (const kind of ["opening", "ending"]) {
      const pair = intervalPair(field(kind, "start_seconds"), field(kind, "end_seconds"));
      if (pair.error) return { error: pair.error };
      values[kind] = pair.value;
    }
    return { values };
  }

  window.KelDoPlayerControls = Object.freeze({ seconds, format, short, rateChoices, choices, intervalPair, readIntervalInputs });
})();
