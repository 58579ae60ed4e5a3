// Fullscreen with its three overlay views: the main page's controller and the overlay pages, joined by a relay
// the test plays as the program does (start opens three pages labelled fs-top, fs-bottom and fs-panel, ready waits
// for their connects, snapshots are dispatched into each, intents are checked per role and emitted to the main
// page, focus operations reach the named view, stop closes them).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { emitEvent, keepArtifacts, openPage, pageReady, scriptedBackend, snapshot, until, useBench } from "./harness.mjs";

const bench = useBench({ before, after });
const URL_A = "https://catalogo.example/serie/alfa";
const ROLES = ["fs-top", "fs-bottom", "fs-panel"];

const episodes = (count) => Array.from({ length: count }, (_, i) => ({ number: String(i + 1), title: `Titolo ${i + 1}`,
  episode_key: String(i + 1), local_state: "present", manual_watch: null }));

function snap(args, extra = {}) {
  return { phase: "playing", episode: args.episodeKey, episode_key: args.episodeKey, source_url: args.url,
    client_revision: args.clientRevision, time_ms: 5000, resume_ms: 0, completed: false, duration_ms: 1400000,
    seekable: true, volume: 80, muted: false, rate: 1, rate_adjustable: true,
    audio_tracks: [{ id: 1, name: "Giapponese", selected: true }, { id: 2, name: "Italiano", selected: false }],
    subtitle_tracks: [{ id: -1, name: "Disattivati", selected: false }, { id: 3, name: "Italiano", selected: true }],
    skip_intro_available: false, skip_ending_available: false, skip_message: null, progress_error: null,
    resume_recovery: false, fullscreen: false, message: null, intervals: { opening: null, ending: null },
    aniskip: null, ...extra };
}

// The program's half, played by the test.
function relay() {
  const r = { main: null, views: new Map(), epoch: 0, session: null, last: null, lastSnapshot: 0, lastIntent: {},
    ops: [], intents: [], opening: Promise.resolve(), player: { args: null, extra: {} }, fullscreen: false, failLifecycle: null, connected: new Set() };
  const waiters = [];
  const connectedAll = () => ROLES.every((role) => r.connected.has(role));

  async function openViews(epoch) {
    await Promise.all(ROLES.map(async (role) => {
      const opened = await openPage(bench.browser, bench.host, { label: role, file: "player-fullscreen.html",
        backend: viewBackend(role, epoch), viewport: { width: 640, height: role === "fs-panel" ? 600 : 120 } });
      if (r.session && r.session.epoch === String(epoch)) r.views.set(role, opened);
      else await opened.context.close();
    }));
  }
  async function closeViews() {
    const open = [...r.views.values()];
    r.views.clear();
    r.connected.clear();
    await Promise.all(open.map((opened) => opened.context.close()));
  }

  function viewBackend(role, epoch) {
    return scriptedBackend({
      fullscreen_connect: () => {
        if (!r.session || r.session.epoch !== String(epoch)) throw "Sessione fullscreen superata";
        r.connected.add(role);
        if (connectedAll()) for (const wake of waiters.splice(0)) wake();
        return { epoch: r.session.epoch, playback: r.session.playback, snapshot: r.last };
      },
      fullscreen_intent: async (args) => {
        r.intents.push({ role, ...args });
        if (!r.session || args.epoch !== r.session.epoch || args.playbackGeneration !== r.session.playback
          || !(args.sequence > (r.lastIntent[role] || 0))) throw "Intento superato";
        r.lastIntent[role] = args.sequence;
        await emitEvent(r.main, "fullscreen-intent", { role, playback: args.playbackGeneration, epoch: args.epoch,
          sequence: args.sequence, intent: args.intent });
        return null;
      },
    });
  }

  r.backend = scriptedBackend({
    startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null,
    library_snapshot: snapshot([]), library_episode_viewing: { source_url: URL_A, availability: "unavailable" },
    library_settings: { preferences: {} },
    player_open: (args) => {
      r.player.args = args;
      return snap(args, { ...r.player.extra, fullscreen: r.fullscreen, phase: "ready" });
    },
    player_set_stage: null,
    player_action: (args) => snap(r.player.args, { ...r.player.extra, fullscreen: r.fullscreen,
      ...(args.action.kind === "pause" ? { phase: "paused" } : {}) }),
    player_fullscreen: (args) => {
      r.fullscreen = args.on === true;
      return snap(r.player.args, { ...r.player.extra, fullscreen: r.fullscreen });
    },
    fullscreen_initialize: () => ({ client: "11" }),
    fullscreen_lifecycle: async (args) => {
      r.ops.push(args.operation);
      if (r.failLifecycle === args.operation) throw "Vista fullscreen assente";
      if (args.operation === "start") {
        r.epoch += 1;
        r.session = { epoch: String(r.epoch), playback: args.playbackGeneration };
        r.lastIntent = {};
        await closeViews();
        r.opening = openViews(r.epoch);
        return { epoch: r.session.epoch, playback: r.session.playback };
      }
      if (args.operation === "stop") {
        r.session = null;
        await closeViews();
        return null;
      }
      if (args.operation === "show") return { shown: true };
      const focus = /^focus-(top|bottom|panel)(-last)?$/.exec(args.operation);
      if (focus) {
        const view = r.views.get(`fs-${focus[1]}`);
        if (view) {
          await view.page.bringToFront();
          await view.page.evaluate((last) => window.dispatchEvent(new CustomEvent("fullscreen-focus",
            { detail: { last } })), !!focus[2]);
        }
      }
      return null;
    },
    fullscreen_ready: async () => {
      if (!connectedAll()) await new Promise((resolve) => waiters.push(resolve));
      return null;
    },
    fullscreen_snapshot: async (args) => {
      if (args.sequence <= r.lastSnapshot) throw "Snapshot superato";
      r.lastSnapshot = args.sequence;
      r.last = { playback: args.playbackGeneration, epoch: args.epoch, sequence: args.sequence, snapshot: args.snapshot };
      // Views whose pages are still loading are windows already: they get it once loaded.
      await r.opening;
      for (const view of r.views.values()) {
        await view.page.evaluate((detail) => window.dispatchEvent(new CustomEvent("fullscreen-snapshot", { detail })),
          r.last).catch(() => {});
      }
      return null;
    },
  });
  r.view = (role) => r.views.get(role).page;
  r.closeViews = closeViews;
  r.emit = (role, sequence, intent, session = r.session) => emitEvent(r.main, "fullscreen-intent",
    { role, playback: session.playback, epoch: session.epoch, sequence, intent });
  return r;
}

