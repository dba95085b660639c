// The job screen's "Unplug safely" panel against the real application. The application runs in a
// mount namespace of its own in which each card is a real tmpfs that it takes for removable media,
// so "Eject" really unmounts it and a file held open on a card really keeps it busy; the
// machine's own mount table never sees any of it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdir, mkdtemp, open as fsOpen, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, privateMountsProblem, STANDIN_PASSWORD, startApp, startStandIn, until } from "./harness.mjs";

const problem = privateMountsProblem();
const KEEP = "Not every original is verified yet. Keep the card until it is.";

let standin, browser, app;

// Each card goes to its own backup folder; the second also to a drive that refuses every write,
// so its job ends with originals that are not on every backup.
const dir = await mkdtemp(path.join(tmpdir(), "tarnwick-unplug-"));
const cases = [
  { label: "EOS_SAFE", card: path.join(dir, "EOS_SAFE"), destinations: [path.join(dir, "Backup safe")], keep: false },
  {
    label: "EOS_KEEP",
    card: path.join(dir, "EOS_KEEP"),
    destinations: [path.join(dir, "Backup keep"), path.join(dir, "Refusing drive")],
    keep: true,
  },
];
// A card that goes to a removable backup drive, so that the panel has two drives to eject.
const BUSY = { label: "EOS_BUSY", card: path.join(dir, "EOS_BUSY"), drive: path.join(dir, "Travel SSD") };

before(async () => {
  if (problem) return;
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp(
    { TARNWICK_SERVER: standin.address },
    {
      mounts: [
        ...[...cases.map((c) => c.card), BUSY.card, BUSY.drive].map((p) => ({ path: p, removable: true })),
        { path: path.join(dir, "Refusing drive"), readOnly: true },
      ],
    },
  );
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  await rm(dir, { recursive: true, force: true });
});

test("a card is taken for removable media only with the test switch", () => {
  const run = spawnSync(process.env.TARNWICK_BIN, ["--serve", "--removable-mount", dir], { encoding: "utf8", timeout: 60_000 });
  assert.equal(run.status, 2, run.stderr);
  assert.match(run.stderr, /^tarnwick: --removable-mount goes with --test-hooks\.$/m);
});

/** Writes two originals onto the card, inside the application's namespace where its tmpfs is. */
async function fillCard(card) {
  const folder = path.join(app.inside(card), "DCIM/100CANON");
  await mkdir(folder, { recursive: true });
  for (const name of ["IMG_0001.CR3", "IMG_0002.CR3"]) await writeFile(path.join(folder, name), Buffer.alloc(4096, name));
}

/** Copies the card to the destinations and waits for the job's end; gives its last snapshot. */
async function runJob(label, card, destinations) {
  await fillCard(card);
  for (const d of destinations) await mkdir(d, { recursive: true });
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: label, destinations, previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  let snapshot;
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId: started.body })).body;
    return !snapshot.running;
  });
  return snapshot;
}

/** The job's screen, opened from the history as the photographer would; gives the page and its unplug panel. */
async function openJob(label) {
  const page = await browser.newPage({ viewport: { width: 1120, height: 900 } });
  page.setDefaultTimeout(120_000);
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: new RegExp(label) }).click();
  const main = page.getByRole("main");
  await main.getByRole("heading", { name: label }).waitFor();
  return { page, panel: main.getByRole("region", { name: "Unplug safely" }) };
}

for (const c of cases) {
  test(`the unplug panel lists ${c.label} by its label${c.keep ? ", warns to keep it," : ""} and ejects it`, { skip: problem ?? false }, async () => {
    const snapshot = await runJob(c.label, c.card, c.destinations);
    assert.equal(snapshot.backupComplete, !c.keep, JSON.stringify(snapshot));
    const { page, panel } = await openJob(c.label);

    // Only the card can be ejected: the backups are folders on this computer's own disk, and the
    // refusing drive is no removable one.
    const row = panel.getByRole("listitem");
    await row.waitFor();
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator(".job-unplug-name").textContent(), c.label);
    assert.equal(await row.getByText(KEEP, { exact: true }).count(), c.keep ? 1 : 0);

    assert.ok(await app.mounted(c.card), "the card is mounted before the eject");
    await row.getByRole("button", { name: "Eject" }).click();
    await row.getByText("Safe to remove", { exact: true }).waitFor();
    assert.equal(await row.getByText(KEEP, { exact: true }).count(), 0);
    assert.equal(await app.mounted(c.card), false, "the card is unmounted in the application's namespace");
    await page.close();
  });
}

test("Eject all ejects the card and a removable backup; a card still in use says so and ejects on Try again", { skip: problem ?? false }, async () => {
  const snapshot = await runJob(BUSY.label, BUSY.card, [BUSY.drive]);
  assert.equal(snapshot.backupComplete, true, JSON.stringify(snapshot));
  const { page, panel } = await openJob(BUSY.label);
  const rows = panel.getByRole("listitem");
  await rows.first().waitFor();
  // The card first, by the job's label; the backup drive by its folder's name, having no label.
  assert.deepEqual(await rows.locator(".job-unplug-name").allTextContents(), [BUSY.label, path.basename(BUSY.drive)]);
  const [cardRow, driveRow] = [rows.nth(0), rows.nth(1)];

  // A file left open on the card keeps it busy, as a program reading it would.
  const open = await fsOpen(path.join(app.inside(BUSY.card), "DCIM/100CANON/IMG_0001.CR3"), "r");
  try {
    await panel.getByRole("button", { name: "Eject all" }).click();
    await driveRow.getByText("Safe to remove", { exact: true }).waitFor();
    await cardRow.getByText(`Couldn't eject ${BUSY.card}: a program is still using it. Close it and try again.`, { exact: true }).waitFor();
    assert.equal(await app.mounted(BUSY.drive), false, "the backup drive is unmounted");
    assert.ok(await app.mounted(BUSY.card), "the busy card is still mounted");
    // With one drive left waiting, there is nothing for "Eject all" to do that "Try again" does not.
    assert.equal(await panel.getByRole("button", { name: "Eject all" }).count(), 0);
  } finally {
    await open.close();
  }
  await cardRow.getByRole("button", { name: "Try again" }).click();
  await cardRow.getByText("Safe to remove", { exact: true }).waitFor();
  assert.equal(await app.mounted(BUSY.card), false, "the card is unmounted once nothing holds it");
  await page.close();
});
