// The search panel against the real application: the tiny search model downloaded over https
// from the stand-in model host, a folder of three coloured photos indexed, and the red one found,
// opened and shown in its folder; then, started again on a computer without a desktop, a culled
// job's selects found and counted beside them, and where a select is said when it cannot be shown.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn, until } from "./harness.mjs";

const run = promisify(execFile);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// Where the model hub serves the search model's files, for the revision the application asks for.
const HUB = "onnx-community/embeddinggemma-2-ONNX/resolve/daa72c51243991dfcaf9f9137d2c573d8f7790c0";
const COLOURS = { red: "#e02020", green: "#20c020", blue: "#2040e0" };

let dir, host, standin, browser, app, env, photos;

/** A colour's photo as the browser paints it, JPEG bytes. */
async function paint(colour) {
  const painter = await browser.newPage();
  const data = await painter.evaluate((fill) => {
    const c = document.createElement("canvas");
    c.width = 240;
    c.height = 160;
    const g = c.getContext("2d");
    g.fillStyle = fill;
    g.fillRect(0, 0, c.width, c.height);
    return c.toDataURL("image/jpeg", 0.9).split(",")[1];
  }, colour);
  await painter.close();
  return Buffer.from(data, "base64");
}

// The stand-in model host over https with a certificate authority of its own, serving the tiny
// search model as the hub; it writes the catalogue the application reads.
async function startModelHost() {
  const served = path.join(dir, "served");
  await mkdir(path.join(served, HUB), { recursive: true });
  await run("/usr/bin/python3", [path.join(root, "tools/make_search_model.py"), path.join(served, HUB)]);
  const catalogue = path.join(dir, "catalogue.json");
  const certs = path.join(dir, "certs");
  const child = spawn(
    process.execPath,
    [path.join(root, "tools/model_host.mjs"), "--folder", served, "--certs", certs, "--catalogue", catalogue],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (/^Model host at https:\/\//m.test(out)) resolve();
    });
    child.on("exit", (code) => reject(new Error(`the model host ended early (${code})`)));
  });
  return {
    env: { TARNWICK_MODEL_CATALOGUE: catalogue, TARNWICK_MODEL_CA: path.join(certs, "ca.pem") },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.on("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-search-"));
  host = await startModelHost();
  standin = await startStandIn();
  browser = await launchChromium();

  // Three photos of one colour each, painted by the browser.
  photos = path.join(dir, "Photos");
  await mkdir(photos);
  for (const [name, colour] of Object.entries(COLOURS)) await writeFile(path.join(photos, `${name}.jpg`), await paint(colour));

  // ONNX Runtime keeps a few allocations for the life of the process, which the sanitizer build's
  // leak check would report when the application ends; the test binaries are told the same.
  const suppressions = path.join(dir, "lsan.supp");
  await writeFile(suppressions, "leak:libonnxruntime.so\n");
  // The data and cache folders outlive a start, so that the application can be started again on them.
  env = {
    TARNWICK_SERVER: standin.address,
    LSAN_OPTIONS: `suppressions=${suppressions}:print_suppressions=0`,
    XDG_DATA_HOME: path.join(dir, "data"),
    XDG_CACHE_HOME: path.join(dir, "cache"),
    ...host.env,
  };
  // A desktop to open the photos on (under the test switch the files are only recorded).
  app = await startApp({ ...env, DISPLAY: ":0", WAYLAND_DISPLAY: "" });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  await host?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("the search model downloads, a folder is indexed, and \"red\" finds the red photo first, which opens", { timeout: 300_000 }, async () => {
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  await page.goto(app.address);
  await page.getByRole("button", { name: "Search photos on this computer" }).click();
  const panel = page.getByRole("region", { name: "Search photos" });
  await panel.locator(".panel-foot-text").getByText("Search model not installed").waitFor();
  await panel.getByRole("button", { name: "Download", exact: true }).click();
  const field = panel.getByRole("textbox", { name: "Describe a photo" });
  await field.waitFor();
  assert.equal(await panel.getByRole("alert").count(), 0);

  await app.queuePick(photos);
  await panel.getByRole("button", { name: "Add a folder" }).click();
  const folder = panel.locator(".search-folder");
  assert.equal(await folder.locator(".search-folder-path").textContent(), photos);
  await folder.getByText("3 of 3 photos searchable").waitFor();
  await panel.locator(".panel-foot-text").getByText("3 photos searchable").waitFor();
  await panel.getByRole("button", { name: "Check for new photos" }).waitFor();

  await field.fill("red");
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  const hits = panel.locator(".search-hit");
  await hits.first().waitFor();
  assert.equal(await hits.first().locator(".search-hit-name").textContent(), "red.jpg");
  assert.equal(await hits.first().locator(".search-hit-name").getAttribute("title"), path.join(photos, "red.jpg"));
  // The thumbnail the index wrote is served to the page.
  await page.waitForFunction(() => document.querySelector(".search-hit img")?.naturalWidth > 0);
  if (process.env.TARNWICK_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.TARNWICK_SCREENSHOTS, "search-panel.png") });
  }

  await hits.first().getByRole("button", { name: "Open", exact: true }).click();
  await hits.first().getByRole("button", { name: "Show in folder" }).click();
  const red = path.join(photos, "red.jpg");
  let files;
  await until(async () => {
    files = await app.openedFiles();
    return files.opened.length > 0 && files.revealed.length > 0;
  });
  assert.deepEqual(files, { opened: [red], revealed: [red] });
  assert.equal(await panel.getByRole("alert").count(), 0);
  await page.close();
});

