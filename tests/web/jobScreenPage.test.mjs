// The job screen in Chromium over the scripted bridge: what a finished job says about the card,
// the attention list's actions and texts, addresses from the service going only to the opener,
// and moving between the job's views.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, emit, openRoot } from "./root-page.mjs";

const dest = (over = {}) => ({ idx: 0, path: "/media/ana/SSD_2/Weddings", role: "full", verified: 100, failed: 0, total: 100, complete: true, bytesLeft: 0, bytesPerSec: 0, ...over });
const snap = (over = {}) => ({
  jobId: "j1",
  status: "attention",
  running: false,
  paused: false,
  offline: true,
  source: "/media/ana/EOS_DIGITAL",
  sourceLabel: "EOS_DIGITAL",
  galleryId: "g1",
  galleryTitle: "Smith & Jones Wedding",
  folderName: "2025-06-14 Smith",
  uploadsEnabled: true,
  uploadBytesPerSec: 0,
  backupComplete: true,
  attentionTotal: 0,
  destinations: [dest()],
  ...over,
  counts: { photos: 100, totalFiles: 100, previewsDone: 100, uploadsDone: 40, ...(over.counts ?? {}) },
});

async function openJob(snapshot, replies = {}, account = ACCOUNT) {
  const page = await openRoot({ account, running: [snapshot.jobId], snapshots: { [snapshot.jobId]: snapshot }, answers: replies });
  await page.getByRole("tab", { name: new RegExp(snapshot.galleryTitle ?? snapshot.sourceLabel) }).click();
  await page.getByRole("heading", { name: snapshot.galleryTitle ?? snapshot.sourceLabel }).waitFor();
  return page;
}
const argsOf = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);
const main = (page) => page.getByRole("main");

test("a finished job with uploads waiting for the connection says why, and that the card is safe to remove", async () => {
  // Plumeris was out of reach when the account was last read; the job's run is over, so nothing
  // of it retries.
  const page = await openJob(snap(), { driveInfo: { label: "Drive", volume: null, ejectable: true }, ejectVolume: null }, { ...ACCOUNT, offline: true });
  const m = main(page);
  await m.getByText("Needs attention", { exact: true }).first().waitFor();
  await m.getByText("60 photos are not in the gallery yet.").waitFor();
  assert.equal(await m.getByText("Nothing needs attention.").count(), 0);
  await m.getByText("Every original is verified on every full backup drive").waitFor();
  const network = m.locator(".job-footer-state");
  await network.getByText("Network offline").waitFor();
  assert.equal((await network.textContent()).includes("retrying"), false);

  const unplug = m.getByRole("region", { name: "Unplug safely" });
  await unplug.getByText("EOS_DIGITAL").waitFor();
  assert.equal(await unplug.getByText("Not every original is verified yet. Keep the card until it is.").count(), 0);
  await unplug.getByRole("button", { name: "Eject all" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".job-unplug .vorn-chip").length === 2);
  assert.deepEqual(await argsOf(page, "ejectVolume"), [["/media/ana/EOS_DIGITAL"], ["/media/ana/SSD_2/Weddings"]]);

  // Until every original is verified, the card's row says to keep it.
  await emit(page, "job-progress", snap({ jobId: "j1", backupComplete: false, destinations: [dest({ verified: 90 })] }));
  await m.getByText("Not yet safe to format the card").waitFor();
  await m.getByText("10 originals are not verified on SSD_2 · Weddings.").waitFor();
  await m.getByRole("button", { name: "Close job" }).waitFor();
  await page.close();
});

test("attention items: reasons as text, retry and upgrade through the application's commands", async () => {
  const item = (over) => ({ stage: "upload", fileId: 1, destIdx: null, relPath: "DCIM/100/IMG_1.JPG", reason: "", upgradeUrl: null, previewLive: false, ...over });
  const s = snap({
    attentionTotal: 5,
    counts: { planHeld: 2, uploadsDone: 100 },
    attention: [
      item({ reason: '<img src=x onerror="window.hacked=1">Timed out.' }),
      item({ stage: "plan", fileId: 2, relPath: "DCIM/100/IMG_2.CR3", reason: "RAW photos need Pro.", upgradeUrl: "javascript:window.hacked=1" }),
      item({ stage: "plan", fileId: 3, relPath: "DCIM/100/IMG_3.CR3", reason: "RAW photos need Pro.", upgradeUrl: "https://plumeris.example/upgrade" }),
      item({ stage: "backup", fileId: 4, destIdx: 0, relPath: "DCIM/100/IMG_4.JPG", reason: "The copy read back differently.", previewLive: true }),
    ],
  });
  const page = await openJob(s, { retryFailed: null, openPlanPage: null, openStudioPage: null });
  const m = main(page);
  await m.getByText('<img src=x onerror="window.hacked=1">Timed out.').waitFor();
  await m.getByText("Preview is live, but the backup is not safe").waitFor();
  await m.getByRole("region", { name: "Needs attention" }).getByText("SSD_2 · Weddings", { exact: true }).waitFor();
  await m.getByRole("button", { name: "Retry failed" }).click();
  await m.getByRole("button", { name: "Publish held RAW photos" }).click();
  assert.deepEqual(await argsOf(page, "retryFailed"), [["j1"], ["j1"]]);

  const upgrades = m.getByRole("button", { name: "Upgrade" });
  await upgrades.nth(0).click();
  await upgrades.nth(1).click();
  await page.waitForFunction(() => window.fake.calls.includes("openStudioPage"));
  assert.deepEqual(await argsOf(page, "openPlanPage"), [[]], "an address that is no web page opens the plan page instead");
  assert.deepEqual(await argsOf(page, "openStudioPage"), [["https://plumeris.example/upgrade"]]);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await m.locator("a[href]").count(), 0, "no address from the service is a link of the page");
  await page.close();
});

