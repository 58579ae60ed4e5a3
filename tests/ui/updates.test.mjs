// The updates view against a scripted program behind the shell's shim, and in preview mode: the phases and their
// one next step, the bar's share, progress events, the confirmations, the failures and the example walk.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { emitEvent, pageReady, scriptedBackend, snapshot, useBench } from "./harness.mjs";

const bench = useBench({ before, after });
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const startup = { startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null,
  library_snapshot: snapshot([]) };

function record(phase, extra = {}) {
  return { protocol: 1, phase, channel_configured: true, transaction_id: null, version: null, notes: null,
    downloaded_bytes: null, total_bytes: null, message: `Messaggio ${phase}.`, ...extra };
}

// What the view shows, read as a user sees it.
async function view(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const element = document.getElementById(id);
      return !!element && !element.closest("[hidden]");
    };
    const bar = document.querySelector("#update-progress .progress-fill");
    return {
      phase: document.getElementById("updates-view").dataset.phase,
      current: document.getElementById("update-current").textContent,
      state: document.getElementById("update-state").textContent,
      error: document.getElementById("update-state").classList.contains("error"),
      candidate: shown("update-candidate") ? document.getElementById("update-candidate-title").textContent : null,
      notes: shown("update-candidate") ? document.getElementById("update-notes").textContent : null,
      bar: shown("update-progress") ? bar.style.width : null,
      buttons: [...document.querySelectorAll("#update-actions button")].map((b) => (b.disabled ? "(off) " : "")
        + b.textContent),
      restore: shown("update-restore"),
      diagnostics: document.getElementById("update-diagnostics").textContent,
      note: shown("fixture-note"),
      step: document.querySelector("#updates-view .update-steps li[aria-current]")?.textContent ?? null,
    };
  });
}

async function openUpdates(page) {
  await pageReady(page);
  await page.getByRole("button", { name: "Aggiornamenti" }).click();
}

test("each phase shows its candidate, its bar and the one step it allows", async (t) => {
  const cases = [
    { name: "available without notes", record: record("available", { version: "0.7.0" }),
      expect: { candidate: "Versione disponibile: 0.7.0", notes: "Nessuna nota disponibile.", bar: null,
        buttons: ["Scarica aggiornamento"], restore: false, step: "Verifica versione e note" } },
    { name: "downloading without a total", record: record("downloading", { version: "0.7.0", downloaded_bytes: 10 }),
      expect: { candidate: "Download in corso: 0.7.0", bar: "35%", buttons: [], restore: false,
        step: "Scarica e verifica il pacchetto" } },
    { name: "a share rounds halves up", record: record("downloading", { version: "0.7.0", downloaded_bytes: 1,
      total_bytes: 8 }), expect: { bar: "13%" } },
    { name: "more than the total stops at 100", record: record("downloading", { version: "0.7.0",
      downloaded_bytes: 300, total_bytes: 200 }), expect: { bar: "100%" } },
    { name: "pending, all downloaded", record: record("pending", { version: "0.7.0", notes: "Correzioni.",
      downloaded_bytes: 100, total_bytes: 100 }),
      expect: { candidate: "Aggiornamento pronto per l’installazione: 0.7.0", notes: "Correzioni.", bar: "100%",
        buttons: ["Installa aggiornamento"], step: "Conferma l’avvio dell’installer" } },
    { name: "idle with the last verified version", record: record("idle", { version: "0.6.41" }),
      expect: { candidate: null, buttons: ["Verifica aggiornamenti"], restore: true, step: "Verifica versione e note" } },
    { name: "idle without a version", record: record("idle"), expect: { restore: false } },
    { name: "healthy", record: record("healthy", { version: "0.6.41" }), expect: { restore: true, step: null } },
    { name: "installer dispatching", record: record("installer_dispatching", { version: "0.7.0" }),
      expect: { candidate: null, buttons: ["Verifica aggiornamenti"], restore: false, error: false,
        state: "Messaggio installer_dispatching." } },
    { name: "rejected", record: record("rejected", { transaction_id: "tx-9" }),
      expect: { error: true, buttons: ["Verifica aggiornamenti"], diagnostics: "Fase: rejected · operazione tx-9" } },
    { name: "pending without a transaction", record: record("pending"), expect: { diagnostics: "Fase: pending",
      candidate: null } },
    { name: "no message", record: record("available", { message: null }),
      expect: { state: "Stato aggiornamenti non disponibile." } },
  ];
  for (const row of cases) {
    const backend = scriptedBackend({ ...startup, update_status: row.record });
    await bench.withPage(t, { backend }, async ({ page, log }) => {
      await openUpdates(page);
      await page.locator(`#updates-view[data-phase="${row.record.phase}"]`).waitFor({ state: "attached" });
      const shown = await view(page);
      for (const [key, value] of Object.entries(row.expect)) assert.deepEqual(shown[key], value, `${row.name}: ${key}`);
      assert.equal(shown.current, "Versione corrente: 0.6.41");
      assert.equal(shown.note, false);
      assert.deepEqual(log.violations, []);
    });
  }
});

