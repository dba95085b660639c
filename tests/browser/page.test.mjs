// The page in Debian's Chromium against `tarnwick --serve`: the bridge calls a command, hears an
// event, and the boot rule holds when the shell's globals are missing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, withoutMachineCards } from "./harness.mjs";

const exe = process.env.TARNWICK_BIN;
assert.ok(exe, "TARNWICK_BIN names the tarnwick executable");

let home, server, address, browser;

before(async () => {
  home = await mkdtemp(path.join(tmpdir(), "tarnwick-browser-"));
  server = spawn(...withoutMachineCards([exe, "--serve", "--test-hooks"]), {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: `${home}/data`,
      XDG_CACHE_HOME: `${home}/cache`,
      XDG_CONFIG_HOME: `${home}/config`,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  address = await new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^Tarnwick is serving (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})$/m.exec(out);
      if (m) resolve(m[1]);
    });
    server.on("exit", (code) => reject(new Error(`tarnwick --serve ended early (${code})`)));
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
    server.kill("SIGTERM");
    assert.deepEqual(await ended, { code: 0, signal: null }, "tarnwick --serve stops cleanly on SIGTERM");
  }
  await rm(home, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  await page.goto(address);
  await page.waitForFunction(() => window.__tarnwickBackend !== undefined);
  return page;
}

test("a command travels through the bridge and back", async () => {
  const page = await openPage();
  const info = await page.evaluate(() => window.__tarnwickBackend.appInfo());
  let commit = "unknown";
  try {
    commit = execFileSync("git", ["-C", import.meta.dirname, "rev-parse", "--short", "HEAD"], { encoding: "utf8" }).trim();
  } catch {}
  assert.deepEqual(info, {
    version: "0.2.7",
    // The commit the tree is at, which the program was built from.
    build: commit,
    os: "Linux · x86_64",
    // The test build names no key that updates are signed with.
    updatesConfigured: false,
    autoUpdate: true,
    // A usual start has nothing to tell the page.
    startNotice: null,
    // No sign-in yet, so none was kept outside the keyring.
    signInNotice: null,
  });
  // Nobody is signed in on a fresh start: the page asked the application and shows sign-in.
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
  // The token left the address bar but stays for the tab, so a reload still works.
  assert.equal(new URL(page.url()).hash, "");
  await page.reload();
  await page.waitForFunction(() => window.__tarnwickBackend !== undefined);
  const failure = await page.evaluate(() => window.__tarnwickBackend.setAutoUpdate("yes").catch((e) => e));
  assert.equal(failure, "invalid args `enabled` for command `set_auto_update`: invalid type: string \"yes\", expected a boolean");
  await page.close();
});

/** Has the application emit "cards-changed" with `cards` to every page, as a card inserted would. */
async function emitCards(cards) {
  const { origin, hash } = new URL(address);
  const res = await fetch(`${origin}/test/emit`, {
    method: "POST",
    headers: { "X-Tarnwick-Token": hash.slice("#token=".length), "Content-Type": "application/json" },
    body: JSON.stringify({ event: "cards-changed", payload: cards }),
  });
  assert.equal(res.status, 204);
}

test("an event emitted by the application reaches a subscribed page", async () => {
  const page = await openPage();
  await page.evaluate(async () => {
    window.__cards = [];
    await window.__tarnwickBackend.onCardsChanged((cards) => window.__cards.push(cards));
  });
  const cards = [{ path: "/media/EOS_DIGITAL", label: "EOS_DIGITAL" }];
  await emitCards(cards);
  await page.waitForFunction(() => window.__cards.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__cards[0]), cards);
  await page.close();
});

test("a page refused an event stream while too many were open hears events once one is free", { timeout: 240_000 }, async () => {
  const { origin, hash } = new URL(address);
  const token = hash.slice("#token=".length);
  // The stream takes the token the page asks for with the command token.
  const { assetToken } = await (await fetch(`${origin}/door/asset-token`, { headers: { "X-Tarnwick-Token": token } })).json();
  // Streams of the test's own fill the application's cap, as windows closed a moment ago do
  // until the application notices they are gone.
  const held = [];
  for (;;) {
    const stop = new AbortController();
    const res = await fetch(`${origin}/events?token=${assetToken}`, { signal: stop.signal });
    if (res.status === 503) break;
    assert.equal(res.status, 200);
    held.push(stop);
    assert.ok(held.length <= 64, "the application caps its event streams");
  }
  const page = await openPage();
  await page.evaluate(() => {
    window.__cards = [];
    window.__subscribed = false;
    window.__tarnwickBackend.onCardsChanged((cards) => window.__cards.push(cards)).then(() => (window.__subscribed = true));
  });
  for (const stop of held) stop.abort();
  await page.waitForFunction(() => window.__subscribed, null, { timeout: 120_000 });
  const cards = [{ path: "/media/EOS_DIGITAL", label: "EOS_DIGITAL" }];
  await emitCards(cards);
  await page.waitForFunction(() => window.__cards.length === 1);
  await page.close();
});

test("an address with a token the application refuses says so on the whole page", async () => {
  const page = await browser.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  // The address of an earlier run: the same place, another token.
  const { origin } = new URL(address);
  await page.goto(`${origin}/#token=${"0".repeat(64)}`);
  await page.getByText("This page's address is out of date or mistyped: Tarnwick gives a new one each time it starts. Open the address that tarnwick --serve (or tools/start) printed last.").waitFor();
  assert.equal(await page.getByRole("heading", { name: "Sign in to Plumeris" }).count(), 0);
  assert.equal(await page.getByText("Missing or wrong token.").count(), 0);
  await page.close();
});