test("a whole drive's trouble is one row that names the drive once, in its reason", async () => {
  const reason = "Drive SSD_2 is full: free 2.1 GB on it, then press Retry.";
  const s = snap({
    attentionTotal: 1,
    destinations: [dest({ path: "/media/ana/SSD_2", verified: 40 })],
    attention: [{ stage: "backup", fileId: 0, destIdx: 0, relPath: "/media/ana/SSD_2", reason, upgradeUrl: null, previewLive: false }],
  });
  const page = await openJob(s);
  const row = main(page).getByRole("region", { name: "Needs attention" }).locator(".job-attention-item");
  await row.getByText(reason, { exact: true }).waitFor();
  const text = await row.textContent();
  assert.equal(text.split("SSD_2").length - 1, 1, text);
  await page.close();
});

test("the share panel: the client link is text to copy and its pages open through the application", async () => {
  const page = await openJob(snap({ status: "complete", offline: false, counts: { uploadsDone: 100 } }), {
    galleryShare: { status: "link", url: "https://plumeris.example/s/abc", studioUrl: "https://plumeris.example/studio/g1", passwordProtected: true, expiresAt: null },
    openStudioPage: null,
    openGallery: null,
  });
  const m = main(page);
  await m.getByRole("button", { name: "Share link" }).click();
  const panel = m.getByRole("dialog", { name: "Share link" });
  await panel.getByText("Client link").waitFor();
  assert.equal(await panel.getByRole("textbox", { name: "Client link" }).inputValue(), "https://plumeris.example/s/abc");
  await panel.getByText("Password protected · No expiry date").waitFor();
  await panel.getByRole("button", { name: "Link settings" }).click();
  await panel.getByRole("button", { name: "Open in Plumeris" }).click();
  await page.waitForFunction(() => window.fake.calls.includes("openGallery"));
  assert.deepEqual(await argsOf(page, "openStudioPage"), [["https://plumeris.example/studio/g1"]]);
  assert.deepEqual(await argsOf(page, "galleryShare"), [["g1"]]);
  assert.equal(await m.locator("a[href]").count(), 0);
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
  await page.close();
});

test("a culled review job opens on the cull view and moves between its views; job errors of this job only", async () => {
  const page = await openJob(snap({ review: true, cull: true, counts: { reviewWaiting: 3 } }), { reviewItems: [], cullHandoff: null });
  const m = main(page);
  const views = m.getByRole("group", { name: "Job view" });
  assert.equal(await views.getByRole("button", { name: "Cull" }).getAttribute("aria-pressed"), "true");
  await m.getByRole("region", { name: "Cull" }).waitFor();
  await views.getByRole("button", { name: "Approve · 3" }).click();
  assert.equal(await views.getByRole("button", { name: "Approve · 3" }).getAttribute("aria-pressed"), "true");
  await views.getByRole("button", { name: "Overview" }).click();
  await m.getByText("Backup safety").waitFor();

  await emit(page, "job-error", { jobId: "other", message: "Another job's trouble." });
  await emit(page, "job-error", { jobId: "j1", message: "<b>The card was removed.</b>" });
  await m.getByRole("alert").getByText("<b>The card was removed.</b>").waitFor();
  assert.equal(await m.getByText("Another job's trouble.").count(), 0);
  await page.close();
});

test("approval view: two ticked stills turn together, are approved together, and a tiny level change is not sent", async () => {
  const still = (fileId, over = {}) => ({ fileId, name: `IMG_${fileId}.JPG`, previewPath: null, basePath: null, rotate: 0, straighten: 0, approved: false, ...over });
  const page = await openJob(snap({ review: true, counts: { reviewWaiting: 3 } }), {
    reviewItems: [still(1), still(2), still(3)],
    approvePhotos: null,
    suggestLevel: [{ fileId: 3, angle: 0.03 }],
  });
  await page.evaluate(() => {
    // Each edit answers the still as the application saved it.
    window.__fakeSetup.sequences = { editPhoto: [{ fileId: 1, name: "IMG_1.JPG", previewPath: null, basePath: null, rotate: 1, straighten: 0, approved: false }, { fileId: 2, name: "IMG_2.JPG", previewPath: null, basePath: null, rotate: 1, straighten: 0, approved: false }] };
  });
  const m = main(page);
  await m.getByRole("checkbox", { name: "Select IMG_1.JPG" }).check();
  await m.getByRole("checkbox", { name: "Select IMG_2.JPG" }).check();
  await m.getByText("2 selected").first().waitFor();
  await m.getByRole("button", { name: "Rotate right" }).click();
  await page.waitForFunction(() => (window.fake.args.editPhoto ?? []).length === 2);
  assert.deepEqual(await argsOf(page, "editPhoto"), [["j1", 1, 1, 0], ["j1", 2, 1, 0]]);

  await m.getByRole("button", { name: "Approve 2" }).click();
  await m.getByRole("button", { name: "Waiting 1" }).waitFor();
  assert.deepEqual(await argsOf(page, "approvePhotos"), [["j1", [1, 2]]]);

  await m.getByRole("button", { name: "Auto straighten all" }).click();
  await m.getByText("Nothing needed straightening").waitFor();
  assert.deepEqual(await argsOf(page, "suggestLevel"), [["j1", [3]]]);
  assert.equal((await argsOf(page, "editPhoto")).length, 2, "a 0.03° suggestion sends nothing");
  await page.close();
});