const actions = (r, kind) => r.backend.calls.filter((c) => c.name === "player_action"
  && (!kind || c.args.action.kind === kind)).map((c) => c.args.action);
const calls = (r, name) => r.backend.calls.filter((c) => c.name === name);

// The player open on a playing episode, then "Schermo intero", until the three views show the first snapshot.
async function fullscreenOn(t, body, { count = 3, extra = {} } = {}) {
  const r = relay();
  r.player.extra = extra;
  const opened = await openPage(bench.browser, bench.host, { backend: r.backend });
  r.main = opened.page;
  try {
    await pageReady(r.main);
    await r.main.evaluate(async ([url, entries]) => {
      state.detail = { url, title: "Alfa", episodes: entries };
      await window.__kelDoPlayer.open(url, "1", null, null);
    }, [URL_A, episodes(count)]);
    await emitEvent(r.main, "player-state", snap(r.player.args, { ...extra }));
    await r.main.locator("#pl-fs").click();
    await until(() => r.views.size === 3 && r.last !== null, 15000);
    for (const role of ROLES) {
      await until(() => r.view(role).evaluate(() => window.__kelDoOverlay.state.applied > 0), 15000);
    }
    await body(r);
  } catch (error) {
    await keepArtifacts(t, opened);
    for (const [role, view] of r.views) await keepArtifacts({ name: `${t.name} ${role}` }, view);
    throw error;
  } finally {
    await r.closeViews();
    await opened.context.close();
  }
}

