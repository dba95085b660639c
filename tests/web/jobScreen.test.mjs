// The job screen's rules over snapshot fixtures: counters, tones and tags, the backup verdict and
// the card warning, why a finished job needs attention, the attention buttons, the hand-off line
// and its fetch throttle, the unplug panel's drives, and the approval view's targets and scale.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { loadPageModule } from "./load.mjs";

const j = await loadPageModule("jobScreen.ts");
const MB = 1000 ** 2;

const dest = (over = {}) => ({ idx: 0, path: "/media/ana/SSD_2/Weddings", role: "full", verified: 0, failed: 0, total: 100, bytesLeft: 0, bytesPerSec: 0, ...over });
const snap = (over = {}) =>
  j.completeSnapshot({
    jobId: "j1",
    status: "running",
    running: true,
    paused: false,
    offline: false,
    source: "/media/ana/EOS_DIGITAL",
    sourceLabel: "EOS_DIGITAL",
    uploadsEnabled: true,
    uploadBytesPerSec: 2 * MB,
    backupComplete: false,
    destinations: [dest()],
    ...over,
    counts: { photos: 100, totalFiles: 100, ...(over.counts ?? {}) },
  });
const shape = (c) => [c.label, `${c.value}/${c.total}`, c.tone, c.tag, c.note ?? ""];

