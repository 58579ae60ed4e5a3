// The player view where the user looks at it, on the real program: the stage's box at the window sizes people use,
// with the side panel closed and open and in both themes, the native surface laid exactly over it, and no
// control nor banner of the page under the picture.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { repo, until as untilHeld } from "./harness.mjs";
import { numbers, playFirstEpisode, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });
const until = (check, ms = 15000) => untilHeld(check, ms);

// Each state's picture is kept, as the user saw it (the native video is not in the browser's picture).
const shots = path.join(process.env.KELDO_BUILD_DIR || path.join(repo, "build"), "test-artifacts", "ui", "player-view");
mkdirSync(shots, { recursive: true });
const keep = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

const TRAY_TEXT = "Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.";

// What the user sees of the view: the boxes of its rows, of the stage, and of every control drawn.
function layout(page) {
  return page.evaluate(() => {
    const box = (node) => {
      const r = node.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    };
    const drawn = (node) => {
      const r = node.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(node).visibility !== "hidden" && !node.closest("[hidden]");
    };
    const pl = document.getElementById("pl");
    const side = document.getElementById("pl-side");
    const controls = [...pl.querySelectorAll("button, input, select, summary, [role=status]")].filter(drawn)
      .map((node) => ({ name: node.id || node.getAttribute("aria-label") || node.textContent.trim(), ...box(node) }));
    const banner = document.getElementById("tray-error");
    const toast = document.getElementById("toast");
    return {
      view: box(pl), top: box(pl.querySelector(".pl-top")), dock: box(document.getElementById("pl-dock")),
      side: side.hidden ? null : box(side), stage: box(document.getElementById("pl-stage")), controls,
      banner: banner.hidden ? null : [box(banner), box(document.getElementById("tray-exit"))],
      toast: toast.hidden ? null : box(toast),
      background: getComputedStyle(pl).backgroundColor, bar: getComputedStyle(pl.querySelector(".pl-top")).backgroundColor,
      track: getComputedStyle(pl).getPropertyValue("--track").trim(), fill: getComputedStyle(pl).getPropertyValue("--fill").trim(),
    };
  });
}

const meets = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 2, `${what}: ${a} against ${b}`);

async function lastPlace(program) {
  return (await program.host.log()).windows.filter((entry) => entry.window === "surface" && entry.op === "place").at(-1);
}

// The program's main window and the page take the size; the surface follows the stage there.
async function resize(page, program, width, height) {
  await program.host.control("size", { label: "main", width: String(width), height: String(height) });
  await page.setViewportSize({ width, height });
  await until(() => page.evaluate(([w, h]) => window.innerWidth === w && window.innerHeight === h, [width, height]));
}

// Once the placements settled: the surface lies on the stage's box (device pixels, scale 1) and shows.
async function settledSurface(page, program) {
  let seen = null;
  await until(async () => {
    const { stage } = await layout(page);
    const place = await lastPlace(program);
    seen = { stage, place: place && place.detail };
    return place && place.detail.visible && place.detail.x === Math.round(stage.x) && place.detail.y === Math.round(stage.y)
      && place.detail.w === Math.round(stage.w) && place.detail.h === Math.round(stage.h);
  }).catch(() => assert.fail(`the surface is not on the stage: ${JSON.stringify(seen)}`));
  return seen.place;
}

function noControlUnder(surface, seen, what) {
  for (const control of seen.controls) assert.ok(!meets(control, surface), `${what}: ${control.name} lies under the video`);
}

