// The cull view against the real application. Two culled jobs are written into the
// application's store before it starts (a dozen photos in four stacks, and 5,000 photos in a
// thousand bursts), so the view shows the picks the application itself computes from them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn } from "./harness.mjs";

const run = promisify(execFile);
const JUDGE = "gemma-4-e4b-it@a69f018d";
const SMALL = "job-cull-small";
const LARGE = "job-cull-large";
const PULLED = "job-cull-pulled";
const FULL = "job-cull-full";

let standin, browser, app, dir, env, db;

const q = (s) => (s === null || s === undefined ? "NULL" : typeof s === "number" ? String(s) : `'${String(s).replace(/'/g, "''")}'`);

// A stack's look as the picks see it: a unit vector of its own, shared by its frames.
function embedding(seed, dims = 32) {
  let x = seed * 2654435761 + 12345;
  const out = Buffer.alloc(dims * 4);
  for (let i = 0; i < dims; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out.writeFloatLE(x / 2147483648 - 0.5, i * 4);
  }
  return `X'${out.toString("hex")}'`;
}

function jobSql(id, label, photos) {
  const lines = [
    `INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, preview_long_edge, preview_quality, cull, cull_started_at, cull_scored_at)
     VALUES (${q(id)}, '2026-06-14T12:00:00Z', '/media/card/${label}', ${q(label)}, ${q(label)}, '', '', 'complete', 2048, 85, 1, '2026-06-14T12:00:00Z', '2026-06-14T12:03:10Z');`,
  ];
  for (const p of photos) {
    lines.push(
      `INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status, judge_status, judge_model, judge_moment, judge_people, judge_keep, judge_issues, judge_why)
       VALUES (${q(id)}, ${p.id}, ${q(`DCIM/${p.name}`)}, 1000, 'jpeg', 'done', 'skipped', 'done', ${q(p.moment ? "done" : null)}, ${q(p.moment ? JUDGE : null)}, ${q(p.moment)}, ${q(p.people)}, ${q(p.moment ? 8 : null)}, ${q(p.moment ? "[]" : null)}, ${q(p.moment ? "A clean frame." : null)});`,
      `INSERT INTO cull_signals (job_id, file_id, captured_at, sharp, peak, embedding, width, height, camera, updated_at)
       VALUES (${q(id)}, ${p.id}, ${1781438400 + p.id * 2}, ${p.peak}, ${p.peak}, ${embedding(p.stack)}, ${p.w}, ${p.h}, 'Canon EOS R5', '2026-06-14T12:00:00Z');`,
    );
  }
  return lines.join("\n");
}

/**
 * A culled job with a gallery whose run ended with 4 of its 10 photos copied, scored and in the
 * gallery; the other six are `rest` on the drive at `drive` (pending: the card was pulled; failed
 * with the drive's own sentence: it was full), with the drive's `problem` when given.
 */
function stoppedShortSql(id, label, drive, rest, problem = null) {
  const lines = [
    `INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, preview_long_edge, preview_quality, cull, cull_started_at, active_ms)
     VALUES (${q(id)}, '2026-06-14T12:00:00Z', '/media/card/${label}', ${q(label)}, ${q(label)}, ${q(`gal-${label}`)}, ${q(label)}, 'attention', 2048, 85, 1, '2026-06-14T12:00:00Z', 37000);`,
    `INSERT INTO destinations (job_id, idx, path, role, problem) VALUES (${q(id)}, 0, ${q(drive)}, 'full', ${q(problem)});`,
  ];
  for (let i = 1; i <= 10; i++) {
    const done = i <= 4;
    lines.push(
      `INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status)
       VALUES (${q(id)}, ${i}, ${q(`DCIM/IMG_${String(i).padStart(4, "0")}.JPG`)}, 1000, 'jpeg', ${q(done ? "done" : "pending")}, ${q(done ? "done" : "pending")}, ${q(done ? "done" : "pending")});`,
      `INSERT INTO copies (job_id, file_id, dest_idx, status, error) VALUES (${q(id)}, ${i}, 0, ${q(done ? "verified" : rest)}, ${q(done || rest === "pending" ? null : "SSD is full: free 12 MB, then press Retry.")});`,
    );
    if (done) {
      lines.push(
        `INSERT INTO cull_signals (job_id, file_id, captured_at, sharp, peak, embedding, width, height, camera, updated_at)
         VALUES (${q(id)}, ${i}, ${1781438400 + i * 2}, 1, 1, ${embedding(i)}, 6000, 4000, 'Canon EOS R5', '2026-06-14T12:00:00Z');`,
      );
    }
  }
  return lines.join("\n");
}