test("counters from snapshots: values, tones, tags and notes", () => {
  const table = [
    // [what, snapshot, expected counters]
    [
      "copying and measuring, nothing uploaded",
      snap({ destinations: [dest({ verified: 10, bytesLeft: 900 * MB, bytesPerSec: 0.4, secondsLeft: null })] }),
      [
        ["Backup · SSD_2 · Weddings", "10/100", "accent", "0 B/s", "Measuring speed…"],
        ["Previews made", "0/100", "warning", "Behind · 10", ""],
        ["In the gallery", "0/100", "accent", "Keeping up", ""],
      ],
    ],
    [
      "time left at a measured rate; uploads behind previews",
      snap({
        destinations: [dest({ verified: 50, bytesLeft: 600 * MB, bytesPerSec: 10 * MB, secondsLeft: 60 })],
        counts: { previewsDone: 50, uploadsDone: 40 },
      }),
      [
        ["Backup · SSD_2 · Weddings", "50/100", "accent", "10.0 MB/s", "≈ 1 min left · 600 MB to go"],
        ["Previews made", "50/100", "accent", "Working", ""],
        ["In the gallery", "40/100", "warning", "Behind · 10", ""],
      ],
    ],
    [
      // Most of a large video is on the drive already, not yet read back: the snapshot's time
      // left knows, the bytes left do not.
      "the time left the snapshot gives, not the bytes left over the rate",
      snap({
        destinations: [dest({ verified: 50, bytesLeft: 600 * MB, bytesPerSec: 10 * MB, secondsLeft: 20 })],
        counts: { previewsDone: 50, uploadsDone: 50 },
      }),
      [
        ["Backup · SSD_2 · Weddings", "50/100", "accent", "10.0 MB/s", "under a minute left · 600 MB to go"],
        ["Previews made", "50/100", "accent", "Working", ""],
        ["In the gallery", "50/100", "accent", "Keeping up", ""],
      ],
    ],
    [
      // A paused drive shows no rate, whatever rate a snapshot still carries.
      "paused: no rate and no note while nothing moves",
      snap({ paused: true, destinations: [dest({ verified: 50, bytesLeft: 600 * MB, bytesPerSec: 10 * MB })], counts: { previewsDone: 50, uploadsDone: 50 } }),
      [
        ["Backup · SSD_2 · Weddings", "50/100", "accent", "Paused", ""],
        ["Previews made", "50/100", "accent", "Working", ""],
        ["In the gallery", "50/100", "accent", "Keeping up", ""],
      ],
    ],
    [
      "pausing: a copy still finishes its chunk",
      snap({ paused: true, halting: "pausing", destinations: [dest({ verified: 50, bytesLeft: 600 * MB, moving: false })], counts: { previewsDone: 50, uploadsDone: 50 } }),
      [
        ["Backup · SSD_2 · Weddings", "50/100", "accent", "Pausing…", ""],
        ["Previews made", "50/100", "accent", "Working", ""],
        ["In the gallery", "50/100", "accent", "Keeping up", ""],
      ],
    ],
    [
      "a full drive waits for Retry beside one that copies on",
      snap({
        uploadsEnabled: false,
        destinations: [
          dest({ verified: 60, bytesLeft: 400 * MB, bytesPerSec: 20 * MB, secondsLeft: 20, moving: true }),
          dest({ idx: 1, path: "/media/ana/SMALL", verified: 30, bytesLeft: 700 * MB, moving: false, problem: "Drive SMALL is full: free 700 MB, then press Retry." }),
        ],
      }),
      [
        ["Backup · SSD_2 · Weddings", "60/100", "accent", "20.0 MB/s", "under a minute left · 400 MB to go"],
        ["Backup · SMALL", "30/100", "accent", "Waiting for Retry", "Nothing is written until Retry · 700 MB to go"],
      ],
    ],
    [
      "finished offline with failed copies and a selects drive",
      snap({
        status: "attention",
        running: false,
        offline: true,
        destinations: [dest({ verified: 98, failed: 2 }), dest({ idx: 1, path: "/media/ana/PICKS", role: "selects", verified: 12, total: 12, complete: true })],
        counts: { previewsDone: 100, uploadsDone: 60 },
      }),
      [
        ["Backup · SSD_2 · Weddings", "98/100", "warning", "2 failed", ""],
        ["Selects only · PICKS", "12/12", "success", "12 of 12 copied", ""],
        ["Previews made", "100/100", "success", "Done", ""],
        ["In the gallery", "60/100", "warning", "Offline", ""],
      ],
    ],
    [
      "no destinations: previews count against the photos themselves; originals with held files",
      snap({
        destinations: [],
        originals: { mode: "archive", total: 40, uploaded: 10, failed: 0, held: 5, message: null },
        counts: { previewsDone: 96, uploadsDone: 96 },
      }),
      [
        ["RAW originals", "10/40", "accent", "5 waiting", ""],
        ["Previews made", "96/100", "warning", "Behind · 4", ""],
        ["In the gallery", "96/100", "accent", "Keeping up", ""],
      ],
    ],
    [
      "copy-only job, complete",
      snap({ status: "complete", running: false, uploadsEnabled: false, destinations: [dest({ verified: 100, complete: true })] }),
      [["Backup · SSD_2 · Weddings", "100/100", "success", "Verified", ""]],
    ],
    [
      "finished, one photo whose preview failed: the gallery has all it will get",
      snap({ status: "attention", running: false, destinations: [], counts: { photos: 9, previewsDone: 8, previewsFailed: 1, uploadsDone: 8 } }),
      [
        ["Previews made", "8/9", "accent", "1 failed", ""],
        ["In the gallery", "8/9", "accent", "Done", ""],
      ],
    ],
    [
      "stopped short: photos still to publish",
      snap({ status: "attention", running: false, destinations: [], counts: { photos: 10, previewsDone: 4, uploadsDone: 4 } }),
      [
        ["Previews made", "4/10", "accent", "Stopped", ""],
        ["In the gallery", "4/10", "accent", "Stopped", ""],
      ],
    ],
    [
      "an empty destination is not complete",
      snap({ running: false, status: "stopped", uploadsEnabled: false, destinations: [dest({ total: 0 })] }),
      // A stopped job's drive waits for nothing: it says the job stopped.
      [["Backup · SSD_2 · Weddings", "0/0", "accent", "Stopped", ""]],
    ],
  ];
  for (const [what, s, expected] of table) {
    assert.deepEqual(j.counters(s).map(shape), expected, what);
  }
});

