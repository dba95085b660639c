// The folder chooser's own texts and paths.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const f = await loadPageModule("controls/folderPaths.ts");

test("subfolder paths join with one slash, also at the top", () => {
  const cases = [
    ["/", "media", "/media"],
    ["/home/anna", "Pictures", "/home/anna/Pictures"],
    ["/media/anna/EOS_DIGITAL", "DCIM", "/media/anna/EOS_DIGITAL/DCIM"],
  ];
  for (const [folder, name, expected] of cases) assert.equal(f.childPath(folder, name), expected);
});

test("left-out folders are counted in a sentence only when there are some", () => {
  const cases = [
    [0, null],
    [1, "1 folder is not shown: its name is not valid text."],
    [3, "3 folders are not shown: their names are not valid text."],
  ];
  for (const [count, expected] of cases) assert.equal(f.unreadableNote(count), expected);
});