async function sql(text) {
  const file = path.join(dir, `seed-${Date.now()}.sql`);
  await writeFile(file, `PRAGMA busy_timeout = 5000;\nBEGIN;\n${text}\nCOMMIT;\n`);
  await run("sqlite3", [db, `.read ${file}`]);
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-cull-"));
  standin = await startStandIn();
  browser = await launchChromium();
  env = { TARNWICK_SERVER: standin.address, XDG_DATA_HOME: path.join(dir, "data"), XDG_CACHE_HOME: path.join(dir, "cache") };
  db = path.join(dir, "data", "com.plumeris.ingest", "ingest.db");

  // A first start makes the store with every column; the jobs go in while it is closed.
  const first = await startApp(env);
  await first.stop();
  const small = [];
  const moments = ["first-dance", "ceremony", "first-dance", null];
  for (let s = 0; s < 4; s++) {
    for (let f = 0; f < 3; f++) {
      const id = s * 3 + f + 1;
      // One soft frame in the first two stacks; the last stack is a single vertical frame.
      if (s === 3 && f > 0) continue;
      small.push({
        id,
        name: `IMG_${String(id).padStart(4, "0")}.JPG`,
        stack: s + 1,
        peak: f === 2 && s < 2 ? 0.1 : 1 + f * 0.1,
        w: s === 3 ? 4000 : 6000,
        h: s === 3 ? 6000 : 4000,
        moment: moments[s],
        people: s === 0 ? 2 : s === 1 ? 1 : null,
      });
    }
  }
  const large = [];
  for (let i = 1; i <= 5000; i++) {
    large.push({ id: i, name: `L_${String(i).padStart(5, "0")}.JPG`, stack: Math.ceil(i / 5), peak: 0.5 + (i % 5) * 0.2, w: 6000, h: 4000, moment: null, people: null });
  }
  await mkdir(path.join(dir, "SSD"), { recursive: true });
  await sql(
    [
      jobSql(SMALL, "WEDDING_A", small),
      jobSql(LARGE, "WEDDING_BIG", large),
      stoppedShortSql(PULLED, "CARD_PULLED", path.join(dir, "SSD"), "pending"),
      stoppedShortSql(FULL, "DRIVE_FULL", path.join(dir, "SSD"), "failed"),
    ].join("\n"),
  );
  // Small thumbnails for the dozen photos, as the cull worker leaves them.
  const thumbs = path.join(dir, "cache", "com.plumeris.ingest", "previews", SMALL, "cull");
  await mkdir(thumbs, { recursive: true });
  const colours = ["#b48a6a", "#6a8ab4", "#8ab46a", "#b46a8a"];
  const painter = await browser.newPage();
  for (const p of small) {
    const data = await painter.evaluate(
      ([w, h, colour]) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const g = c.getContext("2d");
        const fill = g.createLinearGradient(0, 0, w, h);
        fill.addColorStop(0, colour);
        fill.addColorStop(1, "#202020");
        g.fillStyle = fill;
        g.fillRect(0, 0, w, h);
        return c.toDataURL("image/jpeg", 0.8).split(",")[1];
      },
      [p.h > p.w ? 160 : 240, p.h > p.w ? 240 : 160, colours[p.stack - 1]],
    );
    await writeFile(path.join(thumbs, `${p.id}.jpg`), Buffer.from(data, "base64"));
  }
  await painter.close();

  app = await startApp(env);
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function view(jobId) {
  const res = await app.call("cull_view", { jobId });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

/** Waits up to 60 s for the application's view of `fileId` to pass `check`; a failure names `what`. */
async function appShows(fileId, what, check) {
  const end = Date.now() + 60_000;
  let last;
  while (Date.now() < end) {
    last = (await view(SMALL)).photos.find((p) => p.id === fileId);
    if (check(last)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`the application never showed ${what}: ${JSON.stringify({ state: last?.state, overridden: last?.overridden, rotate: last?.rotate })}`);
}

async function openJob(label, { storage = {} } = {}) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.addInitScript((items) => {
    for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
  }, storage);
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: new RegExp(label) }).click();
  const cull = page.getByRole("region", { name: "Cull", exact: true });
  await cull.waitFor();
  return { page, cull };
}