test("previews against the first destination: behind only past a gap of 2 and at least the upload gap", () => {
  const table = [
    // [verified of 100, previewsDone, uploadsDone, running, previews behind, uploads behind]
    [50, 47, 47, true, true, false], // v = 3, u = 0
    [50, 48, 48, true, false, false], // v = 2
    [50, 40, 30, true, true, false], // v = 10, u = 10: the previews are behind, so the uploads are not
    [50, 45, 30, true, false, true], // v = 5, u = 15
    [50, 40, 40, false, false, false], // not running
  ];
  for (const [verified, previewsDone, uploadsDone, running, pBehind, uBehind] of table) {
    const s = snap({ running, destinations: [dest({ verified })], counts: { previewsDone, uploadsDone } });
    assert.equal(j.previewsBehind(s), pBehind, `previews at ${verified}/${previewsDone}/${uploadsDone}`);
    assert.equal(j.uploadsBehind(s), uBehind, `uploads at ${verified}/${previewsDone}/${uploadsDone}`);
  }
});

test("status chips, backup verdicts and the card warning", () => {
  assert.deepEqual(j.statusChip("attention"), { label: "Needs attention", tone: "danger" });
  assert.deepEqual(j.statusChip("complete"), { label: "Complete", tone: "success" });
  assert.deepEqual(j.statusChip("queued"), { label: "Queued", tone: "neutral" });

  const SAFE = "Every original is verified on every full backup drive";
  const table = [
    // [what, snapshot, verdict title, text, card warning]
    [
      "uploads waiting for the connection, every copy verified: the card is safe",
      snap({ status: "attention", running: false, offline: true, backupComplete: true, destinations: [dest({ verified: 100, complete: true })], counts: { uploadsDone: 20 } }),
      SAFE,
      "Ingest never formats or deletes the card. Do that in the camera when you are ready.",
      null,
    ],
    [
      "one copy read back wrong on a full drive; selects failures do not count",
      snap({ destinations: [dest({ verified: 99, failed: 1, readBackFailed: 1 }), dest({ idx: 1, role: "selects", failed: 3, readBackFailed: 3 })] }),
      "Not yet safe to format the card",
      "1 copy failed verification. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "read-back failures over two full drives",
      snap({ destinations: [dest({ failed: 2, readBackFailed: 2 }), dest({ idx: 1, failed: 1, readBackFailed: 1 })] }),
      "Not yet safe to format the card",
      "3 copies failed verification. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "copies that could not be written failed no verification",
      snap({ running: false, status: "attention", destinations: [dest({ verified: 10, failed: 90 })] }),
      "Not yet safe to format the card",
      "90 copies could not be made: the list below says why. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "a drive filled by another program: its own sentence, not a verification",
      snap({ running: false, status: "attention", destinations: [dest({ verified: 767, total: 3000, problem: "SSD_2 is full: free 2.1 GB on it, then press Retry" })] }),
      "Not yet safe to format the card",
      "SSD_2 is full: free 2.1 GB on it, then press Retry. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "a paused job with copies still to make: nothing is being verified",
      snap({ status: "paused", paused: true }),
      "Not yet safe to format the card",
      "The job is paused with originals still to copy: resume it to finish. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "a job that stopped with copies still to make (its card pulled, or stopped)",
      snap({ status: "stopped", running: false }),
      "Not yet safe to format the card",
      "Originals are still to be copied, and nothing is copying them now: resume or retry the job to finish. Every full backup drive must verify every original.",
      "Not every original is verified yet. Keep the card until it is.",
    ],
    [
      "select-first, still copying",
      snap({ selectFirst: true }),
      "Not yet safe to format the card",
      "Copies are still being verified. Every full backup drive must verify every original.",
      "Your selects are not on the drive yet. Keep the card in until they are.",
    ],
  ];
  for (const [what, s, title, text, warning] of table) {
    const v = j.backupVerdict(s);
    assert.equal(v.title, title, what);
    assert.equal(v.text, text, what);
    assert.equal(j.cardWarning(s), warning, what);
  }
});

