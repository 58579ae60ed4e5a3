// The player view over a scripted program: what each snapshot shows, which snapshots count, the keys and the
// surface's input, the stage placements and the progress-save warning, all fed through the page's event path.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { emitEvent, pageReady, scriptedBackend, snapshot, until, useBench } from "./harness.mjs";

const { withPage } = useBench({ before, after });
const URL_A = "https://catalogo.example/serie/alfa";
const startup = { startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null,
  library_snapshot: snapshot([]), library_episode_viewing: { source_url: URL_A, availability: "unavailable" } };

const episodes = (count, absent = []) => Array.from({ length: count }, (_, i) => ({
  number: String(i + 1), title: `Titolo ${i + 1}`, episode_key: String(i + 1),
  local_state: absent.includes(i + 1) ? "absent" : "present", manual_watch: null,
}));

// A program snapshot for the open session: revision and key as the page sent them.
function snap(args, extra = {}) {
  return { phase: "ready", episode: args.episodeKey, episode_key: args.episodeKey, source_url: args.url,
    client_revision: args.clientRevision, time_ms: 0, resume_ms: null, completed: false, duration_ms: 1400000,
    seekable: true, volume: 80, muted: false, rate: 1, rate_adjustable: false, audio_tracks: [], subtitle_tracks: [],
    skip_intro_available: false, skip_ending_available: false, skip_message: null, progress_error: null,
    resume_recovery: false, fullscreen: false, message: null, ...extra };
}

function playerBackend(handlers = {}, openExtra = {}) {
  const session = { args: null };
  const backend = scriptedBackend({
    ...startup,
    player_open: (args) => {
      session.args = args;
      return snap(args, openExtra);
    },
    player_set_stage: null,
    player_action: (args) => snap(session.args, { phase: args.action.kind === "pause" ? "paused" : "playing" }),
    ...handlers,
  });
  backend.session = session;
  return backend;
}

// The series detail the view takes its episode list from, then the view opened on one key.
async function openPlayer(page, key = "1", list = episodes(3)) {
  return page.evaluate(async ([url, entries, wanted]) => {
    state.detail = { url, title: "Alfa", episodes: entries };
    return window.__kelDoPlayer.open(url, wanted, null, null);
  }, [URL_A, list, key]);
}

const sent = (backend, kind) => backend.calls.filter((c) => c.name === "player_action"
  && (!kind || c.args.action.kind === kind));
const text = (page, id) => page.locator(`#${id}`).textContent();

test("each snapshot shows its scene, its play label and the central button's name", async (t) => {
  const cases = [
    { name: "resume point", extra: { resume_ms: 65000 }, title: "Pronto", copy: "Riprendi da 1:05",
      central: "Riprendi da 1 minuti e 5 secondi", restart: true, play: "Riproduci" },
    { name: "completed in ready", extra: { completed: true, resume_ms: 65000 }, title: "Episodio terminato",
      copy: "Rivedi episodio", central: "Rivedi episodio", restart: false, play: "Riproduci" },
    { name: "paused", extra: { phase: "paused", time_ms: 3725000, duration_ms: 4000000 }, title: "In pausa",
      copy: "Riprendi · 1:02:05", central: "Riprendi riproduzione", restart: false, play: "Riproduci" },
    { name: "resume recovery", extra: { phase: "paused", resume_recovery: true, time_ms: 7000 }, title: "In pausa",
      copy: "Riprendi · 0:07", central: "Riprendi riproduzione", restart: true, play: "Riproduci",
      retry: "Riprova ripresa" },
    { name: "ended", extra: { phase: "ended", time_ms: 1400000 }, title: "Episodio terminato",
      copy: "Rivedi episodio", central: "Rivedi episodio", restart: false, play: "Riproduci" },
    { name: "error_open", extra: { phase: "error_open" }, title: "Impossibile aprire l’episodio",
      copy: "Il file non si è aperto. Puoi riprovare o tornare alla scheda della serie.", central: null,
      restart: false, play: "Riproduci", retry: "Riprova apertura" },
    { name: "playing", extra: { phase: "playing", time_ms: 5000 }, title: "Pronto", copy: "Premi Riproduci quando vuoi.",
      central: null, restart: false, play: "Pausa" },
  ];
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    assert.deepEqual(await openPlayer(page), { ok: true });
    for (const row of cases) {
      await emitEvent(page, "player-state", snap(backend.session.args, row.extra));
      assert.equal(await text(page, "pl-s-title"), row.title, row.name);
      assert.equal(await text(page, "pl-s-copy"), row.copy, row.name);
      const central = page.locator("#pl-central-play");
      if (row.central === null) assert.equal(await central.isVisible(), false, row.name);
      else assert.equal(await central.getAttribute("aria-label"), row.central, row.name);
      assert.equal(await page.getByRole("button", { name: "Ricomincia" }).isVisible(), row.restart, row.name);
      assert.equal(await page.locator("#pl-play").getAttribute("aria-label"), row.play, row.name);
      if (row.retry) assert.equal(await text(page, "pl-retry"), row.retry, row.name);
      else assert.equal(await page.locator("#pl-retry").isVisible(), false, row.name);
    }
    assert.equal(await text(page, "pl-top-title"), "Alfa · Episodio 1 · Titolo 1");
    assert.equal(await text(page, "pl-dur"), "00:23:20");
  });
});

