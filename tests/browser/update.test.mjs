// Checking for and downloading an update from the settings panel, against the real application
// and a stand-in update feed: tools/model_host.mjs serves a manifest and a package over https
// with a test authority, and the package is signed at test time by Debian's minisign with a key
// pair made for this run.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn } from "./harness.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const VERSION = "0.3.0";
// Markup in the notes must reach the photographer as the characters the feed sent.
const NOTES = "Faster previews on large cards.\n<b>Bold</b> <img src=x onerror=\"window.injected=1\">";

let work, host, standin, browser, app, appEnv, served, key;

/** Puts a package for `version` on the feed, signed with this run's key, and the manifest that offers it. */
async function offer(version, notes) {
  const packageFile = path.join(served, "ingest", `tarnwick-${version}.tar.gz`);
  // Signed, but no .tar.gz of an install tree: the install refuses what it holds, on every try.
  await writeFile(packageFile, Buffer.from(`tarnwick ${version} for linux-x86_64\n`.repeat(2000)));
  execFileSync("minisign", ["-S", "-s", key, "-m", packageFile, "-t", `version:${version}`], { stdio: "ignore" });
  const manifest = {
    version,
    notes,
    pub_date: "2026-12-15T18:01:02Z",
    platforms: {
      "linux-x86_64": { url: `${host.address}/ingest/tarnwick-${version}.tar.gz`, signature: await readFile(`${packageFile}.minisig`, "utf8") },
    },
  };
  await writeFile(path.join(served, "ingest", "latest.json"), JSON.stringify(manifest));
}

/** Serves `folder` over https; resolves with its address and the authority that signed it. */
async function startFeedHost(folder, certs) {
  const child = spawn(process.execPath, [path.join(repo, "tools/model_host.mjs"), "--folder", folder, "--certs", certs], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^Model host at (https:\/\/127\.0\.0\.1:\d+) \(certificate authority (.+)\)$/m.exec(out);
      if (m) resolve(m);
    });
    child.on("exit", (code) => reject(new Error(`the feed host ended early (${code})`)));
  });
  return {
    address: line[1],
    ca: line[2],
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    },
  };
}

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "tarnwick-update-"));
  served = path.join(work, "served");
  await mkdir(path.join(served, "ingest"), { recursive: true });
  host = await startFeedHost(served, path.join(work, "certs"));

  // The key pair lives only in this run's temporary folder.
  const pub = path.join(work, "release.pub");
  key = path.join(work, "release.key");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", key], { stdio: "ignore" });
  await offer(VERSION, NOTES);

  standin = await startStandIn();
  browser = await launchChromium();
  appEnv = {
    TARNWICK_SERVER: standin.address,
    TARNWICK_UPDATE_FEED: `${host.address}/ingest/latest.json`,
    TARNWICK_UPDATE_PUBLIC_KEY: await readFile(pub, "utf8"),
    TARNWICK_UPDATE_CA: host.ca,
  };
  app = await startApp(appEnv);
  // The background check would otherwise find and fetch the update on its own 20 s after start,
  // and the test is about the photographer's buttons.
  const off = await app.call("set_auto_update", { enabled: false });
  assert.equal(off.status, 200, JSON.stringify(off.body));
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  await host?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

test("Settings checks the feed, shows the notes as text, downloads and verifies the package, and offers the restart", async () => {
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: /^Settings and help/ }).click();
  const region = page.getByRole("region", { name: "Software update" });
  await region.getByText("Not checked yet.").waitFor();
  const automatic = region.getByRole("switch", { name: /^Download updates automatically/ });
  await page.waitForFunction(() => document.querySelector('[aria-label="Software update"] [role="switch"]')?.disabled === false);
  assert.equal(await automatic.isChecked(), false, "the stored setting, read through app_info");

  await region.getByRole("button", { name: "Check for updates" }).click();
  await region.getByText(`Version ${VERSION} is available.`).waitFor();
  const notes = region.locator(".about-notes");
  assert.equal(await notes.textContent(), NOTES);
  assert.equal(await notes.locator("b, img").count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  await region.getByRole("button", { name: "Download" }).click();
  await region.getByText(`Version ${VERSION} is downloaded and verified.`).waitFor();
  const restart = region.getByRole("button", { name: "Restart to update" });
  assert.equal(await restart.isEnabled(), true);
  // The application keeps the same word.
  assert.deepEqual((await app.call("update_status")).body, { state: "ready", version: VERSION });

  if (process.env.TARNWICK_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.TARNWICK_SCREENSHOTS, "settings-panel.png") });
  }
  await page.close();
});

test("a package the install refuses for what it holds stops being ready, says why, and is not offered again", { timeout: 180_000 }, async () => {
  // Where the first test left it: the package downloaded and verified, though it holds no install tree.
  assert.deepEqual((await app.call("update_status")).body, { state: "ready", version: VERSION });
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  const banner = page.locator(".update-banner");
  await banner.getByText(`Tarnwick ${VERSION} is ready to install.`).waitFor();
  await banner.getByRole("button", { name: "Restart to update" }).click();
  const refusal = /^The update could not be installed: the package /;
  await banner.getByText(refusal).waitFor();
  // The application changed the status before it answered the install.
  const after = (await app.call("update_status")).body;
  assert.equal(after.state, "failed", JSON.stringify(after));
  const { message } = after;
  assert.match(message, refusal);
  // Nothing is left to install: the banner keeps the sentence and offers no restart.
  assert.equal(await banner.getByRole("button", { name: "Restart to update" }).count(), 0);

  await banner.getByRole("button", { name: "Details" }).click();
  const region = page.getByRole("region", { name: "Software update" });
  const line = region.locator(".about-update-line");
  await line.getByText(message, { exact: true }).waitFor();
  assert.equal(await region.getByRole("button", { name: "Restart to update" }).count(), 0);
  assert.equal(await page.getByRole("alert").count(), 0, "the sentence is said once");

  // The feed still offers the same package: a check does not offer it again.
  const checked = page.waitForResponse((r) => r.url().endsWith("/ipc/check_for_updates"));
  await region.getByRole("button", { name: "Try again" }).click();
  assert.deepEqual(await (await checked).json(), { state: "failed", message });
  assert.deepEqual((await app.call("update_status")).body, { state: "failed", message });
  await line.getByText(message, { exact: true }).waitFor();
  assert.equal(await region.getByRole("button", { name: "Download" }).count(), 0);
  await page.close();

  // Started again, the application still knows the package it refused: a check says why again
  // and offers nothing to download.
  await app.quit();
  app = await startApp(appEnv, { home: app.home });
  assert.deepEqual((await app.call("check_for_updates")).body, { state: "failed", message });
  const download = await app.call("download_update");
  assert.equal(download.status, 400, JSON.stringify(download.body));

  // A new package is offered as any other.
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  const again = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  again.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await again.goto(app.address);
  await again.getByRole("button", { name: /^Settings and help/ }).click();
  const shown = again.getByRole("region", { name: "Software update" });
  await shown.locator(".about-update-line").getByText(message, { exact: true }).waitFor();
  await offer("0.3.1", null);
  await shown.getByRole("button", { name: "Try again" }).click();
  await shown.getByText("Version 0.3.1 is available.").waitFor();
  await shown.getByRole("button", { name: "Download" }).waitFor();
  await again.close();
});
