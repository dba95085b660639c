// A photographer's first hour, through clicks only, on the stand-ins tools/start runs
// (tools/demo_peers) and the real application: signed in on the sign-in screen, a card pushed
// into a reader (a tmpfs in the application's own mount namespace) is found by the card watch,
// and a New job copies it to two folders with a gallery, the AI cull and the RAW originals sorted
// into Selects and Others. The job ends with the cut JPEG as its only attention item, the cull
// view shows the judge's verdicts, the working drive sorts itself, the video reaches the video
// host byte for byte, and the card is ejected from the unplug panel. Nothing is started over the
// door: what the job meets is what tools/start gives. With TARNWICK_SCREENSHOTS=<folder> it
// writes the README's pictures of the sign-in, the New job screen and the cull view there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readdir, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, privateMountsProblem, startApp, until } from "./harness.mjs";

const PASSWORD = "first-hour-7";
const GALLERY = "Smith & Jones Wedding";
const repo = path.resolve(import.meta.dirname, "../..");
const shots = process.env.TARNWICK_SCREENSHOTS;
const problem = privateMountsProblem();

let peers, app, browser, dir, card;

/**
 * Runs tools/demo_peers with the stand-ins built beside TARNWICK_BIN, its gallery stand-in's
 * remembered port and password kept in the test's folder; resolves with the app's environment.
 */
async function startPeers() {
  const state = path.join(dir, "peers");
  const child = spawn(path.join(repo, "tools/demo_peers"), [path.dirname(path.resolve(process.env.TARNWICK_BIN)), state], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, "peers-data"), PLUMERIS_STANDIN_PASSWORD: PASSWORD },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (c) => (out += c));
  const ended = new Promise((resolve) => child.on("exit", resolve));
  let up = false;
  const text = await Promise.race([
    until(async () => (await readFile(path.join(state, "env"), "utf8").catch(() => "")).length > 0).then(() => {
      up = true;
      return readFile(path.join(state, "env"), "utf8");
    }),
    ended.then((code) => {
      if (!up) assert.fail(`tools/demo_peers ended early (${code})`);
    }),
  ]);
  const env = Object.fromEntries(text.trim().split("\n").map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
  return {
    env,
    out: () => out,
    uploads: path.join(state, "videos/uploads"),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await ended;
      }
    },
  };
}

// The shoot: for each frame its scene and where its subject stands. The stand-in judge keeps
// bright frames and turns dark ones down; a burst is one scene with its subject moved a little.
// Each scene has colours of its own, so that the cull tells the scenes apart.
const SCENES = [
  { sky: ["#f6d08a", "#e9a86a"], ink: "#7a4a2a" },
  { sky: ["#1d2a4a", "#0c1426"], ink: "#3a4f7a", dark: true },
  { sky: ["#8ee6f2", "#5cc8dc"], ink: "#1f6f7f" },
  { sky: ["#f8b4dc", "#ee8cc4"], ink: "#8a2f64" },
  { sky: ["#2a1a12", "#140c08"], ink: "#5a3a22", dark: true },
];
const FRAMES = [
  { name: "IMG_0001", scene: 0, shift: 0, raw: true },
  { name: "IMG_0002", scene: 1, shift: 0, raw: true },
  { name: "IMG_0003", scene: 2, shift: 0, raw: true },
  { name: "IMG_0004", scene: 3, shift: 0 },
  { name: "IMG_0005", scene: 3, shift: 4 },
  { name: "IMG_0006", scene: 3, shift: 8 },
  { name: "IMG_0007", scene: 4, shift: 0 },
  { name: "IMG_0008", scene: 4, shift: 4 },
];
const CUT = "IMG_0009.JPG";
const VIDEO = "MVI_0010.MP4";
const FOLDER = "DCIM/100EOSR5";

