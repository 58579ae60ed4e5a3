// Fullscreen on the real program: the player's overlay asks page_host for its three view windows, the browser
// opens player-fullscreen.html in each under its label, and every connect, snapshot, intent and focus goes through
// the program's own overlay state. What the windows did is read back from the host's log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { until as untilHeld } from "./harness.mjs";
import { numbers, playFirstEpisode, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });

const ROLES = ["fs-top", "fs-bottom", "fs-panel"];

// The program and its clips take longer than a page alone.
const until = (check, ms = 15000) => untilHeld(check, ms);

const hostLog = (program) => program.host.log();
const invocations = async (program, name) => (await hostLog(program)).invocations.filter((e) => e.name === name);
const lifecycles = async (program) => (await invocations(program, "fullscreen_lifecycle")).map((e) => e.args.operation);
const windowOps = async (program, label, op) => (await hostLog(program)).windows
  .filter((e) => e.window === label && e.op === op);
const applied = (view) => view.evaluate(() => window.__kelDoOverlay.state.applied);

// A two-episode series with both clips, the first playing, then "Schermo intero" until the three views show the
// program's first snapshot.
async function playingFullscreen(t, body) {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]],
    clips: [["Alfa", 1, { seconds: 60, fps: 2 }], ["Alfa", 2, { seconds: 60, fps: 2 }]] }, async (opened) => {
    const { page } = opened;
    await playFirstEpisode(page, "Alfa", until);
    await page.locator("#pl-fs").click();
    await until(() => ROLES.every((role) => opened.view(role)));
    for (const role of ROLES) await until(async () => (await applied(opened.view(role))) > 0);
    await body(opened);
  });
}

test("Schermo intero on a playing clip: the session starts, the three windows lie over the monitor and show the series, the episode and the time", async (t) => {
  await playingFullscreen(t, async ({ page, program, view }) => {
    const names = (await hostLog(program)).invocations.filter((e) => e.label === "main")
      .map((e) => (e.name === "fullscreen_lifecycle" ? e.args.operation : e.name))
      .filter((name) => name.startsWith("fullscreen") || name === "start");
    assert.deepEqual(names.slice(0, 4), ["fullscreen_initialize", "start", "fullscreen_ready", "fullscreen_snapshot"]);
    assert.equal(await page.locator("#pl").getAttribute("data-owned-fullscreen"), "true");

    // The main window went fullscreen and covers the monitor; the page heard that its window moved.
    assert.deepEqual((await windowOps(program, "main", "set_fullscreen")).map((e) => e.detail), [true]);
    const log = await hostLog(program);
    assert.ok(log.events.some((e) => e.event === "fullscreen-owner-geometry" && e.label === "main"));
    await until(async () => (await page.evaluate(() => `${window.innerWidth}x${window.innerHeight}`)) === "1920x1080");

    // Each view is a window of its own, owned by main, on the overlay page, laid where the layout puts it.
    for (const role of ROLES) {
      const [made] = await windowOps(program, role, "create");
      assert.deepEqual(made.detail, { page: "player-fullscreen.html", title: "Kel-Do", visible: false });
      assert.equal(await view(role).locator("body").getAttribute("data-role"), role);
    }
    // Made at 640 × 100 and hidden, then laid out as the session starts (later quiet may hide them again).
    const placed = async (role) => (await windowOps(program, role, "place")).slice(0, 2).map((e) => e.detail);
    assert.deepEqual(await placed("fs-top"), [{ x: 0, y: 0, w: 640, h: 100, visible: false },
      { x: 0, y: 0, w: 1920, h: 56, visible: true }]);
    assert.deepEqual((await placed("fs-bottom"))[1], { x: 0, y: 952, w: 1920, h: 128, visible: true });
    assert.deepEqual((await placed("fs-panel"))[1], { x: 0, y: 56, w: 440, h: 896, visible: false });
    await until(async () => (await view("fs-bottom").evaluate(() => `${window.innerWidth}x${window.innerHeight}`))
      === "1920x128");

    assert.equal(await view("fs-top").locator(".fs-title").textContent(), "Alfa · 1 · Episodio 01");
    const time = view("fs-bottom").locator(".fs-time");
    await until(async () => /^00:00:[0-5]\d$/.test(await time.first().textContent())
      && (await time.first().textContent()) !== "00:00:00");
    assert.equal(await time.nth(1).textContent(), "00:01:00");
    assert.deepEqual(await view("fs-panel").locator(".fs-list button").count(), 2);
  });
});

