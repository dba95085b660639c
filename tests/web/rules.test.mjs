// The page's rules that need no window: the bridge's commands and argument keys against those the
// application dispatches, the job tabs, the late-subscription rule and where a select's list opens.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { loadPageModule } from "./load.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

const { createBackend, LONGER_WAITS, NO_ANSWER } = await loadPageModule("bridge.ts");
const jobs = await loadPageModule("jobs.ts");
const { holdSubscription } = await loadPageModule("subscription.ts");
const { placeList, matchesSearch } = await loadPageModule("controls/Select.tsx");
const { openable } = await loadPageModule("openAddress.ts");

function recordingDoor() {
  const calls = [];
  const listeners = {};
  return {
    calls,
    listeners,
    invoke(command, args) {
      calls.push([command, args]);
      return Promise.resolve(null);
    },
    async listen(event, callback) {
      listeners[event] = callback;
      return () => delete listeners[event];
    },
    assetUrl: (path) => `/asset/${encodeURIComponent(path)}?token=t`,
    pickFolder: async () => null,
    reveal: async () => {},
    onDragDrop: async () => () => {},
  };
}

// The commands the application dispatches, as the program itself lists them: the name, then its
// argument keys. The sanitizer build's program unless TARNWICK_BIN names another.
function applicationCommands() {
  const exe = process.env.TARNWICK_BIN ?? path.join(root, "build/asan/tarnwick");
  assert.ok(existsSync(exe), `no program at ${exe}: build the tarnwick target or name it in TARNWICK_BIN`);
  const listed = spawnSync(exe, ["--commands"], { encoding: "utf8" });
  assert.equal(listed.status, 0, listed.stderr);
  return new Map(
    listed.stdout
      .trim()
      .split("\n")
      .map((line) => {
        const [name, ...keys] = line.split(" ");
        return [name, keys];
      }),
  );
}

// The commands the bridge sends, each with the keys its method sends them under: every method
// is called with placeholder arguments on a door that records what it is asked.
function bridgeCommands() {
  const door = recordingDoor();
  const backend = createBackend(door);
  const sent = new Map();
  for (const [method, fn] of Object.entries(backend)) {
    const values = ["v0", "v1", "v2", "v3", "v4", "v5"];
    door.calls.length = 0;
    fn(...values);
    assert.ok(door.calls.length <= 1, `${method} sends one command at most`);
    if (door.calls.length === 0) continue;
    const [[command, args]] = door.calls;
    assert.ok(!sent.has(command), `${command} is sent by ${sent.get(command)?.method} and by ${method}`);
    // Each argument the method takes travels under a key of its own.
    assert.deepEqual(
      values.slice(0, fn.length).filter((v) => !Object.values(args).includes(v)),
      [],
      `${method} sends every argument it takes`,
    );
    sent.set(command, { method, keys: Object.keys(args) });
  }
  return sent;
}

// Commands the application has that no screen calls.
const PAGE_NEVER_CALLS = ["model_status"];

test("the bridge sends exactly the commands the application dispatches, under the application's argument keys", () => {
  const app = applicationCommands();
  const bridge = bridgeCommands();
  const keyText = (keys) => `(${[...keys].sort().join(", ")})`;
  const differences = [];
  for (const [name, keys] of app) {
    if (PAGE_NEVER_CALLS.includes(name)) continue;
    const sent = bridge.get(name);
    if (!sent) differences.push(`no method sends ${name}${keyText(keys)}`);
    else if (keyText(sent.keys) !== keyText(keys)) differences.push(`${sent.method} sends ${name}${keyText(sent.keys)}, the application reads ${keyText(keys)}`);
  }
  for (const [name, { method }] of bridge) {
    if (!app.has(name)) differences.push(`${method} sends ${name}, which the application does not have`);
    else if (PAGE_NEVER_CALLS.includes(name)) differences.push(`${method} sends ${name}, listed as never called`);
  }
  assert.deepEqual(differences, []);
});

