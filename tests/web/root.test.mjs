// The root view in Chromium over a scripted bridge: job tabs and their snapshots, the close
// button, the one gallery refresh per finished job, and what the header and update banner offer
// while a job runs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, CARD, NEW_JOB_ANSWERS, emit, openRoot } from "./root-page.mjs";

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
  assert.equal(await jobTab.getAttribute("aria-selected"), "true", "the running job's screen is what opens");
  assert.equal(await page.getByRole("button", { name: "Close job" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Sign out of Plumeris" }).count(), 0);
  await page.getByText("Tarnwick 0.3.0 is ready. It installs when you restart after this job, so uploads aren’t interrupted.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).count(), 0);
  const live = page.locator(".speed--live");
  assert.equal((await live.textContent()).trim(), "20 Mbps to Plumeris");
  assert.equal(await live.getAttribute("title"), "Live upload speed to Plumeris from this job · Good for uploading");

  // Stopped: the job may close, the photographer may sign out or restart; nothing finished yet.
  await emit(page, "job-progress", snap("j1", { status: "stopped", running: false }));
  await page.locator(".tab-slot").getByRole("button", { name: "Close job" }).waitFor();
  await page.getByRole("main").getByRole("button", { name: "Close job" }).waitFor();
  await page.getByRole("button", { name: "Sign out of Plumeris" }).waitFor();
  await page.getByRole("button", { name: "Restart to update" }).waitFor();
  await page.getByRole("button", { name: "Test internet speed" }).waitFor();
  assert.equal(await callCount(page, "refreshGalleries"), 0);

  // Finished: one refresh, however often the finished snapshot arrives again.
  await emit(page, "job-progress", snap("j1", { status: "complete", running: false }));
  await jobTab.getByText("Complete").waitFor();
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
  assert.equal(await page.getByRole("heading", { name: "Search photos", exact: true }).count(), 0);

  // Closing history forgets its search; the button is photo search again.
  await page.getByRole("button", { name: "Job history" }).click();
  assert.equal(await search.getAttribute("title"), "Search photos on this computer");
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("heading", { name: "Job history" }).waitFor();
  assert.equal(await page.getByRole("searchbox", { name: "Find a job" }).count(), 0);
  await page.getByRole("button", { name: "Job history" }).click();
  await search.click();
  await page.getByRole("heading", { name: "Search photos", exact: true }).waitFor();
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

test("a card goes to two drives and a gallery by clicks; the footer says what is missing; a busy card asks first", async () => {
  const page = await openRoot({ answers: NEW_JOB_ANSWERS, folders: ["/media/ana/SSD_1", "/media/ana/SSD_2"] });
  const footer = page.locator(".newjob-footer-status");
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await footer.getByText("Add at least one backup destination").waitFor();

  for (const drive of ["SSD_1", "SSD_2"]) {
    await page.getByRole("button", { name: "Add destination" }).click();
    // Online backup is not offered while the application cannot list connections.
    await page.getByText("Online backup is unavailable in this version of Tarnwick.").waitFor();
    await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
    await page.getByRole("listitem", { name: drive }).getByText("~200 MB/s").waitFor();
  }
  await page.getByText("SSD_2 · Mirror").waitFor();
  await page.getByRole("listitem", { name: "SSD_1" }).getByRole("img", { name: "Removable drive" }).waitFor();
  // Without a job name there is no job folder: the hints must say so, not name an empty folder.
  await page.getByText("No job folder: files go straight into each backup folder, and a file whose name is already there").waitFor();
  await page.getByText("/media/ana/SSD_1/‹path on card›").waitFor();
  await footer.getByText("Choose a Plumeris gallery").waitFor();

  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: /Smith & Jones Wedding/ }).click();
  await page.getByText("Collections need a newer Plumeris. Photos go to the gallery’s unsorted photos.").waitFor();
  // 3000 bytes at these speeds copy at once; two previews at 50 Mbps take under a minute.
  await footer.getByText("Ready in under a minute").waitFor();
  assert.equal(await page.locator(".newjob-total").getAttribute("title"), "3.0 KB × 2 drives");
  await page.locator(".newjob-total").getByText("6.0 KB · under a minute").waitFor();
  const stages = page.getByRole("list", { name: "Job stages" }).getByRole("listitem");
  assert.deepEqual(await stages.allTextContents(), [
    "1 Source EOS_DIGITAL · 3 files · 3.0 KB",
    "2 Backups 2 drives · verified copy",
    "3 Plumeris Smith & Jones Wedding · previews",
  ]);
  // Two photos publish (the RAW+JPEG pair publishes once).
  assert.equal(await page.locator(".newjob-publish-count").textContent(), "Photos to publish 2 under a minute at 50 Mbps");
  await page.getByLabel("Card subfolder").fill(" Ceremony ");

  await page.getByRole("button", { name: "Start job" }).click();
  await page.getByText("“EOS_DIGITAL · Monday” is reading it now.", { exact: false }).waitFor();
  assert.equal(await callCount(page, "startJob"), 0, "nothing starts while the dialog asks");
  await page.getByRole("button", { name: "Queue job" }).click();
  // The started job's tab opens; its snapshot is asked for by the new id.
  await page.getByRole("tab", { name: "Job", exact: true }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.fake.args.getSnapshot), [["j-new"]]);
  const [[request]] = await page.evaluate(() => window.fake.args.startJob);
  assert.deepEqual(request, {
    queue: true,
    source: CARD.path,
    sourceLabel: "EOS_DIGITAL",
    destinations: ["/media/ana/SSD_1", "/media/ana/SSD_2"],
    destinationRoles: ["full", "full"],
    gallery: { id: "g1", title: "Smith & Jones Wedding", collectionId: null },
    previewLongEdge: 2048,
    previewQuality: 82,
    pairMode: "jpeg",
    splitFolders: null,
    review: false,
    cull: false,
    originals: "off",
    filters: { fileTypes: "all", events: null, range: null, cameras: null, people: "all" },
    jobNumber: "",
    jobName: "",
    cardSubfolders: { number: null, name: "Ceremony" },
    rename: null,
    selectFirst: false,
  });
  await page.close();
});

test("a second folder on the same drive says so beside it, and the counts count the drive once", async () => {
  const ssd = { free: 1e12, total: 2e12, label: "SSD_1", kind: "removable", filesystem: "type:ef53 uuid:1111" };
  const t7 = { free: 1e12, total: 2e12, label: "T7", kind: "removable", filesystem: "type:65735546 uuid:2222" };
  const page = await openRoot({
    answers: NEW_JOB_ANSWERS,
    sequences: { driveInfo: [ssd, ssd, t7] },
    folders: ["/media/ana/SSD_1/Shoots", "/media/ana/SSD_1/Archive", "/media/ana/T7"],
  });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: /Smith & Jones Wedding/ }).click();
  const stages = page.getByRole("list", { name: "Job stages" }).getByRole("listitem");
  const rows = page.locator(".newjob-destination");
  const sameDrive = "/media/ana/SSD_1/Archive is on the same drive as /media/ana/SSD_1/Shoots: if that drive fails, both copies go with it.";
  for (let i = 0; i < 2; i++) {
    await page.getByRole("button", { name: "Add destination" }).click();
    await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
    await rows.nth(i).getByText("~200 MB/s").waitFor();
  }
  await rows.nth(1).getByText(sameDrive).waitFor();
  assert.equal(await rows.nth(0).getByText(sameDrive).count(), 0, "the first folder on the drive is the drive's backup");
  await stages.nth(1).getByText("2 folders on 1 drive · verified copy").waitFor();
  assert.equal(await page.locator(".newjob-total").getAttribute("title"), "3.0 KB × 2 folders on 1 drive");
  // Nothing blocks: a second folder on the drive is the photographer's to keep.
  await page.locator(".newjob-footer-status").getByText("Ready in under a minute").waitFor();

  // Another drive is a backup of its own.
  await page.getByRole("button", { name: "Add destination" }).click();
  await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  await rows.nth(2).getByText("~200 MB/s").waitFor();
  await stages.nth(1).getByText("3 folders on 2 drives · verified copy").waitFor();
  assert.equal(await rows.nth(2).getByText("is on the same drive as").count(), 0);

  // Without the second folder the words are the ones of distinct drives again.
  await rows.nth(1).getByRole("button", { name: "Remove this destination" }).click();
  await stages.nth(1).getByText("2 drives · verified copy").waitFor();
  assert.equal(await page.getByText("is on the same drive as").count(), 0);
  await page.close();
});

