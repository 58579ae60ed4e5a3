// The intervals and community panel of the player's information pane over a scripted program: what the editor
// sends for what the user typed, which snapshots replace which inputs, when a retained proposal can be accepted,
// and the recovery lines.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { emitEvent, pageReady, scriptedBackend, snapshot, until, useBench } from "./harness.mjs";

const { withPage } = useBench({ before, after });
const URL_A = "https://catalogo.example/serie/alfa";
const DURATION = 1400000;

const recovery = (extra = {}) => ({ association: "source", consent: "enabled", file_setting: "enabled",
  duration: "available", source: "current", phase: "completed", outcome: "proposal", opening_result: "valid",
  ending_result: "missing", ...extra });
const proposal = (id, duration = DURATION) => ({ id, query: { mapping: { mal_id: 7, episode: 1, duration_ms: duration,
  confirmed: false }, binding: "source" }, intervals: { opening: { start_seconds: 90, end_seconds: 180 },
  ending: null }, skip_ids: [], origin: "aniskip" });
const aniskip = (extra = {}) => ({ recovery: recovery(extra.recovery), mode: "unavailable", origin: "", enabled: true,
  mapping: null, message: "", eligibility: { kind: "source_declared_n_to_n", mal_id: 7, episode: 1 },
  unavailable_reason: null, proposal: null, accepted_proposal: null, retained_proposal: false,
  opening_origin: "none", ending_origin: "none", ...extra, ...(extra.recovery ? { recovery: recovery(extra.recovery) } : {}) });

function snap(args, extra = {}) {
  return { phase: "paused", episode: args.episodeKey, episode_key: args.episodeKey, source_url: args.url,
    client_revision: args.clientRevision, time_ms: 5000, resume_ms: 0, completed: false, duration_ms: DURATION,
    seekable: true, volume: 80, muted: false, rate: 1, rate_adjustable: true, audio_tracks: [], subtitle_tracks: [],
    skip_intro_available: false, skip_ending_available: false, skip_message: null, progress_error: null,
    resume_recovery: false, fullscreen: false, message: null, intervals: { opening: null, ending: null },
    aniskip: aniskip(), ...extra };
}

// The program answers each action with the session's snapshot plus what the test says.
function intervalBackend(current = {}) {
  const session = { args: null, extra: current };
  const backend = scriptedBackend({
    startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null,
    library_snapshot: snapshot([]), library_episode_viewing: { source_url: URL_A, availability: "unavailable" },
    player_open: (args) => {
      session.args = args;
      return snap(args, session.extra);
    },
    player_set_stage: null,
    player_action: () => snap(session.args, session.extra),
  });
  backend.session = session;
  return backend;
}

const actions = (backend, kind) => backend.calls.filter((c) => c.name === "player_action"
  && c.args.action.kind === kind).map((c) => c.args.action);

async function openEditor(page, backend) {
  await page.evaluate(async (url) => {
    state.detail = { url, title: "Alfa", episodes: [{ number: "1", title: "Uno", episode_key: "1",
      local_state: "present", manual_watch: null }] };
    await window.__kelDoPlayer.open(url, "1", null, null);
  }, URL_A);
  await page.locator("#pl-more").click();
  await page.locator("#pl-interval-details summary").click();
  await page.locator("#pl-int-save").waitFor({ state: "attached" });
  return backend.session.args;
}

const field = (page, kind, end) => page.locator(`#pl-int-${kind}-${end}`);
const feedback = (page) => page.locator("#pl-more-feedback").textContent();

test("without a known duration the editor is disabled, while refresh and the community toggle still work", async (t) => {
  const backend = intervalBackend({ duration_ms: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openEditor(page, backend);
    assert.equal(await page.locator("#pl-int-group").evaluate((group) => group.disabled), true);
    assert.equal(await page.locator("#pl-int-save").isDisabled(), true);
    assert.equal(await page.locator("#pl-int-note").textContent(), "Disponibili quando la durata è nota.");
    assert.equal(await page.getByLabel("Intro · inizio (s)").isDisabled(), true);
    await page.locator("#pl-aniskip-refresh").click();
    await until(() => actions(backend, "refresh_aniskip").length === 1);
    const args = backend.session.args;
    assert.deepEqual(actions(backend, "refresh_aniskip")[0], { kind: "refresh_aniskip", source_url: URL_A,
      episode_key: "1", client_revision: args.clientRevision });
    assert.equal(await page.locator("#pl-aniskip-disable").textContent(), "Disattiva recupero community");
    await page.locator("#pl-aniskip-disable").click();
    await until(() => actions(backend, "configure_aniskip").length === 1);
    assert.deepEqual(actions(backend, "configure_aniskip")[0], { kind: "configure_aniskip", enabled: false, mapping: null });
  });
});