test("a snapshot of the previous revision, another source or another key changes nothing", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    const args = backend.session.args;
    await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 12000 }));
    const before = await page.evaluate(() => JSON.stringify(window.__kelDoPlayer.state.snap));
    const stale = [
      { ...args, clientRevision: args.clientRevision - 1 },
      { ...args, url: "https://catalogo.example/serie/beta" },
      { ...args, episodeKey: "2" },
    ];
    for (const other of stale) {
      await emitEvent(page, "player-state", snap(other, { phase: "playing", time_ms: 99000 }));
      assert.equal(await text(page, "pl-s-title"), "In pausa");
    }
    // Without a key, the episode number must still be the current entry's.
    await emitEvent(page, "player-state", { ...snap(args, { phase: "playing" }), episode_key: null, episode: "3" });
    assert.equal(await page.evaluate(() => JSON.stringify(window.__kelDoPlayer.state.snap)), before);
  });
});

test("keys: Space on a button is that button's, arrows seek by ten seconds, Escape closes the row first", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    const args = backend.session.args;
    const tracks = { audio_tracks: [{ id: 1, name: "Giapponese", selected: true }, { id: 2, name: "Italiano", selected: false }] };
    await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 4000, ...tracks }));
    await page.locator("#pl-tools-episodes").focus();
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#pl-side").isVisible(), true);
    assert.equal(sent(backend).length, 0, "Space on a button toggles nothing");

    await page.locator("#pl-stage").focus();
    await page.keyboard.press("ArrowLeft");
    await until(() => sent(backend, "seek").length === 1);
    assert.equal(sent(backend, "seek")[0].args.action.ms, 0);
    assert.equal(sent(backend, "seek")[0].args.playbackGeneration, "0");

    // On a slider the arrows move the slider, whose change seeks to its own value, not ten seconds on.
    await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 60000, ...tracks }));
    await page.locator("#pl-seek").focus();
    await page.keyboard.press("ArrowRight");
    await until(() => sent(backend, "seek").length === 2);
    assert.equal(sent(backend, "seek")[1].args.action.ms, 61000);

    await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 61000, ...tracks }));
    // The pop-up buttons are not drawn; their row is reached by script as the overlay pages do.
    await page.evaluate(() => document.getElementById("pl-b-audio").click());
    assert.equal(await page.locator("#pl-panel").isVisible(), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#pl-panel").isVisible(), false);
    assert.equal(await page.locator("#pl-side").isVisible(), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#pl-side").isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pl-tools-episodes");
  });
});

test("the surface's keys go through the command table; a wheel and other codes do nothing", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 30000 }));
    await emitEvent(page, "player-surface", { kind: "wheel", detail: 120, shift: false, epoch: 0 });
    await emitEvent(page, "player-surface", { kind: "key", detail: 0x41, shift: false, epoch: 0 });
    await emitEvent(page, "player-surface", { kind: "key", detail: 0x20, shift: false, epoch: 0 });
    await until(() => sent(backend).length === 1);
    assert.equal(sent(backend)[0].args.action.kind, "pause");
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 30000 }));
    await emitEvent(page, "player-surface", { kind: "key", detail: 0x27, shift: false, epoch: 0 });
    await until(() => sent(backend, "seek").length === 1);
    assert.equal(sent(backend, "seek")[0].args.action.ms, 40000);
    assert.deepEqual(sent(backend).map((c) => c.args.action.kind), ["pause", "seek"]);
  });
});

test("each placement is pl-stage's box, and pausing hides the surface and focuses Riprendi", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    const stages = () => backend.calls.filter((c) => c.name === "player_set_stage").map((c) => c.args);
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 1000 }));
    await until(() => stages().some((s) => s.visible));
    const box = await page.evaluate(() => {
      const r = document.getElementById("pl-stage").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const shown = stages().filter((s) => s.visible).at(-1);
    assert.deepEqual({ x: shown.x, y: shown.y, w: shown.w, h: shown.h }, box);
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "paused", time_ms: 1000 }));
    await until(() => stages().at(-1).visible === false);
    await until(async () => (await page.evaluate(() => document.activeElement.id)) === "pl-central-play");
    assert.equal(await page.locator("#pl-central-play").getAttribute("aria-label"), "Riprendi riproduzione");
  });
});

