// The search panel over the scripted bridge: the model card through its states, the index status
// lines, the searched folders, and which hits show for an answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, openRoot } from "./root-page.mjs";

const MB = 1000 * 1000;
const status = (over = {}) => ({ model: { state: "ready" }, index: { state: "idle" }, folders: [], ...over });
const FOLDER = { id: 7, path: "/home/ana/Pictures/Weddings", photos: 420, indexed: 400, failed: 3 };
const hit = (id, over = {}) => ({
  id,
  name: `IMG_${id}.JPG`,
  path: `/home/ana/Pictures/Weddings/IMG_${id}.JPG`,
  thumb: `/home/ana/.cache/thumbs/${id}.jpg`,
  thumbVersion: "1766000000000",
  weak: false,
  ...over,
});

async function openSearch(setup) {
  const page = await openRoot(setup);
  await page.getByRole("button", { name: "Search photos on this computer" }).click();
  const panel = page.getByRole("region", { name: "Search photos" });
  await panel.getByText("Describe a photo in words to find it in your folders.").waitFor();
  return { page, panel };
}

const argsOf = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);
const footer = (panel) => panel.locator(".panel-foot-text");
// Lets the page handle what it was given: a frame, then the tasks queued in it.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

test("the model card offers the download, shows its progress with Cancel, a failure with Try again, and gives way to the search field", async () => {
  const { page, panel } = await openSearch({
    answers: { searchStatus: status({ model: { state: "notInstalled", size: 316 * MB } }), searchDownloadModel: { pending: true }, searchCancel: null },
    sequences: { searchDownloadModel: [{ reject: "The model host couldn’t be reached." }, { held: "download" }] },
  });
  const card = panel.locator(".search-model");
  await card.getByText("EmbeddingGemma 2 by Google (Apache 2.0), 316 MB, downloaded once and checked. After that, search works offline.").waitFor();
  assert.equal(await footer(panel).textContent(), "Search model not installed");
  assert.ok(await panel.getByRole("button", { name: "Add a folder" }).isDisabled(), "no folders before the model");
  assert.equal(await panel.getByRole("search").count(), 0);

  await card.getByRole("button", { name: "Download" }).click();
  await panel.getByRole("alert").getByText("The model host couldn’t be reached.").waitFor();
  await card.getByRole("button", { name: "Download" }).click();
  await emit(page, "search-status", status({ model: { state: "downloading", done: 50 * MB, total: 200 * MB } }));
  await card.getByText("50.0 MB of 200 MB").waitFor();
  assert.equal(await panel.getByRole("alert").count(), 0, "a new try clears the old failure");
  const bar = card.getByRole("progressbar");
  assert.equal(await bar.getAttribute("aria-valuenow"), String(50 * MB));
  assert.equal(await bar.getAttribute("aria-valuemax"), String(200 * MB));
  await card.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await argsOf(page, "searchCancel")).length, 1);

  // The download command ends when the download does.
  await page.evaluate(() => window.fake.release("download", null));
  await emit(page, "search-status", status({ model: { state: "failed", message: "The download was cancelled." } }));
  await card.getByText("The download was cancelled.").waitFor();
  assert.match(await card.getByText("The download was cancelled.").getAttribute("class"), /search-danger/);
  assert.equal(await card.getByRole("progressbar").count(), 0);
  await card.getByRole("button", { name: "Try again" }).click();
  assert.equal((await argsOf(page, "searchDownloadModel")).length, 3);

  // A state that gives no size reads as none.
  await emit(page, "search-status", status({ model: { state: "notInstalled" } }));
  await card.getByText("EmbeddingGemma 2 by Google (Apache 2.0), 0 B, downloaded once and checked. After that, search works offline.").waitFor();

  await emit(page, "search-status", status());
  const field = panel.getByRole("textbox", { name: "Describe a photo" });
  await field.waitFor();
  assert.equal(await card.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Describe a photo", "focused once ready");
  assert.equal(await field.getAttribute("placeholder"), "e.g. rings on a dark table, a first dance");
  assert.equal(await field.getAttribute("maxlength"), "300");
  assert.ok(await panel.getByRole("button", { name: "Search", exact: true }).isDisabled());
  await field.fill("   ");
  assert.ok(await panel.getByRole("button", { name: "Search", exact: true }).isDisabled(), "blank words search nothing");
  assert.equal(await footer(panel).textContent(), "0 photos searchable");
  assert.ok(await panel.getByRole("button", { name: "Add a folder" }).isEnabled());
  await page.close();
});

