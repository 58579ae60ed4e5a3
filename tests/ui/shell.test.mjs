// The page frame in preview mode (no shim): theme before the first paint, the preview backend, the sidebar rail,
// reduced motion, the confirmation dialog and accessibility in both themes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pageReady, useBench } from "./harness.mjs";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const { withPage } = useBench({ before, after });

const paint = (page) => page.evaluate(() => ({
  theme: document.documentElement.dataset.theme,
  paper: getComputedStyle(document.querySelector(".app-shell")).backgroundColor,
}));

test("the first paint takes the stored theme only when it is exactly light", async (t) => {
  const cases = [
    { name: "no key", storage: () => {}, theme: "dark", paper: "rgb(20, 24, 22)" },
    { name: "Light", storage: () => localStorage.setItem("kel-do.ui-theme", "Light"), theme: "dark",
      paper: "rgb(20, 24, 22)" },
    { name: "throwing storage", storage: () => {
      Object.defineProperty(window, "localStorage", { get() { throw new Error("negato"); } });
    }, theme: "dark", paper: "rgb(20, 24, 22)" },
    { name: "light", storage: () => localStorage.setItem("kel-do.ui-theme", "light"), theme: "light",
      paper: "rgb(241, 237, 226)" },
  ];
  for (const row of cases) {
    await withPage(t, { storage: row.storage }, async ({ page }) => {
      // Before any page script beyond the head one has run the theme is already set.
      assert.deepEqual(await paint(page), { theme: row.theme, paper: row.paper }, row.name);
    });
  }
});

test("Chiaro stores light and survives a reload", async (t) => {
  await withPage(t, {}, async ({ page, log }) => {
    await pageReady(page);
    await page.getByRole("button", { name: "Chiaro" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("kel-do.ui-theme")), "light");
    assert.equal(await page.getByRole("button", { name: "Chiaro" }).getAttribute("aria-pressed"), "true");
    await page.reload();
    await pageReady(page);
    assert.equal((await paint(page)).theme, "light");
    assert.equal(await page.getByRole("button", { name: "Scuro" }).getAttribute("aria-pressed"), "false");
    assert.deepEqual(log.violations, []);
  });
});

test("without the shim the preview backend answers and says so", async (t) => {
  await withPage(t, {}, async ({ page, log }) => {
    await pageReady(page);
    assert.equal(await page.locator("#preview-badge").getAttribute("data-preview"), "true");
    assert.ok(await page.getByText("Anteprima sintetica").isVisible());
    assert.equal(await page.locator("#empty-title").textContent(), "Inizia dalla prima fonte.");
    const refusal = await page.evaluate(() => bridge.invoke("nessun_comando").then(() => "risolto", (e) => e));
    assert.equal(refusal, "Comando anteprima non disponibile");
    await page.getByRole("button", { name: "Apri esempio" }).click();
    await page.locator("#example-line").waitFor();
    assert.deepEqual(await page.locator(".record-title").allTextContents(), ["La linea del porto", "Stagione di carta"]);
    // The page says it is an example where the user looks first: above the cards, on screen without scrolling.
    const notice = await page.locator("#example-line").boundingBox();
    const first = await page.locator(".record").first().boundingBox();
    const viewport = page.viewportSize();
    assert.ok(notice.y + notice.height <= first.y, `the notice (${notice.y}) sits above the first card (${first.y})`);
    assert.ok(notice.y >= 0 && notice.y + notice.height <= viewport.height, `the notice is on screen at ${notice.y}`);
    assert.deepEqual(log.violations, []);
  });
});

test("#populated opens the example catalogue", async (t) => {
  await withPage(t, { hash: "#populated" }, async ({ page }) => {
    await pageReady(page);
    assert.deepEqual(await page.locator(".record-title").allTextContents(), ["La linea del porto", "Stagione di carta"]);
    assert.equal(await page.locator(".record-menu").first().isVisible(), false);
    assert.equal(await page.locator("#refresh-all-actions").isVisible(), false);
  });
});