test("a progress-save warning shows once per id in the banner of where the player is, and Chiudi hides all", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    const banners = () => page.evaluate(() => ["page-progress-warning", "player-progress-warning", "mini-progress-warning"]
      .filter((id) => !document.getElementById(id).hidden));
    for (const bad of [{ id: 0, session: 1 }, { id: 1.5, session: 1 }, { id: 3, session: -1 }, { id: "4", session: 0 }, null]) {
      await emitEvent(page, "player-progress-save-warning", bad);
    }
    assert.deepEqual(await banners(), []);
    await emitEvent(page, "player-progress-save-warning", { id: 7, session: 0 });
    assert.deepEqual(await banners(), ["page-progress-warning"]);
    assert.ok((await text(page, "page-progress-warning")).includes(
      "Una o più posizioni di ripresa non sono state salvate. Consulta la diagnostica locale."));
    await openPlayer(page);
    assert.deepEqual(await banners(), ["player-progress-warning"]);
    await page.locator("#player-progress-warning").getByRole("button", { name: "Chiudi avviso salvataggio" }).click();
    assert.deepEqual(await banners(), []);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pl-play");
    await emitEvent(page, "player-progress-save-warning", { id: 7, session: 0 });
    assert.deepEqual(await banners(), [], "a replayed id is ignored");
    for (let id = 100; id < 356; id += 1) {
      await emitEvent(page, "player-progress-save-warning", { id, session: 1 });
    }
    await page.locator("#player-progress-warning button").click();
    await emitEvent(page, "player-progress-save-warning", { id: 7, session: 2 });
    assert.deepEqual(await banners(), ["player-progress-warning"], "after 256 newer ids the first counts again");
  });
});

test("the preview opens the synthetic series in the phase its address names", async (t) => {
  const cases = [
    { hash: "#player-preview=paused", title: "In pausa", copy: "Riprendi · 0:00 (Anteprima sintetica: nessun file reale)" },
    { hash: "#player-preview", title: "Pronto", copy: "Riproduci (Anteprima sintetica: nessun file reale)" },
    { hash: "#player-preview=ended", title: "Episodio terminato", copy: "Rivedi episodio (Anteprima sintetica: nessun file reale)" },
    { hash: "#player-preview=error_open", title: "Impossibile aprire l’episodio",
      copy: "Il file non si è aperto. Puoi riprovare o tornare alla scheda della serie. (Anteprima sintetica: nessun file reale)" },
  ];
  for (const row of cases) {
    await withPage(t, { hash: row.hash }, async ({ page }) => {
      await pageReady(page);
      assert.equal(await text(page, "pl-s-title"), row.title, row.hash);
      assert.equal(await text(page, "pl-s-copy"), row.copy, row.hash);
      assert.equal(await text(page, "pl-top-title"), "Serie sintetica · Episodio 4 · Episodio di prova 4", row.hash);
      assert.equal(await page.locator("#pl-eps-meta").textContent(), "7 di 8 episodi con file presente");
    });
  }
});

test("an opening asked to autoplay sends play_current once, on the first ready of its own revision", async (t) => {
  const backend = playerBackend({ player_open: (args) => {
    backend.session.args = args;
    return snap(args, { phase: "opening" });
  } });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await page.evaluate(([url, entries]) => {
      state.detail = { url, title: "Alfa", episodes: entries };
      return window.__kelDoPlayer.open(url, "2", null, { current: () => true });
    }, [URL_A, episodes(3)]);
    const args = backend.session.args;
    assert.equal(sent(backend, "play_current").length, 0);
    await emitEvent(page, "player-state", snap({ ...args, clientRevision: args.clientRevision - 1 }));
    assert.equal(sent(backend, "play_current").length, 0, "an older revision's ready starts nothing");
    await emitEvent(page, "player-state", snap(args));
    await emitEvent(page, "player-state", snap(args));
    await until(() => sent(backend, "play_current").length === 1);
    assert.deepEqual(sent(backend, "play_current")[0].args.action, { kind: "play_current", source_url: URL_A,
      episode_key: "2", client_revision: args.clientRevision });
    await emitEvent(page, "player-state", snap(args));
    assert.equal(sent(backend, "play_current").length, 1);
  });
});

// The detail's play button as the user presses it: the detail is the shown view of that series.
async function playFromDetail(page, key) {
  await page.evaluate(([url, entries, wanted]) => {
    state.view = "detail";
    state.mode = "regular";
    state.detail = { url, title: "Alfa", episodes: entries };
    const button = document.createElement("button");
    button.id = "test-play";
    button.textContent = "Riproduci";
    document.getElementById("detail-view").append(button);
    return playEpisode(wanted, button, wanted);
  }, [URL_A, episodes(3), key]);
}