test("a destination on the card says so beside it at once and blocks the start; the same drive again is named as already there", async () => {
  const onCard = `${CARD.path}/Backup`;
  const page = await openRoot({
    answers: { ...NEW_JOB_ANSWERS, driveInfo: { pending: true } },
    folders: ["/media/ana/SSD_1", "/media/ana/SSD_1/", onCard],
  });
  const footer = page.locator(".newjob-footer-status");
  const rows = page.locator(".newjob-destination");
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: /Smith & Jones Wedding/ }).click();
  const add = async () => {
    await page.getByRole("button", { name: "Add destination" }).click();
    await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  };
  await add();
  const ssd = page.getByRole("listitem", { name: "SSD_1" });
  await ssd.getByText("~200 MB/s").waitFor();
  await footer.getByText("Ready in under a minute").waitFor();

  // The same folder again adds nothing, and says so beside the one already there.
  await add();
  await ssd.getByRole("status").getByText("SSD_1 is already in the list.").waitFor();
  assert.equal(await rows.count(), 1);

  // A folder on the card: its sentence shows beside it while its drive is still being looked
  // up, nothing is written there to time it, and the job cannot start.
  await add();
  const bad = page.getByRole("listitem", { name: "EOS_DIGITAL" });
  await bad.getByRole("alert").getByText(`${onCard} is on the source card. Originals are never written back to the card.`).waitFor();
  await footer.getByText("Choose a backup destination that isn't on the source card").waitFor();
  assert.equal(await page.getByRole("button", { name: "Start job" }).isDisabled(), true);
  assert.equal(await ssd.getByRole("status").count(), 0, "the earlier note goes with the next pick");
  assert.deepEqual(await page.evaluate(() => window.fake.args.driveSpeed), [["/media/ana/SSD_1"]]);
  assert.equal(await bad.getByText(/Testing speed|MB\/s|Speed unknown/).count(), 0);

  await bad.getByRole("button", { name: "Remove this destination" }).click();
  await footer.getByText("Ready in under a minute").waitFor();
  await page.close();
});