test("the save sends both kinds with only the changed ones listed, or stops with a message and sends nothing", async (t) => {
  const stored = { opening: { start_seconds: 10, end_seconds: 95 }, ending: { start_seconds: 1300, end_seconds: 1390 } };
  const cases = [
    { name: "only the intro edited", type: { "opening-start": "12", "opening-end": "100.5" },
      sent: { intervals: { opening: { start_seconds: 12, end_seconds: 100.5 }, ending: stored.ending },
        changed_types: ["opening"] } },
    { name: "both intro inputs emptied", type: { "opening-start": "", "opening-end": "" },
      sent: { intervals: { opening: null, ending: stored.ending }, changed_types: ["opening"] } },
    { name: "one input emptied", type: { "ending-end": "" }, message: "Inserisci inizio e fine per ogni intervallo." },
    { name: "text that is not a number", type: { "opening-start": "1e" },
      message: "Inserisci tempi validi in secondi, da 0 in su." },
    { name: "a value beyond any number", type: { "ending-start": "1e999" },
      message: "Inserisci tempi validi in secondi, da 0 in su." },
    { name: "a negative time", type: { "opening-start": "-4" }, message: "Inserisci tempi validi in secondi, da 0 in su." },
    { name: "the same values again", type: { "opening-start": "10" }, message: "Nessuna modifica agli intervalli." },
  ];
  for (const row of cases) {
    const backend = intervalBackend({ intervals: stored });
    await withPage(t, { backend }, async ({ page }) => {
      await pageReady(page);
      await openEditor(page, backend);
      assert.equal(await field(page, "opening", "start").inputValue(), "10", row.name);
      for (const [id, value] of Object.entries(row.type)) {
        const input = page.locator(`#pl-int-${id}`);
        await input.fill("");
        if (value) await input.pressSequentially(value);
      }
      await page.locator("#pl-int-save").click();
      if (row.message) {
        await until(async () => (await feedback(page)) === row.message);
        assert.equal(actions(backend, "configure_intervals").length, 0, row.name);
        assert.equal(await page.locator("#pl-interval-details").getAttribute("open"), "", row.name);
        return;
      }
      await until(() => actions(backend, "configure_intervals").length === 1);
      assert.deepEqual(actions(backend, "configure_intervals")[0], { kind: "configure_intervals", ...row.sent }, row.name);
    });
  }
});

test("a confirmed save closes the section; an unconfirmed one keeps the user's values and says so", async (t) => {
  const backend = intervalBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openEditor(page, backend);
    await field(page, "opening", "start").fill("30");
    await field(page, "opening", "end").fill("120");
    const refused = backend.hold("player_action");
    await page.locator("#pl-int-save").click();
    await refused.reached;
    refused.fail("Salvataggio rifiutato");
    await until(async () => (await feedback(page)) === "Salvataggio intervalli non confermato.");
    assert.equal(await page.locator("#pl-interval-details").getAttribute("open"), "");
    assert.equal(await field(page, "opening", "start").inputValue(), "30");

    // The program's answer carries the save's error: it is the feedback.
    backend.session.extra = { progress_error: "Intervalli non salvati: disco pieno" };
    await page.locator("#pl-int-save").click();
    await until(async () => (await feedback(page)) === "Intervalli non salvati: disco pieno");

    backend.session.extra = { intervals: { opening: { start_seconds: 30, end_seconds: 120 }, ending: null } };
    await page.locator("#pl-int-save").click();
    await until(async () => (await feedback(page)) === "Intervalli salvati per questo file.");
    assert.equal(await page.locator("#pl-interval-details").getAttribute("open"), null);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Intro e outro");
  });
});

test("a snapshot arriving while editing replaces only the inputs the user has not touched", async (t) => {
  const backend = intervalBackend({ intervals: { opening: { start_seconds: 10, end_seconds: 95 }, ending: null } });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    const args = await openEditor(page, backend);
    await field(page, "opening", "start").fill("15");
    await emitEvent(page, "player-state", snap(args, { intervals: { opening: { start_seconds: 11, end_seconds: 96 },
      ending: { start_seconds: 1300, end_seconds: 1380 } } }));
    assert.equal(await field(page, "opening", "start").inputValue(), "15");
    assert.equal(await field(page, "opening", "end").inputValue(), "96");
    assert.equal(await field(page, "ending", "start").inputValue(), "1300");
    assert.equal(await field(page, "ending", "end").inputValue(), "1380");
    // An input put back to what the snapshot says follows the snapshots again.
    await field(page, "opening", "start").fill("11");
    await emitEvent(page, "player-state", snap(args, { intervals: { opening: { start_seconds: 12, end_seconds: 96 },
      ending: null } }));
    assert.equal(await field(page, "opening", "start").inputValue(), "12");
    assert.equal(await field(page, "ending", "start").inputValue(), "");
  });
});

