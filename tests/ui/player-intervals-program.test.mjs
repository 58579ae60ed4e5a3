// The intervals of the player's information pane on the real program: what the editor saves is in the database,
// and the playing clip then skips it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { until as untilHeld } from "./harness.mjs";
import { numbers, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });


// The program and its clips take longer than a page alone.
const until = (check, ms = 15000) => untilHeld(check, ms);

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

// AniSkip's answer for MyAnimeList 123 episode 1, played by the loopback sites: one opening.
function aniskipAnswers(program, start, end) {
  const dir = path.join(program.dir, "site", "api.aniskip.com", "v2", "skip-times", "123");
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "1"), JSON.stringify({ found: true, results: [{ interval: { startTime: start,
    endTime: end }, skipType: "op", skipId: `op-${start}`, episodeLength: 60 }], message: "ok", statusCode: 200 }));
}

const aniskipOf = (page) => page.evaluate(() => window.__kelDoPlayer.state.snap.aniskip);
const act = (page, action) => page.evaluate((a) => window.__kelDoPlayer.act(a), action);
const target = (page) => page.evaluate(() => ({ source_url: window.__kelDoPlayer.state.url,
  episode_key: window.__kelDoPlayer.state.current, client_revision: window.__kelDoPlayer.state.openRevision }));

async function reopen(page) {
  await page.locator("#pl-exit").click();
  await page.locator("#pl").waitFor({ state: "hidden" });
  await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
  await until(async () => (await page.locator("#pl-s-title").textContent()) === "Pronto");
}

test("a retained AniSkip proposal is accepted once however fast the user presses Usa questi suggerimenti",
  async (t) => {
    const prepare = (program) => {
      // Outside lookups on through the program's own command; the series page names no catalogue entry, so the
      // user binds the episode to MyAnimeList 123 by hand.
      program.kelDo(["metadata-consent", "on"]);
      aniskipAnswers(program, 3, 25);
    };
    await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]], clips: [["Alfa", 1, { seconds: 60, fps: 2 }]],
      prepare }, async ({ page, program }) => {
      await openFirstEpisode(page, "Alfa");
      await act(page, { kind: "configure_aniskip", enabled: true,
        mapping: { mal_id: 123, episode: 1, duration_ms: 60000, confirmed: true } });
      const first = await until(async () => (await aniskipOf(page)).proposal);
      await act(page, { kind: "accept_aniskip", proposal_id: first.id });
      await until(async () => (await aniskipOf(page)).accepted_proposal === first.id);

      // In a later session AniSkip knows other times: the new proposal is kept beside the accepted one.
      await reopen(page);
      aniskipAnswers(program, 4, 30);
      await openEditor(page);
      await page.locator("#pl-aniskip-refresh").click();
      const retained = await until(async () => {
        const a = await aniskipOf(page);
        return a.retained_proposal && a.proposal && a.proposal.id !== first.id && a.proposal;
      });
      assert.equal(retained.query.mapping.duration_ms, 60000);
      const accept = page.locator("#pl-aniskip-accept-retained");
      await accept.waitFor();
      assert.equal(await accept.isDisabled(), false);
      await accept.dblclick();
      await until(async () => (await aniskipOf(page)).accepted_proposal === retained.id);
      const sent = (await program.host.log()).invocations.filter((entry) => entry.name === "player_action"
        && entry.args.action.kind === "accept_retained_aniskip");
      assert.equal(sent.length, 1);
      assert.equal(sent[0].args.action.proposal_id, retained.id);
      await accept.waitFor({ state: "detached" });
    });
  });
