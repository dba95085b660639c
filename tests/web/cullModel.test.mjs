// The cull view's rules without rendering: the merge that keeps unchanged photos, shapes,
// filter counts, covers, a decision applied on the spot, the remembered settings, and the
// judge's time left and stall warning.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const m = await loadPageModule("screens/job/cull/model.ts");
const k = await loadPageModule("screens/job/cull/CullCounters.tsx");

const photo = (id, over = {}) => ({
  id,
  name: `IMG_${id}.JPG`,
  thumb: null,
  state: "similar",
  aiState: "similar",
  overridden: false,
  stackId: 0,
  reasons: [],
  faces: 0,
  peopleCount: null,
  score: 1,
  moment: null,
  why: null,
  issues: [],
  judgeStatus: "none",
  rotate: 0,
  width: 6000,
  height: 4000,
  capturedAt: null,
  camera: null,
  lens: null,
  focalMm: null,
  fNumber: null,
  exposure: null,
  iso: null,
  ...over,
});
const counts = { photos: 0, scored: 0, pending: 0, failed: 0, keepers: 0, look: 0, similar: 0, reject: 0, judged: 0, judging: 0, judgeOnGpu: true, startedAt: null, scoredAt: null, doneAt: null };
const clone = (x) => JSON.parse(JSON.stringify(x));

test("a merged answer keeps unchanged photos and stacks as the same objects and replaces changed ones", () => {
  const first = {
    counts,
    stacks: [{ id: 0, photoIds: [1, 2], keeperIds: [1], bestId: 1 }, { id: 1, photoIds: [3], keeperIds: [], bestId: 3 }],
    photos: [photo(1, { state: "keeper", aiState: "keeper" }), photo(2), photo(3, { issues: ["soft"] })],
  };
  const a = m.mergeCull(null, first);
  const answer = clone(first);
  answer.photos[1].state = "reject";
  answer.photos[1].overridden = true;
  answer.stacks[1].keeperIds = [3];
  const b = m.mergeCull(a, answer);
  assert.equal(b.photos[0], a.photos[0]);
  assert.equal(b.photos[2], a.photos[2], "equal issue lists keep the photo");
  assert.notEqual(b.photos[1], a.photos[1]);
  assert.equal(b.photos[1].state, "reject");
  assert.equal(b.stacks[0], a.stacks[0]);
  assert.notEqual(b.stacks[1], a.stacks[1]);
});

test("a merged answer replaces a photo when any one of its fields changed", () => {
  const first = { counts, stacks: [], photos: [photo(1, { facesChecked: true })] };
  const a = m.mergeCull(null, first);
  const changes = {
    name: "IMG_1-2.JPG",
    thumb: "thumbs/1.jpg",
    score: 0.4,
    capturedAt: 1780000000,
    camera: "Canon EOS R5",
    judgeStatus: "done",
    reasons: ["eyes closed"],
    facesChecked: false,
  };
  for (const [field, value] of Object.entries(changes)) {
    const answer = clone(first);
    answer.photos[0][field] = value;
    const b = m.mergeCull(a, answer);
    assert.notEqual(b.photos[0], a.photos[0], `a new ${field} keeps the old photo`);
    assert.deepEqual(b.photos[0][field], value);
  }
});

test("a photo without a people count takes the largest of its stack", () => {
  const d = m.mergeCull(null, {
    counts,
    stacks: [],
    photos: [photo(1, { peopleCount: 2 }), photo(2, { peopleCount: 4 }), photo(3), photo(4, { stackId: 1 })],
  });
  assert.deepEqual(
    d.photos.map((p) => p.peopleCount),
    [2, 4, 4, null],
  );
});

test("the shape of a photo", () => {
  const cases = [
    [6000, 4000, 0, "horizontal"],
    [4000, 6000, 0, "vertical"],
    [6000, 4000, 1, "vertical"],
    [6000, 4000, 2, "horizontal"],
    [4000, 6000, 3, "horizontal"],
    [0, 0, 0, "horizontal"],
    [1000, 951, 0, "square"],
    [1000, 949, 0, "horizontal"],
    [950, 1000, 1, "square"],
  ];
  for (const [width, height, rotate, shape] of cases) assert.equal(m.shapeOf(photo(1, { width, height, rotate })), shape, `${width}x${height} r${rotate}`);
});