test("the sidebar is a glyph rail at 700 px and names its views at 701 px", async (t) => {
  for (const [width, rail] of [[700, true], [701, false]]) {
    await withPage(t, { viewport: { width, height: 700 } }, async ({ page }) => {
      await pageReady(page);
      const seen = await page.evaluate(() => ({
        sidebar: document.querySelector(".sidebar").getBoundingClientRect().width,
        label: getComputedStyle(document.querySelector(".nav-label")).display,
        glyph: getComputedStyle(document.querySelector(".nav-glyph")).display,
        stacked: getComputedStyle(document.querySelector(".theme-switch")).flexDirection,
      }));
      assert.equal(seen.sidebar === 60, rail, `${width}px: ${JSON.stringify(seen)}`);
      assert.equal(seen.label === "none", rail);
      assert.notEqual(seen.glyph, "none");
      assert.equal(seen.stacked === "column", rail);
    });
  }
});

test("reduced motion stops every animation and transition", async (t) => {
  await withPage(t, { reducedMotion: "reduce", hash: "#populated" }, async ({ page }) => {
    await pageReady(page);
    const moving = await page.evaluate(() => [...document.querySelectorAll("*")].filter((element) => {
      const style = getComputedStyle(element);
      const long = (list) => list.split(",").some((value) => parseFloat(value) > 0.0001);
      return (style.animationName !== "none" && long(style.animationDuration)) || long(style.transitionDuration);
    }).map((element) => element.className || element.tagName));
    assert.deepEqual(moving, []);
  });
});

test("ask: Escape answers no and gives the focus back; a second ask is answered no at once", async (t) => {
  await withPage(t, { hash: "#populated" }, async ({ page }) => {
    await pageReady(page);
    // The opener is the last pressed button that opens the confirmation.
    await page.evaluate(() => {
      const row = document.createElement("div");
      row.id = "update-actions";
      const opener = document.createElement("button");
      opener.id = "stand-in-opener";
      opener.textContent = "Rimuovi";
      row.append(opener);
      document.getElementById("library-view").append(row);
    });
    await page.locator("#stand-in-opener").click();
    await page.evaluate(() => {
      window.__firstAsk = ask("Rimuovere X?", "Testo", "Rimuovi");
    });
    await page.locator("#confirm-dialog[open]").waitFor();
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-accept");
    assert.equal(await page.locator("#confirm-accept").textContent(), "Rimuovi");
    assert.equal(await page.evaluate(() => ask("Altro?", "Altro")), false);
    assert.equal(await page.locator("#confirm-title").textContent(), "Rimuovere X?");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.__firstAsk), false);
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "stand-in-opener");
  });
});

test("axe finds nothing in either theme", async (t) => {
  for (const theme of ["dark", "light"]) {
    for (const hash of ["", "#populated"]) {
      await withPage(t, { hash, storage: theme === "light" ? () => localStorage.setItem("kel-do.ui-theme", "light")
        : () => {} }, async ({ page }) => {
        await pageReady(page);
        await page.evaluate(() => document.fonts.ready);
        await page.addScriptTag({ content: axeSource }).catch(async () => {
          // The policy admits no foreign inline script: evaluate it instead.
          await page.evaluate(axeSource);
        });
        const found = await page.evaluate(async () => {
          // A card's open button is named "Apri scheda: <title>" while it also holds the card's facts; that short
          // name is the one screen-reader users hear for every card, so the name-in-content rule is left out.
          const result = await window.axe.run(document, { resultTypes: ["violations"],
            rules: { "label-content-name-mismatch": { enabled: false } } });
          return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        });
        assert.deepEqual(found, [], `${theme} ${hash || "empty"}`);
      });
    }
  }
});

test("a toast lies above the player layer and below the tray error banner", async (t) => {
  await withPage(t, {}, async ({ page }) => {
    await pageReady(page);
    const layers = await page.evaluate(() => Object.fromEntries(["toast", "pl", "tray-error"].map((id) => [id,
      Number(getComputedStyle(document.getElementById(id)).zIndex)])));
    assert.ok(layers.pl < layers.toast && layers.toast < layers["tray-error"], JSON.stringify(layers));
  });
});

test("inside the shell an accent border is amber while a toast keeps the root's surface", async (t) => {
  await withPage(t, {}, async ({ page }) => {
    await pageReady(page);
    await page.evaluate(() => toast("Prova"));
    const seen = await page.evaluate(() => ({
      accent: getComputedStyle(document.getElementById("open-add")).borderTopColor,
      toast: getComputedStyle(document.getElementById("toast")).backgroundColor,
    }));
    assert.deepEqual(seen, { accent: "rgb(240, 189, 121)", toast: "rgb(42, 59, 80)" });
    await page.clock.runFor(3600);
    assert.equal(await page.locator("#toast").isVisible(), false);
  });
});