test("Riproduci in the detail opens the view on Pronto and starts nothing", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await playFromDetail(page, "2");
    assert.equal(await page.locator("#pl").isVisible(), true);
    assert.equal(await text(page, "pl-s-title"), "Pronto");
    assert.equal(await page.evaluate(() => document.activeElement.id), "pl-central-play");
    assert.equal(await page.evaluate(() => document.getElementById("app-shell").inert), true);
    assert.deepEqual(sent(backend), []);
    assert.equal(backend.calls.filter((c) => c.name === "player_open")[0].args.episodeKey, "2");
    await page.getByRole("button", { name: "Esci dal player" }).click();
    await until(async () => page.locator("#pl").isHidden());
    assert.deepEqual(sent(backend).map((c) => c.args.action.kind), ["close"]);
    assert.equal(await page.evaluate(() => document.getElementById("app-shell").inert), false);
  });
});

test("without the internal player the file opens with the system's player and the detail says so", async (t) => {
  const backend = playerBackend({
    player_open: () => Promise.reject("player_unavailable: libVLC assente"),
    library_play_episode: { message: "Apertura inviata al player predefinito." },
  });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await playFromDetail(page, "1");
    assert.equal(await page.locator("#pl").isHidden(), true);
    const system = backend.calls.filter((c) => c.name === "library_play_episode");
    assert.deepEqual(system.map((c) => c.args.episodeKey), ["1"]);
    assert.equal(await page.locator("#detail-feedback").textContent(),
      "Il player interno non è disponibile in questa installazione: il file è stato aperto con il player di sistema.");
    assert.equal(await page.locator("#test-play").isDisabled(), false);
  });
});

test("automatic next opens only the entry right after the ended one, and only when its file is present", async (t) => {
  for (const row of [{ absent: [2], opened: ["1"], played: 0 }, { absent: [], opened: ["1", "2"], played: 1 }]) {
    const backend = playerBackend({ library_settings: { preferences: { automatic_next_episode: true } } });
    await withPage(t, { backend }, async ({ page }) => {
      await pageReady(page);
      await openPlayer(page, "1", episodes(3, row.absent));
      await emitEvent(page, "player-state", snap(backend.session.args, { phase: "ended", time_ms: 1400000 }));
      if (row.played) await until(() => sent(backend, "play").length === row.played);
      else await page.waitForTimeout(100);
      const opens = backend.calls.filter((c) => c.name === "player_open").map((c) => c.args.episodeKey);
      assert.deepEqual(opens, row.opened, JSON.stringify(row.absent));
      assert.equal(sent(backend, "play").length, row.played);
    });
  }
});

test("a burst of resizes sends the stage once, with the last box", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    const stages = () => backend.calls.filter((c) => c.name === "player_set_stage").map((c) => c.args);
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 1000 }));
    await until(() => stages().some((s) => s.visible));
    await page.waitForTimeout(100);
    const before = stages().length;
    const box = await page.evaluate(() => {
      const root = document.getElementById("pl");
      for (const width of [1100, 1000, 900, 800]) {
        root.style.right = `${1280 - width}px`;
        window.dispatchEvent(new Event("resize"));
      }
      const r = document.getElementById("pl-stage").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    await until(() => stages().length > before);
    await page.waitForTimeout(150);
    const after = stages().slice(before);
    assert.equal(after.length, 1);
    assert.deepEqual({ x: after[0].x, y: after[0].y, w: after[0].w, h: after[0].h }, box);
    assert.equal(after[0].visible, true);
  });
});

test("axe finds nothing in the player view in either theme: ready, playing, paused and each side pane open",
  async (t) => {
    const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
    const tracks = { audio_tracks: [{ id: 1, name: "Giapponese", selected: true }, { id: 2, name: "Italiano", selected: false }],
      subtitle_tracks: [{ id: -1, name: "Disattivati", selected: false }, { id: 3, name: "Italiano", selected: true }],
      rate_adjustable: true, skip_intro_available: true };
    for (const theme of ["dark", "light"]) {
      const backend = playerBackend();
      const storage = theme === "light" ? () => localStorage.setItem("kel-do.ui-theme", "light") : null;
      await withPage(t, { backend, storage }, async ({ page }) => {
        await pageReady(page);
        await openPlayer(page, "2", episodes(4, [4]));
        await page.evaluate(axeSource);
        const args = backend.session.args;
        const check = async (scene) => {
          await page.locator("#pl:not([hidden])").waitFor();
          const found = await page.evaluate(async () => {
            const result = await window.axe.run(document.getElementById("pl"), { resultTypes: ["violations"] });
            return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
          });
          assert.deepEqual(found, [], `${theme}, ${scene}`);
        };
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        await emitEvent(page, "player-state", snap(args, { resume_ms: 65000 }));
        await check("ready with a resume point");
        await emitEvent(page, "player-state", snap(args, { phase: "playing", time_ms: 90000, ...tracks }));
        await check("playing");
        await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 91000, ...tracks }));
        await check("paused");
        for (const [button, tab] of [["#pl-tools-episodes", "eps"], ["#pl-tools-tracks", "trk"], ["#pl-more", "inf"]]) {
          await page.locator(button).click();
          await page.locator(`#pl-p-${tab}:not([hidden])`).waitFor();
          await check(`side panel on ${tab}`);
        }
      });
    }
  });