test("the index status line and the head's button follow the index", async () => {
  const { page, panel } = await openSearch({ answers: { searchStatus: status({ folders: [FOLDER] }), searchCancel: null, searchReindex: null } });
  const line = panel.locator(".search-index-line");
  const cases = [
    { index: { state: "scanning" }, text: "Looking for new, changed and deleted photos…", button: "Stop indexing" },
    {
      index: { state: "indexing", done: 100, total: 400, perPhotoMs: 1000 },
      text: "Indexing 100 of 400 · about 5 min left · runs in the background, ingest jobs come first",
      button: "Stop indexing",
      bar: true,
    },
    // 90 seconds left is not above 90.
    {
      index: { state: "indexing", done: 310, total: 400, perPhotoMs: 1000 },
      text: "Indexing 310 of 400 · almost done · runs in the background, ingest jobs come first",
      button: "Stop indexing",
      bar: true,
    },
    // A fast pass at its first photos has a minute left, not almost none of its work.
    {
      index: { state: "indexing", done: 9, total: 951, perPhotoMs: 80 },
      text: "Indexing 9 of 951 · about 1 min left · runs in the background, ingest jobs come first",
      button: "Stop indexing",
      bar: true,
    },
    // Before its first photo a pass has no pace to tell the time left by.
    {
      index: { state: "indexing", done: 0, total: 951, perPhotoMs: 0 },
      text: "Indexing 0 of 951 · runs in the background, ingest jobs come first",
      button: "Stop indexing",
      bar: true,
    },
    {
      index: { state: "paused", done: 120, total: 400 },
      text: "Paused at 120 of 400 while an ingest job runs. Indexing continues when it finishes.",
      button: "Stop indexing",
    },
    { index: { state: "failed", message: "The index couldn’t be written: disk full." }, text: "The index couldn’t be written: disk full.", button: "Check for new photos", danger: true },
    { index: { state: "idle" }, text: null, button: "Check for new photos" },
  ];
  for (const c of cases) {
    await emit(page, "search-status", status({ index: c.index, folders: [FOLDER] }));
    const other = c.button === "Stop indexing" ? "Check for new photos" : "Stop indexing";
    await panel.getByRole("button", { name: c.button }).waitFor();
    assert.equal(await panel.getByRole("button", { name: other }).count(), 0, `${c.index.state}: no "${other}"`);
    if (c.text === null) assert.equal(await line.count(), 0, "idle says nothing");
    else {
      assert.equal(await line.textContent(), c.text);
      assert.equal(/search-danger/.test(await line.getAttribute("class")), Boolean(c.danger), `${c.index.state}: tone`);
    }
    assert.equal(await panel.locator(".search-folders").getByRole("progressbar").count(), c.bar ? 1 : 0, `${c.index.state}: bar`);
  }
  await panel.getByRole("button", { name: "Check for new photos" }).click();
  await emit(page, "search-status", status({ index: { state: "scanning" }, folders: [FOLDER] }));
  await panel.getByRole("button", { name: "Stop indexing" }).click();
  assert.equal((await argsOf(page, "searchReindex")).length, 1);
  assert.equal((await argsOf(page, "searchCancel")).length, 1);

  // Without folders there is nothing to check; without a ready model neither.
  await emit(page, "search-status", status());
  await panel.getByRole("button", { name: "Add a folder" }).waitFor();
  await settle(page);
  assert.equal(await panel.getByRole("button", { name: "Check for new photos" }).count(), 0);
  await emit(page, "search-status", status({ model: { state: "notInstalled", size: 1 }, folders: [FOLDER] }));
  await panel.locator(".search-model").waitFor();
  assert.equal(await panel.getByRole("button", { name: "Check for new photos" }).count(), 0);
  await page.close();
});

