// The root view in Chromium over the scripted bridge of fake-root.tsx: built once per test file,
// one page per test.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import * as esbuild from "esbuild";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = "http://tarnwick.test";
let dist, browser;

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
  await writeFile(
    path.join(dist, "index.html"),
    '<!doctype html><html lang="en" data-color-mode="dark"><head><link rel="stylesheet" href="/page.css"></head>' +
      '<body><div id="root"></div><script type="module" src="/page.js"></script></body></html>',
  );
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
});

after(async () => {
  await browser?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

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
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  if (clock) await page.clock.install();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.route(`${ORIGIN}/**`, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || "index.html";
    const type = name.endsWith(".js") ? "text/javascript" : name.endsWith(".css") ? "text/css" : name.endsWith(".html") ? "text/html" : undefined;
    try {
      await route.fulfill({ body: await readFile(path.join(dist, name)), contentType: type });
    } catch {
      await route.fulfill({ status: 404, body: "" });
    }
  });
  await page.addInitScript((s) => (window.__fakeSetup = s), { account: ACCOUNT, ...setup });
  await page.goto(`${ORIGIN}/`);
  await page.locator(".header").waitFor();
  return page;
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.fake.emit(e, p), [event, payload]);