test("Show folder shows the working folder, and why it could not beside its button", async () => {
  const sorted = {
    state: "sorted",
    selectFirst: false,
    copyRequested: false,
    selects: { path: "/media/ana/SSD/Job/Selects", photos: 12 },
    others: { path: "/media/ana/SSD/Job/Others", photos: 30 },
    notSorted: 0,
    problems: [],
    sentAt: null,
    copy: null,
  };
  const why = "Couldn't show the folder: path doesn't exist.";
  const page = await openRoot({
    running: ["j1"],
    snapshots: { j1: snap({ cull: true }) },
    answers: { cullHandoff: sorted },
    sequences: { revealInFolder: [{ reject: why }, null] },
  });
  await page.getByRole("tab", { name: /Smith & Jones Wedding/ }).click();
  const line = page.locator(".job-handoff");
  const show = line.getByRole("button", { name: "Show folder" });
  await show.click();
  await line.getByRole("alert").getByText(why, { exact: true }).waitFor();
  assert.equal(await page.locator(".job-error").getByText(why).count(), 0, "the sentence went to the foot of the page too");
  await show.click();
  await page.waitForFunction(() => (window.fake.args.revealInFolder ?? []).length === 2);
  await line.getByRole("alert").waitFor({ state: "detached" });
  assert.deepEqual(await argsOf(page, "revealInFolder"), [["/media/ana/SSD/Job"], ["/media/ana/SSD/Job"]]);
  await page.close();
});

test("the hand-off line of a sorted cull and its action", async () => {
  // A sort that left a photo where it was says "short": its folders, its action and its problem
  // still show.
  const sorted = {
    state: "short",
    selectFirst: false,
    copyRequested: false,
    selects: { path: "/media/ana/SSD/Job/Selects", photos: 12 },
    others: { path: "/media/ana/SSD/Job/Others", photos: 30 },
    notSorted: 1,
    problems: ["IMG_9.CR3 is open in another program."],
    sentAt: null,
    copy: null,
  };
  const page = await openJob(snap({ cull: true }), { cullHandoff: sorted, sendToLightroom: { ...sorted, state: "sent", problems: [] } });
  const m = main(page);
  await m.getByText("Selects 12").waitFor();
  await m.getByRole("button", { name: "/media/ana/SSD/Job" }).click();
  await m.getByRole("dialog", { name: "Where the photos were sorted" }).getByText("IMG_9.CR3 is open in another program.").waitFor();
  await page.keyboard.press("Escape");
  await m.getByText("1 photo wasn't sorted: IMG_9.CR3 is open in another program.").waitFor();
  // From here on the application reports the selects as sent, whenever the page asks.
  await page.evaluate(() => (window.__fakeSetup.answers.cullHandoff = window.__fakeSetup.answers.sendToLightroom));
  await m.getByRole("button", { name: "Send Selects to Lightroom" }).click();
  await m.getByText("Lightroom hand-off request written", { exact: true }).waitFor();
  assert.deepEqual(await argsOf(page, "sendToLightroom"), [["j1"]]);
  // The window comes back into focus: the status is fetched again, not as an opening.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => (window.fake.args.cullHandoff ?? []).length >= 2);
  const polls = await argsOf(page, "cullHandoff");
  assert.deepEqual(polls[0], ["j1", true], "the job's first status is checked against its drive");
  assert.ok(polls.slice(1).every((a) => a[1] === false), JSON.stringify(polls));
  await page.close();
});

test("a hand-off action that fails says why beside its own button, not at the foot of the page", async () => {
  const sorted = {
    state: "short",
    selectFirst: false,
    copyRequested: false,
    selects: { path: "/media/ana/SSD/Job/Selects", photos: 12 },
    others: { path: "/media/ana/SSD/Job/Others", photos: 30 },
    notSorted: 1,
    problems: ["IMG_9.CR3 is open in another program."],
    sentAt: null,
    copy: null,
  };
  // [the command, the button pressed, where the button is]
  const cases = [
    ["sortCull", "Sort again", ".job-handoff-problems"],
    ["sendToLightroom", "Send Selects to Lightroom", ".job-head-actions"],
  ];
  for (const [command, label, place] of cases) {
    const why = `${label} failed: the drive SSD is not connected.`;
    const page = await openJob(snap({ cull: true }), { cullHandoff: sorted, [command]: { reject: why } });
    const m = main(page);
    await m.getByRole("button", { name: label }).click();
    await m.locator(place).getByRole("alert").getByText(why, { exact: true }).waitFor();
    assert.equal(await page.locator(".job-error").getByText(why).count(), 0, `${label}: the sentence went to the foot of the page`);
    await page.close();
  }
});

