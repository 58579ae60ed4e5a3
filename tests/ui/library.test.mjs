// The library view and the snapshot read against a scripted program behind the shell's shim: start-up calls,
// groups, filters, outside text, overlapping reads, a failed read and the two start-up mends.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { item, pageReady, repo, scriptedBackend, snapshot, useBench } from "./harness.mjs";

const bench = useBench({ before, after });
const startup = { startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null };
const withPage = (t, backend, options, body) => bench.withPage(t, { backend, ...options }, body);

const three = [
  item("https://catalogo.test/anime/porto", "Porto", { language: "SUB ITA" }),
  item("https://catalogo.test/anime/carta", "Carta", { status: "finito", language: "ita" }),
  item("https://catalogo.test/anime/vento", null, { status: null, language: " ita", language_evidence: "fallback" }),
];
const watching = { entries: [{ source_url: three[0].url, state: "watching", updated_at: "x", source_missing: false }],
  total: 1, counts: { watching: 1, planned: 0, completed: 0, on_hold: 0, dropped: 0 }, watched_episodes: 0,
  listed_episodes: 0 };

test("start-up reads info, readiness and the snapshot and groups the series being watched", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(three, watching) });
  await withPage(t, backend, {}, async ({ page, log }) => {
    await pageReady(page);
    assert.deepEqual(backend.calls.map((c) => c.name).sort(), ["library_snapshot", "startup_info", "startup_ready"]);
    assert.equal(await page.locator("#app-version").textContent(), "0.6.41");
    assert.equal(await page.locator("#preview-badge").getAttribute("data-preview"), "false");
    const groups = await page.locator(".collection-heading").evaluateAll((rows) => rows.map((row) => row.innerText
      .replace(/\s+/g, " ").trim()));
    assert.deepEqual(groups, ["In visione 1 serie", "Altre serie 2 serie"]);
    await page.getByRole("button", { name: "Elenco" }).click();
    assert.equal(await page.locator("#library-list .collection-group").count(), 0);
    assert.equal(await page.locator("#library-list > .record").count(), 3);
    assert.deepEqual(log.violations, []);
  });
});

test("search and filters choose the cards", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(three, watching) });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    const titles = () => page.locator("#library-list .record-title").allTextContents();
    const cases = [
      { name: "SUB ITA in any case", language: "sub ita", expect: ["Porto"] },
      { name: "a blank before ita is not ITA", language: "ita", expect: ["Carta"] },
      { name: "search ITA finds known languages only", query: "ita", expect: ["Porto", "Carta"] },
      { name: "the unknown label is not searchable", query: "Lingua da verificare", expect: [] },
      { name: "no status", status: "unknown", expect: ["https://catalogo.test/anime/vento"] },
      { name: "exact status", status: "finito", expect: ["Carta"] },
      { name: "by address", query: "VENTO", expect: ["https://catalogo.test/anime/vento"] },
      { name: "personal state", personal: "watching", expect: ["Porto"] },
    ];
    for (const row of cases) {
      await page.locator("#library-filter-reset").click();
      if (row.language) await page.locator(`[data-language-filter="${row.language}"]`).click();
      if (row.status) await page.locator("#status-filter").selectOption(row.status);
      if (row.query) await page.locator("#search").fill(row.query);
      if (row.personal) await page.locator(`[data-personal-filter="${row.personal}"]`).click();
      assert.deepEqual(await titles(), row.expect, row.name);
    }
    // Nothing matches: the list says so and its reset brings every card back with the focus in the search.
    await page.locator("#library-filter-reset").click();
    await page.locator("#search").fill("nessuna corrispondenza");
    assert.ok(await page.getByText("Nessuna scheda corrisponde alla ricerca o ai filtri scelti.").isVisible());
    await page.locator(".library-reset-filters").click();
    assert.equal((await titles()).length, 3);
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    assert.equal(await page.locator("#record-count").textContent(), "3 di 3 schede · tutte le lingue");
    // The fallback language keeps its value and only changes the tooltip.
    const badge = page.locator('[data-source-url="https://catalogo.test/anime/vento"] .language-badge');
    assert.equal(await badge.textContent(), "Lingua: da verificare");
    assert.equal(await badge.getAttribute("data-language-evidence"), "fallback");
    // Counts: "Tutte" the collection, a state its count.
    assert.equal(await page.locator('[data-personal-filter="all"]').textContent(), "Tutte 3");
    assert.equal(await page.locator('[data-personal-filter="watching"]').textContent(), "In corso 1");
  });
});

