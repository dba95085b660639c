// A whole offload through clicks, against the real application and the Plumeris stand-in: a card
// folder of real JPEGs and a RAW+JPEG pair goes to two destination folders and a gallery from the
// New job screen, and the job screen follows it to its end. With TARNWICK_SCREENSHOTS=<folder>
// it also writes the README's pictures of the running and the finished job into that folder.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startServiceProxy, startStandIn, until } from "./harness.mjs";

const GALLERY = "Smith & Jones Wedding";
const PUBLISH = "POST /api/lightroom/publish";
const shots = process.env.TARNWICK_SCREENSHOTS;

let standin, proxy, app, browser, dir;

before(async () => {
  standin = await startStandIn();
  proxy = await startServiceProxy(standin.address);
  app = await startApp({ TARNWICK_SERVER: proxy.address, TARNWICK_SPEEDTEST: proxy.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  browser = await launchChromium();
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-offload-"));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await proxy?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** Small real JPEGs, encoded by Chromium: a sky, a hill and the frame's number. */
async function encodeJpegs(count) {
  const page = await browser.newPage();
  const encoded = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const canvas = document.createElement("canvas");
      canvas.width = 360;
      canvas.height = 240;
      const g = canvas.getContext("2d");
      const sky = g.createLinearGradient(0, 0, 0, 240);
      sky.addColorStop(0, `hsl(${200 + i * 40}, 60%, 70%)`);
      sky.addColorStop(1, `hsl(${20 + i * 40}, 70%, 55%)`);
      g.fillStyle = sky;
      g.fillRect(0, 0, 360, 240);
      g.fillStyle = `hsl(${100 + i * 30}, 35%, 30%)`;
      g.beginPath();
      g.ellipse(180 + i * 40, 250, 260, 90, 0, 0, Math.PI * 2);
      g.fill();
      g.fillStyle = "#fff";
      g.font = "bold 28px sans-serif";
      g.fillText(`Frame ${i + 1}`, 20, 44);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = "";
      for (const b of bytes) text += String.fromCharCode(b);
      out.push(btoa(text));
    }
    return out;
  }, count);
  await page.close();
  return encoded.map((b64) => Buffer.from(b64, "base64"));
}

/** Every file beneath `root`, by its path relative to `root`, with its bytes. */
async function filesUnder(root) {
  const found = new Map();
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    found.set(path.relative(root, full), await readFile(full));
  }
  return found;
}

/** The window from its top down to the screen's footer, when pictures are asked for. */
async function screenshot(page, name, footer) {
  if (!shots) return;
  const box = await footer.boundingBox();
  const { width, height } = page.viewportSize();
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name), clip: { x: 0, y: 0, width, height: Math.min(height, Math.ceil(box.y + box.height + 24)) } });
}