test("Schermo intero starts the overlay session and the three views show the series, the episode and the time", async (t) => {
  await fullscreenOn(t, async (r) => {
    const names = r.backend.calls.map((c) => (c.name === "fullscreen_lifecycle" ? c.args.operation : c.name))
      .filter((name) => name.startsWith("fullscreen") || name === "start");
    assert.deepEqual(names.slice(0, 4), ["fullscreen_initialize", "start", "fullscreen_ready", "fullscreen_snapshot"]);
    const start = calls(r, "fullscreen_lifecycle")[0].args;
    assert.deepEqual({ ...start }, { operation: "start", client: "11", revision: "1", playbackGeneration: "0",
      epoch: null, panel: false, visible: true });
    assert.equal(await r.main.locator("#pl").getAttribute("data-owned-fullscreen"), "true");
    assert.equal(await r.main.locator("#pl-dock").isVisible(), false);
    assert.equal(await r.view("fs-top").locator(".fs-title").textContent(), "Alfa · 1 · Titolo 1");
    assert.equal(await r.view("fs-top").locator("body").getAttribute("data-role"), "fs-top");
    const bottom = r.view("fs-bottom");
    assert.equal(await bottom.locator(".fs-time").first().textContent(), "00:00:05");
    assert.equal(await bottom.locator(".fs-time").nth(1).textContent(), "00:23:20");
    assert.equal(await bottom.getByRole("button", { name: "Pausa" }).getAttribute("data-phase"), "playing");
    assert.equal(await bottom.getByRole("button", { name: "Precedente" }).isDisabled(), true);
    assert.equal(await bottom.getByRole("button", { name: "Successivo" }).isDisabled(), false);
    assert.deepEqual(await r.view("fs-panel").locator(".fs-list button").allTextContents(),
      ["1 · Titolo 1", "2 · Titolo 2", "3 · Titolo 3"]);
    assert.deepEqual(await bottom.evaluate(() => document.title), "Controlli player");
    // No inline script: the views run under the same policy as the main page.
    for (const role of ROLES) assert.equal(await r.view(role).locator("script:not([src])").count(), 0);
  });
});

test("the projection carries at most 201 episodes around the current one", async (t) => {
  await fullscreenOn(t, async (r) => {
    await r.main.evaluate(() => window.__kelDoPlayer.switchTo("250"));
    await until(() => r.last && r.last.snapshot.current === "250");
    const keys = r.last.snapshot.episodes.map((entry) => entry.key);
    assert.equal(keys.length, 201);
    assert.equal(keys[0], "150");
    assert.equal(keys.at(-1), "350");
  }, { count: 400 });
});

test("a view ignores an envelope whose sequence it already applied, or of another epoch", async (t) => {
  await fullscreenOn(t, async (r) => {
    const top = r.view("fs-top");
    const applied = await top.evaluate(() => window.__kelDoOverlay.state.applied);
    const dispatch = (detail) => top.evaluate((d) => window.dispatchEvent(new CustomEvent("fullscreen-snapshot",
      { detail: d })), detail);
    const changed = (sequence, epoch = r.session.epoch) => ({ ...r.last, epoch, sequence,
      snapshot: { ...r.last.snapshot, series: "Altra" } });
    await dispatch(changed(applied));
    await dispatch(changed(applied + 1, "999"));
    assert.equal(await top.locator(".fs-title").textContent(), "Alfa · 1 · Titolo 1");
    await dispatch(changed(applied + 1));
    assert.equal(await top.locator(".fs-title").textContent(), "Altra · 1 · Titolo 1");
  });
});

test("intents: per-role sequences, and the checks of seek, volume and Escape", async (t) => {
  await fullscreenOn(t, async (r) => {
    const next = {};
    const send = (role, intent, sequence) => {
      next[role] = sequence ?? (next[role] ?? 1000) + 1;
      return r.emit(role, next[role], intent);
    };
    const settle = () => r.main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    // Two roles may use one number; a number repeated by one role is dropped.
    await send("fs-bottom", { kind: "mute" }, 5000);
    await send("fs-top", { kind: "dismiss_warning" }, 5000);
    await send("fs-bottom", { kind: "volume", value: 40 }, 5000);
    await settle();
    assert.deepEqual(actions(r).filter((a) => ["mute", "volume"].includes(a.kind)), [{ kind: "mute", on: true }]);
    const table = [
      [{ kind: "seek", value: 1400.001 }, null],
      [{ kind: "seek", value: -1 }, null],
      [{ kind: "seek", value: 700.4 }, { kind: "seek", ms: 700400 }],
      [{ kind: "volume", value: 99.6 }, { kind: "volume", percent: 100 }],
      [{ kind: "volume", value: 100.4 }, null],
      [{ kind: "volume", value: "50" }, null],
      [{ kind: "skip_intro" }, null],
      [{ kind: "intervals", values: { opening: { start_seconds: 1, end_seconds: Number.NaN } },
        changed_types: ["opening"] }, null],
      [{ kind: "intervals", values: { opening: { start_seconds: 10, end_seconds: 90 } },
        changed_types: ["opening", "opening"] }, null],
      [{ kind: "intervals", values: { opening: { start_seconds: 10, end_seconds: 90 } }, changed_types: ["opening"] },
        { kind: "configure_intervals", intervals: { opening: { start_seconds: 10, end_seconds: 90 }, ending: null },
          changed_types: ["opening"] }],
      [{ kind: "audio", value: 9 }, null],
      [{ kind: "audio", value: 2 }, { kind: "audio_track", id: 2 }],
      [{ kind: "rate", value: 1.1 }, null],
      [{ kind: "rate", value: 1.25 }, { kind: "rate", rate: 1.25 }],
    ];
    for (const [intent, expected] of table) {
      const before = actions(r).length;
      await send(intent.kind === "seek" || intent.kind === "volume" ? "fs-bottom" : "fs-panel", intent);
      await settle();
      const got = actions(r).slice(before);
      assert.deepEqual(got, expected ? [expected] : [], JSON.stringify(intent));
    }
    const before = calls(r, "player_fullscreen").length;
    await send("fs-bottom", { kind: "key", key: "Escape" });
    await settle();
    await until(() => calls(r, "player_fullscreen").length === before + 1);
    assert.equal(calls(r, "player_fullscreen").at(-1).args.on, false);
    await until(() => r.ops.includes("stop"));
    await until(async () => (await r.main.locator("#pl").getAttribute("data-owned-fullscreen")) === null);
  });
});

