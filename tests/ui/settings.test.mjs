// The settings view against the real program: page_host runs the desktop's commands over a data root in the test's
// folder. Loading and saving, the reserve in MiB, the start with the session, the scan with its rows and links,
// and the tabs as a keyboard user moves through them. A held command stands in for the program only where it
// cannot be made to answer so (a reserve out of range, a late answer, a scan of a given shape).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { until as untilHeld } from "./harness.mjs";
import { numbers, useProgramBrowser } from "./program.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const { withLibrary: withProgram } = useProgramBrowser({ before, after });

// The program and its clips take longer than a page alone.
const until = (check, ms = 10000) => untilHeld(check, ms);

const sent = (backend, name) => backend.calls.filter((call) => call.name === name);

async function openSettings(page) {
  await page.locator(".nav-item[data-view='settings']").click();
  await page.locator("#settings-view:not([hidden])").waitFor();
}

async function statusOf(page, id) {
  return page.evaluate((which) => {
    const element = document.getElementById(which);
    return { text: element.textContent, error: element.classList.contains("error"), ok: element.classList.contains("ok") };
  }, id);
}

async function settled(page, backend) {
  await until(() => sent(backend, "library_scan_status").length > 0);
  await until(async () => (await page.locator("#download-reserve-mib").inputValue()) !== "");
}