test("a retained proposal is accepted once, and never when it was made for another duration", async (t) => {
  const offer = (duration, extra = {}) => ({ aniskip: aniskip({ proposal: proposal("p-1", duration),
    retained_proposal: true, mode: "saved", ...extra }) });
  const backend = intervalBackend(offer(DURATION - 1000));
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    const args = await openEditor(page, backend);
    const status = page.locator("#pl-aniskip-status");
    assert.match(await status.textContent(), /Nuovi suggerimenti AniSkip: intro 90–180 s, outro non disponibile\./);
    const accept = page.locator("#pl-aniskip-accept-retained");
    assert.equal(await accept.isDisabled(), true);
    assert.equal(await page.evaluate(() => KelDoPlayerIntervals.acceptRetainedAllowed("p-1")), false);

    const blocked = [{ recovery: { consent: "disabled" } }, { recovery: { source: "changed" } },
      { recovery: { file_setting: "disabled" } }, { recovery: { phase: "attempt" } }];
    for (const extra of blocked) {
      await emitEvent(page, "player-state", snap(args, offer(DURATION, extra)));
      assert.equal(await accept.isDisabled(), true, JSON.stringify(extra));
    }
    await emitEvent(page, "player-state", snap(args, offer(DURATION)));
    assert.equal(await accept.isDisabled(), false);
    assert.equal(await page.evaluate(() => KelDoPlayerIntervals.acceptRetainedAllowed("p-2")), false);
    const held = backend.hold("player_action");
    await accept.click();
    await held.reached;
    await page.evaluate(() => document.getElementById("pl-aniskip-accept-retained").click());
    assert.equal(await page.evaluate(() => KelDoPlayerIntervals.acceptRetainedAllowed("p-1")), false);
    held.release(snap(args, offer(DURATION, { accepted_proposal: "p-1" })));
    await until(async () => !(await page.locator("#pl-aniskip-accept-retained").count()));
    assert.deepEqual(actions(backend, "accept_retained_aniskip"), [{ kind: "accept_retained_aniskip",
      source_url: URL_A, episode_key: "1", client_revision: args.clientRevision, proposal_id: "p-1" }]);
  });
});

test("community intervals name their origin and can be turned off one kind at a time", async (t) => {
  const intervals = { opening: { start_seconds: 90, end_seconds: 180 }, ending: { start_seconds: 1300, end_seconds: 1390 } };
  const backend = intervalBackend({ intervals, aniskip: aniskip({ mode: "automatic_applied", opening_origin: "community",
    ending_origin: "manual", eligibility: { kind: "catalog_title_n_to_n", mal_id: 7, episode: 1 }, enabled: false }) });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openEditor(page, backend);
    const status = await page.locator("#pl-aniskip-status").textContent();
    assert.match(status, /Intervalli community applicati automaticamente\./);
    assert.match(status, /Origine: AniSkip; serie associata tramite catalogo, edizione non certificata\./);
    assert.match(status, /Intro: intervallo community automatico/);
    assert.match(status, /Outro: manuale/);
    assert.equal(await page.locator("#pl-aniskip-disable").textContent(), "Riattiva recupero community");
    assert.equal(await page.getByRole("button", { name: "Disattiva outro" }).count(), 0);
    await page.getByRole("button", { name: "Disattiva intro" }).click();
    await until(() => actions(backend, "configure_intervals").length === 1);
    assert.deepEqual(actions(backend, "configure_intervals")[0], { kind: "configure_intervals",
      intervals: { opening: null, ending: intervals.ending }, changed_types: ["opening"] });
  });
});

test("the recovery lines follow the snapshot, and unknown words read Non determinabile", async (t) => {
  const backend = intervalBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    const args = await openEditor(page, backend);
    await page.locator("#pl-recovery-details summary").click();
    const lines = () => page.locator("#pl-recovery-state p").allTextContents();
    assert.deepEqual(await lines(), ["Associazione: Dichiarata dalla fonte", "Consenso globale: Attivo",
      "Recupero per il file: Consentito dalle impostazioni del file", "Durata: Disponibile",
      "Fonte: Generazione della sessione invariata", "Fase: Tentativo concluso", "Esito: Proposta ricevuta",
      "Intro: Nessun intervallo attivo", "Intro ricevuta: Valida", "Outro ricevuta: Nessun intervallo restituito",
      "Outro: Nessun intervallo attivo"]);
    await emitEvent(page, "player-state", snap(args, { aniskip: aniskip({ opening_origin: "accepted",
      recovery: { association: "catalog", phase: "attempt", outcome: "someday", consent: "" } }) }));
    const now = await lines();
    assert.equal(now[0], "Associazione: Dal catalogo");
    assert.equal(now[1], "Consenso globale: Non determinabile");
    assert.equal(now[5], "Fase: Funzione di recupero avviata; invio non verificato");
    assert.equal(now[6], "Esito: Non determinabile");
    assert.equal(now[7], "Intro: Intervallo accettato");
    assert.equal(await page.locator("#pl-aniskip-refresh").textContent(), "Aggiornamento in corso…");
    assert.equal(await page.locator("#pl-aniskip-refresh").isDisabled(), true);
  });
});
