// The root view in Chromium over a scripted bridge: job tabs and their snapshots, the close
// button, the one gallery refresh per finished job, and what the header and update banner offer
// while a job runs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, openRoot } from "./root-page.mjs";

const snap = (jobId, over = {}) => ({
  jobId,
  status: "running",
  running: true,
  paused: false,
  offline: false,
  source: `/media/ana/${jobId}`,
  sourceLabel: `Card ${jobId}`,
  galleryTitle: null,
  uploadsEnabled: true,
  uploadBytesPerSec: 2_500_000,
  counts: { photos: 100, uploadsDone: 30 },
  destinations: [{ idx: 0, path: "/media/ana/SSD", role: "full", verified: 50, failed: 0, total: 100, bytesLeft: 0, bytesPerSec: 0 }],
  ...over,
});

const callCount = (page, name) => page.evaluate((n) => window.fake.calls.filter((c) => c === n).length, name);
// Waits until the page has made `count` calls of `name` (its effects run after the render that
// an event caused), then lets one more frame pass so that a call too many would show as well.
async function settledCallCount(page, name, count) {
  await page.waitForFunction(([n, c]) => window.fake.calls.filter((x) => x === n).length >= c, [name, count]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  return callCount(page, name);
}
const tab = (page, name) => page.getByRole("tab", { name });

test("a job running at start gets a tab; while it runs there is no closing, signing out or restarting", async () => {
  const page = await openRoot({
    running: ["j1"],
    snapshots: { j1: snap("j1") },
    update: { state: "ready", version: "0.3.0" },
  });
  const jobTab = tab(page, /Card j1/);
  await jobTab.getByText("40%").waitFor();
  assert.equal(await tab(page, "New job").getAttribute("aria-selected"), "true", "opened without taking focus");
  assert.equal(await page.getByRole("button", { name: "Close job" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Sign out of Plumeris" }).count(), 0);
  await page.getByText("Tarnwick 0.3.0 is ready. It installs when you restart after this job, so uploads aren’t interrupted.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).count(), 0);
  const live = page.locator(".speed--live");
  assert.equal((await live.textContent()).trim(), "20 Mbps to Plumeris");
  assert.equal(await live.getAttribute("title"), "Live upload speed to Plumeris from this job · Good for uploading");

  // Stopped: the job may close, the photographer may sign out or restart; nothing finished yet.
  await emit(page, "job-progress", snap("j1", { status: "stopped", running: false }));
  await page.getByRole("button", { name: "Close job" }).waitFor();
  await page.getByRole("button", { name: "Sign out of Plumeris" }).waitFor();
  await page.getByRole("button", { name: "Restart to update" }).waitFor();
  await page.getByRole("button", { name: "Test internet speed" }).waitFor();
  assert.equal(await callCount(page, "refreshGalleries"), 0);

  // Finished: one refresh, however often the finished snapshot arrives again.
  await emit(page, "job-progress", snap("j1", { status: "complete", running: false }));
  await jobTab.getByText("Done").waitFor();
  await emit(page, "job-progress", snap("j1", { status: "complete", running: false }));
  await emit(page, "job-progress", snap("j1", { status: "complete", running: false }));
  assert.equal(await settledCallCount(page, "refreshGalleries", 1), 1);
  // Resumed and finished again: a second refresh.
  await emit(page, "job-progress", snap("j1"));
  await jobTab.getByText("40%").waitFor();
  await emit(page, "job-progress", snap("j1", { status: "attention", running: false }));
  await jobTab.getByText("Check").waitFor();
  assert.equal(await settledCallCount(page, "refreshGalleries", 2), 2);

  await jobTab.click();
  // The job screen's footer offers "Close job" too; this is the tab's own button.
  await page.locator(".tab-slot").getByRole("button", { name: "Close job" }).click();
  assert.equal(await page.getByRole("tablist").count(), 0, "no tab row without open jobs");
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.close();
});

test("a snapshot for a job without a tab makes no tab, and the tab opened later shows it at once", async () => {
  const page = await openRoot({ history: [{ id: "j2", createdAt: "2025-06-14T10:00:00Z", sourceLabel: "EOS_DIGITAL", status: "running" }] });
  await emit(page, "job-progress", snap("j2", { galleryTitle: "Garcia Engagement" }));
  await emit(page, "job-progress", snap("j3", { status: "complete", running: false }));
  assert.equal(await page.getByRole("tablist").count(), 0);
  // A job finishing without a tab still brings the gallery list up to date.
  assert.equal(await settledCallCount(page, "refreshGalleries", 1), 1);

  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: /EOS_DIGITAL/ }).click();
  const jobTab = tab(page, /Garcia Engagement/);
  await jobTab.getByText("40%").waitFor();
  assert.equal(await jobTab.getAttribute("aria-selected"), "true");
  await page.getByRole("heading", { name: "Garcia Engagement" }).waitFor();
  assert.equal(await callCount(page, "getSnapshot"), 1, "asked, but the tab did not wait for the answer");

  await emit(page, "job-progress", snap("j2", { galleryTitle: "Garcia Engagement", status: "queued", running: false }));
  await jobTab.getByText("Queued").waitFor();
  assert.equal(await page.getByRole("button", { name: "Close job" }).count(), 0, "a queued job keeps its tab");
  await page.close();
});

test("while history shows, the search button finds a job instead of opening photo search", async () => {
  const page = await openRoot({});
  const search = page.locator(".header-actions button").first();
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("heading", { name: "Job history" }).waitFor();
  assert.equal(await search.getAttribute("title"), "Find a job");
  await search.click();
  await page.getByRole("searchbox", { name: "Find a job" }).waitFor();
  await search.click();
  assert.equal(await page.getByRole("searchbox", { name: "Find a job" }).count(), 0);
  await search.click();
  assert.equal(await page.getByRole("heading", { name: "Search photos on this computer" }).count(), 0);

  // Closing history forgets its search; the button is photo search again.
  await page.getByRole("button", { name: "Job history" }).click();
  assert.equal(await search.getAttribute("title"), "Search photos on this computer");
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("heading", { name: "Job history" }).waitFor();
  assert.equal(await page.getByRole("searchbox", { name: "Find a job" }).count(), 0);
  await page.getByRole("button", { name: "Job history" }).click();
  await search.click();
  await page.getByRole("heading", { name: "Search photos on this computer" }).waitFor();
  assert.equal(await page.getByRole("heading", { name: "New ingest job" }).isVisible(), false, "the views stay hidden under an overlay");
  await search.click();
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.close();
});

test("failures leave things as they were: sign-out and the update install", async () => {
  const page = await openRoot({
    update: { state: "ready", version: "0.3.0" },
    disconnectFails: "Could not remove the saved connection: the keyring is locked",
    installFails: "The update could not be installed: the disk is full.",
  });
  await page.getByRole("button", { name: "Sign out of Plumeris" }).click();
  await page.waitForFunction(() => window.fake.calls.includes("disconnect"));
  await page.locator(".header-workspace", { hasText: "Demo Studio" }).waitFor();
  assert.equal(await page.getByRole("heading", { name: /Sign in to/ }).count(), 0);

  await page.getByText("Tarnwick 0.3.0 is ready to install.").waitFor();
  await page.getByRole("button", { name: "Restart to update" }).click();
  await page.getByText("The update could not be installed: the disk is full.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).isEnabled(), true);

  // "Details" opens settings, which hides the banner.
  await page.getByRole("button", { name: "Details" }).click();
  await page.getByRole("heading", { name: "Settings and help" }).waitFor();
  assert.equal(await page.locator(".update-banner").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Settings and help · update ready" }).count(), 1);
  await page.close();
});