test("the form shows what the program holds and a save stores what the user chose, a total above 12 included",
  async (t) => {
    // Limits as the user sets them with kel-do, the total above what the page's label names.
    const prepare = (program) => {
      for (const [key, value] of [["parallel_episodes", "2"], ["connections_per_file", "5"],
        ["connections_per_host", "6"], ["total_connections", "20"]]) program.kelDo(["settings", key, value]);
    };
    await withProgram(t, { prepare }, async ({ page, program, backend }) => {
      await openSettings(page);
      await until(async () => (await page.locator("#library-path").inputValue()) === program.libraryDir);
      assert.equal(await page.locator("#settings-tab-appearance").getAttribute("aria-selected"), "true");
      assert.match(await page.locator("#suggested-path").textContent(), /^Suggerimento: \//);
      assert.equal(await page.locator("#title-preference").inputValue(), "current");
      assert.deepEqual(await page.evaluate(() => ["parallel-episodes", "connections-per-file", "connections-per-host",
        "total-connections"].map((id) => document.getElementById(id).value)), ["2", "5", "6", "20"]);
      assert.equal(await page.locator("#pref-download-notifications").isChecked(), true);
      assert.equal(await page.locator("#pref-mal-default").isChecked(), true);
      assert.equal(await page.locator("#pref-intro").isChecked(), false);

      await page.locator("#title-preference").selectOption("romaji");
      await page.locator("#settings-tab-viewing").click();
      await page.locator("#pref-intro").check();
      await page.locator("#pref-mal-default").uncheck();
      await page.getByRole("button", { name: "Salva preferenze" }).click();
      await until(async () => (await statusOf(page, "settings-status")).text === "Preferenze salvate.");
      assert.equal((await statusOf(page, "settings-status")).ok, true);
      const input = sent(backend, "library_save_settings")[0].args.input;
      assert.deepEqual(input.downloadSettings, { max_parallel_episodes: 2, max_connections_per_file: 5,
        max_connections_per_host: 6, max_total_connections: 20 });
      assert.equal(input.libraryPath, program.libraryDir);
      assert.equal(input.titlePreference, "romaji");
      assert.deepEqual(input.preferences, { automatic_intro_skip: true, automatic_next_episode: false,
        external_metadata_lookup: false });
      assert.equal(input.myanimelistDefaultEnabled, false);

      // Shown again, everything comes back from the program as saved.
      await page.locator(".nav-item[data-view='library']").click();
      await openSettings(page);
      await until(async () => (await page.locator("#title-preference").inputValue()) === "romaji");
      assert.equal(await page.locator("#total-connections").inputValue(), "20");
      assert.equal(await page.locator("#pref-intro").isChecked(), true);
      assert.equal(await page.locator("#pref-mal-default").isChecked(), false);
      assert.equal(JSON.parse(program.kelDo(["settings"])).download_limits.max_total_connections, 20);
    });
  });

test("a refused save says so, puts the title choice back and changes nothing in the program", async (t) => {
  await withProgram(t, {}, async ({ page, program, backend }) => {
    await openSettings(page);
    await settled(page, backend);
    await page.locator("#title-preference").selectOption("native");
    await page.locator("#settings-tab-library").click();
    await page.locator("#library-path").fill("relativa/cartella");
    await page.getByRole("button", { name: "Salva preferenze" }).click();
    await until(async () => (await statusOf(page, "settings-status")).error);
    assert.equal((await statusOf(page, "settings-status")).text, "Salvataggio non riuscito. Controlla i limiti e il "
      + "percorso assoluto oppure consulta l’assistenza.");
    assert.equal(await page.locator("#title-preference").inputValue(), "current");
    assert.equal(await page.locator("#save-settings").isDisabled(), false);
    const stored = await program.invoke("library_settings");
    assert.deepEqual([stored.saved_library_path, stored.title_preference ?? "current"], [program.libraryDir, "current"]);
  });
});

test("an out-of-range number brings its tab forward and sends nothing", async (t) => {
  await withProgram(t, {}, async ({ page, backend }) => {
    await openSettings(page);
    await settled(page, backend);
    await page.locator("#settings-tab-download").click();
    await page.locator("#parallel-episodes").fill("9");
    await page.locator("#settings-tab-appearance").click();
    await page.getByRole("button", { name: "Salva preferenze" }).click();
    await until(async () => (await page.locator("#settings-tab-download").getAttribute("aria-selected")) === "true");
    assert.equal(await page.locator("#settings-panel-download").isHidden(), false);
    assert.equal(await page.locator("#settings-panel-appearance").isHidden(), true);
    assert.equal(sent(backend, "library_save_settings").length, 0);
  });
});

test("the reserve shows MiB, refuses what it cannot store and stores the rest", async (t) => {
  // A reserve the program stored, then answers it never gives: out of range either way.
  const reads = [
    { stored: "1073741824", shown: "1024", status: "" },
    { answer: "100", shown: null, status: "Riserva download non disponibile." },
    { answer: "107374182401", shown: null, status: "Riserva download non disponibile." },
  ];
  for (const read of reads) {
    const prepare = read.stored ? (program) => program.invoke("library_download_reserve", { bytes: read.stored })
      : null;
    const holds = read.answer ? (backend) => ({ reserve: backend.hold("library_download_reserve") }) : null;
    await withProgram(t, { prepare, holds }, async ({ page, held }) => {
      await openSettings(page);
      if (held.reserve) {
        await held.reserve.reached;
        held.reserve.release(read.answer);
      }
      await until(async () => (read.shown === null ? (await statusOf(page, "download-reserve-status")).error
        : (await page.locator("#download-reserve-mib").inputValue()) === read.shown));
      assert.equal((await statusOf(page, "download-reserve-status")).text, read.status, read.answer ?? read.stored);
    });
  }

  await withProgram(t, {}, async ({ page, program, backend }) => {
    await openSettings(page);
    await settled(page, backend);
    await page.locator("#settings-tab-download").click();
    for (const refused of ["511", "512.5", "102401", ""]) {
      await page.locator("#download-reserve-mib").fill(refused);
      await page.locator("#download-reserve-save").click();
      const status = await statusOf(page, "download-reserve-status");
      assert.deepEqual([status.text, status.error], ["Inserisci un valore tra 512 e 102400 MiB.", true], refused);
    }
    assert.equal(sent(backend, "library_download_reserve").filter((call) => call.args.bytes !== null).length, 0);

    await page.locator("#download-reserve-mib").fill("4096");
    await page.locator("#download-reserve-save").click();
    await until(async () => (await statusOf(page, "download-reserve-status")).text === "Riserva salvata.");
    assert.equal(sent(backend, "library_download_reserve").at(-1).args.bytes, String(4096 * 1048576));
    assert.equal(await program.invoke("library_download_reserve", { bytes: null }), String(4096 * 1048576));
  });
});

test("the start with the session: the program's entry, the states it cannot change and a read asked mid-change",
  async (t) => {
    await withProgram(t, {}, async ({ page, program, backend }) => {
      await openSettings(page);
      await until(async () => (await statusOf(page, "autostart-status")).text === "Disattivato per questo utente.");
      await page.locator("#settings-tab-system").click();
      assert.equal(await page.locator("#pref-windows-autostart").isChecked(), false);
      await page.locator("#pref-windows-autostart").check();
      const change = backend.hold("windows_autostart_set");
      await page.getByRole("button", { name: "Applica avvio" }).click();
      await change.reached;
      const readsBefore = sent(backend, "windows_autostart_status").length;
      assert.equal(await page.locator("#autostart-refresh").isDisabled(), true);
      // Shown again while the change runs (its refresh button is off then), the view's read waits for the change.
      await page.getByRole("button", { name: "Annulla modifiche" }).click();
      await until(() => sent(backend, "library_settings").length === 2);
      assert.equal(sent(backend, "windows_autostart_status").length, readsBefore);
      change.pass();
      await until(() => sent(backend, "windows_autostart_status").length === readsBefore + 1);
      await until(async () => (await statusOf(page, "autostart-status")).text === "Attivo per questo utente.");
      assert.equal(await page.locator("#autostart-refresh").isEnabled(), true);
      const entry = path.join(program.env.XDG_CONFIG_HOME, "autostart", "kel-do.desktop");
      assert.equal(existsSync(entry), true);

      // A change that fails is followed by a read of what the session holds, and says why it was refused.
      await page.locator("#pref-windows-autostart").uncheck();
      backend.hold("windows_autostart_set").fail("Voce avvio cambiata: aggiorna lo stato");
      await page.getByRole("button", { name: "Applica avvio" }).click();
      await until(async () => (await statusOf(page, "autostart-status")).text
        === "Attivo per questo utente. Voce avvio cambiata: aggiorna lo stato.");
      assert.equal(await page.locator("#pref-windows-autostart").isChecked(), true);
      assert.equal(await page.locator("#autostart-apply").isEnabled(), true);
      assert.equal(existsSync(entry), true);
    });

    const states = [
      { status: "unsupported", checked: true, enabled: true,
        text: "Voce propria troppo lunga per l’avvio all’accesso. Deseleziona e applica per rimuoverla." },
      // Another installation's entry is a state the program itself reports; the other two it cannot be brought to.
      { foreign: "[Desktop Entry]\nType=Application\nExec=/opt/altro/kel-do --tray\n", checked: false, enabled: false,
        text: "Voce di avvio diversa da questa installazione. Controlla le impostazioni del desktop, poi aggiorna lo "
          + "stato." },
      { status: "unknown", checked: false, enabled: false,
        text: "Stato avvio non disponibile. Aggiorna lo stato per riprovare." },
    ];
    for (const one of states) {
      const entry = (program) => path.join(program.env.XDG_CONFIG_HOME, "autostart", "kel-do.desktop");
      const prepare = one.foreign ? (program) => {
        mkdirSync(path.dirname(entry(program)), { recursive: true });
        writeFileSync(entry(program), one.foreign);
      } : null;
      const holds = one.status ? (backend) => ({ status: backend.hold("windows_autostart_status") }) : null;
      const name = one.status ?? "foreign";
      await withProgram(t, { prepare, holds }, async ({ page, held, program }) => {
        await openSettings(page);
        if (held.status) {
          await held.status.reached;
          held.status.release(one.status);
        }
        await until(async () => (await statusOf(page, "autostart-status")).text === one.text);
        assert.equal((await statusOf(page, "autostart-status")).error, true, name);
        assert.equal(await page.locator("#pref-windows-autostart").isChecked(), one.checked, name);
        assert.equal(await page.locator("#pref-windows-autostart").isEnabled(), one.enabled, name);
        assert.equal(await page.locator("#autostart-apply").isEnabled(), one.enabled, name);
        if (one.foreign) assert.equal(readFileSync(entry(program), "utf8"), one.foreign);
      });
    }
  });

test("a scan of the library folder lists its series, links one to a saved source and then shows it linked",
  async (t) => {
    await withProgram(t, { series: [["frieren", "Frieren", numbers(2)], ["dandadan", "Dandadan", numbers(2)]],
      prepare: (program) => {
        const folder = path.join(program.libraryDir, "Cartella Locale");
        mkdirSync(folder, { recursive: true });
        writeFileSync(path.join(folder, "Episodio 01.mp4"), Buffer.alloc(64, 1));
        writeFileSync(path.join(folder, "Episodio 02.mp4"), Buffer.alloc(64, 2));
      } }, async ({ page, backend, urls }) => {
      await openSettings(page);
      await settled(page, backend);
      await page.locator("#settings-tab-library").click();
      await page.getByRole("button", { name: "Scansiona libreria" }).click();
      const row = page.locator("#scan-results .scan-row").filter({ hasText: "Cartella Locale" });
      await row.waitFor();
      await until(async () => (await page.locator("#scan-results h3").textContent()) === "Esito scansione");
      assert.equal(await row.locator(".chip").textContent(), "anime locale da collegare");
      assert.match(await row.locator("small").textContent(), /2 file osservati/);
      assert.equal(await page.locator("#cancel-scan").isHidden(), true);
      const choice = row.getByRole("combobox", { name: "Collega Cartella Locale a una fonte salvata" });
      // Saved sources in their Italian order by label.
      assert.deepEqual(await choice.locator("option").allTextContents(), ["Scegli una fonte", "Dandadan", "Frieren"]);
      await choice.selectOption(urls[0]);
      await row.getByRole("button", { name: "Collega fonte" }).click();
      await until(async () => (await statusOf(page, "settings-status")).text === "Cartella collegata a Frieren.");
      await until(async () => (await row.locator(".chip").textContent()) === "collegata alla fonte");
      await until(async () => (await page.locator("#scan-results h3").textContent()) === "Esito scansione");
      assert.equal(await row.locator("select, button").count(), 0);
      assert.deepEqual(sent(backend, "library_link_local_series")[0].args,
        { sourceUrl: urls[0], relativePath: "Cartella Locale" });
    });
  });

test("scan answers of every shape: none, running with its poll, cancelled empty, and a start without a folder",
  async (t) => {
    await withProgram(t, { holds: (backend) => ({ first: backend.hold("library_scan_status") }) },
      async ({ page, backend, held }) => {
        await openSettings(page);
        await held.first.reached;
        held.first.release(null);
        await until(() => sent(backend, "library_scan_status").length === 1);
        assert.equal(await page.locator("#scan-results").isHidden(), true);

        const running = { running: true, cancelRequested: false, directoriesRead: 1, seriesFound: 0, result: null,
          message: "" };
        const polls = [backend.hold("library_scan_status"), backend.hold("library_scan_status")];
        await page.locator("#settings-tab-library").click();
        await page.getByRole("button", { name: "Annulla modifiche" }).click();
        await polls[0].reached;
        polls[0].release(running);
        await until(async () => (await page.locator("#scan-results h3").textContent()) === "Scansione libreria in corso");
        assert.equal(await page.locator("#scan-results p").first().textContent(), "Scansione in corso.");
        assert.equal(await page.locator("#cancel-scan").isVisible(), true);
        // The poll asks again while the scan runs.
        await polls[1].reached;
        polls[1].release({ running: false, cancelRequested: true, directoriesRead: 1, seriesFound: 0,
          result: { root: "/x", phase: "cancelled", directories_read: 1, series: [], message: "" },
          message: "Scansione annullata." });
        await until(async () => (await page.locator("#scan-results h3").textContent()) === "Esito scansione");
        assert.equal(await page.locator("#scan-results").textContent(), "Esito scansioneScansione annullata."
          + "Nessuna serie conclusiva: la scansione non è completa.");
        assert.equal(await page.locator("#cancel-scan").isHidden(), true);
      });

    await withProgram(t, { library: false }, async ({ page, backend }) => {
      await openSettings(page);
      await settled(page, backend);
      await page.locator("#settings-tab-library").click();
      // Without a folder the program's scan ends at once with its failure, shown as the scan's outcome.
      await page.getByRole("button", { name: "Scansiona libreria" }).click();
      await until(async () => (await page.locator("#scan-results").textContent()) === "Esito scansione"
        + "Scansione non riuscita. Consulta la diagnostica locale.");
      assert.equal(await page.locator("#scan-library").isEnabled(), true);
      // A start the program refuses outright points the user to the folder.
      backend.hold("library_scan_start").fail("Stato scansione non disponibile");
      await page.getByRole("button", { name: "Scansiona libreria" }).click();
      await until(async () => (await statusOf(page, "settings-status")).error);
      assert.equal((await statusOf(page, "settings-status")).text,
        "Scansione non disponibile. Scegli una cartella e consulta l’assistenza.");
      assert.equal(await page.locator("#scan-library").isEnabled(), true);
    });
  });

test("the folder picker fills the field only when a folder was chosen", async (t) => {
  await withProgram(t, {}, async ({ page, backend, program }) => {
    await openSettings(page);
    await settled(page, backend);
    await page.locator("#settings-tab-library").click();
    const cases = [
      { answer: "/media/serie", field: "/media/serie", status: "Cartella selezionata: salva preferenze per usarla.",
        error: false },
      { answer: null, field: "/media/serie", status: "Cartella selezionata: salva preferenze per usarla.",
        error: false },
      { fail: "", field: "/media/serie", status: "Selezione cartella non disponibile.", error: true },
    ];
    for (const one of cases) {
      const pick = backend.hold("library_choose_directory");
      await page.getByRole("button", { name: "Scegli cartella…" }).click();
      await pick.reached;
      assert.equal(await page.locator("#choose-library-path").isDisabled(), true);
      if ("fail" in one) pick.fail(one.fail);
      else pick.release(one.answer);
      await until(async () => !(await page.locator("#choose-library-path").isDisabled()));
      assert.equal(await page.locator("#library-path").inputValue(), one.field);
      assert.deepEqual([(await statusOf(page, "settings-status")).text, (await statusOf(page, "settings-status")).error],
        [one.status, one.error]);
    }
    // Nothing was stored by choosing.
    assert.equal((await program.invoke("library_settings")).saved_library_path, program.libraryDir);
  });
});

test("tabs follow the arrows around, Home and End, and other views open a category by its key", async (t) => {
  await withProgram(t, {}, async ({ page, backend }) => {
    await openSettings(page);
    await settled(page, backend);
    const selected = () => page.evaluate(() => ({
      tab: document.querySelector("#settings-form [role=tab][aria-selected=true]").id,
      focus: document.activeElement.id,
      panels: [...document.querySelectorAll("#settings-form [role=tabpanel]")].filter((p) => !p.hidden).map((p) => p.id),
      tabindex: [...document.querySelectorAll("#settings-form [role=tab]")].map((tab) => tab.tabIndex),
    }));
    assert.equal(await page.getByRole("tablist", { name: "Categorie impostazioni" }).count(), 1);
    await page.locator("#settings-tab-appearance").focus();
    const moves = [
      ["ArrowLeft", "system"], ["ArrowRight", "appearance"], ["ArrowRight", "library"], ["End", "system"],
      ["Home", "appearance"],
    ];
    for (const [key, expected] of moves) {
      await page.keyboard.press(key);
      const now = await selected();
      assert.deepEqual([now.tab, now.focus, now.panels], [`settings-tab-${expected}`, `settings-tab-${expected}`,
        [`settings-panel-${expected}`]], key);
      assert.equal(now.tabindex.filter((n) => n === 0).length, 1);
    }
    await page.evaluate(() => window.__kelDoShowSettingsCategory("viewing"));
    assert.equal((await selected()).tab, "settings-tab-viewing");
    await page.evaluate(() => window.__kelDoShowSettingsCategory("nothing"));
    assert.equal((await selected()).tab, "settings-tab-viewing");
    assert.equal(await page.locator("#settings-panel-viewing h3").textContent(), "Visione e privacy");

    // In a narrow window the tabs stay one row that scrolls sideways, and the focused one is scrolled into view.
    await page.setViewportSize({ width: 560, height: 800 });
    await page.locator("#settings-tab-appearance").focus();
    await page.keyboard.press("End");
    const row = await page.evaluate(() => {
      const list = document.querySelector("#settings-form [role=tablist]");
      const tabs = [...list.querySelectorAll("[role=tab]")].map((tab) => tab.getBoundingClientRect());
      const box = list.getBoundingClientRect();
      const last = tabs.at(-1);
      return { tops: new Set(tabs.map((r) => Math.round(r.top))).size, scrolls: list.scrollWidth > list.clientWidth,
        lastShown: last.left >= box.left - 1 && last.right <= box.right + 1 };
    });
    assert.deepEqual(row, { tops: 1, scrolls: true, lastShown: true });
  });
});

test("the detail's notice of a missing library folder opens the library tab with the folder choice focused",
  async (t) => {
    await withProgram(t, { library: false, series: [["alfa", "Alfa", numbers(2)]] }, async ({ page, backend }) => {
      await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: "Alfa" }) })
        .locator(".record-open").click();
      await page.locator("#detail-root-notice:not([hidden])").waitFor();
      // The settings were last left on another tab.
      await page.evaluate(() => window.__kelDoShowSettingsCategory("download"));
      await page.getByRole("button", { name: "Apri impostazioni" }).click();
      await page.locator("#settings-view:not([hidden])").waitFor();
      await until(() => page.evaluate(() => document.activeElement?.id === "choose-library-path"));
      assert.equal(await page.locator("#settings-tab-library").getAttribute("aria-selected"), "true");
      assert.equal(await page.locator("#settings-panel-library").isVisible(), true);
      await until(() => sent(backend, "library_settings").length === 1);
    });
  });

