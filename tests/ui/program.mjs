// The real program behind the page: page_host --dispatch runs kel-do-desktop's own command handler over a data
// root in the test's temporary folder, and fake_sites plays the catalogue site and its media host from files the
// test writes (series pages, episode pages, episode files, and a transfer held while a sidecar says so).
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, existsSync, readdirSync }
  from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { pageReady, repo, startBrowser, startHost, withOpenPage } from "./harness.mjs";

const buildDir = process.env.KELDO_BUILD_DIR || path.join(repo, "build");
export const CATALOGUE = "www.animeworld.so";
export const CDN = "cdn.animeworld.so";

// The title is page text: markup in it reaches the program as the characters a user reads.
// `anilist` names the AniList record the page links to, in its player area as the site does.
function seriesPage(rawTitle, status, numbers, slug, anilist = null) {
  const title = rawTitle.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
  const links = numbers.map((n) => `<li class="episode"><a data-episode-num="${n}" href="/play/${slug}/${n}">${n}</a>`
    + "</li>").join("");
  return `<html><head><title>${title} Streaming</title></head><body><div class="widget info">`
    + `<h1 id="anime-title" class="title">${title}</h1><dl class="meta"><dt>Stato:</dt><dd>${status}</dd></dl>`
    + "</div>" + (anilist === null ? "" : `<div class="player"><a href="https://anilist.co/anime/${anilist}">AniList</a></div>`)
    + "<div class=\"widget servers\"><div class=\"server active\" data-name=\"9\">"
    + `<ul class="episodes range active">${links}</ul></div></div></body></html>`;
}

export function numbers(count) {
  return Array.from({ length: count }, (_, i) => String(i + 1));
}

async function startSites(dir) {
  const child = spawn(path.join(buildDir, "tests", "support", "fake_sites"), ["--root", path.join(dir, "site"),
    "--media", path.join(dir, "media"), "--ca-out", path.join(dir, "ca.pem"), "--stop-on-stdin-eof"],
  { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const env = {};
  await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`fake_sites ended with ${code}`)));
    lines.on("line", (line) => {
      const cut = line.indexOf("=");
      if (line.startsWith("KEL_DO_")) env[line.slice(0, cut)] = line.slice(cut + 1);
      if (env.KEL_DO_NET_CONNECT_TO && env.KEL_DO_NET_CA_FILE) resolve();
    });
  });
  return {
    env,
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    },
  };
}

