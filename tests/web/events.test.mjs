// The events row, the events dialog and the date-time field without rendering: which events the
// filters keep, the row's hint, the filter parts "Use these" gives, the capture-clock texts and
// the calendar.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const ev = await loadPageModule("events.ts");

const at = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
const event = (id, start, end, over = {}) => ({
  id, start, end, files: 10, bytes: 10 * 1000 * 1000, raw: 5, jpeg: 5, videos: 0, undated: 0, thumbs: [], cameras: ["EOS R5"], ...over,
});
// A wedding: getting ready, ceremony, party past midnight, and the next morning's brunch.
const WEDDING = {
  events: [
    event(0, at(2026, 10, 28, 9), at(2026, 10, 28, 11, 30)),
    event(1, at(2026, 10, 28, 14), at(2026, 10, 28, 15, 10), { files: 20 }),
    event(2, at(2026, 10, 28, 19), at(2026, 10, 29, 1, 30), { files: 30 }),
    event(3, at(2026, 10, 29, 11), at(2026, 10, 29, 12), { files: 1, raw: 0, jpeg: 1 }),
  ],
  gapSecs: 10800,
  cameras: [{ name: "EOS R5", files: 50 }, { name: "", files: 11 }],
  undated: 0,
  undatedFiles: [],
};
const three = { ...WEDDING, events: WEDDING.events.slice(0, 3) };
const NONE = { fileTypes: "all", events: null, range: null, cameras: null, people: "all" };
const only = (...ids) => ({ ...NONE, events: ids.map((i) => ({ from: WEDDING.events[i].start, to: WEDDING.events[i].end })) });

test("an event is kept only when a range of the filter holds it whole", () => {
  const e = WEDDING.events[1];
  for (const [ranges, kept] of [
    [null, true],
    [[], false],
    [[{ from: e.start, to: e.end }], true],
    [[{ from: e.start + 1, to: e.end }], false],
    [[{ from: e.start, to: e.end - 1 }], false],
    [[{ from: 0, to: 1 }, { from: e.start - 60, to: e.end + 60 }], true],
  ]) {
    assert.equal(ev.isKept(e, { events: ranges }), kept, JSON.stringify(ranges));
  }
});

test("the row's hint says what is read, how many events are kept and what else narrows them", () => {
  const progress = (stage, done, total) => ({ stage, done, total });
  for (const [events, filters, scanProgress, hint] of [
    [null, NONE, null, "Reading capture dates…"],
    [null, NONE, progress("dates", 40, 120), "Reading capture dates… 40 / 120"],
    [null, NONE, progress("dates", 120, 120), "Reading capture dates…"],
    [null, NONE, progress("people", 4, 120), "Reading capture dates…"],
    [{ ...WEDDING, events: [] }, NONE, null, "No dated files"],
    [{ ...WEDDING, events: [WEDDING.events[3]] }, NONE, null, "1 event · 1 file"],
    [three, NONE, null, "All 3 events · 60 files"],
    [three, only(0, 2), null, "2 of 3 events · 40 files"],
    [WEDDING, NONE, null, "All 4 events · 28 Oct – 29 Oct"],
    [WEDDING, only(1), null, "1 of 4 events · 28 Oct"],
    [WEDDING, only(1, 2), null, "2 of 4 events · 28 Oct – 29 Oct"],
    [WEDDING, { ...NONE, events: [] }, null, "0 of 4 events · 28 Oct – 29 Oct"],
    [three, { ...NONE, range: { from: 0, to: 1 }, cameras: ["EOS R5"] }, null, "All 3 events · 60 files · date range · 1 camera"],
    [WEDDING, { ...NONE, cameras: ["EOS R5", ""] }, null, "All 4 events · 28 Oct – 29 Oct · 2 cameras"],
  ]) {
    assert.equal(ev.rowHint(events, filters, scanProgress), hint);
  }
  assert.equal(ev.rowTitle(WEDDING), "Events on this card");
  assert.equal(ev.rowTitle({ ...WEDDING, events: [WEDDING.events[0]] }), "Capture date");
  assert.equal(ev.rowTitle(null), "Capture date");
});

test("an event's details in the row and on the dialog's card", () => {
  for (const [over, row, card] of [
    [{}, "10 files · 5 RAW · 5 JPEG · EOS R5", ["10 files · 10.0 MB", "5 RAW · 5 JPEG", "EOS R5"]],
    [{ files: 1, raw: 0, jpeg: 1, cameras: [] }, "1 file", ["1 file · 10.0 MB", "1 JPEG"]],
    [{ videos: 1, raw: 0, jpeg: 0, cameras: ["A", "B"] }, "10 files · 1 video · A, B", ["10 files · 10.0 MB", "1 video", "A, B"]],
    [{ videos: 2, raw: 3, jpeg: 0 }, "10 files · 2 videos · EOS R5", ["10 files · 10.0 MB", "3 RAW", "2 videos", "EOS R5"]],
  ]) {
    const e = event(0, 0, 0, over);
    assert.equal(ev.rowDetails(e), row);
    assert.deepEqual(ev.cardLines(e).lines, card);
  }
  assert.equal(ev.cardLines(event(0, 0, 0)).undated, null);
  assert.equal(ev.cardLines(event(0, 0, 0, { undated: 3 })).undated, "3 dated by file modified time");
  assert.equal(ev.undatedNote(WEDDING), null);
  assert.equal(ev.undatedNote({ ...WEDDING, undated: 1 }), "1 file has no capture time; its modified date is used.");
  assert.equal(ev.undatedNote({ ...WEDDING, undated: 2 }), "2 files have no capture time; their modified date is used.");
});

