// The custom template's tag row without rendering: what each tag reads and announces, and the
// edits of typing, the "+" select, moving and removing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const t = await loadPageModule("newjob/templateTags.ts");

const text = (value) => ({ kind: "text", value });
const seq = (digits) => ({ kind: "sequence", digits });
const NAME = { kind: "name" };
const ORIGINAL = { kind: "original" };
const NUMBER = { kind: "number" };
const COMPACT = { kind: "date", format: "compact" };

test("each tag reads its part; sequences show the start padded to their digits", () => {
  const cases = [
    [text("a b_c"), 1, "a\u00a0b_c"],
    [NAME, 1, "Job name"],
    [seq(4), 1, "Sequence 0001"],
    [seq(3), 42.9, "Sequence 042"],
    [seq(2), 12345, "Sequence 12345"],
    [seq(4), NaN, "Sequence 0000"],
    [seq(4), -3, "Sequence 0000"],
    [COMPACT, 1, "Date YYYYMMDD"],
    [{ kind: "date", format: "dashed" }, 1, "Date YYYY-MM-DD"],
    [ORIGINAL, 1, "Name"],
    [NUMBER, 1, "File number"],
  ];
  for (const [part, start, label] of cases) assert.equal(t.tagLabel(part, start), label, JSON.stringify([part, start]));
  assert.equal(t.tagAnnouncement("Job name", 0, 5), "Job name, 1 of 5. Alt+arrow keys move it, Delete removes it.");
});

test("the list edits give a new list and leave the one given as it was", () => {
  const row = [NAME, text("-"), COMPACT];
  const cases = [
    ["typed text joins a text part at the end", () => t.appendText([NAME, text("_")], "x"), [NAME, text("_x")]],
    ["typed text after another kind is a new text part", () => t.appendText(row, "_"), [...row, text("_")]],
    ["typed text into an empty template", () => t.appendText([], " "), [text(" ")]],
    ["nothing typed changes nothing", () => t.appendText(row, ""), row],
    ["moving left", () => t.movePart(row, 2, 1), [NAME, COMPACT, text("-")]],
    ["moving right", () => t.movePart(row, 0, 1), [text("-"), NAME, COMPACT]],
    ["dragging the first onto the last", () => t.movePart(row, 0, 2), [text("-"), COMPACT, NAME]],
    ["dropping a tag onto itself", () => t.movePart(row, 1, 1), row],
    ["moving past the start", () => t.movePart(row, 0, -1), row],
    ["moving past the end", () => t.movePart(row, 2, 3), row],
    ["removing the middle", () => t.removePart(row, 1), [NAME, COMPACT]],
    ["removing past the end", () => t.removePart(row, 3), row],
  ];
  const before = structuredClone(row);
  for (const [what, edit, expected] of cases) assert.deepEqual(edit(), expected, what);
  assert.deepEqual(row, before, "the given list is untouched");
});

test("the + select adds its kinds; sequences and dates open their options", () => {
  assert.deepEqual(
    t.ADDABLE.map((a) => [a.label, t.newPart(a.value), t.opensOptions(a.value)]),
    [
      ["Name", ORIGINAL, false],
      ["File number", NUMBER, false],
      ["Sequence", seq(4), true],
      ["Date", COMPACT, true],
      ["Job name", NAME, false],
    ],
  );
});

test("focus and the selected tag follow the edits", () => {
  // Removing: the tag that followed takes the focus, or the typing field after the last tag.
  assert.deepEqual([t.focusAfterRemoval(0, 2), t.focusAfterRemoval(1, 2), t.focusAfterRemoval(2, 2), t.focusAfterRemoval(0, 0)], [0, 1, "field", "field"]);
  // [selected, from, to] -> where the selected tag stands after the move.
  const moves = [
    [[1, 1, 3], 3],
    [[1, 0, 2], 0],
    [[1, 3, 0], 2],
    [[1, 2, 3], 1],
    [[2, 0, 1], 2],
  ];
  for (const [[selected, from, to], at] of moves) assert.equal(t.selectionAfterMove(selected, from, to), at, `${selected} ${from}→${to}`);
  assert.deepEqual([t.selectionAfterRemoval(2, 2), t.selectionAfterRemoval(2, 0), t.selectionAfterRemoval(2, 3)], [null, 1, 2]);
});

test("the options of a tag: digits with samples, date formats, and the line of the others", () => {
  assert.deepEqual(
    t.digitsOptions(1).map((o) => o.label),
    ["1 digit · 1", "2 digits · 01", "3 digits · 001", "4 digits · 0001", "5 digits · 00001", "6 digits · 000001"],
  );
  assert.deepEqual(t.DATE_FORMATS.map((f) => f.label), ["YYYYMMDD · 20261028", "YYYY-MM-DD · 2026-10-28"]);
  assert.deepEqual([ORIGINAL, NUMBER, NAME, text("_"), seq(4)].map(t.partNote), [
    "The file’s own name on the card, e.g. IMG_1234.",
    "The number at the end of the file’s own name, e.g. 1234 from IMG_1234.",
    "The job name from the top of this screen.",
    null,
    null,
  ]);
});
