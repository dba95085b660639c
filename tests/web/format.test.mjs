// The display formats every screen shares, one table of cases per format.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const f = await loadPageModule("format.ts");
const KiB = 1024;
const MiB = KiB ** 2;
const GiB = KiB ** 3;
const TiB = KiB ** 4;
const capture = (y, mo, d, h, mi, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;

const cases = [
  // [what, function, arguments, expected]
  ["count", f.formatCount, [0], "0"],
  ["count", f.formatCount, [1234567], "1,234,567"],

  ["bytes", f.formatBytes, [0], "0 B"],
  ["bytes", f.formatBytes, [512], "512 B"],
  ["bytes", f.formatBytes, [1023.4], "1023 B"],
  ["bytes", f.formatBytes, [1024], "1.0 KB"],
  ["bytes", f.formatBytes, [1536], "1.5 KB"],
  ["bytes", f.formatBytes, [100 * KiB], "100 KB"],
  ["bytes", f.formatBytes, [5 * MiB], "5.0 MB"],
  ["bytes", f.formatBytes, [150 * MiB], "150 MB"],
  ["bytes", f.formatBytes, [2.5 * GiB], "2.5 GB"],
  ["bytes", f.formatBytes, [3 * TiB], "3.0 TB"],
  ["bytes", f.formatBytes, [2048 * TiB], "2048 TB"],
  ["rate", f.formatRate, [2.5 * MiB], "2.5 MB/s"],
  ["rate", f.formatRate, [-300], "0 B/s"],

  ["duration", f.formatDuration, [0], "1 s"],
  ["duration", f.formatDuration, [0.4], "1 s"],
  ["duration", f.formatDuration, [42.6], "43 s"],
  ["duration", f.formatDuration, [59.6], "1 min 00 s"],
  ["duration", f.formatDuration, [187], "3 min 07 s"],
  ["duration", f.formatDuration, [3599], "59 min 59 s"],
  ["duration", f.formatDuration, [3600], "1 h 00 min"],
  ["duration", f.formatDuration, [90061], "25 h 01 min"],

  ["time left", f.formatTimeLeft, [0], "under a minute"],
  ["time left", f.formatTimeLeft, [59.9], "under a minute"],
  ["time left", f.formatTimeLeft, [60], "≈ 1 min"],
  ["time left", f.formatTimeLeft, [5369], "≈ 89 min"],
  ["time left", f.formatTimeLeft, [5371], "≈ 1 h 30 min"],
  ["time left", f.formatTimeLeft, [7500], "≈ 2 h 05 min"],

  ["clock", f.formatClock, [new Date(2025, 5, 14, 9, 5, 7)], "09:05"],
  ["clock", f.formatClock, [new Date(2025, 5, 14, 9, 5, 7), true], "09:05:07"],

  // Capture times are the camera's clock, whatever this computer's time zone.
  ["capture day", f.formatCaptureDay, [capture(2025, 6, 14, 14, 5)], "14 Jun"],
  ["capture day", f.formatCaptureDay, [capture(2025, 6, 14, 14, 5), true], "14 Jun 2025"],
  ["capture time", f.formatCaptureTime, [capture(2025, 6, 14, 0, 5, 59)], "00:05"],
  ["capture span", f.formatCaptureSpan, [capture(2025, 6, 14, 14, 5), capture(2025, 6, 14, 14, 5)], "14 Jun 2025 · 14:05"],
  ["capture span", f.formatCaptureSpan, [capture(2025, 6, 14, 14, 5), capture(2025, 6, 14, 16, 30)], "14 Jun 2025 · 14:05–16:30"],
  ["capture span", f.formatCaptureSpan, [capture(2025, 6, 14, 22, 10), capture(2025, 6, 15, 1, 30)], "14 Jun 22:10 – 15 Jun 01:30"],
  ["capture span", f.formatCaptureSpan, [capture(2024, 12, 31, 23, 50), capture(2025, 1, 1, 0, 20)], "31 Dec 23:50 – 1 Jan 00:20"],
  ["capture span", f.formatCaptureSpan, [capture(1969, 12, 31, 10, 0), capture(1969, 12, 31, 11, 0)], "31 Dec 1969 · 10:00–11:00"],

  ["last segment", f.lastSegment, ["/home/ana/Pictures/"], "Pictures"],
  ["last segment", f.lastSegment, ["Card 1"], "Card 1"],
  ["last segment", f.lastSegment, ["/"], "/"],
  ["drive name", f.driveName, ["/media/ana/EOS_DIGITAL"], "EOS_DIGITAL"],
  ["drive name", f.driveName, ["/media/ana/EOS_DIGITAL/DCIM/100CANON"], "EOS_DIGITAL"],
  ["drive name", f.driveName, ["/run/media/ana/NIKON Z6/"], "NIKON Z6"],
  ["drive name", f.driveName, ["/mnt/card"], "card"],
  ["destination", f.destinationLabel, ["/media/ana/SSD_2/Weddings/2025"], "SSD_2 · 2025"],
  ["destination", f.destinationLabel, ["/run/media/ana/BACKUP/Smith & Jones"], "BACKUP · Smith & Jones"],
  ["destination", f.destinationLabel, ["/media/ana/SSD_2"], "SSD_2"],
  ["destination", f.destinationLabel, ["/media/ana/SSD_2/"], "SSD_2"],
  ["destination", f.destinationLabel, ["/media/ana/Photos/Photos"], "Photos"],
  ["destination", f.destinationLabel, ["/home/ana/Pictures/Weddings"], "Weddings"],
  ["destination", f.destinationLabel, ["/media/ana"], "ana"],
  ["destination", f.destinationLabel, ["cloud:gdrive?folder=1AbC&label=Weddings+2025"], "Google Drive · Weddings 2025"],
  ["destination", f.destinationLabel, ["cloud:dropbox?folder=&label="], "Dropbox · Top folder"],
  ["destination", f.destinationLabel, ["cloud:box?folder=0"], "Box · Top folder"],

  ["cloud string", f.cloudDestination, [{ provider: "googleDrive", folderId: "1AbC", label: "Weddings 2025" }], "cloud:gdrive?folder=1AbC&label=Weddings+2025"],
  ["cloud string", f.cloudDestination, [{ provider: "box", folderId: "0", label: "" }], "cloud:box?folder=0&label="],
  ["cloud string", f.cloudDestination, [{ provider: "dropbox", folderId: "", label: "R&D / 50%" }], "cloud:dropbox?folder=&label=R%26D+%2F+50%25"],
  ["cloud label", f.cloudLabel, ["cloud:dropbox?folder=&label=R%26D+%2F+50%25"], "Dropbox · R&D / 50%"],

  ["speed figure", f.formatMbps, [48.6], "49"],
  ["speed figure", f.formatMbps, [10], "10"],
  ["speed figure", f.formatMbps, [9.94], "9.9"],
  ["speed tone", f.speedTone, [20], { tone: "success", label: "Good for uploading" }],
  ["speed tone", f.speedTone, [19.9], { tone: "warning", label: "Uploads will be slow" }],
  ["speed tone", f.speedTone, [5], { tone: "warning", label: "Uploads will be slow" }],
  ["speed tone", f.speedTone, [4.99], { tone: "danger", label: "Too slow for live uploads" }],

  ["storage amount", f.formatStorage, [12_884_901_888], "12.9 GB"],
  ["storage amount", f.formatStorage, [214_748_364_800], "215 GB"],
  ["storage amount", f.formatStorage, [100e9], "100 GB"],
  ["storage amount", f.formatStorage, [2e12], "2 TB"],
  ["storage amount", f.formatStorage, [1.54e12], "1.5 TB"],
  ["storage amount", f.formatStorage, [0], "0 GB"],

  ["initials", f.initials, ["Ana María Ruiz"], "AM"],
  ["initials", f.initials, ["demo photographer"], "DP"],
  ["initials", f.initials, ["  Zoë "], "Z"],
];

test("display formats", () => {
  for (const [what, fn, args, expected] of cases) {
    assert.deepEqual(fn(...args), expected, `${what} of ${JSON.stringify(args)}`);
  }
});

test("the storage badge: label, title, tone by fullness, how full its bar is, and nothing without a quota", () => {
  const table = [
    // [usedBytes, totalBytes, plan, tone, label, title, bar filled to (percent)]
    [12_884_901_888, 214_748_364_800, "Pro", "neutral", "Plumeris · 12.9 GB of 215 GB", "12,884,901,888 of 214,748,364,800 bytes · 6.0% · Pro plan", 6],
    [80e9, 100e9, null, "neutral", "Plumeris · 80 GB of 100 GB", "80,000,000,000 of 100,000,000,000 bytes · 80.0%", 80],
    [81e9, 100e9, null, "warning", "Plumeris · 81 GB of 100 GB", "81,000,000,000 of 100,000,000,000 bytes · 81.0%", 81],
    [95e9, 100e9, null, "warning", "Plumeris · 95 GB of 100 GB", "95,000,000,000 of 100,000,000,000 bytes · 95.0%", 95],
    [95.5e9, 100e9, "Studio", "danger", "Plumeris · 95.5 GB of 100 GB", "95,500,000,000 of 100,000,000,000 bytes · 95.5% · Studio plan", 95.5],
    // More used than the plan holds: a full bar, never more.
    [120e9, 100e9, null, "danger", "Plumeris · 120 GB of 100 GB", "120,000,000,000 of 100,000,000,000 bytes · 100.0%", 100],
    [-5, 1e9, null, "neutral", "Plumeris · 0 GB of 1 GB", "0 of 1,000,000,000 bytes · 0.0%", 0],
  ];
  for (const [usedBytes, totalBytes, plan, tone, label, title, bar] of table) {
    const badge = f.storageBadge({ usedBytes, totalBytes }, plan);
    const what = `${usedBytes} of ${totalBytes}`;
    assert.deepEqual({ tone: badge.tone, label: badge.label, title: badge.title }, { tone, label, title }, what);
    assert.ok(Math.abs(badge.percent - bar) < 1e-9, `${what}: the bar is filled to ${badge.percent}%, not ${bar}%`);
  }
  assert.equal(f.storageBadge({ usedBytes: 5, totalBytes: 0 }, "Pro"), null);
  assert.equal(f.storageBadge(null, "Pro"), null);
  assert.equal(f.storageBadge(undefined), null);
});
