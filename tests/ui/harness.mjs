// The bench every browser test stands on: its own page_host serving the embedded front end, Debian's chromium
// from PATH in Italian with the Rome time zone, and, on failure, a screenshot, the console and the transport log
// in build/test-artifacts/ui/.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "..", "..");
const buildDir = process.env.KELDO_BUILD_DIR || path.join(repo, "build");
const artifacts = path.join(buildDir, "test-artifacts", "ui");

export function pageHostPath() {
  return process.env.KELDO_PAGE_HOST || path.join(buildDir, "tests", "support", "page_host");
}

function chromiumPath() {
  if (process.env.KELDO_CHROMIUM) return process.env.KELDO_CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

// `args` and `env` reach the host; with ["--dispatch"] it runs the program's commands (see program.mjs).
export async function startHost({ args = [], env = null } = {}) {
  const child = spawn(pageHostPath(), args, { stdio: ["pipe", "pipe", "inherit"],
    env: env ? { ...process.env, ...env } : process.env });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`page_host ended with ${code}`)));
    lines.once("line", resolve);
  });
  const [, port, token] = first.split(" ");
  return {
    origin: `http://127.0.0.1:${port}`,
    token,
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    },
  };
}

export async function startBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: ["--no-sandbox", "--disable-gpu"] });
}

// One page with the test's clock, its log and, when `backend` is given, the shell's shim in front of the page's
// scripts: only core.invoke, event.listen and window.getCurrentWindow, as the shell injects it.
export async function openPage(browser, host, { backend = null, label = "main", storage = null, viewport,
  reducedMotion = "no-preference", colorScheme = "dark", hash = "" } = {}) {
  const context = await browser.newContext({
    locale: "it-IT", timezoneId: "Europe/Rome", viewport: viewport ?? { width: 1280, height: 800 }, reducedMotion,
    colorScheme,
  });
  const page = await context.newPage();
  const log = { console: [], transport: [], violations: [] };
  page.on("console", (message) => log.console.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => log.console.push(`pageerror: ${error.message}`));
  await page.exposeBinding("__keldoTestViolation", (_source, text) => log.violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__keldoTestViolation(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.clock.install({ time: new Date("2026-03-14T10:00:00+01:00") });
  if (storage !== null) {
    await page.addInitScript(storage);
  }
  if (backend) {
    await page.exposeBinding("__keldoTestInvoke", async (_source, name, args) => {
      log.transport.push({ name, args, label });
      // The shell's grants first, as the program applies them before any handler runs.
      const access = await fetch(`${host.origin}/__host/access?token=${host.token}&label=${encodeURIComponent(label)}`
        + `&command=${encodeURIComponent(name)}`);
      if (access.status !== 204) {
        const error = await access.text();
        log.transport.push({ reply: name, refused: error });
        return { ok: false, error };
      }
      try {
        const value = await backend.invoke(name, args ?? {}, label);
        log.transport.push({ reply: name, value });
        return { ok: true, value: value === undefined ? null : value };
      } catch (error) {
        log.transport.push({ reply: name, error: String(error) });
        return { ok: false, error: String(error) };
      }
    });
    await page.addInitScript((windowLabel) => {
      window.__KELDO__ = {
        core: {
          invoke: (name, args) => window.__keldoTestInvoke(name, args).then((answer) => (answer.ok ? answer.value
            : Promise.reject(answer.error))),
        },
        // Listeners are kept so that `emitEvent` can play the program's events to the page.
        event: {
          listen: (name, handler) => {
            const all = (window.__keldoTestListeners ??= {});
            (all[name] ??= []).push(handler);
            return Promise.resolve(() => {});
          },
        },
        window: { getCurrentWindow: () => ({ label: windowLabel }) },
      };
    }, label);
  }
  await page.goto(`${host.origin}/index.html${hash}`);
  return { page, context, log };
}

// Delivers a program event to the page's listeners as the shell does: { event, id, payload }.
export async function emitEvent(page, event, payload) {
  await page.evaluate(([name, value]) => {
    for (const handler of (window.__keldoTestListeners ?? {})[name] ?? []) handler({ event: name, id: 0, payload: value });
  }, [event, payload]);
}

export async function pageReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.pageReady === "true");
}

// Keeps what a failed test saw.
export async function keepArtifacts(t, opened) {
  if (!opened) return;
  const name = t.name.replace(/[^A-Za-z0-9]+/g, "-").slice(0, 80);
  mkdirSync(artifacts, { recursive: true });
  try {
    await opened.page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  } catch {
    // A crashed page has no picture to keep.
  }
  writeFileSync(path.join(artifacts, `${name}.console.txt`), opened.log.console.join("\n"));
  writeFileSync(path.join(artifacts, `${name}.transport.json`), JSON.stringify(opened.log.transport, null, 2));
}

// A scripted program for the page: each command answers from `handlers`, and a command can be held until the
// test releases it with a value or a failure text.
export function scriptedBackend(handlers = {}) {
  const holds = new Map();
  const calls = [];
  return {
    calls,
    hold(name) {
      const queue = holds.get(name) ?? [];
      const gate = {};
      gate.reached = new Promise((resolve) => (gate.arrive = resolve));
      gate.answer = new Promise((resolve, reject) => {
        gate.release = resolve;
        gate.fail = reject;
      });
      queue.push(gate);
      holds.set(name, queue);
      return gate;
    },
    async invoke(name, args, label) {
      calls.push({ name, args, label });
      const queue = holds.get(name);
      if (queue && queue.length) {
        const gate = queue.shift();
        gate.arrive();
        return gate.answer;
      }
      if (!Object.prototype.hasOwnProperty.call(handlers, name)) throw `comando sconosciuto: ${name}`;
      const handler = handlers[name];
      return typeof handler === "function" ? handler(args, label) : handler;
    },
  };
}

export function item(url, title, extra = {}) {
  return {
    url, title, status: "in corso", language: "sub ita", language_evidence: "observed", episode_count: 12,
    viewing_summary: null, last_updated: "2026-03-01T10:00:00Z",
    acquisition: { phase: "ready", message: "ok", checked_at: null, poster_mime: null, references: [] },
    poster_data_url: null, title_variants_pending: false, ...extra,
  };
}

export function snapshot(items, watchlist = null) {
  return { items, watchlist, manual_watch_missing_sources: [], storage_state: "ready" };
}

// The set-up every test file shares: its own host and browser for the file, and `withPage` for one test's page,
// which keeps the artifacts when the body fails.
export function useBench({ before, after }) {
  const bench = {};
  before(async () => {
    bench.host = await startHost();
    bench.browser = await startBrowser();
  });
  after(async () => {
    await bench.browser?.close();
    await bench.host?.stop();
  });
  bench.withPage = async (t, options, body) => {
    const opened = await openPage(bench.browser, bench.host, options);
    try {
      await body(opened);
    } catch (error) {
      await keepArtifacts(t, opened);
      throw error;
    } finally {
      await opened.context.close();
    }
  };
  return bench;
}
