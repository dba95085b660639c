// The history rows' words over entry fixtures: the title, the start line on this computer's
// calendar, the results and their tone, the chips, which jobs the words keep, and which progress
// payloads count as news for the list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { historyEntry } from "./history-fixtures.mjs";
import { loadPageModule } from "./load.mjs";

const h = await loadPageModule("history.ts");

const entry = (over = {}) => historyEntry("j1", over);

test("a row's title: number and name, else the gallery, else the card", () => {
  const cases = [
    [{ jobNumber: "2411", jobName: "Smith Wedding", galleryTitle: "Smith & Jones" }, "2411 Smith Wedding"],
    [{ jobNumber: null, jobName: "Smith Wedding" }, "Smith Wedding"],
    [{ jobNumber: "2411", jobName: "" }, "2411"],
    [{ galleryTitle: "Smith & Jones" }, "Smith & Jones"],
    [{}, "EOS_DIGITAL"],
  ];
  for (const [over, title] of cases) assert.equal(h.historyTitle(entry(over)), title, JSON.stringify(over));
});

test("the start line reads today, yesterday, a date this year or a date with its year, then card and gallery", () => {
  const now = new Date(2026, 5, 14, 18, 30); // local time, as the row reads it
  const at = (y, m, d, hh, mm) => new Date(y, m, d, hh, mm).toISOString();
  const cases = [
    [at(2026, 5, 14, 9, 5), "Today 09:05"],
    [at(2026, 5, 13, 23, 59), "Yesterday 23:59"],
    [at(2026, 5, 12, 0, 1), "12 Jun 00:01"],
    [at(2025, 11, 31, 20, 0), "31 Dec 2025 20:00"],
  ];
  for (const [createdAt, when] of cases) assert.equal(h.startedWhen(createdAt, now), when, createdAt);
  // Just after midnight on the first of a month, the last of the month before is yesterday.
  assert.equal(h.startedWhen(at(2026, 5, 30, 22, 0), new Date(2026, 6, 1, 0, 10)), "Yesterday 22:00");

  const today = at(2026, 5, 14, 9, 5);
  assert.equal(h.historyLine(entry({ createdAt: today }), now), "Today 09:05 · EOS_DIGITAL · Backup only");
  assert.equal(h.historyLine(entry({ createdAt: today, galleryId: "g1", galleryTitle: "Smith & Jones" }), now), "Today 09:05 · EOS_DIGITAL · Smith & Jones");
});

test("results: verified on drives, files without drives, published with a gallery, failures in the warning tone", () => {
  const none = { backup: 0, preview: 0, upload: 0, video: 0, cull: 0, originals: 0 };
  const cases = [
    [{}, "12 verified on 1 drive", null],
    [{ destinations: 2, verified: 9 }, "9 of 12 verified on 2 drives", null],
    [{ destinations: 2, verified: 0, files: 0 }, "0 verified on 2 drives", null],
    [{ destinations: 0, verified: 0 }, "12 files", null],
    [{ destinations: 0, verified: 0, files: 1 }, "1 file", null],
    [{ galleryId: "g1", galleryTitle: "Smith & Jones", published: 10 }, "12 verified on 1 drive · 10 published", null],
    [{ galleryId: "g1", destinations: 0, published: 0 }, "12 files · 0 published", null],
    [{ verified: 10, failed: 2 }, "10 of 12 verified on 1 drive · 2 failed", "warning"],
    [{ files: 2480, verified: 2480, galleryId: "g1", published: 2400, failed: 80 }, "2,480 verified on 1 drive · 2,400 published · 80 failed", "warning"],
    // Named by the step that failed, as the job lists them: photos the cull couldn't score are
    // backed up and published all the same.
    [
      { files: 300, verified: 300, galleryId: "g1", published: 300, failed: 20, failedBy: { ...none, cull: 20 } },
      "300 verified on 1 drive · 300 published · 20 photos the cull couldn’t score",
      "warning",
    ],
    [
      { verified: 10, failed: 5, failedBy: { backup: 2, preview: 1, upload: 1, video: 0, cull: 1, originals: 0 } },
      "10 of 12 verified on 1 drive · 2 copies failed · 1 preview failed · 1 upload failed · 1 photo the cull couldn’t score",
      "warning",
    ],
    [{ failed: 0, failedBy: none }, "12 verified on 1 drive", null],
    // Folders on one drive are one backup, however many folders.
    [{ destinations: 2, drives: 1 }, "12 verified in 2 folders on 1 drive", null],
    [{ destinations: 3, drives: 2, verified: 9 }, "9 of 12 verified in 3 folders on 2 drives", null],
    [{ destinations: 2, drives: undefined }, "12 verified on 2 drives", null],
    // One drive holds every file, the other a few: each drive's own count, by the drive's name.
    [
      {
        files: 3000,
        verified: 580,
        destinations: 2,
        drives: 2,
        verifiedByDrive: [
          { path: "/media/ana/SSD_A/Weddings", verified: 3000 },
          { path: "/media/ana/SSD_B", verified: 580 },
        ],
      },
      "3,000 verified on SSD_A, 580 of 3,000 on SSD_B",
      null,
    ],
    [
      { files: 3000, verified: 3000, destinations: 2, drives: 2, verifiedByDrive: [{ path: "/a", verified: 3000 }, { path: "/b", verified: 3000 }] },
      "3,000 verified on 2 drives",
      null,
    ],
  ];
  for (const [over, text, tone] of cases) {
    assert.deepEqual(h.historyResults(entry(over)), { text, tone }, JSON.stringify(over));
  }
});

