// A job's screen against the real application: a copy job started through the door runs to its
// end on real files, and its screen says it is complete and that the card may be formatted; a
// page opened while a job runs opens on that job.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn, until } from "./harness.mjs";

let standin, browser, app, dir;

before(async () => {
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: standin.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-job-"));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("a finished copy job shows it is complete and that the card is safe to format", async () => {
  const card = path.join(dir, "EOS_TEST");
  const backup = path.join(dir, "Backup");
  await mkdir(path.join(card, "DCIM/100CANON"), { recursive: true });
  await mkdir(backup);
  for (const name of ["IMG_0001.CR3", "IMG_0002.CR3"]) {
    await writeFile(path.join(card, "DCIM/100CANON", name), Buffer.alloc(4096, name));
  }
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_TEST", destinations: [backup], previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const jobId = started.body;
  let snapshot;
  await until(async () => {
    const read = await app.call("get_snapshot", { jobId });
    assert.equal(read.status, 200, JSON.stringify(read.body));
    snapshot = read.body;
    return !snapshot.running && (snapshot.status === "complete" || snapshot.status === "attention");
  });
  assert.equal(snapshot.status, "complete", JSON.stringify(snapshot));

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: /EOS_TEST/ }).click();
  const main = page.getByRole("main");
  await main.getByRole("heading", { name: "EOS_TEST" }).waitFor();
  await main.getByText("Complete", { exact: true }).waitFor();
  await main.getByText("Every original is verified on every full backup drive").waitFor();
  await main.getByText("Ingest never formats or deletes the card. Do that in the camera when you are ready.").waitFor();
  await main.getByRole("region", { name: "Backup · Backup" }).getByText("Verified").waitFor();
  await main.getByText("Nothing needs attention.").waitFor();
  await main.getByRole("button", { name: "Close job" }).click();
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.close();
});

test("a job stopped with copies still to make does not say they are being verified", async () => {
  const card = path.join(dir, "EOS_STOP");
  const backup = path.join(dir, "Backup-stop");
  await mkdir(path.join(card, "DCIM/100CANON"), { recursive: true });
  await mkdir(backup);
  // Enough bytes that the stop lands long before the last copy.
  for (let i = 0; i < 60; i++) {
    await writeFile(path.join(card, "DCIM/100CANON", `IMG_${String(i).padStart(4, "0")}.CR3`), Buffer.alloc(4 << 20, i));
  }
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_STOP", destinations: [backup], previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const jobId = started.body;
  const stopped = await app.call("stop_job", { jobId });
  assert.equal(stopped.status, 200, JSON.stringify(stopped.body));
  let snapshot;
  // The run may not have begun when the stop lands: the job is done once its status says so.
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId })).body;
    return !snapshot.running && snapshot.status !== "running";
  });
  assert.equal(snapshot.status, "stopped", JSON.stringify(snapshot));
  assert.ok(snapshot.destinations[0].verified < 60, "the stop came before the last copy");

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: /EOS_STOP/ }).click();
  const main = page.getByRole("main");
  await main.getByRole("heading", { name: "EOS_STOP" }).waitFor();
  await main.getByText("Not yet safe to format the card").waitFor();
  await main
    .getByText("Originals are still to be copied, and nothing is copying them now: resume or retry the job to finish.", { exact: false })
    .waitFor();
  assert.equal(await main.getByText("Copies are still being verified.", { exact: false }).count(), 0);
  await page.close();
});

test("a page opened while a job runs opens that job's screen", async () => {
  const card = path.join(dir, "EOS_PAUSE");
  const backup = path.join(dir, "Backup-pause");
  await mkdir(path.join(card, "DCIM/100CANON"), { recursive: true });
  await mkdir(backup);
  // Enough bytes that the pause lands long before the last copy; paused, the job runs on.
  for (let i = 0; i < 60; i++) {
    await writeFile(path.join(card, "DCIM/100CANON", `IMG_${String(i).padStart(4, "0")}.CR3`), Buffer.alloc(4 << 20, i));
  }
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_PAUSE", destinations: [backup], previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const jobId = started.body;
  try {
    const paused = await app.call("pause_job", { jobId });
    assert.equal(paused.status, 200, JSON.stringify(paused.body));
    assert.deepEqual((await app.call("running_job_ids")).body, [jobId]);

    const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
    page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
    await page.goto(app.address);
    const tab = page.getByRole("tab", { name: /EOS_PAUSE/ });
    await tab.waitFor();
    assert.equal(await tab.getAttribute("aria-selected"), "true", "the running job's tab is the one shown");
    await page.getByRole("main").getByRole("heading", { name: "EOS_PAUSE" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "New ingest job" }).count(), 0);
    await page.close();
  } finally {
    await app.call("stop_job", { jobId });
    await until(async () => !(await app.call("get_snapshot", { jobId })).body.running);
  }
});
