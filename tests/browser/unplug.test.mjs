// The job screen's "Unplug safely" panel against the real application. The application runs in a
// mount namespace of its own in which each card is a real tmpfs that it takes for removable media,
// so "Eject" really unmounts it; the machine's own mount table never sees any of it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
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

before(async () => {
  if (problem) return;
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp(
    { TARNWICK_SERVER: standin.address },
    { mounts: [...cases.map((c) => ({ path: c.card, card: true })), { path: path.join(dir, "Refusing drive"), readOnly: true }] },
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

for (const c of cases) {
  test(`the unplug panel lists ${c.label} by its label${c.keep ? ", warns to keep it," : ""} and ejects it`, { skip: problem ?? false }, async () => {
    // The card's files are written inside the application's namespace, where the tmpfs is.
    const folder = path.join(app.inside(c.card), "DCIM/100CANON");
    await mkdir(folder, { recursive: true });
    for (const name of ["IMG_0001.CR3", "IMG_0002.CR3"]) await writeFile(path.join(folder, name), Buffer.alloc(4096, name));
    for (const d of c.destinations) await mkdir(d, { recursive: true });

    const started = await app.call("start_job", {
      request: { source: c.card, sourceLabel: c.label, destinations: c.destinations, previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
    });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const jobId = started.body;
    let snapshot;
    await until(async () => {
      snapshot = (await app.call("get_snapshot", { jobId })).body;
      return !snapshot.running;
    });
    assert.equal(snapshot.backupComplete, !c.keep, JSON.stringify(snapshot));

    const page = await browser.newPage({ viewport: { width: 1120, height: 900 } });
    page.setDefaultTimeout(120_000);
    page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
    await page.goto(app.address);
    await page.getByRole("button", { name: "Job history" }).click();
    await page.getByRole("button", { name: new RegExp(c.label) }).click();
    const main = page.getByRole("main");
    await main.getByRole("heading", { name: c.label }).waitFor();

    // Only the card can be ejected: the backups are folders on this computer's own disk, and the
    // refusing drive is no removable one.
    const panel = main.getByRole("region", { name: "Unplug safely" });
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