test("a tab left open while the application stops says so, then that its address is out of date, and takes the new address typed into it", async () => {
  const own = await mkdtemp(path.join(tmpdir(), "tarnwick-browser-"));
  const serve = (args) => {
    const child = spawn(...withoutMachineCards([exe, "--serve", "--test-hooks", ...args]), {
      env: { ...process.env, HOME: own, XDG_DATA_HOME: `${own}/data`, XDG_CACHE_HOME: `${own}/cache`, XDG_CONFIG_HOME: `${own}/config` },
      stdio: ["ignore", "pipe", "inherit"],
    });
    const serving = new Promise((resolve, reject) => {
      let out = "";
      child.stdout.on("data", (chunk) => {
        out += chunk;
        const m = /^Tarnwick is serving (http:\/\/127\.0\.0\.1:(\d+)\/#token=[0-9a-f]{64})$/m.exec(out);
        if (m) resolve({ address: m[1], port: m[2] });
      });
      child.on("exit", (code) => reject(new Error(`tarnwick --serve ended early (${code})`)));
    });
    const ended = new Promise((resolve) => child.on("exit", resolve));
    return { serving, stop: () => (child.kill("SIGTERM"), ended) };
  };
  const first = serve([]);
  const { address: firstAddress, port } = await first.serving;
  const page = await browser.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(firstAddress);
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
  await first.stop();
  // Nothing answers: the whole page says so, as its heading, and nothing of what it showed stays.
  await page
    .getByRole("heading", { level: 1, name: "Tarnwick has stopped. Start it again; this page reconnects by itself when it can." })
    .waitFor({ timeout: 10_000 });
  assert.equal(await page.getByRole("heading", { name: "Sign in to Plumeris" }).count(), 0);
  // Started again on the same port, with a new token: the tab, untouched, must say so by itself.
  const second = serve(["--port", port]);
  try {
    const { address: secondAddress } = await second.serving;
    await page
      .getByText("This page's address is out of date or mistyped: Tarnwick gives a new one each time it starts. Open the address that tarnwick --serve (or tools/start) printed last.")
      .waitFor({ timeout: 30_000 });
    assert.equal(await page.getByRole("heading", { name: "Sign in to Plumeris" }).count(), 0);
    // The new address typed into this tab: only its fragment differs, and the page starts again
    // with the new token.
    await page.goto(secondAddress);
    await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor({ timeout: 30_000 });
    assert.equal(await page.getByText("out of date", { exact: false }).count(), 0);
  } finally {
    await page.close();
    await second.stop();
    await rm(own, { recursive: true, force: true });
  }
});

test("a page whose application freezes says it is not answering, and comes back by itself once it answers", async () => {
  const page = await openPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
  await page.evaluate(() => (window.__samePage = true));
  // Frozen, the application keeps its socket and the page's event stream open: only a question
  // left unanswered tells.
  const frozenAt = Date.now();
  server.kill("SIGSTOP");
  try {
    await page
      .getByRole("heading", { level: 1, name: "Tarnwick is not answering. This page comes back by itself as soon as it answers again." })
      .waitFor({ timeout: 20_000 });
    assert.equal(await page.getByRole("heading", { name: "Sign in to Plumeris" }).count(), 0);
  } finally {
    server.kill("SIGCONT");
  }
  assert.ok(Date.now() - frozenAt < 20_000, "said within 20 s");
  // The same run answers again: the page reads everything anew, without a reload.
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor({ timeout: 20_000 });
  assert.equal(await page.evaluate(() => window.__samePage), true, "the page was not loaded again");
  await page.close();
});

test("the page shows its first text while its script is still on the way", async () => {
  const page = await browser.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  // The page's load waits for its script, so the navigation is awaited only until it begins.
  await page.goto(address, { waitUntil: "commit" });
  await page.getByText("Loading…", { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => window.__tarnwickBackend), undefined, "the page's script has not run");
  release();
  // The script's first render takes the place of the page's own text.
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
  assert.equal(await page.getByText("Loading…", { exact: true }).count(), 0);
  await page.close();
});

test("without the shell's globals the page says it must run inside the app", async () => {
  const page = await browser.newPage();
  await page.route("**/shell.js", (route) => route.fulfill({ status: 404, body: "" }));
  await page.goto(address);
  await page.getByText("Tarnwick must run inside the desktop app.").waitFor();
  assert.equal(await page.evaluate(() => window.__tarnwickBackend), undefined);
  await page.close();
});

// The page's files leave the application as it carries them, brotli-compressed, to a browser that
// takes brotli; a browser that does not is sent the same files plain, and both show the page.
test("the page comes up whether or not the browser takes brotli", async () => {
  const cases = [
    { name: "with brotli", headers: {}, encoding: "br" },
    { name: "without brotli", headers: { "Accept-Encoding": "gzip, deflate" }, encoding: undefined },
  ];
  for (const { name, headers, encoding } of cases) {
    const page = await browser.newPage({ extraHTTPHeaders: headers });
    page.on("pageerror", (e) => assert.fail(`${name}: page error: ${e.message}`));
    const files = new Map();
    page.on("response", (response) => {
      const { pathname } = new URL(response.url());
      if (pathname === "/" || /^\/assets\/index-.*\.(js|css)$/.test(pathname)) files.set(pathname, response);
    });
    await page.goto(address);
    await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
    const kinds = [...files.keys()].map((p) => (p === "/" ? "page" : p.slice(p.lastIndexOf(".") + 1))).sort();
    assert.deepEqual(kinds, ["css", "js", "page"], name);
    for (const [pathname, response] of files) {
      assert.equal(response.status(), 200, `${name}: ${pathname}`);
      assert.equal(response.headers()["content-encoding"], encoding, `${name}: ${pathname}`);
    }
    await page.close();
  }
});