test("folders are added through the picker and removed by their button, each answer replacing the status", async () => {
  const second = { id: 8, path: "/media/ana/Archive/2025", photos: 12, indexed: 0, failed: 0 };
  const { page, panel } = await openSearch({
    answers: {
      searchStatus: status({ folders: [FOLDER] }),
      searchAddFolder: status({ index: { state: "scanning" }, folders: [FOLDER, second] }),
      searchRemoveFolder: status({ folders: [second] }),
    },
    folders: [null, "/media/ana/Archive/2025"],
  });
  const rows = panel.locator(".search-folder");
  await rows.first().getByText("400 of 420 photos searchable · 3 couldn’t be read").waitFor();
  assert.equal(await footer(panel).textContent(), "400 photos searchable");
  const field = panel.getByRole("textbox", { name: "Describe a photo" });
  assert.equal(await field.getAttribute("placeholder"), "e.g. bride and groom dancing, a speech at a podium, rings on a dark table");

  // A cancelled pick adds nothing.
  await panel.getByRole("button", { name: "Add a folder" }).click();
  await settle(page);
  assert.equal((await argsOf(page, "searchAddFolder")).length, 0);
  await panel.getByRole("button", { name: "Add a folder" }).click();
  await rows.nth(1).getByText("0 of 12 photos searchable").waitFor();
  assert.deepEqual(await argsOf(page, "pickFolder"), [["Choose a folder of photos to search"], ["Choose a folder of photos to search"]]);
  assert.deepEqual(await argsOf(page, "searchAddFolder"), [["/media/ana/Archive/2025"]]);
  await panel.getByText("Looking for new, changed and deleted photos…").waitFor();

  await rows.first().getByRole("button", { name: "Stop searching this folder (the photos stay where they are)" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".search-folder").length === 1);
  assert.deepEqual(await argsOf(page, "searchRemoveFolder"), [[7]]);
  assert.equal(await rows.first().locator(".search-folder-path").textContent(), "/media/ana/Archive/2025");
  assert.equal(await footer(panel).textContent(), "0 photos searchable");
  await page.close();
});

test("a status read that fails shows as the error line, and an event heard before the first answer is not overwritten by it", async () => {
  {
    const { page, panel } = await openSearch({ answers: { searchStatus: { reject: "Photo search is unavailable: the index is damaged." } } });
    await panel.getByRole("alert").getByText("Photo search is unavailable: the index is damaged.").waitFor();
    await page.close();
  }
  const { page, panel } = await openSearch({ sequences: { searchStatus: [{ held: "first" }] } });
  await emit(page, "search-status", status({ folders: [FOLDER] }));
  await footer(panel).getByText("400 photos searchable").waitFor();
  await page.evaluate((s) => window.fake.release("first", s), status({ model: { state: "notInstalled", size: 1 } }));
  await settle(page);
  assert.equal(await footer(panel).textContent(), "400 photos searchable");
  assert.equal(await panel.locator(".search-model").count(), 0);
  await page.close();
});

async function searchFor(panel, words) {
  await panel.getByRole("textbox", { name: "Describe a photo" }).fill(words);
  await panel.getByRole("button", { name: "Search", exact: true }).click();
}

test("weak folder hits show as the closest photos, and two empty answers as no photos found", async () => {
  const { page, panel } = await openSearch({
    answers: { searchStatus: status({ folders: [FOLDER] }) },
    sequences: {
      searchPhotos: [[hit(1, { weak: true }), hit(2, { weak: true })], []],
      searchSelects: [[], []],
    },
  });
  await searchFor(panel, "  rings on a dark table ");
  await panel.getByText("No close matches in your folders. These are the closest photos:").waitFor();
  assert.equal(await panel.locator(".search-hit").count(), 2);
  assert.deepEqual(await argsOf(page, "searchPhotos"), [["rings on a dark table"]]);
  assert.deepEqual(await argsOf(page, "searchSelects"), [["rings on a dark table"]]);

  await searchFor(panel, "a speech at a podium");
  await panel.getByText("No photos found. Try other words, or add the folder that holds them.").waitFor();
  assert.equal(await panel.locator(".search-hit").count(), 0);
  assert.equal(await panel.getByText("No close matches in your folders.", { exact: false }).count(), 0);
  await page.close();
});

