// The series detail against the real program: page_host runs the desktop's commands over a data root in the
// test's folder, fake_sites plays the catalogue. Reads held in the transport show that the view never mixes
// records; blocks, the jump, marks, the root notice, the personal state and the follow control as the user sees
// them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { openPage, pageReady, startHost, keepArtifacts, until as untilHeld } from "./harness.mjs";
import { numbers, useProgramBrowser } from "./program.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const programs = useProgramBrowser({ before, after });

const withProgram = programs.withLibrary;

// The program and its clips take longer than a page alone.
const until = (check, ms = 10000) => untilHeld(check, ms);

const card = (page, title) => page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) });

async function openDetail(page, title) {
  await card(page, title).locator(".record-open").click();
  await page.locator("#detail-view:not([hidden])").waitFor();
  await page.locator("#detail-title", { hasText: title }).waitFor();
}

const selectedNumber = (page) => page.locator("#episodes .episode-select[aria-current='true'] .episode-number")
  .textContent();

test("a detail opened while another's read is held is the only one shown, and the first starts nothing", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)], ["beta", "Beta", numbers(4)]] },
    async ({ page, backend, urls: [alfa, beta] }) => {
      const held = backend.hold("library_detail", { early: true });
      await card(page, "Alfa").locator(".record-open").click();
      await held.reached;
      // The card shows that the click took while its read is slow.
      assert.equal(await card(page, "Alfa").getAttribute("aria-busy"), "true");
      await openDetail(page, "Beta");
      held.pass();
      await page.waitForFunction(() => document.getElementById("local-observations").textContent.includes("voci lette"));
      await page.waitForTimeout(200);
      assert.equal(await page.locator("#detail-title").textContent(), "Beta");
      assert.equal(await page.locator("#episodes .episode-card").count(), 4);
      const forAlfa = backend.calls.filter((call) => call.name !== "library_detail" && call.args
        && (call.args.url === alfa || call.args.sourceUrl === alfa));
      assert.deepEqual(forAlfa.map((call) => call.name), []);
      assert.ok(backend.calls.some((call) => call.name === "library_followed_status" && call.args.url === beta));
      assert.notEqual(await card(page, "Alfa").getAttribute("aria-busy"), "true");
    });
});

// Files the planner names for a series "In corso", "sub ita", written as small files: only their presence counts.
function onDisk(program, title, list) {
  for (const n of list) {
    const file = path.join(program.libraryDir, "in_corso", "sub_ita", title, `Episodio ${String(n).padStart(2, "0")}.mp4`);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, Buffer.alloc(4096, 1));
  }
}

test("the card, the detail and its download block tell one reading of the files: all, none and some on disk",
  async (t) => {
    const cases = [
      { name: "all", files: ["1", "2", "3"], text: "3 di 3 file sul dispositivo" },
      { name: "none", files: [], text: "0 di 3 file sul dispositivo" },
      { name: "some", files: ["2"], text: "1 di 3 file sul dispositivo" },
    ];
    for (const one of cases) {
      const prepare = (program) => onDisk(program, "Alfa", one.files);
      await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]], prepare }, async ({ page }) => {
        const files = card(page, "Alfa").locator(".card-files");
        assert.equal(await files.textContent(), "File sul dispositivo: da verificare", one.name);
        await openDetail(page, "Alfa");
        await page.locator("#episode-viewing-summary .summary-files", { hasText: one.text }).waitFor();
        await page.keyboard.press("Escape");
        await page.locator("#library-view:not([hidden])").waitFor();
        assert.equal(await files.textContent(), `${one.text} (ultima verifica)`, one.name);
        if (one.name !== "all") return;
        // Nothing is missing: the download block counts every file on disk as ready.
        await openDetail(page, "Alfa");
        await page.locator("#download-missing").click();
        await page.locator("#download-status .job-activity", { hasText: "Nessun episodio assente da accodare." }).waitFor();
        assert.equal(await page.locator("#download-status .job-activity").textContent(),
          "Nessun episodio assente da accodare. · 3/3 pronti");
      });
    }
  });

test("two series with one title share a folder: the other's download is never this series' episode", async (t) => {
  const series = [["alfa", "Alfa", numbers(2)], ["alfa-bis", "Alfa", numbers(2)]];
  await withProgram(t, { series }, async ({ page, program, urls: [first, second] }) => {
    const open = async (url) => {
      await page.locator(`.record[data-source-url="${url}"] .record-open`).click();
      await page.locator("#detail-view:not([hidden])").waitFor();
    };
    await open(first);
    await page.locator("#download-missing").click();
    await page.locator("#download-status .job-activity", { hasText: "Download completato." }).waitFor({ timeout: 20000 });
    await page.locator("#episode-viewing-summary .summary-files", { hasText: "2 di 2 file sul dispositivo" }).waitFor();
    assert.equal(await page.locator("#detail-shared-folder").isHidden(), true);
    const layout = program.published();
    await page.keyboard.press("Escape");

    // The second series plans the same names: the files are there, but they are the first one's.
    await open(second);
    await page.locator("#detail-shared-folder:not([hidden])").waitFor();
    assert.match(await page.locator("#detail-shared-folder").textContent(), /Cartella condivisa con un’altra serie\./);
    assert.equal(await page.locator("#episode-viewing-summary .summary-files").textContent(),
      "File sul dispositivo: da verificare");
    assert.equal(await page.locator("#detail-primary button", { hasText: /^Riproduci/ }).count(), 0);
    const detail = await program.invoke("library_detail", { url: second });
    assert.deepEqual(detail.episodes.map((entry) => entry.local_state), ["ambiguous", "ambiguous"]);
    await assert.rejects(program.invoke("library_play_episode", { url: second, episodeNumber: "1", playbackGeneration: "0" }),
      /Cartella condivisa con un'altra serie/);
    // The first series still owns its files, and nothing on disk moved.
    const own = await program.invoke("library_detail", { url: first });
    assert.deepEqual(own.episodes.map((entry) => entry.local_state), ["present", "present"]);
    assert.equal(own.shared_folder, false);
    assert.deepEqual(program.published(), layout);
    await page.locator("#open-shared-settings").click();
    await page.locator("#settings-view:not([hidden])").waitFor();
  });
});

test("the play button and the jump in the list name the same next episode after a mark", async (t) => {
  const prepare = (program) => onDisk(program, "Alfa", ["1", "2", "3"]);
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]], prepare }, async ({ page }) => {
    await openDetail(page, "Alfa");
    const play = page.locator("#detail-primary button").first();
    const jump = page.locator("#episode-next-unwatched");
    await page.locator("#detail-primary button", { hasText: "Riproduci episodio 1" }).waitFor();
    assert.equal(await jump.textContent(), "Vai all’episodio 1 ↓");
    const control = page.locator("#episodes .episode-selected .manual-watch-control");
    await control.locator("select").selectOption("watched");
    await control.getByRole("button", { name: "Salva stato" }).click();
    await page.locator("#detail-primary button", { hasText: "Riproduci episodio 2" }).waitFor();
    assert.equal(await play.textContent(), "Riproduci episodio 2");
    assert.equal(await jump.textContent(), "Vai all’episodio 2 ↓");
    assert.match(await page.locator("#episode-viewing-summary .summary-next").textContent(), /episodio 2 · File presente/);
  });
});

