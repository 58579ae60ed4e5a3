// A page that idles: after each view switch has drawn, nothing of the page keeps running. On a machine that draws
// in software every frame the page asks for costs the CPU, so an animation left running, a frame callback that
// asks for the next one or an interval left by a view that is gone keeps a core busy while the user only looks.
// The page's timers and frame callbacks are counted from the start; after each switch the page must come to a
// stretch of frames with none of its callbacks run, with no animation running, no interval alive and no timer
// waiting that a timer set.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { until as untilHeld } from "./harness.mjs";
import { numbers, playFirstEpisode, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });
const until = (check, ms = 15000) => untilHeld(check, ms);

// Runs before the page's scripts: every timer and frame callback they make is counted when it runs; the intervals
// still alive are kept by id with the delay they were made with, and so are the timeouts a timer's own callback
// set and that have not run yet (a poll that sets itself again, which a stretch of quiet frames can fall between).
function countCallbacks() {
  const probe = { ran: [], intervals: new Map(), chained: new Map() };
  let inTimer = 0;
  const wrap = (kind, callback, done = () => {}) => (typeof callback !== "function" ? callback : function (...args) {
    probe.ran.push(kind);
    done();
    inTimer += 1;
    try {
      return callback.apply(this, args);
    } finally {
      inTimer -= 1;
    }
  });
  const { setTimeout: timeout, clearTimeout: clearOne, setInterval: interval, clearInterval: clear,
    requestAnimationFrame: frame } = window;
  window.setTimeout = function (callback, ms, ...rest) {
    const chained = inTimer > 0;
    let id = 0;
    id = timeout.call(window, wrap(`timeout ${ms}`, callback, () => probe.chained.delete(id)), ms, ...rest);
    if (chained) probe.chained.set(id, ms);
    return id;
  };
  window.clearTimeout = function (id) {
    probe.chained.delete(id);
    return clearOne.call(window, id);
  };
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
  // The test's clock jumps ten seconds: what was due runs once; a poll runs and is waiting again.
  await page.clock.fastForward(10000);
  const chained = await page.evaluate(() => [...window.__idleProbe.chained.values()]);
  assert.deepEqual(chained, [], `${view}: a timer that sets itself again`);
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