test("news of the cull inside the hand-off's fetch interval is fetched once the interval ends", async () => {
  const waiting = { state: "waiting", selectFirst: false, copyRequested: true, selects: null, others: null, notSorted: 0, problems: [], sentAt: null, copy: null };
  const sorted = { ...waiting, state: "sorted", selects: { path: "/media/ana/SSD/Job/Selects", photos: 12 }, others: { path: "/media/ana/SSD/Job/Others", photos: 30 } };
  const page = await openRoot({ running: ["j1"], snapshots: { j1: snap({ cull: true }) }, answers: { cullHandoff: waiting } }, { clock: true });
  await page.clock.pauseAt(Date.now() + 60_000);
  const asked = async () => (await page.evaluate(() => window.fake.calls)).filter((c) => c === "cullHandoff").length;
  await page.getByRole("tab", { name: /Smith & Jones Wedding/ }).click();
  await main(page).getByText("Sorting after the cull").waitFor();
  await page.clock.runFor(5000);
  // The judge stores verdicts: the page asks while the sort has not begun.
  const before = await asked();
  await emit(page, "cull-progress", { jobId: "j1" });
  await page.clock.runFor(100);
  assert.equal(await asked(), before + 1);
  // The sort ends a moment later, and the news of it is the last this job gives.
  await page.evaluate((h) => (window.__fakeSetup.answers.cullHandoff = h), sorted);
  await emit(page, "cull-progress", { jobId: "j1" });
  await page.clock.runFor(100);
  assert.equal(await asked(), before + 1, "not again inside the interval");
  await page.clock.runFor(4000);
  assert.equal(await asked(), before + 2, "once the interval is over");
  await main(page).getByText("Selects 12").waitFor();
  await page.clock.runFor(20_000);
  assert.equal(await asked(), before + 2, "owed once, not polled");
  await page.close();
});

test("a tab whose first snapshot cannot be read says why and reads it again on request", async () => {
  const failure = "The job store couldn't be read: <disk I/O error>.";
  const page = await openRoot({ running: ["j1"], sequences: { getSnapshot: [{ reject: failure }, snap()] } });
  await page.getByRole("tab", { name: "Job", exact: true }).click();
  const m = main(page);
  await m.getByRole("alert").getByText(failure, { exact: true }).waitFor();
  assert.equal(await m.getByText("Loading job…").count(), 0);

  await m.getByRole("button", { name: "Try again" }).click();
  await m.getByRole("heading", { name: "Smith & Jones Wedding" }).waitFor();
  assert.equal(await m.getByText(failure).count(), 0);
  assert.deepEqual(await argsOf(page, "getSnapshot"), [["j1"], ["j1"]]);
  await page.close();
});

test("a tab that cannot read its job can still be closed", async () => {
  const page = await openRoot({ running: ["j1"], answers: { getSnapshot: { reject: "No job j1." } } });
  await page.getByRole("tab", { name: "Job", exact: true }).click();
  await main(page).getByRole("alert").getByText("No job j1.").waitFor();
  await main(page).getByRole("button", { name: "Close job" }).click();
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  assert.equal(await page.getByRole("tablist").count(), 0);
  await page.close();
});