test("a mark saved while the detail is read makes the read repeat, and the detail shows the mark", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page, backend }) => {
    await openDetail(page, "Alfa");
    const write = backend.hold("library_set_manual_watch_state");
    const control = page.locator("#episodes .episode-selected .manual-watch-control");
    await control.locator("select").selectOption("watched");
    await control.getByRole("button", { name: "Salva stato" }).click();
    await write.reached;
    await page.keyboard.press("Escape");
    const reads = backend.calls.filter((call) => call.name === "library_detail").length;
    await card(page, "Alfa").locator(".record-open").click();
    // The first read answers while the write is still out: the page waits for it instead of showing the record.
    await until(() => backend.calls.filter((call) => call.name === "library_detail").length === reads + 1);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await page.locator("#detail-view").isHidden(), true);
    write.pass();
    await page.locator("#detail-view:not([hidden])").waitFor();
    assert.equal(backend.calls.filter((call) => call.name === "library_detail").length - reads, 2);
    assert.equal(await page.locator("#episodes .episode-card").first().locator("[data-viewing-chip]").textContent(),
      "✓ Visto");
    assert.equal(await control.locator("select").inputValue(), "watched");
  });
});

test("Apri episodi on a card and back focuses that card again", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(2)], ["beta", "Beta", numbers(2)]] }, async ({ page }) => {
    await card(page, "Beta").locator(".record-play").click();
    await page.locator("#detail-title", { hasText: "Beta" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "detail-title");
    await page.locator("#back-library").click();
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains("record-open"));
    assert.equal(await page.evaluate(() => document.activeElement.closest(".record").querySelector(".record-title")
      .textContent), "Beta");
  });
});

test("a detail opened from the activity view returns there, by button or Escape, with its row focused", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(2)], ["beta", "Beta", numbers(2)], ["gamma", "Gamma", numbers(2)]] },
    async ({ page, backend }) => {
      const row = (title) => page.locator(".activity-source").filter({ has: page.locator("h2", { hasText: title }) });
      const focusedRowIs = (title) => page.waitForFunction((expected) => {
        const node = document.activeElement;
        return !!node && node.textContent === "Apri scheda"
          && node.closest(".activity-source").querySelector("h2").textContent === expected;
      }, title);
      for (const [title, leave] of [["Beta", "button"], ["Gamma", "Escape"]]) {
        await page.locator("#open-activity").click();
        await page.locator("#activity-status", { hasText: "Stati locali letti." }).waitFor();
        // Come from the library, the view starts at its title, also after an earlier return to a row.
        assert.equal(await page.evaluate(() => document.activeElement.id), "page-title", title);
        const read = backend.hold("library_detail");
        const status = backend.hold("library_download_status");
        await row(title).getByRole("button", { name: "Apri scheda" }).click();
        await read.reached;
        // The row shows that the click took while the read is slow.
        assert.equal(await row(title).getAttribute("aria-busy"), "true", title);
        read.pass();
        // The detail's first download status read is still out: leaving now already goes back to the activity.
        await status.reached;
        await page.locator("#detail-title", { hasText: title }).waitFor();
        assert.equal(await page.locator("#back-library").textContent(), "← Attività", title);
        if (leave === "button") await page.locator("#back-library").click();
        else await page.keyboard.press("Escape");
        await page.locator("#activity-view:not([hidden])").waitFor();
        status.pass();
        await focusedRowIs(title);
        // The rest of the read leaves the focus where it was put.
        await page.locator("#activity-status", { hasText: "Stati locali letti." }).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement.closest(".activity-source")
          ?.querySelector("h2").textContent), title);
        assert.notEqual(await row(title).getAttribute("aria-busy"), "true", title);
        assert.equal(await page.locator("#page-title").textContent(), "Attività");
        await page.locator(".nav-item[data-view='library']").click();
      }
      // A detail left through the sidebar instead of its back button: the next visit starts at the title.
      await page.locator("#open-activity").click();
      await row("Alfa").getByRole("button", { name: "Apri scheda" }).click();
      await page.locator("#detail-title", { hasText: "Alfa" }).waitFor();
      await page.locator(".nav-item[data-view='library']").click();
      await page.locator("#open-activity").click();
      await page.locator("#activity-status", { hasText: "Stati locali letti." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "page-title");
      await page.locator(".nav-item[data-view='library']").click();
      // Opened from the library afterwards, the detail goes back to the library and its card.
      await openDetail(page, "Alfa");
      assert.equal(await page.locator("#back-library").textContent(), "← Libreria");
      await page.locator("#back-library").click();
      await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains("record-open"));
      assert.equal(await page.locator("#activity-view").isHidden(), true);
    });
});

