// Folders dragged from a file manager onto the New job screen in Chromium over the scripted
// bridge, at the pointer's place as the window reports it: the area that takes the drop shows a
// cue while the pointer is over it, a folder goes where it is dropped, and a drop that cannot be
// taken says why in the area it was dropped on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CARD, NEW_JOB_ANSWERS, emit, openRoot } from "./root-page.mjs";

const SOURCE_CUE = "Drop to use this folder";
const BACKUP_CUE = "Drop to back up to this folder";
const SSD = "/media/ana/SSD_2/Weddings";

const region = (page, name) => page.getByRole("region", { name, exact: true });
async function centre(page, name) {
  const box = await region(page, name).boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + Math.min(box.height / 2, 120)) };
}
// As the window sends a drag: over at each place the pointer passes, leave before the drop, then
// the drop at the last place.
async function drag(page, name) {
  const at = await centre(page, name);
  await emit(page, "drag-drop", { type: "over", ...at });
  return at;
}
async function drop(page, name, paths) {
  const at = await drag(page, name);
  await emit(page, "drag-drop", { type: "leave" });
  await emit(page, "drag-drop", { type: "drop", paths, ...at });
}
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const argsOf = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);

async function openWithCard(isFolder) {
  const page = await openRoot({ answers: NEW_JOB_ANSWERS, sequences: { isFolder } });
  await region(page, "Source").getByText("3 files").waitFor();
  return page;
}

test("the area under the pointer shows the cue, and a folder goes where it is dropped", async () => {
  const page = await openWithCard([true, true]);
  const source = region(page, "Source");
  const backups = region(page, "Backups");

  await drag(page, "Backups");
  await backups.getByText(BACKUP_CUE).waitFor();
  assert.equal(await page.getByText(SOURCE_CUE).count(), 0, "the source is not what takes a drop on the backups");
  await drag(page, "Source");
  await source.getByText(SOURCE_CUE).waitFor();
  assert.equal(await page.getByText(BACKUP_CUE).count(), 0, "the cue follows the pointer");
  await emit(page, "drag-drop", { type: "leave" });
  await settle(page);
  assert.equal(await page.getByText(SOURCE_CUE).count() + (await page.getByText(BACKUP_CUE).count()), 0, "no cue once the drag left");

  // A folder on the backups becomes a destination, measured like a chosen one; the card stays.
  await drop(page, "Backups", [SSD]);
  await backups.getByText(SSD, { exact: true }).waitFor();
  await source.getByText(CARD.path, { exact: true }).waitFor();
  assert.deepEqual((await argsOf(page, "driveInfo")).map((a) => a[0]), [SSD]);
  assert.deepEqual((await argsOf(page, "isFolder")).map((a) => a[0]), [SSD]);

  // A folder on the source replaces the card.
  await drop(page, "Source", ["/home/ana/Shoot"]);
  await source.getByText("/home/ana/Shoot", { exact: true }).waitFor();
  assert.equal(await source.getByText(CARD.path, { exact: true }).count(), 0);
  assert.equal(await backups.getByText(SSD, { exact: true }).count(), 1, "the destination stays");
});

test("a drop that cannot be taken says why where it was dropped, and nothing changes", async () => {
  // [where, paths, is_folder's answers, the sentence]
  const cases = [
    ["Source", ["/home/ana/IMG_0001.CR3"], [false], "Drop a folder or a card, not single files."],
    ["Backups", ["/home/ana/IMG_0001.CR3"], [false], "Drop a folder to back up to, not a single file."],
    ["Source", ["/home/ana/A", "/home/ana/B"], [], "Drop one folder at a time."],
    ["Backups", ["/home/ana/A", "/home/ana/B"], [], "Drop one folder at a time."],
    ["Backups", [], [], "Only folders on this computer can be dropped here."],
    ["Source", ["/media/ana/gone"], [{ reject: "That folder can't be read." }], "That folder can't be read."],
  ];
  for (const [where, paths, isFolder, sentence] of cases) {
    const page = await openWithCard(isFolder);
    await drop(page, where, paths);
    const other = where === "Source" ? "Backups" : "Source";
    await region(page, where).getByText(sentence).waitFor();
    assert.equal(await region(page, other).getByText(sentence).count(), 0, `${where}: said only where it was dropped`);
    await region(page, "Source").getByText(CARD.path, { exact: true }).waitFor();
    assert.equal(await region(page, "Backups").locator(".newjob-destination").count(), 0, `${where}: no destination added`);
    // The next drag takes the sentence away.
    await drag(page, where);
    await region(page, where).getByText(where === "Source" ? SOURCE_CUE : BACKUP_CUE).waitFor();
    assert.equal(await page.getByText(sentence).count(), 0, `${where}: the sentence stays until the next drag`);
    await page.close();
  }
});

test("a folder already among the backups is not added twice, and says so", async () => {
  const page = await openWithCard([true, true]);
  await drop(page, "Backups", [SSD]);
  const backups = region(page, "Backups");
  await backups.getByText(SSD, { exact: true }).waitFor();
  await drop(page, "Backups", [SSD]);
  await backups.getByText("SSD_2 is already in the list.").waitFor();
  assert.equal(await backups.getByText(SSD, { exact: true }).count(), 1);
});
