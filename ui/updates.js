// The updates view: the running version, the state the maintenance helper reports, the candidate with its notes
// and download progress, and only the next step that state allows. Nothing runs unless the user asks: each
// button is one command, install and restore only after a confirmation. In preview mode the view walks through
// clearly marked example states and asks the backend for nothing but the status.
"use strict";

const UPDATE_CANDIDATE_LABELS = {
  available: "Versione disponibile",
  downloading: "Download in corso",
  pending: "Aggiornamento pronto per l’installazione",
  installed: "Aggiornamento installato",
};
// The step of the course that the phase stands at: check, download, install.
const UPDATE_STEP_OF_PHASE = { idle: 0, checking: 0, available: 0, downloading: 1, pending: 2 };
const UPDATE_RESTORE_PHASES = new Set(["healthy", "installed", "idle"]);
const UPDATE_NO_STATE = "Stato aggiornamenti non disponibile.";

const UPDATE_EXAMPLES = {
  available: { notes: "Esempio di note della versione.", downloaded_bytes: null, total_bytes: null,
    message: "Esempio: aggiornamento disponibile." },
  downloading: { notes: "Esempio di download.", downloaded_bytes: 62, total_bytes: 100,
    message: "Esempio: download in corso." },
  pending: { notes: "Esempio di pacchetto verificato.", downloaded_bytes: 100, total_bytes: 100,
    message: "Esempio: pronto per la conferma di installazione." },
};

function failureRecord(message) {
  return { phase: "error", transaction_id: null, version: null, notes: null, downloaded_bytes: null,
    total_bytes: null, message };
}

function nonEmpty(value) {
  return typeof value === "string" && value !== "";
}

function buildUpdatesView() {
  const steps = ["Verifica versione e note", "Scarica e verifica il pacchetto", "Conferma l’avvio dell’installer"];
  const restore = h("button", { type: "button", id: "update-restore", class: "ghost slim", hidden: true },
    "Ripristina versione nota");
  restore.addEventListener("click", () => update("update_restore_confirmed", {
    title: "Ripristinare la versione nota?",
    text: "Verrà richiesto al helper locale di ripristinare la versione verificata.",
    accept: "Ripristina",
  }));
  $("updates-view").append(h("div", { class: "card update-card" },
    h("p", { class: "eyebrow", text: "Manutenzione" }),
    h("h2", { class: "update-title", text: "Stato dell’aggiornamento" }),
    h("div", { class: "update-frame" },
      h("p", { id: "update-current", class: "version-line" }),
      h("p", { id: "update-state", class: "update-state", role: "status", "aria-live": "polite" }),
      h("div", { id: "update-candidate", class: "candidate", hidden: true },
        h("h3", { id: "update-candidate-title" }),
        h("p", { id: "update-notes" }),
        h("div", { id: "update-progress", class: "progress", hidden: true }, h("span", { class: "progress-fill" }))),
      h("div", { id: "update-actions", class: "update-actions" }),
      h("p", { id: "fixture-note", class: "fixture-note", hidden: true,
        text: "Stato dimostrativo: non avvia rete, download o installazioni." })),
    h("ol", { class: "update-steps" }, steps.map((text) => h("li", { text }))),
    h("details", { class: "update-support" },
      h("summary", { text: "Assistenza aggiornamenti" }),
      h("p", { id: "update-diagnostics", text: "Nessun dettaglio disponibile." }),
      restore)));
}

function updateAction(label, onClick, ghost = false) {
  const button = h("button", { type: "button", class: ghost ? "button ghost" : "button", text: label });
  if (onClick) button.addEventListener("click", onClick);
  return button;
}

// The downloaded share in whole percent, halves upward, at most 100; 35 when no total is known.
function updateProgressWidth(record) {
  const total = record.total_bytes;
  if (typeof total !== "number" || total === 0) return 35;
  const downloaded = typeof record.downloaded_bytes === "number" ? record.downloaded_bytes : 0;
  return Math.min(100, Math.floor((downloaded * 100) / total + 0.5));
}

function renderCandidate(record, phase) {
  const block = $("update-candidate");
  const label = UPDATE_CANDIDATE_LABELS[phase];
  block.hidden = !(label && nonEmpty(record.version));
  if (block.hidden) return;
  $("update-candidate-title").textContent = `${label}: ${record.version}`;
  $("update-notes").textContent = nonEmpty(record.notes) ? record.notes : "Nessuna nota disponibile.";
  const bar = $("update-progress");
  const counted = (value) => typeof value === "number" && value !== 0;
  bar.hidden = !(phase === "downloading" || (counted(record.downloaded_bytes) && counted(record.total_bytes)));
  if (!bar.hidden) bar.querySelector(".progress-fill").style.width = `${updateProgressWidth(record)}%`;
}