test("every command the page waits for longer is one the application has", () => {
  const app = applicationCommands();
  assert.deepEqual([...LONGER_WAITS.keys()].filter((name) => !app.has(name)), []);
});

// Lets the bridge's promise callbacks run after a tick of the mocked clock.
const settle = () => new Promise((r) => setImmediate(r));

test("a command whose answer does not come in time fails with one sentence and lets its request go", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const asked = [];
  const door = { ...recordingDoor(), invoke: (command, args, abandoned) => (asked.push(abandoned), new Promise(() => {})) };
  const backend = createBackend(door);
  const MIN = 60_000;
  // [call, no failure yet at, failed by]: a lost answer of the history is told within 15 s; the
  // account waits past the gallery service's own two-minute bound, a scan of a big card for half
  // an hour.
  const cases = [
    [() => backend.jobHistory(), 15_000 - 1, 15_000],
    [() => backend.getSnapshot("j1"), 15_000 - 1, 15_000],
    [() => backend.getAccount(), 2 * MIN + 5_000, 3 * MIN],
    [() => backend.scanSource("/media/ana/EOS_DIGITAL"), 29 * MIN, 30 * MIN],
  ];
  for (const [request, before, by] of cases) {
    let outcome = null;
    request().then(
      (value) => (outcome = { value }),
      (error) => (outcome = { error }),
    );
    const abandoned = asked.at(-1);
    t.mock.timers.tick(before);
    await settle();
    assert.equal(outcome, null, `${request} still waits at ${before} ms`);
    assert.equal(abandoned.aborted, false);
    t.mock.timers.tick(by - before);
    await settle();
    assert.deepEqual(outcome, { error: NO_ANSWER }, `${request} has failed by ${by} ms`);
    assert.equal(abandoned.aborted, true, "the door was told to let the request go");
  }

  // An answer in time is the answer, and no failure follows it.
  const answering = createBackend({ ...recordingDoor(), invoke: async () => [] });
  let outcome = null;
  answering.jobHistory().then(
    (value) => (outcome = { value }),
    (error) => (outcome = { error }),
  );
  await settle();
  t.mock.timers.tick(60_000);
  await settle();
  assert.deepEqual(outcome, { value: [] });
});

test("arguments a screen may leave out still travel, as null", async () => {
  const door = recordingDoor();
  const backend = createBackend(door);
  await backend.scanSource("/media/ana/EOS_DIGITAL");
  await backend.sourceEvents("/media/ana/EOS_DIGITAL");
  assert.deepEqual(door.calls, [
    ["scan_source", { path: "/media/ana/EOS_DIGITAL", filters: null }],
    ["source_events", { path: "/media/ana/EOS_DIGITAL", gapSecs: null }],
  ]);
});

test("events reach their callbacks in the shapes the screens expect", async () => {
  const door = recordingDoor();
  const backend = createBackend(door);
  const heard = [];
  await backend.onCullProgress((jobId) => heard.push(["cull", jobId]));
  await backend.onJobError((jobId, message) => heard.push(["error", jobId, message]));
  await backend.onProgress((s) => heard.push(["progress", s.jobId]));
  door.listeners["cull-progress"]({ jobId: "j1" });
  door.listeners["job-error"]({ jobId: "j2", message: "The card was removed · copy stopped" });
  door.listeners["job-progress"]({ jobId: "j3" });
  assert.deepEqual(heard, [
    ["cull", "j1"],
    ["error", "j2", "The card was removed · copy stopped"],
    ["progress", "j3"],
  ]);
  assert.equal(backend.previewSrc("/cache/previews/j1/7.jpg"), "/asset/%2Fcache%2Fpreviews%2Fj1%2F7.jpg?token=t");
  assert.equal(backend.previewSrc("/cache/p.jpg", "2025-06-14T10:00:00Z"), "/asset/%2Fcache%2Fp.jpg?token=t&v=2025-06-14T10%3A00%3A00Z");
});

