// The player view on the real program: page_host runs the desktop's player host and libVLC on dummy outputs, with
// clips made by ffmpeg in the library folder under the planner's names. What the page sends, the surface's
// placements and the snapshots it renders are the program's own, read back from the host's log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { until as untilHeld } from "./harness.mjs";
import { numbers, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });


// The program and its clips take longer than a page alone.
const until = (check, ms = 15000) => untilHeld(check, ms);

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

const closeView = async (page) => {
  await page.locator("#pl-exit").click();
  await page.locator("#pl").waitFor({ state: "hidden" });
};
const playFirst = async (page, index = 0) => {
  await page.locator("#episodes .episode-card").nth(index).locator(".episode-play").click();
  await until(async () => (await title(page)) === "Pronto");
};

test("a position of 1:05 in a long clip is offered again after closing, and older snapshots change nothing", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 1400, fps: 1 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      await playFirst(page);
      assert.equal(await page.locator("#pl-dur").textContent(), "00:23:20");
      await page.locator("#pl-central-play").click();
      await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
      await page.locator("#pl-play").click();
      await until(async () => (await title(page)) === "In pausa");
      await page.locator("#pl-seek").fill("65");
      await until(async () => (await page.locator("#pl-cur").textContent()) === "00:01:05");
      await closeView(page);
      const firstSession = (await program.host.log()).events.length;

      await playFirst(page);
      assert.equal(await page.locator("#pl-s-copy").textContent(), "Riprendi da 1:05");
      assert.equal(await page.locator("#pl-central-play").getAttribute("aria-label"), "Riprendi da 1 minuti e 5 secondi");
      assert.equal(await page.getByRole("button", { name: "Ricomincia" }).isVisible(), true);

      // Every snapshot the first session emitted, replayed now, is of the previous revision: nothing moves.
      const revision = await page.evaluate(() => window.__kelDoPlayer.state.openRevision);
      const events = (await program.host.log()).events;
      let replayed = 0;
      for (let i = 0; i < firstSession; i += 1) {
        if (events[i].event !== "player-state" || events[i].payload.phase !== "paused") continue;
        await program.host.control("replay", { event: String(i) });
        replayed += 1;
      }
      assert.ok(replayed > 0);
      await until(async () => (await program.host.log()).events.length >= events.length + replayed);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      // The current session's own snapshots may go on arriving; the old ones (paused) never take hold.
      assert.deepEqual(await page.evaluate(() => [window.__kelDoPlayer.state.snap.phase,
        window.__kelDoPlayer.state.snap.client_revision]), ["ready", revision]);
      assert.equal(await title(page), "Pronto");
      assert.equal(await page.locator("#pl-s-copy").textContent(), "Riprendi da 1:05");
    });
});

// Automatic next on, through the program's own settings.
async function automaticNext(program) {
  const current = await program.invoke("library_settings", {});
  await program.invoke("library_save_settings", { input: { libraryPath: current.saved_library_path,
    downloadNotificationsEnabled: current.download_notifications_enabled,
    myanimelistDefaultEnabled: current.myanimelist_default_enabled, downloadSettings: current.download_settings,
    titlePreference: current.title_preference, preferences: { ...current.preferences, automatic_next_episode: true } } });
}

test("automatic next opens nothing when the next file is absent, though a later one is present", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(3)]],
    clips: [["Alfa", 1, { seconds: 2 }], ["Alfa", 3, { seconds: 2 }]] }, async ({ page, program }) => {
    await automaticNext(program);
    await openDetail(page, "Alfa");
    await playFirst(page);
    const settingsReads = (await invocations(program, "library_settings")).length;
    await page.locator("#pl-central-play").click();
    await until(async () => (await title(page)) === "Episodio terminato", 20000);
    // Going on would read the setting first; a call the page makes now reaches the program after that read.
    await page.evaluate(() => window.__KELDO__.core.invoke("startup_info", {}));
    assert.equal((await invocations(program, "library_settings")).length, settingsReads);
    assert.equal((await invocations(program, "player_open")).length, 1);
    assert.equal(await title(page), "Episodio terminato");
  });
});