test("a drive measured while the chooser of the next one is open keeps what was measured, and two drives are both", async () => {
  const ssd1 = { free: 271e9, total: 1e12, label: "SSD_1", kind: "removable" };
  const ssd2 = { free: 5e11, total: 1e12, label: "SSD_2", kind: "removable" };
  // Each case lets one of the first drive's two measurements land while the chooser of the second
  // drive is open, as it does when the photographer takes seconds to pick; the other one answers
  // before the chooser opens.
  const cases = [
    { name: "its speed", held: "speed-1", answer: 200, early: { driveInfo: [ssd1, ssd2] }, late: { driveSpeed: [{ held: "speed-1" }, 150] } },
    { name: "its drive", held: "info-1", answer: ssd1, early: { driveSpeed: [200, 150] }, late: { driveInfo: [{ held: "info-1" }, ssd2] } },
  ];
  for (const c of cases) {
    const page = await openRoot({
      answers: { ...NEW_JOB_ANSWERS, planJobFolder: { folder: "2411 Smith", cardFolder: null, cardNumber: null } },
      sequences: { ...c.early, ...c.late },
      folders: ["/media/ana/SSD_1", { held: "chooser" }],
    });
    const footer = page.locator(".newjob-footer-status");
    const first = page.getByRole("listitem", { name: "SSD_1" });
    const add = async () => {
      await page.getByRole("button", { name: "Add destination" }).click();
      await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
    };
    await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
    await add();
    await first.waitFor();
    await add();
    await settledCallCount(page, "pickFolder", 2);
    await page.evaluate(([key, answer]) => window.fake.release(key, answer), [c.held, c.answer]);
    await first.getByText("~200 MB/s").waitFor();
    await first.getByText("271 GB free of 1.0 TB").waitFor();
    await page.evaluate(() => window.fake.release("chooser", "/media/ana/SSD_2"));
    const second = page.getByRole("listitem", { name: "SSD_2" });
    await second.getByText("~150 MB/s").waitFor();
    await page.getByText("The same folder on both destinations").waitFor();
    assert.equal(await first.getByText("~200 MB/s").count(), 1, c.name);
    assert.equal(await first.getByText("271 GB free of 1.0 TB").count(), 1, c.name);
    assert.equal(await page.getByText("Testing speed…").count(), 0, c.name);
    assert.notEqual(await footer.textContent(), "Measuring speeds…", c.name);
    await page.close();
  }
});