test("episodes come in blocks of 50 and only one block of cards is built", async (t) => {
  await withProgram(t, { series: [["cinquanta", "Cinquanta", numbers(50)], ["cinquantuno", "Cinquantuno", numbers(51)]] },
    async ({ page }) => {
      await openDetail(page, "Cinquanta");
      assert.equal(await page.locator("#episode-navigation").isHidden(), true);
      assert.equal(await page.locator("#episodes .episode-card").count(), 50);
      await page.keyboard.press("Escape");
      await openDetail(page, "Cinquantuno");
      assert.equal(await page.locator("#episode-navigation").isVisible(), true);
      assert.deepEqual(await page.locator("#episode-block option").allTextContents(), ["1–50 · 50 voci", "51–51 · 1 voce"]);
      assert.equal(await page.locator("#episode-previous").isDisabled(), true);
      await page.locator("#episode-next").click();
      assert.equal(await page.locator("#episodes .episode-card").count(), 1);
      assert.equal(await selectedNumber(page), "51");
      assert.equal(await page.locator("#episode-navigation-copy").textContent(),
        "Intervallo 51–51: 1 voce enumerata · blocco 2 di 2.");
      // The block chosen stays for the source on the next visit.
      await page.keyboard.press("Escape");
      await openDetail(page, "Cinquantuno");
      assert.equal(await selectedNumber(page), "51");
    });
});

test("the exact-number jump selects by the normalised number and keeps the selection when it cannot", async (t) => {
  await withProgram(t, { series: [["mezzi", "Mezzi", ["1", "6", "7", "7.5", "8"]]] }, async ({ page }) => {
    await openDetail(page, "Mezzi");
    const cases = [
      { input: "007", selected: "7" },
      { input: "7.5", selected: "7.5" },
      { input: "7.0", selected: "7" },
      { input: "99", selected: "7", status: "Episodio 99 non è enumerato da questa fonte: la selezione non cambia." },
      { input: "  ", selected: "7", status: "Inserisci un numero di episodio già enumerato dalla fonte." },
    ];
    for (const row of cases) {
      await page.locator("#episode-jump-input").fill(row.input);
      await page.locator("#episode-jump-input").press("Enter");
      assert.equal(await selectedNumber(page), row.selected, row.input);
      assert.equal(await page.locator(".episode-selected h4").textContent(), `Episodio ${row.selected}`, row.input);
      if (row.status) assert.equal(await page.locator("#episode-jump-status").textContent(), row.status, row.input);
    }
  });
});

test("without a library folder the detail says so once and no episode offers play", async (t) => {
  await withProgram(t, { library: false, series: [["alfa", "Alfa", numbers(3)]] }, async ({ page }) => {
    await openDetail(page, "Alfa");
    assert.equal(await page.locator("#detail-root-notice").isVisible(), true);
    assert.match(await page.locator("#detail-root-notice").textContent(), /Cartella della libreria non scelta\./);
    assert.deepEqual(await page.locator("#episodes .episode-card-meta .chip:not([data-viewing-chip])").allTextContents(),
      ["Da verificare", "Da verificare", "Da verificare"]);
    assert.equal(await page.locator("#episodes .episode-card-meta .chip.config").count(), 3);
    assert.equal(await page.getByRole("button", { name: /^Riproduci/ }).count(), 0);
    assert.equal(await page.locator(".episode-selected").textContent().then((text) => text.includes(
      "Stato file non verificabile finché non scegli la cartella della libreria.")), true);
    assert.equal(await page.locator("#detail-primary").textContent().then((text) => text.includes("Apri episodi")), true);
  });
});

test("a source whose page was never read asks for a refresh and offers no file actions", async (t) => {
  await withProgram(t, {}, async ({ page, program }) => {
    // The site has no such page: the source is kept without an episode list.
    await program.invoke("library_add", { rawUrls: "https://www.animeworld.so/play/assente" });
    await page.evaluate(() => load());
    await card(page, "https://www.animeworld.so/play/assente").locator(".record-open").click();
    await page.locator("#detail-view:not([hidden])").waitFor();
    assert.equal(await page.locator("#episodes").textContent(), "Usa “Aggiorna scheda” per richiedere i dettagli di questa fonte.");
    assert.equal(await page.locator("#verify-local").isHidden(), true);
    assert.equal(await page.locator("#download-missing").isHidden(), true);
    assert.equal(await page.locator("#episode-navigation").isHidden(), true);
  });
});

test("group removal of marks is refused when a mark changed elsewhere, and nothing is removed", async (t) => {
  const prepare = async (program, [url]) => {
    for (const n of ["1", "2"]) {
      await program.invoke("library_set_manual_watch_state", { sourceUrl: url, episodeNumber: n, watchState: "watched" });
    }
  };
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]], prepare }, async ({ page, program, urls: [url] }) => {
    await openDetail(page, "Alfa");
    const boxes = page.locator("#episodes .episode-bulk-select");
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    assert.match(await page.locator(".episode-bulk-tools summary").textContent(), /2 selezionati/);
    // Another page changes the first mark after this detail was read.
    await program.invoke("library_set_manual_watch_state", { sourceUrl: url, episodeNumber: "1", watchState: "watching" });
    await page.locator("[data-bulk-focus='remove']").click();
    await page.locator("#detail-feedback.error").waitFor();
    assert.equal(await page.locator("#detail-feedback").textContent(),
      "Le marcature sono cambiate o non sono disponibili: scheda riletta, verifica la selezione.");
    assert.equal(await page.locator("#confirm-dialog").evaluate((dialog) => dialog.open), false);
    assert.equal(program.sqlite("SELECT episode_number||':'||state FROM manual_episode_watch ORDER BY 1").trim(),
      "1:watching\n2:watched");
  });
});