test("a subscription undone before it resolves is undone the moment it arrives", async () => {
  let undone = 0;
  let resolve;
  const release = holdSubscription(new Promise((r) => (resolve = r)));
  release();
  resolve(() => undone++);
  await new Promise((r) => setImmediate(r));
  assert.equal(undone, 1);

  const release2 = holdSubscription(Promise.resolve(() => undone++));
  await new Promise((r) => setImmediate(r));
  assert.equal(undone, 1, "still subscribed until released");
  release2();
  release2();
  assert.equal(undone, 2, "undone once");
});

const snap = (jobId, over = {}) => ({
  jobId,
  status: "running",
  running: true,
  paused: false,
  offline: false,
  source: `/media/ana/${jobId}`,
  sourceLabel: `Card ${jobId}`,
  galleryTitle: null,
  uploadsEnabled: false,
  uploadBytesPerSec: 0,
  counts: { photos: 0, uploadsDone: 0 },
  destinations: [],
  ...over,
});

test("tabs: a snapshot alone makes no tab, opening shows it, closing drops it", () => {
  let t = jobs.storeSnapshot(jobs.NO_TABS, snap("a"));
  assert.deepEqual(t.open, []);
  assert.equal(t.current, "new");
  t = jobs.openTab(t, "b", false);
  t = jobs.openTab(t, "a", true);
  t = jobs.openTab(t, "b", true);
  assert.deepEqual(t.open, ["b", "a"]);
  assert.equal(t.current, "b");
  assert.equal(t.snapshots.a.jobId, "a", "the snapshot heard before the tab opened is there at once");
  t = jobs.closeTab(t, "b");
  assert.deepEqual(t.open, ["a"]);
  assert.equal(t.current, "new");
  assert.equal(t.snapshots.b, undefined);
  t = jobs.closeTab(jobs.openTab(t, "c", false), "c");
  assert.equal(t.current, "new");
});

test("tabs: the jobs running when the page opens get tabs, and the first one's screen opens", () => {
  let t = jobs.reopenRunning(jobs.NO_TABS, ["a", "q"]);
  assert.deepEqual(t.open, ["a", "q"]);
  assert.equal(t.current, "a");
  // A tab the photographer picked before the answer came keeps focus; nothing running, nothing opens.
  t = jobs.reopenRunning(jobs.openTab(jobs.NO_TABS, "h", true), ["a"]);
  assert.deepEqual([t.open, t.current], [["h", "a"], "h"]);
  t = jobs.reopenRunning(jobs.NO_TABS, []);
  assert.deepEqual([t.open, t.current], [[], "new"]);
});

