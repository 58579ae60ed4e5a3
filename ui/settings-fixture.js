// The development card of the settings view: a preview of the account synchronisation played on the program's
// fixture data. It only acts on the user's clicks. Every answer is checked against the generations it was asked
// under, so a reply that arrives after a scenario change or a newer preview changes nothing on screen.
"use strict";

const FIXTURE_PROVIDERS = { my_anime_list: "MyAnimeList", ani_list: "AniList" };
const FIXTURE_STATES = {
  ready: "Proposta pronta", read_failed: "Lettura non disponibile", confirmed: "Confermato", cancelled: "Annullato",
  ambiguous_result: "Esito ambiguo", reread_required: "Rilettura obbligatoria", aligned: "Allineato",
};
const FIXTURE_STATE_STYLE = { read_failed: "error", ambiguous_result: "warn", reread_required: "warn" };

function fixtureState() {
  if (!state.fixtureSync) {
    state.fixtureSync = { preview: null, stale: false, busy: false, inputGeneration: 0, viewGeneration: 0,
      nextPreviewRequest: 0, activePreviewRequest: null, pendingAction: null };
  }
  return state.fixtureSync;
}

function fixtureStatus(text, kind = "") {
  const line = $("fixture-sync-status");
  if (!line) return;
  line.textContent = String(text ?? "");
  line.className = kind ? `status ${kind}` : "status";
}

function fixtureText(value) {
  return value === null || value === undefined ? "" : String(value);
}

function fixtureNumbers(list) {
  return Array.isArray(list) && list.length ? list.map(fixtureText).join(", ") : "—";
}

function fixtureEffectLabel(effect) {
  const kind = effect && effect.kind ? effect.kind : "none";
  if (kind === "none") return "Nessuna azione proposta";
  if (kind === "upload_prefix") return `Invia prefisso ${fixtureText(effect.from)} → ${fixtureText(effect.to)}`;
  if (kind === "apply_local_prefix") {
    return `Applica localmente il prefisso ${fixtureText(effect.from)} → ${fixtureText(effect.to)}`;
  }
  if (kind === "choose_direction") return "Richiede una scelta esplicita di direzione";
  return "Azione bloccata";
}

function fixtureProviders() {
  const preview = fixtureState().preview;
  return preview && Array.isArray(preview.providers) ? preview.providers : [];
}

function fixtureProvider(name) {
  return fixtureProviders().find((entry) => entry && entry.provider === name) ?? null;
}

function fixtureToken(entry) {
  return entry && entry.proposal && entry.proposal.token ? String(entry.proposal.token) : null;
}

function fixtureCard(entry, fx) {
  const name = fixtureText(entry.provider);
  const label = FIXTURE_STATES[entry.state] ?? fixtureText(entry.state);
  const mapping = entry.mapping ?? {};
  const card = h("article", { class: "fixture-provider" },
    h("h4", { text: `${FIXTURE_PROVIDERS[name] ?? name} · fixture` }),
    h("p", { text: `Serie associata: ${fixtureText(entry.seriesTitle)} · ID esplicito: ${fixtureText(entry.remoteId)}` }),
    h("p", { text: `Locale: ${fixtureText(entry.localCount)} · Remoto: `
      + (entry.remoteCount === null || entry.remoteCount === undefined ? "non letto" : fixtureText(entry.remoteCount)) }),
    h("p", { text: `Mapping esplicito ${mapping.verifiedOneToOne === true ? "1:1 verificato" : "non verificato"}`
      + ` · locale ${fixtureNumbers(mapping.localEpisodeNumbers)} ↔ remoto ${fixtureNumbers(mapping.remoteEpisodeNumbers)}` }),
    h("p", { class: FIXTURE_STATE_STYLE[entry.state] ? `status ${FIXTURE_STATE_STYLE[entry.state]}` : "status",
      text: `Stato: ${label} · ${fixtureText(entry.message)}` }),
    entry.plan ? h("p", { text: `Piano: ${fixtureEffectLabel(entry.plan.effect)} · motivo: ${fixtureText(entry.plan.reason)}` })
      : null);
  const token = fixtureToken(entry);
  if (token && entry.state === "ready" && !fx.stale && !(fx.pendingAction && fx.pendingAction.token === token)) {
    const confirm = h("button", { type: "button", class: "ghost slim", text: "Conferma questa proposta" });
    const cancel = h("button", { type: "button", class: "ghost slim", text: "Annulla senza effetti" });
    confirm.addEventListener("click", () => fixtureAction("confirm", name, token, confirm));
    cancel.addEventListener("click", () => fixtureAction("cancel", name, token, cancel));
    card.append(h("div", { class: "settings-actions" }, confirm, cancel));
  }
  return card;
}

function drawFixture() {
  const results = $("fixture-sync-results");
  if (!results) return;
  const fx = fixtureState();
  results.replaceChildren();
  if (!fx.preview) {
    results.append(h("p", { class: "help",
      text: "Richiedi manualmente una preview: non viene avviata durante apertura, refresh o player." }));
    return;
  }
  results.append(h("p", { class: "status warn", text: fixtureText(fx.preview.simulation) }));
  if (fx.stale) {
    results.append(h("p", { class: "status warn", text: "Lo scenario selezionato è cambiato: la preview precedente "
      + "non può essere confermata. Richiedi una nuova preview." }));
  }
  for (const entry of fixtureProviders()) if (entry) results.append(fixtureCard(entry, fx));
}

