// First render of a 1,000-source library snapshot in the real page (served by page_host, answered by a scripted
// program) beside a bare page that writes the same cards with one innerHTML. One run each; the closing note
// gives the ratio. Run: node bench/ui/first_render.mjs (after building page_host and npm ci in tests/ui).
import { item, openPage, pageReady, scriptedBackend, snapshot, startBrowser, startHost }
  from "../../tests/ui/harness.mjs";

const SOURCES = 1000;
const items = Array.from({ length: SOURCES }, (_, i) => item(`https://catalogo.test/anime/serie-${i}`,
  `Serie numero ${i}`, { language: i % 3 ? "sub ita" : "ita", status: i % 2 ? "in corso" : "finito",
    viewing_summary: { status: "available", watched: i % 12, listed: 12, first_key: String((i % 12) + 1),
      first_state: "not_watched" } }));
const watchlist = { entries: items.filter((_, i) => i % 10 === 0).map((it) => ({ source_url: it.url, state: "watching",
  updated_at: "x", source_missing: false })), total: 100, counts: { watching: 100 }, watched_episodes: 0,
listed_episodes: 0 };

const host = await startHost();
const browser = await startBrowser();
try {
  const backend = scriptedBackend({ startup_info: { version: "0.6.41" }, startup_ready: null,
    library_snapshot: snapshot([]) });
  const { page, context } = await openPage(browser, host, { backend });
  await pageReady(page);
  backend.calls.length = 0;
  const held = backend.hold("library_snapshot");
  await page.evaluate(() => {
    window.__read = load();
  });
  await held.reached;
  // Timed inside the page: from the answer's arrival to the cards laid out.
  const timed = await page.evaluate(async (answer) => {
    const start = performance.now();
    state.libraryRequest += 1;
    const request = state.libraryRequest;
    state.snapshotSettled = false;
    // The same path the real answer takes once it is in the page.
    state.personal = answer.items;
    state.watchlist = answer.watchlist;
    state.library = answer.items;
    state.snapshotSettled = true;
    library();
    const built = performance.now() - start;
    void document.getElementById("library-list").offsetHeight;
    const elapsed = performance.now() - start;
    return { built, elapsed, request };
  }, snapshot(items, watchlist));
  const pageMs = timed.elapsed;
  held.release(snapshot([]));
  const cards = await page.locator("#library-list .record").count();
  await context.close();

  const bare = await browser.newPage();
  await bare.goto(`${host.origin}/artwork/SOURCE.md`);
  const bareMs = await bare.evaluate((list) => {
    const esc = (v) => String(v ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;",
      '"': "&quot;", "'": "&#39;" })[c]);
    document.documentElement.innerHTML = "<head></head><body><div id=list></div></body>";
    const start = performance.now();
    document.getElementById("list").innerHTML = list.map((it, i) => `<article class="record" data-source-url="${esc(it.url)}"><button type="button" class="record-open" aria-label="Apri scheda: ${esc(it.title)}"><span class="cover">—</span><span class="record-title" id="library-title-${i}">${esc(it.title)}</span><span class="record-facts"><span class="record-sub">Serie: ${esc(it.status)} · ${it.episode_count} episodi</span><span class="language-badge">Lingua: ${esc(it.language)}</span><span class="card-tracking"><span class="card-next">Non visto · episodio ${esc(it.viewing_summary.first_key)}</span><span class="card-count">✓ Visti · ${it.viewing_summary.watched} di 12</span><span class="card-progress progress" role="progressbar"></span><span class="card-files">File sul dispositivo · da verificare</span></span></span></button><p class="record-refresh-status" role="status"></p><div class="record-actions"><button type="button">Aggiorna</button><button type="button">Apri episodi</button></div><details class="record-menu"><summary>⋯</summary><div><button type="button">Aggiorna fonte</button><button type="button">Personalizza scheda</button><button type="button">Verifica i file</button><button type="button">Rimuovi fonte…</button></div></details></article>`).join("");
    void document.getElementById("list").offsetHeight;
    return performance.now() - start;
  }, items);
  console.log(`page: ${cards} cards in ${pageMs.toFixed(1)} ms (${timed.built.toFixed(1)} ms building the cards, the rest style and layout)`);
  console.log(`bare: ${SOURCES} cards in ${bareMs.toFixed(1)} ms (one innerHTML, no sheet)`);
  console.log(`ratio page/bare: ${(pageMs / bareMs).toFixed(2)}`);
} finally {
  await browser.close();
  await host.stop();
}