test("automatic next opens the present next file and plays it", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]],
    clips: [["Alfa", 1, { seconds: 2 }], ["Alfa", 2, { seconds: 20 }]] }, async ({ page, program }) => {
    await automaticNext(program);
    await openDetail(page, "Alfa");
    await playFirst(page);
    await page.locator("#pl-central-play").click();
    await until(async () => (await invocations(program, "player_open")).length === 2, 20000);
    const opened = (await invocations(program, "player_open")).at(-1);
    assert.equal(opened.args.episodeKey, "2");
    await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.state.snap.episode_key), "02");
    assert.match(await page.locator("#pl-top-title").textContent(), /Episodio 2/);
  });
});

test("keys: Space on a button is the button's, ArrowLeft early seeks to 0, Escape closes the row before the panel, the surface's Space toggles and its wheel does nothing", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]], clips: [["Alfa", 1, { seconds: 60 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      await playFirst(page);
      await page.locator("#pl-central-play").click();
      await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
      await page.locator("#pl-play").click();
      await until(async () => (await title(page)) === "In pausa");
      // The pause hides the surface and then focuses "Riprendi"; the keys start from there.
      await until(async () => (await page.evaluate(() => document.activeElement.id)) === "pl-central-play");

      await page.locator("#pl-tools-episodes").focus();
      await page.keyboard.press("Space");
      await page.locator("#pl-side:not([hidden])").waitFor();
      assert.equal((await actions(program, "play")).length, 1, "Space did not also play");

      // The pop-up buttons are not drawn in the windowed view; their row is reached by script.
      await page.evaluate(() => document.getElementById("pl-b-audio").click());
      await page.locator("#pl-panel:not([hidden])").waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#pl-panel").isHidden(), true);
      assert.equal(await page.locator("#pl-side").isVisible(), true);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#pl-side").isHidden(), true);

      await page.locator("#pl-top-title").focus();
      await page.keyboard.press("ArrowLeft");
      const seek = await until(async () => (await actions(program, "seek")).at(-1));
      assert.equal(seek.args.action.ms, 0);

      const plays = (await actions(program, "play")).length;
      await program.host.control("surface", {}, { kind: "key", detail: 0x20, shift: false });
      await until(async () => (await actions(program, "play")).length === plays + 1);
      await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
      const sent = (await program.host.log()).invocations.length;
      await program.host.control("surface", {}, { kind: "wheel", detail: 0 });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
      assert.deepEqual((await program.host.log()).invocations.slice(sent).map((entry) => entry.name)
        .filter((name) => name === "player_action"), []);
    });
});

test("a resume point the database refuses to save shows the warning once; Chiudi hides it everywhere", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 60 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      await playFirst(page);
      await page.locator("#pl-central-play").click();
      await until(async () => Number(await page.locator("#pl-seek").inputValue()) >= 2);
      await page.locator("#pl-play").click();
      await until(async () => (await title(page)) === "In pausa");
      const lock = program.lockDatabase();
      try {
        await lock.held;
        await page.locator("#pl-exit").click();
        // Each save the player tries meanwhile waits out the database's busy time-out first.
        await page.locator("#page-progress-warning:not([hidden])").waitFor({ timeout: 120000 });
      } finally {
        await lock.release();
      }
      const banners = ["player-progress-warning", "mini-progress-warning", "page-progress-warning"];
      await page.locator("#page-progress-warning button", { hasText: "Chiudi" }).click();
      for (const id of banners) assert.equal(await page.locator(`#${id}`).isHidden(), true, id);
      const events = (await program.host.log()).events;
      const warning = events.findIndex((entry) => entry.event === "player-progress-save-warning");
      assert.ok(warning >= 0);
      await program.host.control("replay", { event: String(warning) });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
      for (const id of banners) assert.equal(await page.locator(`#${id}`).isHidden(), true, id);
    });
});