test("the sidebar, the personal badge and the filters read as the user sees them", async (t) => {
  const one = [item("https://catalogo.test/anime/porto", "Porto", { episode_count: 1 })];
  const planned = { entries: [{ source_url: one[0].url, state: "planned", updated_at: "x", source_missing: false }],
    total: 1, counts: { watching: 0, planned: 1, completed: 0, on_hold: 0, dropped: 0 }, watched_episodes: 0,
    listed_episodes: 0 };
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(one, planned) });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    // A visible label needs no tooltip; a narrow window hides the labels, and then the items name themselves.
    const titles = () => page.locator(".nav-item[data-view]").evaluateAll((items) => items.map((b) => b.title));
    assert.deepEqual(await titles(), ["", "", ""]);
    await page.setViewportSize({ width: 640, height: 800 });
    await page.waitForFunction(() => document.querySelector(".nav-item[data-view]").title === "Libreria");
    assert.deepEqual(await titles(), ["Libreria", "Impostazioni", "Aggiornamenti"]);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => document.querySelector(".nav-item[data-view]").title === "");

    // The badge's symbol and word stand apart on screen, not only in the text.
    const badge = page.locator(".watchlist-badge.planned");
    const gap = await badge.evaluate((node) => {
      const symbol = node.firstElementChild.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(node.lastChild);
      return range.getBoundingClientRect().left - symbol.right;
    });
    assert.ok(gap >= 2, `symbol and word ${gap}px apart`);
    assert.equal(await badge.textContent(), "◇ Da guardare");

    assert.equal(await page.locator("#personal-filters legend").textContent(), "Filtra per stato personale");
    assert.equal(await page.getByRole("group", { name: "Filtra per stato personale" }).count(), 1);
    assert.match(await page.locator(".record-sub").textContent(), / · 1 episodio$/);
    assert.equal(await page.locator("#record-count").textContent(), "1 di 1 scheda · tutte le lingue");
  });
});

test("a catalogue title is shown as text", async (t) => {
  const hostile = [item("https://catalogo.test/anime/x", "<img src=x>Serie")];
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(hostile) });
  await withPage(t, backend, {}, async ({ page, log }) => {
    await pageReady(page);
    assert.equal(await page.locator(".record-title").textContent(), "<img src=x>Serie");
    assert.equal(await page.locator("#library-list img").count(), 0);
    assert.deepEqual(log.violations, []);
  });
});

test("of two overlapping snapshot reads only the second applies, in either order", async (t) => {
  for (const order of [["first", "second"], ["second", "first"]]) {
    const backend = scriptedBackend({ ...startup, library_snapshot: snapshot([]) });
    await withPage(t, backend, {}, async ({ page }) => {
      await pageReady(page);
      const first = backend.hold("library_snapshot");
      const second = backend.hold("library_snapshot");
      await page.evaluate(() => {
        window.__reads = [load(), load()];
      });
      await Promise.all([first.reached, second.reached]);
      const gates = { first: [first, 0, "Vecchia"], second: [second, 1, "Nuova"] };
      for (const which of order) {
        const [gate, index, title] = gates[which];
        gate.release(snapshot([item(`https://a.test/${index}`, title)]));
        await page.evaluate((i) => window.__reads[i], index);
      }
      const results = await page.evaluate(() => Promise.all(window.__reads));
      assert.deepEqual(results, [null, true], order.join(" then "));
      assert.deepEqual(await page.locator(".record-title").allTextContents(), ["Nuova"]);
    });
  }
});

test("a failed read keeps the cards and offers Riprova", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(three) });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    const gate = backend.hold("library_snapshot");
    const reading = page.evaluate(() => load());
    await gate.reached;
    gate.fail("Libreria non leggibile");
    assert.equal(await reading, false);
    assert.equal(await page.locator(".record").count(), 3);
    assert.equal(await page.locator("#library-notice").textContent(), "Non riesco ad aprire la libreria. Puoi riprovare.");
    assert.equal(await page.locator("#library-notice").getAttribute("class"), "notice error");
    await page.getByRole("button", { name: "Riprova" }).click();
    await page.locator("#library-notice").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#retry-library").isVisible(), false);
  });
});