/** Small real JPEGs encoded by Chromium, one per frame, and one more cut off halfway. */
async function encodeShoot() {
  const page = await browser.newPage();
  const b64 = await page.evaluate(
    async ({ frames, scenes }) => {
      const out = [];
      for (const f of frames) {
        const scene = scenes[f.scene];
        // A RAW file's embedded preview counts from 640 pixels on its longer side.
        const canvas = document.createElement("canvas");
        canvas.width = 720;
        canvas.height = 480;
        const g = canvas.getContext("2d");
        const sky = g.createLinearGradient(0, 0, 0, 480);
        sky.addColorStop(0, scene.sky[0]);
        sky.addColorStop(1, scene.sky[1]);
        g.fillStyle = sky;
        g.fillRect(0, 0, 720, 480);
        g.fillStyle = scene.ink;
        for (let i = 0; i <= f.scene; i++) g.fillRect(60 + i * 120 + f.shift, 90 + (i % 2) * 135, 90, 210 - i * 18);
        g.beginPath();
        g.arc(540 - f.scene * 75 + f.shift, 180 + f.scene * 38, 45 + f.scene * 9, 0, Math.PI * 2);
        g.fill();
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.9));
        let text = "";
        for (const b of new Uint8Array(await blob.arrayBuffer())) text += String.fromCharCode(b);
        out.push(btoa(text));
      }
      return out;
    },
    { frames: [...FRAMES, { scene: 2, shift: 12 }], scenes: SCENES },
  );
  await page.close();
  const jpegs = b64.map((b) => Buffer.from(b, "base64"));
  const cut = jpegs.pop();
  return { jpegs, cut: cut.subarray(0, Math.floor(cut.length / 2)) };
}

/** The card's files by path: RAW+JPEG pairs, two bursts, a video and the cut JPEG. */
async function shootCard() {
  const { jpegs, cut } = await encodeShoot();
  const files = {};
  for (const [i, f] of FRAMES.entries()) {
    files[`${FOLDER}/${f.name}.JPG`] = jpegs[i];
    // A RAW file is never developed: its photo is the JPEG the camera embedded in it.
    if (f.raw) files[`${FOLDER}/${f.name}.CR3`] = Buffer.concat([Buffer.from("ftypcrx "), Buffer.alloc(4000, i), jpegs[i], Buffer.alloc(20_000, 0x40 + i)]);
  }
  files[`${FOLDER}/${CUT}`] = cut;
  const video = Buffer.alloc(300_000);
  for (let i = 0; i < video.length; i++) video[i] = (i * 7919) % 251;
  files[`${FOLDER}/${VIDEO}`] = video;
  return files;
}

/** The window from its top down to `bottom`, when pictures are asked for. */
async function screenshot(page, name, bottom) {
  if (!shots) return;
  const { width, height } = page.viewportSize();
  let clip = { x: 0, y: 0, width, height };
  if (bottom) {
    const box = await bottom.boundingBox();
    clip = { ...clip, height: Math.min(height, Math.ceil(box.y + box.height + 24)) };
  }
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name), clip });
}

/** Every file under `root`, by its path relative to `root`. */
async function filesUnder(root) {
  const found = [];
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (entry.isFile()) found.push(path.relative(root, path.join(entry.parentPath ?? entry.path, entry.name)));
  }
  return found.sort();
}

/** The counters of a view, each as [label, value, tag, note]. */
const countersOf = (where) =>
  where.locator(".job-counter").evaluateAll((all) =>
    all.map((c) => [
      c.getAttribute("aria-label"),
      c.querySelector(".job-counter-value").textContent,
      c.querySelector(".vorn-chip").textContent.trim(),
      c.querySelector(".job-counter-note")?.textContent ?? "",
    ]),
  );

/** The gallery on the stand-in's own studio page: its photo count and its RAW archive. */
async function studioGallery(server) {
  const page = await (await fetch(`${server}/studio/galleries/gal-smith-jones`)).text();
  const originals = [...page.matchAll(/<li><code>([^<]*)<\/code> · ([^<]*?)(?: · SHA-256 <code>([0-9a-f]+)<\/code>)?<\/li>/g)].map((m) => ({
    path: m[1],
    state: m[2],
    sha256: m[3],
  }));
  return { photos: Number(/<p>(\d+) photos, /.exec(page)[1]), originals };
}

