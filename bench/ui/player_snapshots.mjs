// What a playing snapshot costs the page: the player view open on a 400-episode series with its side panel shown
// and the audio choice row open,
// fed playing snapshots through the page's event path (time moving, everything else as the program keeps it),
// beside a bare handler on the same path that only writes the time label. Both force the layout after each
// snapshot and run in alternating rounds in one page; the closing note gives the ratio. A MutationObserver over the
// view counts the elements added to or removed from any of its lists (episodes, tracks, choices, intervals) while
// the snapshots arrive: a playing snapshot should rebuild none of them.
// Run: node bench/ui/player_snapshots.mjs (after building page_host and npm ci in tests/ui).
import { openPage, pageReady, scriptedBackend, snapshot, startBrowser, startHost } from "../../tests/ui/harness.mjs";

const URL = "https://catalogo.example/serie/lunga";
const EPISODES = 400;
const ROUNDS = 10;
const PER_ROUND = 200;
const episodes = Array.from({ length: EPISODES }, (_, i) => ({ number: String(i + 1), title: `Titolo ${i + 1}`,
  episode_key: String(i + 1), local_state: i % 7 === 6 ? "absent" : "present", manual_watch: null }));
const tracks = {
  audio_tracks: [{ id: 1, name: "Giapponese", selected: true }, { id: 2, name: "Italiano", selected: false },
    { id: 3, name: "Commento", selected: false }],
  subtitle_tracks: [{ id: -1, name: "Disattivati", selected: false }, { id: 4, name: "Italiano", selected: true },
    { id: 5, name: "Italiano (cartelli)", selected: false }, { id: 6, name: "Inglese", selected: false }],
};
// A snapshot as the program sends it while playing: revision and key are the ones the page opened with.
const playing = (args, timeMs) => ({ phase: "playing", episode: args.episodeKey, episode_key: args.episodeKey,
  source_url: args.url, client_revision: args.clientRevision, time_ms: timeMs, resume_ms: null, completed: false,
  duration_ms: 1440000, seekable: true, volume: 80, muted: false, rate: 1, rate_adjustable: true, ...tracks,
  skip_intro_available: timeMs < 90000, skip_ending_available: false, skip_message: null, progress_error: null,
  resume_recovery: false, fullscreen: false, message: null });

const host = await startHost();
const browser = await startBrowser();
try {
  const session = {};
  const backend = scriptedBackend({
    startup_info: { version: "0.6.41", configuration_version: "0.6.41" }, startup_ready: null,
    library_snapshot: snapshot([]),
    library_episode_viewing: { source_url: URL, availability: "unavailable" },
    player_open: (args) => {
      session.args = args;
      return { ...playing(args, 0), phase: "ready" };
    },
    player_set_stage: null,
  });
  const { page } = await openPage(browser, host, { backend, viewport: { width: 1600, height: 900 } });
  await pageReady(page);
  await page.evaluate(async ([url, entries]) => {
    state.detail = { url, title: "Serie lunga", episodes: entries };
    return window.__kelDoPlayer.open(url, "200", null, null);
  }, [URL, episodes]);
  await page.locator("#pl-tools-episodes").click();
  await page.locator("#pl-p-eps:not([hidden])").waitFor();
  const first = playing(session.args, 1000);
  await page.evaluate((snap) => window.__KELDO__.__dispatch("player-state", snap), first);
  await page.waitForFunction(() => document.getElementById("pl-s-title") && window.__kelDoPlayer.state.snap.phase === "playing");
  // The choice row is a list too: open, it is rendered on every snapshot like the side panel's lists. Its pop-up
  // buttons are not displayed in the windowed view, so the button is pressed by script.
  await page.evaluate(() => document.getElementById("pl-b-audio").click());
  await page.locator("#pl-panel:not([hidden]) [role=menuitemradio]").first().waitFor();

  const result = await page.evaluate(async ([template, rounds, perRound]) => {
    const root = document.getElementById("pl");
    const label = document.getElementById("pl-cur");
    // The bare handler: the same event path, the revision check, and the time label written.
    const two = (n) => String(n).padStart(2, "0");
    const format = (ms) => {
      const s = Math.floor(ms / 1000);
      return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
    };
    let bareSeen = 0;
    await bridge.listen("player-state-bare", (event) => {
      const snap = event.payload;
      if (snap.client_revision !== template.client_revision) return;
      bareSeen += 1;
      label.textContent = format(snap.time_ms);
    });
    // Only lists count: text written into labels replaces text nodes, not elements.
    const rebuilt = new Map();
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        const elements = [...record.addedNodes, ...record.removedNodes].filter((node) => node.nodeType === 1);
        if (elements.length === 0) continue;
        const where = record.target.id ? `#${record.target.id}` : record.target.className || record.target.nodeName;
        rebuilt.set(where, (rebuilt.get(where) || 0) + elements.length);
      }
    });
    let time = template.time_ms;
    const feed = (event) => {
      const start = performance.now();
      for (let i = 0; i < perRound; i += 1) {
        time += 250;
        window.__KELDO__.__dispatch(event, { ...template, time_ms: time, skip_intro_available: time < 90000 });
        void root.offsetHeight;
      }
      return performance.now() - start;
    };
    const page = [];
    const bare = [];
    let lastPage = null;
    feed("player-state");
    feed("player-state-bare");
    observer.observe(root, { childList: true, subtree: true });
    for (let round = 0; round < rounds; round += 1) {
      page.push(feed("player-state"));
      lastPage = time;
      bare.push(feed("player-state-bare"));
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    observer.disconnect();
    const lists = { episodes: document.querySelectorAll("#pl-eps .pl-ep").length,
      tracks: document.querySelectorAll("#pl-trk [role=menuitemradio]").length,
      choices: document.querySelectorAll("#pl-panel [role=menuitemradio]").length };
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    return { page: median(page) / perRound, bare: median(bare) / perRound, bareSeen, lists,
      accepted: window.__kelDoPlayer.state.snap.time_ms === lastPage && bareSeen === perRound * (rounds + 1),
      rebuilt: Object.fromEntries(rebuilt) };
  }, [first, ROUNDS, PER_ROUND]);
  if (!result.accepted) throw new Error("the page or the bare handler did not take every snapshot");
  const count = Object.values(result.rebuilt).reduce((sum, n) => sum + n, 0);
  console.log(`page: ${(result.page * 1000).toFixed(1)} µs per accepted playing snapshot (median of ${ROUNDS} rounds of ${PER_ROUND}), ${result.lists.episodes} episodes and ${result.lists.tracks} tracks in the side panel, ${result.lists.choices} choices in the open choice row`);
  console.log(`bare: ${(result.bare * 1000).toFixed(1)} µs per snapshot writing only the time label`);
  console.log(`ratio page/bare: ${(result.page / result.bare).toFixed(2)}`);
  console.log(`list elements added or removed by the snapshots: ${count}${count ? ` ${JSON.stringify(result.rebuilt)}` : ""}`);
  if (backend.calls.some((call) => call.name === "library_episode_viewing" && call.args?.url !== URL)) {
    console.log("note: a viewing read for another source was asked");
  }
} finally {
  await browser.close();
  await host.stop();
}
