// A page that idles: after each view switch has drawn, nothing of the page keeps running. On a machine that draws
// in software every frame the page asks for costs the CPU, so an animation left running, a frame callback that
// asks for the next one or an interval left by a view that is gone keeps a core busy while the user only looks.
// The page's timers and frame callbacks are counted from the start; after each switch the page must come to a
// stretch of frames with none of its callbacks run, with no animation running and no interval alive.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { until as untilHeld } from "./harness.mjs";
import { numbers, playFirstEpisode, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });
const until = (check, ms = 15000) => untilHeld(check, ms);

// Runs before the page's scripts: every timer and frame callback they make is counted when it runs, and the
// intervals still alive are kept by id with the delay they were made with.
function countCallbacks() {
  const probe = { ran: [], intervals: new Map() };
  const wrap = (kind, callback) => (typeof callback !== "function" ? callback : function (...args) {
    probe.ran.push(kind);
    return callback.apply(this, args);
  });
  const { setTimeout: timeout, setInterval: interval, clearInterval: clear, requestAnimationFrame: frame } = window;
  window.setTimeout = function (callback, ms, ...rest) { return timeout.call(window, wrap(`timeout ${ms}`, callback), ms, ...rest); };
  window.setInterval = function (callback, ms, ...rest) {
    const id = interval.call(window, wrap(`interval ${ms}`, callback), ms, ...rest);
    probe.intervals.set(id, ms);
    return id;
  };
  window.clearInterval = function (id) {
    probe.intervals.delete(id);
    return clear.call(window, id);
  };
  window.requestAnimationFrame = function (callback) { return frame.call(window, wrap("frame", callback)); };
  // The probe's own frames go to the original, so watching does not count as the page's work.
  probe.frame = (callback) => frame.call(window, callback);
  Object.defineProperty(window, "__idleProbe", { value: probe });
}

// Waits for a stretch of 20 frames in which none of the page's callbacks ran, then reports what is still alive;
// a loop never gives such a stretch, and the report names what kept running.
async function settled(page, view) {
  const report = await page.evaluate(() => new Promise((resolve) => {
    const probe = window.__idleProbe;
    const started = performance.now();
    let quiet = 0;
    let seen = probe.ran.length;
    const step = () => {
      const now = probe.ran.length;
      quiet = now === seen ? quiet + 1 : 0;
      const since = probe.ran.slice(seen);
      seen = now;
      if (quiet >= 20 || performance.now() - started > 8000) {
        const running = document.getAnimations().filter((a) => a.playState === "running")
          .map((a) => `${a.constructor.name} ${a.animationName || a.transitionProperty || ""} on ${a.effect?.target?.id || a.effect?.target?.className || "?"}`);
        resolve({ quiet: quiet >= 20, lastRan: since, running, intervals: [...probe.intervals.values()] });
        return;
      }
      probe.frame(step);
    };
    probe.frame(step);
  }));
  assert.ok(report.quiet, `${view}: the page's callbacks kept running: ${report.lastRan.join(", ")}`);
  assert.deepEqual(report.running, [], `${view}: animations still running`);
  assert.deepEqual(report.intervals, [], `${view}: intervals left alive`);
}

test("each view, once drawn, runs nothing: library, series, player ready and paused, settings, updates", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(3)], ["beta", "Beta", numbers(2)]],
    clips: [["Alfa", 1, { seconds: 60, fps: 5 }]], page: { storage: countCallbacks } }, async ({ page }) => {
    await page.locator("#library-view:not([hidden]) .record").first().waitFor();
    await settled(page, "library");

    for (const theme of ["light", "dark"]) {
      await page.locator(`.sidebar [data-theme-choice="${theme}"]`).click();
      await settled(page, `library in the ${theme} theme`);
    }

    await playFirstEpisode(page, "Alfa", until);
    await page.locator("#pl-play").click();
    await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) !== "Pausa");
    await settled(page, "player paused");

    await page.locator("#pl-exit").click();
    await page.locator("#pl").waitFor({ state: "hidden" });
    await page.locator("#detail-view:not([hidden])").waitFor();
    await settled(page, "series after the player");

    await page.locator('.nav-item[data-view="library"]').click();
    await page.locator("#library-view:not([hidden])").waitFor();
    await settled(page, "library after the series");

    await page.locator("#main-scroll").hover();
    for (let i = 0; i < 3; ++i) await page.mouse.wheel(0, 300);
    await settled(page, "library scrolled");

    await page.locator('.nav-item[data-view="settings"]').click();
    await page.locator("#settings-view:not([hidden])").waitFor();
    await settled(page, "settings");

    await page.locator('.nav-item[data-view="updates"]').click();
    await page.locator("#updates-view:not([hidden])").waitFor();
    await settled(page, "updates");
  });
});