test("what the job screen says of each job state of the verdict table", () => {
  const table = JSON.parse(readFileSync(new URL("../db/job_states.json", import.meta.url), "utf8"));
  assert.ok(table.cases.length > 0);
  const SELECTS_OWED = "Your selects are not on the selects drive yet.";
  for (const c of table.cases) {
    const v = c.verdicts;
    const s = snap({
      status: v.finishedStatus,
      running: false,
      selectFirst: c.selectFirst ?? false,
      backupComplete: v.backupComplete,
      selectsCopyOwed: v.selectsCopyOwed,
      leftBehind: c.leftBehind ?? 0,
      destinations: c.destinations.map((d, idx) => {
        const [verified, failed, total, complete] = c.shown[idx];
        return dest({ idx, role: d.role, verified, failed, total, complete });
      }),
      counts: { photos: 2, uploadsDone: 2 },
    });
    const verdict = j.backupVerdict(s);
    assert.equal(verdict.tone === "success" ? verdict.title : verdict.text, c.callout, c.what);
    assert.equal(verdict.tone === "success", v.backupComplete, c.what);
    const rows = s.destinations.map((d) => j.backupRow(d).tone);
    assert.deepEqual(rows, c.shown.map(([, failed, , complete]) => (failed > 0 ? "danger" : complete ? "success" : "accent")), c.what);
    assert.equal(j.attentionReasons(s).includes(SELECTS_OWED), v.finishedStatus === "attention" && v.selectsCopyOwed, c.what);
  }
});

test("a finished job's line counts the bytes that reached the drives", async () => {
  const { formatBytes, formatRate } = await loadPageModule("format.ts");
  const seconds = (n) => `${n} s`;
  const line = (bytes) => `${formatBytes(bytes)} in 10 s · ${formatRate(bytes / 10)} average`;
  const table = [
    // [what, snapshot, line]
    ["cut short: what the drives hold", snap({ status: "attention", running: false, activeSeconds: 10, totalBytes: 287e6, copiedBytes: 31e6 }), line(31e6)],
    [
      "one drive full: what the card gave the drives, and the drive that holds less; the selects drive aside",
      snap({
        status: "attention",
        running: false,
        activeSeconds: 10,
        totalBytes: 301e6,
        copiedBytes: 301e6,
        destinations: [
          dest({ path: "/media/ana/T7", verified: 19, verifiedBytes: 57.6e6 }),
          dest({ idx: 1, verified: 100, verifiedBytes: 301e6 }),
          dest({ idx: 2, role: "selects", verified: 12, total: 12, verifiedBytes: 40e6 }),
        ],
      }),
      `${line(301e6)} · only ${formatBytes(57.6e6)} on T7`,
    ],
    [
      "two drives that hold the same: one figure",
      snap({
        status: "complete",
        running: false,
        activeSeconds: 10,
        totalBytes: 20e6,
        copiedBytes: 20e6,
        destinations: [dest({ verified: 100, verifiedBytes: 20e6 }), dest({ idx: 1, path: "/media/ana/T7", verified: 100, verifiedBytes: 20e6 })],
      }),
      line(20e6),
    ],
    ["no destination figures: the card's total", snap({ status: "complete", running: false, activeSeconds: 10, totalBytes: 20e6 }), line(20e6)],
    ["nothing copied", snap({ status: "attention", running: false, activeSeconds: 10, totalBytes: 20e6, copiedBytes: 0 }), null],
    ["still running", snap({ activeSeconds: 10, totalBytes: 20e6, copiedBytes: 5e6 }), null],
    // The gallery took 37 s; the copies were over at 10 s.
    ["the copies' own time", snap({ status: "complete", running: false, activeSeconds: 37, copySeconds: 10, totalBytes: 20e6, copiedBytes: 20e6 }), line(20e6)],
    ["no copy time stored (an older job): the active time", snap({ status: "complete", running: false, activeSeconds: 10, copySeconds: 0, totalBytes: 20e6, copiedBytes: 20e6 }), line(20e6)],
  ];
  for (const [what, s, expected] of table) assert.equal(j.finishedLine(s, seconds), expected, what);
});