test("tabs: name, state, tone and close button by the snapshot", () => {
  const twoDests = [
    { verified: 30, total: 100 },
    { verified: 50, total: 100 },
  ];
  const table = [
    // [snapshot, name, text, tone, pulse, bar, closes]
    [undefined, "Job", "", "neutral", false, null, false],
    [snap("a", { galleryTitle: "Smith & Jones Wedding" }), "Smith & Jones Wedding", "0%", "accent", true, 0, false],
    // Two jobs into one gallery: each tab says its job's own name.
    [snap("a", { galleryTitle: "Smith & Jones Wedding", jobNumber: "2411", jobName: "Ceremony" }), "Smith & Jones Wedding · 2411 Ceremony", "0%", "accent", true, 0, false],
    [snap("a", { galleryTitle: "Smith & Jones Wedding", jobNumber: null, jobName: "Reception" }), "Smith & Jones Wedding · Reception", "0%", "accent", true, 0, false],
    [snap("a", { galleryTitle: "Smith & Jones", jobNumber: null, jobName: "Smith & Jones" }), "Smith & Jones", "0%", "accent", true, 0, false],
    [snap("a", { jobNumber: "2411", jobName: "" }), "Card a · 2411", "0%", "accent", true, 0, false],
    [snap("a", { destinations: twoDests }), "Card a", "40%", "accent", true, 40, false],
    [snap("a", { destinations: twoDests, uploadsEnabled: true, counts: { photos: 200, uploadsDone: 50 } }), "Card a", "32%", "accent", true, 33, false],
    [snap("a", { destinations: [{ verified: 1, total: 3 }] }), "Card a", "33%", "accent", true, 33, false],
    [snap("a", { sourceLabel: null }), "Job", "0%", "accent", true, 0, false],
    [snap("a", { status: "complete", running: false }), "Card a", "Complete", "success", false, null, true],
    [snap("a", { status: "attention", running: false }), "Card a", "Check", "danger", false, null, true],
    [snap("a", { status: "queued", running: false }), "Card a", "Queued", "neutral", false, null, false],
    [snap("a", { status: "paused", running: true, paused: true }), "Card a", "Paused", "neutral", false, null, false],
    [snap("a", { status: "paused", running: false, paused: true }), "Card a", "Paused", "neutral", false, null, true],
    [snap("a", { status: "stopped", running: false }), "Card a", "Stopped", "neutral", false, null, true],
    // Paused, then stopped: the last pause flag stays on the ended run.
    [snap("a", { status: "stopped", running: false, paused: true }), "Card a", "Stopped", "neutral", false, null, true],
    [snap("a", { status: "discarded", running: false, paused: true }), "Card a", "Stopped", "neutral", false, null, true],
    [snap("a", { status: "complete", running: false, paused: true }), "Card a", "Complete", "success", false, null, true],
  ];
  for (const [s, name, text, tone, pulse, bar, closes] of table) {
    assert.deepEqual(jobs.tabState(s), { name, text, tone, pulse, bar }, JSON.stringify(s));
    assert.equal(jobs.canClose(s), closes, `close button for ${JSON.stringify(s)}`);
  }
  // What still works after the run stands in place of "Complete" and "Check" until it ends.
  const after = [
    [snap("a", { status: "complete", running: false }), "Sorting selects…", "Sorting selects…", "accent", true],
    [snap("a", { status: "attention", running: false }), "Judging 12 / 60", "Judging 12 / 60", "accent", true],
    [snap("a", { status: "complete", running: false }), null, "Complete", "success", false],
    [snap("a", { status: "stopped", running: false }), "Judging 12 / 60", "Stopped", "neutral", false],
  ];
  for (const [s, work, text, tone, pulse] of after) {
    assert.deepEqual(jobs.tabState(s, work), { name: "Card a", text, tone, pulse, bar: null }, `${s.status} with ${work}`);
  }
});

test("a finished job refreshes the galleries once per finish", () => {
  let marks = new Set();
  const step = (...snapshots) => {
    const r = jobs.finishMarks(Object.fromEntries(snapshots.map((s) => [s.jobId, s])), marks);
    marks = r.marks;
    return r.refresh;
  };
  const done = (id) => snap(id, { status: "complete", running: false });
  assert.equal(step(snap("a")), 0);
  assert.equal(step(done("a")), 1);
  assert.equal(step(done("a")), 0, "staying complete asks nothing more");
  assert.equal(step(snap("a", { status: "stopped", running: false })), 0);
  assert.equal(step(snap("a")), 0, "resumed");
  assert.equal(step(snap("a", { status: "attention", running: false })), 1, "finished again");
  assert.equal(step(snap("a", { status: "attention", running: false }), done("b"), done("c")), 2);
});