async function fixtureView(page) {
  await page.locator("#settings-tab-system").click();
  return {
    status: () => statusOf(page, "fixture-sync-status"),
    card: (name) => page.locator("#fixture-sync-results .fixture-provider").filter({ hasText: `${name} · fixture` }),
    results: () => page.locator("#fixture-sync-results").textContent(),
  };
}

const fixtureCalls = (backend) => backend.calls.filter((call) => call.name.startsWith("account_sync_fixture_"));

test("the account fixture runs only on the user's clicks: a preview, one confirmation, a stale preview, a cancel",
  async (t) => {
    await withProgram(t, {}, async ({ page, program, backend }) => {
      await openSettings(page);
      await settled(page, backend);
      const fixture = await fixtureView(page);
      assert.equal(await fixture.results(),
        "Richiedi manualmente una preview: non viene avviata durante apertura, refresh o player.");
      assert.equal(fixtureCalls(backend).length, 0);

      await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
      await until(async () => (await fixture.status()).text === "Anteprima fixture aggiornata.");
      assert.equal((await fixture.status()).ok, true);
      assert.deepEqual(fixtureCalls(backend).map((call) => call.args), [{ request: { scenario: "partial_failure" } }]);
      const mal = fixture.card("MyAnimeList");
      const anilist = fixture.card("AniList");
      const lines = (card) => card.locator("p").allTextContents();
      assert.deepEqual(await lines(anilist), [
        "Serie associata: Linea del porto · fixture · ID esplicito: anilist:fixture-1234",
        "Locale: 3 · Remoto: non letto",
        "Mapping esplicito 1:1 verificato · locale 1, 2, 3 ↔ remoto 1, 2, 3",
        "Stato: Lettura non disponibile · Lettura fixture AniList non disponibile: l'esito MyAnimeList resta utilizzabile.",
      ]);
      assert.equal(await anilist.locator("p.status.error").count(), 1);
      assert.equal(await anilist.getByRole("button").count(), 0);
      assert.match((await lines(mal)).join("\n"), /^Stato: Proposta pronta · Proposta fixture pronta/m);
      assert.match((await lines(mal)).join("\n"), /^Piano: Invia prefisso \d+ → \d+ · motivo: /m);

      await mal.getByRole("button", { name: "Conferma questa proposta" }).click();
      await until(async () => (await fixture.status()).text
        === "Conferma fixture MyAnimeList completata. Nessun account reale è stato contattato.");
      assert.equal((await fixture.status()).ok, true);
      assert.match((await lines(mal)).join("\n"), /^Stato: Confermato · Conferma fixture MyAnimeList completata/m);
      assert.equal(await mal.getByRole("button").count(), 0);
      const confirmed = fixtureCalls(backend)[1];
      assert.equal(confirmed.name, "account_sync_fixture_confirm");
      assert.deepEqual(Object.keys(confirmed.args.request).sort(), ["revision", "token"]);

      // Read again, the confirmed fixture has nothing left to propose.
      await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
      await until(async () => (await lines(mal)).some((line) => line.startsWith("Stato: Allineato")));
      assert.equal(await mal.getByRole("button").count(), 0);

      // Another scenario makes the preview on screen stale: nothing on it can be confirmed any more.
      await page.locator("#fixture-sync-scenario").selectOption("ambiguous_timeout");
      assert.deepEqual(await fixture.status(), { text: "Scenario modificato: richiedi una nuova preview.", error: false,
        ok: false });
      assert.match(await fixture.results(), /Lo scenario selezionato è cambiato: la preview precedente non può essere/);

      await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
      await until(async () => (await mal.getByRole("button", { name: "Conferma questa proposta" }).count()) === 1);
      assert.doesNotMatch(await fixture.results(), /Lo scenario selezionato è cambiato/);
      await mal.getByRole("button", { name: "Conferma questa proposta" }).click();
      await until(async () => (await lines(mal)).some((line) => line.startsWith("Stato: Rilettura obbligatoria")));
      assert.equal(await mal.locator("p.status.warn").count(), 1);
      assert.equal((await fixture.status()).text,
        "Esito fixture ambiguo/timeout. Rileggi la preview prima di qualsiasi nuovo tentativo.");

      // Back on the first scenario, a preview made elsewhere replaces the one on screen: the program refuses the
      // page's token and says why.
      await page.locator("#fixture-sync-scenario").selectOption("partial_failure");
      await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
      await until(async () => (await mal.getByRole("button", { name: "Annulla senza effetti" }).count()) === 1);
      await program.invoke("account_sync_fixture_preview", { request: { scenario: "partial_failure" } });
      await mal.getByRole("button", { name: "Annulla senza effetti" }).click();
      await until(async () => (await fixture.status()).error);
      assert.match((await fixture.status()).text, /^La proposta fixture non corrisponde alla preview visualizzata/);

      await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
      await until(async () => (await mal.getByRole("button", { name: "Annulla senza effetti" }).count()) === 1);
      await mal.getByRole("button", { name: "Annulla senza effetti" }).click();
      await until(async () => (await fixture.status()).text
        === "Proposta fixture annullata: cache, registro manuale e dati remoti restano invariati.");
      assert.match((await lines(mal)).join("\n"), /^Stato: Annullato · /m);
      assert.equal(await mal.getByRole("button").count(), 0);
    });
  });