test("publishing shows both ways whole with the current one pressed, and the start sends the one chosen", async () => {
  const page = await openRoot({ answers: { ...NEW_JOB_ANSWERS, busySource: null }, folders: ["/media/ana/SSD_1"] });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("button", { name: "Add destination" }).click();
  await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: /Smith & Jones Wedding/ }).click();
  const column = page.getByRole("region", { name: "Publish to Plumeris" });
  const publishing = column.getByRole("group", { name: "Publishing" });
  const pressed = () => publishing.locator('[aria-pressed="true"]').allTextContents();
  const inside = await column.boundingBox();
  for (const way of await publishing.getByRole("button").all()) {
    const box = await way.boundingBox();
    assert.ok(box.width > 0 && box.x >= inside.x && box.x + box.width <= inside.x + inside.width, `${await way.textContent()} lies inside the column`);
    assert.ok(await way.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight), `${await way.textContent()} is drawn whole`);
  }
  assert.deepEqual(await publishing.getByRole("button").allTextContents(), ["Publish automatically", "Approve before upload"]);
  assert.deepEqual(await pressed(), ["Publish automatically"]);
  await column.getByText("Photos go out as they're ready").waitFor();

  await publishing.getByRole("button", { name: "Approve before upload" }).click();
  assert.deepEqual(await pressed(), ["Approve before upload"]);
  await column.getByText("Nothing publishes until you approve it").waitFor();
  await page.getByRole("list", { name: "Job stages" }).getByText("Smith & Jones Wedding · review first").waitFor();
  await page.getByRole("button", { name: "Start job" }).click();
  await page.waitForFunction(() => (window.fake.args.startJob ?? []).length === 1);
  const [[request]] = await page.evaluate(() => window.fake.args.startJob);
  assert.equal(request.review, true);
  await page.close();
});

test("a culled job started from far down the new-job tab opens at its top, its counters in view as the first stack is selected", async () => {
  const photo = (id) => ({
    id, name: `IMG_${1000 + id}.JPG`, thumb: null, state: "keeper", aiState: "keeper", overridden: false, stackId: id, reasons: [], faces: 0,
    peopleCount: null, score: 1, moment: null, why: null, issues: [], judgeStatus: "waiting", rotate: 0, width: 6000, height: 4000,
    capturedAt: null, camera: null, lens: null, focalMm: null, fNumber: null, exposure: null, iso: null,
  });
  const ids = [1, 2, 3, 4, 5, 6, 7, 8];
  const cullView = {
    counts: { photos: 8, scored: 8, pending: 0, keepers: 8, look: 0, similar: 0, reject: 0, judged: 0, judging: 8, judgeOnGpu: false, startedAt: null, scoredAt: null, doneAt: null },
    stacks: ids.map((id) => ({ id, photoIds: [id], keeperIds: [id], bestId: id })),
    photos: ids.map(photo),
  };
  const page = await openRoot({
    snapshots: { "j-new": snap("j-new", { cull: true, galleryTitle: "Smith & Jones Wedding", counts: { photos: 8, previewsDone: 0, uploadsDone: 0 } }) },
    answers: { ...NEW_JOB_ANSWERS, busySource: null, cullView, cullHandoff: { state: "waiting" } },
    folders: ["/media/ana/SSD_1"],
  });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("button", { name: "Add destination" }).click();
  await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: /Smith & Jones Wedding/ }).click();
  const start = page.getByRole("button", { name: "Start job" });
  await page.locator(".newjob-footer-status").getByText("Ready in under a minute").waitFor();
  await start.scrollIntoViewIfNeeded();
  await start.click();

  await page.getByRole("listbox", { name: "Stacks" }).getByRole("option", { selected: true }).waitFor();
  // What shows of the job: the rows of the page between the tabs and the window's foot.
  const seen = async (locator) => {
    const [box, views] = [await locator.boundingBox(), await page.locator(".views").boundingBox()];
    return box !== null && box.y >= views.y && box.y + box.height <= views.y + views.height;
  };
  assert.ok(await seen(page.getByRole("heading", { name: "Smith & Jones Wedding" })), "the job's title shows");
  assert.ok(await seen(page.getByText("AI culled", { exact: true })), "the counters show");
  await page.close();
});

