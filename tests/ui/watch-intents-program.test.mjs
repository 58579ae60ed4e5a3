// Watching the next episode from the detail's primary buttons, on the real program: the player host on libVLC,
// the download coordinator fetching from fake_sites, clips made by ffmpeg. What the page sends is read back from
// the host's log; the host's holds make one call wait or fail as the program would.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { until } from "./harness.mjs";
import { CDN, makeClip, numbers, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });

const LONG = 20000;
const invocations = async (program, name) => (await program.host.log()).invocations.filter((entry) => entry.name === name);
const actions = async (program, kind) => (await invocations(program, "player_action"))
  .filter((entry) => entry.args.action.kind === kind);
const playing = (page) => page.evaluate(() => window.__kelDoPlayer.state.snap?.phase === "playing");
const feedback = (page) => page.locator("#detail-feedback");

async function openDetail(page, title) {
  await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) })
    .locator(".record-open").click();
  await page.locator("#detail-view:not([hidden])").waitFor();
  await page.locator("#detail-title", { hasText: title }).waitFor();
}

// The media host serves a real clip for this episode, so a download of it can be played.
const serveClip = (program, slug, n, seconds = 20) =>
  makeClip(path.join(program.dir, "media", CDN, slug, `${n}.mp4`), { seconds });

// Waits until the page holds no intent and its confirmations have all settled.
const settled = (page) => page.evaluate(() => watchInvalidation.then(() => watchIntent === null));

test("Riproduci episodio N opens the next episode and starts it once, after the first ready", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]], clips: [["Alfa", 1, { seconds: 30 }]] },
    async ({ page, program, log }) => {
      await openDetail(page, "Alfa");
      const button = page.locator("#detail-primary button", { hasText: "Riproduci episodio 1" });
      await button.click();
      await page.locator("#pl:not([hidden])").waitFor();
      await until(() => playing(page), LONG);
      // The program's time moves on: the clip really plays.
      await until(async () => Number(await page.locator("#pl-seek").inputValue()) >= 1, LONG);

      const starts = await actions(program, "play_current");
      assert.equal(starts.length, 1);
      assert.deepEqual([starts[0].args.action.episode_key, starts[0].args.action.source_url],
        ["01", "https://www.animeworld.so/play/alfa"]);
      assert.equal((await invocations(program, "player_open")).length, 1);
      const opened = log.transport.findIndex((entry) => entry.reply === "player_open");
      const started = log.transport.findIndex((entry) => entry.name === "player_action"
        && entry.args.action.kind === "play_current");
      assert.ok(opened >= 0 && started > opened, "play_current went out after the opening answered");
      assert.equal(log.transport[opened].ok.phase, "ready");
      // A second press while it plays is the same request: nothing new is asked.
      await page.evaluate(() => window.__kelDoStartWatchIntent(state.detail.url, "present-only", null));
      assert.equal((await invocations(program, "player_open")).length, 1);
      // Reduced to the corner, the same button brings the player back, still on its episode and still playing.
      assert.equal(await page.evaluate(() => window.__kelDoPlayer.minimize()), true);
      await page.locator("#pl").waitFor({ state: "hidden" });
      await button.click();
      await page.locator("#pl:not([hidden])").waitFor();
      assert.equal(await page.evaluate(() => window.__kelDoPlayer.state.mini), false);
      assert.equal(await playing(page), true);
      assert.equal((await invocations(program, "player_open")).length, 1);
    });
});

test("Scarica episodio N ends once the program accepts it: the download finishes and nothing opens", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, program }) => {
    serveClip(program, "alfa", 1, 2);
    await openDetail(page, "Alfa");
    assert.equal(await page.locator("#detail-primary .primary-hint").textContent(), "Il prossimo episodio non è in archivio.");
    await page.locator("#detail-primary button", { hasText: "Scarica episodio 1" }).click();
    await page.locator("#download-status", { hasText: "Download mirato · episodio 1" }).waitFor();
    assert.equal(await page.evaluate(() => watchIntent), null, "the intent ended with the accepted request");
    const start = (await invocations(program, "library_download_start"))[0];
    assert.equal(start.args.episodeKey, "1");
    // Once the transfer ends the detail is read again and offers the episode it fetched.
    await page.locator("#detail-primary button", { hasText: "Riproduci episodio 1" }).waitFor({ timeout: LONG });
    assert.deepEqual(program.published(), ["in_corso/sub_ita/Alfa/Episodio 01.mp4"]);
    assert.equal((await invocations(program, "player_open")).length, 0);
    assert.equal(await page.locator("#pl").isHidden(), true);
  });
});

