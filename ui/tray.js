// The page's side of closing to the tray: the newest generation wins, a suspend is acknowledged with its token,
// and the program's tray notices stay shown until the window is live again.
"use strict";

window.addEventListener("kel-do-tray-suspend", (event) => {
  const detail = event.detail || {};
  if (!raisePlaybackGeneration(detail.generation)) return;
  bridge.invoke("tray_renderer_ack", { token: detail.token }).catch(() => {});
});
window.addEventListener("kel-do-tray-resume", (event) => {
  raisePlaybackGeneration(event.detail);
  $("tray-error").hidden = true;
});
window.addEventListener("kel-do-tray-error", (event) => {
  const banner = $("tray-error");
  banner.textContent = String(event.detail ?? "");
  banner.hidden = false;
});