test("the selection tools stay as the user toggled them when the list is rebuilt before the toggle is told",
  async (t) => {
    await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page }) => {
      await openDetail(page, "Alfa");
      const tools = page.locator("#episodes .episode-bulk-tools");
      // The summary click and a rebuild of the list in one task: the disclosure's toggle event comes after.
      const clickThenRebuild = () => page.evaluate(() => {
        document.querySelector("#episodes .episode-bulk-tools summary").click();
        renderEpisodeNavigation();
      });
      await clickThenRebuild();
      assert.equal(await tools.evaluate((node) => node.open), true);
      await page.locator("[data-bulk-focus='select-all']").click();
      assert.equal(await tools.evaluate((node) => node.open), true);
      // Closed with a selection, which would open them by itself, they stay closed through rebuilds.
      await clickThenRebuild();
      assert.equal(await tools.evaluate((node) => node.open), false);
      await page.evaluate(() => renderEpisodeNavigation());
      assert.equal(await tools.evaluate((node) => node.open), false);
      assert.match(await tools.locator("summary").textContent(), /3 selezionati/);
      // A new visit starts from the selection again: open, as three episodes are still chosen.
      await page.keyboard.press("Escape");
      await openDetail(page, "Alfa");
      assert.equal(await tools.evaluate((node) => node.open), true);
    });
  });

test("group marks are written one at a time and counted", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page, program, backend }) => {
    await openDetail(page, "Alfa");
    await page.locator("#episodes .episode-bulk-tools summary").click();
    await page.locator("[data-bulk-focus='select-all']").click();
    const first = backend.hold("library_set_manual_watch_state");
    await page.locator("[data-bulk-focus='watched']").click();
    await first.reached;
    assert.equal(backend.calls.filter((call) => call.name === "library_set_manual_watch_state").length, 1);
    first.pass();
    await page.locator("#detail-feedback", { hasText: "3 scelte aggiornate." }).waitFor();
    assert.equal(program.sqlite("SELECT count(*) FROM manual_episode_watch WHERE state='watched'").trim(), "3");
    assert.match(await page.locator("#episode-viewing-summary").textContent(), /Episodi visti \/ elencati: 3 \/ 3\./);
  });
});

test("the personal state saves, the card follows, and an overlapping snapshot does not undo it", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page, program, backend, urls: [url] }) => {
    await openDetail(page, "Alfa");
    const stale = backend.hold("library_snapshot", { early: true });
    const loading = page.evaluate(() => load());
    await stale.reached;
    await page.locator("#watchlist-state").selectOption("watching");
    assert.equal(await page.locator("#watchlist-save-status").textContent(), "Scelta non ancora salvata.");
    await page.locator("#watchlist-save").click();
    await page.locator("#watchlist-save-status", { hasText: "Stato salvato." }).waitFor();
    stale.pass();
    await loading;  // the overlapping snapshot has been applied
    assert.equal(await page.locator("#watchlist-state").inputValue(), "watching");
    assert.equal(await page.locator("#watchlist-save").isDisabled(), true);
    assert.equal(program.sqlite(`SELECT state FROM local_series_watchlist WHERE source_url='${url}'`).trim(), "watching");
    await page.locator("#back-library").click();
    await card(page, "Alfa").locator(".watchlist-badge.watching").waitFor({ state: "attached" });
  });
});

test("a follow change still in flight when the detail is reopened is what the reopened detail shows", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page, backend }) => {
    await openDetail(page, "Alfa");
    await page.locator("#followed-control:not([hidden])").waitFor();
    const write = backend.hold("library_followed_set");
    await page.locator("#follow-mode").selectOption("off");
    await write.reached;
    await page.keyboard.press("Escape");
    await openDetail(page, "Alfa");
    assert.equal(await page.locator("#followed-control").isHidden(), true);
    write.pass();
    await page.locator("#followed-control:not([hidden])").waitFor();
    assert.equal(await page.locator("#follow-mode").inputValue(), "off");
    const names = backend.calls.map((call) => call.name);
    assert.ok(names.lastIndexOf("library_followed_status") > names.indexOf("library_followed_set"));
    assert.equal(await page.locator("#follow-status").textContent(), "Controllo non attivo in questa sessione.");
  });
});

test("local observations are told in the user's words and an acknowledgement conflict reads them again", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(3)]] }, async ({ page, backend, urls: [url] }) => {
    await openDetail(page, "Alfa");
    await page.locator("#local-observations", { hasText: "Monitoraggio avviato con 3 voci lette." }).waitFor();
    const base = { source_url: url, presence_token: "1", revision: "4", baseline: true, last_outcome: "confrontabile",
      reason: null, observed_count: 12, new_count: null, attempt: "nessuno", pending: [] };
    const cases = [
      [{ new_count: 0 }, "Tra le 12 voci lette, nessuna è nuova rispetto allo storico locale."],
      [{ new_count: 3 }, "3 voci rilevate rispetto allo storico locale su 12 voci lette."],
      // One entry read and one found new: the words agree with the count.
      [{ new_count: 1, observed_count: 1 }, "1 voce rilevata rispetto allo storico locale su 1 voce letta."],
      [{ new_count: 0, observed_count: 1 }, "La voce letta non è nuova rispetto allo storico locale."],
      [{ new_count: null, observed_count: 1 }, "Monitoraggio avviato con 1 voce letta."],
      [{ attempt: "non_concluso" }, "Un controllo non è concluso; l’ultimo risultato resta distinto.Monitoraggio avviato con 12 voci lette."],
      [{ last_outcome: "non_iniziato" }, "Il monitoraggio locale inizierà al prossimo aggiornamento confrontabile."],
      [{ last_outcome: "altro", reason: "collisione" },
        "Confronto delle voci non disponibile. La numerazione letta è ambigua. Lo storico precedente è conservato."],
      [{ last_outcome: "altro", reason: "sconosciuta" },
        "Confronto delle voci non disponibile.  Lo storico precedente è conservato."],
    ];
    for (const [change, text] of cases) {
      const read = backend.hold("library_local_observations");
      page.evaluate((u) => window.__kelDoRefreshLocalObservations(u), url);
      await read.reached;
      read.release({ ...base, ...change });
      await page.locator("#local-observations", { hasText: text.slice(0, 30) }).waitFor();
      assert.equal(await page.locator("#local-observations").textContent(), text, JSON.stringify(change));
    }
    const read = backend.hold("library_local_observations");
    page.evaluate((u) => window.__kelDoRefreshLocalObservations(u), url);
    await read.reached;
    read.release({ ...base, new_count: 1, pending: [{ id: 7, key: "04" }] });
    const ack = backend.hold("library_ack_local_observations");
    await page.getByRole("button", { name: "Segna come riconosciute" }).click();
    const sent = await ack.reached.then(() => backend.calls.at(-1).args);
    assert.match(sent.requestId, /^[0-9a-f]{32}$/);
    assert.deepEqual([sent.presence, sent.revision, sent.eventIds], ["1", "4", [7]]);
    const reads = backend.calls.filter((call) => call.name === "library_local_observations").length;
    ack.release("conflict");
    await page.locator("#detail-feedback.error", { hasText: "Le voci sono cambiate: rileggo il risultato." }).waitFor();
    await page.waitForFunction((n) => document.getElementById("local-observations").textContent.includes("3 voci lette"), reads);
    assert.equal(backend.calls.filter((call) => call.name === "library_local_observations").length, reads + 1);
  });
});