test("an unfinished job resumes into its tab, or is discarded only after asking", async () => {
  const unfinished = {
    id: "j5", createdAt: "2026-10-28T14:05:00Z", sourceLabel: "NIKON Z6", galleryTitle: null, status: "stopped", jobNumber: "2411", jobName: "Garden",
    files: 3000, destinations: 2, verified: 1240, forGallery: 2900, published: 800,
  };
  const page = await openRoot({ answers: { ...NEW_JOB_ANSWERS, listCards: [], unfinishedJobs: [unfinished], resumeJob: null, discardJob: null } });
  await page.getByText("Unfinished job · 2411 Garden").waitFor();
  // How far it got, so the photographer knows what a Resume still has to do.
  const line = page.locator(".newjob-unfinished .caption");
  assert.match(await line.textContent(), /^NIKON Z6 · started \d\d:\d\d · 1,240 of 3,000 files copied and verified · 800 of 2,900 photos in the gallery · verified copies and finished uploads are kept$/);
  await page.getByRole("button", { name: "Discard", exact: true }).click();
  await page.getByText("Discard this unfinished job?").waitFor();
  await page.getByRole("button", { name: "Keep it" }).click();
  assert.equal(await callCount(page, "discardJob"), 0);
  const reads = await callCount(page, "unfinishedJobs");
  await page.getByRole("button", { name: "Discard", exact: true }).click();
  await page.getByRole("button", { name: "Discard job" }).click();
  assert.equal(await settledCallCount(page, "unfinishedJobs", reads + 1), reads + 1, "read again after discarding");
  assert.deepEqual(await page.evaluate(() => window.fake.args.discardJob), [["j5"]]);

  await page.getByRole("button", { name: "Resume" }).click();
  await page.getByRole("tab", { name: "Job", exact: true }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.fake.args.getSnapshot), [["j5"]]);
  assert.deepEqual(await page.evaluate(() => window.fake.args.resumeJob), [["j5"]]);
  await page.close();
});

test("a new gallery over the plan's limit: the service's message shows as text and the upgrade opens through the opener", async () => {
  const limit = { status: "limitReached", message: "<b>Free</b> plans keep 3 galleries.", upgradeUrl: "https://plumeris.example/upgrade" };
  for (const [what, answer] of [
    ["refused", { reject: "Plumeris couldn’t create the gallery." }],
    ["limit", limit],
  ]) {
    const page = await openRoot({ account: { ...ACCOUNT, manage: true }, answers: { ...NEW_JOB_ANSWERS, createGallery: answer } });
    await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
    await page.getByRole("button", { name: /Gallery/ }).click();
    await page.getByText("New gallery…").click();
    const name = page.getByLabel("Gallery name");
    // The job name in use: the first event's capture day and the card's name.
    assert.equal(await name.inputValue(), "2026-10-28 EOS_DIGITAL", what);
    await page.getByRole("button", { name: "Create" }).click();
    if (what === "refused") {
      await page.getByRole("alert").getByText("Plumeris couldn’t create the gallery.").waitFor();
      assert.equal(await name.inputValue(), "2026-10-28 EOS_DIGITAL", "what was typed stays");
    } else {
      await page.getByText("Gallery limit reached").waitFor();
      await page.getByText(limit.message, { exact: true }).waitFor();
      assert.equal(await page.locator(".vorn-modal b").count(), 0, "no markup from the service");
      await page.getByRole("button", { name: "Upgrade to Pro" }).click();
      assert.deepEqual(await page.evaluate(() => window.fake.args.openStudioPage), [[limit.upgradeUrl]]);
      assert.equal(await page.getByText("Gallery limit reached").count(), 0);
    }
    await page.close();
  }
});

