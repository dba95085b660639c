// A paused job whose card is pulled and put back in against the real application. The application
// runs in a mount namespace of its own in which the card is a real tmpfs: pulled, its mount moves
// aside with the photos on it; put back, the same filesystem is mounted again, beside its old
// mount point, which a desktop leaves behind when it cannot remove it. Resume finds the card
// there and finishes the job from it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, privateMountsProblem, STANDIN_PASSWORD, startApp, startStandIn, until } from "./harness.mjs";

const problem = privateMountsProblem();
// Enough bytes that the pause lands long before the last copy.
const FILES = 48;
const FILE_BYTES = 4 << 20;

let standin, browser, app;
const dir = await mkdtemp(path.join(tmpdir(), "tarnwick-card-back-"));
const card = path.join(dir, "reader", "EOS_PAUSE");
const backup = path.join(dir, "Backup");

before(async () => {
  if (problem) return;
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: standin.address }, { mounts: [{ path: card, removable: true, size: "256m" }] });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  await rm(dir, { recursive: true, force: true });
});

test("a card pulled while its job is paused and put back at another mount point is found on Resume", { skip: problem ?? false, timeout: 300_000 }, async () => {
  const names = [];
  await mkdir(path.join(app.inside(card), "DCIM"), { recursive: true });
  for (let i = 0; i < FILES; i++) {
    const name = `IMG_${String(i).padStart(4, "0")}.CR3`;
    names.push(name);
    await writeFile(path.join(app.inside(card), "DCIM", name), Buffer.alloc(FILE_BYTES, i));
  }
  await mkdir(backup, { recursive: true });
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_PAUSE", destinations: [backup], previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const jobId = started.body;
  const paused = await app.call("pause_job", { jobId });
  assert.equal(paused.status, 200, JSON.stringify(paused.body));

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: /EOS_PAUSE/ }).click();
  const main = page.getByRole("main");
  const resume = main.getByRole("button", { name: "Paused" });
  await resume.waitFor();

  // Out of the reader and back in; the old mount point stays, so it comes back beside it.
  await app.pullCard(card, path.join(dir, "hand", "EOS_PAUSE"));
  await app.pushCard(path.join(dir, "hand", "EOS_PAUSE"), path.join(dir, "reader", "EOS_PAUSE1"));
  await resume.click();

  let snapshot;
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId })).body;
    return !snapshot.running;
  });
  assert.equal(snapshot.status, "complete", JSON.stringify(snapshot.attention));
  await main.getByText("Complete", { exact: true }).waitFor();
  await main.getByText("Nothing needs attention.").waitFor();
  for (const wrong of [/was removed before every file was copied/, /is not the card this job started with/]) {
    assert.equal(await main.getByText(wrong).count(), 0, String(wrong));
  }
  // Without a job name the copies land in the backup folder itself, every one of them.
  assert.deepEqual((await readdir(path.join(backup, "DCIM"))).sort(), names);
  await page.close();
});