test("leaving fullscreen starts no new session while the player has yet to answer", async (t) => {
  await fullscreenOn(t, async (r) => {
    const before = r.ops.length;
    const held = r.backend.hold("player_fullscreen");
    await r.view("fs-bottom").locator("body").press("Escape");
    await held.reached;
    await until(() => r.ops.slice(before).includes("stop") && r.views.size === 0);
    // The clip plays on: its progress still says fullscreen until the player's answer comes.
    await emitEvent(r.main, "player-state", snap(r.player.args, { ...r.player.extra, fullscreen: true }));
    await r.main.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.deepEqual(r.ops.slice(before), ["stop"]);
    r.fullscreen = false;
    held.release(snap(r.player.args, { ...r.player.extra, fullscreen: false }));
    await until(async () => (await r.main.evaluate(() => window.__kelDoPlayer.state.snap.fullscreen)) === false);
    await r.main.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.deepEqual(r.ops.slice(before), ["stop"]);
    assert.equal(r.views.size, 0);
    assert.equal(await r.main.locator("#toast").textContent(), "");

    // When the player cannot leave, the overlays come back over the fullscreen video.
    await r.main.locator("#pl-fs").click();
    await until(() => r.views.size === 3);
    const again = r.ops.length;
    const refused = r.backend.hold("player_fullscreen");
    await r.view("fs-bottom").locator("body").press("Escape");
    await refused.reached;
    refused.fail("Finestra non disponibile");
    await until(() => r.ops.slice(again).filter((op) => op === "start" || op === "stop").join() === "stop,start"
      && r.views.size === 3, 15000);
    assert.equal(await r.main.locator("#pl-close-status").textContent(), "Cambio fullscreen non confermato.");
  });
});

test("Altro opens the panel on its first control, Altro again closes it in place, Chiudi pannello returns to the bottom", async (t) => {
  await fullscreenOn(t, async (r) => {
    const bottom = r.view("fs-bottom");
    const panel = r.view("fs-panel");
    await bottom.getByRole("button", { name: "Altro" }).click();
    await until(() => r.last.snapshot.panelMode === "info");
    await until(() => r.ops.includes("focus-panel"));
    await until(async () => (await panel.locator("h1").textContent()) === "Riproduzione");
    await until(() => panel.evaluate(() => document.activeElement
      === [...document.querySelectorAll("button, input, select, summary")].find((n) => !n.disabled)));
    assert.ok(r.ops.indexOf("position") < r.ops.indexOf("focus-panel"));
    const opsBefore = r.ops.length;
    await bottom.getByRole("button", { name: "Altro" }).click();
    await until(() => r.last.snapshot.panelMode === null);
    await r.main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    assert.deepEqual(r.ops.slice(opsBefore).filter((op) => op.startsWith("focus")), []);

    await bottom.getByRole("button", { name: "Audio e sottotitoli" }).click();
    await until(async () => (await panel.locator("h1").textContent()) === "Audio e sottotitoli");
    const opsTracks = r.ops.length;
    await panel.getByRole("button", { name: "Chiudi pannello" }).click();
    await until(() => r.last.snapshot.panelMode === null);
    await until(() => r.ops.slice(opsTracks).includes("focus-bottom"));
  });
});