test("each option counts the photos it would show with the other parts of the filter kept", () => {
  const photos = [
    photo(1, { state: "keeper", faces: 2, moment: "first-dance" }),
    photo(2, { state: "keeper", faces: 0, peopleCount: 1, moment: "ceremony" }),
    photo(3, { state: "reject", faces: 1, peopleCount: 3, width: 4000, height: 6000 }),
    photo(4, { state: "look", faces: 2, moment: "first-dance" }),
  ];
  const f = { ...m.DEFAULT_FILTER, people: "two" };
  const c = m.filterCounts(photos, f);
  assert.deepEqual(c.state, { all: 2, keeper: 1, look: 1, similar: 0, reject: 0 });
  assert.deepEqual(c.people, { any: 4, none: 0, one: 1, two: 2, threePlus: 1 });
  assert.deepEqual(c.orientation, { any: 2, vertical: 0, horizontal: 2, square: 0 });
  assert.deepEqual(c.moments, [["first-dance", 2]]);
  assert.equal(c.allMoments, 2);
  assert.equal(m.momentLabel("first-dance"), "First dance");
});

test("under a filter a stack's cover is its best photo when that matches, else its highest-scored match", () => {
  const photos = [
    photo(1, { state: "similar", score: 3 }),
    photo(2, { state: "keeper", score: 1 }),
    photo(3, { state: "keeper", score: 2 }),
    photo(4, { state: "keeper", score: 5, stackId: 1 }),
  ];
  const data = { counts, stacks: [{ id: 0, photoIds: [1, 2, 3], keeperIds: [3, 2], bestId: 1 }, { id: 1, photoIds: [4], keeperIds: [4], bestId: 4 }], photos };
  const byId = new Map(photos.map((p) => [p.id, p]));
  const all = m.shownOf(data, byId, m.DEFAULT_FILTER, null, true);
  assert.equal(all.cover.get(0).id, 1);
  const keepers = m.shownOf(data, byId, { ...m.DEFAULT_FILTER, state: "keeper" }, null, true);
  assert.equal(keepers.cover.get(0).id, 3);
  assert.equal(keepers.cover.get(1).id, 4);
  assert.deepEqual(
    keepers.sequence.map((f) => [f.photo.id, f.start]),
    [
      [2, true],
      [3, false],
      [4, false],
    ],
  );
  // A search that found nothing hides every stack, and the selection goes to none.
  const none = m.shownOf(data, byId, m.DEFAULT_FILTER, new Set(), true);
  assert.equal(none.stacks.length, 0);
  assert.equal(m.keepSelection(2, none, byId, true), null);
  assert.equal(m.keepSelection(2, keepers, byId, true), 2, "any photo of a shown stack stays selected");
  assert.equal(m.keepSelection(1, keepers, byId, false), 2, "unstacked, a hidden photo gives way to the first match");
});

test("a decision shows at once: the state, the override mark, the stack's keepers by score and the counts", () => {
  const data = {
    counts: { ...counts, keepers: 1, similar: 2 },
    stacks: [{ id: 0, photoIds: [1, 2, 3], keeperIds: [1], bestId: 1 }],
    photos: [photo(1, { state: "keeper", aiState: "keeper", score: 1 }), photo(2, { score: 3 }), photo(3, { score: 2 })],
  };
  const kept = m.applyDecision(data, 2, "keeper");
  assert.deepEqual(kept.stacks[0].keeperIds, [2, 1]);
  assert.equal(kept.photos[1].overridden, true);
  assert.deepEqual([kept.counts.keepers, kept.counts.similar], [2, 1]);
  const undone = m.applyDecision(kept, 2, null);
  assert.equal(undone.photos[1].state, "similar");
  assert.equal(undone.photos[1].overridden, false);
  assert.deepEqual(undone.stacks[0].keeperIds, [1]);
  const same = m.applyDecision(data, 1, "keeper");
  assert.equal(same.photos[0].overridden, false, "choosing the AI's own decision is no override");
});

test("remembered settings: unreadable or out-of-range values fall back or are clamped", () => {
  const panels = [
    ["1000", 640],
    ["abc", 340],
    ["100", 280],
    ["-5", 340],
    ["0", 340],
    ["", 340],
    [null, 340],
    ["412.6", 413],
  ];
  for (const [text, width] of panels) assert.equal(m.parsePanel(text), width, String(text));
  const grids = [
    ['{"size":300}', { layout: "grid", size: 340, stacks: true }],
    ['{"layout":"loupe","size":140,"stacks":false}', { layout: "loupe", size: 140, stacks: false }],
    ['{"layout":"wall","size":"big","stacks":0}', { layout: "grid", size: 220, stacks: true }],
    ['{"size":9000}', { layout: "grid", size: 520, stacks: true }],
    ["not json", { layout: "grid", size: 220, stacks: true }],
    ["null", { layout: "grid", size: 220, stacks: true }],
  ];
  for (const [text, want] of grids) assert.deepEqual(m.parseGrid(text), want, text);
});