// The system's default application for episode files, private to the test: a handler that notes each path it
// is given in opened.txt. No system handler can answer and no session bus is reached.
function defaultApplication(dir) {
  const xdg = path.join(dir, "xdg");
  for (const sub of ["data/applications", "config", "system"]) mkdirSync(path.join(xdg, sub), { recursive: true });
  if (existsSync("/usr/share/mime/mime.cache")) symlinkSync("/usr/share/mime", path.join(xdg, "system", "mime"));
  const handler = path.join(xdg, "handler.sh");
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(dir, "opened.txt")}'\n`);
  chmodSync(handler, 0o700);
  const types = "video/mp4;application/octet-stream;";
  writeFileSync(path.join(xdg, "data", "applications", "keldo-test-player.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test player\nExec=${handler} %f\nMimeType=${types}\n`);
  writeFileSync(path.join(xdg, "config", "mimeapps.list"), "[Default Applications]\n"
    + "video/mp4=keldo-test-player.desktop\napplication/octet-stream=keldo-test-player.desktop\n");
  return { XDG_DATA_HOME: path.join(xdg, "data"), XDG_DATA_DIRS: path.join(xdg, "system"),
    XDG_CONFIG_HOME: path.join(xdg, "config"), XDG_CONFIG_DIRS: path.join(xdg, "system-config"),
    GIO_MODULE_DIR: path.join(xdg, "modules"), GIO_USE_VFS: "local", DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
}

// A clip made for the test with Debian's ffmpeg: H.264 video, two AAC tracks (the first titled "Giapponese") and
// one subtitle track, in MP4; `fps` frames per second, so a long clip stays small.
export function makeClip(file, { seconds = 4, fps = 10 } = {}) {
  mkdirSync(path.dirname(file), { recursive: true });
  const srt = `${file}.srt`;
  writeFileSync(srt, "1\n00:00:00,000 --> 00:00:01,000\nCiao\n");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=64x48:rate=${fps}`,
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=8000",
    "-i", srt, "-t", String(seconds), "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-c:v", "libx264",
    "-preset", "ultrafast", "-g", String(fps), "-c:a", "aac", "-b:a", "16k", "-c:s", "mov_text",
    "-metadata:s:a:0", "title=Giapponese", "-f", "mp4", file], { stdio: ["ignore", "ignore", "inherit"] });
  rmSync(srt, { force: true });
  return file;
}

// One program: its folder, sites, data root and host. `library` false leaves the library folder unchosen.
// `follow` starts the follower as the desktop's set-up does. `player` wires the real player and the tray as the
// desktop does (libVLC on dummy outputs, a private XDG_RUNTIME_DIR); `playerArgs` are page_host's player options.
export async function startProgram({ library = true, follow = false, player = false, playerArgs = [] } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "keldo-ui-"));
  for (const sub of ["site", "media", "root", "logs"]) mkdirSync(path.join(dir, sub), { recursive: true });
  const sites = await startSites(dir);
  const env = { ...sites.env, KEL_DO_DATA_ROOT: path.join(dir, "root"), KEL_DO_DIAGNOSTICS_DIR: path.join(dir, "logs"),
    ...defaultApplication(dir) };
  const libraryDir = path.join(dir, "library");
  if (library) {
    mkdirSync(libraryDir, { recursive: true });
    execFileSync(path.join(buildDir, "kel-do"), ["settings", "download_path", libraryDir],
      { env: { ...process.env, ...env }, stdio: "ignore" });
  }
  if (player) {
    const runtime = path.join(dir, "runtime");
    mkdirSync(runtime, { mode: 0o700 });
    env.XDG_RUNTIME_DIR = runtime;
  }
  const args = ["--dispatch", ...(follow ? ["--follow"] : []), ...(player ? ["--player", ...playerArgs] : [])];
  const host = await startHost({ args, env });
  const program = {
    dir, env, host, libraryDir,
    // A series on the site: its page, one page per episode leading to its file on the media host.
    series(slug, title, episodeNumbers, { status = "In corso", size = 4096, anilist = null } = {}) {
      const base = path.join(dir, "site", CATALOGUE, "play", slug);
      mkdirSync(base, { recursive: true });
      writeFileSync(path.join(base, "index.html"), seriesPage(title, status, episodeNumbers, slug, anilist));
      const downloads = path.join(dir, "site", CATALOGUE, "dl", slug);
      mkdirSync(downloads, { recursive: true });
      mkdirSync(path.join(dir, "media", CDN, slug), { recursive: true });
      for (const n of episodeNumbers) {
        writeFileSync(path.join(base, n), `<html><body><a id="customDownloadButton" href="/dl/${slug}/${n}">x</a>`
          + "</body></html>");
        writeFileSync(path.join(downloads, n), `<html><body><a href="https://${CDN}/${slug}/${n}.mp4">Scarica</a>`
          + "</body></html>");
        writeFileSync(path.join(dir, "media", CDN, slug, `${n}.mp4`), Buffer.alloc(size, n.length));
      }
      return `https://${CATALOGUE}/play/${slug}`;
    },
    // An episode file in the library folder under the name the planner gives it (a series "In corso", "sub ita").
    clip(title, n, options = {}) {
      return makeClip(path.join(libraryDir, "in_corso", "sub_ita", title, `Episodio ${String(n).padStart(2, "0")}.mp4`),
        options);
    },
    // Holds the transfer of one episode after `after` bytes until `release`.
    hold(slug, n, after = 1024) {
      const file = path.join(dir, "media", CDN, slug, `${n}.mp4.faults`);
      writeFileSync(file, `stall-body ${after}\n`);
      return () => rmSync(file, { force: true });
    },
    // The program's answer to one command, as the page would receive it (a failure text throws).
    async invoke(name, args = {}, label = "main") {
      const answer = await fetch(`${host.origin}/__host/invoke?token=${host.token}`, {
        method: "POST", body: JSON.stringify({ name, args, label }) });
      const body = await answer.json();
      if (Object.prototype.hasOwnProperty.call(body, "err")) throw body.err;
      return body.ok;
    },
    // Episode files published into the library folder, by their path relative to it.
    published() {
      const out = [];
      const walk = (folder) => {
        if (!existsSync(folder)) return;
        for (const entry of readdirSync(folder, { withFileTypes: true })) {
          const full = path.join(folder, entry.name);
          if (entry.isDirectory()) walk(full);
          else if (!entry.name.startsWith(".kel-do-")) out.push(path.relative(libraryDir, full));
        }
      };
      walk(libraryDir);
      return out.sort();
    },
    // kel-do itself over the program's data root and sites; its standard output.
    kelDo(args) {
      return execFileSync(path.join(buildDir, "kel-do"), args, { env: { ...process.env, ...env }, encoding: "utf8" });
    },
    // The paths the default application was given, in order.
    opened() {
      const file = path.join(dir, "opened.txt");
      return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
    },
    // Another process holding the database in an exclusive transaction until `release()`; `held` resolves once
    // the lock is taken. The program may be writing at that moment: the lock waits for it, and a lock that could
    // not be taken ends the process and rejects `held` rather than letting the test go on unlocked.
    lockDatabase() {
      const child = spawn("sqlite3", [path.join(dir, "root", "data", "kel-do.sqlite3")], { stdio: ["pipe", "pipe", "inherit"] });
      child.stdin.on("error", () => {});
      child.stdin.write(".bail on\n.timeout 10000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
      const held = new Promise((resolve, reject) => {
        child.stdout.on("data", (chunk) => {
          if (String(chunk).includes("held")) resolve();
        });
        child.once("exit", (code) => reject(new Error(`sqlite3 could not lock the database (${code})`)));
      });
      return {
        held,
        release() {
          child.stdin.end("ROLLBACK;\n.quit\n");
          return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
        },
      };
    },
    sqlite(query) {
      // The program may hold a write lock a moment; wait for it as the program itself would.
      return execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(dir, "root", "data", "kel-do.sqlite3"), query],
        { encoding: "utf8" });
    },
    async stop() {
      await host.stop();
      await sites.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return program;
}

// The page's backend: every command goes to the program, except those a test holds. A hold answers its call
// when the test says: `pass()` forwards it then, `release(value)` and `fail(text)` answer without the program;
// with `early` the call reaches the program at once and only its answer waits for `pass()`.
export function programBackend(program) {
  const holds = new Map();
  const calls = [];
  return {
    calls,
    hold(name, { early = false } = {}) {
      const queue = holds.get(name) ?? [];
      const gate = { early };
      gate.reached = new Promise((resolve) => (gate.arrive = resolve));
      gate.answer = new Promise((resolve) => (gate.settle = resolve));
      gate.pass = () => gate.settle({ kind: "pass" });
      gate.release = (value) => gate.settle({ kind: "value", value });
      gate.fail = (text) => gate.settle({ kind: "fail", text });
      queue.push(gate);
      holds.set(name, queue);
      return gate;
    },
    async invoke(name, args) {
      calls.push({ name, args });
      const queue = holds.get(name);
      if (!queue || !queue.length) return program.invoke(name, args);
      const gate = queue.shift();
      const early = gate.early ? program.invoke(name, args).then((value) => ({ value }), (error) => ({ error })) : null;
      gate.arrive();
      const told = await gate.answer;
      if (told.kind === "value") return told.value;
      if (told.kind === "fail") throw told.text;
      if (!early) return program.invoke(name, args);
      const got = await early;
      if (Object.prototype.hasOwnProperty.call(got, "error")) throw got.error;
      return got.value;
    },
  };
}

// One program with the given series added and one page on it, through the program's own backend, for one test;
// the artifacts stay when the body fails. `beforeOpen` and `holds` get the backend before the page starts, for
// holds on what the page asks first (what `holds` returns reaches the body as `held`).
export async function withLibraryProgram(browser, t, { library = true, series = [], prepare = null, storage = null,
  beforeOpen = null, holds = null } = {}, body) {
  const program = await startProgram({ library });
  try {
    const urls = [];
    for (const [slug, title, list, options] of series) urls.push(program.series(slug, title, list, options));
    if (urls.length) await program.invoke("library_add", { rawUrls: urls.join("\n") });
    if (prepare) await prepare(program, urls);
    const backend = programBackend(program);
    if (beforeOpen) beforeOpen(backend);
    const held = holds ? holds(backend) : {};
    await withOpenPage(t, browser, program.host, { backend, storage }, async (opened) => {
      await pageReady(opened.page);
      await body({ ...opened, program, backend, urls, held });
    });
  } finally {
    await program.stop();
  }
}

// One program with the player, its series stored and its clips made, and one page on it for one test; the
// artifacts stay when the body fails. `prepare` runs on the program before anything is stored.
// `page` holds the page's own options (viewport, colorScheme, storage).
export async function withPlayerProgram(browser, t, { series = [], clips = [], playerArgs = [], prepare = null,
  page = {} } = {}, body) {
  const program = await startProgram({ player: true, playerArgs });
  try {
    if (prepare) prepare(program);
    const urls = [];
    for (const [slug, title, list, options] of series) urls.push(program.series(slug, title, list, options));
    if (urls.length) await program.invoke("library_add", { rawUrls: urls.join("\n") });
    for (const [title, n, options] of clips) program.clip(title, n, options);
    await withOpenPage(t, browser, program.host, { ...page, program: true }, async (opened) => {
      await pageReady(opened.page);
      await body({ ...opened, program, urls });
    });
  } finally {
    await program.stop();
  }
}

// From the library, the series' detail, its first episode in the player, and playing: the way a user starts one.
export async function playFirstEpisode(page, title, until) {
  await page.locator(".record").filter({ has: page.locator(".record-title", { hasText: title }) })
    .locator(".record-open").click();
  await page.locator("#detail-view:not([hidden])").waitFor();
  await page.locator("#episodes .episode-card").first().locator(".episode-play").click();
  await until(async () => (await page.locator("#pl-s-title").textContent()) === "Pronto");
  await page.locator("#pl-central-play").click();
  await until(async () => (await page.locator("#pl-play").getAttribute("aria-label")) === "Pausa");
}

// One browser for a test file's program tests, as `useBench` gives the scripted ones theirs: `withLibrary` and
// `withPlayer` are `withLibraryProgram` and `withPlayerProgram` on it.
export function useProgramBrowser({ before, after }) {
  const programs = {
    browser: null,
    withLibrary: (t, options, body) => withLibraryProgram(programs.browser, t, options, body),
    withPlayer: (t, options, body) => withPlayerProgram(programs.browser, t, options, body),
  };
  before(async () => {
    programs.browser = await startBrowser();
  });
  after(async () => {
    await programs.browser?.close();
  });
  return programs;
}