test("auto-hide on the page clock: 3000 ms of quiet hides, dragging the volume or an open panel keeps the views", async (t) => {
  await fullscreenOn(t, async (r) => {
    const main = r.main;
    await main.clock.pauseAt(new Date("2026-03-14T12:00:00+01:00"));
    const hides = () => r.ops.filter((op) => op === "hide").length;
    const quiet = async (ms) => {
      await main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
      await main.clock.runFor(ms);
      await main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    };
    // Pausing jumps the clock, which may already hide the views; the count starts once they are shown again.
    await r.emit("fs-top", 9000, { kind: "activity" });
    await until(() => main.evaluate(() => window.__kelDoFullscreenOwner.state.visible
      && !window.__kelDoFullscreenOwner.state.showPromise));
    const base = hides();
    await quiet(2999);
    assert.equal(hides(), base);
    await quiet(1);
    await until(() => hides() === base + 1);
    // Any intent shows them again.
    await r.emit("fs-top", 9001, { kind: "activity" });
    await until(() => r.ops.at(-1) === "show");
    await until(() => main.evaluate(() => window.__kelDoFullscreenOwner.state.visible));

    const volume = r.view("fs-bottom").getByRole("slider", { name: "Volume" });
    const box = await volume.boundingBox();
    const mouse = r.view("fs-bottom").mouse;
    await mouse.move(box.x + 4, box.y + box.height / 2);
    await mouse.down();
    await until(() => r.intents.some((i) => i.role === "fs-bottom" && i.intent.kind === "hold" && i.intent.held === true));
    await mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 4 });
    await quiet(5000);
    assert.equal(hides(), base + 1, "held while dragging");
    await mouse.up();
    await until(() => r.intents.some((i) => i.role === "fs-bottom" && i.intent.kind === "hold" && i.intent.held === false));
    await quiet(3000);
    await until(() => hides() === base + 2);

    await r.emit("fs-top", 9002, { kind: "panel", mode: "episodes" });
    await until(() => r.last.snapshot.panelMode === "episodes");
    await quiet(6000);
    assert.equal(hides(), base + 2, "an open panel stops the auto-hide");
    await r.emit("fs-panel", 9003, { kind: "panel", mode: null });
    await until(() => r.last.snapshot.panelMode === null);
    await quiet(3000);
    await until(() => hides() === base + 3);
  });
});

test("a view reporting failure leaves fullscreen with one message in the feedback line and as a toast", async (t) => {
  await fullscreenOn(t, async (r) => {
    await r.emit("fs-panel", 900, { kind: "failure" });
    await until(async () => (await r.main.locator("#pl-close-status").textContent()) === "Controlli fullscreen non disponibili.");
    assert.equal(await r.main.locator("#toast").textContent(), "Controlli fullscreen non disponibili.");
    assert.ok(r.ops.includes("stop"));
    assert.equal(calls(r, "player_fullscreen").at(-1).args.on, false);
    assert.equal(await r.main.locator("#pl").getAttribute("data-owned-fullscreen"), null);
  });
});

test("switching episode from the panel starts a new session, and the old views' intents are ignored", async (t) => {
  await fullscreenOn(t, async (r) => {
    const old = { ...r.session };
    await r.view("fs-panel").getByRole("button", { name: "2 · Titolo 2" }).click();
    await until(() => r.session && r.session.epoch !== old.epoch && r.last.epoch === r.session.epoch);
    assert.equal(r.last.snapshot.current, "2");
    assert.deepEqual(r.ops.filter((op) => op === "start" || op === "stop"), ["start", "stop", "start"]);
    const before = actions(r).length;
    await r.emit("fs-bottom", 50, { kind: "mute" }, old);
    await r.main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    assert.equal(actions(r).length, before);
    await r.emit("fs-bottom", 50, { kind: "mute" });
    await until(() => actions(r).length === before + 1);
  });
});

