// The history panel in Chromium over the scripted bridge: its texts, the words and status
// filters with their counts, removal that asks first and holds against later reads, and reads
// for progress payloads of which only the latest answer counts, and which a failed read leaves
// to the next payload.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, openRoot } from "./root-page.mjs";
import { historyEntry } from "./history-fixtures.mjs";

const job = historyEntry;
const JOBS = [
  job("j1", { jobNumber: "2411", jobName: "Smith Wedding", galleryId: "g1", galleryTitle: "Smith & Jones", published: 12 }),
  job("j2", { sourceLabel: "EOS_R5", galleryId: "g2", galleryTitle: "Garcia Engagement", status: "attention", verified: 10, failed: 2 }),
  job("j3", { sourceLabel: "SD_CARD", status: "stopped", jobName: "Garcia rehearsal" }),
  job("j4", { sourceLabel: "EOS_R6", status: "running" }),
];
const snap = (jobId, over = {}) => ({
  jobId, status: "running", running: true, paused: false, offline: false, source: "/media/x", uploadsEnabled: false, uploadBytesPerSec: 0,
  counts: { photos: 10, totalFiles: 10, uploadsDone: 0, uploadsFailed: 0, videosReady: 0, videosFailed: 0 },
  destinations: [{ idx: 0, path: "/b", role: "full", verified: 1, failed: 0, total: 10, bytesLeft: 0, bytesPerSec: 0 }],
  ...over,
});

const calls = (page, name) => page.evaluate((n) => window.fake.calls.filter((c) => c === n).length, name);
const titles = (page) => page.locator(".history-title").allTextContents();
/** Waits, in the page, until the row titles are `want`: a change shows after React's next draw. */
async function showsTitles(page, want) {
  const shown = await page
    .waitForFunction(
      (w) => JSON.stringify([...document.querySelectorAll(".history-title")].map((t) => t.textContent)) === JSON.stringify(w),
      want,
      { timeout: 5000 },
    )
    .then(
      () => true,
      () => false,
    );
  // Never shown: the titles last seen say what was there instead.
  if (!shown) assert.deepEqual(await titles(page), want);
}
// Two frames: a scripted answer released just before has been rendered by then.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const footer = (page) => page.locator(".panel-foot-text").textContent();

async function openHistory(setup) {
  const page = await openRoot(setup);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("heading", { name: "Job history" }).waitFor();
  return page;
}

