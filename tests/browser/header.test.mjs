// The working screens' header against the real application and the Plumeris stand-in: who is
// signed in and whether Plumeris answers, the storage badge by how full the studio is, the
// internet speed test, the settings overlay, and snapshots of jobs that have no tab.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  DEMO_EMAIL,
  launchChromium,
  STANDIN_PASSWORD,
  startApp,
  startServiceProxy,
  startStandIn,
  until,
} from "./harness.mjs";

let standin, proxy, browser, app;

before(async () => {
  standin = await startStandIn();
  proxy = await startServiceProxy(standin.address);
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: proxy.address, TARNWICK_SPEEDTEST: proxy.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await proxy?.stop();
  await standin?.stop();
});

/** `prepare` runs on the new page before it loads, e.g. to answer some of its requests. */
async function openSignedIn(prepare = async () => {}) {
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await prepare(page);
  await page.goto(app.address);
  await page.locator("header.header").waitFor();
  return page;
}

test("the header names the studio, the photographer and the service it talks to", async () => {
  proxy.reset();
  const page = await openSignedIn();
  const connection = page.locator(".header-connection");
  assert.equal((await connection.textContent()).trim(), "Demo Studio · Connected");
  assert.equal(await connection.getAttribute("title"), proxy.address);
  assert.equal(await page.locator(".header-connection .vorn-dot").getAttribute("class"), "vorn-dot vorn-tone-success");
  assert.equal(await page.locator(".header-brand .vorn-namemark").textContent(), "Tarnwick by Plumeris");

  const avatar = page.locator(".avatar");
  assert.equal(await avatar.getAttribute("title"), DEMO_EMAIL);
  assert.equal(await avatar.locator(".avatar-name").textContent(), "Demo Photographer");
  assert.equal(await avatar.locator(".avatar-email").textContent(), DEMO_EMAIL);
  assert.match(await avatar.locator("img").getAttribute("src"), /^data:image\/png;base64,/);
  // The picture is the one the service gave, and it loaded under the page's content policy.
  assert.ok(await avatar.locator("img").evaluate((img) => img.complete && img.naturalWidth > 0));

  const storage = page.locator(".storage");
  assert.equal(await storage.locator(".storage-label").textContent(), "Plumeris · 12.9 GB of 215 GB");
  assert.equal(await storage.getAttribute("title"), "12,884,901,888 of 214,748,364,800 bytes · 6.0% · Pro plan");

  await page.getByRole("button", { name: "Settings and help" }).click();
  // The build is the commit the tree is at, which the program was built from.
  let commit = "unknown";
  try {
    commit = execFileSync("git", ["-C", import.meta.dirname, "rev-parse", "--short", "HEAD"], { encoding: "utf8" }).trim();
  } catch {}
  await page.getByText(`Version 0.2.7 · build ${commit}`, { exact: true }).waitFor();
  await page.getByRole("button", { name: "Settings and help" }).click();
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.close();
});

test("with Plumeris out of reach the saved account opens offline", async () => {
  proxy.reset();
  proxy.down = true;
  const page = await openSignedIn();
  const connection = page.locator(".header-connection");
  assert.equal((await connection.textContent()).trim(), "Offline");
  assert.equal(await page.locator(".header-connection .vorn-dot").getAttribute("class"), "vorn-dot vorn-tone-warning");
  assert.equal(await connection.getAttribute("title"), proxy.address);
  await page.close();
  proxy.down = false;
});

test("a Plumeris answer that cannot be read keeps the account online and says so in our words", async () => {
  proxy.reset();
  proxy.answer["GET /api/lightroom/connect"] = () => ({ json: { workspaces: 7 } });
  const page = await openSignedIn();
  await page
    .getByRole("status")
    .getByText(
      "Plumeris answered in a form this version of Tarnwick can't read, so the galleries shown are the ones saved last; try again later, or check for an update of Tarnwick in Settings.",
      { exact: true },
    )
    .waitFor();
  assert.equal((await page.locator(".header-connection").textContent()).trim(), "Demo Studio · Connected");
  assert.equal(await page.locator(".header-connection .vorn-dot").getAttribute("class"), "vorn-dot vorn-tone-warning");
  assert.equal(await page.getByText("Unexpected Plumeris response", { exact: false }).count(), 0);
  await page.close();
  proxy.reset();
});

test("the storage badge warns above 80 %, alarms above 95 %, fills at most the bar, and hides without a quota", async () => {
  const table = [
    // [usedBytes, totalBytes, tone, label, bar]
    [80e9, 100e9, "neutral", "Plumeris · 80 GB of 100 GB", "80"],
    [81e9, 100e9, "warning", "Plumeris · 81 GB of 100 GB", "81"],
    [95.5e9, 100e9, "danger", "Plumeris · 95.5 GB of 100 GB", "96"],
    [1.3e12, 1e12, "danger", "Plumeris · 1.3 TB of 1 TB", "100"],
    [5e9, 0, null, null, null],
  ];
  for (const [usedBytes, totalBytes, tone, label, bar] of table) {
    proxy.reset();
    proxy.edit["GET /api/publish/me"] = (me) => ({ ...me, storage: { usedBytes, totalBytes } });
    const page = await openSignedIn();
    await page.locator(".header-connection", { hasText: "Connected" }).waitFor();
    const storage = page.locator(".storage");
    if (tone === null) {
      assert.equal(await storage.count(), 0, "no quota, no badge");
    } else {
      assert.equal(await storage.getAttribute("class"), `storage vorn-tone-${tone}`, label);
      assert.equal(await storage.locator(".storage-label").textContent(), label);
      assert.equal(await page.getByRole("progressbar", { name: "Plumeris storage used" }).getAttribute("aria-valuenow"), bar);
    }
    await page.close();
  }
  proxy.reset();
});