test("a job that needs attention says why, even with every copy verified", () => {
  const table = [
    // [what, snapshot, reasons]
    [
      "photos left to upload, copies all verified",
      snap({ status: "attention", running: false, backupComplete: true, destinations: [dest({ verified: 100, complete: true })], counts: { uploadsDone: 99 } }),
      ["1 photo is not in the gallery yet."],
    ],
    [
      "unverified copies and videos",
      snap({ status: "attention", running: false, uploadsEnabled: false, destinations: [dest({ verified: 97 })], counts: { videos: 3, videosReady: 1, videosProcessing: 1 } }),
      ["3 originals are not verified on SSD_2 · Weddings.", "1 video is not in the gallery yet."],
    ],
    [
      "nothing the counts show: still a sentence",
      snap({ status: "attention", running: false, uploadsEnabled: false, destinations: [dest({ verified: 100, complete: true })] }),
      ["Some files on the card were not taken in by this job."],
    ],
    [
      "the items say it themselves",
      snap({ status: "attention", running: false, attention: [{ stage: "upload", fileId: 1, destIdx: null, relPath: "DCIM/A.JPG", reason: "Timed out.", upgradeUrl: null, previewLive: false }] }),
      [],
    ],
    ["a complete job", snap({ status: "complete", running: false }), []],
  ];
  for (const [what, s, reasons] of table) assert.deepEqual(j.attentionReasons(s), reasons, what);
});

test("attention buttons follow the held and failed counts", () => {
  const table = [
    // [planHeld, videosHeld, attentionTotal, publish label, retry failed]
    [0, 0, 0, null, false],
    [0, 0, 3, null, true],
    [4, 0, 4, "Publish held RAW photos", false],
    [0, 2, 2, "Publish held videos", false],
    [4, 2, 7, "Publish held photos and videos", true],
  ];
  for (const [planHeld, videosHeld, attentionTotal, publishHeld, retryFailed] of table) {
    const s = snap({ attentionTotal, counts: { planHeld, videosHeld } });
    assert.deepEqual(j.attentionActions(s), { publishHeld, retryFailed }, `${planHeld}/${videosHeld}/${attentionTotal}`);
  }
});

test("the hand-off fetch throttle", () => {
  const gate = new j.HandoffFetchGate();
  const seen = { forced: false, hidden: false };
  assert.equal(gate.begin(1000, seen), true, "the first fetch goes");
  assert.equal(gate.begin(1001, { forced: true, hidden: false }), false, "never while one runs, even forced");
  gate.end(2000);
  assert.equal(gate.begin(5999, seen), false, "within 4000 ms of the last");
  assert.equal(gate.begin(6000, { forced: false, hidden: true }), false, "not while the window is hidden");
  assert.equal(gate.begin(3000, { forced: true, hidden: true }), true, "forced: no interval, hidden or not");
  gate.end(3000);
  assert.equal(gate.begin(7000, seen), true, "an interval after the last one ended");
  gate.end(7000);
  gate.touch(20_000);
  assert.equal(gate.begin(23_000, seen), false, "an action's answer counts as a fetch");
});

test("a hand-off fetch turned away is owed until the next one goes", () => {
  const seen = { forced: false, hidden: false };
  const hidden = { forced: false, hidden: true };
  const gate = new j.HandoffFetchGate();
  assert.equal(gate.owedIn(0), null, "nothing owed at first");
  assert.equal(gate.begin(1000, seen), true);
  assert.equal(gate.begin(1500, seen), false);
  assert.equal(gate.owedIn(1500), null, "not while a fetch runs");
  gate.end(2000);
  assert.equal(gate.owedIn(2000), 4000, "a fetch refused while one ran goes an interval after it");
  assert.equal(gate.begin(6000, seen), true);
  gate.end(6000);
  assert.equal(gate.owedIn(6000), null, "the fetch that went paid it");
  assert.equal(gate.begin(7000, hidden), false);
  assert.equal(gate.owedIn(7000), null, "a hidden window is owed nothing: it fetches when seen again");
  assert.equal(gate.begin(9000, seen), false);
  assert.equal(gate.owedIn(9000), 1000, "owed at the end of the interval");
  assert.equal(gate.owedIn(12_000), 0, "and at once once it is over");
  // The run ended while a fetch ran: the forced fetch it asked for goes as soon as that one ends.
  assert.equal(gate.begin(12_000, seen), true);
  assert.equal(gate.begin(12_100, { forced: true, hidden: false }), false);
  gate.end(12_200);
  assert.equal(gate.owedIn(12_200), 0, "a forced fetch waits for no interval");
  assert.equal(gate.owedIsForced(), true);
  assert.equal(gate.begin(12_200, { forced: true, hidden: false }), true);
  gate.end(12_300);
  assert.equal(gate.owedIsForced(), false, "paid");
});