test("each filter option counts the photos it would show, and the cover of a stack follows the Keepers filter", { timeout: 240_000 }, async () => {
  // A stack whose best frame is not a keeper while another frame is: the cover under "Keepers"
  // is that keeper.
  let v = await view(SMALL);
  const stack = v.stacks.find((s) => s.photoIds.length === 3);
  const other = stack.photoIds.find((id) => id !== stack.bestId);
  await app.call("set_cull_state", { jobId: SMALL, fileId: stack.bestId, state: "similar" });
  await app.call("set_cull_state", { jobId: SMALL, fileId: other, state: "keeper" });
  v = await view(SMALL);
  const name = (id) => v.photos.find((p) => p.id === id).name;

  const { page, cull } = await openJob("WEDDING_A");
  const count = (state) => v.photos.filter((p) => state === "all" || p.state === state).length;
  const show = cull.getByRole("combobox", { name: "Show" });
  for (const [state, label] of [
    ["all", "All"],
    ["keeper", "Keepers"],
    ["look", "Needs a look"],
    ["similar", "Similar"],
    ["reject", "Rejected"],
  ]) {
    await show.locator("option", { hasText: `Show: ${label} (${count(state)})` }).waitFor({ state: "attached" });
  }
  const vertical = v.photos.filter((p) => p.height > p.width).length;
  await cull.getByRole("combobox", { name: "Shape" }).locator("option", { hasText: `Shape: Vertical (${vertical})` }).waitFor({ state: "attached" });
  const dances = v.photos.filter((p) => p.moment === "first-dance").length;
  await cull.getByRole("combobox", { name: "Moment" }).locator("option", { hasText: `Moment: First dance (${dances})` }).waitFor({ state: "attached" });
  const two = v.photos.filter((p) => Math.max(p.faces, p.peopleCount ?? 0) === 2);
  assert.ok(two.length > 0);
  await cull.getByRole("combobox", { name: "People" }).locator("option", { hasText: `People: 2 people (${two.length})` }).waitFor({ state: "attached" });

  // Counts follow the other parts of the filter: with two people chosen, only that stack counts.
  await cull.getByRole("combobox", { name: "People" }).selectOption("two");
  await show.locator("option", { hasText: `Show: All (${two.length})` }).waitFor({ state: "attached" });
  await cull.getByRole("combobox", { name: "People" }).selectOption("any");

  await show.selectOption("keeper");
  const card = cull.getByRole("option", { name: new RegExp(`^${name(other)}, 3 frames, has a keeper`) });
  await card.waitFor();
  await cull.getByRole("option", { name: new RegExp(`^${name(stack.bestId)}`) }).waitFor({ state: "detached" });
  await show.selectOption("all");
  await cull.getByRole("option", { name: new RegExp(`^${name(stack.bestId)}, 3 frames`) }).waitFor();
  await page.close();
});