// The general request (download, then watch): the program reports the episode "completed" for a fetched file and
// never reports "skipped_existing" for a targeted request, so that row is the program's answer re-read by a spy.
const finished = [
  { name: "a completed download opens and plays", serve: true, spy: false, plays: true },
  { name: "a download that skipped an existing file opens and plays", serve: true, spy: true, plays: true },
  { name: "a failed download says the episode is not ready", serve: false, spy: false, plays: false },
];
for (const c of finished) {
  test(`download then watch: ${c.name}`, async (t) => {
    await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, program }) => {
      if (c.serve) serveClip(program, "alfa", 1);
      else writeFileSync(path.join(program.dir, "media", CDN, "alfa", "1.mp4.faults"), "status 404\n");
      if (c.spy) {
        await page.evaluate(() => {
          const real = window.__keldoTestInvoke;
          window.__keldoTestInvoke = async (name, args) => {
            const answer = await real(name, args);
            if (name !== "library_download_status" || !answer.ok || !answer.value) return answer;
            const job = answer.value;
            const skip = (rows) => (rows || []).map((row) => (row.phase === "completed"
              ? { ...row, phase: "skipped_existing" } : row));
            return { ...answer, value: { ...job, episodes: skip(job.episodes),
              summary: job.summary && { ...job.summary, episodes: skip(job.summary.episodes) } } };
          };
        });
      }
      await openDetail(page, "Alfa");
      await page.evaluate(() => watchFromCard(state.detail, null));
      if (c.plays) {
        await page.locator("#pl:not([hidden])").waitFor({ timeout: LONG });
        await until(() => playing(page), LONG);
        assert.equal((await actions(program, "play_current")).length, 1);
        assert.equal((await invocations(program, "player_open")).at(-1).args.episodeKey, "1");
        if (c.spy) {
          const read = await page.evaluate(() => state.download.summary.episodes[0].phase);
          assert.equal(read, "skipped_existing");
        }
      } else {
        await feedback(page).filter({ hasText: "L’episodio non è pronto. Controlla l’esito del download." })
          .waitFor({ timeout: LONG });
        assert.equal(await feedback(page).getAttribute("class"), "notice error");
        assert.equal((await invocations(program, "player_open")).length, 0);
        assert.equal(await page.locator("#pl").isHidden(), true);
      }
    });
  });
}

test("leaving the detail while the targeted download runs: the download goes on, nothing opens", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, program }) => {
    serveClip(program, "alfa", 1);
    const release = program.hold("alfa", 1);
    await openDetail(page, "Alfa");
    await page.evaluate(() => watchFromCard(state.detail, null));
    await page.locator("#download-status", { hasText: "Download mirato · episodio 1" }).waitFor();
    await page.locator("#back-library").click();
    await page.locator("#library-view:not([hidden])").waitFor();
    release();
    await until(() => program.published().length === 1, LONG);
    const job = (await invocations(program, "library_download_start"))[0].args.requestId;
    await until(async () => !(await program.invoke("library_download_status",
      { url: "https://www.animeworld.so/play/alfa", jobId: job })).running, LONG);
    await openDetail(page, "Alfa");
    await page.locator("#detail-primary button", { hasText: "Riproduci episodio 1" }).waitFor({ timeout: LONG });
    assert.equal((await invocations(program, "player_open")).length, 0);
    assert.equal(await page.locator("#pl").isHidden(), true);
  });
});

test("an ended intent that opened the player needs the program's confirmation: a refusal stops the next opening, which asks again", async (t) => {
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(2)]], clips: [["Alfa", 1, { seconds: 60 }]] },
    async ({ page, program }) => {
      await openDetail(page, "Alfa");
      const watch = () => page.locator("#detail-primary button", { hasText: "Riproduci episodio 1" }).click();
      await watch();
      await until(() => playing(page), LONG);

      // Closing the player ends the intent; the program's answer to the drop is a failure.
      const atClose = await program.host.hold("player_action");
      await page.locator("#pl-exit").click();
      assert.equal((await atClose.reached()).args.action.kind, "invalidate_target");
      await atClose.fail("Il player non risponde.");
      await page.locator("#pl").waitFor({ state: "hidden", timeout: LONG });
      await until(() => settled(page));

      // The next opening asks again; failed once more, it is refused and the player stays closed.
      const atOpen = await program.host.hold("player_action");
      await watch();
      assert.equal((await atOpen.reached()).args.action.kind, "invalidate_target");
      await atOpen.fail("Il player non risponde.");
      await feedback(page).filter({ hasText: "Impossibile confermare la chiusura della richiesta precedente." }).waitFor();
      await until(() => settled(page));
      assert.equal(await page.locator("#pl").isHidden(), true);
      assert.equal((await invocations(program, "player_open")).length, 1);

      // Confirmed at the third asking, the opening goes ahead and plays.
      await watch();
      await until(() => playing(page), LONG);
      assert.equal((await actions(program, "invalidate_target")).length, 3);
      assert.equal((await invocations(program, "player_open")).length, 2);
      assert.equal((await actions(program, "play_current")).length, 2);
    });
});
