// The page's side of closing to the tray: only a newer generation counts; a suspension stands the player down and
// is then acknowledged with its token, unless a newer suspension or resume came meanwhile; a failed hand-off
// leaves a banner with the way out until the page is reloaded.
"use strict";

window.addEventListener("kel-do-tray-suspend", (event) => {
  const detail = event.detail || {};
  if (!raisePlaybackGeneration(detail.generation)) return;
  const generation = playbackGeneration;
  if (typeof window.__kelDoInvalidateWatchIntent === "function") {
    Promise.resolve(window.__kelDoInvalidateWatchIntent()).catch(() => {});
  }
  const player = window.__kelDoPlayer;
  const stoodDown = player && typeof player.suspendForTray === "function" ? player.suspendForTray() : null;
  Promise.resolve(stoodDown).catch(() => {}).then(() => {
    if (playbackGeneration !== generation) return null;
    return bridge.invoke("tray_renderer_ack", { token: String(detail.token ?? "") });
  }).catch(() => {});
});

window.addEventListener("kel-do-tray-resume", (event) => {
  if (!raisePlaybackGeneration(event.detail)) return;
  const player = window.__kelDoPlayer;
  if (player && typeof player.resumeFromTray === "function") player.resumeFromTray();
});

window.addEventListener("kel-do-tray-error", (event) => {
  const text = String(event.detail ?? "") || "Area di notifica non disponibile.";
  $("tray-error-text").textContent = text;
  $("tray-error").hidden = false;
  toast(text);
  if (!anyDialogOpen()) $("tray-exit").focus({ preventScroll: true });
});

$("tray-exit").addEventListener("click", () => {
  bridge.invoke("tray_exit", {}).catch(() => {
    $("tray-error-text").textContent = "Uscita non disponibile. Riprova.";
  });
});