test("the hand-off line, its common folder and its action", () => {
  const h = (over = {}) => ({
    state: "sorted",
    selectFirst: false,
    copyRequested: false,
    selects: { path: "/media/ana/SSD/Job/Selects", photos: 12 },
    others: { path: "/media/ana/SSD/Job/Others", photos: 30 },
    notSorted: 0,
    problems: [],
    sentAt: null,
    copy: null,
    ...over,
  });
  const parents = [
    [null, null, null],
    ["/a/b/Selects", null, "/a/b"],
    [null, "/a/b/Others", "/a/b"],
    ["/Media/Job/Day1/Selects", "/media/job/Day2/Others", "/Media/Job"],
    ["/x/Selects", "/y/Others", "/"],
    ["D:\\Job\\Selects", "D:\\Job\\Others", "D:\\Job"],
    ["D:\\Selects", "D:\\Others", "D:\\"],
    ["D:\\Selects", "E:\\Others", "D:\\"],
  ];
  for (const [a, b, want] of parents) assert.equal(j.commonParent(a, b), want, `${a} and ${b}`);

  assert.equal(j.handoffSummary(null), null);
  assert.equal(j.handoffSummary(h({ state: "waiting" })), "Sorting after the cull");
  assert.equal(j.handoffSummary(h({ state: "waiting", waitingFor: "judge" })), "Sorting after the cull");
  assert.equal(j.handoffSummary(h({ state: "waiting", waitingFor: "sort" })), "Sorting selects…");
  // A pulled card's job sorts nothing until someone resumes it.
  assert.equal(
    j.handoffSummary(h({ state: "waiting", waitingFor: "copies" })),
    "Not sorted: photos are still to be copied, and nothing is copying them now",
  );
  assert.equal(
    j.handoffSummary(h({ state: "waiting", waitingFor: "stalled" })),
    "Not sorted: photos are still to be culled, and nothing is culling them now",
  );
  const done = snap({ cull: true, status: "complete", running: false });
  const afterWork = [
    // [what, snapshot, status, a sort running, text]
    ["the judge goes on after the run", done, h({ state: "waiting", waitingFor: "judge", judged: 12, judging: 48 }), false, "Judging 12 / 60"],
    ["then the sort", done, h({ state: "waiting", waitingFor: "sort" }), false, "Sorting selects…"],
    ["a sort the page started", done, h(), true, "Sorting selects…"],
    ["sorted: nothing more", done, h(), false, null],
    ["photos waiting for the cull model: nothing works on them now", done, h({ state: "waiting", waitingFor: "cull" }), false, null],
    ["copies no run makes: nothing works", snap({ cull: true, status: "attention", running: false }), h({ state: "waiting", waitingFor: "copies" }), false, null],
    ["the run itself still goes", snap({ cull: true }), h({ state: "waiting", waitingFor: "run" }), false, null],
    ["a status read before the run ended: what follows is being asked", done, h({ state: "waiting", waitingFor: "run" }), false, "Finishing…"],
    ["not culled", snap({ status: "complete", running: false }), h({ state: "waiting", waitingFor: "judge", judging: 3 }), false, null],
    ["before the first status", done, null, false, null],
  ];
  for (const [what, s, status, sorting, want] of afterWork) assert.equal(j.afterWork(s, status, sorting), want, what);
  assert.equal(j.handoffSummary(h({ state: "off" })), "No working drive to sort for this job");
  assert.equal(j.handoffSummary(h({ selectFirst: true })), "Selects 12 · Others 30 · picked on the card, nothing copied yet");
  assert.equal(j.handoffSummary(h()), "Selects 12 · Others 30");
  assert.equal(j.handoffSummary(h({ state: "short", notSorted: 1 })), "Selects 12 · Others 30");
  assert.equal(
    j.sentText(h({ state: "sent", sentAt: "2025-06-14T09:05:00" }), (d) => `${d.getHours()}:${d.getMinutes()}`),
    "Lightroom hand-off request written at 9:5",
  );
  assert.equal(j.sentText(h({ state: "sent" }), () => "x"), "Lightroom hand-off request written");
  assert.equal(j.sentText(h({ state: "sorted", sentAt: "2025-06-14T09:05:00" }), () => "x"), null);
  const empty = { path: "/media/ana/SSD/Job/Selects", photos: 0 };
  assert.equal(j.sentText(h({ state: "sent", sentAt: "2025-06-14T09:05:00", selects: empty }), () => "x"), null, "nothing was sent");
  assert.equal(
    j.handoffTitle(h({ notSorted: 1, problems: ["IMG_1.CR3 is open elsewhere."] })),
    "Folder: /media/ana/SSD/Job\nSelects: /media/ana/SSD/Job/Selects\nOthers: /media/ana/SSD/Job/Others\n1 photo wasn't sorted\nIMG_1.CR3 is open elsewhere.",
  );
  const said = "4 of 8 photos couldn't be sorted because they are missing from the working drive.";
  assert.equal(
    j.handoffTitle(h({ notSorted: 4, notSortedText: said, problems: ["IMG_1.JPG: it is missing from the working drive"] })),
    `Folder: /media/ana/SSD/Job\nSelects: /media/ana/SSD/Job/Selects\nOthers: /media/ana/SSD/Job/Others\n${said}\nIMG_1.JPG: it is missing from the working drive`,
  );
  assert.equal(j.notSortedText(3), "3 photos weren't sorted");
  const lines = ["A.JPG: couldn't move it (Not a directory)", "B.JPG: it is missing from the working drive", "C.CR3: x", "D.CR3: y", "E.CR3: z"];
  const problemTexts = [
    [h(), null],
    [h({ notSorted: 1, problems: lines.slice(0, 1) }), "1 photo wasn't sorted: A.JPG: couldn't move it (Not a directory)"],
    [h({ notSorted: 2, problems: lines.slice(0, 2) }), `2 photos weren't sorted: ${lines[0]}; ${lines[1]}`],
    [h({ notSorted: 5, problems: lines }), `5 photos weren't sorted: ${lines[0]}; ${lines[1]}; ${lines[2]}; and 2 more`],
    [h({ notSorted: 4 }), "4 photos weren't sorted"],
    // The application's sentence says it all; its lines are in the details.
    [h({ notSorted: 4, notSortedText: said, problems: lines.slice(0, 4) }), said],
    [h({ problems: ["A.CR3: couldn't write its XMP sidecar (Read-only file system)"] }), "A.CR3: couldn't write its XMP sidecar (Read-only file system)"],
  ];
  for (const [status, want] of problemTexts) assert.equal(j.handoffProblemsText(status), want, JSON.stringify(status));

  const actions = [
    [h({ state: "waiting" }), null],
    [h({ selectFirst: true, selects: { path: "/s", photos: 1 } }), { kind: "copy", label: "Copy 1 select", disabled: false }],
    [h({ selectFirst: true, selects: null }), { kind: "copy", label: "Pick photos to copy", disabled: true }],
    [h({ selectFirst: true, copyRequested: true, copy: { done: 3, total: 12 } }), { kind: "copying", label: "Copying 3 of 12" }],
    [h({ selectFirst: true, copyRequested: true, copy: { done: 12, total: 12 } }), { kind: "send", label: "Send Selects to Lightroom", disabled: false }],
    [h(), { kind: "send", label: "Send Selects to Lightroom", disabled: false }],
    [h({ selects: { path: "/s", photos: 0 } }), { kind: "send", label: "Pick photos to send", disabled: true }],
    // A sort that left photos behind holds back nothing of those it sorted.
    [
      h({ state: "short", notSorted: 1, problems: lines.slice(0, 1) }),
      { kind: "send", label: "Send Selects to Lightroom", disabled: false },
    ],
    [h({ state: "sent" }), null],
  ];
  for (const [status, want] of actions) assert.deepEqual(j.handoffAction(status), want, JSON.stringify(status));
});

