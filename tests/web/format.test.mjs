// The display formats every screen shares, one table of cases per format.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const f = await loadPageModule("format.ts");
// Sizes are counted in units of 1,000, as their labels say.
const KB = 1000;
const MB = KB ** 2;
const GB = KB ** 3;
const TB = KB ** 4;
const capture = (y, mo, d, h, mi, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;

const cases = [
  // [what, function, arguments, expected]
  ["count", f.formatCount, [0], "0"],
  ["count", f.formatCount, [1234567], "1,234,567"],

  ["bytes", f.formatBytes, [0], "0 B"],
  ["bytes", f.formatBytes, [512], "512 B"],
  ["bytes", f.formatBytes, [999.4], "999 B"],
  ["bytes", f.formatBytes, [999.6], "1.0 KB"],
  ["bytes", f.formatBytes, [1000], "1.0 KB"],
  ["bytes", f.formatBytes, [1024], "1.0 KB"],
  ["bytes", f.formatBytes, [1500], "1.5 KB"],
  ["bytes", f.formatBytes, [99.94 * KB], "99.9 KB"],
  ["bytes", f.formatBytes, [99.95 * KB], "100 KB"],
  ["bytes", f.formatBytes, [999.4 * KB], "999 KB"],
  ["bytes", f.formatBytes, [999.6 * KB], "1.0 MB"],
  ["bytes", f.formatBytes, [5 * MB], "5.0 MB"],
  ["bytes", f.formatBytes, [150 * MB], "150 MB"],
  // A card of 64 GiB, as its maker sells it, and a 2 TB drive as the system counts it.
  ["bytes", f.formatBytes, [64 * 1024 ** 3], "68.7 GB"],
  ["bytes", f.formatBytes, [2.5 * GB], "2.5 GB"],
  ["bytes", f.formatBytes, [2 * TB], "2.0 TB"],
  ["bytes", f.formatBytes, [2048 * TB], "2048 TB"],
  ["bytes", f.formatBytes, [-1500], "-1.5 KB"],
  ["rate", f.formatRate, [2.5 * MB], "2.5 MB/s"],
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

test("sizes have one rule: units of 1,000, reckoned only in format.ts", async () => {
  const { readdir, readFile } = await import("node:fs/promises");
  const path = await import("node:path");
  const { fileURLToPath } = await import("node:url");
  const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web/src");
  const binary = /\b1024\b|\b1_024\b|\bKiB\b|\bMiB\b|\bGiB\b|\bTiB\b|<<\s*(10|20|30)\b/;
  const found = [];
  for (const entry of await readdir(src, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.tsx?$/.test(entry.name)) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (path.relative(src, file) === "format.ts") continue;
    (await readFile(file, "utf8")).split("\n").forEach((line, i) => {
      if (binary.test(line)) found.push(`${path.relative(src, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, [], "sizes reckoned outside format.ts, or in units of 1,024");
  // format.ts itself counts in thousands, for sizes and storage alike.
  assert.equal(f.formatBytes(1e9), "1.0 GB");
  assert.equal(f.formatStorage(1e9), "1 GB");
});