test("P, X, U, Z and the bracket keys decide and turn the selected photo, in the page and in the application", { timeout: 240_000 }, async () => {
  const { page, cull } = await openJob("WEDDING_A");
  await cull.getByRole("button", { name: "Unstacked" }).click();
  const before = await view(SMALL);
  const photo = before.photos.find((p) => !p.overridden);
  const card = cull.getByRole("option", { name: new RegExp(`^${photo.name}, `) });
  await card.click();
  const states = [
    ["x", "Rejected", "reject"],
    ["u", "Needs a look", "look"],
    ["p", "Keeper", "keeper"],
  ];
  for (const [key, label, state] of states) {
    await page.keyboard.press(key);
    await cull.getByRole("option", { name: `${photo.name}, ${label}` }).waitFor();
    await appShows(photo.id, `state ${state}`, (p) => p.state === state);
  }
  await page.keyboard.press("z");
  const aiLabel = { keeper: "Keeper", look: "Needs a look", similar: "Similar", reject: "Rejected" }[photo.aiState];
  await cull.getByRole("option", { name: `${photo.name}, ${aiLabel}` }).waitFor();
  await appShows(photo.id, "the override undone", (p) => !p.overridden);

  await page.keyboard.press("]");
  await appShows(photo.id, "a quarter turn right", (p) => p.rotate === (photo.rotate + 1) % 4);
  await page.keyboard.press("[");
  await page.keyboard.press("[");
  await appShows(photo.id, "a quarter turn left", (p) => p.rotate === (photo.rotate + 3) % 4);
  await page.keyboard.press("]");
  await appShows(photo.id, "the first rotation again", (p) => p.rotate === photo.rotate);

  // The keys ask the menu, not the view, while a card's decision menu is open.
  await card.getByRole("button", { name: /Change decision/ }).click();
  await cull.getByRole("menuitemradio", { name: "Reject (X)" }).waitFor();
  await page.keyboard.press("x");
  await cull.getByRole("menu").waitFor({ state: "detached" });
  await cull.getByRole("option", { name: `${photo.name}, Rejected` }).waitFor();
  await page.keyboard.press("z");
  await cull.getByRole("option", { name: `${photo.name}, ${aiLabel}` }).waitFor();
  await page.close();
});

test("a decision the application refuses is taken back and its sentence shows on the job screen", { timeout: 240_000 }, async () => {
  const { page, cull } = await openJob("WEDDING_A");
  await cull.getByRole("button", { name: "Unstacked" }).click();
  const v = await view(SMALL);
  const photo = v.photos.find((p) => p.state !== "reject");
  const label = { keeper: "Keeper", look: "Needs a look", similar: "Similar", reject: "Rejected" }[photo.state];
  await cull.getByRole("option", { name: `${photo.name}, ${label}` }).click();
  // With the job gone from the store, the application stores nothing and answers with an error.
  await sql(`PRAGMA foreign_keys = OFF; UPDATE jobs SET id = 'gone' WHERE id = ${q(SMALL)};`);
  try {
    await page.keyboard.press("x");
    await page.getByRole("main").locator("p.job-error:not(.cull-load-error)").waitFor();
    await cull.getByRole("option", { name: `${photo.name}, ${label}` }).waitFor();
  } finally {
    await sql(`PRAGMA foreign_keys = OFF; UPDATE jobs SET id = ${q(SMALL)} WHERE id = 'gone';`);
  }
  // The application had stored the override before it failed to answer; undo it for the tests after.
  await app.call("set_cull_state", { jobId: SMALL, fileId: photo.id, state: null });
  await page.close();
});

test("remembered panel widths and photo sizes are clamped or replaced when out of range", { timeout: 240_000 }, async () => {
  const cases = [
    { panel: "1000", grid: JSON.stringify({ layout: "grid", size: 300, stacks: true }), width: 640, step: "2" },
    { panel: "abc", grid: "not json", width: 340, step: "1" },
    { panel: "100", grid: JSON.stringify({ size: 9000 }), width: 280, step: "3" },
  ];
  for (const c of cases) {
    const { page, cull } = await openJob("WEDDING_A", { storage: { "vorn.cull.panel": c.panel, "vorn.cull.grid": c.grid } });
    const panel = cull.getByRole("complementary", { name: "Selected photo" });
    await panel.waitFor();
    assert.equal(Math.round((await panel.boundingBox()).width), c.width, c.panel);
    assert.equal(await cull.getByRole("slider", { name: "Photo size" }).inputValue(), c.step, c.grid);
    await page.close();
  }
});