test("axe finds nothing in the detail in either theme", async (t) => {
  for (const theme of ["dark", "light"]) {
    const storage = theme === "light" ? () => localStorage.setItem("kel-do.ui-theme", "light") : null;
    await withProgram(t, { series: [["alfa", "Alfa", numbers(51)]], storage }, async ({ page }) => {
      await openDetail(page, "Alfa");
      await page.locator("#followed-control:not([hidden])").waitFor();
      await page.locator("#episodes .episode-bulk-select").first().check();
      await page.evaluate(axeSource);
      const found = await page.evaluate(async () => {
        // An episode's select button is named "Seleziona episodio N: title" over its number and title; the rule
        // that wants the visible text inside the name reads the two as one word, so it is left out.
        const result = await window.axe.run(document.getElementById("detail-view"), { resultTypes: ["violations"],
          rules: { "label-content-name-mismatch": { enabled: false } } });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      });
      assert.deepEqual(found, [], theme);
    });
  }
});

test("Aggiorna e scarica starts once, follows the held transfer and ends with the file in the library", async (t) => {
  const series = [["alfa", "Alfa", numbers(2), { size: 256 * 1024 }], ["beta", "Beta", numbers(1)]];
  await withProgram(t, { series }, async ({ page, program, backend }) => {
    await openDetail(page, "Beta");
    await page.locator("#download-status.job-neutral", { hasText: "Nessuno stato download disponibile" }).waitFor();
    await page.keyboard.press("Escape");
    await openDetail(page, "Alfa");
    const release = program.hold("alfa", "2", 64 * 1024);
    await page.locator("#download-missing").dblclick();
    assert.equal(await page.locator("#download-missing").textContent(), "Aggiorno e preparo…");
    assert.equal(await page.locator("#download-missing").isDisabled(), true);
    await page.locator("#episodes .episode-card").nth(1).locator(".episode-select").click();
    await page.locator(".episode-selected .chip.downloading", { hasText: "In trasferimento" }).waitFor();
    assert.match(await page.locator("#episodes .episode-card").nth(1).locator(".episode-progress").textContent(),
      /^\d+(\.\d)? (B|KiB)( di 256 KiB)? ricevuti$/);
    const calls = (name) => backend.calls.filter((call) => call.name === name);
    assert.equal(calls("library_download_start").length, 1);
    assert.equal(calls("library_refresh").length, 1);
    assert.match(calls("library_download_start")[0].args.requestId, /^[0-9a-f]{32}$/);
    assert.equal(await page.evaluate(() => localStorage.getItem("kel-do.download.pending.v1")), "{}");

    // A status read that fails keeps the last state and offers to read again, which resumes the polling.
    const failed = backend.hold("library_download_status");
    await failed.reached;
    failed.fail("Operazione non riuscita. Consulta la diagnostica locale.");
    await page.locator("#download-status", { hasText: "Ultimo stato letto · non aggiornato" }).waitFor();
    assert.match(await page.locator("#download-status").textContent(), /Impossibile aggiornare lo stato del download\./);
    const reads = calls("library_download_status").length;
    await page.waitForTimeout(700);
    assert.equal(calls("library_download_status").length, reads, "no reads while the failure is shown");
    await page.locator("[data-download-action='status']").click();
    // The stale block names the episodes in progress too: the fresh one is the block without the stale line.
    await page.waitForFunction(() => {
      const text = document.getElementById("download-status").textContent;
      return text.includes("1 episodio in corso") && !text.includes("non aggiornato");
    });

    release();
    await page.locator(".episode-selected .chip", { hasText: "Scaricato" }).waitFor({ timeout: 20000 });
    await page.locator("#episodes .episode-card").nth(1).locator(".chip", { hasText: "In archivio" }).waitFor();
    assert.equal(program.published().length, 2);
    assert.equal(await page.locator("#cancel-download").isHidden(), true);
  });
});

