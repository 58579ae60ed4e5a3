// Changing the library from the page, on the real program: the add dialog's lines and outcomes, the card refresh
// with its download start, the removal that keeps the history, the refresh of every source and the activity view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { item, pageReady, scriptedBackend, snapshot, startBrowser, withOpenPage } from "./harness.mjs";
import { CATALOGUE, numbers, startProgram } from "./program.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// A page of the site that answers 503 with Retry-After, and the site's own "not found" page.
function busyPage(program, slug) {
  const file = path.join(program.dir, "site", CATALOGUE, "play", slug);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, "<html><body>Servizio non disponibile</body></html>");
  writeFileSync(`${file}.headers`, "Status: 503\nRetry-After: 120\n");
  return `https://${CATALOGUE}/play/${slug}`;
}

async function withProgram(t, { follow = false, prepare = null } = {}, body) {
  const program = await startProgram({ follow });
  try {
    const context = prepare ? await prepare(program) : {};
    await withOpenPage(t, browser, program.host, { program: true }, async (opened) => {
      await pageReady(opened.page);
      await body({ ...opened, program, ...context });
    });
  } finally {
    await program.stop();
  }
}

const calls = async (program, name) => (await program.host.log()).invocations.filter((entry) => entry.name === name);
const card = (page, title) => page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) });
const rows = (page) => page.locator("#add-preview .add-row").evaluateAll((list) => list.map((row) => [
  row.querySelector("code").textContent, row.querySelector(".add-outcome").textContent,
  row.querySelector(".add-note").textContent]));