test("Riprova after a failed start-up call runs it again and clears the notice only when it succeeds", async (t) => {
  let readyFails = 2;
  const backend = scriptedBackend({
    ...startup,
    startup_ready: () => {
      if (readyFails-- > 0) throw "Operazione non riuscita. Consulta la diagnostica locale.";
      return null;
    },
    library_snapshot: snapshot(three),
  });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    const noticeText = () => page.locator("#library-notice").textContent();
    assert.equal(await noticeText(), "La libreria non è disponibile. Puoi riprovare.");
    // The snapshot succeeded, yet the page has not told the program it is ready: the notice stays.
    assert.equal(await page.locator(".record").count(), 3);
    const readyCalls = () => backend.calls.filter((c) => c.name === "startup_ready").length;
    await page.evaluate(() => retryLibrary());
    assert.equal(readyCalls(), 2);
    assert.equal(await noticeText(), "La libreria non è disponibile. Puoi riprovare.");
    await page.getByRole("button", { name: "Riprova" }).click();
    await page.locator("#retry-library").waitFor({ state: "hidden" });
    assert.equal(readyCalls(), 3);
    assert.equal(await page.locator("#library-notice").isVisible(), false);
    assert.equal(backend.calls.filter((c) => c.name === "startup_info").length, 1);
  });
});

test("until the first snapshot answers the library is being opened, not empty", async (t) => {
  const backend = scriptedBackend({ ...startup });
  const gate = backend.hold("library_snapshot");
  await withPage(t, backend, {}, async ({ page }) => {
    await gate.reached;
    assert.equal(await page.locator("#empty-title").textContent(), "Apro la tua cineteca…");
    assert.equal(await page.locator("#empty-add").isVisible(), false);
    assert.equal(await page.locator("#empty-text").isVisible(), false);
    assert.equal(await page.locator("#library-list").getAttribute("aria-busy"), "true");
    gate.release(snapshot([]));
    await pageReady(page);
    assert.equal(await page.locator("#empty-title").textContent(), "Inizia dalla prima fonte.");
    assert.ok(await page.locator("#empty-add").isVisible());
    assert.equal(await page.locator("#library-list").getAttribute("aria-busy"), "false");
  });
});

test("a player command carries the page's generation unless it brings its own; the snapshot never does", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot([]), player_action: null });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    await page.evaluate(async () => {
      raisePlaybackGeneration("18446744073709551615");
      raisePlaybackGeneration("9007199254740993"); // smaller: ignored
      await bridge.invoke("player_action", { action: "pause" });
      await bridge.invoke("player_action", { action: "pause", playbackGeneration: "7" });
    });
    const actions = backend.calls.filter((c) => c.name === "player_action").map((c) => c.args.playbackGeneration);
    assert.deepEqual(actions, ["18446744073709551615", "7"]);
    assert.ok(backend.calls.filter((c) => c.name === "library_snapshot").every((c) => !("playbackGeneration" in c.args)));
  });
});

test("only plain digits raise the page's generation, and only upwards", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot([]) });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    const rows = await page.evaluate(() => [" 5", "5 ", "\t5", "5\n", "+5", "-5", "5.0", "0x5", "5e0", "", "٥", null,
      undefined, "5", "05", "4", "007", 12].map((text) => [String(text), raisePlaybackGeneration(text), playbackGeneration]));
    assert.deepEqual(rows, [
      [" 5", false, "0"], ["5 ", false, "0"], ["\t5", false, "0"], ["5\n", false, "0"], ["+5", false, "0"],
      ["-5", false, "0"], ["5.0", false, "0"], ["0x5", false, "0"], ["5e0", false, "0"], ["", false, "0"],
      ["٥", false, "0"], ["null", false, "0"], ["undefined", false, "0"],
      ["5", true, "5"], ["05", false, "5"], ["4", false, "5"], ["007", true, "7"], ["12", true, "12"],
    ]);
  });
});

test("a page of the overlay window fs-top is refused the library snapshot by the shell's grants", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(three) });
  await withPage(t, backend, { label: "fs-top" }, async ({ page, log }) => {
    const refusal = await page.evaluate(() => window.__KELDO__.core.invoke("library_snapshot", {})
      .then(() => "risolto", (error) => error));
    assert.equal(refusal, "library_snapshot not allowed. Command not found or not allowed by the access-control list");
    assert.equal(backend.calls.length, 0);
    assert.ok(log.transport.some((entry) => entry.refused));
  });
});

