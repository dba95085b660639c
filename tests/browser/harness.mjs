// What the browser tests share: the Plumeris stand-in behind a small pass-through of our own (so
// a test can change what the service answers), `tarnwick --serve --test-hooks` with its folders
// in a temporary place, and Debian's Chromium.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import http from "node:http";
import { mkdir, mkdtemp, readFile, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const STANDIN_PASSWORD = "harbour-light-42";
export const DEMO_EMAIL = "demo@plumeris.test";
const ownMounts = path.resolve(import.meta.dirname, "../testing/own_mounts.py");

function firstLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = pattern.exec(out);
      if (m) resolve(m);
    });
    // What it printed says why, as the start through own_mounts.py does when it cannot hide the machine's cards.
    child.on("exit", (code) => reject(new Error(`${what} ended early (${code})${out.trim() ? `: ${out.trim()}` : ""}`)));
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGTERM");
  await ended;
}

/** The stand-in of the gallery service; `plumeris-standin` from the build. */
export async function startStandIn() {
  const exe = process.env.TARNWICK_STANDIN;
  assert.ok(exe, "TARNWICK_STANDIN names the plumeris-standin executable");
  const child = spawn(exe, ["--port", "0", "--password", STANDIN_PASSWORD], { stdio: ["ignore", "pipe", "inherit"] });
  const m = await firstLine(child, /^Plumeris stand-in at (http:\/\/127\.0\.0\.1:\d+) /m, "plumeris-standin");
  return { address: m[1], stop: () => stop(child) };
}

/**
 * Passes every request on to the stand-in unchanged, except where a test asks otherwise:
 * `down` drops every connection (the service out of reach), `answer[key]` replaces the answer
 * for "METHOD /path", `edit[key]` rewrites the stand-in's JSON answer, and `hold[key]` keeps a
 * request waiting until the test lets it go. `seen` counts requests by key.
 */
export async function startServiceProxy(target) {
  const proxy = { down: false, answer: {}, edit: {}, hold: {}, seen: {} };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const key = `${req.method} ${req.url.split("?")[0]}`;
      proxy.seen[key] = (proxy.seen[key] ?? 0) + 1;
      if (proxy.down) {
        req.socket.destroy();
        return;
      }
      if (proxy.hold[key]) await proxy.hold[key]();
      const body = Buffer.concat(chunks);
      if (proxy.answer[key]) {
        const { status = 200, json } = proxy.answer[key](body.length ? JSON.parse(body) : null);
        res.writeHead(status, { "Content-Type": "application/json", Connection: "close" });
        res.end(JSON.stringify(json));
        return;
      }
      const headers = { ...req.headers, host: new URL(target).host };
      const upstream = http.request(`${target}${req.url}`, { method: req.method, headers }, (up) => {
        const parts = [];
        up.on("data", (c) => parts.push(c));
        up.on("end", () => {
          let out = Buffer.concat(parts);
          const outHeaders = { ...up.headers };
          if (proxy.edit[key] && up.statusCode < 300) {
            out = Buffer.from(JSON.stringify(proxy.edit[key](JSON.parse(out))));
            outHeaders["content-length"] = String(out.length);
          }
          res.writeHead(up.statusCode, outHeaders);
          res.end(out);
        });
      });
      upstream.on("error", () => req.socket.destroy());
      upstream.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  proxy.address = `http://127.0.0.1:${server.address().port}`;
  proxy.reset = () => {
    proxy.down = false;
    proxy.answer = {};
    proxy.edit = {};
    proxy.hold = {};
    proxy.seen = {};
  };
  proxy.stop = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return proxy;
}

/**
 * Why the application cannot be given a mount namespace of its own here, or null when it can: as
 * root through `unshare --mount`, else as root of a user namespace of its own, as tests/mounts do.
 */
export function privateMountsProblem() {
  const tried = spawnSync("unshare", [...unshareArgs(), "--", "/bin/sh", "-c", 'mount -t tmpfs tmpfs "$1"', "sh", tmpdir()], {
    encoding: "utf8",
  });
  if (tried.error) return `unshare could not run: ${tried.error.message}`;
  if (tried.status !== 0) return `no private mount namespace: ${tried.stderr.trim() || `unshare ended with ${tried.status}`}`;
  return null;
}

function unshareArgs() {
  return [...(process.getuid() === 0 ? [] : ["--map-root-user"]), "--mount", "--propagation", "private"];
}

/**
 * The program and arguments that start `argv` where none of the machine's cards shows (see
 * startApp), for a test that starts the application itself. The process started becomes it.
 */