test("a card list asked before a card event and answered after it does not undo the event", async () => {
  // The first list is still on its way when the card is inserted; it then answers that there is
  // no card, as it would have at the moment it was asked.
  const page = await openRoot({ answers: NEW_JOB_ANSWERS, sequences: { listCards: [{ held: "first-list" }] } });
  const source = page.getByRole("region", { name: "Source" });
  await settledCallCount(page, "listCards", 1);
  await emit(page, "cards-changed", [CARD]);
  await source.getByText(CARD.path, { exact: true }).waitFor();
  await page.evaluate(() => window.fake.release("first-list", []));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await source.getByText(CARD.path, { exact: true }).count(), 1);
  // A list asked after the event counts: the card taken out while the window was away goes.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.evaluate(() => (window.__fakeSetup.answers.listCards = []));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await source.getByText("Insert a memory card", { exact: true }).waitFor();
  await page.close();
});

test("a start that set a damaged job history aside says so until dismissed", async () => {
  const notice =
    "The job history was damaged and couldn't be read, so Tarnwick started a new one: jobs run before now aren't listed, but your settings were kept. The damaged file is kept as /home/ana/.local/share/com.plumeris.ingest/ingest-damaged-2026-12-19T14-06-45Z.db.";
  const info = { version: "0.2.7", build: "1", os: "Linux · x86_64", updatesConfigured: true, autoUpdate: true };
  const page = await openRoot({ answers: { appInfo: { ...info, startNotice: notice } } });
  const alert = page.getByRole("alert").filter({ hasText: "The job history was damaged" });
  assert.equal(await alert.textContent(), notice);
  await alert.getByRole("button", { name: "Dismiss" }).click();
  assert.equal(await alert.count(), 0);
  await page.close();
  // A usual start shows nothing.
  const usual = await openRoot({ answers: { appInfo: { ...info, startNotice: null } } });
  await settledCallCount(usual, "appInfo", 1);
  assert.equal(await usual.getByText("The job history was damaged").count(), 0);
  await usual.close();
});

test("a sign-in kept outside the desktop's keyring says where, once signed in, as a note that covers nothing", async () => {
  const notice =
    "The desktop's keyring could not store the Plumeris sign-in, so it is kept in /home/ana/.local/share/com.plumeris.ingest/credentials.json, readable only by you.";
  const info = { version: "0.2.7", build: "1", os: "Linux · x86_64", updatesConfigured: true, autoUpdate: true, startNotice: null };
  for (const signInNotice of [notice, null]) {
    // The sentence is there only after the save; the start before it asks for it and shows nothing.
    const page = await openRoot({
      sequences: { appInfo: [{ ...info, signInNotice: null }, { ...info, signInNotice }] },
      answers: { signIn: { account: ACCOUNT, workspaces: [] } },
    });
    await page.getByRole("button", { name: "Sign out of Plumeris" }).click();
    await page.getByLabel("Email address").fill("ana@example.com");
    await page.getByLabel("Password", { exact: true }).fill("secret");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    const connected = page.locator(".header-connection", { hasText: "Demo Studio · Connected" });
    await connected.waitFor();
    await settledCallCount(page, "appInfo", 2);
    const note = page.getByRole("status").filter({ hasText: "readable only by you" });
    if (signInNotice) {
      assert.equal(await note.textContent(), notice);
      // It informs: not an alert, not in the danger tone, and nothing of the header lies under it.
      assert.equal(await page.getByRole("alert").filter({ hasText: "readable only by you" }).count(), 0);
      const [box, header] = [await note.boundingBox(), await page.locator(".header").boundingBox()];
      assert.ok(box.y >= header.y + header.height, `the note at ${box.y} lies under the header, which ends at ${header.y + header.height}`);
      const shown = await page.evaluate(() => {
        const hit = (el) => {
          const r = el.getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        };
        const status = document.querySelector(".header-connection");
        return status.contains(hit(status));
      });
      assert.equal(shown, true, "the header's connection is not covered");
      const colours = await note.evaluate((el) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--vorn-color-danger)";
        document.body.append(probe);
        const danger = getComputedStyle(probe).color;
        probe.remove();
        const style = getComputedStyle(el);
        return { danger, border: style.borderBottomColor, background: style.backgroundColor, text: style.color };
      });
      for (const part of ["border", "background", "text"]) assert.notEqual(colours[part], colours.danger, part);
      await note.getByRole("button", { name: "Dismiss" }).click();
    }
    assert.equal(await note.count(), 0);
    await page.close();
  }
});

