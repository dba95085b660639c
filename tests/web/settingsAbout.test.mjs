// The settings panel's About and updates and Help sections over the scripted bridge: the software
// update by state, the automatic-download and people switches, the plan lines, and the help's
// links and video rules by account.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, emit, openRoot } from "./root-page.mjs";

async function openSettings(setup) {
  const page = await openRoot(setup);
  await page.getByRole("button", { name: /^Settings and help/ }).click();
  await page.getByRole("heading", { name: "Settings and help" }).waitFor();
  return page;
}

const argsOf = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);
const updateRegion = (page) => page.getByRole("region", { name: "Software update" });
const updateButton = (page) => updateRegion(page).getByRole("button");
const autoSwitch = (page) => page.getByRole("switch", { name: /^Download updates automatically/ });
const errorLine = (page) => page.locator(".settings-error");

// The same moment on the browser's clock and on node's: both run in this process's time zone.
const CHECKED = new Date(2026, 11, 18, 9, 5, 0);

const UPDATE_CASES = [
  { status: { state: "idle" }, line: "Not checked yet.", button: "Check for updates" },
  { status: { state: "checking" }, line: "Checking for updates…", button: "Check for updates", busy: true },
  { status: { state: "upToDate", checkedAt: CHECKED.toISOString() }, line: "You’re up to date · checked 09:05", button: "Check for updates" },
  { status: { state: "available", version: "0.3.0", notes: null }, line: "Version 0.3.0 is available.", button: "Download" },
  {
    status: { state: "downloading", version: "0.3.0", downloaded: 5 * 1000 * 1000, total: 20 * 1000 * 1000 },
    line: "Downloading 0.3.0… 25% of 20.0 MB",
    button: "Downloading",
    busy: true,
  },
  { status: { state: "downloading", version: "0.3.0", downloaded: 1536, total: null }, line: "Downloading 0.3.0… 1.5 KB", button: "Downloading", busy: true },
  // A total of zero is no total: the bytes, not a percentage of nothing.
  { status: { state: "downloading", version: "0.3.0", downloaded: 2048, total: 0 }, line: "Downloading 0.3.0… 2.0 KB", button: "Downloading", busy: true },
  { status: { state: "ready", version: "0.3.0" }, line: "Version 0.3.0 is downloaded and verified.", button: "Restart to update" },
  { status: { state: "failed", message: "Couldn't check for updates: the feed answered with status 503" }, line: "Couldn't check for updates: the feed answered with status 503", button: "Try again", danger: true },
  { status: { state: "notConfigured" }, line: "This build doesn’t update itself. Install new versions from Plumeris.", button: null },
];

test("the software update's line, button and spinning icon follow every state the root view hears", async () => {
  const page = await openSettings({});
  const region = updateRegion(page);
  await region.getByText("Not checked yet.").waitFor();
  for (const c of UPDATE_CASES) {
    const what = JSON.stringify(c.status);
    await emit(page, "update-status", c.status);
    await region.locator(".about-update-line", { hasText: c.line }).waitFor();
    assert.equal(await region.locator(".about-update-line").textContent(), c.line, what);
    assert.equal(await region.locator(".about-update-line.vorn-tone-danger").count(), c.danger ? 1 : 0, what);
    assert.equal(await region.locator(".about-update-icon.vorn-spin").count(), c.busy ? 1 : 0, what);
    if (c.button === null) {
      assert.equal(await updateButton(page).count(), 0, what);
    } else {
      assert.equal(await updateButton(page).count(), 1, what);
      assert.equal((await updateButton(page).textContent()).trim(), c.button, what);
      assert.equal(await updateButton(page).getAttribute("aria-busy"), c.busy ? "true" : null, what);
    }
  }
  await page.close();
});