test("Torna alla serie shrinks the view beside the detail; paused it reads In pausa without the poster; Ripristina player brings it back", async (t) => {
  const poster = "data:image/png;base64,iVBORw0KGgo=";
  const backend = playerBackend({ player_focus_interface: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await page.evaluate(([url, entries, image]) => {
      state.detail = { url, title: "Alfa", episodes: entries, poster_data_url: image };
      return window.__kelDoPlayer.open(url, "1", null, null);
    }, [URL_A, episodes(2), poster]);
    const stage = page.locator("#pl-mini-stage");
    await page.getByRole("button", { name: "Torna alla serie" }).click();
    await page.locator("#pl-mini-slot:not([hidden])").waitFor();
    assert.equal(await page.locator("#pl").isHidden(), true);
    assert.equal(await page.evaluate(() => document.getElementById("app-shell").inert), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pl-mini-play");
    assert.equal(await text(page, "pl-mini-state"), "Pronto");
    assert.match(await stage.evaluate((node) => node.style.backgroundImage), /data:image\/png/);
    assert.ok(backend.calls.some((call) => call.name === "player_focus_interface"));
    // The surface follows the reduced stage.
    const box = await stage.evaluate((node) => {
      const r = node.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 3000 }));
    await until(() => {
      const last = backend.calls.filter((call) => call.name === "player_set_stage").at(-1);
      return last && last.args.visible && last.args.x === box.x && last.args.w === box.w;
    });
    assert.equal(await page.locator("#pl-mini-play").getAttribute("aria-label"), "Pausa");
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "paused", time_ms: 4000 }));
    assert.equal(await text(page, "pl-mini-state"), "In pausa");
    assert.equal(await stage.evaluate((node) => node.style.backgroundImage), "");
    assert.equal(await page.locator("#pl-mini-play").getAttribute("aria-label"), "Riprendi");

    await page.getByRole("button", { name: "Ripristina player" }).click();
    await page.locator("#pl:not([hidden])").waitFor();
    assert.equal(await page.locator("#pl-mini-slot").isHidden(), true);
    assert.equal(await page.evaluate(() => document.getElementById("app-shell").inert), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pl-play");
  });
});

test("a suspension while the opening is held closes the view and is acknowledged; the late reply changes nothing", async (t) => {
  const backend = playerBackend({ tray_renderer_ack: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    const held = backend.hold("player_open");
    const opening = page.evaluate(([url, entries]) => {
      state.detail = { url, title: "Alfa", episodes: entries };
      return window.__kelDoPlayer.open(url, "1", null, null);
    }, [URL_A, episodes(2)]);
    await held.reached;
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kel-do-tray-suspend",
      { detail: { token: "t-7", generation: "1" } })));
    await until(() => backend.calls.some((call) => call.name === "tray_renderer_ack"));
    assert.deepEqual(backend.calls.filter((call) => call.name === "tray_renderer_ack").map((call) => call.args.token), ["t-7"]);
    assert.equal(await page.locator("#pl").isHidden(), true);
    const args = backend.calls.find((call) => call.name === "player_open").args;
    held.release(snap(args));
    assert.deepEqual(await opening, { cancelled: true });
    assert.equal(await page.locator("#pl").isHidden(), true);
    // Nothing starts while suspended; after the resume the commands carry the new generation.
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.act({ kind: "play" })), null);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("kel-do-tray-resume", { detail: "2" })));
    await openPlayer(page);
    assert.equal(backend.calls.filter((call) => call.name === "player_open").at(-1).args.playbackGeneration, "2");
  });
});

test("a toast raised over the expanded view is drawn above it", async (t) => {
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    await page.locator("#pl:not([hidden])").waitFor();
    await page.evaluate(() => toast("Avviso di prova"));
    const toastNode = page.locator("#toast");
    await toastNode.waitFor();
    // The element found at the toast's centre is the toast itself, not the player layer under it; the toast lets
    // clicks through, so the hit test takes it as a target for the question of what is drawn on top.
    const onTop = await toastNode.evaluate((node) => {
      node.style.pointerEvents = "auto";
      const box = node.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return node === hit || node.contains(hit);
    });
    assert.equal(onTop, true);
  });
});

test("shrinking from fullscreen leaves it first; when the program does not confirm that, the view stays expanded", async (t) => {
  const backend = playerBackend({ player_focus_interface: null, player_fullscreen: () => { throw "rifiutato"; } });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", fullscreen: true }));
    const before = backend.calls.length;
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.minimize()), false);
    // The overlay controller, finding no overlay views here, may ask to leave fullscreen too; the shrink asks itself.
    assert.ok(backend.calls.slice(before).some((call) => call.name === "player_fullscreen" && call.args.on === false));
    assert.equal(await page.locator("#pl").isHidden(), false);
    assert.equal(await page.locator("#pl-mini-slot").isHidden(), true);
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.state.mini), false);
    assert.equal(await page.locator("#pl-mini-title").textContent(), "Uscita fullscreen non confermata.");
  });
});

