// The root view in Chromium over the scripted bridge of fake-root.tsx: built once per test file
// and served from a loopback server, so the browser keeps the bundle and its compiled code between
// tests. Tests share one page, which each openRoot navigates afresh: a new document runs the app
// from its start with the new setup, at a tenth of the cost of a new page. A test on the
// browser's clock gets a page of its own, in a context of its own: a clock cannot be taken off
// again, and Playwright installs it in the page's whole context.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import * as esbuild from "esbuild";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
let dist, browser, context, server, origin, shared;
// The setups of the pages opened so far, by number; the page's document asks for its own.
const setups = [];

const TYPES = { ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".woff2": "font/woff2", ".png": "image/png", ".svg": "image/svg+xml" };

// The page's index carries its setup inline, before the bundle runs; every other file is the
// bundle's, cached by the browser.
async function serve(request, response) {
  const url = new URL(request.url, "http://loopback");
  const name = url.pathname.slice(1);
  if (name === "") {
    const setup = setups[Number(url.searchParams.get("setup"))];
    const json = JSON.stringify(setup ?? null).replace(/</g, "\\u003c");
    response.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    response.end(
      '<!doctype html><html lang="en" data-color-mode="dark"><head><link rel="stylesheet" href="/page.css">' +
        `<script>window.__fakeSetup = ${json};</script></head>` +
        '<body><div id="root"></div><script type="module" src="/page.js"></script></body></html>',
    );
    return;
  }
  try {
    const body = await readFile(path.join(dist, path.basename(name)));
    response.writeHead(200, { "content-type": TYPES[path.extname(name)] ?? "application/octet-stream", "cache-control": "max-age=3600" });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
}

before(async () => {
  dist = await mkdtemp(path.join(tmpdir(), "tarnwick-root-"));
  await esbuild.build({
    entryPoints: [path.join(here, "fake-root.tsx")],
    bundle: true,
    format: "esm",
    jsx: "automatic",
    outdir: dist,
    entryNames: "page",
    publicPath: "/",
    loader: { ".woff2": "file", ".png": "file", ".svg": "file" },
    logLevel: "warning",
  });
  server = http.createServer((request, response) => void serve(request, response));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  context = await browser.newContext({ viewport: { width: 1120, height: 860 } });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (dist) await rm(dist, { recursive: true, force: true });
});

async function newPage(inContext = context) {
  const page = await inContext.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  return page;
}

// The shared page, its storage emptied of the last test's; the tests close the page they were
// given when they end, which leaves the shared one open for the next test.
async function sharedPage() {
  if (!shared || shared.isClosed()) {
    shared = await newPage();
    shared.close = async () => {};
  } else {
    await shared.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
  }
  return shared;
}

export const ACCOUNT = {
  server: "https://plumeris.example",
  workspace: { id: "studio-demo", name: "Demo Studio" },
  galleries: [{ id: "g1", title: "Smith & Jones Wedding", photoCount: 248 }],
  profile: { name: "Ana Ruiz", email: "ana@example.com", avatar: null, capabilities: [], storage: { usedBytes: 1e9, totalBytes: 100e9 } },
  offline: false,
  plan: { name: "Pro", raw: true },
};

// The New job screen over scripted answers: a scanned card of three files, drives of 1 TB free.
export const CARD = { path: "/media/ana/EOS_DIGITAL", label: "EOS_DIGITAL" };
export const NEW_JOB_ANSWERS = {
  listCards: [CARD],
  cullDefault: false,
  peopleSettings: { detection: false, autoScan: true },
  unfinishedJobs: [],
  warmSource: null,
  scanSource: {
    path: CARD.path, files: 3, bytes: 3000, photos: 3, unsupported: 0, raw: 1, jpeg: 2, images: 0, other: 0, unreadable: 0,
    pairs: 1, rawOnly: 0, video: 0, videoPublishable: 0, sourceFiles: 3, sourceBytes: 3000, undated: 0, facesUnknown: 0,
  },
  // One event, as source_events answers it.
  sourceEvents: {
    events: [{
      id: 0, start: Date.UTC(2026, 9, 28, 14) / 1000, end: Date.UTC(2026, 9, 28, 15) / 1000, files: 3, bytes: 3000, photos: 3,
      raw: 1, jpeg: 2, videos: 0, undated: 0, thumbs: ["DCIM/100EOS/IMG_0001.JPG"], cameras: ["Canon EOS R5"],
    }],
    cameras: [{ name: "Canon EOS R5", files: 3 }],
    undated: 0,
    undatedFiles: [],
    gapSecs: 10800,
  },
  sourceSpeed: 100,
  driveInfo: { free: 1e12, total: 2e12, label: null, kind: "removable" },
  driveSpeed: 200,
  uploadProbe: 50,
  planJobFolder: { folder: null, cardFolder: null, cardNumber: null },
  cloudConnections: { reject: "Command cloud_connections not found" },
  busySource: { id: "j9", name: "EOS_DIGITAL · Monday" },
  startJob: "j-new",
};

// With `clock`, the page runs on Playwright's clock, which a test moves on with page.clock.
export async function openRoot(setup, { clock = false } = {}) {
  let page;
  if (clock) {
    const own = await browser.newContext({ viewport: { width: 1120, height: 860 } });
    page = await newPage(own);
    page.on("close", () => void own.close());
    await page.clock.install();
  } else {
    page = await sharedPage();
  }
  setups.push({ account: ACCOUNT, ...setup });
  await page.goto(`${origin}/?setup=${setups.length - 1}`);
  await page.locator(".header").waitFor();
  return page;
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.fake.emit(e, p), [event, payload]);