test("release notes are shown as text, and each button calls its command and shows what it answers", async () => {
  const notes = 'Faster previews.\n<img src=x onerror="window.injected=1"><b>Bold</b>';
  const page = await openSettings({
    answers: {
      checkForUpdates: { state: "available", version: "0.3.0", notes },
      downloadUpdate: { state: "ready", version: "0.3.0" },
    },
    installFails: "The update couldn't be installed: the disk is full.",
  });
  const region = updateRegion(page);
  await page.getByRole("button", { name: "Check for updates" }).click();
  await region.getByText("Version 0.3.0 is available.").waitFor();
  const shown = region.locator(".about-notes");
  assert.equal(await shown.textContent(), notes);
  assert.equal(await shown.locator("img, b").count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  await page.getByRole("button", { name: "Download" }).click();
  await region.getByText("Version 0.3.0 is downloaded and verified.").waitFor();
  assert.equal(await shown.count(), 0, "the notes go with the available state");

  // The install is the banner's: a rejection shows on the section's error line and the button
  // can be pressed again.
  await page.getByRole("button", { name: "Restart to update" }).click();
  await errorLine(page).getByText("The update couldn't be installed: the disk is full.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).isEnabled(), true);
  assert.deepEqual(
    await page.evaluate(() => window.fake.calls.filter((c) => ["checkForUpdates", "downloadUpdate", "installUpdate"].includes(c))),
    ["checkForUpdates", "downloadUpdate", "installUpdate"],
  );
  await page.close();
});

test("an event heard while a check runs wins over the check's later answer; a rejection shows on the error line", async () => {
  const page = await openSettings({
    sequences: { checkForUpdates: [{ held: "check" }, { reject: "Couldn't reach the update host." }] },
  });
  const region = updateRegion(page);
  const button = updateButton(page);
  await button.click();
  await page.waitForFunction(() => document.querySelector(".about-update button")?.getAttribute("aria-busy") === "true");
  // The feed was read by the background check meanwhile; the held answer is older news.
  await emit(page, "update-status", { state: "upToDate", checkedAt: null });
  await region.getByText("You’re up to date").waitFor();
  await page.evaluate(() => window.fake.release("check", { state: "available", version: "0.3.0", notes: null }));
  await page.waitForFunction(() => document.querySelector(".about-update button")?.getAttribute("aria-busy") === null);
  assert.equal(await region.locator(".about-update-line").textContent(), "You’re up to date");
  await emit(page, "update-status", { state: "idle" });
  await region.getByText("Not checked yet.").waitFor();
  await page.getByRole("button", { name: "Check for updates" }).click();
  await errorLine(page).getByText("Couldn't reach the update host.").waitFor();
  assert.equal(await region.locator(".about-update-line").textContent(), "Not checked yet.");
  await page.close();
});

test("a ready update waits while a job is active", async () => {
  const page = await openSettings({
    running: ["j1"],
    snapshots: {
      j1: {
        jobId: "j1", status: "running", running: true, paused: false, offline: false, source: "/media/ana/j1", sourceLabel: "Card j1",
        galleryTitle: null, uploadsEnabled: true, uploadBytesPerSec: 0, counts: { photos: 10, uploadsDone: 0 }, destinations: [],
      },
    },
    update: { state: "ready", version: "0.3.0" },
  });
  await page.getByRole("tab", { name: /Card j1/ }).waitFor();
  const region = updateRegion(page);
  await region.getByText("A job is open. The update installs when you restart after it finishes. Uploads are never interrupted.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart to update" }).isDisabled(), true);
  await page.close();
});

