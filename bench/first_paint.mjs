// Times the page's first paint in a fresh browser context (nothing cached), against the first
// paint of a static page of one heading served by node on the same machine, and prints the
// median of each, their ratio, and the times to the first byte of the page's script and to that
// script's first render (the page shows its first text itself, before the script runs).
//
//   node bench/first_paint.mjs [BUILD_DIR] [RUNS]
//
// BUILD_DIR is a release build (default build/release; tools/start builds one). Needs Debian's
// chromium and the npm package playwright-core (tools/install.sh). The goal: the first paint
// within 0.4 s on loopback.
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const build = path.resolve(process.argv[2] ?? "build/release");
const runs = Number(process.argv[3] ?? 9);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function startApp(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache` };
  const app = spawn(path.join(build, "tarnwick"), ["--serve"], { env, stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    app.stdout.on("data", (chunk) => {
      out += chunk;
      const found = out.match(/Tarnwick is serving (\S+)/);
      if (found) resolve(found[1]);
    });
    app.on("exit", (code) => reject(new Error(`tarnwick --serve ended (${code}) before it printed its address`)));
  });
  return { app, address };
}

function startStaticPage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<!doctype html><html><body><h1>Tarnwick</h1></body></html>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Milliseconds from the navigation's start to the first contentful paint, to the first byte of
// the page's script when it has one, and to the script's first render into the page's root (the
// moment the app's own view replaces what the page itself shows).
async function firstPaint(browser, address) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      const root = document.getElementById("root");
      if (!root) return;
      new MutationObserver((_, observer) => {
        window.__firstRender = performance.now();
        observer.disconnect();
      }).observe(root, { childList: true });
    });
  });
  const page = await context.newPage();
  await page.goto(address);
  const times = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = () => {
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          if (!paint) return false;
          const script = performance.getEntriesByType("resource").find((e) => e.name.endsWith(".js") && e.name.includes("/assets/"));
          const rendered = () => {
            if (script && window.__firstRender === undefined) return setTimeout(rendered, 5);
            resolve({ paint: paint.startTime, scriptByte: script ? script.responseStart : null, render: window.__firstRender ?? null });
          };
          rendered();
          return true;
        };
        if (done()) return;
        new PerformanceObserver(() => done()).observe({ type: "paint", buffered: true });
      }),
  );
  await context.close();
  return times;
}

const home = await mkdtemp(path.join(tmpdir(), "tarnwick-paint-"));
const { app, address } = await startApp(home);
const server = await startStaticPage();
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});
try {
  const ours = [];
  const scripts = [];
  const renders = [];
  const plain = [];
  for (let i = 0; i < runs; i++) {
    const t = await firstPaint(browser, address);
    ours.push(t.paint);
    if (t.scriptByte !== null) scripts.push(t.scriptByte);
    if (t.render !== null) renders.push(t.render);
    plain.push((await firstPaint(browser, `http://127.0.0.1:${server.address().port}/`)).paint);
  }
  const a = median(ours);
  const b = median(plain);
  console.log(`first paint, median of ${runs} fresh contexts: Tarnwick ${a.toFixed(0)} ms, static page ${b.toFixed(0)} ms, ratio ${(a / b).toFixed(2)}`);
  if (scripts.length) console.log(`first byte of the page's script: ${median(scripts).toFixed(0)} ms after the navigation began`);
  if (renders.length) console.log(`the script's first render: ${median(renders).toFixed(0)} ms after the navigation began`);
} finally {
  await browser.close();
  server.close();
  app.kill("SIGTERM");
  await new Promise((resolve) => app.once("exit", resolve));
  await rm(home, { recursive: true, force: true });
}