test("active jobs, the live upload rate and busy sources come from open running jobs", () => {
  let t = jobs.NO_TABS;
  for (const s of [
    snap("a", { uploadsEnabled: true, uploadBytesPerSec: 1_000_000 }),
    snap("b", { uploadsEnabled: true, uploadBytesPerSec: 2_500_000 }),
    snap("c", { uploadsEnabled: true, uploadBytesPerSec: 9_000_000, offline: true }),
    snap("d", { uploadsEnabled: false, uploadBytesPerSec: 7_000_000 }),
    snap("e", { status: "complete", running: false, uploadsEnabled: true, uploadBytesPerSec: 5 }),
    snap("f", { uploadsEnabled: true, uploadBytesPerSec: 4_000_000 }),
  ]) {
    t = jobs.storeSnapshot(t, s);
  }
  for (const id of ["a", "b", "c", "d", "e"]) t = jobs.openTab(t, id, false);
  assert.deepEqual(jobs.activity(t), {
    active: ["a", "b", "c", "d"],
    liveRate: 3_500_000,
    busySources: ["/media/ana/a", "/media/ana/b", "/media/ana/c", "/media/ana/d"],
  });
  let quiet = jobs.openTab(jobs.storeSnapshot(jobs.NO_TABS, snap("d", { uploadsEnabled: false })), "d", false);
  assert.equal(jobs.activity(quiet).liveRate, null, "no publishing job, no live rate");
  quiet = jobs.openTab(jobs.NO_TABS, "x", false);
  assert.deepEqual(jobs.activity(quiet), { active: [], liveRate: null, busySources: [] }, "a tab without a snapshot is not active");
});

test("where a select's list opens", () => {
  const viewport = { width: 1000, height: 800 };
  const table = [
    // [button rect, minimum width, searchable, expected placement]
    [{ left: 100, top: 100, bottom: 132, width: 240 }, 190, false, { left: 100, width: 240, top: 136, maxHeight: 280 }],
    [{ left: 100, top: 100, bottom: 132, width: 120 }, 190, false, { left: 100, width: 190, top: 136, maxHeight: 280 }],
    [{ left: 100, top: 100, bottom: 132, width: 120 }, 320, true, { left: 100, width: 320, top: 136, maxHeight: 380 }],
    // Kept 8 px inside the right edge.
    [{ left: 900, top: 100, bottom: 132, width: 90 }, 190, false, { left: 802, width: 190, top: 136, maxHeight: 280 }],
    // Little room below and more above: upwards.
    [{ left: 100, top: 680, bottom: 712, width: 240 }, 190, false, { left: 100, width: 240, bottom: 124, maxHeight: 280 }],
    // Little room either way: at least 96 px.
    [{ left: 100, top: 60, bottom: 700, width: 240 }, 190, false, { left: 100, width: 240, top: 704, maxHeight: 96 }],
    // Height is the free space less 12 px.
    [{ left: 100, top: 500, bottom: 532, width: 240 }, 190, false, { left: 100, width: 240, top: 536, maxHeight: 256 }],
  ];
  for (const [rect, min, searchable, expected] of table) {
    assert.deepEqual(placeList(rect, viewport, min, searchable), expected, JSON.stringify(rect));
  }
  // A narrow window caps the width at its width less 16 px, but never below 180 px.
  assert.equal(placeList({ left: 0, top: 0, bottom: 32, width: 400 }, { width: 300, height: 800 }, 190, false).width, 284);
  assert.equal(placeList({ left: 0, top: 0, bottom: 32, width: 400 }, { width: 150, height: 800 }, 190, false).width, 180);
});

test("a searchable select matches labels and values without case or accents, '_' as a space", () => {
  const table = [
    [{ value: "g1", label: "Smith & Jones Wedding" }, "jones", true],
    [{ value: "g2", label: "Renée Müller" }, "RENEE MULLER", true],
    [{ value: "reception_party", label: "Party" }, "reception party", true],
    [{ value: "g3", label: "Garcia Engagement" }, "wedding", false],
    [{ value: "", label: "No gallery" }, "wedding", true],
  ];
  for (const [option, query, expected] of table) assert.equal(matchesSearch(option, query), expected, `${query} in ${option.label}`);
});

test("the page opens and links web and e-mail addresses only", () => {
  const table = [
    ["https://plumeris.example/studio/lightroom/connect?code=AB12-CD34", true],
    ["http://127.0.0.1:8080/", true],
    ["mailto:support@plumeris.example", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["file:///etc/passwd", false],
    ["/relative/path", false],
    ["", false],
  ];
  for (const [url, opens] of table) assert.equal(openable(url), opens, url);
});