test("a card goes to two folders and a gallery by clicks, and the job screen follows it to its end", async () => {
  // The card: three JPEGs and a RAW+JPEG pair, whose RAW is backed up and whose JPEG is published.
  const card = path.join(dir, "EOS_DIGITAL");
  const folder = path.join(card, "DCIM/100EOSR5");
  await mkdir(folder, { recursive: true });
  const jpegs = await encodeJpegs(4);
  for (const [i, bytes] of jpegs.entries()) await writeFile(path.join(folder, `IMG_000${i + 1}.JPG`), bytes);
  await writeFile(path.join(folder, "IMG_0004.CR3"), Buffer.concat([Buffer.from("ftypcrx "), Buffer.alloc(20000, 0x5a)]));
  const cardFiles = await filesUnder(card);
  const backups = [path.join(dir, "Backup A"), path.join(dir, "Backup B")];
  for (const b of backups) await mkdir(b);

  const before = (await app.call("refresh_galleries")).body.galleries.find((g) => g.title === GALLERY);
  assert.ok(before, "the stand-in offers the demo gallery");

  const page = await browser.newPage({ viewport: { width: 1280, height: 1400 } });
  // A sanitizer build on a busy two-core machine can be slow to answer; every wait is on a
  // condition, so a generous bound costs nothing when things are quick.
  page.setDefaultTimeout(120_000);
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  const driveLookups = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/drive_info")) driveLookups.push(r);
  });
  await page.goto(app.address);
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  const footer = page.locator(".newjob-footer-status");

  await app.queuePick(card);
  await page.getByRole("button", { name: "Choose a folder" }).click();
  const source = page.getByRole("region", { name: "Source" });
  await source.getByText("5 files").waitFor();
  await source.getByText("1 pairs").waitFor();
  await footer.getByText("Add at least one backup destination").waitFor();

  for (const backup of backups) {
    await app.queuePick(backup);
    await page.getByRole("button", { name: "Add destination" }).click();
    await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
    await page.getByText(backup, { exact: true }).waitFor();
  }
  // Each row says which drive it is and whether it is the primary or a mirror, uncut.
  for (const [i, backup] of backups.entries()) {
    const label = page.getByRole("listitem", { name: path.basename(backup) }).locator(".vorn-label");
    assert.equal(await label.textContent(), `${path.basename(backup)} · ${i === 0 ? "Primary" : "Mirror"}`);
    assert.ok(await label.evaluate((e) => e.scrollWidth <= e.clientWidth), `the label of ${backup} is not cut`);
  }
  await page.getByLabel(/^Job number/).fill("2411");
  await page.getByLabel(/^Job name/).fill("Smith Wedding");
  await footer.getByText("Choose a Plumeris gallery").waitFor();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: new RegExp(GALLERY) }).click();
  const start = page.getByRole("button", { name: "Start job" });
  await until(async () => await start.isEnabled());
  // Both drives show their space and speed.
  for (const backup of backups) {
    await page.getByRole("listitem", { name: path.basename(backup) }).getByText(/free of .*(MB\/s|Speed unknown)/).waitFor();
  }

  // The first photo reaches the gallery; the others wait until the running job has been seen.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let publishes = 0;
  proxy.hold[PUBLISH] = () => (++publishes > 1 ? held : undefined);
  const started = page.waitForResponse((r) => r.url().endsWith("/ipc/start_job"));
  await start.click();
  const startAnswer = await started;
  assert.equal(startAnswer.status(), 200, await startAnswer.text());
  const jobId = await startAnswer.json();

  const main = page.getByRole("main");
  await main.getByRole("heading", { name: GALLERY }).waitFor();
  await until(() => publishes > 1);
  await main.getByRole("region", { name: "In the gallery" }).getByText("1 / 4").waitFor();
  await main.getByText("First photo reached the gallery at").waitFor();
  // Both copies are verified while uploads still go on: the card is already safe.
  for (const backup of backups) {
    await main.getByRole("region", { name: `Backup · ${path.basename(backup)}` }).getByText("Verified").waitFor();
  }
  await main.getByText("Every original is verified on every full backup drive").waitFor();
  await main.getByRole("button", { name: "Running" }).waitFor();
  await main.getByRole("button", { name: "Stop job" }).waitFor();
  await screenshot(page, "job-running.png", main.locator(".job-footer"));
  delete proxy.hold[PUBLISH];
  release();

  await main.getByText("Complete", { exact: true }).waitFor();
  await main.getByText("Every original is verified on every full backup drive").waitFor();
  await main.getByText("Ingest never formats or deletes the card. Do that in the camera when you are ready.").waitFor();
  await main.getByText("Nothing needs attention.").waitFor();
  await main.getByRole("button", { name: "Close job" }).waitFor();

  // Every counter complete: each backup verified all five files, four previews made and published.
  const counters = main.locator(".job-counter");
  const counterTexts = await counters.evaluateAll((all) =>
    all.map((c) => [c.getAttribute("aria-label"), c.querySelector(".job-counter-value").textContent, c.querySelector(".vorn-chip").textContent.trim()]),
  );
  assert.deepEqual(counterTexts, [
    ["Backup · Backup A", "5 / 5", "Verified"],
    ["Backup · Backup B", "5 / 5", "Verified"],
    ["Previews made", "4 / 4", "Done"],
    ["In the gallery", "4 / 4", "Done"],
  ]);

  // The copies under each destination's job folder are the card's files, byte for byte.
  const snapshot = (await app.call("get_snapshot", { jobId })).body;
  assert.equal(snapshot.status, "complete", JSON.stringify(snapshot));
  assert.equal(snapshot.folderName, "2411 Smith Wedding");
  for (const backup of backups) {
    const copies = await filesUnder(path.join(backup, snapshot.folderName));
    assert.deepEqual([...copies.keys()].sort(), [...cardFiles.keys()].sort(), `the files in ${backup}`);
    for (const [rel, bytes] of cardFiles) assert.ok(copies.get(rel).equals(bytes), `${rel} in ${backup} is the card's bytes`);
  }

  // The stand-in stored one photo per JPEG: the pair published once, through its JPEG.
  const afterward = (await app.call("refresh_galleries")).body.galleries.find((g) => g.title === GALLERY);
  assert.equal(afterward.photoCount - before.photoCount, 4);

  // The unplug panel lists only drives that can be ejected; folders on this computer's own disk
  // are not, so once the panel's look-ups have answered no panel shows.
  await until(() => driveLookups.some((r) => JSON.parse(r.postData()).path === card));
  const fromCard = driveLookups.slice(driveLookups.findIndex((r) => JSON.parse(r.postData()).path === card));
  const lookups = [card, ...backups].map((p) => fromCard.find((r) => JSON.parse(r.postData()).path === p));
  for (const lookup of lookups) {
    const answer = await (await lookup.response()).json();
    assert.equal(answer.ejectable, false, `${JSON.parse(lookup.postData()).path} is not ejectable`);
  }
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await main.getByRole("region", { name: "Unplug safely" }).count(), 0);
  await screenshot(page, "job-finished.png", main.locator(".job-footer"));

  await main.getByRole("button", { name: "Close job" }).click();
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.close();
});