test("only the latest search's answers are shown: a search cleared while it runs never shows", async () => {
  const { page, panel } = await openSearch({
    answers: { searchStatus: status({ folders: [FOLDER] }), searchSelects: [] },
    sequences: { searchPhotos: [{ held: "first" }, { held: "second" }] },
  });
  const button = panel.getByRole("button", { name: "Search", exact: true });
  await searchFor(panel, "red dress");
  assert.equal(await button.getAttribute("aria-busy"), "true");
  await panel.getByRole("button", { name: "Clear search" }).click();
  assert.equal(await panel.getByRole("textbox", { name: "Describe a photo" }).inputValue(), "");
  assert.equal(await button.getAttribute("aria-busy"), null, "a cleared search no longer holds the button");
  await searchFor(panel, "blue suit");
  await page.evaluate((h) => window.fake.release("second", [h]), hit(2, { name: "blue.jpg" }));
  await panel.getByText("blue.jpg").waitFor();
  await page.evaluate((h) => window.fake.release("first", [h]), hit(1, { name: "red.jpg" }));
  await settle(page);
  assert.equal(await panel.getByText("red.jpg").count(), 0, "the older answer came last and is dropped");
  assert.equal(await panel.locator(".search-hit").count(), 1);

  await panel.getByRole("button", { name: "Clear search" }).click();
  assert.equal(await panel.locator(".search-hit").count(), 0, "clearing clears the results");
  await page.close();
});

test("selects group by job in order of first appearance; hits open, show in their folder, and say what fails", async () => {
  const { page, panel } = await openSearch({
    answers: {
      searchStatus: status({ folders: [FOLDER] }),
      searchPhotos: [hit(1, { name: "strong.jpg" }), hit(2, { name: "weak.jpg", weak: true }), hit(3, { name: "bare.jpg", thumb: null, thumbVersion: null })],
      searchSelects: [
        hit(-1, { name: "s1.jpg", jobId: "j2", jobName: "0412 Smith & Jones", moment: "first dance" }),
        hit(-2, { name: "s2.jpg", jobId: "j1" }),
        hit(-3, { name: "s3.jpg", jobId: "j2", jobName: "0412 Smith & Jones" }),
        hit(-4, { name: "s4.jpg", jobId: "j1", weak: true }),
      ],
      searchOpen: null,
    },
    sequences: { searchReveal: [{ reject: "Couldn't show the photo in its folder: no file manager answered." }] },
  });
  await searchFor(panel, "first dance");
  const groups = panel.locator(".search-group");
  await groups.first().waitFor();
  const names = (where) => where.locator(".search-hit-name").allTextContents();
  assert.deepEqual(await names(panel.getByRole("region", { name: "Photos in your folders" })), ["strong.jpg", "bare.jpg"], "weak folder hits hide behind strong ones");
  assert.deepEqual(await groups.locator(".search-group-head").allTextContents(), ["0412 Smith & JonesSelects", "Cull jobSelects"]);
  assert.deepEqual(await names(groups.nth(0)), ["s1.jpg", "s3.jpg"]);
  assert.deepEqual(await names(groups.nth(1)), ["s2.jpg"]);
  await groups.nth(0).getByText("first dance").waitFor();

  const strong = panel.locator(".search-hit").filter({ hasText: "strong.jpg" });
  assert.equal(await strong.locator("img").getAttribute("src"), "/asset/home/ana/.cache/thumbs/1.jpg?v=1766000000000");
  assert.equal(await strong.locator(".search-hit-name").getAttribute("title"), "/home/ana/Pictures/Weddings/IMG_1.JPG");
  const bare = panel.getByRole("button", { name: "Open bare.jpg" });
  assert.equal(await bare.textContent(), "No preview");
  await bare.click();
  await strong.getByRole("button", { name: "Open", exact: true }).click();
  await page.waitForFunction(() => (window.fake.args.searchOpen ?? []).length === 2);
  assert.deepEqual(await argsOf(page, "searchOpen"), [[3], [1]]);
  await groups.nth(0).locator(".search-hit").first().getByRole("button", { name: "Show in folder" }).click();
  await panel.getByRole("alert").getByText("Couldn't show the photo in its folder: no file manager answered.").waitFor();
  assert.deepEqual(await argsOf(page, "searchReveal"), [[-1]]);
  await page.close();
});