export function withoutMachineCards(argv) {
  return ["/usr/bin/python3", [ownMounts, "--", ...argv]];
}

/**
 * `tarnwick --serve --test-hooks` with every folder it writes in a fresh temporary place, seeing
 * none of the machine's cards: tests/testing/own_mounts.py starts it in a mount namespace of its
 * own where each is covered (or fails the start, saying why, where none can be made).
 *
 * `mounts` needs that namespace (see privateMountsProblem); in it each
 * `{ path, removable, readOnly, size }` is a fresh tmpfs over that folder (made if missing): a `removable` one is
 * what the application takes for removable media and may eject, a `readOnly` one refuses every write;
 * `size` is tmpfs's size option ("64m" unless given).
 * One marked `later` is not mounted at the start: `app.insertCard(path, files)` puts it in while
 * the application runs, as a card pushed into a reader.
 * The test reaches inside through `app.inside(path)`; the machine's own mount table never changes.
 * `machineCards` (folders, made if missing) each get a tmpfs with a DCIM folder in a namespace
 * between the machine's and the application's, as cards in the machine's own readers would be.
 * `home` starts it on the folders of an earlier run that `app.quit()` ended, as a restart.
 */
export async function startApp(env = {}, { mounts = [], machineCards = [], home: earlier = null } = {}) {
  const exe = process.env.TARNWICK_BIN;
  assert.ok(exe, "TARNWICK_BIN names the tarnwick executable");
  const home = earlier ?? (await mkdtemp(path.join(tmpdir(), "tarnwick-browser-")));
  const args = ["--serve", "--test-hooks"];
  for (const m of mounts) if (m.removable) args.push("--removable-mount", m.path);
  for (const m of mounts) await mkdir(m.path, { recursive: true });
  const own = mounts.filter((m) => !m.later).flatMap((m) => ["--tmpfs", m.readOnly ? "size=16m,ro" : `size=${m.size ?? "64m"}`, m.path]);
  // The wrapper becomes the application: its process id is the one the namespace's
  // /proc/<pid>/root goes through, and the one that signals reach.
  let command = "/usr/bin/python3";
  let commandArgs = [ownMounts, ...(mounts.length ? ["--private"] : []), ...own, "--", path.resolve(exe), ...args];
  if (machineCards.length) {
    for (const card of machineCards) await mkdir(card, { recursive: true });
    const script = 'while [ "$1" != -- ]; do mount -n -t tmpfs tmpfs "$1" && mkdir "$1/DCIM" || exit 1; shift; done; shift; exec "$@"';
    commandArgs = [...unshareArgs(), "--", "/bin/sh", "-c", script, "sh", ...machineCards, "--", command, ...commandArgs];
    command = "unshare";
  }
  const child = spawn(command, commandArgs, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: `${home}/data`,
      XDG_CACHE_HOME: `${home}/cache`,
      XDG_CONFIG_HOME: `${home}/config`,
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const m = await firstLine(child, /^Tarnwick is serving (http:\/\/127\.0\.0\.1:\d+\/#token=([0-9a-f]{64}))$/m, "tarnwick --serve");
  const address = m[1];
  const token = m[2];
  const origin = new URL(address).origin;
  // Runs `mount ...args` in the application's mount namespace. Without `-n` a user's mount moves
  // and binds the mount in the kernel and then fails, writing mount's own table in /run.
  const mountInside = (args, what) => {
    const enter = ["-t", String(child.pid), ...(process.getuid() === 0 ? [] : ["-U", "--preserve-credentials"]), "-m"];
    const done = spawnSync("nsenter", [...enter, "--", "mount", "-n", ...args], { encoding: "utf8" });
    assert.equal(done.status, 0, `${what}: ${done.stderr}`);
  };
  const app = {
    address,
    origin,
    token,
    home,
    /** Sends `signal` to the application (SIGSTOP freezes it, SIGCONT lets it go on). */
    signal(signal) {
      child.kill(signal);
    },
    /** `where` as the application sees it, in its own mount namespace when it has one. */
    inside(where) {
      return `/proc/${child.pid}/root${path.resolve(where)}`;
    },
    /**
     * Mounts a fresh tmpfs on `where` in the application's mount namespace while it runs, and
     * fills it with `files` (relative path to bytes). The card's top folders (DCIM last) appear
     * whole, each by one rename, so whatever looks at the card once its DCIM folder shows finds
     * every file already there.
     */
    async insertCard(where, files) {
      mountInside(["-t", "tmpfs", "-o", "size=64m", "tmpfs", path.resolve(where)], "the card could not be mounted");
      const inside = this.inside(where);
      const staging = path.join(inside, ".incoming");
      for (const [rel, bytes] of Object.entries(files)) {
        await mkdir(path.dirname(path.join(staging, rel)), { recursive: true });
        await writeFile(path.join(staging, rel), bytes);
      }
      const tops = [...new Set(Object.keys(files).map((rel) => rel.split("/")[0]))].sort((a, b) => (a === "DCIM") - (b === "DCIM"));
      for (const top of tops) await rename(path.join(staging, top), path.join(inside, top));
      await rm(staging, { recursive: true });
    },
    /**
     * Takes the card on `where` out of the reader while keeping its filesystem, as a card in the
     * photographer's hand: its mount moves to `aside` (made if missing), which should lie in
     * another folder than the reader's. `where` stays behind as an empty folder.
     */
    async pullCard(where, aside) {
      await mkdir(this.inside(aside), { recursive: true });
      mountInside(["--move", path.resolve(where), path.resolve(aside)], "the card could not be pulled");
    },
    /** Puts the card kept at `aside` back into a reader at `where` (made if missing): a new mount of the same filesystem. */
    async pushCard(aside, where) {
      await mkdir(this.inside(where), { recursive: true });
      mountInside(["--bind", path.resolve(aside), path.resolve(where)], "the card could not be put back");
    },
    /** Whether something is mounted on `where` in the application's mount table. */
    async mounted(where) {
      const table = await readFile(`/proc/${child.pid}/mountinfo`, "utf8");
      // The table writes a space, tab, newline or backslash in a path as its octal escape.
      const unescape = (field) => field.replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));
      return table.split("\n").some((line) => unescape(line.split(" ")[4] ?? "") === path.resolve(where));
    },
    /** Emits an event to every page, as the application would. */
    async emit(event, payload) {
      const res = await fetch(`${origin}/test/emit`, {
        method: "POST",
        headers: { "X-Tarnwick-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify({ event, payload }),
      });
      assert.equal(res.status, 204);
    },
    /** The addresses the application asked the desktop to open, oldest first. */
    async opened() {
      const res = await fetch(`${origin}/test/opened`, { headers: { "X-Tarnwick-Token": token } });
      assert.equal(res.status, 200);
      return res.json();
    },
    /** The files the application asked the desktop to open and to show in their folder, oldest first. */
    async openedFiles() {
      const res = await fetch(`${origin}/test/opened-files`, { headers: { "X-Tarnwick-Token": token } });
      assert.equal(res.status, 200);
      return res.json();
    },
    /** Queues the folder picker's next answer: a full path, or null for a cancel. */
    async queuePick(path) {
      const res = await fetch(`${origin}/test/pick-folder`, {
        method: "POST",
        headers: { "X-Tarnwick-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify({ path }),
      });
      assert.equal(res.status, 204);
    },
    /**
     * Holds every call of `command` unanswered from now on (`held` true), or hands the held calls on
     * to the application and lets later ones through (`held` false).
     */
    async hold(command, held = true) {
      const res = await fetch(`${origin}/test/hold`, {
        method: "POST",
        headers: { "X-Tarnwick-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify({ command, held }),
      });
      assert.equal(res.status, 204);
    },
    /** Calls a command directly, as the page would. */
    async call(command, args = {}) {
      const res = await fetch(`${origin}/ipc/${command}`, {
        method: "POST",
        headers: { "X-Tarnwick-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: await res.json() };
    },
    async stop() {
      await stop(child);
      await rm(home, { recursive: true, force: true });
    },
    /** Ends the application and keeps its folders, for a start again with `home`. */
    async quit() {
      await stop(child);
    },
  };
  return app;
}

// Waits and page loads get 90 s in place of Playwright's 30: on a 2-core machine running the
// sanitizer build beside other tests, the first load of the page alone has taken over 30 s.
const PAGE_TIMEOUT_MS = 90_000;

export async function launchChromium() {
  const browser = await launchBare();
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...options) => {
    const page = await newPage(...options);
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    return page;
  };
  return browser;
}

function launchBare() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** Approves a waiting browser sign-in on the stand-in's approval page, as the photographer would. */
export async function approveInBrowser(standin, userCode) {
  const res = await fetch(`${standin.address}/studio/lightroom/connect/approve`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ code: userCode, studio: "studio-demo" }).toString(),
  });
  assert.equal(res.status, 200, await res.text());
}

/** Waits until `condition` holds, asking again after each short pause; the test's own time-out bounds it. */
export async function until(condition) {
  while (!(await condition())) await new Promise((r) => setTimeout(r, 25));
}