test("without libVLC, Riproduci opens the file with the system's player and says so", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "keldo-novlc-"));
  mkdirSync(path.join(dir, "runtime", "vlc"), { recursive: true });
  try {
    await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 2 }]],
      playerArgs: ["--program-dir", dir] }, async ({ page, program }) => {
      await openDetail(page, "Alfa");
      await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
      await page.locator("#detail-feedback", { hasText: "Il player interno non è disponibile in questa installazione: il file è stato aperto con il player di sistema." }).waitFor();
      assert.equal(await page.locator("#pl").isHidden(), true);
      await until(() => program.opened().length === 1);
      assert.match(program.opened()[0], /in_corso\/sub_ita\/Alfa\/Episodio 01\.mp4$/);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("closing to the tray through the program's transition: a held opening is dropped and acknowledged, and after the reopen the commands carry the new generation", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 30 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      const held = await program.host.hold("player_open");
      await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
      await held.reached();
      await program.host.control("close");
      await until(async () => (await program.host.log()).windows.some((entry) => entry.window === "main"
        && entry.op === "hide"));
      const acks = await invocations(program, "tray_renderer_ack");
      assert.equal(acks.length, 1);
      assert.equal(await page.locator("#pl").isHidden(), true);
      assert.equal(await page.evaluate(() => playbackGeneration), "1");
      await held.release();
      await until(async () => (await program.host.log()).replies.some((entry) => entry.name === "player_open"));
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await page.locator("#pl").isHidden(), true, "the late reply opens nothing");

      // A replayed suspension of an older generation is neither obeyed nor acknowledged.
      await program.host.control("tray-menu", { id: "kel-do-open" });
      await until(async () => (await page.evaluate(() => playbackGeneration)) === "2");
      await program.host.control("dispatch", { label: "main", event: "kel-do-tray-suspend" },
        { token: "vecchio", generation: "1" });

      await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
      await until(async () => (await title(page)) === "Pronto");
      // The replayed suspension came before this opening, which it would have dropped had it been obeyed.
      assert.equal((await invocations(program, "tray_renderer_ack")).length, 1);
      const opened = (await invocations(program, "player_open")).at(-1);
      assert.equal(opened.args.playbackGeneration, "2");
      const reply = (await program.host.log()).replies.filter((entry) => entry.name === "player_open").at(-1);
      assert.equal(reply.ok.phase, "ready");
    });
});

test("started in the tray with no icon in the notification area: the window is shown, and the page's readiness brings the resume and the banner with its way out", async (t) => {
  await withPlayer(t, { playerArgs: ["--start-in-tray", "--no-tray-icon"] }, async ({ page, program }) => {
    const text = "Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.";
    await page.locator("#tray-error:not([hidden])").waitFor();
    assert.ok((await invocations(program, "startup_ready")).length >= 1);
    assert.equal(await page.locator("#tray-error-text").textContent(), text);
    assert.equal(await page.locator("#toast").textContent(), text);
    assert.equal(await page.evaluate(() => document.activeElement.id), "tray-exit");
    // The gate the start closed was reopened by the fallback, and the page took that generation.
    assert.equal(await page.evaluate(() => playbackGeneration), "2");
    assert.equal(await page.locator("#tray-exit").textContent(), "Esci da Kel-Do");

    const refused = await program.host.hold("tray_exit");
    await page.locator("#tray-exit").click();
    await refused.reached();
    await refused.fail("uscita rifiutata");
    await page.locator("#tray-error-text", { hasText: "Uscita non disponibile. Riprova." }).waitFor();
    await page.locator("#tray-exit").click();
    await until(async () => (await program.host.log()).windows.some((entry) => entry.window === "main"
      && (entry.op === "exit" || entry.op === "forced_exit")));
  });
});