test("the overlay pages may call only fullscreen_connect and fullscreen_intent", async (t) => {
  await playingFullscreen(t, async ({ view }) => {
    const refused = (role, name, args) => view(role).evaluate(([command, a]) => window.__KELDO__.core.invoke(command, a)
      .then(() => "answered", (error) => String(error)), [name, args]);
    const table = [
      ["fs-bottom", "player_action", { action: { kind: "pause" } }],
      ["fs-top", "player_fullscreen", { on: false }],
      ["fs-panel", "fullscreen_snapshot", { playbackGeneration: "0", epoch: "1", sequence: 99, snapshot: null }],
      ["fs-panel", "fullscreen_lifecycle", { operation: "stop" }],
      ["fs-top", "library_snapshot", null],
      ["fs-bottom", "plugin:event|listen", { event: "player-state" }],
    ];
    for (const [role, name, args] of table) {
      assert.equal(await refused(role, name, args),
        `${name} not allowed. Command not found or not allowed by the access-control list`, `${role} ${name}`);
    }
  });
});

test("Altro opens the panel in Riproduzione on its first control, Altro again closes it in place, Chiudi pannello returns to the bottom", async (t) => {
  await playingFullscreen(t, async ({ program, view }) => {
    const bottom = view("fs-bottom");
    const panel = view("fs-panel");
    const focusOps = async () => (await lifecycles(program)).filter((op) => op.startsWith("focus"));
    await bottom.getByRole("button", { name: "Altro" }).click();
    await until(async () => (await panel.locator("h1").textContent()) === "Riproduzione");
    await until(async () => (await windowOps(program, "fs-panel", "focus")).length === 1);
    await until(() => panel.evaluate(() => document.activeElement
      === [...document.querySelectorAll("button, input, select, summary")].find((n) => !n.disabled)));
    const shown = (await windowOps(program, "fs-panel", "place")).at(-1).detail;
    assert.deepEqual(shown, { x: 0, y: 56, w: 440, h: 896, visible: true });

    const focusBefore = (await focusOps()).length;
    await bottom.getByRole("button", { name: "Altro" }).click();
    await until(async () => (await windowOps(program, "fs-panel", "place")).at(-1).detail.visible === false);
    assert.equal((await focusOps()).length, focusBefore);

    await bottom.getByRole("button", { name: "Audio e sottotitoli" }).click();
    await until(async () => (await panel.locator("h1").textContent()) === "Audio e sottotitoli");
    const bottomFocus = (await windowOps(program, "fs-bottom", "focus")).length;
    await panel.getByRole("button", { name: "Chiudi pannello" }).click();
    await until(async () => (await windowOps(program, "fs-bottom", "focus")).length === bottomFocus + 1);
    await until(async () => (await windowOps(program, "fs-panel", "place")).at(-1).detail.visible === false);
    assert.equal((await focusOps()).at(-1), "focus-bottom");
  });
});

test("Escape in the bottom view leaves fullscreen and the three windows go", async (t) => {
  await playingFullscreen(t, async ({ page, program, view, views }) => {
    await view("fs-bottom").locator("body").press("Escape");
    await until(async () => (await invocations(program, "player_fullscreen")).at(-1).args.on === false);
    await until(async () => (await page.locator("#pl").getAttribute("data-owned-fullscreen")) === null);
    await until(async () => (await lifecycles(program)).includes("stop"));
    for (const role of ROLES) await until(async () => (await windowOps(program, role, "destroy")).length === 1);
    await until(() => views.size === 0);
    assert.deepEqual((await windowOps(program, "main", "set_fullscreen")).map((e) => e.detail), [true, false]);
    await until(async () => (await page.evaluate(() => window.innerWidth)) === 1280);
    // No session came back while the player was leaving, and nothing failed.
    assert.deepEqual((await lifecycles(program)).filter((op) => op === "start" || op === "stop"), ["start", "stop"]);
    assert.equal(await page.locator("#toast").textContent(), "");
    // The player stays open on the playing clip.
    assert.equal(await page.locator("#pl-play").getAttribute("aria-label"), "Pausa");
    assert.equal(await page.locator("#pl").isVisible(), true);
  });
});