test("chips and the remove button follow the status", () => {
  const cases = [
    ["complete", "Complete", "success", true],
    ["attention", "Needs attention", "warning", true],
    ["stopped", "Stopped", "neutral", true],
    ["discarded", "Discarded", "neutral", true],
    ["running", "Running", "accent", false],
    ["paused", "Paused", "accent", false],
    ["queued", "Queued", "accent", false],
  ];
  for (const [status, label, tone, removable] of cases) {
    assert.deepEqual(h.statusChip(status), { label, tone }, status);
    assert.equal(h.canRemove(status), removable, status);
  }
});

test("every typed word must occur in the number, name, card or gallery, in any case", () => {
  const job = entry({ jobNumber: "2411", jobName: "Smith Wedding", sourceLabel: "EOS_R5", galleryTitle: "Smith & Jones" });
  const cases = [
    ["", true],
    ["   ", true],
    ["smith", true],
    ["SMITH  jones", true],
    ["2411 r5", true],
    ["smith garcia", false],
    ["backup", false],
  ];
  for (const [query, hit] of cases) assert.equal(h.matchesWords(job, query), hit, query);
  // Missing parts are not the word "null".
  assert.equal(h.matchesWords(entry(), "null"), false);
});

test("a progress payload is news only when what history shows of the job changed", () => {
  const dest = (over = {}) => ({ idx: 0, path: "/b", role: "full", verified: 3, failed: 0, total: 10, bytesLeft: 900, bytesPerSec: 100, ...over });
  const snap = (over = {}) => ({
    jobId: "j1",
    status: "running",
    running: true,
    uploadBytesPerSec: 0,
    counts: { totalFiles: 10, uploadsDone: 1, uploadsFailed: 0, videosReady: 0, videosFailed: 0, previewsDone: 4, previewsFailed: 0, cullFailed: 0 },
    destinations: [dest()],
    originals: { mode: "full", total: 4, uploaded: 1, failed: 0, held: 0 },
    ...over,
  });
  const base = h.progressKey(snap());
  const same = [
    snap({ uploadBytesPerSec: 5e6 }),
    snap({ destinations: [dest({ bytesLeft: 10, bytesPerSec: 7 })] }),
    snap({ counts: { ...snap().counts, previewsDone: 9 } }),
    snap({ originals: { ...snap().originals, uploaded: 3 } }),
  ];
  for (const s of same) assert.equal(h.progressKey(s), base, JSON.stringify(s));
  const changed = [
    snap({ status: "complete" }),
    snap({ running: false }),
    snap({ counts: { ...snap().counts, totalFiles: 11 } }),
    snap({ counts: { ...snap().counts, uploadsDone: 2 } }),
    snap({ counts: { ...snap().counts, uploadsFailed: 1 } }),
    snap({ counts: { ...snap().counts, videosReady: 1 } }),
    snap({ counts: { ...snap().counts, videosFailed: 1 } }),
    // Each step's failures a row names: a preview, a photo the cull couldn't score, an original.
    snap({ counts: { ...snap().counts, previewsFailed: 1 } }),
    snap({ counts: { ...snap().counts, cullFailed: 1 } }),
    snap({ originals: { ...snap().originals, failed: 1 } }),
    snap({ destinations: [dest({ verified: 4 })] }),
    snap({ destinations: [dest({ failed: 1 })] }),
    snap({ destinations: [dest({ role: "selects" })] }),
    snap({ destinations: [dest(), dest({ idx: 1 })] }),
  ];
  for (const s of changed) assert.notEqual(h.progressKey(s), base, JSON.stringify(s));
});