test("a check runs with one disabled button, then the course goes on through a confirmed install", async (t) => {
  const backend = scriptedBackend({ ...startup, update_status: record("idle", { version: "0.6.41" }) });
  await bench.withPage(t, { backend }, async ({ page }) => {
    await openUpdates(page);
    await page.getByRole("button", { name: "Verifica aggiornamenti" }).waitFor();
    const check = backend.hold("update_check");
    await page.getByRole("button", { name: "Verifica aggiornamenti" }).click();
    await check.reached;
    let shown = await view(page);
    assert.deepEqual([shown.phase, shown.state, shown.buttons, shown.restore],
      ["checking", "Verifica aggiornamenti in corso…", ["(off) Verifica in corso…"], false]);
    check.release(record("available", { version: "0.7.0", transaction_id: "tx-1" }));
    await page.getByRole("button", { name: "Scarica aggiornamento" }).waitFor();

    // The download: progress events move the bar while the command runs; its reply ends it.
    const download = backend.hold("update_download");
    await page.getByRole("button", { name: "Scarica aggiornamento" }).click();
    await download.reached;
    shown = await view(page);
    assert.deepEqual([shown.state, shown.buttons, shown.bar], ["Operazione in corso…", [], "35%"]);
    await emitEvent(page, "kel-do-update-progress", { protocol: 1, transaction_id: "tx-1", downloaded_bytes: 50,
      total_bytes: 200 });
    shown = await view(page);
    assert.deepEqual([shown.candidate, shown.bar, shown.state], ["Download in corso: 0.7.0", "25%", "Download in corso…"]);
    download.release(record("pending", { version: "0.7.0", downloaded_bytes: 200, total_bytes: 200 }));
    await page.getByRole("button", { name: "Installa aggiornamento" }).waitFor();

    // Declining the confirmation sends nothing and changes nothing.
    const before = await view(page);
    await page.getByRole("button", { name: "Installa aggiornamento" }).click();
    await page.locator("#confirm-dialog[open]").waitFor();
    assert.equal(await page.locator("#confirm-title").textContent(), "Installare l’aggiornamento?");
    assert.equal(await page.locator("#confirm-copy").textContent(), "L’installer partirà solo dopo questa conferma.");
    assert.equal(await page.locator("#confirm-accept").textContent(), "Installa");
    const colours = await page.evaluate(() => {
      const style = (id) => getComputedStyle(document.getElementById(id));
      return { form: getComputedStyle(document.querySelector("#confirm-dialog form")).backgroundColor,
        text: style("confirm-title").color, accept: style("confirm-accept").backgroundColor,
        acceptText: style("confirm-accept").color };
    });
    assert.deepEqual(colours, { form: "rgb(28, 36, 32)", text: "rgb(240, 238, 228)", accept: "rgb(240, 189, 121)",
      acceptText: "rgb(33, 27, 19)" });
    await page.getByRole("button", { name: "Annulla" }).click();
    assert.deepEqual(await view(page), before);
    assert.equal(backend.calls.filter((c) => c.name === "update_install_confirmed").length, 0);

    backend.hold("update_install_confirmed").release(record("installer_dispatching"));
    await page.getByRole("button", { name: "Installa aggiornamento" }).click();
    await page.locator("#confirm-accept").click();
    await page.locator('#updates-view[data-phase="installer_dispatching"]').waitFor({ state: "attached" });
    assert.deepEqual(backend.calls.filter((c) => c.name.startsWith("update_")).map((c) => [c.name, c.args]), [
      ["update_status", {}], ["update_check", {}], ["update_download", {}], ["update_install_confirmed", {}]]);
  });
});

