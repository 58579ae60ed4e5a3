// Opening the detail of a 2,000-episode series beside a 50-episode one, in the real page against the real program
// (page_host --dispatch over a data root of its own, fake_sites playing the catalogue). One run each, timed in the
// page from the open to the detail laid out, with the render alone beside it; the closing note gives the ratios.
// Run: node bench/ui/detail_open.mjs (after building page_host, fake_sites and kel-do, and npm ci in tests/ui).
import { openPage, pageReady, startBrowser } from "../../tests/ui/harness.mjs";
import { numbers, programBackend, startProgram } from "../../tests/ui/program.mjs";

const program = await startProgram();
const browser = await startBrowser();
try {
  const long = program.series("lunga", "Serie lunga", numbers(2000));
  const short = program.series("breve", "Serie breve", numbers(50));
  await program.invoke("library_add", { rawUrls: `${long}\n${short}` });
  const { page } = await openPage(browser, program.host, { backend: programBackend(program) });
  await pageReady(page);
  const timeOpen = (url) => page.evaluate(async (address) => {
    show("library");
    const start = performance.now();
    await window.__kelDoOpenDetail(address);
    void document.getElementById("detail-view").offsetHeight;
    const opened = performance.now() - start;
    const again = performance.now();
    renderDetail();
    void document.getElementById("detail-view").offsetHeight;
    return { opened, render: performance.now() - again, cards: document.querySelectorAll("#episodes .episode-card").length };
  }, url);
  const shortRun = await timeOpen(short);
  const longRun = await timeOpen(long);
  console.log(`50 episodes: opened in ${shortRun.opened.toFixed(1)} ms, render alone ${shortRun.render.toFixed(1)} ms, ${shortRun.cards} cards`);
  console.log(`2000 episodes: opened in ${longRun.opened.toFixed(1)} ms, render alone ${longRun.render.toFixed(1)} ms, ${longRun.cards} cards`);
  console.log(`ratio 2000/50: open ${(longRun.opened / shortRun.opened).toFixed(2)}, render ${(longRun.render / shortRun.render).toFixed(2)}`);
} finally {
  await browser.close();
  await program.stop();
}
