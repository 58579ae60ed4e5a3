// From the player to the settings on the real program: with outside lookups off, the intervals pane offers the
// way to turn them on, and following it leaves the clip in the mini player beside the settings.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { until as untilHeld } from "./harness.mjs";
import { numbers, useProgramBrowser } from "./program.mjs";

const { withPlayer } = useProgramBrowser({ before, after });

// The program and its clips take longer than a page alone.
const until = (check, ms = 15000) => untilHeld(check, ms);

test("Apri impostazioni metadati shrinks the player and puts the focus on the outside lookups choice", async (t) => {
  const prepare = (program) => program.kelDo(["metadata-consent", "off"]);
  await withPlayer(t, { series: [["alfa", "Alfa", numbers(1)]],
    clips: [["Alfa", 1, { seconds: 60, fps: 2 }]], prepare }, async ({ page }) => {
    await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: "Alfa" }) })
      .locator(".record-open").click();
    await page.locator("#detail-view:not([hidden])").waitFor();
    await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
    await page.locator("#pl:not([hidden])").waitFor();
    await until(async () => (await page.locator("#pl-s-title").textContent()) === "Pronto");

    await page.locator("#pl-more").click();
    await page.locator("#pl-interval-details summary").click();
    const link = page.locator("#pl-aniskip-settings");
    await link.waitFor();
    assert.equal(await link.textContent(), "Apri impostazioni metadati");
    await link.click();

    // The clip stays open in the mini player; the settings show the viewing tab with the choice focused.
    await until(() => page.evaluate(() => document.activeElement?.id === "pref-metadata"));
    const seen = await page.evaluate(() => ({
      player: document.getElementById("pl").hidden,
      mini: document.getElementById("pl-mini-slot").hidden,
      settings: document.getElementById("settings-view").hidden,
      selected: [...document.querySelectorAll("[data-settings-tab]")]
        .filter((tab) => tab.getAttribute("aria-selected") === "true").map((tab) => tab.dataset.settingsTab),
      panel: document.getElementById("settings-panel-viewing").hidden,
      group: document.getElementById("pref-metadata").closest("details")?.open ?? true,
    }));
    assert.deepEqual(seen, { player: true, mini: false, settings: false, selected: ["viewing"], panel: false,
      group: true });
    assert.equal(await page.locator("#pl-mini-title").isVisible(), true);
  });
});