/** Waits up to 30 s for `condition`; the check after it says what is wrong when it never held. */
async function settles(condition) {
  const end = Date.now() + 30_000;
  while (Date.now() < end && !(await condition())) await new Promise((r) => setTimeout(r, 50));
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

before(async () => {
  if (problem) return;
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-first-hour-"));
  card = path.join(dir, "EOS_R5");
  peers = await startPeers();
  // A judge that takes 2 s a verdict, as a real one on a laptop does: its verdicts are still
  // coming when the job's own run is over, which is when the page must not say "Complete".
  const llama = path.join(dir, "peers", "llama", "llama-server");
  const standIn = await realpath(llama);
  await rm(llama);
  await writeFile(llama, `#!/bin/sh\nLLAMA_STANDIN_SLOW_SECONDS=2 exec '${standIn}' "$@"\n`, { mode: 0o755 });
  app = await startApp(peers.env, { mounts: [{ path: card, removable: true, later: true }] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await peers?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("the first hour: sign in, a card found by itself, a culled job to two folders and a gallery, sorted selects, the video on its host, the card ejected", { skip: problem ?? false, timeout: 600_000 }, async () => {
  assert.match(peers.out(), /^Video host at https:\/\/127\.0\.0\.1:\d+ /m);
  const files = await shootCard();
  const drives = [path.join(dir, "Working SSD"), path.join(dir, "Backup HDD")];
  for (const d of drives) await mkdir(d);
  const galleryBefore = await studioGallery(peers.env.TARNWICK_SERVER);

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  // Every word the job's badge and tab show, as they change.
  await page.evaluate(() => {
    window.shownStates = [];
    const note = () => {
      const words = [
        document.querySelector(".job-head-actions .vorn-chip")?.textContent ?? null,
        document.querySelector(".tab-slot .tab-state")?.textContent ?? null,
      ];
      const last = window.shownStates[window.shownStates.length - 1];
      if (words.some((w) => w !== null) && JSON.stringify(words) !== JSON.stringify(last)) window.shownStates.push(words);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  // Signed out, the page asks for the account first.
  await page.getByRole("heading", { name: "Sign in to Plumeris" }).waitFor();
  await screenshot(page, "sign-in.png");
  await page.getByLabel("Email address").fill(DEMO_EMAIL);
  await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("header.header").getByText("Demo Studio").waitFor();
  await page.setViewportSize({ width: 1280, height: 1500 });

  // The card goes into the reader while the New job screen waits for one, and becomes the source.
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  const source = page.getByRole("region", { name: "Source" });
  await source.getByText("Insert a memory card").waitFor();
  await app.insertCard(card, files);
  await source.getByText("Card detected").waitFor();
  await source.getByText("Card (EOS_R5)", { exact: true }).waitFor();
  for (const count of ["13 files", "3 RAW", "9 JPEG", "3 pairs", "1 video"]) await source.getByText(count, { exact: true }).waitFor();

  for (const drive of drives) {
    await app.queuePick(drive);
    await page.getByRole("button", { name: "Add destination" }).click();
    await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
    await page.getByText(drive, { exact: true }).waitFor();
  }
  await page.getByRole("switch", { name: /AI cull/ }).check();
  await page.getByRole("button", { name: /Gallery/ }).click();
  await page.getByRole("option", { name: new RegExp(GALLERY) }).click();
  await page.getByRole("button", { name: /Upload RAW originals/ }).click();
  await page.getByRole("option", { name: "Selects + Others" }).click();
  await page.getByText("Privately, after the AI cull sorts the card").waitFor();
  await page.getByLabel(/^Job name/).fill("Hale Wedding");
  await page.getByLabel(/^Job name/).blur();
  const start = page.getByRole("button", { name: "Start job" });
  await until(async () => await start.isEnabled());
  // The picture waits for both drives' space and speed, and for the footer's estimate.
  for (const drive of drives) {
    await page.getByRole("listitem", { name: path.basename(drive) }).getByText(/free of .*(MB\/s|Speed unknown)/).waitFor();
  }
  await page.locator(".newjob-footer-status").getByText(/^(Ready|Uploads start)/).waitFor();
  await screenshot(page, "new-job.png", page.locator(".newjob-footer"));

  const started = page.waitForResponse((r) => r.url().endsWith("/ipc/start_job"));
  await start.click();
  const answer = await started;
  assert.equal(answer.status(), 200, await answer.text());
  const jobId = await answer.json();

  // The job opens on its cull view and runs to its end; the judge's verdicts come in, and the
  // hand-off sorts the working drive without being asked.
  await page.setViewportSize({ width: 1400, height: 900 });
  const main = page.getByRole("main");
  const cull = main.getByRole("region", { name: "Cull", exact: true });
  await cull.waitFor();
  // The run's end: what still works after it may stand in place of the status word.
  await main.locator(".job-head-actions .vorn-chip").getByText(/^(Needs attention|Finishing…|Judging \d)/).waitFor();
  // The first job's models download while it runs: the photos are scored and sorted first, and
  // the judge's verdicts follow once its model is ready.
  await cull.getByRole("region", { name: "Vorn AI" }).getByText(/^Done in /).waitFor();
  const cullCounters = await countersOf(cull);
  // While the judge still worked after the run, the badge and the tab both said so in place of
  // "Needs attention" and "Check"; they end on the status word, once sorted.
  const ended = await main
    .locator(".job-head-actions .vorn-chip")
    .getByText("Needs attention", { exact: true })
    .waitFor({ timeout: 60_000 })
    .then(() => null, (e) => e);
  const states = await page.evaluate(() => window.shownStates);
  assert.equal(ended, null, `the badge ends on its status word: ${JSON.stringify(states)}`);
  assert.ok(
    states.some(([badge, tab]) => /^Judging \d+ \/ \d+$/.test(badge) && badge === tab),
    JSON.stringify(states),
  );
  await page.locator(".tab-slot .tab-state").getByText("Check", { exact: true }).waitFor();

  // Every photo the cull read: its decision from the grid, and what the judge said from the
  // inspector.
  await cull.getByRole("button", { name: "Unstacked", exact: true }).click();
  const cards = cull.getByRole("listbox", { name: "Photos" }).getByRole("option");
  await cards.first().waitFor();
  const inspector = cull.getByRole("complementary", { name: "Selected photo" });
  const shown = new Map();
  for (const label of await cards.evaluateAll((all) => all.map((c) => c.getAttribute("aria-label")))) {
    const [name, decision] = label.split(", ");
    await cull.getByRole("option", { name: label, exact: true }).click();
    await inspector.locator(".cull-file-name").getByText(name, { exact: true }).waitFor();
    const judge = await inspector.locator(".cull-judge").evaluate((e) => (e.children.length ? [...e.children].map((c) => c.textContent).join(" | ") : e.textContent));
    shown.set(name, { decision, judge });
  }
  // The cut JPEG cannot be read, so the cull has every other capture, each once: a RAW+JPEG pair
  // by its RAW, which speaks for its JPEG.
  const names = FRAMES.map((f) => `${f.name}.${f.raw ? "CR3" : "JPG"}`);
  assert.deepEqual([...shown.keys()].sort(), names.sort());
  const BRIGHT = "Couple portrait | A bright, well-exposed portrait of the couple. | No problems the AI could see.";
  const DARK = "Other | The photo is too dark to keep. | underexposed";
  for (const f of FRAMES) {
    for (const name of [`${f.name}.JPG`, `${f.name}.CR3`].filter((n) => shown.has(n))) {
      const { judge } = shown.get(name);
      const bright = !SCENES[f.scene].dark;
      assert.ok([bright ? BRIGHT : DARK, "Not checked by Vorn AI · similar frame"].includes(judge), `${name}: ${judge}`);
    }
  }
  const judged = [...shown.values()].filter((s) => s.judge !== "Not checked by Vorn AI · similar frame");
  assert.ok(judged.length >= 5, "the judge saw at least the best frame of every stack");
  // The counters above agree: the copy and the scoring done, the cut JPEG not scored, every
  // verdict in, and the keepers and looks the grid shows.
  const decided = (d) => [...shown.values()].filter((s) => s.decision === d).length;
  const matches = cullCounters.map(([label, value, tag, note], i) => [label, value, tag, [/^Copied in /, /^Done in .* · 1 couldn’t be scored$/, /^Done in /, /% of scored$/, /^Quick review queue$/][i]?.test(note)]);
  assert.deepEqual(matches, [
    ["Copied", "13 / 13", "100%", true],
    ["AI culled", "8 / 9", "89%", true],
    ["Vorn AI", `${judged.length} / ${judged.length}`, "100%", true],
    ["Keepers", `${decided("Keeper")} / 8`, `${Math.round((decided("Keeper") * 100) / 8)}%`, true],
    ["Needs a look", `${decided("Needs a look")} / 8`, `${Math.round((decided("Needs a look") * 100) / 8)}%`, true],
  ], JSON.stringify(cullCounters));
  // The bright burst is one stack, with a keeper.
  await cull.getByRole("button", { name: "Stacked", exact: true }).click();
  const stacks = cull.getByRole("listbox", { name: "Stacks" }).getByRole("option");
  await stacks.first().waitFor();
  const stackLabels = await stacks.evaluateAll((all) => all.map((c) => c.getAttribute("aria-label")));
  assert.ok(stackLabels.some((l) => /^IMG_000[456]\.JPG, 3 frames, has a keeper$/.test(l)), JSON.stringify(stackLabels));

  // The working drive: each photo in the folder its decision names (a RAW file's decides for its
  // JPEG), the RAW beside its JPEG with its sidecar; the unreadable JPEG and the video stay where
  // the copy put them. Every file is the card's.
  const place = (f) => (shown.get(`${f.name}.${f.raw ? "CR3" : "JPG"}`).decision === "Keeper" ? "Selects" : "Others");
  const expected = [`DCIM/100EOSR5/${CUT}`, `DCIM/100EOSR5/${VIDEO}`];
  for (const f of FRAMES) {
    for (const ext of f.raw ? ["CR3", "JPG", "xmp"] : ["JPG"]) expected.push(`${place(f)}/DCIM/100EOSR5/${f.name}.${ext}`);
  }
  const selects = FRAMES.filter((f) => place(f) === "Selects");
  assert.ok(selects.length > 0 && selects.length < FRAMES.length, "the shoot has selects and others");
  // The line under the title comes to the same counts (the sort may still be moving the last
  // files when it does: it tells the outcome the running sort reaches).
  const photosIn = (folder) => FRAMES.filter((f) => place(f) === folder).reduce((n, f) => n + (f.raw ? 2 : 1), 0);
  const handoff = main.locator(".job-handoff");
  await handoff.getByText(`Selects ${photosIn("Selects")}`, { exact: true }).waitFor();
  await handoff.getByText(`Others ${photosIn("Others")}`, { exact: true }).waitFor();
  const job = path.join(drives[0], "Hale Wedding");
  await settles(async () => JSON.stringify(await filesUnder(job)) === JSON.stringify(expected.sort()));
  assert.deepEqual(await filesUnder(job), expected.sort());
  for (const rel of expected.filter((r) => !r.endsWith(".xmp"))) {
    const onCard = `${FOLDER}/${path.basename(rel)}`;
    assert.ok((await readFile(path.join(job, rel))).equals(files[onCard]), `${rel} is the card's ${onCard}`);
  }
  // The second drive is a plain mirror of the card.
  const mirror = path.join(drives[1], "Hale Wedding");
  assert.deepEqual(await filesUnder(mirror), Object.keys(files).sort());
  for (const [rel, bytes] of Object.entries(files)) assert.ok((await readFile(path.join(mirror, rel))).equals(bytes), `${rel} on ${drives[1]}`);

  if (shots) {
    // The README's picture: the view from its top, on the first stack.
    await stacks.first().click();
    await page.evaluate(() => {
      for (const e of document.querySelectorAll("*")) if (e.scrollTop) e.scrollTop = 0;
    });
    await cull.locator(".cull-card img").first().waitFor();
    await inspector.locator(".cull-judge").waitFor();
    await screenshot(page, "cull-view.png");
  }

  // The overview: both copies verified, the cut JPEG the only thing that needs attention, the
  // RAW originals archived, the video in the gallery.
  await main.getByRole("button", { name: "Overview", exact: true }).click();
  const overview = main.locator(".job-overview");
  await overview.getByText("Every original is verified on every full backup drive").waitFor();
  // The RAW originals go up once the cull has sorted them.
  await main.getByRole("region", { name: "RAW originals" }).getByText("3 of 3 uploaded").waitFor();
  assert.deepEqual((await countersOf(overview)).map((c) => c.slice(0, 3)), [
    ["Backup · Working SSD", "13 / 13", "Verified"],
    ["Backup · Backup HDD", "13 / 13", "Verified"],
    ["RAW originals", "3 / 3", "3 of 3 uploaded"],
    ["Previews made", "8 / 9", "1 failed"],
    ["In the gallery", "8 / 9", "Done"],
  ]);
  const attention = main.getByRole("region", { name: "Needs attention" });
  const items = await attention.locator(".job-attention-item").evaluateAll((all) =>
    all.map((i) => [i.querySelector(".job-attention-name").textContent, i.querySelector(".job-attention-reason").textContent]),
  );
  assert.ok(items.length > 0 && items.every(([name]) => name === CUT), JSON.stringify(items));
  assert.ok(items.some(([, reason]) => reason === "The photo is damaged: its data ends early"), JSON.stringify(items));
  await main.getByRole("region", { name: "Videos" }).getByText(/^1 of 1 in the gallery/).waitFor();
  // The gallery has a photo for every readable JPEG (a pair publishes once), and its private
  // archive each RAW file with its sidecar, byte for byte, under the folder the cull sorted it
  // into.
  const galleryAfter = await studioGallery(peers.env.TARNWICK_SERVER);
  assert.equal(galleryAfter.photos - galleryBefore.photos, 8);
  assert.deepEqual(galleryBefore.originals, []);
  const archived = [];
  for (const f of FRAMES.filter((f) => f.raw)) {
    for (const ext of ["CR3", "xmp"]) {
      const rel = `${place(f)}/${FOLDER}/${f.name}.${ext}`;
      const bytes = await readFile(path.join(job, rel));
      archived.push({ path: rel, state: `complete · ${bytes.length} bytes`, sha256: sha256(bytes) });
    }
  }
  const byPath = (a, b) => a.path.localeCompare(b.path);
  assert.deepEqual(galleryAfter.originals.sort(byPath), archived.sort(byPath));

  // The video reached the video host unchanged.
  let stored = [];
  await until(async () => {
    stored = (await readdir(peers.uploads)).filter((f) => !f.endsWith(".json"));
    return stored.length > 0;
  });
  assert.equal(stored.length, 1);
  assert.ok((await readFile(path.join(peers.uploads, stored[0]))).equals(files[`${FOLDER}/${VIDEO}`]), "the video on the host is the card's");

  // The card comes out.
  const row = main.getByRole("region", { name: "Unplug safely" }).getByRole("listitem");
  await row.waitFor();
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator(".job-unplug-name").textContent(), "Card (EOS_R5)");
  await row.getByRole("button", { name: "Eject" }).click();
  await row.getByText("Safe to remove", { exact: true }).waitFor();
  assert.equal(await app.mounted(card), false, "the card is unmounted in the application's namespace");
  await page.close();
});