test("a running row shows its bytes between checkpoints, and a paused request one line saying why beside the bytes it keeps", async (t) => {
  const series = [["alfa", "Alfa", numbers(2), { size: 256 * 1024 }]];
  await withProgram(t, { series }, async ({ page, program, backend }) => {
    await openDetail(page, "Alfa");
    const release = program.hold("alfa", "2", 64 * 1024);
    await page.locator("#download-missing").click();
    await page.locator("#download-status .job-activity", { hasText: /episodio? in corso/ }).waitFor();
    // Long before the first checkpoint the row shows what the running transfer holds.
    await page.locator("#episodes .episode-card").nth(1).locator(".episode-progress", { hasText: /^64 KiB/ })
      .waitFor();
    // The next status answer is the one of a request whose second episode paused for space after a checkpoint;
    // the read after it waits, so nothing replaces what the page shows.
    const paused = backend.hold("library_download_status");
    backend.hold("library_download_status");
    await paused.reached;
    const real = await program.invoke("library_download_status",
      backend.calls.filter((call) => call.name === "library_download_status").at(-1).args);
    const message = "Spazio insufficiente o volume non disponibile: riprova quando pronto.";
    paused.release({ ...real, running: true, retryable: true, message,
      episodes: [{ episode_number: "1", phase: "completed", downloaded_bytes: 262144, total_bytes: 262144, message: "" },
        { episode_number: "2", phase: "queued", downloaded_bytes: 65536, total_bytes: 262144,
          message: "space_unavailable" }] });
    const box = page.locator("#download-status");
    await box.locator(".job-activity", { hasText: message }).waitFor();
    const lines = await box.locator("p").allTextContents();
    assert.deepEqual(lines, [`${message} · 1/2 pronti`], "one line for the state, no preparing beside the pause");
    assert.equal(await box.locator("[data-download-action='retry']").count(), 1);
    await page.locator("#episodes .episode-card").nth(1).locator(".episode-progress", { hasText: "ricevuti" }).waitFor();
    assert.equal(await page.locator("#episodes .episode-card").nth(1).locator(".episode-progress").textContent(),
      "64 KiB di 256 KiB ricevuti");
    // The line and the button sit inside the block, the button below the line, nothing over another.
    const [panel, line, button] = await Promise.all([box.boundingBox(), box.locator(".job-activity").boundingBox(),
      box.locator("[data-download-action='retry']").boundingBox()]);
    for (const inner of [line, button]) {
      assert.ok(inner.x >= panel.x - 0.5 && inner.x + inner.width <= panel.x + panel.width + 0.5, JSON.stringify(inner));
      assert.ok(inner.y >= panel.y - 0.5 && inner.y + inner.height <= panel.y + panel.height + 0.5, JSON.stringify(inner));
    }
    assert.ok(button.y >= line.y + line.height - 0.5, "the button comes after the line");
    const shots = path.join(process.env.KELDO_BUILD_DIR || path.join(import.meta.dirname, "..", "..", "build"),
      "test-artifacts", "ui");
    mkdirSync(shots, { recursive: true });
    await page.locator("#detail-view").screenshot({ path: path.join(shots, "detail-download-paused.png") });
    release();
  });
});

test("leaving the detail stops the status reads of a running download", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(1), { size: 128 * 1024 }]] }, async ({ page, program, backend }) => {
    await openDetail(page, "Alfa");
    const release = program.hold("alfa", "1", 16 * 1024);
    await page.locator("#download-missing").click();
    await page.locator("#cancel-download:not([hidden])").waitFor();
    await page.clock.pauseAt(new Date(Date.now() + 60_000));
    await page.keyboard.press("Escape");
    const reads = backend.calls.filter((call) => call.name === "library_download_status").length;
    await page.clock.runFor(5000);
    await page.waitForTimeout(300);
    assert.equal(backend.calls.filter((call) => call.name === "library_download_status").length, reads);
    release();
  });
});

// The record the program gives for `url`, changed by `edit`, answered to the page's next detail read.
async function answerDetail(program, backend, url, edit) {
  const record = await program.invoke("library_detail", { url });
  edit(record);
  const gate = backend.hold("library_detail");
  return { gate, record, release: async () => {
    await gate.reached;
    gate.release(record);
  } };
}

test("the AniList dialog sends nothing for an empty query, and choosing a candidate links it and reads again",
  async (t) => {
    await withProgram(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend }) => {
      await openDetail(page, "Alfa");
      await page.locator("#detail-action-menu > summary").click();
      await page.locator("#search-anilist").click();
      await page.locator("#anilist-dialog[open]").waitFor();
      await page.locator("#anilist-query").fill("   ");
      await page.locator("#anilist-submit").click();
      assert.equal(await page.locator("#anilist-status").textContent(), "Inserisci un titolo, un ID o un link AniList.");
      assert.equal(backend.calls.some((call) => call.name === "library_anilist_search"), false);
      const search = backend.hold("library_anilist_search");
      await page.locator("#anilist-query").fill("Alfa");
      await page.locator("#anilist-submit").click();
      await search.reached;
      assert.equal(await page.locator("#anilist-submit").isDisabled(), true);
      search.release({ candidates: [
        { id: 21, title: "Alfa TV", year: 2024, format: "TV", episodes: 12, cover_data_url: null, cover_notice: null },
        { id: 22, title: "Alfa Film", year: null, format: "MOVIE", episodes: null, cover_data_url: null, cover_notice: null },
      ] });
      await page.locator(".anilist-candidate").nth(1).waitFor();
      assert.deepEqual(await page.locator(".anilist-candidate .status").allTextContents(), ["2024 · TV · 12 episodi", "MOVIE"]);
      assert.equal(await page.locator("#anilist-status").textContent(), "Scegli esplicitamente la scheda corretta.");
      const link = backend.hold("library_anilist_associate");
      await page.locator(".anilist-candidate").nth(0).getByRole("button", { name: "Usa questa scheda" }).click();
      await link.reached;
      assert.deepEqual(backend.calls.at(-1).args, { url: backend.calls.at(-1).args.url, id: 21 });
      const reads = backend.calls.filter((call) => call.name === "library_detail").length;
      link.release({ selection: null, message: "AniList collegata. Gli episodi restano quelli della fonte." });
      await page.locator("#toast", { hasText: "Scheda AniList collegata." }).waitFor();
      assert.equal(await page.locator("#anilist-dialog").evaluate((dialog) => dialog.open), false);
      assert.equal(await page.locator("#detail-feedback").textContent(), "AniList collegata. Gli episodi restano quelli della fonte.");
      assert.ok(backend.calls.filter((call) => call.name === "library_detail").length > reads);
    });
  });

