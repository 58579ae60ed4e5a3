// The intervals of the player's information pane on the real program: what the editor saves is in the database,
// and the playing clip then skips it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { pageReady, startBrowser, withOpenPage } from "./harness.mjs";
import { numbers, startProgram } from "./program.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPlayer(t, { series = [], clips = [] } = {}, body) {
  const program = await startProgram({ player: true });
  try {
    const urls = [];
    for (const [slug, title, list, options] of series) urls.push(program.series(slug, title, list, options));
    if (urls.length) await program.invoke("library_add", { rawUrls: urls.join("\n") });
    for (const [title, n, options] of clips) program.clip(title, n, options);
    await withOpenPage(t, browser, program.host, { program: true }, async (opened) => {
      await pageReady(opened.page);
      await body({ ...opened, program, urls });
    });
  } finally {
    await program.stop();
  }
}

async function until(check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

async function openFirstEpisode(page, title) {
  await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) })
    .locator(".record-open").click();
  await page.locator("#detail-view:not([hidden])").waitFor();
  await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
  await page.locator("#pl:not([hidden])").waitFor();
  await until(async () => (await page.locator("#pl-s-title").textContent()) === "Pronto");
}

async function openEditor(page) {
  await page.locator("#pl-more").click();
  await page.locator("#pl-interval-details summary").click();
  await page.locator("#pl-int-save").waitFor();
}

const storedTimelines = (program) => program.sqlite(
  "SELECT value FROM settings WHERE key LIKE 'player_local_timeline.v2:%';").split("\n").filter(Boolean)
  .map((line) => JSON.parse(line));

test("a saved intro is in the database and Salta intro then skips it in the playing clip", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 60, fps: 2 }]] },
    async ({ page, program }) => {
      await openFirstEpisode(page, "Alfa");
      assert.deepEqual(storedTimelines(program), []);
      await openEditor(page);
      await page.getByLabel("Intro · inizio (s)").fill("1");
      await page.getByLabel("Intro · fine (s)").fill("40");
      await page.locator("#pl-int-save").click();
      await until(async () => (await page.locator("#pl-more-feedback").textContent())
        === "Intervalli salvati per questo file.");

      // The program keeps the intro as the user's own, and no ending.
      const stored = storedTimelines(program);
      assert.equal(stored.length, 1);
      assert.deepEqual(stored[0].segments, [{ kind: "Opening", start_seconds: 1, end_seconds: 40,
        verification: "Verified", origin: "Local" }]);

      await page.locator("#pl-more-close").click();
      await page.locator("#pl-central-play").click();
      const skip = page.locator("#pl-skip-intro");
      await until(() => skip.isVisible());
      await skip.click();
      await until(async () => Number(await page.locator("#pl-seek").inputValue()) >= 40);
      await until(async () => !(await skip.isVisible()));
    });
});