test("the unplug panel: ejectable drives, one row per volume, the card first and named by the job", () => {
  const s = snap({
    source: "/media/ana/EOS_DIGITAL",
    sourceLabel: "Card A",
    destinations: [
      dest({ path: "/media/ana/EOS_DIGITAL/backup" }),
      dest({ idx: 1, path: "/media/ana/SSD_2/Weddings" }),
      dest({ idx: 2, path: "/media/ana/ssd_2/Other" }),
      dest({ idx: 3, path: "/home/ana/Pictures" }),
      dest({ idx: 4, path: "/media/ana/LOST" }),
    ],
  });
  const infos = new Map([
    ["/media/ana/EOS_DIGITAL", { label: "EOS", volume: "/media/ana/EOS_DIGITAL", ejectable: true }],
    ["/media/ana/EOS_DIGITAL/backup", { label: "EOS", volume: "/media/ana/EOS_DIGITAL", ejectable: true }],
    ["/media/ana/SSD_2/Weddings", { label: null, volume: "/media/ana/SSD_2", ejectable: true }],
    ["/media/ana/ssd_2/Other", { label: "Fast", volume: "/media/ana/ssd_2", ejectable: true }],
    ["/home/ana/Pictures", { label: null, volume: "/", ejectable: false }],
    // /media/ana/LOST has no answer: its look-up failed.
  ]);
  assert.deepEqual(j.unplugDrives(s, infos), [
    { path: "/media/ana/EOS_DIGITAL", card: true, name: "Card A" },
    { path: "/media/ana/SSD_2/Weddings", card: false, name: "SSD_2" },
  ]);
  assert.deepEqual(j.unplugDrives(s, new Map()), []);
});