test("the automatic-download switch: on and disabled until app_info answers, then the stored value, sent when changed", async () => {
  const page = await openSettings({
    // The root view asks app_info once at start (its notice); the settings ask next.
    sequences: { appInfo: [{ held: "start" }, { held: "info" }] },
    answers: { setAutoUpdate: null },
  });
  await page.getByText("Reading version…").waitFor();
  assert.equal(await autoSwitch(page).isChecked(), true);
  assert.equal(await autoSwitch(page).isDisabled(), true);
  await page.evaluate(() =>
    window.fake.release("info", { version: "0.2.7", build: "19 · 99783eea", os: "Debian GNU/Linux 12 · x86_64", updatesConfigured: true, autoUpdate: false }),
  );
  await page.getByText("Version 0.2.7 · build 19 · 99783eea").waitFor();
  await page.getByText("Debian GNU/Linux 12 · x86_64").waitFor();
  await page.waitForFunction(() => document.querySelector('[aria-label="Software update"] [role="switch"]')?.disabled === false);
  assert.equal(await autoSwitch(page).isChecked(), false);
  await autoSwitch(page).click();
  await page.waitForFunction(() => document.querySelector('[aria-label="Software update"] [role="switch"]')?.checked);
  assert.deepEqual(await argsOf(page, "setAutoUpdate"), [[true]]);
  await page.close();
});

test("a build that doesn't update itself offers no check and no automatic downloads", async () => {
  const page = await openSettings({
    update: { state: "notConfigured" },
    answers: { appInfo: { version: "0.2.7", build: "1", os: "Linux", updatesConfigured: false, autoUpdate: true } },
  });
  await page.getByText("Version 0.2.7 · build 1").waitFor();
  await updateRegion(page).getByText("This build doesn’t update itself. Install new versions from Plumeris.", { exact: true }).waitFor();
  // Off, whatever the stored switch says, and why.
  assert.equal(await autoSwitch(page).isDisabled(), true);
  assert.equal(await autoSwitch(page).isChecked(), false);
  await updateRegion(page).getByText("Off: this build doesn’t update itself. Install new versions from Plumeris.").waitFor();
  assert.equal(await updateRegion(page).getByRole("button", { name: /Check for updates|Try again/ }).count(), 0);
  await page.close();
});

test("each people switch sends the whole settings and shows them once stored; a refusal keeps what was shown", async () => {
  const page = await openSettings({
    answers: { peopleSettings: { detection: false, autoScan: true }, setPeopleSettings: null },
    sequences: { setPeopleSettings: [null, null, { reject: "Couldn't save the setting: database is locked" }] },
  });
  const people = page.getByRole("region", { name: "People" });
  const find = people.getByRole("switch", { name: /^Find people in photos/ });
  const start = people.getByRole("switch", { name: /^Start as soon as a card is inserted/ });
  await people.getByText("Turn on Find people in photos first.").waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[aria-label="People"] [role="switch"]:not(:disabled)').length === 1);
  // Auto-scan is stored on, but shows on only with detection on.
  assert.equal(await start.isChecked(), false);
  assert.equal(await start.isDisabled(), true);

  await find.click();
  await people.getByText(/^Looks for faces right away/).waitFor();
  assert.equal(await start.isChecked(), true);
  await start.click();
  await page.waitForFunction(() => window.fake.calls.filter((c) => c === "setPeopleSettings").length === 2);
  await page.waitForFunction(() => !document.querySelectorAll('[aria-label="People"] [role="switch"]')[1].checked);

  await find.click();
  await errorLine(page).getByText("Couldn't save the setting: database is locked").waitFor();
  assert.equal(await find.isChecked(), true);
  assert.deepEqual(await argsOf(page, "setPeopleSettings"), [
    [{ detection: true, autoScan: true }],
    [{ detection: true, autoScan: false }],
    [{ detection: false, autoScan: false }],
  ]);
  await page.close();
});