test("a failed read after a confirmed link or save keeps the write's success and says the detail is stale",
  async (t) => {
    await withProgram(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend, program, urls: [url] }) => {
      await openDetail(page, "Alfa");
      await page.evaluate(() => document.getElementById("edit-custom").click());
      await page.locator("#custom-dialog[open]").waitFor();
      await page.locator("#custom-title").fill("Titolo mio");
      const reread = backend.hold("library_detail");
      await page.locator("#custom-submit").click();
      await reread.reached;
      reread.fail("Operazione non riuscita. Consulta la diagnostica locale.");
      await page.locator("#toast", { hasText: "Scheda personalizzata." }).waitFor();
      assert.equal(await page.locator("#batch-detail-feedback").textContent(),
        "La scheda non è stata aggiornata. Riaprila o riprova la lettura.");
      assert.equal(await page.locator("#custom-dialog").evaluate((dialog) => dialog.open), false);
      assert.equal((await program.invoke("library_detail", { url })).editorial.custom_title, "Titolo mio");
    });
  });

test("a custom cover over 768 KiB is refused in the page and one of exactly 768 KiB is sent", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend }) => {
    await openDetail(page, "Alfa");
    const saves = () => backend.calls.filter((call) => call.name === "library_save_custom");
    for (const [size, refused] of [[786433, true], [786432, false]]) {
      await page.evaluate(() => document.getElementById("edit-custom").click());
      await page.locator("#custom-dialog[open]").waitFor();
      await page.locator("#custom-cover").setInputFiles({ name: "copertina.jpg", mimeType: "image/jpeg",
        buffer: Buffer.alloc(size, 7) });
      const before = saves().length;
      await page.locator("#custom-submit").click();
      if (refused) {
        await page.locator("#custom-status.error").waitFor();
        assert.equal(await page.locator("#custom-status").textContent(), "La copertina selezionata supera 768 KiB.");
        assert.equal(saves().length, before);
        await page.locator("#custom-close").click();
      } else {
        await page.locator("#custom-status.error").waitFor();
        assert.equal(saves().length, before + 1);
        const cover = saves().at(-1).args.input.cover;
        assert.equal(cover.mime, "image/jpeg");
        assert.equal(Buffer.from(cover.dataBase64, "base64").length, 786432);
      }
    }
  });
});

test("an excerpt that fails any check is never shown and the catalogue text stands instead", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend, program, urls: [url] }) => {
    const valid = { article: "https://it.wikipedia.org/wiki/Alfa_(anime)", license_url: "https://creativecommons.org/licenses/by-sa/4.0/deed.it",
      license_name: "Creative Commons Attribution-Share Alike 4.0", revision: 123, text: "Trama in italiano." };
    const cases = [
      ["valid", {}, true],
      ["query", { article: "https://it.wikipedia.org/wiki/Alfa?x=1" }, false],
      ["port", { article: "https://it.wikipedia.org:8443/wiki/Alfa" }, false],
      ["other host", { article: "https://en.wikipedia.org/wiki/Alfa" }, false],
      ["other licence", { license_url: "https://creativecommons.org/licenses/by-sa/3.0/" }, false],
      ["blank text", { text: "  \n" }, false],
      ["revision 0", { revision: 0 }, false],
    ];
    await openDetail(page, "Alfa");
    for (const [name, change, shown] of cases) {
      const answer = await answerDetail(program, backend, url, (record) => {
        record.editorial.description = "Testo del catalogo.";
        record.editorial.italian_synopsis = { status: "available", excerpt: { ...valid, ...change } };
      });
      page.evaluate(() => document.getElementById("verify-local").click());
      await answer.release();
      await page.locator("#toast", { hasText: "Verifica file aggiornata." }).waitFor();
      const seen = await page.evaluate(() => ({ text: document.getElementById("detail-description").textContent,
        origin: document.getElementById("synopsis-origin").textContent,
        credit: document.getElementById("synopsis-credit").hidden }));
      if (shown) {
        assert.deepEqual(seen, { text: "Trama in italiano.", origin: "Da Wikipedia in italiano · sezione Trama.", credit: false }, name);
        const links = await page.locator("#synopsis-credit a").evaluateAll((as) => as.map((a) => [a.textContent,
          a.getAttribute("href"), a.target, a.rel]));
        assert.deepEqual(links, [
          ["Alfa (anime)", "https://it.wikipedia.org/wiki/Alfa_(anime)", "_blank", "noopener noreferrer"],
          ["Revisione consultata", "https://it.wikipedia.org/w/index.php?oldid=123", "_blank", "noopener noreferrer"],
          ["Creative Commons Attribution-Share Alike 4.0", "https://creativecommons.org/licenses/by-sa/4.0/deed.it", "_blank",
            "noopener noreferrer"]]);
      } else {
        assert.equal(seen.text, "Testo del catalogo.", name);
        assert.equal(seen.origin, "Da catalogo · lingua non verificata.", name);
        assert.equal(seen.credit, true, name);
      }
      await page.evaluate(() => document.getElementById("toast").setAttribute("hidden", ""));
    }
  });
});

test("opening A then B sets the synopsis scope in that order and drops A's lookup", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(2)], ["beta", "Beta", numbers(2)]] },
    async ({ page, backend, program, urls: [alfa, beta] }) => {
      const searching = (record) => { record.editorial.italian_synopsis = { status: "not_searched", excerpt: null }; };
      const first = await answerDetail(program, backend, alfa, searching);
      const lookupA = backend.hold("library_refresh_italian_synopsis");
      await card(page, "Alfa").locator(".record-open").click();
      await first.release();
      await lookupA.reached;
      assert.equal(await page.locator("#synopsis-state").textContent(), "Cerco una sinossi in italiano…");
      await page.keyboard.press("Escape");
      const second = await answerDetail(program, backend, beta, searching);
      const lookupB = backend.hold("library_refresh_italian_synopsis");
      await card(page, "Beta").locator(".record-open").click();
      await second.release();
      await lookupB.reached;
      const reads = backend.calls.filter((call) => call.name === "library_detail").length;
      lookupA.release("saved");
      await page.waitForTimeout(200);
      assert.equal(backend.calls.filter((call) => call.name === "library_detail").length, reads, "A's result read nothing");
      const scopes = backend.calls.filter((call) => call.name === "library_set_synopsis_scope").map((call) => call.args.url);
      assert.deepEqual(scopes, [alfa, null, beta]);
      const lookups = backend.calls.filter((call) => call.name === "library_refresh_italian_synopsis").map((call) => call.args.url);
      assert.deepEqual(lookups, [alfa, beta]);
      lookupB.release("error");
      await page.locator("#synopsis-state", { hasText: "Non è stato possibile cercare la sinossi in italiano." })
        .waitFor({ state: "attached" });
      assert.equal(await page.locator("#detail-title").textContent(), "Beta");
    });
});