test("the tray handshake: a newer suspend is acknowledged with its token, an older one is not; the banner keeps its way out", async (t) => {
  const backend = scriptedBackend({ ...startup, library_snapshot: snapshot([]), tray_renderer_ack: null,
    tray_exit: () => { throw "uscita rifiutata"; } });
  await withPage(t, backend, {}, async ({ page }) => {
    await pageReady(page);
    const send = (name, detail) => page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })),
      [name, detail]);
    await send("kel-do-tray-suspend", { token: "a", generation: "5" });
    await send("kel-do-tray-suspend", { token: "b", generation: "4" });
    await send("kel-do-tray-error", "Area di notifica non disponibile.");
    await page.waitForFunction(() => playbackGeneration === "5");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(backend.calls.filter((c) => c.name === "tray_renderer_ack").map((c) => c.args.token), ["a"]);
    assert.equal(await page.locator("#tray-error-text").textContent(), "Area di notifica non disponibile.");
    assert.equal(await page.locator("#toast").textContent(), "Area di notifica non disponibile.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tray-exit");
    // The banner stays until the page is reloaded, even once the window is live again.
    await send("kel-do-tray-resume", "6");
    assert.equal(await page.evaluate(() => playbackGeneration), "6");
    assert.equal(await page.locator("#tray-error").isVisible(), true);
    await send("kel-do-tray-error", "Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.");
    assert.equal(await page.locator("#tray-error-text").textContent(),
      "Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.");
    await page.locator("#tray-exit").click();
    await page.locator("#tray-error-text", { hasText: "Uscita non disponibile. Riprova." }).waitFor();
    assert.equal(backend.calls.filter((c) => c.name === "tray_exit").length, 1);
  });
});

test("a series without a picture gets its initials on a tone of its own, inside its cover, in both themes", async (t) => {
  const titles = [
    ["Il Fiume Lento", "FL"], ["L’Attacco dei Giganti", "AG"], ["Porto", "P"], ["one piece", "OP"],
    ["  ", "—"], ["Ōkami: la leggenda", "Ō"],
  ];
  const items = titles.map(([title], n) => item(`https://catalogo.test/anime/senza-${n}`, title.trim() ? title : null));
  for (const theme of ["dark", "light"]) {
    const backend = scriptedBackend({ ...startup, library_snapshot: snapshot(items) });
    const storage = theme === "light" ? () => localStorage.setItem("kel-do.ui-theme", "light") : () => {};
    await withPage(t, backend, { storage }, async ({ page }) => {
      await pageReady(page);
      await page.evaluate(() => document.fonts.ready);
      const covers = await page.locator("#library-list .record .cover").evaluateAll((nodes) => nodes.map((node) => {
        const box = node.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(node);
        const glyphs = range.getBoundingClientRect();
        const style = getComputedStyle(node);
        return { text: node.textContent, tone: node.dataset.tone ?? null, family: style.fontFamily,
          image: style.backgroundImage, inside: glyphs.left >= box.left && glyphs.right <= box.right
            && glyphs.top >= box.top && glyphs.bottom <= box.bottom, share: glyphs.width / box.width };
      }));
      const byTitle = new Map(titles.map((_, n) => [n, covers[n]]));
      assert.deepEqual(covers.map((cover) => cover.text), titles.map(([, letters]) => letters), theme);
      for (const [n, cover] of byTitle) {
        if (cover.text === "—") continue;
        assert.match(cover.tone, /^[0-5]$/, `${titles[n][0]} ${theme}`);
        assert.match(cover.family, /NewsreaderLocal/);
        assert.match(cover.image, /linear-gradient/);
        assert.ok(cover.inside && cover.share > 0.15 && cover.share < 0.9, `${titles[n][0]} ${theme}: ${cover.share}`);
      }
      // The tone follows the title: the same series keeps its look from one start to the next.
      assert.deepEqual(covers.map((cover) => cover.tone),
        await page.evaluate((names) => names.map((name) => {
          const blank = coverMonogram(name);
          return blank ? String(blank.tone) : null;
        }), titles.map(([title]) => (title.trim() ? title : null))));
      const shots = path.join(process.env.KELDO_BUILD_DIR || path.join(repo, "build"), "test-artifacts", "ui");
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `library-monogram-covers-${theme}.png`) });
    });
  }
});
