// The add dialog: the pasted addresses checked line by line, the save through the program (the only judge of what
// is stored), one outcome per line, the lines still to correct kept in the text, and a retry of the data of a
// source saved without all of it. Saving never starts a download.
"use strict";

const addDialog = {
  results: [],
  saving: false,
  presentation: 0,
  operation: 0,
  refreshes: new Map(),
  nextRefresh: 0,
};

function splitUrls(text) {
  return String(text ?? "").split(/[,;\n\r]/).map((piece) => piece.trim()).filter((piece) => piece !== "");
}

function validUrl(text) {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
  } catch {
    return false;
  }
}

function addLineRows() {
  const saved = new Set((state.personal || []).map((item) => item.url));
  const seen = new Set();
  return splitUrls($("add-urls").value).map((url, position) => {
    let outcome = "candidate";
    if (!validUrl(url)) outcome = "invalid";
    else if (saved.has(url) || seen.has(url)) outcome = "already_present";
    if (outcome !== "invalid") seen.add(url);
    return { position, url, outcome };
  });
}

const ADD_ACQUISITION_NOTES = {
  unsupported: "Fonte salvata; dati non supportati.",
  error: "Fonte salvata; dati non acquisiti.",
  partial: "Fonte salvata; alcuni dati non sono stati acquisiti.",
};
const RETRYABLE_PHASES = new Set(["error", "partial", "unsupported"]);

function addRowLook(row, isResult) {
  if (row.outcome === "added") {
    const phase = row.acquisition && row.acquisition.phase;
    return ["Aggiunta", "ok", ADD_ACQUISITION_NOTES[phase] || "Fonte salvata."];
  }
  if (row.outcome === "already_present") {
    return ["Già presente", "warn", isResult ? "Questa fonte era già salvata." : "Non verrà aggiunta di nuovo."];
  }
  if (row.outcome === "invalid") return ["Non valida", "error", "Serve un URL HTTP o HTTPS con un host."];
  return ["Candidata", "none", "Pronta da salvare."];
}

function appendAddRow(preview, row, isResult) {
  const [label, kind, note] = addRowLook(row, isResult);
  const item = h("div", { class: "add-row" },
    h("div", { class: "add-row-text" }, h("code", { text: row.url }), h("p", { class: "add-note", text: note })),
    h("span", { class: `add-outcome ${kind}`, text: label }));
  if (isResult && row.outcome === "added" && row.acquisition && RETRYABLE_PHASES.has(row.acquisition.phase)) {
    const running = addDialog.refreshes.has(row.url);
    const retry = h("button", { type: "button", class: "button ghost slim", text: running ? "Aggiorno…" : "Aggiorna dati",
      disabled: running || addDialog.saving });
    retry.addEventListener("click", () => retryAcquisition(row));
    item.append(retry);
  }
  if (!isResult) {
    const remove = h("button", { type: "button", class: "button ghost slim", "aria-label": `Rimuovi riga ${row.position + 1}`,
      text: "Rimuovi" });
    remove.addEventListener("click", () => removeDraft(row.position));
    item.append(remove);
  }
  preview.append(item);
}

function renderAdd() {
  const rows = addLineRows();
  const candidates = rows.filter((row) => row.outcome === "candidate").length;
  const results = addDialog.results;
  const preview = $("add-preview");
  preview.replaceChildren();
  if (results.length) {
    preview.append(h("h3", { class: "add-preview-heading", text: "Esiti del salvataggio" }));
    for (const result of results) appendAddRow(preview, result, true);
  }
  if (rows.length) {
    preview.append(h("h3", { class: "add-preview-heading",
      text: results.length ? "Righe da correggere o salvare" : "Controllo delle righe" }));
    for (const row of rows) appendAddRow(preview, row, false);
  }
  preview.hidden = !results.length && !rows.length;

  const submit = $("add-submit");
  submit.hidden = results.length > 0 && candidates === 0;
  submit.disabled = candidates === 0 || addDialog.saving;
  submit.textContent = candidates > 0 ? `Salva ${candidates} ${candidates === 1 ? "fonte" : "fonti"}` : "Salva fonti";
  const close = $("add-close");
  close.disabled = addDialog.saving;
  close.textContent = results.length ? "Chiudi" : "Annulla";
  close.className = results.length && candidates === 0 ? "button" : "button ghost";
}

function addStatus(text, kind = "") {
  const status = $("add-status");
  status.textContent = text;
  status.className = kind ? `status ${kind}` : "status";
}

function setAddSaving(on) {
  const dialog = $("add-dialog");
  if (on) {
    const focused = document.activeElement;
    if (focused === $("add-submit") || focusLost() || !dialog.contains(focused)) $("add-urls").focus();
  }
  addDialog.saving = on;
  $("add-form").setAttribute("aria-busy", on ? "true" : "false");
  dialog.dataset.busy = on ? "true" : "false";
  $("add-urls").readOnly = on;
  renderAdd();
}