const boxOf = (locator) => locator.evaluate((node) => {
  const r = node.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
});
const placed = (args) => ({ x: args.x, y: args.y, w: args.w, h: args.h });
const trayEvent = (page, name, detail) => page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })),
  [name, detail]);

test("suspended in the mini player, the resume lays the surface on the reduced stage again and the view stays mini", async (t) => {
  const backend = playerBackend({ player_focus_interface: null, tray_renderer_ack: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "1", episodes(2));
    await page.getByRole("button", { name: "Torna alla serie" }).click();
    await page.locator("#pl-mini-slot:not([hidden])").waitFor();
    const mini = await boxOf(page.locator("#pl-mini-stage"));
    const stages = () => backend.calls.filter((c) => c.name === "player_set_stage").map((c) => c.args);
    const args = backend.session.args;
    await emitEvent(page, "player-state", snap(args, { phase: "playing", time_ms: 3000 }));
    await until(() => stages().at(-1)?.visible === true);

    await trayEvent(page, "kel-do-tray-suspend", { token: "t-1", generation: "1" });
    await until(() => backend.calls.some((c) => c.name === "tray_renderer_ack"));
    // The program pauses the player as part of the suspension and says so.
    await emitEvent(page, "player-state", snap(args, { phase: "paused", time_ms: 3500 }));
    await page.waitForTimeout(100);
    const before = stages().length;
    await trayEvent(page, "kel-do-tray-resume", "2");
    await until(() => stages().length > before);
    await page.waitForTimeout(100);
    for (const stage of stages().slice(before)) {
      assert.deepEqual(placed(stage), mini);
      assert.equal(stage.visible, false);
      assert.equal(stage.playbackGeneration, "2");
    }
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.state.mini), true);
    assert.equal(await page.locator("#pl").isHidden(), true);
    assert.equal(await page.evaluate(() => document.getElementById("app-shell").inert), false);

    await page.locator("#pl-mini-play").click();
    await until(() => stages().at(-1).visible === true);
    assert.deepEqual(placed(stages().at(-1)), mini);
    assert.equal(sent(backend, "play").at(-1).args.playbackGeneration, "2");
  });
});

test("an episode that ended while suspended starts no next one; once the user plays again, its end does", async (t) => {
  const backend = playerBackend({ tray_renderer_ack: null,
    library_settings: { preferences: { automatic_next_episode: true } } });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "1", episodes(3));
    const args = backend.session.args;
    await emitEvent(page, "player-state", snap(args, { phase: "playing", time_ms: 1390000 }));
    await trayEvent(page, "kel-do-tray-suspend", { token: "t-1", generation: "1" });
    await until(() => backend.calls.some((c) => c.name === "tray_renderer_ack"));
    await emitEvent(page, "player-state", snap(args, { phase: "ended", time_ms: 1400000 }));
    await trayEvent(page, "kel-do-tray-resume", "2");
    // The same end told again after the return changes nothing either.
    await emitEvent(page, "player-state", snap(args, { phase: "ended", time_ms: 1400000 }));
    await page.waitForTimeout(150);
    const opens = () => backend.calls.filter((c) => c.name === "player_open").map((c) => c.args.episodeKey);
    assert.deepEqual(opens(), ["1"]);
    assert.equal(backend.calls.some((c) => c.name === "library_settings"), false);
    assert.deepEqual(sent(backend), []);
    assert.equal(await text(page, "pl-s-title"), "Episodio terminato");

    await page.locator("#pl-play").click();
    await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
    await emitEvent(page, "player-state", snap(args, { phase: "ended", time_ms: 1400000 }));
    await until(() => sent(backend, "play").length === 2);
    assert.deepEqual(opens(), ["1", "2"]);
    assert.equal(await page.evaluate(() => window.__kelDoPlayer.state.current), "2");
  });
});

test("the mini player's title reads Chiusura in corso… while its close is in flight, and the failure when it fails", async (t) => {
  const backend = playerBackend({ player_focus_interface: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "1", episodes(2));
    await page.getByRole("button", { name: "Torna alla serie" }).click();
    await page.locator("#pl-mini-slot:not([hidden])").waitFor();
    assert.equal(await text(page, "pl-mini-title"), "Alfa · Episodio 1 · Titolo 1");

    const refused = backend.hold("player_action");
    await page.getByRole("button", { name: "Chiudi player" }).click();
    await refused.reached;
    assert.equal(sent(backend).at(-1).args.action.kind, "close");
    assert.equal(await text(page, "pl-mini-title"), "Chiusura in corso…");
    refused.fail("chiusura rifiutata");
    await until(async () => (await text(page, "pl-mini-title")) === "Chiusura non riuscita");
    assert.equal(await page.locator("#pl-mini-slot").isVisible(), true);

    const closing = backend.hold("player_action");
    await page.getByRole("button", { name: "Chiudi player" }).click();
    await closing.reached;
    assert.equal(await text(page, "pl-mini-title"), "Chiusura in corso…");
    closing.release(null);
    await until(async () => page.locator("#pl-mini-slot").isHidden());
    assert.equal(await page.locator("#pl").isHidden(), true);
    assert.deepEqual(sent(backend).map((c) => c.args.action.kind), ["close", "close"]);
  });
});

