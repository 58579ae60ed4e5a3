// The player view on the real program: page_host runs the desktop's player host and libVLC on dummy outputs, with
// clips made by ffmpeg in the library folder under the planner's names. What the page sends, the surface's
// placements and the snapshots it renders are the program's own, read back from the host's log.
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

// One program with the player, its series stored, and one page on it; the artifacts stay when the body fails.
async function withPlayer(t, { series = [], clips = [], playerArgs = [] } = {}, body) {
  const program = await startProgram({ player: true, playerArgs });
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

async function openDetail(page, title) {
  await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) })
    .locator(".record-open").click();
  await page.locator("#detail-view:not([hidden])").waitFor();
  await page.locator("#detail-title", { hasText: title }).waitFor();
}

const invocations = async (program, name) => (await program.host.log()).invocations.filter((entry) => entry.name === name);
const actions = async (program, kind) => (await invocations(program, "player_action"))
  .filter((entry) => entry.args.action.kind === kind);
const title = (page) => page.locator("#pl-s-title").textContent();

test("Riproduci opens the view on Pronto without starting it; playing lays the surface on the stage", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]], clips: [["Alfa", 1, { seconds: 30 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
      await page.locator("#pl:not([hidden])").waitFor();
      await until(async () => (await title(page)) === "Pronto");
      assert.equal((await actions(program, "play_current")).length, 0);
      assert.equal((await invocations(program, "player_open")).length, 1);

      await page.locator("#pl-central-play").click();
      await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
      const box = await page.locator("#pl-stage").evaluate((node) => {
        const r = node.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      });
      // The last placement the page sent is the stage's box, and the surface lies there in device pixels.
      await until(async () => {
        const last = (await invocations(program, "player_set_stage")).at(-1);
        return last && last.args.visible && last.args.x === box.x && last.args.y === box.y && last.args.w === box.w
          && last.args.h === box.h;
      });
      const placed = await until(async () => (await program.host.log()).windows
        .filter((entry) => entry.window === "surface" && entry.op === "place").at(-1));
      assert.deepEqual(placed.detail, { visible: true, ...Object.fromEntries(Object.entries(box)
        .map(([key, value]) => [key, Math.round(value)])) });
      // The clip really plays: the program's time moves on.
      await until(async () => Number((await page.locator("#pl-seek").inputValue())) >= 1);

      await page.locator("#pl-play").click();
      await until(async () => (await title(page)) === "In pausa");
      await until(async () => (await page.evaluate(() => document.activeElement && document.activeElement.id))
        === "pl-central-play");
      const stages = await invocations(program, "player_set_stage");
      assert.equal(stages.at(-1).args.visible, false);
      const last = (await program.host.log()).windows.filter((entry) => entry.window === "surface"
        && entry.op === "place").at(-1);
      assert.equal(last.detail.visible, false);
    });
});