function focusAddStatus() {
  const attempt = () => {
    const dialog = $("add-dialog");
    const status = $("add-status");
    if (!dialog.open || addDialog.saving || document.activeElement === status) return;
    const focused = document.activeElement;
    if (focusLost() || !dialog.contains(focused) || focused.disabled || focused.closest("[hidden]")) {
      status.focus({ preventScroll: true });
    }
  };
  attempt();
  requestAnimationFrame(attempt);
}

function textWithout(drop) {
  return splitUrls($("add-urls").value).filter((url, position) => !drop(url, position)).join("\n");
}

async function saveAdd(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
  if (addDialog.saving) return;
  if (!addLineRows().some((row) => row.outcome === "candidate")) {
    addStatus("Aggiungi o correggi almeno una riga valida.", "warn");
    renderAdd();
    return;
  }
  const text = $("add-urls").value;
  addDialog.operation += 1;
  setAddSaving(true);
  addStatus("Salvo fonti e richiedo i dati disponibili…");
  try {
    const answer = await bridge.invoke("library_add", { rawUrls: text });
    const entries = Array.isArray(answer && answer.entries) ? answer.entries : [];
    addDialog.results.push(...entries);
    const settled = new Set(entries.filter((entry) => entry.outcome === "added" || entry.outcome === "already_present")
      .map((entry) => entry.url));
    $("add-urls").value = textWithout((url) => settled.has(url));
    load();
    const missing = entries.some((entry) => entry.outcome === "added" && entry.acquisition
      && RETRYABLE_PHASES.has(entry.acquisition.phase));
    if (missing) addStatus("Fonti salvate; consulta gli esiti per i dati non acquisiti.", "warn");
    else addStatus("Esito del salvataggio disponibile.", "ok");
    requestAnimationFrame(() => {
      const heading = $("add-preview").querySelector(".add-preview-heading");
      if (heading) heading.scrollIntoView({ block: "nearest" });
    });
  } catch {
    addStatus("Salvataggio non riuscito. Le righe restano modificabili.", "error");
  } finally {
    setAddSaving(false);
    focusAddStatus();
  }
}

async function retryAcquisition(entry) {
  if (addDialog.saving || addDialog.refreshes.has(entry.url)) return;
  addDialog.nextRefresh += 1;
  const run = { id: addDialog.nextRefresh, presentation: addDialog.presentation, operation: addDialog.operation };
  addDialog.refreshes.set(entry.url, run);
  const current = () => $("add-dialog").open && run.presentation === addDialog.presentation
    && run.operation === addDialog.operation;
  if (current()) {
    addStatus("Aggiorno i dati disponibili…");
    renderAdd();
    focusAddStatus();
  }
  let completion;
  let status = null;
  try {
    const answer = await bridge.invoke("library_refresh", { url: entry.url });
    status = answer ? answer.status : null;
    load();
    completion = ["Esito aggiornamento disponibile.", "ok"];
  } catch {
    completion = ["Aggiornamento dati non riuscito. La fonte resta salvata.", "error"];
  } finally {
    if (addDialog.refreshes.get(entry.url) === run) {
      addDialog.refreshes.delete(entry.url);
      if (current()) {
        if (status) entry.acquisition = status;
        if (completion) addStatus(...completion);
        renderAdd();
        focusAddStatus();
      }
    }
  }
}

function removeDraft(position) {
  $("add-urls").value = textWithout((url, index) => index === position);
  renderAdd();
  $("add-urls").focus();
}

function openAdd() {
  return showModalWithSurfaceHidden($("add-dialog"), () => $("add-urls").focus(),
    "Impossibile aprire la finestra Aggiungi. Riprova.");
}
window.__kelDoOpenAdd = openAdd;

function bindAdd() {
  const dialog = $("add-dialog");
  // The dialog takes its form's submissions before any other handler of the page.
  $("add-form").addEventListener("submit", saveAdd, true);
  $("add-urls").addEventListener("input", renderAdd);
  $("add-close").addEventListener("click", (event) => {
    event.preventDefault();
    if (addDialog.saving) return;
    dialog.close("cancel");
  });
  dialog.addEventListener("cancel", (event) => {
    if (addDialog.saving) event.preventDefault();
  });
  // Each time the dialog becomes open it shows the current text.
  new MutationObserver(() => {
    if (dialog.open) renderAdd();
  }).observe(dialog, { attributes: true, attributeFilter: ["open"] });
  dialog.addEventListener("close", () => {
    if (addDialog.saving) return;
    addDialog.presentation += 1;
    addDialog.operation += 1;
    addDialog.results = [];
    addStatus("");
    renderAdd();
  });
  renderAdd();
}

bindAdd();