test("loading, then rows with their lines and chips; status and words filter, each status counted among the words' matches", async () => {
  const page = await openHistory({ sequences: { jobHistory: [{ held: "first" }] } });
  await page.getByText("Loading jobs…").waitFor();
  await page.evaluate((jobs) => window.fake.release("first", jobs), JOBS);
  await page.getByText("Every card ingested on this computer. Open a job to see its backups, uploads and failed files.").waitFor();
  await page.locator(".history-row").first().waitFor();
  assert.equal(await page.getByText("Loading jobs…").count(), 0);

  const rows = await page.locator(".history-row").evaluateAll((all) =>
    all.map((r) => [
      r.querySelector(".history-title").textContent,
      r.querySelector(".history-line").textContent.replace(/^.* \d\d:\d\d · /, ""),
      r.querySelector(".history-results").textContent,
      r.querySelector(".vorn-chip").textContent,
      r.getAttribute("title"),
    ]),
  );
  const OPEN = "Open this job in its own tab";
  assert.deepEqual(rows, [
    ["2411 Smith Wedding", "EOS_DIGITAL · Smith & Jones", "12 verified on 1 drive · 12 published", "Complete", OPEN],
    ["Garcia Engagement", "EOS_R5 · Garcia Engagement", "10 of 12 verified on 1 drive · 0 published · 2 failed", "Needs attention", OPEN],
    ["Garcia rehearsal", "SD_CARD · Backup only", "12 verified on 1 drive", "Stopped", OPEN],
    ["EOS_R6", "EOS_R6 · Backup only", "12 verified on 1 drive", "Running", OPEN],
  ]);
  assert.match(await page.locator(".history-line").first().textContent(), /^14 Jun 2025 \d\d:\d\d · /);
  assert.ok((await page.locator(".history-results").nth(1).getAttribute("class")).includes("vorn-tone-warning"));
  // A running job cannot leave the list; the others can.
  assert.equal(await page.getByRole("button", { name: "Remove from history (nothing is deleted)" }).count(), 3);
  assert.equal(await footer(page), "4 jobs");

  const status = page.getByRole("button", { name: "Status: All" });
  const options = async () =>
    page.getByRole("option").evaluateAll((all) =>
      all.map((o) => `${o.querySelector(".vorn-select-option-label").textContent} ${o.querySelector(".vorn-select-option-detail").textContent}`),
    );
  await status.click();
  assert.deepEqual(await options(), ["All 4", "Complete 1", "Needs attention 1", "Stopped 1", "Discarded 0"]);
  await page.getByRole("option", { name: /Stopped/ }).click();
  await page.getByRole("button", { name: "Status: Stopped" }).waitFor();
  await showsTitles(page, ["Garcia rehearsal"]);
  assert.equal(await footer(page), "1 job");

  // The header's search button opens the job search; its words narrow the counts too.
  await page.getByRole("button", { name: "Find a job" }).click();
  const field = page.getByRole("searchbox", { name: "Find a job" });
  await field.waitFor();
  assert.equal(await field.evaluate((e) => e === document.activeElement), true, "the field takes the focus");
  assert.equal(await field.getAttribute("placeholder"), "Find a job: number, name, card or gallery");
  assert.equal(await field.getAttribute("maxlength"), "120");
  await field.fill("GARCIA");
  await showsTitles(page, ["Garcia rehearsal"]);
  await page.getByRole("button", { name: "Status: Stopped" }).click();
  assert.deepEqual(await options(), ["All 2", "Complete 0", "Needs attention 1", "Stopped 1", "Discarded 0"]);
  await page.getByRole("option", { name: /Needs attention/ }).click();
  await showsTitles(page, ["Garcia Engagement"]);
  await field.fill("garcia smith");
  await page.getByText("No jobs match. Try other words or another status.").waitFor();
  assert.equal(await page.locator(".history-row").count(), 0);
  assert.equal(await footer(page), "0 jobs");

  // Escape hides the field and forgets its words.
  await field.press("Escape");
  await field.waitFor({ state: "detached" });
  await showsTitles(page, ["Garcia Engagement"]);
  await page.getByRole("button", { name: "Find a job" }).click();
  assert.equal(await page.getByRole("searchbox", { name: "Find a job" }).inputValue(), "");
  await page.getByRole("button", { name: "Close job search" }).click();
  await field.waitFor({ state: "detached" });

  // Pressing a row opens its job's tab and closes the panel.
  await page.getByRole("button", { name: /Garcia Engagement/ }).first().click();
  await page.getByRole("heading", { name: "Job history" }).waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => window.fake.args.getSnapshot), [["j2"]]);
  await page.close();
});

test("an empty history and a failed read have their own texts", async () => {
  let page = await openHistory({ answers: { jobHistory: [] } });
  await page.getByText("No jobs yet. Jobs you start appear here, with what was backed up and published.").waitFor();
  assert.equal(await page.getByRole("button", { name: /^Status:/ }).count(), 0, "no filter without jobs");
  assert.equal(await footer(page), "0 jobs");
  await page.close();

  page = await openHistory({ answers: { jobHistory: { reject: "The job store could not be read." } } });
  await page.getByRole("alert").getByText("The job store could not be read.").waitFor();
  assert.equal(await page.getByText("Loading jobs…").count(), 0);
  await page.close();
});