test("the exposure line leaves out what is not known and never ends a number in .0", () => {
  assert.equal(m.exposureLine(photo(1, { focalMm: 85, fNumber: 1.8, exposure: "1/250", iso: 400 })), "85 mm · f/1.8 · 1/250 s · ISO 400");
  assert.equal(m.exposureLine(photo(1, { focalMm: 24.0, fNumber: 4.0 })), "24 mm · f/4");
  assert.equal(m.exposureLine(photo(1)), "");
});

test("time left needs two samples 20 s apart and progress, and restarts when the count goes down", () => {
  const eta = new k.Eta();
  eta.add(0, 10);
  assert.equal(eta.secondsLeft(10, 100), null);
  eta.add(10_000, 20);
  assert.equal(eta.secondsLeft(20, 100), null, "under 20 s of samples");
  eta.add(30_000, 40);
  assert.equal(eta.secondsLeft(40, 100), 60);
  assert.equal(eta.secondsLeft(100, 100), null);
  eta.add(40_000, 5);
  assert.equal(eta.secondsLeft(5, 100), null, "a count going down starts again");
});

test("the judge counts as stalled only after a minute of slow or no progress", () => {
  const still = new k.StallWatch();
  for (let t = 0; t <= 50_000; t += 5_000) still.add(t, 10, 5);
  assert.equal(still.stalled(), false, "never before 60 s");
  for (let t = 55_000; t <= 70_000; t += 5_000) still.add(t, 10, 5);
  assert.equal(still.stalled(), true);
  still.add(75_000, 10, 0);
  assert.equal(still.stalled(), false, "nothing being judged clears it");

  const steady = new k.StallWatch();
  for (let t = 0, n = 0; t <= 70_000; t += 2_000, n++) steady.add(t, n, 5);
  assert.equal(steady.stalled(), false, "a photo every 2 s is not slow");
});

test("a photo that could not be scored is finished, not still to score, and is said so", () => {
  const cut = { ...counts, photos: 3, scored: 2, failed: 1, startedAt: "2026-01-01T10:00:00Z", scoredAt: "2026-01-01T10:01:30Z" };
  assert.equal(k.scoreNote(cut, null), "Done in 1 min 30 s · 1 couldn’t be scored");
  assert.equal(k.scoreNote({ ...cut, scoredAt: null }, null), "Scoring finished · 1 couldn’t be scored");
  assert.equal(k.scoreNote({ ...cut, scored: 1, pending: 1 }, null), "1 photos still to score · 1 couldn’t be scored");
  assert.equal(k.scoreNote({ ...cut, failed: 0, scoredAt: null }, null), "1 photos still to score");
  assert.equal(k.scoreNote({ ...cut, scored: 3, failed: 0, scoredAt: null }, null), "Every photo scored");
});

test("the copy counter says 'Copied in' only once every copy is verified, with the copies' own time", () => {
  const base = { jobId: "j", status: "running", running: true, paused: false, destinations: [{ idx: 0 }], backupComplete: false, activeSeconds: 37 };
  const table = [
    // [what, snapshot, verified, total, note]
    ["copying", base, 840, 3000, "Copying from the card"],
    ["paused", { ...base, paused: true }, 840, 3000, "Paused · 2,160 still to copy"],
    ["the card pulled: the run ended at 840", { ...base, running: false, status: "attention", copySeconds: 25 }, 840, 3000, "2,160 not copied · the job has stopped"],
    ["the first drive done, another still owing", { ...base, running: false, status: "attention", copySeconds: 9 }, 3000, 3000, "Another drive still owes copies · the job has stopped"],
    ["every copy verified at 9 s, the gallery until 37 s", { ...base, running: false, status: "complete", backupComplete: true, copySeconds: 9 }, 3000, 3000, "Copied in 9 s"],
    ["verified while the copy tasks still end", { ...base, backupComplete: true, copySeconds: null }, 3000, 3000, "Copy complete"],
  ];
  for (const [what, s, verified, total, want] of table) assert.equal(k.copyNoteOf(s, verified, total), want, what);
});