test("Tab cycles inside the view and wraps at both ends; from the tray banner it is the page's, and Esci da Kel-Do works over the view", async (t) => {
  const backend = playerBackend({ tray_exit: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "1", episodes(2));
    await page.locator("#pl:not([hidden])").waitFor();
    await page.evaluate(() => {
      window.__tabs = [];
      window.addEventListener("keydown", (event) => {
        if (event.key === "Tab") window.__tabs.push({ from: event.target.id, taken: event.defaultPrevented });
      });
    });
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.locator("#pl-minimize").focus();
    await page.keyboard.press("Shift+Tab");
    const last = await focused();
    assert.equal(await page.evaluate((id) => document.getElementById("pl").contains(document.getElementById(id)), last), true);
    assert.notEqual(last, "pl-minimize");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "pl-minimize");

    await trayEvent(page, "kel-do-tray-error", "Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.");
    assert.equal(await focused(), "tray-exit");
    await page.keyboard.press("Shift+Tab");
    await page.locator("#tray-exit").focus();
    await page.keyboard.press("Tab");
    assert.deepEqual(await page.evaluate(() => window.__tabs.map((entry) => [entry.from, entry.taken])), [
      ["pl-minimize", true], [last, true], ["tray-exit", false], ["tray-exit", false]]);

    await page.locator("#tray-exit").click();
    await until(() => backend.calls.some((c) => c.name === "tray_exit"));
    assert.equal(await page.locator("#pl").isVisible(), true);
  });
});

test("opening an episode while the mini player shows video hides the reduced picture before asking for the episode; a hide that fails opens nothing and says so", async (t) => {
  const backend = playerBackend({ player_focus_interface: null });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "1", episodes(3));
    await page.getByRole("button", { name: "Torna alla serie" }).click();
    await page.locator("#pl-mini-slot:not([hidden])").waitFor();
    await emitEvent(page, "player-state", snap(backend.session.args, { phase: "playing", time_ms: 3000 }));
    const stages = () => backend.calls.filter((call) => call.name === "player_set_stage");
    await until(() => stages().at(-1)?.args.visible === true);
    const openAgain = () => page.evaluate((url) => window.__kelDoPlayer.open(url, "2", null, null)
      .catch((error) => ({ thrown: error.message })), URL_A);

    const refused = backend.hold("player_set_stage");
    const failing = openAgain();
    await refused.reached;
    refused.fail("superficie non spostata");
    assert.deepEqual(await failing, { thrown: "Impossibile spostare il player ridotto. Riprova." });
    assert.equal(backend.calls.filter((call) => call.name === "player_open").length, 1, "no player_open after a failed hide");
    assert.equal(await page.locator("#pl-mini-slot").isVisible(), true);
    assert.equal(await page.locator("#pl").isHidden(), true);

    const mark = backend.calls.length;
    assert.deepEqual(await openAgain(), { ok: true });
    const order = backend.calls.slice(mark).filter((call) => call.name === "player_open" || call.name === "player_set_stage")
      .map((call) => (call.name === "player_open" ? "open" : `stage ${call.args.visible}`));
    assert.deepEqual(order.slice(0, 2), ["stage false", "open"]);
    assert.equal(await page.locator("#pl").isVisible(), true);
    assert.equal(await page.locator("#pl-mini-slot").isHidden(), true);
  });
});

test("every time the view shows is rounded alike: the timeline, the slider, the scene's text and the central button's name", async (t) => {
  const cases = [
    { extra: { phase: "paused", time_ms: 11600 }, cur: "00:00:12", seek: "12", copy: "Riprendi · 0:12" },
    { extra: { phase: "paused", time_ms: 55400 }, cur: "00:00:55", seek: "55", copy: "Riprendi · 0:55" },
    { extra: { phase: "paused", time_ms: 3599600, duration_ms: 4000000 }, cur: "01:00:00", seek: "3600",
      copy: "Riprendi · 1:00:00" },
    { extra: { phase: "ready", time_ms: 55500, resume_ms: 55500 }, cur: "00:00:56", seek: "56",
      copy: "Riprendi da 0:56", central: "Riprendi da 0 minuti e 56 secondi" },
  ];
  const backend = playerBackend();
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page);
    for (const row of cases) {
      await emitEvent(page, "player-state", snap(backend.session.args, row.extra));
      const what = JSON.stringify(row.extra);
      assert.equal(await text(page, "pl-cur"), row.cur, what);
      assert.equal(await page.locator("#pl-seek").inputValue(), row.seek, what);
      assert.equal(await text(page, "pl-s-copy"), row.copy, what);
      if (row.central) assert.equal(await page.locator("#pl-central-play").getAttribute("aria-label"), row.central, what);
    }
  });
});

