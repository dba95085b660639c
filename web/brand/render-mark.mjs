// Renders mark.svg into the 256 x 256 PNG the page carries (web/src/assets/mark.png) with the
// same Chromium the browser tests use. Run after changing the drawing:
//   node web/brand/render-mark.mjs
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const svg = await readFile(path.join(here, "mark.svg"), "utf8");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 256, height: 256 }, deviceScaleFactor: 1 });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  const png = await page.locator("svg").screenshot({ omitBackground: true });
  await writeFile(path.join(here, "../src/assets/mark.png"), png);
} finally {
  await browser.close();
}
