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
// `control` reaches the host's own paths: control("hold", {command}) and so on, with an optional JSON body; it
// answers the parsed JSON, or null.
export async function startHost({ args = [], env = null } = {}) {
  const child = spawn(pageHostPath(), args, { stdio: ["pipe", "pipe", "inherit"],
    env: env ? { ...process.env, ...env } : process.env });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`page_host ended with ${code}`)));
    lines.once("line", resolve);
  });
  child.removeAllListeners("exit");
  const [, port, token] = first.split(" ");
  const origin = `http://127.0.0.1:${port}`;
  const control = async (what, params = {}, body = undefined) => {
    const query = new URLSearchParams({ token, ...params });
    const answer = await fetch(`${origin}/__host/${what}?${query}`, {
      method: ["open", "scripts", "requests", "reached", "log", "access", "ping"].includes(what) ? "GET" : "POST",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (answer.status === 204) return null;
    const text = await answer.text();
    if (!answer.ok) throw new Error(`page_host ${what}: ${answer.status} ${text}`);
    return JSON.parse(text);
  };
  return {
    origin,
    token,
    control,
    // The next call of `command` runs, and its answer waits: `reached()` resolves with the call's arguments once
    // it arrived, `release()` sends the program's own answer, `fail(text)` that failure instead.
    async hold(command) {
      const { hold } = await control("hold", { command });
      return {
        reached: () => control("reached", { hold: String(hold) }),
        release: () => control("release", { hold: String(hold) }),
        fail: (text) => control("release", { hold: String(hold), fail: text }),
      };
    },
    // Every call, answer and window operation the host saw.
    log: () => control("log"),
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve()
        : child.once("exit", resolve)));
    },
  };
}

export async function startBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: ["--no-sandbox", "--disable-gpu"] });
}

// One page with the test's clock, its log and, when `backend` is given, the shell's shim in front of the page's
// scripts: only core.invoke, event.listen and window.getCurrentWindow, as the shell injects it.
// With `program` the calls go to page_host's program instead, through a page token naming the window label, and
// the scripts the program evaluates in that window (its events included) are run in the page as they come.
// `file` is the page to load (the overlay views load player-fullscreen.html). The main page on the program also
// plays the window system for the windows the program makes: it opens their pages as the host asks (`views`, by
// label), closes, fronts and sizes them; `windowHandle` is the handle of the program's window a page belongs to.
export async function openPage(browser, host, { backend = null, program = false, label = "main", storage = null,
  viewport, reducedMotion = "no-preference", colorScheme = "dark", hash = "", file = "index.html",
  windowHandle = null } = {}) {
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
  let views = null;
  if (program) {
    const { page: pageToken } = await host.control("open", { label, ...(windowHandle === null ? {} : { window: String(windowHandle) }) });
    log.pageToken = pageToken;
    // The page's calls reach the program in the order it made them, as the shell hands them on.
    let order = 0;
    await page.exposeBinding("__keldoTestInvoke", async (_source, name, args) => {
      log.transport.push({ name, args, label });
      const answer = await host.control("invoke", { page: pageToken, order: String(order++) },
        { name, args: args ?? null });
      log.transport.push({ reply: name, ...answer });
      return "err" in answer ? { ok: false, error: answer.err } : { ok: true, value: answer.ok };
    });
    await page.addInitScript(installShim, label);
    log.pump = pumpScripts(host, page, pageToken, context);
    if (label === "main") {
      views = new Map();
      log.windows = playWindows(browser, host, page, context, views);
    }
  } else if (backend) {
    // Calls reach the backend in the order the page made them, whatever the grants check takes.
    let inOrder = Promise.resolve();
    await page.exposeBinding("__keldoTestInvoke", async (_source, name, args) => {
      log.transport.push({ name, args, label });
      // The shell's grants first, as the program applies them before any handler runs.
      const turn = inOrder.then(async () => {
        const access = await fetch(`${host.origin}/__host/access?token=${host.token}`
          + `&label=${encodeURIComponent(label)}&command=${encodeURIComponent(name)}`);
        if (access.status !== 204) return { refused: await access.text() };
        return { pending: backend.invoke(name, args ?? {}, label) };
      });
      inOrder = turn.catch(() => {});
      const { refused, pending } = await turn;
      if (refused !== undefined) {
        log.transport.push({ reply: name, refused });
        return { ok: false, error: refused };
      }
      try {
        const value = await pending;
        log.transport.push({ reply: name, value });
        return { ok: true, value: value === undefined ? null : value };
      } catch (error) {
        log.transport.push({ reply: name, error: String(error) });
        return { ok: false, error: String(error) };
      }
    });
    await page.addInitScript(installShim, label);
  }
  await page.goto(`${host.origin}/${file}${hash}`);
  return { page, context, log, hostLog: program ? () => host.log() : null, views,
    view: (role) => views?.get(role)?.page ?? null };
}