test("a refused decision takes back only its own photo, not a decision made on another while it was on its way", async () => {
  const counts = { photos: 2, scored: 2, pending: 0, keepers: 0, look: 0, similar: 2, reject: 0, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
  const photo = (id) => ({
    id, name: `IMG_${id}.JPG`, thumb: null, state: "similar", aiState: "similar", overridden: false, stackId: id, reasons: [], faces: 0, facesChecked: true,
    peopleCount: null, score: 1, moment: null, why: null, issues: [], judgeStatus: "none", rotate: 0, width: 6000, height: 4000, capturedAt: null,
    camera: null, lens: null, focalMm: null, fNumber: null, exposure: null, iso: null,
  });
  const view = { counts, stacks: [1, 2].map((id) => ({ id, photoIds: [id], keeperIds: [], bestId: id })), photos: [photo(1), photo(2)] };
  const page = await openRoot({
    running: ["j1"],
    snapshots: { j1: snap({ cull: true }) },
    answers: { cullView: view, cullHandoff: { state: "waiting" } },
    sequences: { setCullState: [{ held: "first" }, { pending: true }] },
  });
  await page.getByRole("tab", { name: /Smith & Jones Wedding/ }).click();
  const card = (id) => main(page).locator(`.cull-card[data-photo="${id}"]`);
  await main(page).getByRole("option", { name: /^IMG_1\.JPG/ }).click();
  await page.keyboard.press("x");
  await card(1).and(page.locator(".cull-state-reject")).waitFor();
  await main(page).getByRole("option", { name: /^IMG_2\.JPG/ }).click();
  await page.keyboard.press("p");
  await card(2).and(page.locator(".cull-state-keeper")).waitFor();
  await page.evaluate(() => window.fake.refuse("first", "Couldn't save the decision: the job store is busy."));
  await main(page).getByRole("alert").getByText("Couldn't save the decision: the job store is busy.").waitFor();
  await card(1).and(page.locator(".cull-state-similar")).waitFor();
  assert.equal(await card(2).and(page.locator(".cull-state-keeper")).count(), 1, "the other photo's decision stays");
  await page.close();
});

test("a fetch of the cull view never puts back a turn that an unanswered turn has replaced", async () => {
  const counts = { photos: 1, scored: 1, pending: 0, keepers: 0, look: 0, similar: 1, reject: 0, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
  const photo = { id: 1, name: "IMG_1.JPG", thumb: null, state: "similar", aiState: "similar", overridden: false, stackId: 0, reasons: [], faces: 0, peopleCount: null, score: 1, moment: null, why: null, issues: [], judgeStatus: "none", width: 6000, height: 4000, capturedAt: null, camera: null, lens: null, focalMm: null, fNumber: null, exposure: null, iso: null };
  const view = (rotate) => ({ counts, stacks: [{ id: 0, photoIds: [1], keeperIds: [], bestId: 1 }], photos: [{ ...photo, rotate }] });
  const page = await openRoot(
    { running: ["j1"], snapshots: { j1: snap({ cull: true }) }, answers: { cullView: view(0) }, sequences: { setCullRotate: [{ held: "turn" }] } },
    { clock: true },
  );
  // From here the page's time moves only when the test moves it; its frames stand still too, so
  // the test polls from here rather than waiting in the page.
  await page.clock.pauseAt(Date.now() + 60_000);
  const asked = async (name) => (await page.evaluate(() => window.fake.calls)).filter((c) => c === name).length;
  const script = (name, answer) => page.evaluate(([n, a]) => (window.__fakeSetup.answers[n] = a), [name, answer]);
  await page.getByRole("tab", { name: /Smith & Jones Wedding/ }).click();
  await main(page).getByRole("option", { name: /^IMG_1\.JPG/ }).click();
  await page.clock.runFor(5000);
  const settled = await asked("cullView");
  assert.ok(settled > 0);

  await script("cullView", { held: "fetch" });
  await page.keyboard.press("]");
  await page.clock.runFor(10);
  assert.equal(await asked("setCullRotate"), 1);
  // Progress asks for a fresh view while the turn is still unanswered.
  await emit(page, "cull-progress", { jobId: "j1" });
  await page.clock.runFor(5000);
  const early = (await asked("cullView")) > settled;
  await script("setCullRotate", view(2));
  await page.evaluate((v) => window.fake.release("turn", v), view(1));
  await page.clock.runFor(10);
  // The application answers a fetch with the turn as it stood when the fetch was asked.
  assert.equal(await asked("cullView"), settled + 1);
  await page.evaluate((v) => window.fake.release("fetch", v), view(early ? 0 : 1));
  await page.clock.runFor(10);

  await page.keyboard.press("]");
  await page.clock.runFor(10);
  assert.deepEqual((await argsOf(page, "setCullRotate")).map((a) => a[2]), [1, 2]);
  await page.close();
});

test("the cull's details view is a table with column headers, a row per stack or, unstacked, per frame", async () => {
  const counts = { photos: 3, scored: 3, pending: 0, keepers: 1, look: 0, similar: 1, reject: 1, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
  const photo = (id, stackId, state, over = {}) => ({
    id, name: `IMG_${id}.JPG`, thumb: null, state, aiState: state, overridden: false, stackId, reasons: [], faces: 0, facesChecked: true, peopleCount: null, score: 1,
    moment: null, why: null, issues: [], judgeStatus: "none", rotate: 0, width: 6000, height: 4000, capturedAt: null, camera: null, lens: null,
    focalMm: null, fNumber: null, exposure: null, iso: null, ...over,
  });
  const cullView = {
    counts,
    stacks: [{ id: 0, photoIds: [1, 2], keeperIds: [1], bestId: 1 }, { id: 1, photoIds: [3], keeperIds: [], bestId: 3 }],
    photos: [photo(1, 0, "keeper", { faces: 2, moment: "first-dance" }), photo(2, 0, "similar"), photo(3, 1, "reject", { reasons: ["soft"] })],
  };
  const page = await openJob(snap({ cull: true }), { cullView, cullHandoff: { state: "waiting" } });
  await main(page).getByRole("group", { name: "Layout" }).getByRole("button", { name: "Details view" }).click();
  const cases = [
    ["Stacked", "Stacks", [["IMG_1.JPG", "21", "Keeper", "Sharp", "2", "First dance"], ["IMG_3.JPG", "Single", "Rejected", "Soft", "None", ""]]],
    ["Unstacked", "Photos", [["IMG_1.JPG", "1/2", "Keeper", "Sharp", "2", "First dance"], ["IMG_2.JPG", "2/2", "Similar", "Sharp", "None", ""], ["IMG_3.JPG", "Single", "Rejected", "Soft", "None", ""]]],
  ];
  for (const [stacking, name, rows] of cases) {
    await main(page).getByRole("group", { name: "Stacking" }).getByRole("button", { name: stacking, exact: true }).click();
    const table = main(page).getByRole("table", { name });
    await table.waitFor();
    assert.deepEqual(await table.getByRole("columnheader").allTextContents(), ["", "File", "Stack", "Cull", "Focus", "Faces", "Moment"], stacking);
    const cells = await table.locator("tbody tr:not([hidden])").evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent.trim())));
    assert.deepEqual(cells, rows, stacking);
  }
  // A row selects its frame.
  await main(page).getByRole("table", { name: "Photos" }).getByRole("row", { name: /IMG_2\.JPG/ }).click();
  await main(page).getByRole("complementary", { name: "Selected photo" }).getByText("IMG_2.JPG").first().waitFor();
  await page.close();
});