test("while a keyring call waits on the desktop's own prompt, the page says the keyring asks, on the sign-in screen and after", async () => {
  const asks = "Your desktop's keyring is asking for a password in a window of its own, which may be behind this one. Tarnwick keeps your sign-in there once you answer it.";
  for (const signedIn of [true, false]) {
    const page = await openRoot({});
    if (!signedIn) {
      await page.getByRole("button", { name: "Sign out of Plumeris" }).click();
      await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
    }
    const note = page.getByRole("status").filter({ hasText: asks });
    assert.equal(await note.count(), 0);
    await emit(page, "keyring-asks", { asking: true });
    await note.waitFor();
    assert.equal(await note.textContent(), asks);
    await emit(page, "keyring-asks", { asking: false });
    await note.waitFor({ state: "detached" });
    await page.close();
  }
});

test("the header and a job's footer say the same of the connection: a publishing job's newest word, else the account's", async () => {
  const cases = [
    // [what, the account read offline, the running job, the header, the job's footer]
    ["read offline at the start, the job's uploads get through", true, {}, "Demo Studio · Connected", "Network online"],
    ["read online, the job's uploads fail", false, { offline: true }, "Offline", "Network offline · uploads retrying"],
    ["a job that publishes nothing tells nothing: the account's read", true, { uploadsEnabled: false }, "Offline", "Network offline"],
  ];
  for (const [what, offline, over, header, footer] of cases) {
    const page = await openRoot({ account: { ...ACCOUNT, offline }, running: ["j1"], snapshots: { j1: snap("j1", { galleryTitle: "Smith", ...over }) } });
    await page.getByRole("main").getByRole("heading", { name: "Smith" }).waitFor();
    assert.equal(await page.locator(".header-connection").textContent(), header, what);
    assert.equal((await page.locator(".job-footer-state").textContent()).trim(), footer, what);
    await page.close();
  }
});

test("a gallery made while a gallery refresh answered keeps both", async () => {
  const account = { ...ACCOUNT, manage: true };
  const refreshed = { ...account, galleries: [...account.galleries, { id: "g2", title: "Garcia Engagement", photoCount: 0 }] };
  const page = await openRoot({
    account,
    answers: { ...NEW_JOB_ANSWERS, createGallery: { held: "made" } },
    // The refresh a job's finish asks for answers while the new gallery is being made; the one
    // the new gallery asks for after it is still on its way.
    sequences: { refreshGalleries: [refreshed, { pending: true }] },
  });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByText("New gallery…").click();
  await page.getByLabel("Gallery name").fill("Lee Anniversary");
  await page.getByRole("button", { name: "Create" }).click();
  await emit(page, "job-progress", snap("j7", { status: "complete", running: false }));
  await settledCallCount(page, "refreshGalleries", 1);
  await page.evaluate(() => window.fake.release("made", { status: "created", gallery: { id: "g3", title: "Lee Anniversary", photoCount: 0 } }));
  await settledCallCount(page, "refreshGalleries", 2);
  await page.getByRole("button", { name: /Gallery/ }).click();
  for (const title of ["Garcia Engagement", "Lee Anniversary", "Smith & Jones Wedding"]) {
    assert.equal(await page.getByRole("option", { name: new RegExp(title) }).count(), 1, title);
  }
  await page.close();
});