async function requestFixturePreview() {
  const fx = fixtureState();
  const button = $("fixture-sync-preview");
  const request = ++fx.nextPreviewRequest;
  const scenario = $("fixture-sync-scenario").value;
  const inputGeneration = fx.inputGeneration;
  fx.activePreviewRequest = request;
  fx.busy = true;
  button.disabled = true;
  fixtureStatus("Leggo gli esiti fixture…");
  const current = () => fx.activePreviewRequest === request && fx.inputGeneration === inputGeneration
    && $("fixture-sync-scenario").value === scenario;
  try {
    const preview = await bridge.invoke("account_sync_fixture_preview", { request: { scenario } });
    if (current()) {
      fx.preview = preview;
      fx.stale = false;
      fx.pendingAction = null;
      fx.viewGeneration += 1;
      fixtureStatus("Anteprima fixture aggiornata.", "ok");
    }
  } catch (error) {
    if (current()) fixtureStatus(fixtureText(error).trim() || "Anteprima fixture non disponibile.", "error");
  }
  if (fx.activePreviewRequest === request) {
    fx.activePreviewRequest = null;
    fx.busy = false;
    button.disabled = false;
    drawFixture();
  }
}

// An action belongs to the preview on screen: same view generation and revision, still fresh, and the provider
// still offering the token the button was drawn with.
function fixtureOperationCurrent(operation) {
  const fx = fixtureState();
  return !!fx.preview && !fx.stale && fx.viewGeneration === operation.viewGeneration
    && String(fx.preview.revision) === operation.revision && fixtureToken(fixtureProvider(operation.provider))
      === operation.token;
}

async function fixtureAction(kind, provider, token, button) {
  const fx = fixtureState();
  if (fx.stale || !fx.preview || fx.pendingAction) return;
  const operation = { kind, provider, token, viewGeneration: fx.viewGeneration,
    revision: String(fx.preview.revision) };
  if (!fixtureOperationCurrent(operation)) return;
  fx.pendingAction = operation;
  button.disabled = true;
  fixtureStatus(kind === "confirm" ? "Confermo la singola proposta fixture…" : "Annullamento della proposta fixture…");
  drawFixture();
  try {
    const reply = await bridge.invoke(kind === "confirm" ? "account_sync_fixture_confirm"
      : "account_sync_fixture_cancel", { request: { revision: operation.revision, token } });
    if (fixtureOperationCurrent(operation) && reply && reply.provider === provider) {
      const entry = fixtureProvider(provider);
      let style = "ok";
      if (kind === "confirm" && reply.state === "ambiguous_needs_reread") {
        entry.state = "reread_required";
        style = "warn";
      } else {
        entry.state = kind === "confirm" ? "confirmed" : "cancelled";
      }
      entry.message = reply.message;
      entry.proposal = null;
      fixtureStatus(reply.message, style);
    }
  } catch (error) {
    if (fixtureOperationCurrent(operation)) {
      fixtureStatus(fixtureText(error).trim()
        || (kind === "confirm" ? "Conferma fixture non riuscita." : "Annullamento fixture non riuscito."), "error");
    }
  }
  if (fx.pendingAction === operation) {
    fx.pendingAction = null;
    drawFixture();
  }
}

function fixtureScenarioChanged() {
  const fx = fixtureState();
  fx.inputGeneration += 1;
  fx.viewGeneration += 1;
  fx.stale = true;
  fx.pendingAction = null;
  fx.activePreviewRequest = null;
  fx.busy = false;
  $("fixture-sync-preview").disabled = false;
  fixtureStatus("Scenario modificato: richiedi una nuova preview.", "warn");
  drawFixture();
}

// The card itself; the settings view places it in its system tab.
function buildFixturePanel() {
  fixtureState();
  const scenario = h("select", { id: "fixture-sync-scenario" },
    h("option", { value: "partial_failure", text: "Conferma MAL riuscita · lettura AniList non disponibile" }),
    h("option", { value: "ambiguous_timeout", text: "Timeout MAL ambiguo · rilettura obbligatoria" }));
  const preview = h("button", { type: "button", id: "fixture-sync-preview", class: "ghost",
    text: "Richiedi anteprima fixture" });
  const card = h("section", { class: "fixture-sync", "aria-labelledby": "fixture-sync-title" },
    h("p", { class: "eyebrow", text: "Sviluppo locale" }),
    h("h4", { id: "fixture-sync-title", text: "Anteprima sync account" }),
    h("p", { class: "notice warn" }, h("strong", { text: "Simulazione fixture." }), " ",
      "Nessun account è collegato e non vengono letti, inviati o conservati dati reali."),
    h("div", { class: "field" }, h("label", { for: "fixture-sync-scenario", text: "Scenario deterministico" }), scenario),
    h("div", { class: "settings-actions" }, preview),
    h("p", { id: "fixture-sync-status", class: "status", role: "status" }),
    h("div", { id: "fixture-sync-results", class: "fixture-sync-results", "aria-live": "polite" }));
  scenario.addEventListener("change", fixtureScenarioChanged);
  preview.addEventListener("click", requestFixturePreview);
  return card;
}
