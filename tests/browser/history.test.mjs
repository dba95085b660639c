// The history panel against the real application: three real jobs (a finished one with a
// gallery, one stopped while it waited in the queue, one that needs attention for a RAW file
// without a preview), filtered by status and by words, one removed and kept out while the panel
// stays open and reads a later change (the stopped one discarded), and one opened in its tab.
// With TARNWICK_SCREENSHOTS=<folder> it writes the README's picture of the panel there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startServiceProxy, startStandIn, until } from "./harness.mjs";

const GALLERY = "Smith & Jones Wedding";
const PUBLISH = "POST /api/lightroom/publish";
const shots = process.env.TARNWICK_SCREENSHOTS;

let standin, proxy, app, browser, dir;

before(async () => {
  standin = await startStandIn();
  proxy = await startServiceProxy(standin.address);
  app = await startApp({ TARNWICK_SERVER: proxy.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  browser = await launchChromium();
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-history-"));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await proxy?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** One small real JPEG, encoded by Chromium, so the job makes a preview and publishes it. */
async function encodeJpeg() {
  const page = await browser.newPage();
  const b64 = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 240;
    canvas.height = 160;
    const g = canvas.getContext("2d");
    g.fillStyle = "#7aa7d9";
    g.fillRect(0, 0, 240, 160);
    g.fillStyle = "#3d6b3a";
    g.fillRect(0, 110, 240, 50);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
    let text = "";
    for (const b of new Uint8Array(await blob.arrayBuffer())) text += String.fromCharCode(b);
    return btoa(text);
  });
  await page.close();
  return Buffer.from(b64, "base64");
}

/** A card of a JPEG and, when named, a RAW file without an embedded preview, whose preview fails. */
async function card(name, jpeg, rawName) {
  const root = path.join(dir, name);
  await mkdir(path.join(root, "DCIM/100EOS"), { recursive: true });
  await writeFile(path.join(root, "DCIM/100EOS/IMG_0001.JPG"), jpeg);
  if (rawName) await writeFile(path.join(root, "DCIM/100EOS", rawName), Buffer.concat([Buffer.from("ftypcrx "), Buffer.alloc(8000, 0x5a)]));
  return root;
}

async function backup(name) {
  const folder = path.join(dir, name);
  await mkdir(folder);
  return folder;
}

async function startJob(request) {
  const started = await app.call("start_job", { request: { previewLongEdge: 2048, previewQuality: 85, pairMode: "both", ...request } });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  return started.body;
}

/**
 * Waits until `read()` gives `want`, asking again every 50 ms for up to a minute; then fails
 * naming `what`, with the last answer and what `detail()` adds.
 */
async function shown(what, read, want, detail = () => "") {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const got = await read();
    if (isDeepStrictEqual(got, want)) return;
    if (Date.now() > deadline) assert.deepEqual(got, want, `${what}: not shown after a minute${detail()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function ended(jobId) {
  let snapshot;
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId })).body;
    return !snapshot.running && snapshot.status !== "running" && snapshot.status !== "queued";
  });
  return snapshot;
}

test("history filters by status and words, keeps a removed job out while open, and opens a job in its tab", async () => {
  const jpeg = await encodeJpeg();
  const gallery = (await app.call("refresh_galleries")).body.galleries.find((g) => g.title === GALLERY);
  assert.ok(gallery, "the stand-in offers the demo gallery");

  // The wedding job waits at its first publish, so a second job on the same card queues behind
  // it; that one is stopped while it waits.
  const wedding = await card("EOS_SMITH", jpeg);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  proxy.hold[PUBLISH] = () => held;
  const smith = await startJob({
    source: wedding,
    sourceLabel: "EOS_SMITH",
    destinations: [await backup("Backup A")],
    gallery: { id: gallery.id, title: gallery.title, collectionId: null },
    jobNumber: "2411",
    jobName: "Smith Wedding",
  });
  await until(() => (proxy.seen[PUBLISH] ?? 0) > 0);
  const rehearsal = await startJob({ source: wedding, sourceLabel: "EOS_SMITH", destinations: [await backup("Backup B")], jobName: "Garcia rehearsal", queue: true });
  assert.equal((await app.call("get_snapshot", { jobId: rehearsal })).body.status, "queued");
  assert.equal((await app.call("stop_job", { jobId: rehearsal })).status, 200);
  delete proxy.hold[PUBLISH];
  release();
  const done = await ended(smith);
  assert.equal(done.status, "complete", JSON.stringify(done.attention));

  const r6 = await startJob({
    source: await card("EOS_R6", jpeg, "IMG_0002.CR3"),
    sourceLabel: "EOS_R6",
    jobName: "Lopez Party",
    destinations: [await backup("Backup C"), await backup("Backup D")],
    gallery: { id: gallery.id, title: gallery.title, collectionId: null },
    cull: true,
  });
  // The CR3 without an embedded preview fails its preview and its cull: two problems of the job,
  // one file, named each by its step.
  const lopez = await ended(r6);
  assert.equal(lopez.status, "attention");
  assert.deepEqual(lopez.attention.map((item) => item.stage).sort(), ["cull", "preview"]);

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  const titles = () => page.locator(".history-title").allTextContents();
  await page.locator(".history-row").nth(2).waitFor();
  // Jobs started within one second have no order between them, so the rows are compared sorted.
  const rows = async () =>
    (
      await page.locator(".history-row").evaluateAll((all) =>
        all.map((r) => ["title", "results"].map((part) => r.querySelector(`.history-${part}`).textContent).concat(r.querySelector(".vorn-chip").textContent)),
      )
    ).sort();
  assert.deepEqual(await rows(), [
    ["2411 Smith Wedding", "1 verified on 1 drive · 1 published", "Complete"],
    ["Garcia rehearsal", "0 of 1 verified on 1 drive", "Stopped"],
    // Backup C and Backup D are two folders on the test's one disk: one drive, not two backups.
    ["Lopez Party", "2 verified in 2 folders on 1 drive · 1 published · 1 preview failed · 1 photo the cull couldn’t score", "Needs attention"],
  ]);
  assert.equal(await page.locator(".panel-foot-text").textContent(), "3 jobs");
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "history-panel.png") });
  }

  await page.getByRole("button", { name: "Status: All" }).click();
  await page.getByRole("option", { name: /Stopped/ }).click();
  assert.deepEqual(await titles(), ["Garcia rehearsal"]);
  await page.getByRole("button", { name: "Status: Stopped" }).click();
  await page.getByRole("option", { name: /Needs attention/ }).click();
  assert.deepEqual(await titles(), ["Lopez Party"]);
  await page.getByRole("button", { name: "Status: Needs attention" }).click();
  await page.getByRole("option", { name: /All/ }).click();
  await page.getByRole("button", { name: "Find a job" }).click();
  await page.getByRole("searchbox", { name: "Find a job" }).fill("smith 2411");
  assert.deepEqual(await titles(), ["2411 Smith Wedding"]);
  await page.getByRole("searchbox", { name: "Find a job" }).press("Escape");
  await page.locator(".history-row").nth(2).waitFor();

  // Removed, it stays out when a later progress payload has the panel read the history again.
  // The payload brings a change the list shows, the stopped rehearsal discarded, which no
  // payload the panel may already have seen carried (a finished job's last one can come after
  // the panel opened, and the same payload again is nothing new); the test waits for that change
  // on the page, not for one read.
  await page.getByRole("listitem").filter({ hasText: "Lopez Party" }).getByRole("button", { name: "Remove from history (nothing is deleted)" }).click();
  await page.getByRole("dialog", { name: "Remove this job from history?" }).getByRole("button", { name: "Remove" }).click();
  await page.getByText("Lopez Party", { exact: true }).waitFor({ state: "detached" });
  assert.equal((await app.call("job_history")).body.length, 2, "the job left the stored history");
  assert.equal((await app.call("discard_job", { jobId: rehearsal })).status, 200);
  let reads = 0;
  page.on("response", (r) => r.url().endsWith("/ipc/job_history") && reads++);
  await app.emit("job-progress", (await app.call("get_snapshot", { jobId: rehearsal })).body);
  await shown("the rows once the discarded rehearsal's payload came", rows, [
    ["2411 Smith Wedding", "1 verified on 1 drive · 1 published", "Complete"],
    ["Garcia rehearsal", "0 of 1 verified on 1 drive", "Discarded"],
  ], () => `; the page read the history ${reads} times since the payload`);
  assert.equal(await page.locator(".panel-foot-text").textContent(), "2 jobs");

  // Opening one shows it in its own tab and closes the panel.
  await page.getByRole("button", { name: /2411 Smith Wedding/ }).click();
  await page.getByRole("heading", { name: "Job history" }).waitFor({ state: "detached" });
  await page.getByRole("main").getByRole("heading", { name: GALLERY }).waitFor();
  assert.equal(await page.getByRole("tab", { name: new RegExp(GALLERY) }).getAttribute("aria-selected"), "true");
  await page.close();
});

test("a history read that gets no answer in time says so, and reads again when asked", async () => {
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.clock.install();
  await page.goto(app.address);
  const historyButton = page.getByRole("button", { name: "Job history" });
  await historyButton.waitFor();
  const failed = page.getByRole("alert").filter({ hasText: "Tarnwick did not answer in time." });
  await app.hold("job_history");
  try {
    const asked = page.waitForRequest((r) => r.url().endsWith("/ipc/job_history"));
    await historyButton.click();
    await asked;
    await page.getByText("Loading jobs…").waitFor();
    await page.clock.fastForward(15_000);
    await failed.waitFor();
    assert.equal(await page.getByText("Loading jobs…").count(), 0);
  } finally {
    await app.hold("job_history", false);
  }
  // The application answers everything but the held read: the page stays, and the read is asked again.
  await failed.getByRole("button", { name: "Try again" }).click();
  await page.locator(".panel-foot-text").filter({ hasText: /^\d+ jobs?$/ }).waitFor();
  assert.equal(await failed.count(), 0);
  await page.close();
});