test("a 5,000-photo job shows its counts, its filters and a card for each of its thousand stacks; a later answer keeps every card", { timeout: 240_000 }, async () => {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  // Every answer the page is given, newest last: what it shows is checked against them.
  const answers = [];
  page.on("response", (r) => {
    if (r.url().endsWith("/ipc/cull_view")) answers.push(r.json());
  });
  // A frame is rejected in the application once the first answer is out (below). The page's
  // second question goes to the application only after that rejection, so its answer carries the
  // change, and that answer reaches the page only once the first has been checked there; the
  // application works on it meanwhile. A later question gets that answer again: nothing changes
  // after it, and an answer of 5,000 photos keeps the sanitizer build busy for seconds, through
  // the end of the test and the application's stop.
  let rejected, checked, second;
  const rejection = new Promise((resolve) => (rejected = resolve));
  const firstChecked = new Promise((resolve) => (checked = resolve));
  let questions = 0;
  await page.route("**/ipc/cull_view", async (route) => {
    questions++;
    if (questions === 1) return route.continue();
    if (questions === 2) {
      await rejection;
      second = route.fetch();
    }
    const response = await second;
    await firstChecked;
    await route.fulfill({ response });
  });
  await page.goto(app.address);
  await page.getByRole("button", { name: "Job history" }).click();
  await page.getByRole("button", { name: /WEDDING_BIG/ }).click();
  const cull = page.getByRole("region", { name: "Cull", exact: true });
  const stacks = cull.getByRole("listbox", { name: "Stacks" });
  await stacks.waitFor();
  const first = await answers[0];
  const frame = first.stacks[0].photoIds.find((id) => id !== first.stacks[0].bestId);
  const decided = await app.call("set_cull_state", { jobId: LARGE, fileId: frame, state: "reject" });
  assert.equal(decided.status, 200, JSON.stringify(decided.body));
  rejected();
  await app.emit("cull-progress", { jobId: LARGE });
  // The job as it was written: 5,000 photos in bursts of five, none vertical, no people, no moment.
  assert.equal(first.photos.length, 5000);
  assert.deepEqual(
    first.stacks.map((s) => s.photoIds.length).filter((n) => n !== 5),
    [],
    "every stack is a burst of five",
  );
  assert.equal(first.stacks.length, 1000);

  const show = cull.getByRole("combobox", { name: "Show" });
  const shows = async (v) => {
    const name = (id) => v.photos.find((p) => p.id === id).name;
    const count = (state) => v.photos.filter((p) => p.state === state).length;
    // Each stack, in the answer's order, under its best frame.
    const cards = v.stacks.map((s) => `${name(s.bestId)}, 5 frames${s.keeperIds.length > 0 ? ", has a keeper" : ""}`);
    await stacks.getByRole("option", { name: cards.at(-1), exact: true }).waitFor();
    assert.deepEqual(await stacks.getByRole("option").evaluateAll((all) => all.map((o) => o.getAttribute("aria-label"))), cards);
    assert.deepEqual(await show.locator("option").allTextContents(), [
      "Show: All (5000)",
      `Show: Keepers (${count("keeper")})`,
      `Show: Needs a look (${count("look")})`,
      `Show: Similar (${count("similar")})`,
      `Show: Rejected (${count("reject")})`,
    ]);
    const counter = async (name) => (await cull.getByRole("region", { name, exact: true }).locator(".job-counter-value").textContent()).trim();
    assert.equal(await counter("AI culled"), "5,000 / 5,000");
    assert.equal(await counter("Keepers"), `${count("keeper").toLocaleString("en-US")} / 5,000`);
    assert.equal(await counter("Needs a look"), `${count("look").toLocaleString("en-US")} / 5,000`);
  };
  await shows(first);
  assert.deepEqual(await cull.getByRole("combobox", { name: "People" }).locator("option").allTextContents(), [
    "People: Any (5000)",
    "People: None (5000)",
    "People: 1 person (0)",
    "People: 2 people (0)",
    "People: 3 or more (0)",
  ]);
  assert.deepEqual(await cull.getByRole("combobox", { name: "Shape" }).locator("option").allTextContents(), [
    "Shape: Any (5000)",
    "Shape: Vertical (0)",
    "Shape: Horizontal (5000)",
    "Shape: Square (0)",
  ]);
  assert.deepEqual(await cull.getByRole("combobox", { name: "Moment" }).locator("option").allTextContents(), ["Moment: All moments (5000)"]);

  // Filtered to the keepers, a card stays for each stack that has one; nothing is rejected yet.
  const withKeeper = first.stacks.filter((s) => s.keeperIds.length > 0).length;
  assert.ok(withKeeper > 0);
  await show.selectOption("keeper");
  await stacks.getByRole("option").nth(withKeeper - 1).waitFor();
  assert.equal(await stacks.getByRole("option").count(), withKeeper);
  await show.selectOption("reject");
  await cull.getByText("Nothing in this filter yet.").waitFor();
  assert.equal(await stacks.getByRole("option").count(), 0);
  await show.selectOption("all");

  // The next answer, with the frame rejected, changes that frame alone: every card of the
  // thousand is still there, as that answer has it.
  checked();
  await show.locator("option", { hasText: "Show: Rejected (1)" }).waitFor({ state: "attached" });
  const later = await answers.at(-1);
  assert.equal(later.photos.find((p) => p.id === frame).state, "reject");
  await shows(later);
  // A question still being answered ends with the page.
  await page.unrouteAll({ behavior: "ignoreErrors" });
  await page.close();
});