test("title variants: one lookup at a time, the shown detail takes the new title, a failure stays silent and is not repeated",
  async (t) => {
    const lookups = [];
    const prepare = async (program) => {
      // AniList knows record 21 only: the lookup for 22 gets another record back and fails.
      const anilist = path.join(program.dir, "site", "graphql.anilist.co");
      mkdirSync(anilist, { recursive: true });
      writeFileSync(path.join(anilist, "index.html"), JSON.stringify({ data: { Media: { id: 21, idMal: null,
        title: { romaji: "Arufa Romaji", native: "アルファ" } } } }));
      const settings = await program.invoke("library_settings");
      await program.invoke("library_save_settings", { input: { libraryPath: settings.saved_library_path,
        preferences: { ...settings.preferences, external_metadata_lookup: true },
        downloadNotificationsEnabled: settings.download_notifications_enabled,
        myanimelistDefaultEnabled: settings.myanimelist_default_enabled, downloadSettings: settings.download_settings,
        titlePreference: "romaji" } });
    };
    const beforeOpen = (backend) => lookups.push(backend.hold("library_refresh_title_variants"),
      backend.hold("library_refresh_title_variants"));
    const series = [["alfa", "Alfa", numbers(2), { anilist: 21 }], ["beta", "Beta", numbers(2)],
      ["gamma", "Gamma", numbers(2), { anilist: 22 }]];
    await withProgram(t, { series, prepare, beforeOpen }, async ({ page, backend, urls: [alfa, beta, gamma] }) => {
      const asked = () => backend.calls.filter((call) => call.name === "library_refresh_title_variants")
        .map((call) => call.args.url);
      await lookups[0].reached;
      await openDetail(page, "Alfa");
      await page.waitForTimeout(200);
      assert.equal(asked().length, 1);
      lookups[0].pass();
      await lookups[1].reached;
      lookups[1].pass();
      // The detail shown while the lookups ran takes the title without being opened again.
      await page.locator("#detail-title", { hasText: "Arufa Romaji" }).waitFor();
      assert.deepEqual(asked().sort(), [alfa, gamma].sort());
      assert.match(await page.locator("#detail-provenance-editorial").textContent(), /titolo AniList scelto/);
      await page.keyboard.press("Escape");
      await card(page, "Arufa Romaji").waitFor();
      assert.equal(await card(page, "Gamma").count(), 1);
      // Later snapshots do not ask again for the source whose lookup failed, nor for the one that has its titles.
      await page.evaluate(() => load());
      await page.evaluate(() => load());
      await page.waitForTimeout(200);
      assert.deepEqual(asked().sort(), [alfa, gamma].sort());
      assert.equal(asked().includes(beta), false);
    });
  });

test("a refresh of all sources that ends during an open makes it read again, and a failed second read says so",
  async (t) => {
    await withProgram(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend }) => {
      for (const fails of [false, true]) {
        const first = backend.hold("library_detail", { early: true });
        await card(page, "Alfa").locator(".record-open").click();
        await first.reached;
        await page.evaluate(() => { batchDetailRevision += 1; });
        const second = backend.hold("library_detail");
        first.pass();
        await second.reached;
        if (fails) second.fail("Operazione non riuscita. Consulta la diagnostica locale.");
        else second.pass();
        await page.locator("#detail-view:not([hidden])").waitFor();
        assert.equal(await page.locator("#detail-title").textContent(), "Alfa");
        assert.equal(await page.locator("#batch-detail-feedback").textContent(),
          fails ? "La scheda non è stata aggiornata. Riaprila o riprova la lettura." : "", `second read fails: ${fails}`);
        await page.keyboard.press("Escape");
      }
    });
  });

test("the example's detail offers no menu, download, follow, observations or marks", async (t) => {
  const host = await startHost();
  const opened = await openPage(programs.browser, host, { hash: "#detail" });
  try {
    await pageReady(opened.page);
    const page = opened.page;
    await page.locator("#detail-title", { hasText: "La linea del porto" }).waitFor();
    const hidden = await page.evaluate(() => ["detail-action-menu", "download-missing", "followed-control",
      "local-observations", "series-watchlist"].filter((id) => !document.getElementById(id).hidden));
    assert.deepEqual(hidden, []);
    assert.equal(await page.locator(".manual-watch-control .status").textContent(), "Esempio: nessuna marcatura salvata");
    assert.equal(await page.locator(".manual-watch-control select").isDisabled(), true);
    assert.equal(await page.locator("[data-bulk-focus='watched']").isDisabled(), true);
    assert.equal(await page.locator(".episode-play").count(), 0);
  } catch (error) {
    await keepArtifacts(t, opened);
    throw error;
  } finally {
    await opened.context.close();
    await host.stop();
  }
});

test("without the built-in player Riproduci hands the episode's file in the library folder to the system's default application", async (t) => {
  await withProgram(t, { series: [["alfa", "Alfa", numbers(1)]] }, async ({ page, program }) => {
    await openDetail(page, "Alfa");
    assert.equal(await page.locator(".episode-play").count(), 0);
    await page.locator("#download-missing").click();
    await page.locator("#episodes .episode-card .chip", { hasText: "In archivio" }).waitFor({ timeout: 20000 });
    const open = await program.host.hold("player_open");
    await page.locator("#episodes .episode-card .episode-play").click();
    await open.reached();
    await open.fail("player_unavailable: libVLC assente");
    await page.locator("#detail-feedback", { hasText: "il file è stato aperto con il player di sistema." }).waitFor();
    await until(() => program.opened().length === 1);
    assert.deepEqual(program.opened().map((file) => file.startsWith(program.libraryDir)), [true]);
    assert.equal(program.published().length, 1);
  });
});