test("approval targets, the straighten scale and auto-straighten choices", () => {
  const item = (fileId, over = {}) => ({ fileId, name: `IMG_${fileId}.JPG`, previewPath: null, basePath: null, rotate: 0, straighten: 0, approved: false, ...over });
  const shown = [item(1), item(2, { approved: true }), item(3), item(4)];
  const ids = (list) => list.map((i) => i.fileId);
  assert.deepEqual(ids(j.approvalTargets(shown, new Set([2, 3, 4]), 1)), [3, 4], "ticked and open");
  assert.deepEqual(ids(j.approvalTargets(shown, new Set([2]), 1)), [1], "only approved ticks: the current still");
  assert.deepEqual(ids(j.approvalTargets(shown, new Set(), 2)), [], "the current still is approved");
  assert.deepEqual(ids(j.approvalTargets(shown, new Set([9]), 3)), [3], "a tick not shown counts for nothing");

  const scales = [
    // [w, h, degrees, scale]
    [3000, 2000, 0, 1],
    [3000, 2000, 90, 1.5],
    [2000, 2000, 45, Math.SQRT2],
    [3000, 2000, -5, (3000 * Math.sin((5 * Math.PI) / 180) + 2000 * Math.cos((5 * Math.PI) / 180)) / 2000],
  ];
  for (const [w, h, deg, want] of scales) assert.ok(Math.abs(j.straightenScale(w, h, deg) - want) < 1e-9, `${w}x${h} at ${deg}°`);
  assert.equal(j.formatAngle(1.25), "+1.3°");
  assert.equal(j.formatAngle(-0.3), "-0.3°");
  assert.equal(j.formatAngle(0), "0.0°");

  const items = [item(1), item(2, { straighten: 1 }), item(3)];
  const { edits, unclear } = j.levelEdits(items, [
    { fileId: 1, angle: 0.03 },
    { fileId: 2, angle: 1.5 },
    { fileId: 3, angle: null },
    { fileId: 9, angle: 2 },
  ]);
  assert.deepEqual(edits.map((e) => [e.item.fileId, e.angle]), [[2, 1.5]]);
  assert.equal(unclear, 2);
  assert.equal(j.levelMessage(1, 2), "Straightened 1 · 2 had no clear lines");
  assert.equal(j.levelMessage(0, 0), "Nothing needed straightening");
});

test("a command the application lacks is told from one that failed", () => {
  assert.equal(j.isUnknownCommand("Command cull_handoff not found"), true);
  assert.equal(j.isUnknownCommand("The job folder could not be read."), false);
});