test("the dialog opens on the filter: kept events ticked, open bounds empty, all cameras unless named", () => {
  const opened = ev.openingChoice(WEDDING, { ...only(1, 3), range: { from: ev.OPEN_FROM, to: at(2026, 10, 28, 22, 30, 59) } });
  assert.deepEqual([...opened.ticked], [1, 3]);
  assert.equal(opened.from, "");
  assert.equal(opened.to, "2026-10-28T22:30");
  assert.deepEqual([...opened.cameras], ["EOS R5", ""]);
  const closed = ev.openingChoice(WEDDING, { ...NONE, range: { from: at(2026, 10, 28, 9, 15), to: ev.OPEN_TO }, cameras: [""] });
  assert.deepEqual([...closed.ticked], [0, 1, 2, 3]);
  assert.deepEqual([closed.from, closed.to], ["2026-10-28T09:15", ""]);
  assert.deepEqual([...closed.cameras], [""]);
});

test("“Use these” gives the filter parts: null for everything, the minute's end for “To”, open bounds", () => {
  const all = new Set([0, 1, 2, 3]);
  const cameras = new Set(["EOS R5", ""]);
  const choice = (over) => ({ ticked: all, from: "", to: "", cameras, ...over });
  const everything = { events: null, range: null, cameras: null };
  for (const [name, events, over, result] of [
    ["every event ticked sends null", WEDDING, {}, everything],
    ["some ticked sends their spans", WEDDING, { ticked: new Set([1, 3]) }, { ...everything, events: only(1, 3).events }],
    ["nothing ticked is refused", WEDDING, { ticked: new Set() }, null],
    ["“To” 10:30 reaches 10:30:59", WEDDING, { from: "2026-10-28T09:00", to: "2026-10-28T10:30" },
      { ...everything, range: { from: at(2026, 10, 28, 9), to: at(2026, 10, 28, 10, 30, 59) } }],
    ["an empty “From” is the open start", WEDDING, { to: "2026-10-28T10:30" }, { ...everything, range: { from: ev.OPEN_FROM, to: at(2026, 10, 28, 10, 30, 59) } }],
    ["an empty “To” is the open end", WEDDING, { from: "2026-10-28T10:30" }, { ...everything, range: { from: at(2026, 10, 28, 10, 30), to: ev.OPEN_TO } }],
    ["the same minute at both ends is one minute", WEDDING, { from: "2026-10-28T10:30", to: "2026-10-28T10:30" },
      { ...everything, range: { from: at(2026, 10, 28, 10, 30), to: at(2026, 10, 28, 10, 30, 59) } }],
    ["“From” after “To” is refused", WEDDING, { from: "2026-10-28T10:31", to: "2026-10-28T10:30" }, null],
    ["one camera unticked names the other", WEDDING, { cameras: new Set([""]) }, { ...everything, cameras: [""] }],
    ["no camera ticked is refused", WEDDING, { cameras: new Set() }, null],
    ["one camera over the source stays null", { ...WEDDING, cameras: [{ name: "EOS R5", files: 61 }] }, { cameras: new Set() }, everything],
  ]) {
    assert.deepEqual(ev.dialogResult(events, choice(over)), result, name);
  }
  assert.equal(ev.rangeError("2026-10-28T10:31", "2026-10-28T10:30"), "“From” must come before “To”.");
  assert.equal(ev.rangeError("2026-10-28T10:31", ""), null);
  assert.equal(ev.dialogFooter(WEDDING, new Set()), "Tick at least one event");
  assert.equal(ev.dialogFooter(WEDDING, new Set([1, 3])), "2 of 4 · 21 files · 20.0 MB");
});

test("capture-clock texts are minute-precise UTC, both ways, over the whole range of years", () => {
  for (const [seconds, text] of [
    [at(2026, 10, 28, 14, 5), "2026-10-28T14:05"],
    [at(2026, 10, 28, 14, 5, 59), "2026-10-28T14:05"],
    [at(1999, 12, 31, 23, 59, 30), "1999-12-31T23:59"],
    [-62135596800, "0001-01-01T00:00"],
    [253402300799, "9999-12-31T23:59"],
  ]) {
    assert.equal(ev.secondsToText(seconds), text);
    assert.equal(ev.textToSeconds(text), Math.floor(seconds / 60) * 60);
  }
  assert.equal(ev.fieldText("2026-10-05T04:07"), "05 Oct 2026 · 04:07");
  assert.equal(ev.fieldText("0001-01-01T00:00"), "01 Jan 0001 · 00:00");
});