// What the program's windows ask of the browser, done in order for each window until the main page closes: a
// window's page opened under its label, closed, brought to the front, sized to where the window was laid.
async function playWindows(browser, host, main, context, views) {
  let closed = false;
  context.once("close", () => (closed = true));
  const turns = new Map();
  const step = (request) => {
    const entry = views.get(request.label);
    const mine = entry && entry.window === request.window;
    switch (request.op) {
      case "open":
        return openPage(browser, host, { program: true, label: request.label, file: request.page,
          windowHandle: request.window, viewport: { width: request.width, height: request.height } })
          .then(async (opened) => {
            if (closed) await opened.context.close();
            else views.set(request.label, { ...opened, window: request.window });
          }, () => {});
      case "close":
        if (!mine) return null;
        views.delete(request.label);
        return entry.context.close();
      case "focus":
        return mine ? entry.page.bringToFront() : null;
      case "place": {
        const target = request.label === "main" ? main : mine ? entry.page : null;
        if (!target || !(request.width > 0 && request.height > 0)) return null;
        return target.setViewportSize({ width: Math.round(request.width), height: Math.round(request.height) });
      }
      default:
        return null;
    }
  };
  let after = 0;
  while (!closed) {
    let answer;
    try {
      answer = await host.control("requests", { after: String(after) });
    } catch {
      break;
    }
    after = answer.next;
    for (const request of answer.requests) {
      const turn = (turns.get(request.label) ?? Promise.resolve()).then(() => (closed ? null : step(request)))
        .catch(() => {});
      turns.set(request.label, turn);
    }
  }
  await Promise.all(turns.values());
  await closeViews(views);
}

async function closeViews(views) {
  if (!views) return;
  const open = [...views.values()];
  views.clear();
  await Promise.all(open.map((opened) => opened.context.close().catch(() => {})));
}

// The shell's shim as its bridge script builds it: invoke, event subscriptions through the program, and the
// hidden dispatcher the program's event scripts call.
function installShim(windowLabel) {
  const listeners = new Map();
  let nextId = 1;
  const invoke = (name, args) => window.__keldoTestInvoke(name, args === undefined ? null : args)
    .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.error)));
  const bridge = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen: (event, callback) => invoke("plugin:event|listen", { event: String(event) }).then(() => {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, callback);
        return () => listeners.get(event).delete(id);
      }),
    }),
    window: Object.freeze({ getCurrentWindow: () => Object.freeze({ label: windowLabel }) }),
  };
  Object.defineProperty(bridge, "__dispatch", {
    value: (event, payload) => {
      for (const callback of [...(listeners.get(event)?.values() ?? [])]) callback({ event, id: 0, payload });
    },
  });
  Object.defineProperty(window, "__KELDO__", { value: Object.freeze(bridge), writable: false, configurable: false });
}

// Runs in the page what the program evaluates in its window, in order, until the page's context closes.
async function pumpScripts(host, page, pageToken, context) {
  let closed = false;
  context.once("close", () => (closed = true));
  let after = 0;
  while (!closed) {
    let answer;
    try {
      answer = await host.control("scripts", { page: pageToken, after: String(after) });
    } catch {
      return;
    }
    after = answer.next;
    for (const script of answer.scripts) {
      if (closed) return;
      await page.evaluate(script).catch(() => {});
    }
  }
}

// Waits, polling, until `check` holds, and gives what it gave; a bounded wait for what the page does next, never a
// measure of time.
export async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Delivers a program event to the page's listeners as the shell does: { event, id, payload }.
export async function emitEvent(page, event, payload) {
  await page.evaluate(([name, value]) => window.__KELDO__.__dispatch(name, value), [event, payload]);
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
  if (opened.hostLog) {
    try {
      writeFileSync(path.join(artifacts, `${name}.host.json`), JSON.stringify(await opened.hostLog(), null, 2));
    } catch {
      // The host is gone with what it saw.
    }
  }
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
      // The shell answers event subscriptions itself.
      if (name.startsWith("plugin:event|")) return null;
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
  bench.withPage = (t, options, body) => withOpenPage(t, bench.browser, bench.host, options, body);
  return bench;
}

// One test's page, closed after `body`; the artifacts stay when the body fails.
export async function withOpenPage(t, browser, host, options, body) {
  const opened = await openPage(browser, host, options);
  try {
    await body(opened);
  } catch (error) {
    await keepArtifacts(t, opened);
    for (const [role, view] of opened.views ?? []) await keepArtifacts({ name: `${role} ${t.name}` }, view);
    throw error;
  } finally {
    await opened.context.close();
    await closeViews(opened.views);
  }
}