function previewAction(phase) {
  if (phase === "idle" || state.updateFixture === null) {
    return updateAction("Mostra esempio disponibilità", () => fixture("available"), true);
  }
  if (phase === "available") return updateAction("Mostra esempio download", () => fixture("downloading"));
  if (phase === "downloading") return updateAction("Mostra esempio verifica", () => fixture("pending"));
  if (phase === "pending") {
    return updateAction("Mostra conferma installazione", async () => {
      if (await ask("Conferma nell’esempio", "Questa anteprima non installerà nulla.", "Mostra esito")) {
        fixture("available");
      }
    });
  }
  return null;
}

function programAction(phase) {
  if (phase === "available") return updateAction("Scarica aggiornamento", () => update("update_download"));
  if (phase === "pending") {
    return updateAction("Installa aggiornamento", () => update("update_install_confirmed", {
      title: "Installare l’aggiornamento?",
      text: "L’installer partirà solo dopo questa conferma.",
      accept: "Installa",
    }));
  }
  if (phase === "checking") {
    const button = updateAction("Verifica in corso…", null, true);
    button.disabled = true;
    return button;
  }
  if (phase === "downloading") return null;
  return updateAction("Verifica aggiornamenti", () => update("update_check"), true);
}

function renderUpdate(record) {
  state.update = record;
  const held = record || {};
  const phase = nonEmpty(held.phase) ? held.phase : "idle";
  $("updates-view").dataset.phase = phase;
  $("update-current").textContent = `Versione corrente: ${state.version}`;
  const line = $("update-state");
  line.textContent = nonEmpty(held.message) ? held.message : UPDATE_NO_STATE;
  line.classList.toggle("error", phase === "rejected" || phase === "error");
  $("update-diagnostics").textContent = `Fase: ${phase}`
    + (nonEmpty(held.transaction_id) ? ` · operazione ${held.transaction_id}` : "");
  const steps = document.querySelectorAll("#updates-view .update-steps li");
  steps.forEach((step, index) => {
    const current = UPDATE_STEP_OF_PHASE[phase] === index;
    step.classList.toggle("current", current);
    if (current) step.setAttribute("aria-current", "step");
    else step.removeAttribute("aria-current");
  });
  renderCandidate(held, phase);

  const actions = $("update-actions");
  actions.replaceChildren();
  const restore = $("update-restore");
  restore.hidden = true;
  $("fixture-note").hidden = !bridge.preview;
  const button = bridge.preview ? previewAction(phase) : programAction(phase);
  if (button) actions.append(button);
  if (!bridge.preview) restore.hidden = !(nonEmpty(held.version) && UPDATE_RESTORE_PHASES.has(phase));
}

async function updateStatus() {
  let reply;
  try {
    reply = await bridge.invoke("update_status");
  } catch {
    renderUpdate(failureRecord(UPDATE_NO_STATE));
    return;
  }
  renderUpdate(reply);
}

async function update(command, confirmation = null) {
  if (confirmation && !(await ask(confirmation.title, confirmation.text, confirmation.accept))) return;
  const checking = command === "update_check";
  // The running state offers no button that could start a second command before this one answers.
  renderUpdate({ ...(state.update || {}), phase: checking ? "checking" : "downloading",
    message: checking ? "Verifica aggiornamenti in corso…" : "Operazione in corso…" });
  let reply;
  try {
    reply = await bridge.invoke(command);
  } catch {
    renderUpdate(failureRecord("Aggiornamenti non disponibili. Consulta l’assistenza locale."));
    return;
  }
  renderUpdate(reply);
}

function fixture(phase) {
  if (!bridge.preview || !Object.prototype.hasOwnProperty.call(UPDATE_EXAMPLES, phase)) return;
  state.updateFixture = phase;
  renderUpdate({ protocol: 1, phase, channel_configured: false, transaction_id: "anteprima", version: "0.6.41",
    ...UPDATE_EXAMPLES[phase] });
}

function onUpdateProgress(event) {
  const payload = (event && event.payload) || {};
  if (!state.update) return;
  renderUpdate({ ...state.update, phase: "downloading", downloaded_bytes: payload.downloaded_bytes ?? null,
    total_bytes: payload.total_bytes ?? null, message: "Download in corso…" });
}

buildUpdatesView();
window.__kelDoReadUpdateStatus = updateStatus;
bridge.listen("kel-do-update-progress", onUpdateProgress).catch(() => {});
