// The page on the real program: page_host's commands over a data root of this file's own, series stored by
// `kel-do add-bulk` from fake_sites' catalogue, reads held and failed through the host's control channel, and the
// scripts the program evaluates in the page (its events and window events).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { pageReady, startBrowser, until, withOpenPage } from "./harness.mjs";
import { numbers, startProgram } from "./program.mjs";

const series = [
  ["porto.AbCd", "Porto", "In corso"],
  ["carta.EfGh", "Carta", "Finito"],
  ["ostile.IjKl", "<img src=x>Serie", "In corso"],
  ["quarta.MnOp", "Quarta", "In corso"],
  ["quinta.QrSt", "Quinta", "In corso"],
];
const bench = {};
before(async () => {
  bench.program = await startProgram();
  bench.host = bench.program.host;
  bench.urls = series.map(([slug, title, status]) => bench.program.series(slug, title, numbers(3), { status }));
  bench.browser = await startBrowser();
});
after(async () => {
  await bench.browser?.close();
  await bench.program?.stop();
});

const withProgram = (t, options, body) => withOpenPage(t, bench.browser, bench.host, { program: true, ...options },
  body);
const names = (entries) => entries.map((entry) => entry.name);
const site = "https://www.animeworld.so/play";

test("on a fresh data root the page starts on the program and the overlay window is refused the library", async (t) => {
  await withProgram(t, {}, async ({ page, log }) => {
    await pageReady(page);
    const seen = names((await bench.host.log()).invocations);
    for (const name of ["startup_info", "startup_ready", "library_snapshot"]) assert.ok(seen.includes(name), name);
    assert.equal(await page.locator("#app-version").textContent(), "0.6.41");
    assert.equal(await page.locator("#preview-badge").getAttribute("data-preview"), "false");
    assert.equal(await page.locator("#empty-title").textContent(), "Inizia dalla prima fonte.");
    assert.deepEqual(log.violations, []);
  });
  await withProgram(t, { label: "fs-top" }, async ({ page }) => {
    const refusal = await page.evaluate(() => window.__KELDO__.core.invoke("library_snapshot", {})
      .then(() => "risolto", (error) => error));
    assert.equal(refusal, "library_snapshot not allowed. Command not found or not allowed by the access-control list");
    const replies = (await bench.host.log()).replies.filter((reply) => reply.name === "library_snapshot");
    assert.equal(replies.at(-1).err, refusal);
  });
});

test("three series added by kel-do add-bulk, one being watched, fill the grid and the list", async (t) => {
  bench.program.kelDo(["add-bulk", bench.urls.slice(0, 3).join(",")]);
  await bench.program.invoke("library_set_watchlist_state", { url: bench.urls[0], personalState: "watching" });
  await withProgram(t, {}, async ({ page, log }) => {
    await pageReady(page);
    const groups = await page.locator(".collection-heading").evaluateAll((rows) => rows.map((row) => row.innerText
      .replace(/\s+/g, " ").trim()));
    assert.deepEqual(groups, ["In visione 1 serie", "Altre serie 2 serie"]);
    assert.equal(await page.locator(`[data-source-url="${site}/ostile.IjKl"] .record-title`).textContent(),
      "<img src=x>Serie");
    assert.equal(await page.locator("#library-list img").count(), 0);
    await page.getByRole("button", { name: "Elenco" }).click();
    assert.equal(await page.locator("#library-list .collection-group").count(), 0);
    const titles = () => page.locator("#library-list .record-title").allTextContents();
    assert.equal((await titles()).length, 3);
    await page.locator("#search").fill("CARTA");
    assert.deepEqual(await titles(), ["Carta"]);
    await page.locator("#library-filter-reset").click();
    await page.locator('[data-personal-filter="watching"]').click();
    assert.deepEqual(await titles(), ["Porto"]);
    assert.deepEqual(log.violations, []);
  });
});