test("removal asks first, keeps the job out of later reads, and an empty list then reads as an empty history", async () => {
  const two = [JOBS[0], JOBS[2]];
  const page = await openHistory({
    answers: { jobHistory: two },
    sequences: { hideJob: [{ reject: "This job is no longer in history" }, { held: "hide" }, null] },
  });
  const remove = (title) => page.getByRole("listitem").filter({ hasText: title }).getByRole("button", { name: "Remove from history (nothing is deleted)" });
  const dialog = page.getByRole("dialog", { name: "Remove this job from history?" });

  // "Keep it" leaves everything as it was.
  await remove("2411 Smith Wedding").click();
  await dialog.getByText("It only leaves this list. Nothing is deleted: copies stay on your drives and published photos stay in the gallery.").waitFor();
  await dialog.getByRole("button", { name: "Keep it" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await calls(page, "hideJob"), 0);

  // A refusal shows as the error line and the row stays.
  await remove("2411 Smith Wedding").click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await page.getByRole("alert").getByText("This job is no longer in history").waitFor();
  await showsTitles(page, ["2411 Smith Wedding", "Garcia rehearsal"]);

  // While the removal is asked, the row stays; once answered, it goes.
  await remove("2411 Smith Wedding").click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await dialog.getByRole("button", { name: "Remove" }).and(page.locator("[aria-busy=true]")).waitFor();
  assert.equal(await page.locator(".history-row").count(), 2);
  await page.evaluate(() => window.fake.release("hide", null));
  await dialog.waitFor({ state: "detached" });
  await showsTitles(page, ["Garcia rehearsal"]);
  assert.equal(await page.getByRole("alert").count(), 0, "a removal that worked clears the old error");

  // A progress payload brings a fresh read that still lists the removed job: it stays out.
  const reads = await calls(page, "jobHistory");
  await emit(page, "job-progress", snap("j1", { status: "complete", running: false }));
  await page.waitForFunction((n) => window.fake.calls.filter((c) => c === "jobHistory").length > n, reads);
  await settle(page);
  await showsTitles(page, ["Garcia rehearsal"]);
  assert.equal(await footer(page), "1 job");

  // With the last one removed too, the history reads as empty, not as filtered away.
  await remove("Garcia rehearsal").click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await page.getByText("No jobs yet. Jobs you start appear here, with what was backed up and published.").waitFor();
  assert.equal(await page.getByText("No jobs match. Try other words or another status.").count(), 0);
  assert.deepEqual(await page.evaluate(() => window.fake.args.hideJob), [["j1"], ["j1"], ["j3"]]);
  await page.close();
});

test("progress reads the history again only when a job's key changes, and only the latest answer counts", async () => {
  const page = await openHistory({
    sequences: { jobHistory: [[JOBS[0]], { held: "older" }, { held: "newer" }] },
  });
  await page.locator(".history-row").first().waitFor();
  assert.equal(await calls(page, "jobHistory"), 1);

  // A job's first payload is news; the same key again is not, whatever else moved.
  await emit(page, "job-progress", snap("j4"));
  await emit(page, "job-progress", snap("j4", { uploadBytesPerSec: 9e6 }));
  assert.equal(await calls(page, "jobHistory"), 2);
  // A verified copy more is.
  await emit(page, "job-progress", snap("j4", { destinations: [{ idx: 0, path: "/b", role: "full", verified: 2, failed: 0, total: 10, bytesLeft: 0, bytesPerSec: 0 }] }));
  assert.equal(await calls(page, "jobHistory"), 3);

  // The newer read answers first; the older one, answering late, is dropped.
  await page.evaluate((jobs) => window.fake.release("newer", jobs), [JOBS[0], JOBS[3]]);
  await page.getByText("EOS_R6", { exact: true }).waitFor();
  await page.evaluate((jobs) => window.fake.release("older", jobs), [JOBS[0]]);
  await settle(page);
  await showsTitles(page, ["2411 Smith Wedding", "EOS_R6"]);
  await page.close();
});

test("after a read that failed, the next payload reads again even with a key already seen", async () => {
  const page = await openHistory({
    sequences: { jobHistory: [[JOBS[0]], { reject: "The job store could not be read." }, [JOBS[0], JOBS[3]]] },
  });
  await page.locator(".history-row").first().waitFor();
  await emit(page, "job-progress", snap("j4"));
  await page.getByRole("alert").getByText("The job store could not be read.").waitFor();
  assert.equal(await calls(page, "jobHistory"), 2);
  // The payload's key is the one the failed read was made for: what it brought is still to show.
  await emit(page, "job-progress", snap("j4"));
  await showsTitles(page, ["2411 Smith Wedding", "EOS_R6"]);
  assert.equal(await calls(page, "jobHistory"), 3);
  assert.equal(await page.getByRole("alert").count(), 0, "an answered read clears the error");
  // Seen again once shown, the same key is nothing new.
  await emit(page, "job-progress", snap("j4"));
  await settle(page);
  assert.equal(await calls(page, "jobHistory"), 3);
  await page.close();
});