test("the approval rail lines up every tick box and name, whatever a row holds, and cuts no name", async () => {
  const long = "2026-10-28_Smith-and-Jones-Wedding_Ceremony_0004.JPG";
  const still = (fileId, over = {}) => ({ fileId, name: `IMG_${fileId}.JPG`, previewPath: null, basePath: null, rotate: 0, straighten: 0, approved: false, ...over });
  const page = await openJob(snap({ review: true, counts: { reviewWaiting: 3 } }), {
    reviewItems: [still(1, { previewPath: "/cache/1.jpg" }), still(2), still(3, { approved: true, previewPath: "/cache/3.jpg" }), still(4, { name: long })],
  });
  const m = main(page);
  await m.getByRole("group", { name: "Stills" }).getByRole("button", { name: "All", exact: true }).click();
  const rows = m.locator(".job-approve-list li");
  await rows.nth(3).waitFor();
  const boxes = await m.getByRole("checkbox").evaluateAll((all) => all.map((b) => Math.round(b.getBoundingClientRect().left)));
  assert.equal(boxes.length, 5, "Select all and one box per still");
  assert.deepEqual(new Set(boxes).size, 1, `tick boxes at ${boxes}`);
  const names = [];
  for (const name of ["IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG", long]) {
    const text = rows.getByText(name, { exact: true });
    names.push(Math.round((await text.boundingBox()).x));
    assert.ok(await text.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight), `${name} is drawn whole`);
    const [row, box] = [await text.locator("xpath=ancestor::li").boundingBox(), await text.boundingBox()];
    assert.ok(box.x + box.width <= row.x + row.width, `${name} stays inside its row`);
  }
  assert.equal(new Set(names).size, 1, `names at ${names}`);
  await page.close();
});

test("faces that were never looked for read as not checked, not as none", async () => {
  const counts = { photos: 3, scored: 3, pending: 0, keepers: 0, look: 0, similar: 3, reject: 0, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
  const photo = (id, over) => ({ id, name: `IMG_${id}.JPG`, thumb: null, state: "similar", aiState: "similar", overridden: false, stackId: id - 1, reasons: [], faces: 0, facesChecked: true, peopleCount: null, score: 1, moment: null, why: null, issues: [], judgeStatus: "none", rotate: 0, width: 6000, height: 4000, capturedAt: null, camera: null, lens: null, focalMm: null, fNumber: null, exposure: null, iso: null, ...over });
  const photos = [photo(1, { facesChecked: false }), photo(2, {}), photo(3, { faces: 2 })];
  const view = { counts, stacks: photos.map((p) => ({ id: p.stackId, photoIds: [p.id], keeperIds: [], bestId: p.id })), photos };
  const page = await openRoot({ running: ["j1"], snapshots: { j1: snap({ cull: true }) }, answers: { cullView: view } });
  await page.getByRole("tab", { name: /Smith & Jones Wedding/ }).click();
  const details = main(page).locator(".cull-details");
  const expected = [
    ["IMG_1", "FocusSharpEyesNot checkedFacesNot checked"],
    ["IMG_2", "FocusSharpEyesNo facesFacesNone"],
    ["IMG_3", "FocusSharpEyesOpenFaces2 faces"],
  ];
  for (const [name, text] of expected) {
    await main(page).getByRole("option", { name: new RegExp(`^${name}\\.JPG`) }).click();
    await main(page).locator(".cull-inspector-body .cull-file-name", { hasText: `${name}.JPG` }).waitFor();
    assert.equal(await details.textContent(), text, name);
  }

  // The details view's Faces column says the same.
  await main(page).getByRole("button", { name: "Details view" }).click();
  const rows = main(page).locator(".cull-details-table tbody tr");
  await rows.first().waitFor();
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.children[5].textContent)), ["Not checked", "None", "2"]);
  await page.close();
});