test("restore asks first and runs without buttons; failures show their own sentence and offer a new check",
  async (t) => {
    const backend = scriptedBackend({ ...startup, update_status: record("idle", { version: "0.6.41" }) });
    await bench.withPage(t, { backend }, async ({ page }) => {
      await openUpdates(page);
      await page.locator("summary", { hasText: "Assistenza aggiornamenti" }).click();
      const restore = backend.hold("update_restore_confirmed");
      await page.getByRole("button", { name: "Ripristina versione nota" }).click();
      assert.equal(await page.locator("#confirm-title").textContent(), "Ripristinare la versione nota?");
      assert.equal(await page.locator("#confirm-copy").textContent(),
        "Verrà richiesto al helper locale di ripristinare la versione verificata.");
      await page.locator("#confirm-accept").click();
      await restore.reached;
      const shown = await view(page);
      assert.deepEqual([shown.candidate, shown.bar, shown.state, shown.buttons, shown.restore],
        ["Download in corso: 0.6.41", "35%", "Operazione in corso…", [], false]);
      restore.fail("Aggiornamenti non disponibili. Consulta la diagnostica locale.");
      await page.locator('#updates-view[data-phase="error"]').waitFor({ state: "attached" });
      const failed = await view(page);
      assert.deepEqual([failed.state, failed.error, failed.buttons, failed.candidate],
        ["Aggiornamenti non disponibili. Consulta l’assistenza locale.", true, ["Verifica aggiornamenti"], null]);
      // A later visit shows the held state again without asking.
      await page.getByRole("button", { name: "Libreria" }).click();
      await page.getByRole("button", { name: "Aggiornamenti" }).click();
      assert.equal(backend.calls.filter((c) => c.name === "update_status").length, 1);
      assert.equal((await view(page)).phase, "error");
    });
    const refused = scriptedBackend({ ...startup, update_status: () => Promise.reject("no") });
    await bench.withPage(t, { backend: refused }, async ({ page }) => {
      await openUpdates(page);
      await page.locator('#updates-view[data-phase="error"]').waitFor({ state: "attached" });
      const shown = await view(page);
      assert.deepEqual([shown.state, shown.error, shown.buttons],
        ["Stato aggiornamenti non disponibile.", true, ["Verifica aggiornamenti"]]);
    });
  });

test("a progress event before any state is held changes nothing", async (t) => {
  const backend = scriptedBackend({ ...startup });
  const status = backend.hold("update_status");
  await bench.withPage(t, { backend }, async ({ page }) => {
    await openUpdates(page);
    await status.reached;
    await emitEvent(page, "kel-do-update-progress", { protocol: 1, transaction_id: null, downloaded_bytes: 5,
      total_bytes: null });
    assert.equal(await page.evaluate(() => state.update), null);
    assert.equal(await page.locator("#updates-view").getAttribute("data-phase"), null);
    status.release(record("idle"));
    await page.locator('#updates-view[data-phase="idle"]').waitFor({ state: "attached" });
  });
});

test("preview walks through marked examples and asks for nothing but the status", async (t) => {
  await bench.withPage(t, { hash: "#updates" }, async ({ page }) => {
    await pageReady(page);
    const invoked = [];
    await page.exposeBinding("__keldoSawInvoke", (_source, name) => invoked.push(name));
    await page.evaluate(() => {
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (name, args) => {
        window.__keldoSawInvoke(name);
        return invoke(name, args);
      };
    });
    let shown = await view(page);
    assert.deepEqual([shown.phase, shown.state, shown.buttons, shown.note, shown.restore],
      ["idle", "Nessuna verifica eseguita in questa anteprima.", ["Mostra esempio disponibilità"], true, false]);
    await page.getByRole("button", { name: "Mostra esempio disponibilità" }).click();
    shown = await view(page);
    assert.deepEqual([shown.candidate, shown.diagnostics, shown.buttons],
      ["Versione disponibile: 0.6.41", "Fase: available · operazione anteprima", ["Mostra esempio download"]]);
    await page.getByRole("button", { name: "Mostra esempio download" }).click();
    shown = await view(page);
    assert.deepEqual([shown.bar, shown.state, shown.buttons], ["62%", "Esempio: download in corso.",
      ["Mostra esempio verifica"]]);
    await page.getByRole("button", { name: "Mostra esempio verifica" }).click();
    assert.deepEqual((await view(page)).buttons, ["Mostra conferma installazione"]);
    await page.getByRole("button", { name: "Mostra conferma installazione" }).click();
    assert.equal(await page.locator("#confirm-title").textContent(), "Conferma nell’esempio");
    assert.equal(await page.locator("#confirm-copy").textContent(), "Questa anteprima non installerà nulla.");
    await page.locator("#confirm-accept").click();
    await page.locator('#updates-view[data-phase="available"]').waitFor({ state: "attached" });
    assert.deepEqual(invoked, []);
    assert.equal(await page.evaluate(() => state.updateFixture), "available");
  });
});

test("axe finds nothing in the updates view in either theme, with a candidate and its bar shown", async (t) => {
  for (const theme of ["dark", "light"]) {
    const backend = scriptedBackend({ ...startup, update_status: record("pending", { version: "0.7.0",
      downloaded_bytes: 40, total_bytes: 100 }) });
    await bench.withPage(t, { backend, storage: theme === "light" ? () => localStorage.setItem("kel-do.ui-theme",
      "light") : () => {} }, async ({ page }) => {
      await openUpdates(page);
      await page.locator('#updates-view[data-phase="pending"]').waitFor({ state: "attached" });
      await page.locator("summary", { hasText: "Assistenza aggiornamenti" }).click();
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(axeSource);
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document.getElementById("updates-view"), { resultTypes: ["violations"] });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      });
      assert.deepEqual(found, [], theme);
    });
  }
});