test("a preview still on its way when the scenario changes is dropped when it arrives", async (t) => {
  await withProgram(t, {}, async ({ page, backend, log }) => {
    await openSettings(page);
    await settled(page, backend);
    const fixture = await fixtureView(page);
    const late = backend.hold("account_sync_fixture_preview", { early: true });
    await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
    await late.reached;
    assert.equal((await fixture.status()).text, "Leggo gli esiti fixture…");
    assert.equal(await page.locator("#fixture-sync-preview").isDisabled(), true);
    await page.locator("#fixture-sync-scenario").selectOption("ambiguous_timeout");
    assert.equal(await page.locator("#fixture-sync-preview").isEnabled(), true);
    late.pass();
    // The program's answer leaves for the page; a turn of the page's own loop after it, it has been handled.
    await until(() => log.transport.some((entry) => entry.reply === "account_sync_fixture_preview"));
    await new Promise((resolve) => setImmediate(resolve));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal((await fixture.status()).text, "Scenario modificato: richiedi una nuova preview.");
    assert.equal(await page.locator("#fixture-sync-results .fixture-provider").count(), 0);
    assert.equal(await page.evaluate(() => state.fixtureSync.preview), null);
  });
});

test("axe finds nothing in any settings tab in either theme, with a scan report and a fixture preview shown",
  async (t) => {
    for (const theme of ["dark", "light"]) {
      const storage = theme === "light" ? () => localStorage.setItem("kel-do.ui-theme", "light") : null;
      const prepare = (program) => {
        const folder = path.join(program.libraryDir, "Locale");
        mkdirSync(folder, { recursive: true });
        writeFileSync(path.join(folder, "Episodio 01.mp4"), Buffer.alloc(64, 1));
      };
      await withProgram(t, { series: [["alfa", "Alfa", numbers(1)]], prepare, storage }, async ({ page, backend }) => {
        await openSettings(page);
        await settled(page, backend);
        await page.locator("#settings-tab-library").click();
        await page.getByRole("button", { name: "Scansiona libreria" }).click();
        await page.locator("#scan-results .scan-row select").waitFor();
        await page.locator("#settings-tab-system").click();
        await page.getByRole("button", { name: "Richiedi anteprima fixture" }).click();
        await page.locator("#fixture-sync-results .fixture-provider").first().waitFor();
        await page.evaluate(axeSource);
        for (const key of ["appearance", "library", "viewing", "download", "system"]) {
          await page.locator(`#settings-tab-${key}`).click();
          const found = await page.evaluate(async () => {
            const result = await window.axe.run(document.getElementById("settings-view"),
              { resultTypes: ["violations"] });
            return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
          });
          assert.deepEqual(found, [], `${theme} ${key}`);
        }
      });
    }
  });
