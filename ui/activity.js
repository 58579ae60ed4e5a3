// The activity view: for every source of the library, the last download request the program keeps and the state
// of its periodic check, read one source after the other, with a button that opens the source's detail.
"use strict";

let activityEpoch = 0;
let activityReturnUrl = null;

// Made on first use: building a date formatter loads the locale's data, which the page's start does not need.
let activityDateFormat = null;
function activityDate(date) {
  if (!activityDateFormat) activityDateFormat = new Intl.DateTimeFormat("it-IT", { dateStyle: "short", timeStyle: "short" });
  return activityDateFormat.format(date);
}

function activityDownloadLine(reply) {
  if (reply === null || reply === undefined) return "Nessuna richiesta download conservata per questa fonte.";
  return `Ultimo download: ${reply.message || "Stato non disponibile."}`;
}

function activityFollowLine(reply) {
  if (!reply || typeof reply.runtimeRunning !== "boolean" || typeof reply.enabled !== "boolean") {
    return "Controllo fonte: stato non disponibile.";
  }
  let text;
  if (!reply.runtimeRunning) text = "Controllo non attivo in questa sessione.";
  else if (!reply.enabled) text = "Controllo disattivato.";
  else if (reply.complete === true) text = "In pausa: la fonte indica serie completa.";
  else if (!reply.baseline) text = "Prima lettura senza arretrato.";
  else if (reply.lastResult === "errore") text = "Ultimo controllo non riuscito.";
  else if (reply.lastResult === "orario_non_disponibile") text = "Orario non disponibile: controllo periodico attivo.";
  else text = "Controllo attivo.";
  if (typeof reply.nextDue === "number" && Number.isFinite(reply.nextDue)) {
    text += ` Prossimo controllo: ${activityDate(new Date(reply.nextDue * 1000))}.`;
  }
  if (reply.pending) text += ` ${counted(reply.pending, "voce attende", "voci attendono")} la coda.`;
  if (reply.pendingBlocked === true) text += " Accodamento non riuscito.";
  return text;
}

async function readActivity() {
  activityEpoch += 1;
  const epoch = activityEpoch;
  const active = () => epoch === activityEpoch && state.view === "activity";
  const sources = state.library.slice();
  const list = $("activity-sources");
  list.replaceChildren();
  const status = $("activity-status");
  status.textContent = sources.length ? "Lettura degli stati locali…" : "Nessuna fonte in libreria.";
  for (const item of sources) {
    if (!active()) return;
    const download = h("p", { class: "activity-download", text: "Ultimo download: lettura…" });
    const follow = h("p", { class: "activity-follow", text: "Controllo fonte: lettura…" });
    const open = h("button", { type: "button", class: "button ghost", text: "Apri scheda" });
    open.addEventListener("click", () => callIfPresent(window.__kelDoOpenDetail, item.url));
    list.append(h("article", { class: "activity-source", "data-source-url": item.url },
      h("h2", { text: item.title ? String(item.title) : labelUrl(item.url) }), download, follow, open));
    if (activityReturnUrl === item.url && document.activeElement === $("page-title")) {
      open.focus();
      activityReturnUrl = null;
    }
    try {
      const reply = await bridge.invoke("library_download_status", { url: item.url, jobId: null });
      if (!active()) return;
      download.textContent = activityDownloadLine(reply);
    } catch {
      if (!active()) return;
      download.textContent = "Ultimo download: stato non disponibile.";
    }
    try {
      const reply = await bridge.invoke("library_followed_status", { url: item.url });
      if (!active()) return;
      follow.textContent = activityFollowLine(reply);
    } catch {
      if (!active()) return;
      follow.textContent = "Controllo fonte: stato non disponibile.";
    }
  }
  if (active() && sources.length) {
    status.textContent = "Stati locali letti. Il prossimo controllo non è una data di uscita garantita.";
  }
}

// Only a return from a detail refocuses the row it was opened from; any other way in starts at the title.
function showActivity({ fromDetail = false } = {}) {
  $("library-view").hidden = true;
  $("activity-view").hidden = false;
  state.view = "activity";
  const [title, subtitle] = pages.activity;
  $("page-title").textContent = title;
  $("page-subtitle").textContent = subtitle;
  for (const button of document.querySelectorAll(".nav-item[data-view]")) {
    if (button.dataset.view === "library") button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  $("main-scroll").scrollTop = 0;
  const returnTo = callIfPresent(window.__kelDoDetailReturnTarget, "activity");
  activityReturnUrl = fromDetail ? returnTo || null : null;
  $("page-title").tabIndex = -1;
  $("page-title").focus();
  return readActivity();
}
window.__kelDoShowActivity = showActivity;
window.__kelDoLeaveActivity = () => {
  activityEpoch += 1;
};

$("activity-refresh").addEventListener("click", () => readActivity());

// The filter disclosure of the library starts open.
$("library-filter-panel").open = true;