test("of two overlapping reads held by the host only the second applies, in either order", async (t) => {
  const orders = [[["first", "second"], "quarta.MnOp"], [["second", "first"], "quinta.QrSt"]];
  for (const [order, added] of orders) {
    await withProgram(t, {}, async ({ page }) => {
      await pageReady(page);
      const before = await page.locator(".record").count();
      const first = await bench.host.hold("library_snapshot");
      await page.evaluate(() => (window.__reads = [load()]));
      await first.reached();
      // The library changes between the two reads, so the two answers differ.
      await bench.program.invoke("library_add", { rawUrls: `${site}/${added}` });
      const second = await bench.host.hold("library_snapshot");
      await page.evaluate(() => window.__reads.push(load()));
      await second.reached();
      const gates = { first: [first, 0], second: [second, 1] };
      for (const which of order) {
        const [gate, index] = gates[which];
        await gate.release();
        await page.evaluate((i) => window.__reads[i], index);
      }
      assert.deepEqual(await page.evaluate(() => Promise.all(window.__reads)), [null, true], order.join(" then "));
      assert.equal(await page.locator(".record").count(), before + 1, order.join(" then "));
    });
  }
});

test("a read failed through the host keeps the cards, and Riprova reads again", async (t) => {
  await withProgram(t, {}, async ({ page }) => {
    await pageReady(page);
    const cards = await page.locator(".record").count();
    assert.ok(cards >= 3);
    const gate = await bench.host.hold("library_snapshot");
    const reading = page.evaluate(() => load());
    await gate.reached();
    await gate.fail("Libreria non leggibile");
    assert.equal(await reading, false);
    assert.equal(await page.locator(".record").count(), cards);
    assert.equal(await page.locator("#library-notice").textContent(), "Non riesco ad aprire la libreria. Puoi riprovare.");
    await page.getByRole("button", { name: "Riprova" }).click();
    await page.locator("#library-notice").waitFor({ state: "hidden" });
  });
});

test("a failed readiness call is run again by Riprova and its notice clears once the program answers", async (t) => {
  const gate = await bench.host.hold("startup_ready");
  await withProgram(t, {}, async ({ page }) => {
    await gate.reached();
    await gate.fail("Operazione non riuscita. Consulta la diagnostica locale.");
    await page.locator("#retry-library").waitFor();
    assert.equal(await page.locator("#library-notice").textContent(), "La libreria non è disponibile. Puoi riprovare.");
    await page.getByRole("button", { name: "Riprova" }).click();
    await page.locator("#retry-library").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#library-notice").isVisible(), false);
  });
});

test("the program's events reach the listeners, and its window events the page", async (t) => {
  await withProgram(t, {}, async ({ page, log }) => {
    await pageReady(page);
    await page.evaluate(() => window.__KELDO__.event.listen("kel-do-update-progress", (event) => {
      window.__heard = [...(window.__heard ?? []), event.payload];
    }));
    // Only a listener of the event hears it, and an event for another window does not reach this one.
    await bench.host.control("emit", { event: "player-state" }, { state: "idle" });
    await bench.host.control("emit", { event: "kel-do-update-progress", label: "fs-top" }, { step: 0 });
    await bench.host.control("emit", { event: "kel-do-update-progress" }, { step: 1 });
    await page.waitForFunction(() => window.__heard?.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__heard), [{ step: 1 }]);

    await bench.host.control("dispatch", { label: "main", event: "kel-do-tray-error" },
      "Area di notifica non disponibile.");
    await page.locator("#tray-error").waitFor();
    assert.equal(await page.locator("#tray-error-text").textContent(), "Area di notifica non disponibile.");
    await bench.host.control("dispatch", { label: "main", event: "kel-do-tray-suspend" }, { token: "t1", generation: "3" });
    await page.waitForFunction(() => playbackGeneration === "3");
    // The acknowledgement follows the player's standing down, not the generation's change.
    await until(async () => (await bench.host.log()).invocations.some((entry) => entry.name === "tray_renderer_ack"));
    const seen = await bench.host.log();
    const ack = seen.invocations.find((entry) => entry.name === "tray_renderer_ack");
    assert.deepEqual([ack.args.token, ack.label], ["t1", "main"]);
    const operations = seen.windows.filter((entry) => entry.window === "main").map((entry) => entry.op);
    assert.ok(operations.includes("open") && operations.includes("dispatch"), operations.join(","));
    assert.ok(log.transport.some((entry) => entry.name === "plugin:event|listen"));
  });
});