async function axe(page, selector) {
  await page.evaluate(axeSource);
  return page.evaluate(async (scope) => {
    const result = await window.axe.run(scope, { runOnly: ["wcag2a", "wcag2aa"] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, selector);
}

test("the add dialog checks every line before anything is saved", async (t) => {
  await withProgram(t, {}, async ({ page }) => {
    await page.locator("#empty-add").click();
    const text = page.locator("#add-urls");
    await text.fill("https://a.test/1,https://a.test/2;https://a.test/3\nhttps://a.test/4");
    assert.deepEqual(await page.locator("#add-preview .add-row button").evaluateAll((list) => list.map((b) =>
      b.getAttribute("aria-label"))), ["Rimuovi riga 1", "Rimuovi riga 2", "Rimuovi riga 3", "Rimuovi riga 4"]);
    assert.equal(await page.locator("#add-submit").textContent(), "Salva 4 fonti");
    const cases = [
      { text: "https://a.test/x\nhttps://a.test/x", expect: [["https://a.test/x", "Candidata", "Pronta da salvare."],
        ["https://a.test/x", "Già presente", "Non verrà aggiunta di nuovo."]], submit: "Salva 1 fonte" },
      { text: "ftp://a.test/x, esempio", expect: [["ftp://a.test/x", "Non valida", "Serve un URL HTTP o HTTPS con un host."],
        ["esempio", "Non valida", "Serve un URL HTTP o HTTPS con un host."]], submit: "Salva fonti" },
      { text: "https://a.test/1;https://a.test/2;http://a.test/3", submit: "Salva 3 fonti" },
    ];
    for (const row of cases) {
      await text.fill(row.text);
      if (row.expect) assert.deepEqual(await rows(page), row.expect, row.text);
      assert.equal(await page.locator("#add-submit").textContent(), row.submit, row.text);
      assert.equal(await page.locator("#add-submit").isDisabled(), row.submit === "Salva fonti", row.text);
    }
    // "Rimuovi" rewrites the text one address per line; a blank text hides the preview.
    await page.getByRole("button", { name: "Rimuovi riga 2" }).click();
    assert.equal(await text.inputValue(), "https://a.test/1\nhttp://a.test/3");
    await text.fill("  ");
    assert.equal(await page.locator("#add-preview").isHidden(), true);
    assert.deepEqual(await axe(page, "#add-dialog"), []);
  });
});

test("a mixed save stores what the program accepts and keeps the refused line for correction", async (t) => {
  const prepare = (program) => ({
    good: program.series("porto.AbCd", "Porto", numbers(2)),
    busy: busyPage(program, "busy.XyZw"),
  });
  await withProgram(t, { prepare }, async ({ page, program, good, busy }) => {
    await page.locator("#empty-add").click();
    await page.locator("#add-urls").fill([good, busy].join("\n"));
    await page.locator("#add-submit").click();
    await page.locator("#add-status", { hasText: "Fonti salvate; consulta gli esiti per i dati non acquisiti." }).waitFor();
    assert.deepEqual(await rows(page), [[good, "Aggiunta", "Fonte salvata."],
      [busy, "Aggiunta", "Fonte salvata; dati non acquisiti."]]);
    assert.ok(await page.getByRole("button", { name: "Aggiorna dati" }).isVisible());
    assert.equal(program.sqlite("SELECT url FROM anime_urls ORDER BY url").trim(), [busy, good].sort().join("\n"));
    // Every line settled: an empty text, no submit, "Chiudi" as the main button; no download started.
    assert.equal(await page.locator("#add-urls").inputValue(), "");
    assert.equal(await page.locator("#add-submit").isHidden(), true);
    assert.equal(await page.locator("#add-close").textContent(), "Chiudi");
    assert.equal(await page.locator("#add-close").getAttribute("class"), "button");
    assert.equal(program.sqlite("SELECT count(*) FROM download_request").trim(), "0");
    // After the first source from the empty stage the focus lands on the first card's open button.
    await page.locator("#add-close").click();
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches(".record-open"));
  });
});

test("a line the page accepts and the program refuses stays in the text as Non valida", async (t) => {
  const program = await startProgram();
  const url = "https://www.animeworld.so/play/rifiutata.AbCd";
  const backend = scriptedBackend({
    startup_info: { version: "0.6.41" }, startup_ready: null, library_snapshot: snapshot([]),
    library_add: { entries: [{ index: 0, url, outcome: "invalid", acquisition: null }] },
  });
  try {
    await withOpenPage(t, browser, program.host, { backend }, async ({ page }) => {
      await pageReady(page);
      await page.locator("#empty-add").click();
      await page.locator("#add-urls").fill(url);
      await page.locator("#add-submit").click();
      await page.locator("#add-status", { hasText: "Esito del salvataggio disponibile." }).waitFor();
      assert.deepEqual(await rows(page), [[url, "Non valida", "Serve un URL HTTP o HTTPS con un host."],
        [url, "Candidata", "Pronta da salvare."]]);
      assert.equal(await page.locator("#add-urls").inputValue(), url);
      assert.equal(await page.locator("#add-submit").textContent(), "Salva 1 fonte");
    });
  } finally {
    await program.stop();
  }
});

test("Escape does nothing during a held save, and a retry answered after closing leaves the dialog alone", async (t) => {
  const prepare = (program) => ({ busy: busyPage(program, "busy.XyZw") });
  await withProgram(t, { prepare }, async ({ page, program, busy }) => {
    await page.locator("#empty-add").click();
    await page.locator("#add-urls").fill(busy);
    const save = await program.host.hold("library_add");
    await page.locator("#add-submit").click();
    await save.reached();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#add-dialog").evaluate((d) => d.open), true);
    assert.equal(await page.locator("#add-dialog").getAttribute("data-busy"), "true");
    await save.release();
    await page.getByRole("button", { name: "Aggiorna dati" }).waitFor();
    const retry = await program.host.hold("library_refresh");
    await page.getByRole("button", { name: "Aggiorna dati" }).click();
    await retry.reached();
    assert.equal(await page.locator("#add-preview button", { hasText: "Aggiorno…" }).count(), 1);
    await page.keyboard.press("Escape");
    await page.locator("#open-add").click();
    await retry.release();
    await page.waitForFunction(async () => true);
    assert.equal(await page.locator("#add-status").textContent(), "");
    assert.equal(await page.locator("#add-preview").isHidden(), true);
  });
});

test("a card refresh sends one refresh, then starts the download with a fresh id that leaves the register", async (t) => {
  const prepare = async (program) => {
    const url = program.series("porto.AbCd", "Porto", numbers(2));
    await program.invoke("library_add", { rawUrls: url });
    return { url };
  };
  await withProgram(t, { prepare }, async ({ page, program, url }) => {
    await page.getByRole("button", { name: "Elenco" }).click();
    const refresh = await program.host.hold("library_refresh");
    const button = card(page, "Porto").locator(".record-refresh");
    await button.click();
    await refresh.reached();
    await button.click({ force: true });
    assert.equal(await card(page, "Porto").locator(".record-remove").isDisabled(), true);
    await refresh.release();
    await page.locator("#toast", { hasText: "Scheda aggiornata." }).waitFor();
    assert.equal((await calls(program, "library_refresh")).length, 1);
    const starts = await calls(program, "library_download_start");
    assert.equal(starts.length, 1);
    assert.match(starts[0].args.requestId, /^[0-9a-f]{32}$/);
    assert.equal(starts[0].args.url, url);
    assert.equal(await page.evaluate(() => localStorage.getItem("kel-do.download.pending.v1")), "{}");
    assert.equal(program.sqlite("SELECT count(*) FROM download_request").trim(), "1");
  });
});

test("a refresh the catalogue answers with an error shows its own message and starts no download", async (t) => {
  const prepare = async (program) => {
    const url = busyPage(program, "busy.XyZw");
    await program.invoke("library_add", { rawUrls: url });
    return { url };
  };
  await withProgram(t, { prepare }, async ({ page, program }) => {
    await page.getByRole("button", { name: "Elenco" }).click();
    const [busy] = await page.locator(".record").all();
    await busy.locator(".record-refresh").click();
    await page.locator("#library-notice.error").waitFor();
    // The program's own words: its failure text, or the message of an "error" status.
    const reply = (await program.host.log()).replies.filter((entry) => entry.name === "library_refresh").at(-1);
    assert.equal(await page.locator("#library-notice").textContent(), "err" in reply ? reply.err : reply.ok.status.message);
    assert.equal((await calls(program, "library_download_start")).length, 0);
  });
});

test("a stored id the program knows is reconciled and replaced; one it does not know is used again", async (t) => {
  const prepare = async (program) => {
    const url = program.series("porto.AbCd", "Porto", numbers(2));
    await program.invoke("library_add", { rawUrls: url });
    return { url };
  };
  await withProgram(t, { prepare }, async ({ page, program, url }) => {
    await page.getByRole("button", { name: "Elenco" }).click();
    const key = JSON.stringify([url, null]);
    const seed = (id) => page.evaluate(([k, v]) => localStorage.setItem("kel-do.download.pending.v1",
      JSON.stringify({ [k]: v })), [key, id]);
    const unknown = "0123456789abcdef0123456789abcdef";
    await seed(unknown);
    await card(page, "Porto").locator(".record-refresh").click();
    await page.locator("#toast", { hasText: "Scheda aggiornata." }).waitFor();
    let starts = await calls(program, "library_download_start");
    assert.equal(starts.at(-1).args.requestId, unknown);
    // The id is now known to the program: seeded again, it is reconciled, and the start gets a new one; the
    // program's answer to a replayed id would be the old job, so a replay leads to one more start.
    await seed(unknown);
    await card(page, "Porto").locator(".record-refresh").click();
    await page.waitForFunction(() => localStorage.getItem("kel-do.download.pending.v1") === "{}");
    await page.locator(".record-refresh:not([disabled])").waitFor();
    starts = await calls(program, "library_download_start");
    assert.equal(starts.length, 2);
    assert.notEqual(starts[1].args.requestId, unknown);
    const statuses = await calls(program, "library_download_status");
    assert.ok(statuses.some((entry) => entry.args.jobId === unknown));
  });
});

test("removal asks first, keeps the history, and says when the source had already gone", async (t) => {
  const prepare = async (program) => {
    const urls = [program.series("alfa.AbCd", "Alfa", numbers(2)), program.series("beta.EfGh", "Beta", numbers(2)),
      program.series("gamma.IjKl", "Gamma", numbers(2))];
    await program.invoke("library_add", { rawUrls: urls.join("\n") });
    await program.invoke("library_set_watchlist_state", { url: urls[1], personalState: "watching" });
    return { urls };
  };
  await withProgram(t, { prepare }, async ({ page, program, urls }) => {
    await page.getByRole("button", { name: "Elenco" }).click();
    const beta = card(page, "Beta");
    await beta.locator(".record-menu summary").click();
    await beta.locator(".record-remove").click();
    await page.locator("#confirm-dialog").getByRole("button", { name: "Annulla" }).click();
    await page.waitForFunction(() => document.activeElement && (document.activeElement.matches(".record-remove")
      || document.activeElement.matches(".record-menu summary")));
    await beta.locator(".record-remove").click();
    await page.locator("#confirm-accept").click();
    await page.locator("#toast", { hasText: "Fonte rimossa dalla libreria." }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest("[data-source-url]")
      ?.querySelector(".record-title")?.textContent === "Gamma");
    assert.equal(await page.locator(".record").count(), 2);
    assert.equal(program.sqlite(`SELECT state FROM local_series_watchlist WHERE source_url='${urls[1]}'`).trim(),
      "watching");
    // Gone meanwhile: the program removes nothing and the page says so.
    await program.invoke("library_remove", { url: urls[2] });
    const gamma = card(page, "Gamma");
    await gamma.locator(".record-menu summary").click();
    await gamma.locator(".record-remove").click();
    await page.locator("#confirm-accept").click();
    await page.locator("#toast", { hasText: "La fonte non era più presente." }).waitFor();
  });
});

test("refreshing every source lists each outcome in the answer's order and starts no download", async (t) => {
  const prepare = async (program) => {
    const urls = [program.series("alfa.AbCd", "Alfa", numbers(2)), busyPage(program, "busy.XyZw"),
      program.series("gamma.IjKl", "Gamma", numbers(2))];
    await program.invoke("library_add", { rawUrls: urls.join("\n") });
    return { urls };
  };
  await withProgram(t, { prepare }, async ({ page, program }) => {
    const before = program.sqlite("SELECT * FROM anime WHERE anime_url LIKE '%busy%'");
    await page.locator("#refresh-all-sources").click();
    await page.locator("#refresh-all-results p", { hasText: "Aggiornamento concluso" }).waitFor();
    assert.equal(await page.locator("#refresh-all-results p").textContent(), "Aggiornamento concluso: 3 fonti tentate.");
    const answer = (await program.host.log()).replies.find((entry) => entry.name === "library_refresh_all").ok;
    const expected = answer.entries.map((entry) => `${entry.url} — ${entry.error
      ? "Aggiornamento non riuscito. I dati salvati restano disponibili." : entry.acquisition.status.message}`);
    assert.deepEqual(await page.locator("#refresh-all-results li").allTextContents(), expected);
    assert.equal(program.sqlite("SELECT * FROM anime WHERE anime_url LIKE '%busy%'"), before);
    assert.equal((await calls(program, "library_download_start")).length, 0);
    assert.equal(await page.locator("#refresh-all-sources").textContent(), "Aggiorna tutte le fonti");
  });
});

test("the activity view: an empty library, no follower, and a read replaced by Aggiorna stato", async (t) => {
  await withProgram(t, {}, async ({ page, program }) => {
    await page.evaluate(() => show("activity"));
    await page.locator("#activity-status", { hasText: "Nessuna fonte in libreria." }).waitFor();
    await page.waitForTimeout(50);
    assert.equal(await page.locator("#activity-status").textContent(), "Nessuna fonte in libreria.");
    const urls = [program.series("alfa.AbCd", "Alfa", numbers(2)), program.series("beta.EfGh", "Beta", numbers(2))];
    await program.invoke("library_add", { rawUrls: urls.join("\n") });
    await page.evaluate(() => show("library"));
    await page.evaluate(() => load());
    const held = await program.host.hold("library_download_status");
    await page.locator("#open-activity").click();
    await held.reached();
    await page.locator("#activity-refresh").click();
    await page.locator("#activity-status", { hasText: "Stati locali letti." }).waitFor();
    await held.release();
    const follow = await page.locator(".activity-follow").allTextContents();
    assert.deepEqual(follow, ["Controllo non attivo in questa sessione.", "Controllo non attivo in questa sessione."]);
    assert.deepEqual(await page.locator(".activity-download").allTextContents(),
      ["Nessuna richiesta download conservata per questa fonte.", "Nessuna richiesta download conservata per questa fonte."]);
    assert.equal(await page.locator(".activity-source").count(), 2);
    assert.deepEqual(await axe(page, "#activity-view"), []);
  });
});

test("with the follower running, a source whose check is off reads Controllo disattivato", async (t) => {
  const prepare = async (program) => {
    const urls = [program.series("alfa.AbCd", "Alfa", numbers(2)), program.series("beta.EfGh", "Beta", numbers(2))];
    await program.invoke("library_add", { rawUrls: urls.join("\n") });
    await program.invoke("library_followed_set", { url: urls[1], mode: "off" });
    return { urls };
  };
  await withProgram(t, { follow: true, prepare }, async ({ page }) => {
    await page.locator("#open-activity").click();
    await page.locator("#activity-status", { hasText: "Stati locali letti." }).waitFor();
    const lines = await page.locator(".activity-source").evaluateAll((list) => list.map((row) => [
      row.querySelector("h2").textContent, row.querySelector(".activity-follow").textContent]));
    const beta = lines.find(([title]) => title === "Beta");
    assert.equal(beta[1], "Controllo disattivato.");
    const alfa = lines.find(([title]) => title === "Alfa");
    assert.notEqual(alfa[1], "Controllo non attivo in questa sessione.");
  });
});

test("in preview mode the dialog adds items noted as not supported", async (t) => {
  const program = await startProgram();
  try {
    await withOpenPage(t, browser, program.host, {}, async ({ page }) => {
      await pageReady(page);
      await page.locator("#empty-add").click();
      await page.locator("#add-urls").fill("https://www.animeworld.so/play/nuova.AbCd");
      await page.locator("#add-submit").click();
      await page.locator("#add-status", { hasText: "Fonti salvate" }).waitFor();
      assert.deepEqual((await rows(page))[0], ["https://www.animeworld.so/play/nuova.AbCd", "Aggiunta",
        "Fonte salvata; dati non supportati."]);
    });
  } finally {
    await program.stop();
  }
});