test("the panel's interval editor: untouched kinds are not listed, a bad time stops the save", async (t) => {
  await fullscreenOn(t, async (r) => {
    const panel = r.view("fs-panel");
    await r.view("fs-bottom").getByRole("button", { name: "Altro" }).click();
    await until(async () => (await panel.locator("h1").textContent()) === "Riproduzione");
    await panel.locator("summary", { hasText: "Intervalli intro/outro" }).click();
    const intents = () => r.intents.filter((i) => i.intent.kind === "intervals");
    await panel.getByLabel("Intro · inizio (s)").pressSequentially("1e");
    await panel.getByLabel("Intro · fine (s)").fill("80");
    await panel.getByRole("button", { name: "Salva intervalli" }).click();
    assert.equal(await panel.locator(".fs-feedback").textContent(), "Inserisci tempi validi in secondi, da 0 in su.");
    await panel.getByLabel("Intro · inizio (s)").fill("");
    await panel.getByRole("button", { name: "Salva intervalli" }).click();
    assert.equal(await panel.locator(".fs-feedback").textContent(), "Inserisci inizio e fine per ogni intervallo.");
    assert.equal(intents().length, 0);
    await panel.getByLabel("Intro · inizio (s)").fill("20");
    await panel.getByRole("button", { name: "Salva intervalli" }).click();
    assert.equal(await panel.locator(".fs-feedback").textContent(), "Richiesta inviata; verifica lo stato del player.");
    await until(() => actions(r, "configure_intervals").length === 1);
    assert.deepEqual(intents()[0].intent, { kind: "intervals",
      values: { opening: { start_seconds: 20, end_seconds: 80 } }, changed_types: ["opening"] });
    assert.deepEqual(actions(r, "configure_intervals")[0], { kind: "configure_intervals",
      intervals: { opening: { start_seconds: 20, end_seconds: 80 }, ending: null }, changed_types: ["opening"] });
  });
});

test("the panel's Usa questi suggerimenti: a proposal made for another duration is refused, one for this file is accepted once", async (t) => {
  const retained = (duration) => ({ aniskip: { mode: "saved", origin: "", enabled: true, mapping: null, message: "",
    eligibility: { kind: "source_declared_n_to_n", mal_id: 7, episode: 1 }, unavailable_reason: null,
    proposal: { id: "p-1", query: { mapping: { mal_id: 7, episode: 1, duration_ms: duration, confirmed: false },
      binding: "source" }, intervals: { opening: { start_seconds: 90, end_seconds: 180 }, ending: null }, skip_ids: [],
    origin: "aniskip" }, accepted_proposal: "p-0", retained_proposal: true, opening_origin: "accepted",
    ending_origin: "none", recovery: { association: "source", consent: "enabled", file_setting: "enabled",
      duration: "available", source: "current", phase: "completed", outcome: "proposal", opening_result: "valid",
      ending_result: "missing" } } });
  await fullscreenOn(t, async (r) => {
    const panel = r.view("fs-panel");
    // As the view itself sends, with its own next sequence.
    const sendFromPanel = (intent) => panel.evaluate((i) => {
      const page = window.__kelDoOverlay.state;
      page.sequence += 1;
      return window.__KELDO__.core.invoke("fullscreen_intent", { playbackGeneration: page.session.playback,
        epoch: page.session.epoch, sequence: page.sequence, intent: i });
    }, intent);
    await r.view("fs-bottom").getByRole("button", { name: "Altro" }).click();
    const accept = panel.getByRole("button", { name: "Usa questi suggerimenti" });
    await accept.waitFor();
    assert.equal(await accept.isDisabled(), true);
    assert.equal(r.last.snapshot.canAcceptRetained, false);
    // Sent anyway, the intent reaches the main page and is refused there.
    await sendFromPanel({ kind: "accept_aniskip", proposalId: "p-1" });
    await r.main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    assert.deepEqual(actions(r, "accept_retained_aniskip"), []);

    r.player.extra = retained(1400000);
    await emitEvent(r.main, "player-state", snap(r.player.args, { ...r.player.extra, fullscreen: true }));
    await until(() => r.last.snapshot.canAcceptRetained === true);
    await until(async () => !(await accept.isDisabled()));
    const held = r.backend.hold("player_action");
    await accept.click();
    await held.reached;
    // A second press while the first is answered waits its turn, then finds the proposal accepted.
    await sendFromPanel({ kind: "accept_aniskip", proposalId: "p-1" });
    r.player.extra = { aniskip: { ...r.player.extra.aniskip, accepted_proposal: "p-1" } };
    held.release(snap(r.player.args, { ...r.player.extra, fullscreen: true }));
    await r.main.evaluate(() => window.__kelDoFullscreenOwner.state.intents);
    await until(() => r.last.snapshot.canAcceptRetained === false);
    assert.deepEqual(actions(r, "accept_retained_aniskip").map((a) => a.proposal_id), ["p-1"]);
  }, { extra: retained(1400000 - 1000) });
});