test("the speed widget measures the connection on demand, and says so when there is none", async () => {
  proxy.reset();
  const page = await openSignedIn();
  const widget = page.locator(".speed");
  assert.equal(await widget.getAttribute("title"), "Measure download, upload and ping (about 15 seconds)");
  await page.getByRole("button", { name: "Test internet speed" }).click();
  const result = page.locator(".speed", { hasText: / Mbps$/ });
  await result.waitFor();
  // Over loopback the connection is fast: a good tone, both rates, the ping and the time.
  const figures = await result.locator(".speed-figure").allTextContents();
  assert.equal(figures.length, 2, "download and upload");
  for (const figure of figures) assert.match(figure, /^\d+(\.\d)?$/);
  assert.match(await result.getAttribute("title"), /^Good for uploading · ping \d+ ms · tested \d\d:\d\d\nClick to test again$/);
  assert.equal(await result.locator(".vorn-dot").getAttribute("class"), "vorn-dot vorn-tone-success");
  assert.ok(proxy.seen["GET /__down"] > 0 && proxy.seen["POST /__up"] > 0, "the test went to the speed-test service");

  proxy.down = true;
  await result.click();
  const failed = page.locator(".speed", { hasText: "No internet · retry" });
  await failed.waitFor();
  assert.match(await failed.getAttribute("title"), /^Speed test could not reach the internet: .+\nClick to test again$/);
  assert.equal(await failed.locator(".vorn-dot").getAttribute("class"), "vorn-dot vorn-tone-danger");
  proxy.down = false;
  await page.close();
});

test("a job's snapshot makes no tab by itself", async () => {
  proxy.reset();
  const page = await openSignedIn();
  await page.evaluate(async () => {
    window.__heard = 0;
    await window.__tarnwickBackend.onProgress(() => window.__heard++);
  });
  await app.emit("job-progress", {
    jobId: "job-without-tab",
    status: "running",
    running: true,
    paused: false,
    offline: false,
    source: "/media/demo/EOS_DIGITAL",
    sourceLabel: "EOS_DIGITAL",
    uploadsEnabled: true,
    uploadBytesPerSec: 4_000_000,
    counts: { photos: 10, uploadsDone: 2 },
    destinations: [],
  });
  await page.waitForFunction(() => window.__heard === 1);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  // Were the job counted as open, its upload rate would replace the speed test button.
  await page.getByRole("button", { name: "Test internet speed" }).waitFor();
  assert.equal(await page.getByRole("tablist").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Sign out of Plumeris" }).count(), 1, "no open job runs");
  await page.close();
});

test("an inserted card becomes the source, and leaves with its card", async () => {
  proxy.reset();
  // The cards are the test's own: the page's own list_cards (asked at start and whenever the
  // window gains focus, at moments the test does not choose) answers the same list as the last
  // "cards-changed", as the application's two would, so no late answer can undo an event. The
  // answer is in place before the page loads, so even its first list is the test's.
  let inserted = [];
  const page = await openSignedIn((p) => p.route("**/ipc/list_cards", (route) => route.fulfill({ json: inserted })));
  const insert = async (cards) => {
    inserted = cards;
    await app.emit("cards-changed", cards);
  };
  const source = page.getByRole("region", { name: "Source" });
  await source.getByText("Insert a memory card", { exact: true }).waitFor();
  // The drop zone is drawn before the page's event stream is open, and an event sent before
  // then reaches no one. Sending the same list again changes nothing once it has stuck.
  const chosen = source.getByText("/media/demo/EOS_DIGITAL", { exact: true });
  const change = source.getByText("Change card");
  await until(async () => {
    await insert([
      { path: "/media/demo/EOS_DIGITAL", label: "EOS_DIGITAL" },
      { path: "/media/demo/NIKON Z6", label: "NIKON Z6" },
    ]);
    return change.waitFor({ timeout: 1000 }).then(() => true, () => false);
  });
  // The first newly inserted card is taken; with two cards the tile offers the other.
  await chosen.waitFor();
  // The chosen card is removed: the source goes, and the card still inserted is no new card.
  await insert([{ path: "/media/demo/NIKON Z6", label: "NIKON Z6" }]);
  await source.getByText("Insert a memory card", { exact: true }).waitFor();
  assert.equal(await source.getByRole("button", { name: "NIKON Z6" }).count(), 1);
  await page.close();
});