test("playing, the stage is the room the bar, the dock and the side panel leave, and the surface covers it exactly, at every size, panel and theme", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]], clips: [["Alfa", 1, { seconds: 90, fps: 5 }]] },
    async ({ page, program }) => {
      await resize(page, program, 1600, 1000);
      await playFirstEpisode(page, "Alfa", until);

      for (const theme of ["dark", "light"]) {
        await page.evaluate((name) => applyInterfaceTheme(name, false), theme);
        for (const [width, height] of [[1600, 1000], [1280, 720], [1024, 700], [700, 700]]) {
          await resize(page, program, width, height);
          for (const panel of [false, true]) {
            const what = `${theme} ${width}×${height} panel ${panel ? "open" : "closed"}`;
            if (panel !== (await page.locator("#pl-side").isVisible())) await page.locator("#pl-tools-episodes").click();
            const surface = await settledSurface(page, program);
            const seen = await layout(page);
            await keep(page, `${theme}-${width}x${height}-panel-${panel ? "open" : "closed"}`);
            near(seen.view.x, 0, `${what} view left`);
            near(seen.view.w, width, `${what} view width`);
            near(seen.stage.x, seen.view.x, `${what} stage left`);
            near(seen.stage.y, seen.top.y + seen.top.h, `${what} stage top`);
            near(seen.stage.y + seen.stage.h, seen.dock.y, `${what} stage bottom`);
            near(seen.stage.x + seen.stage.w, panel ? seen.side.x : seen.view.x + seen.view.w, `${what} stage right`);
            assert.ok(seen.stage.h >= 0.6 * height, `${what}: the stage is ${seen.stage.h} of ${height}`);
            if (panel) {
              // On the right, min(320px, 38vw), or min(280px, 55vw) in a narrow window.
              near(seen.side.x + seen.side.w, width, `${what} panel right`);
              near(seen.side.w, width <= 700 ? Math.min(280, 0.55 * width) : Math.min(320, 0.38 * width), `${what} panel width`);
            }
            noControlUnder(surface, seen, what);
            // The view stays dark; the light theme reaches only the slider's track and fill.
            assert.equal(seen.background, "rgb(13, 18, 18)", what);
            assert.equal(seen.bar, "rgb(16, 23, 21)", what);
            assert.deepEqual([seen.track, seen.fill], theme === "light" ? ["#d8c8b4", "#c98f7a"] : ["#07101b", "#4a2a22"], what);
          }
        }
      }

      // With no notification area, the tray banner takes its room above the view: neither it nor its way out lies
      // under the video, and it covers none of the bar's buttons.
      await page.evaluate(() => applyInterfaceTheme("dark", false));
      await resize(page, program, 1600, 1000);
      if (await page.locator("#pl-side").isVisible()) await page.locator("#pl-tools-episodes").click();
      await program.host.control("dispatch", { label: "main", event: "kel-do-tray-error" }, TRAY_TEXT);
      await page.locator("#tray-error:not([hidden])").waitFor();
      await until(async () => {
        const { banner, top } = await layout(page);
        return banner && top.y >= banner[0].y + banner[0].h;
      });
      const surface = await settledSurface(page, program);
      const seen = await layout(page);
      await keep(page, "tray-banner");
      for (const part of seen.banner) assert.ok(!meets(part, surface), `the banner lies under the video: ${JSON.stringify(part)}`);
      if (seen.toast) assert.ok(!meets(seen.toast, surface), "the toast lies under the video");
      for (const control of seen.controls) assert.ok(!meets(control, seen.banner[0]), `the banner covers ${control.name}`);
      noControlUnder(surface, seen, "with the banner");
      near(seen.stage.y, seen.top.y + seen.top.h, "stage top under the banner");
      near(seen.stage.y + seen.stage.h, seen.dock.y, "stage bottom under the banner");
      await page.locator("#tray-exit").click({ trial: true });
    });
});

test("Esci dal player returns to the series page the episode was opened from, also after an Escape with nothing to close", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)], ["beta", "Beta", numbers(1)]],
    clips: [["Alfa", 1, { seconds: 90, fps: 5 }]] }, async ({ page }) => {
    await playFirstEpisode(page, "Alfa", until);
    // Nothing of the view is open for Escape to close: it is the view's, and the page behind stays where it was.
    await page.locator("#pl-top-title").focus();
    await page.keyboard.press("Escape");
    await page.locator("#pl-exit").click();
    await page.locator("#pl").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#detail-view").isVisible(), true);
    assert.equal(await page.locator("#library-view").isHidden(), true);
    assert.equal(await page.locator("#detail-title").textContent(), "Alfa");
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("episode-play")), true);
  });
});