// What of a part of the page is not drawn as meant: text in a face that is not bundled or in characters the
// bundled faces lack, a button with neither text nor a drawn icon, an icon whose file draws nothing.
function undrawn(page, selector) {
  return page.evaluate(async (where) => {
    await document.fonts.ready;
    const root = document.querySelector(where);
    const drawn = (node) => {
      const r = node.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(node).visibility !== "hidden" && !node.closest("[hidden]");
    };
    const ranges = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!(rule instanceof CSSFontFaceRule)) continue;
        for (const part of rule.style.getPropertyValue("unicode-range").split(",")) {
          const m = /U\+([0-9A-F]+)(?:-([0-9A-F]+))?/i.exec(part.trim());
          if (m) ranges.push([parseInt(m[1], 16), parseInt(m[2] || m[1], 16)]);
        }
      }
    }
    const covered = (cp) => cp <= 0x20 || ranges.some(([a, b]) => cp >= a && cp <= b);
    const faces = new Set([...document.fonts].filter((face) => face.status === "loaded")
      .map((face) => face.family.replace(/["']/g, "")));
    const problems = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (!text || !drawn(node.parentElement)) continue;
      const family = getComputedStyle(node.parentElement).fontFamily.split(",")[0].trim().replace(/["']/g, "");
      if (!faces.has(family)) problems.push(`"${text}" is set in ${family}`);
      for (const ch of text) if (!covered(ch.codePointAt(0))) problems.push(`"${text}" has U+${ch.codePointAt(0).toString(16)}`);
    }
    for (const button of root.querySelectorAll("button")) {
      if (!drawn(button)) continue;
      if (!button.textContent.trim() && ![...button.querySelectorAll(".pl-icon")].some(drawn)) {
        problems.push(`${button.id || button.getAttribute("aria-label")} shows nothing`);
      }
    }
    for (const icon of root.querySelectorAll(".pl-icon")) {
      if (!drawn(icon)) continue;
      const style = getComputedStyle(icon);
      const file = /url\("?([^")]+)"?\)/.exec(style.maskImage || style.webkitMaskImage || "");
      if (!file) {
        problems.push(`${icon.dataset.icon} has no drawing`);
        continue;
      }
      const image = new Image();
      image.src = file[1];
      try {
        await image.decode();
      } catch {
        problems.push(`${file[1]} does not load`);
        continue;
      }
      const canvas = document.createElement("canvas");
      canvas.width = 24;
      canvas.height = 24;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0, 24, 24);
      const alpha = context.getImageData(0, 0, 24, 24).data.filter((_, i) => i % 4 === 3 && _ > 64).length;
      if (alpha < 12) problems.push(`${file[1]} draws ${alpha} pixels`);
    }
    return problems;
  }, selector);
}

test("every button of the view, the mini player, the library and the add dialog shows its text or a drawn icon, and every text is set in a bundled face", async (t) => {
  const backend = playerBackend({ player_focus_interface: null, library_episode_viewing: (args) => ({ source_url: args.url,
    availability: "available", episodes: [{ episode_number: "1", viewing_state: "watched" },
      { episode_number: "2", viewing_state: "watching" }] }) });
  await withPage(t, { backend }, async ({ page }) => {
    await pageReady(page);
    await openPlayer(page, "2", episodes(3));
    for (const phase of ["paused", "playing"]) {
      await emitEvent(page, "player-state", snap(backend.session.args, { phase, time_ms: 5000, muted: phase === "playing" }));
      await page.locator("#pl-tools-episodes").click();
      await page.locator(".pl-badge").first().waitFor();
      assert.deepEqual(await undrawn(page, "#pl"), [], `${phase}, episodes open`);
      await page.locator("#pl-more").click();
      assert.deepEqual(await undrawn(page, "#pl"), [], `${phase}, more open`);
      await page.locator("#pl-more").click();
    }
    await page.getByRole("button", { name: "Torna alla serie" }).click();
    await page.locator("#pl-mini-slot:not([hidden])").waitFor();
    assert.deepEqual(await undrawn(page, "#pl-mini-slot"), []);
    await page.getByRole("button", { name: "Chiudi player" }).click();
    await page.locator("#pl-mini-slot").waitFor({ state: "hidden" });
    await page.evaluate(() => show("library"));
    await page.locator("#open-add:visible, #empty-add:visible").first().waitFor();
    assert.deepEqual(await undrawn(page, "#library-view"), []);
    await page.locator("#open-add:visible, #empty-add:visible").first().click();
    await page.locator("#add-dialog[open]").waitFor();
    assert.deepEqual(await undrawn(page, "#add-dialog"), []);
  });
});