test("the fields allow whole days from the first event's start to the last one's end, and clamp into them", () => {
  const limits = ev.fieldLimits(WEDDING);
  assert.deepEqual(limits, { min: "2026-10-28T00:00", max: "2026-10-29T23:59" });
  assert.equal(ev.fieldLimits({ ...WEDDING, events: [] }), null);
  assert.equal(ev.limitsText(limits.min, limits.max), "Photos 28 Oct – 29 Oct");
  for (const [text, clamped] of [
    ["2026-10-27T23:59", "2026-10-28T00:00"],
    ["2026-10-28T12:00", "2026-10-28T12:00"],
    ["2026-10-30T00:00", "2026-10-29T23:59"],
  ]) {
    assert.equal(ev.clampText(text, limits.min, limits.max), clamped);
  }
  assert.equal(ev.clampText("2030-01-01T00:00", null, null), "2030-01-01T00:00");
  for (const [day, allowed] of [["2026-10-27", false], ["2026-10-28", true], ["2026-10-29", true], ["2026-10-30", false]]) {
    assert.equal(ev.dayAllowed(day, limits.min, limits.max), allowed, day);
  }
});

test("hours and minutes keep the last two typed digits, clamped", () => {
  for (const [typed, max, value] of [
    ["7", 23, 7],
    ["147", 23, 23],
    ["0", 23, 0],
    ["", 59, 0],
    ["1a5", 59, 15],
    ["596", 59, 59],
    ["0596", 59, 59],
    ["305", 59, 5],
  ]) {
    assert.equal(ev.typedNumber(typed, max), value, `${typed} of ${max}`);
  }
  assert.equal(ev.joinText("2026-10-28", 7, 5), "2026-10-28T07:05");
});

test("the calendar shows six weeks from Monday, with the neighbouring months' days", () => {
  for (const [month, first, last, firstInMonth] of [
    // October 2026 starts on a Thursday.
    [{ year: 2026, month: 9 }, "2026-09-28", "2026-11-08", 3],
    // June 2026 starts on a Monday: the grid starts with it.
    [{ year: 2026, month: 5 }, "2026-06-01", "2026-07-12", 0],
    // February 2021 starts on a Monday and has 28 days: two weeks of March follow.
    [{ year: 2021, month: 1 }, "2021-02-01", "2021-03-14", 0],
    [{ year: 1, month: 0 }, "0001-01-01", "0001-02-11", 0],
  ]) {
    const grid = ev.monthGrid(month);
    assert.equal(grid.length, 42);
    assert.equal(grid[0].day, first);
    assert.equal(grid[41].day, last);
    assert.equal(grid.findIndex((d) => d.inMonth), firstInMonth);
  }
  assert.deepEqual(ev.addMonths({ year: 2026, month: 11 }, 1), { year: 2027, month: 0 });
  assert.deepEqual(ev.addMonths({ year: 2026, month: 0 }, -1), { year: 2025, month: 11 });
  for (const [month, allowed] of [[{ year: 2026, month: 8 }, false], [{ year: 2026, month: 9 }, true], [{ year: 2026, month: 10 }, true], [{ year: 2026, month: 11 }, false]]) {
    assert.equal(ev.monthAllowed(month, "2026-10-28T00:00", "2026-11-02T23:59"), allowed, JSON.stringify(month));
  }
});

test("the picker opens under its field unless only the space above fits, and never past the right edge", () => {
  const viewport = { width: 1000, height: 800 };
  for (const [rect, place] of [
    [{ left: 100, top: 100, bottom: 130 }, { left: 100, top: 134 }],
    [{ left: 900, top: 100, bottom: 130 }, { left: 700, top: 134 }],
    [{ left: 100, top: 500, bottom: 530 }, { left: 100, bottom: 304 }],
    // Short of room both ways: under it.
    [{ left: 100, top: 300, bottom: 500 }, { left: 100, top: 504 }],
  ]) {
    assert.deepEqual(ev.placePicker(rect, viewport), place);
  }
});

test("the people row's status", () => {
  const base = "Faces are counted on this computer; only the count is kept. Videos are always included.";
  for (const [people, unknown, autoScan, status] of [
    ["with", 0, true, base],
    ["without", 1, true, `${base} 1 photo couldn’t be checked and is kept.`],
    ["with", 3, false, `${base} 3 photos couldn’t be checked and are kept.`],
    ["all", 3, false, "Faces are looked for when you choose With or Without."],
    ["all", 3, true, null],
  ]) {
    assert.equal(ev.peopleStatus(people, unknown, autoScan), status);
  }
});