test("a grid of many stacks shows every card, each shaped by its photo before its thumbnail comes, and a far card's decision goes out", async () => {
  // Width, height and quarter turns of a photo, and its card picture's width at the default size
  // of 220 px: the photo's shape as shown, or 3:2 when its size is not known.
  const shapes = [
    [6000, 4000, 0, 330],
    [4000, 6000, 0, 147],
    [6000, 4000, 1, 147],
    [3000, 3000, 0, 220],
    [0, 0, 0, 330],
  ];
  const n = 300;
  const photo = (id) => {
    const [width, height, rotate] = shapes[id % shapes.length];
    return {
      id, name: `IMG_${id}.JPG`, thumb: null, state: "similar", aiState: "similar", overridden: false, stackId: id, reasons: [], faces: 0, facesChecked: true,
      peopleCount: null, score: 1, moment: null, why: null, issues: [], judgeStatus: "none", rotate, width, height, capturedAt: null, camera: null, lens: null,
      focalMm: null, fNumber: null, exposure: null, iso: null,
    };
  };
  const ids = [...Array(n).keys()];
  const counts = { photos: n, scored: n, pending: 0, keepers: 0, look: 0, similar: n, reject: 0, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
  const cullView = { counts, stacks: ids.map((id) => ({ id, photoIds: [id], keeperIds: [], bestId: id })), photos: ids.map(photo) };
  const last = n - 1;
  const decided = { ...cullView, photos: cullView.photos.map((p) => (p.id === last ? { ...p, state: "reject", overridden: true } : p)) };
  const page = await openJob(snap({ cull: true }), { cullView, cullHandoff: { state: "waiting" }, setCullState: decided });
  const stacks = main(page).getByRole("listbox", { name: "Stacks" });
  await stacks.getByRole("option", { name: `IMG_${last}.JPG`, exact: true }).waitFor();
  assert.deepEqual(await stacks.getByRole("option").evaluateAll((all) => all.map((o) => o.getAttribute("aria-label"))), ids.map((id) => `IMG_${id}.JPG`));
  const widths = await stacks.locator(".cull-card-picture").evaluateAll((all, k) => all.slice(0, k).map((el) => el.getBoundingClientRect().width), shapes.length);
  assert.deepEqual(widths, shapes.map((s) => s[3]));

  const far = stacks.getByRole("option", { name: `IMG_${last}.JPG`, exact: true });
  await far.getByRole("button", { name: "Similar. Change decision" }).click();
  await far.getByRole("menuitemradio", { name: "Reject (X)" }).click();
  await far.getByRole("button", { name: "Rejected. Change decision" }).waitFor();
  assert.deepEqual(await argsOf(page, "setCullState"), [["j1", last, "reject"]]);
  await page.close();
});

test("an ended sign-in is said in the header, not 'Offline', with a way to sign in again that keeps the job's tab", async () => {
  // Told by a running job whose uploads wait for it.
  const waiting = snap({ status: "running", running: true, offline: false, signInEnded: true, counts: { uploadsDone: 40 } });
  let page = await openJob(waiting);
  const header = page.getByRole("banner");
  await header.getByText("Plumeris sign-in ended").waitFor();
  assert.equal(await header.getByText("Offline").count(), 0);
  await main(page).getByText("Sign-in ended", { exact: true }).waitFor();
  await header.getByRole("button", { name: "Sign in again" }).click();
  await page.getByRole("heading", { name: /Sign in to/ }).waitFor();
  await page.close();

  // Told by the account when the window opens.
  page = await openRoot({ account: { ...ACCOUNT, signInEnded: true } });
  await page.getByRole("banner").getByText("Plumeris sign-in ended").waitFor();
  await page.close();
});

// What the tab, the head and the counters said at each change of the page, from now until the
// test asks: a word shown for a moment between two snapshots is caught too.
async function watchTexts(page) {
  await page.evaluate(() => {
    window.seenTexts = [];
    const look = () => {
      const texts = [...document.querySelectorAll(".tab-state, .job-head-actions .vorn-chip, .job-head-actions button, .job-handoff, .job-counter")].map(
        (e) => e.textContent,
      );
      window.seenTexts.push(texts);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  });
  return () => page.evaluate(() => window.seenTexts);
}
const tabText = (page) => page.locator(".tab-state").textContent();

test("a pause or a stop says Pausing… or Stopping… until no copy writes to the drive any more", async () => {
  const running = snap({ status: "running", running: true, offline: false, backupComplete: false, destinations: [dest({ verified: 40, complete: false })] });
  const page = await openJob(running);
  const m = main(page);
  const drive = m.getByRole("region", { name: "Backup · SSD_2 · Weddings" });
  const cases = [
    { name: "paused, a copy ends its chunk", over: { paused: true, halting: "pausing" }, tab: "Pausing…", head: "Pausing…" },
    { name: "paused", over: { status: "paused", paused: true, halting: null }, tab: "Paused", head: "Paused" },
    { name: "stop asked, the run still goes", over: { halting: "stopping" }, tab: "Stopping…", head: "Stopping…" },
    { name: "stopped, a copy still writing", over: { status: "stopped", running: false, halting: "stopping" }, tab: "Stopping…", head: "Stopping…", drive: "Stopping…" },
    { name: "stopped", over: { status: "stopped", running: false, halting: null }, tab: "Stopped", head: "Stopped", drive: "Stopped" },
  ];
  for (const c of cases) {
    await emit(page, "job-progress", { ...running, ...c.over });
    await m.locator(".job-head-actions").getByText(c.head, { exact: true }).waitFor();
    assert.equal(await tabText(page), c.tab, c.name);
    if (c.drive) assert.equal((await drive.locator(".vorn-chip").textContent()).trim(), c.drive, c.name);
  }
  await page.close();
});

const cullCounts = (over = {}) => ({ photos: 3000, scored: 3000, pending: 0, failed: 0, keepers: 900, look: 300, similar: 1500, reject: 300, judged: 0, judging: 0, judgeOnGpu: false, startedAt: "2026-10-28T14:00:00Z", scoredAt: null, doneAt: null, ...over });
const waitingStatus = (waitingFor, counts) => ({ state: "waiting", selectFirst: false, copyRequested: true, selects: null, others: null, notSorted: 0, problems: [], sentAt: null, copy: null, waitingFor, judged: counts.judged, judging: counts.judging, counts });

test("a culled job says Complete only once nothing works on its photos, its head and tab in one word, and its counters say the same", async () => {
  const running = snap({ status: "running", running: true, cull: true, offline: false });
  const during = cullCounts({ scored: 2951, pending: 49 });
  const judging = (judged, total) => cullCounts({ judged, judging: total - judged, scoredAt: "2026-10-28T14:10:00Z" });
  const finished = cullCounts({ judged: 1770, scoredAt: "2026-10-28T14:10:00Z", doneAt: "2026-10-28T14:11:25Z" });
  // The cull view, fetched on its own schedule, answers what it read before the run ended: the
  // counters follow the status the badge is decided from, not an older or a newer read.
  const view = { counts: during, stacks: [], photos: [] };
  const page = await openJob(running, { cullHandoff: waitingStatus("run", during), cullView: view });
  const m = main(page);
  const note = (label) => m.getByRole("region", { name: label }).locator(".job-counter-note");
  const chip = m.locator(".job-head-actions .vorn-chip");
  await m.getByText("49 photos still to score").waitFor();
  const seen = await watchTexts(page);
  // The head's badge and the tab at each change of the page.
  await page.evaluate(() => {
    window.headAndTab = [];
    const look = () => window.headAndTab.push([document.querySelector(".job-head-actions .vorn-chip")?.textContent ?? null, document.querySelector(".tab-state")?.textContent ?? null]);
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const script = (h) => page.evaluate((a) => (window.__fakeSetup.answers.cullHandoff = a), h);

  // The run ends with photos still to score while the judge has begun on the scored ones: the
  // judge's count is not the work left, the job is finishing.
  await script(waitingStatus("judge", cullCounts({ scored: 2994, pending: 6, judged: 21, judging: 7 })));
  await emit(page, "job-progress", { ...running, status: "complete", running: false });
  await m.getByText("6 photos still to score").waitFor({ timeout: 1500 });
  await chip.getByText("Finishing…", { exact: true }).waitFor({ timeout: 1500 });
  assert.equal(await tabText(page), "Finishing…");

  // Every photo scored; the judge goes on.
  await script(waitingStatus("judge", judging(0, 1423)));
  await emit(page, "cull-progress", { jobId: "j1" });
  await chip.getByText("Judging 0 / 1,423", { exact: true }).waitFor({ timeout: 6000 });
  assert.equal(await tabText(page), "Judging 0 / 1,423");
  assert.equal(await note("AI culled").textContent(), "Done in 10 min 00 s");
  assert.match(await note("Vorn AI").textContent(), /^Checking moments/);

  // The judge on its last moments, while the cull view has already heard it is done.
  await page.evaluate((v) => (window.__fakeSetup.answers.cullView = v), { counts: finished, stacks: [], photos: [] });
  await script(waitingStatus("judge", judging(1766, 1770)));
  await emit(page, "cull-progress", { jobId: "j1" });
  await chip.getByText("Judging 1,766 / 1,770", { exact: true }).waitFor({ timeout: 6000 });
  assert.equal(await tabText(page), "Judging 1,766 / 1,770");
  assert.match(await note("Vorn AI").textContent(), /^Checking moments/);

  // Sorted: now it is complete.
  await script({ ...waitingStatus("", finished), state: "sorted", selects: { path: "/media/ana/SSD_2/Weddings/Job/Selects", photos: 900 }, others: { path: "/media/ana/SSD_2/Weddings/Job/Others", photos: 2100 } });
  await emit(page, "cull-progress", { jobId: "j1" });
  await chip.getByText("Complete", { exact: true }).waitFor({ timeout: 6000 });
  assert.equal(await tabText(page), "Complete");
  assert.equal(await note("Vorn AI").textContent(), "Done in 11 min 25 s");

  // Never "Complete" while the photos were still being scored, judged or sorted, and never
  // "Done" on the judge's counter while the badge beside it says it judges.
  for (const frame of await seen()) {
    const sorted = frame.some((t) => t.startsWith("Selects 900"));
    assert.ok(sorted || !frame.includes("Complete"), JSON.stringify(frame));
    const judgingWord = frame.some((t) => t.startsWith("Judging "));
    assert.ok(!judgingWord || !frame.some((t) => t.startsWith("Vorn AI") && t.includes("Done in")), JSON.stringify(frame));
    assert.ok(!frame.some((t) => t.includes(" · Finishing") || t.includes(" · Judging") || t.includes("Complete · ")), JSON.stringify(frame));
  }
  // Once the run is over the tab says what the badge says, word for word and in the same draw.
  const drawn = await page.evaluate(() => window.headAndTab);
  assert.ok(drawn.length > 0);
  for (const [head, tab] of drawn) if (head !== null) assert.equal(tab, head, JSON.stringify([head, tab]));
  await page.close();
});

test("a stopped culled job says Stopped where nothing works any more, and the hand-off line no longer waits", async () => {
  const running = snap({ status: "running", running: true, cull: true, offline: false, backupComplete: false, destinations: [dest({ verified: 1200, total: 3000, complete: false })] });
  const counts = cullCounts({ scored: 1200, pending: 1800 });
  const page = await openJob(running, { cullHandoff: waitingStatus("run", counts), cullView: { counts, stacks: [], photos: [] } });
  const m = main(page);
  await m.getByText("Sorting after the cull").waitFor();
  await m.getByText("1,800 photos still to score").waitFor();
  const seen = await watchTexts(page);
  await page.evaluate((a) => (window.__fakeSetup.answers.cullHandoff = a), waitingStatus("copies", counts));
  const stoppedAt = Date.now();
  await emit(page, "job-progress", { ...running, status: "stopped", running: false });
  await m.getByText("Not sorted: photos are still to be copied, and nothing is copying them now").waitFor({ timeout: 1500 });
  assert.ok(Date.now() - stoppedAt < 1500);
  assert.equal(await m.getByRole("region", { name: "Vorn AI" }).locator(".job-counter-note").textContent(), "Stopped");
  assert.equal((await m.getByRole("region", { name: "Copied" }).locator(".job-counter-note").textContent()).includes("the job has stopped"), true);
  for (const frame of await seen()) {
    if (frame.includes("Stopped")) assert.ok(!frame.some((t) => t.includes("Sorting after the cull")), JSON.stringify(frame));
  }
  await page.close();
});