test("a people switch pressed while the other one's change is on its way sends both changes", async () => {
  const page = await openSettings({
    answers: { peopleSettings: { detection: true, autoScan: true } },
    sequences: { setPeopleSettings: [{ held: "first" }, null] },
  });
  const people = page.getByRole("region", { name: "People" });
  const find = people.getByRole("switch", { name: /^Find people in photos/ });
  const start = people.getByRole("switch", { name: /^Start as soon as a card is inserted/ });
  await page.waitForFunction(() => document.querySelectorAll('[aria-label="People"] [role="switch"]:not(:disabled)').length === 2);
  await start.click();
  await find.click();
  await page.waitForFunction(() => window.fake.calls.filter((c) => c === "setPeopleSettings").length === 2);
  await page.evaluate(() => window.fake.release("first", null));
  await people.getByText("Turn on Find people in photos first.").waitFor();
  assert.deepEqual(await argsOf(page, "setPeopleSettings"), [[{ detection: true, autoScan: false }], [{ detection: false, autoScan: false }]]);
  assert.equal(await find.isChecked(), false);
  await page.close();
});

test("people switches stay disabled while the settings are unread", async () => {
  const page = await openSettings({ answers: { peopleSettings: { pending: true } } });
  const people = page.getByRole("region", { name: "People" });
  await people.getByText("Turn on Find people in photos first.").waitFor();
  for (const name of [/^Find people in photos/, /^Start as soon as a card is inserted/]) {
    assert.equal(await people.getByRole("switch", { name }).isDisabled(), true);
  }
  await page.close();
});

const PLAN_CASES = [
  { plan: { name: "Pro", raw: true }, label: "Plumeris plan · Pro", line: "RAW photos publish to your galleries.", upgrade: false },
  { plan: { name: "Free", raw: false }, label: "Plumeris plan · Free", line: "Supported photos publish. RAW is backed up only.", upgrade: true },
  {
    plan: null,
    label: "Plumeris plan · not reported",
    line: "Plumeris didn’t report your plan, so the Free rules apply: RAW is backed up only.",
    upgrade: true,
  },
];

test("the plan line says what RAW does on the account's plan and offers the upgrade where RAW is held back", async () => {
  for (const c of PLAN_CASES) {
    const page = await openSettings({ account: { ...ACCOUNT, plan: c.plan }, answers: { openPlanPage: null } });
    const about = page.getByRole("region", { name: "About" });
    await about.getByText(c.label).waitFor();
    await about.getByText(c.line).waitFor();
    const upgrade = about.getByRole("button", { name: "Upgrade" });
    assert.equal(await upgrade.count(), c.upgrade ? 1 : 0, c.label);
    if (c.upgrade) {
      await upgrade.click();
      await page.waitForFunction(() => window.fake.calls.includes("openPlanPage"));
    }
    await page.close();
  }
});

test("help: the password reset opens its page, and the video line follows the account's video mode", async () => {
  const cases = [
    { capabilities: [], plan: { name: "Pro", raw: true, video: true }, server: true, upgrades: 0 },
    { capabilities: ["video_publish"], plan: { name: "Free", raw: false, video: false }, server: false, upgrades: 2 },
    { capabilities: ["video_publish"], plan: { name: "Studio", raw: true, video: true }, server: false, upgrades: 0 },
  ];
  for (const c of cases) {
    const account = { ...ACCOUNT, plan: c.plan, profile: { ...ACCOUNT.profile, capabilities: c.capabilities } };
    const page = await openSettings({ account, answers: { openAccountPage: { reject: "No browser could be opened." } } });
    await page.getByRole("group", { name: "Settings section" }).getByRole("button", { name: "Help", exact: true }).click();
    const files = page.getByRole("region", { name: "File types and plan limits" });
    await files.waitFor();
    const video = files.locator("li", { hasText: /^Video/ });
    const serverText = "Video is backed up on every plan. Tarnwick doesn’t publish video yet, whatever your plan.";
    assert.equal((await video.textContent()) === serverText, c.server, JSON.stringify(c));
    assert.equal(await files.getByRole("button", { name: "Upgrade" }).count(), c.upgrades, JSON.stringify(c));
    await page.getByRole("button", { name: "Reset it in Plumeris" }).click();
    await errorLine(page).getByText("No browser could be opened.").waitFor();
    assert.deepEqual(await argsOf(page, "openAccountPage"), [["forgot-password"]]);
    await page.close();
  }
});
