// The settings panel against the real application: a cloud provider connected through the cloud
// stand-in's consent page and disconnected again, and a support report whose draft carries the
// diagnostics without a single path of this computer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, privateMountsProblem, STANDIN_PASSWORD, startApp, startStandIn, until } from "./harness.mjs";

const SUPPORT = "support@plumeris.test";
// A backup drive that refuses every write gives the job problems to report; it needs a mount
// namespace of the application's own.
const mountsProblem = privateMountsProblem();
let standin, cloud, browser, app, dir, refusing;

/** build/asan/cloud-standin beside TARNWICK_BIN: its address and the client settings it prints. */
async function startCloudStandIn() {
  const exe = path.join(path.dirname(process.env.TARNWICK_BIN), "cloud-standin");
  const child = spawn(exe, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const env = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const lines = out.split("\n");
      if (lines.length < 7) return;
      const address = /^Cloud stand-in at (http:\/\/127\.0\.0\.1:\d+)/.exec(lines[0]);
      if (!address) return reject(new Error(`cloud-standin said: ${lines[0]}`));
      const settings = { TARNWICK_CLOUD_HOSTS: address[1] };
      for (const line of lines.slice(1, 6)) {
        const at = line.indexOf("=");
        settings[line.slice(0, at)] = line.slice(at + 1);
      }
      resolve(settings);
    });
    child.on("exit", (code) => reject(new Error(`cloud-standin ended early (${code})`)));
  });
  return {
    env,
    stop: async () => {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    },
  };
}

before(async () => {
  standin = await startStandIn();
  cloud = await startCloudStandIn();
  browser = await launchChromium();
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-settings-"));
  refusing = path.join(dir, "Refusing drive");
  app = await startApp(
    { TARNWICK_SERVER: standin.address, TARNWICK_SUPPORT_ADDRESS: SUPPORT, ...cloud.env },
    mountsProblem ? {} : { mounts: [{ path: refusing, readOnly: true }] },
  );
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await cloud?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function openSettings(section) {
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("button", { name: /^Settings and help/ }).click();
  await page.getByRole("group", { name: "Settings section" }).getByRole("button", { name: section }).click();
  return page;
}

test("a build that doesn't update itself shows its automatic downloads off and disabled, and why", async () => {
  // The test build names no key that updates are signed with; the stored switch is on.
  const page = await openSettings("About");
  const region = page.getByRole("region", { name: "Software update" });
  await region.getByText("This build doesn’t update itself. Install new versions from Plumeris.", { exact: true }).waitFor();
  assert.equal(await region.getByRole("button", { name: /Check for updates|Try again/ }).count(), 0);
  const toggle = region.getByRole("switch", { name: /^Download updates automatically/ });
  await region.getByText("Off: this build doesn’t update itself. Install new versions from Plumeris.").waitFor();
  assert.equal(await toggle.isDisabled(), true);
  assert.equal(await toggle.isChecked(), false);
  await page.close();
});

test("Dropbox connects through the browser consent and disconnects again", async () => {
  const page = await openSettings("Connections");
  const dropbox = page.getByRole("listitem", { name: "Dropbox", exact: true });
  await dropbox.getByText("Not connected").waitFor();
  await dropbox.getByRole("button", { name: "Connect" }).click();
  await dropbox.getByText("Waiting for Dropbox in your browser…").waitFor();

  // The photographer allows access on the provider's page, which sends the browser back to the
  // application's loopback listener with the code.
  let consent;
  await until(async () => {
    consent = (await app.opened()).find((u) => u.includes("/oauth2/authorize"));
    return consent !== undefined;
  });
  const approved = await fetch(`${consent}&approve=1`);
  assert.equal(approved.ok, true, `${approved.status} ${await approved.text()}`);

  await dropbox.locator(".vorn-chip", { hasText: "Connected" }).waitFor();
  const line = await dropbox.locator(".caption").textContent();
  assert.match(line, / · since \d{1,2} [A-Z][a-z]{2} \d{4}$/);
  const listed = (await app.call("cloud_connections")).body.find((c) => c.provider === "dropbox");
  assert.equal(listed.connected, true);
  if (process.env.TARNWICK_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.TARNWICK_SCREENSHOTS, "settings-connections-panel.png") });
  }

  await dropbox.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Dropbox is disconnected and Tarnwick's access was revoked.").waitFor();
  await dropbox.getByText("Not connected").waitFor();
  assert.equal((await app.call("cloud_connections")).body.find((c) => c.provider === "dropbox").connected, false);
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.close();
});

test("a report after a job with problems shows no path of this computer and opens a mail draft", async (t) => {
  const card = path.join(dir, "EOS_REPORT");
  const backup = path.join(dir, "Backup");
  await mkdir(path.join(card, "DCIM/100CANON"), { recursive: true });
  await mkdir(backup);
  for (const name of ["IMG_0001.CR3", "IMG_0002.CR3"]) {
    await writeFile(path.join(card, "DCIM/100CANON", name), Buffer.alloc(4096, name));
  }
  const destinations = mountsProblem ? [backup] : [backup, refusing];
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_REPORT", destinations, previewLongEdge: 2048, previewQuality: 85, pairMode: "both" },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  let snapshot;
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId: started.body })).body;
    return !snapshot.running && (snapshot.status === "complete" || snapshot.status === "attention");
  });
  if (mountsProblem) {
    t.diagnostic(`no refusing drive (${mountsProblem}): the job has no problems to report`);
  } else {
    assert.equal(snapshot.status, "attention", JSON.stringify(snapshot));
  }

  const page = await openSettings("Feedback");
  await page.getByText(`Goes to Plumeris support at ${SUPPORT}.`, { exact: false }).waitFor();
  await page.getByRole("textbox", { name: "Subject" }).fill("The card stopped copying");
  await page.getByRole("textbox", { name: "Message" }).fill("One photo was not copied.");
  await page.getByRole("switch", { name: /Include app version and system/ }).check();
  await page.getByRole("switch", { name: /Include recent problems/ }).check();
  const draft = page.getByLabel("Draft");
  await draft.getByText("Last job:").waitFor();
  await draft.getByText("System:").waitFor();
  const text = await draft.textContent();
  assert.match(text, /^One photo was not copied\.\n\n---\n/);
  if (!mountsProblem) {
    // The problems are there by the names of their files and drives; where they were is not. A
    // drive that refuses every write is one problem of the drive's.
    assert.match(text, /backup · Refusing drive: Drive Refusing drive became read-only/);
  }
  for (const privatePart of ["/home", "/tmp", dir, app.home, "EOS_REPORT/"]) {
    assert.equal(text.includes(privatePart), false, `the draft holds ${privatePart}:\n${text}`);
  }
  if (process.env.TARNWICK_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.TARNWICK_SCREENSHOTS, "settings-report-panel.png") });
  }

  await page.getByRole("button", { name: "Open in email app" }).click();
  await page.getByText("Your email app opened with the draft. Send it from there to finish.").waitFor();
  const mail = (await app.opened()).filter((u) => u.startsWith("mailto:"));
  assert.equal(mail.length, 1);
  const [to, query] = mail[0].slice("mailto:".length).split("?");
  assert.equal(to, SUPPORT);
  const fields = Object.fromEntries(query.split("&").map((p) => p.split("=").map(decodeURIComponent)));
  assert.equal(fields.subject, "Tarnwick Bug report: The card stopped copying");
  assert.equal(fields.body, text);
  await page.close();
});