const countersOf = (where) =>
  where.locator(".job-counter").evaluateAll((all) =>
    Object.fromEntries(all.map((c) => [c.getAttribute("aria-label"), [c.querySelector(".vorn-chip")?.textContent.trim() ?? "", c.querySelector(".job-counter-note")?.textContent ?? ""]])),
  );

test("a job that stopped short says so in every word: what was copied, scored, sorted and published", { timeout: 240_000 }, async () => {
  const shots = process.env.TARNWICK_SCREENSHOTS;
  for (const [label, verdict, sorting] of [
    // The card pulled at 4 of 10: nothing is verifying the other six.
    [
      "CARD_PULLED",
      "Originals are still to be copied, and nothing is copying them now: resume or retry the job to finish. Every full backup drive must verify every original.",
      "Not sorted: photos are still to be copied, and nothing is copying them now",
    ],
    // The drive filled by another program: six copies were never written, so none failed
    // verification, and the six photos they would have fed are culled by no one.
    [
      "DRIVE_FULL",
      "6 copies could not be made: the list below says why. Every full backup drive must verify every original.",
      "Not sorted: photos are still to be culled, and nothing is culling them now",
    ],
  ]) {
    const { page, cull } = await openJob(label);
    const main = page.getByRole("main");
    // "Copied in" is for a copy that ended with every file verified; this one stopped.
    await cull.locator(".job-counter-note").getByText("6 not copied · the job has stopped", { exact: true }).waitFor();
    const counters = await countersOf(cull);
    assert.doesNotMatch(counters["AI culled"]?.[1] ?? "", /left/, `${label}: no time left while nothing scores`);
    assert.match(counters["AI culled"]?.[1] ?? "", /^6 photos still to score/, label);
    // Sorting waits on copies that no run makes: the line says so instead of promising a sort.
    await main.locator(".job-handoff").getByText(sorting, { exact: true }).waitFor();
    // The status word alone: nothing works on the job now.
    assert.equal(await main.locator(".job-head-actions .vorn-chip").textContent(), "Needs attention", label);
    if (shots) await page.screenshot({ path: path.join(shots, `stopped-short-${label}-cull.png`) });

    await main.getByRole("button", { name: "Overview", exact: true }).click();
    await main.getByRole("region", { name: "Backup safety" }).getByRole("status").getByText(verdict).waitFor();
    const overview = await countersOf(main);
    assert.deepEqual(overview["In the gallery"]?.[0], "Stopped", `${label}: "Done" only for what is done`);
    if (shots) await page.screenshot({ path: path.join(shots, `stopped-short-${label}-overview.png`), fullPage: true });
    await page.close();
  }
});