test("the footer counts the culled job's selects that a search finds, beside the folder's photos; without a desktop a hit says where it is", { timeout: 300_000 }, async () => {
  // A culled job whose two selects lie sorted in its Selects folder, written into the store while
  // the application is closed; the model and the folder of the first test stay.
  await app.stop();
  app = null;
  const drive = path.join(dir, "Backup");
  const selects = path.join(drive, "Smith Wedding", "Selects");
  await mkdir(selects, { recursive: true });
  const yellow = await paint("#e0e020");
  for (const name of ["IMG_0001.JPG", "IMG_0002.JPG"]) await writeFile(path.join(selects, name), yellow);
  const q = (v) => (v === null ? "NULL" : typeof v === "number" ? String(v) : `'${v.replace(/'/g, "''")}'`);
  const rows = [
    `INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, preview_long_edge, preview_quality, cull, cull_started_at, cull_scored_at)
     VALUES ('job-selects', '2026-06-14T12:00:00Z', '/media/card/EOS_DIGITAL', 'EOS_DIGITAL', 'Smith Wedding', '', '', 'complete', 2048, 85, 1, '2026-06-14T12:00:00Z', '2026-06-14T12:03:10Z');`,
    `INSERT INTO destinations (job_id, idx, path) VALUES ('job-selects', 0, ${q(drive)});`,
  ];
  for (const [id, name] of [[1, "IMG_0001.JPG"], [2, "IMG_0002.JPG"]]) {
    rows.push(
      `INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status, cull_place, judge_status, judge_model, judge_moment, judge_keep, judge_issues, judge_why)
       VALUES ('job-selects', ${id}, ${q(name)}, ${yellow.length}, 'jpeg', 'done', 'skipped', 'done', 'selects', 'done', 'gemma-4-e4b-it@a69f018d', 'first-dance', 8, '[]', 'A clean frame.');`,
      `INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('job-selects', ${id}, 0, 'verified');`,
    );
  }
  const seed = path.join(dir, "seed.sql");
  await writeFile(seed, `PRAGMA busy_timeout = 5000;\nBEGIN;\n${rows.join("\n")}\nCOMMIT;\n`);
  await run("sqlite3", [path.join(env.XDG_DATA_HOME, "com.plumeris.ingest", "ingest.db"), `.read ${seed}`]);

  // Served from a computer without a desktop, as on a headless machine reached from a browser.
  app = await startApp({ ...env, DISPLAY: "", WAYLAND_DISPLAY: "" });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  await page.goto(app.address);
  await page.getByRole("button", { name: "Search photos on this computer" }).click();
  const panel = page.getByRole("region", { name: "Search photos" });
  // The start-up pass embeds both selects.
  const index = path.join(env.XDG_DATA_HOME, "com.plumeris.ingest", "search.db");
  await until(async () => {
    const { stdout } = await run("sqlite3", [index, "SELECT COUNT(*) FROM selects WHERE embedding IS NOT NULL"]);
    return stdout.trim() === "2";
  });

  await panel.getByRole("textbox", { name: "Describe a photo" }).fill("yellow");
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  const found = panel.getByRole("region", { name: "Smith Wedding Selects" });
  await found.waitFor();
  assert.deepEqual((await found.locator(".search-hit-name").allTextContents()).sort(), ["IMG_0001.JPG", "IMG_0002.JPG"]);
  // What the search finds is what the panel counts: the folder's three photos and the two selects.
  await panel.locator(".search-folder").getByText("3 of 3 photos searchable").waitFor();
  await panel.locator(".panel-foot-text").getByText("5 photos searchable", { exact: true }).waitFor();

  // Nothing here could open or show a photo: the panel says where it is instead, and nothing is
  // handed to a desktop.
  const first = found.locator(".search-hit").filter({ hasText: "IMG_0001.JPG" });
  const cases = [
    ["Open", `Couldn't open the photo: no desktop is running on this computer to open it with. It is ${path.join(selects, "IMG_0001.JPG")}.`],
    ["Show in folder", `Couldn't show the photo in its folder: no desktop is running on this computer to show it in. It is in ${selects}.`],
  ];
  for (const [button, said] of cases) {
    await first.getByRole("button", { name: button, exact: true }).click();
    await panel.getByRole("alert").getByText(said, { exact: true }).waitFor();
  }
  assert.deepEqual(await app.openedFiles(), { opened: [], revealed: [] });
  await page.close();
});
