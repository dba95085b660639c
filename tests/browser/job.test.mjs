// A job's screen against the real application: a copy job started through the door runs to its
// end on real files, and its screen says it is complete and that the card may be formatted; a
// page opened while a job runs opens on that job; a pause says "Paused" once and keeps it while
// the copy it held is let go; a page back after the application froze has its job tabs back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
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

// A card of `count` files of `bytes` each, and an empty backup folder beside it.
async function cardAndBackup(name, count, bytes) {
  const card = path.join(dir, name);
  const backup = path.join(dir, `Backup-${name}`);
  await mkdir(path.join(card, "DCIM/100CANON"), { recursive: true });
  await mkdir(backup);
  for (let i = 0; i < count; i++) {
    await writeFile(path.join(card, "DCIM/100CANON", `IMG_${String(i).padStart(4, "0")}.CR3`), Buffer.alloc(bytes, i));
  }
  return { card, backup };
}

async function startCopy(name, card, backup) {
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: name, destinations: [backup], previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  return started.body;
}

// The temporary files of copies being written under `folder`.
async function temporaries(folder) {
  const names = await readdir(folder, { recursive: true });
  return names.filter((n) => n.endsWith(".vornpart"));
}

test("a paused job says Paused once its copies stop, and keeps saying it when the copy the pause held is let go", { timeout: 300_000 }, async () => {
  // Large files, so that letting go of the held copy's temporary file takes a moment the snapshots
  // below can see.
  const { card, backup } = await cardAndBackup("EOS_HOLD", 8, 64 << 20);
  const jobId = await startCopy("EOS_HOLD", card, backup);
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  try {
    await page.goto(app.address);
    const tab = page.getByRole("tab", { name: /EOS_HOLD/ });
    await tab.waitFor();
    // Every word the tab shows, in order.
    await page.evaluate(() => {
      window.tabWords = [];
      const look = () => {
        const word = document.querySelector(".tab-slot .tab-state")?.textContent ?? null;
        if (word !== null && word !== window.tabWords[window.tabWords.length - 1]) window.tabWords.push(word);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      look();
    });
    // Paused in the middle of a copy, so that the pause holds one: copies already verified, and
    // a copy's temporary file on the drive once the pause has taken hold.
    await until(async () => (await app.call("get_snapshot", { jobId })).body.destinations[0].verified >= 2);
    let held = [];
    for (let tries = 0; tries < 5 && held.length === 0; tries++) {
      if (tries > 0) {
        assert.equal((await app.call("resume_job", { jobId })).status, 200);
        await new Promise((r) => setTimeout(r, 150));
      }
      assert.equal((await app.call("pause_job", { jobId })).status, 200);
      await until(async () => {
        const s = (await app.call("get_snapshot", { jobId })).body;
        return s.status === "paused" && s.halting === null;
      });
      held = await temporaries(backup);
    }
    assert.ok(held.length > 0, "the pause held a copy");
    await tab.getByText("Paused", { exact: true }).waitFor();
    const pausedAt = Date.now();
    const shownBefore = await page.evaluate(() => window.tabWords.length);
    // The snapshot as often as it can be read, by four readers at once, through the hold's end
    // at 5 s and past it: letting go of the held copy takes some milliseconds.
    const words = new Set();
    const reader = async () => {
      while (Date.now() - pausedAt < 7000) {
        const s = (await app.call("get_snapshot", { jobId })).body;
        words.add(`${s.status}/${s.halting}`);
      }
    };
    await Promise.all([reader(), reader(), reader(), reader()]);
    assert.deepEqual(await temporaries(backup), [], "the held copy was let go");
    assert.deepEqual([...words], ["paused/null"], "the snapshot said paused and kept it");
    const tabWords = await page.evaluate(() => window.tabWords);
    assert.deepEqual(tabWords.slice(shownBefore - 1), ["Paused"], JSON.stringify(tabWords));
  } finally {
    await page.close();
    await app.call("stop_job", { jobId });
    await until(async () => !(await app.call("get_snapshot", { jobId })).body.running);
  }
});

test("a page back after the application froze has the job tabs it had open, on the job it showed", { timeout: 300_000 }, async () => {
  const jobs = [];
  for (const name of ["EOS_FIRST", "EOS_SECOND"]) {
    const { card, backup } = await cardAndBackup(name, 2, 4096);
    const jobId = await startCopy(name, card, backup);
    await until(async () => {
      const s = (await app.call("get_snapshot", { jobId })).body;
      return !s.running && s.status === "complete";
    });
    jobs.push(name);
  }
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  try {
    await page.goto(app.address);
    for (const name of jobs) {
      await page.getByRole("button", { name: "Job history" }).click();
      await page.getByRole("button", { name: new RegExp(name) }).click();
      await page.getByRole("main").getByRole("heading", { name }).waitFor();
    }
    await page.getByRole("tab", { name: /EOS_FIRST/ }).click();
    await page.getByRole("main").getByRole("heading", { name: "EOS_FIRST" }).waitFor();
    const tabsShown = () => page.locator(".tabs .tab-name").allTextContents();
    assert.deepEqual(await tabsShown(), ["New job", "EOS_FIRST", "EOS_SECOND"]);

    app.signal("SIGSTOP");
    try {
      await page
        .getByRole("heading", { level: 1, name: "Tarnwick is not answering. This page comes back by itself as soon as it answers again." })
        .waitFor({ timeout: 30_000 });
    } finally {
      app.signal("SIGCONT");
    }
    // Back as it was: the same tabs, read anew, and the job it showed.
    await page.getByRole("main").getByRole("heading", { name: "EOS_FIRST" }).waitFor({ timeout: 30_000 });
    // Each job's tab has its snapshot again, read after the freeze.
    await page.getByRole("tab", { name: /EOS_SECOND/ }).locator(".tab-state").waitFor();
    assert.deepEqual(await tabsShown(), ["New job", "EOS_FIRST", "EOS_SECOND"]);
    assert.equal(await page.getByRole("tab", { name: /EOS_FIRST/ }).getAttribute("aria-selected"), "true");
  } finally {
    await page.close();
  }
});