test("switching episode from the panel starts a new session in new windows; the old session's intents are ignored", async (t) => {
  await playingFullscreen(t, async ({ page, program, view }) => {
    const epochOf = async () => (await invocations(program, "fullscreen_snapshot")).at(-1).args.epoch;
    const old = { epoch: await epochOf() };
    // An intent of the first session that reached the main page: muting.
    await view("fs-bottom").getByRole("button", { name: "Disattiva audio" }).click();
    await until(async () => (await invocations(program, "player_action")).some((e) => e.args.action.kind === "mute"));
    const events = (await hostLog(program)).events;
    const muteEmission = events.findIndex((e) => e.event === "fullscreen-intent" && e.payload.intent.kind === "mute");
    assert.ok(muteEmission >= 0);
    const playback = events[muteEmission].payload.playback;

    await view("fs-top").getByRole("button", { name: "Episodi" }).click();
    await until(() => view("fs-panel").locator(".fs-list button").nth(1).isVisible());
    await view("fs-panel").locator(".fs-list button").nth(1).click();
    await until(async () => (await page.evaluate(() => window.__kelDoPlayer.state.current)) === "02");
    await until(async () => (await lifecycles(program)).filter((op) => op === "start").length === 2);
    await until(async () => (await epochOf()) !== old.epoch);
    for (const role of ROLES) await until(async () => (await windowOps(program, role, "create")).length === 2);
    await until(async () => view("fs-bottom") && (await applied(view("fs-bottom"))) > 0);
    assert.ok(BigInt(await epochOf()) > BigInt(old.epoch));
    assert.equal(await view("fs-top").locator(".fs-title").textContent(), "Alfa · 2 · Episodio 02");

    // The program refuses an intent of the old epoch, even from the new bottom window; the main page ignores the
    // old session's intent delivered again.
    await assert.rejects(program.invoke("fullscreen_intent", { playbackGeneration: playback, epoch: old.epoch,
      sequence: 1000, intent: { kind: "mute" } }, "fs-bottom"), (error) => error === "Sessione fullscreen superata");
    const mutes = async () => (await invocations(program, "player_action")).filter((e) => e.args.action.kind === "mute")
      .length;
    const before = await mutes();
    // The replayed intent reaches the page before the new view's, which the page takes.
    await program.host.control("replay", { event: String(muteEmission) });
    // The sound is off since the first session: the new view offers to turn it on.
    await view("fs-bottom").getByRole("button", { name: "Attiva audio" }).click();
    await until(async () => (await mutes()) === before + 1);
    await page.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    assert.equal(await mutes(), before + 1);
  });
});

test("the program takes intents by each view's own sequence: two views may share a number, one view may not repeat it", async (t) => {
  await playingFullscreen(t, async ({ program, view }) => {
    const session = await view("fs-bottom").evaluate(() => window.__kelDoOverlay.state.session);
    const send = (role, sequence, intent) => view(role).evaluate(([args]) => window.__KELDO__.core.invoke(
      "fullscreen_intent", args).then(() => "taken", (error) => String(error)),
    [{ playbackGeneration: session.playback, epoch: session.epoch, sequence, intent }]);
    const mutes = async () => (await invocations(program, "player_action")).filter((e) => e.args.action.kind === "mute")
      .length;
    const table = [
      ["fs-top", 5000, { kind: "activity" }, "taken"],
      ["fs-bottom", 5000, { kind: "mute" }, "taken"],
      ["fs-bottom", 5000, { kind: "mute" }, "Intento superato"],
      ["fs-bottom", 4999, { kind: "mute" }, "Intento superato"],
      // Each view may send only its own kinds.
      ["fs-top", 5001, { kind: "seek", value: 1 }, "Intento non consentito"],
      ["fs-panel", 5000, { kind: "play" }, "Intento non consentito"],
    ];
    for (const [role, sequence, intent, expected] of table) {
      assert.equal(await send(role, sequence, intent), expected, `${role} ${sequence} ${intent.kind}`);
    }
    await until(async () => (await mutes()) === 1);
    assert.equal(await mutes(), 1);
  });
});

test("a view reporting a failure leaves fullscreen with one message in the feedback line and as a toast", async (t) => {
  await playingFullscreen(t, async ({ page, program, view }) => {
    const session = await view("fs-panel").evaluate(() => window.__kelDoOverlay.state.session);
    // Not awaited in the page: the failure closes the view's window before the answer could come back.
    await view("fs-panel").evaluate((args) => {
      window.__KELDO__.core.invoke("fullscreen_intent", args).catch(() => {});
    }, { playbackGeneration: session.playback, epoch: session.epoch, sequence: 900, intent: { kind: "failure" } });
    const text = "Controlli fullscreen non disponibili.";
    await until(async () => (await page.locator("#pl-close-status").textContent()) === text);
    assert.equal(await page.locator("#toast").textContent(), text);
    assert.ok((await lifecycles(program)).includes("stop"));
    assert.equal((await invocations(program, "player_fullscreen")).at(-1).args.on, false);
    assert.deepEqual((await windowOps(program, "main", "set_fullscreen")).map((e) => e.detail), [true, false]);
    assert.equal(await page.locator("#pl").getAttribute("data-owned-fullscreen"), null);
  });
});
