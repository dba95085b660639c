// The gallery and collection pickers of the New job screen in Chromium over the scripted bridge:
// the search of a long list, the refresh opening asks for, and what a refresh does to the choice.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, NEW_JOB_ANSWERS, openRoot } from "./root-page.mjs";

const GALLERIES = [
  { id: "g1", title: "Anderson Wedding", photoCount: 120 },
  { id: "g2", title: "BAKER WEDDING", photoCount: null },
  { id: "g3", title: "Chen Portraits", photoCount: 8 },
  { id: "g4", title: "Diaz Engagement" },
  { id: "g5", title: "Evans Family" },
  { id: "g6", title: "Fischer Newborn" },
  { id: "g7", title: "Garcia Graduation" },
  { id: "g8", title: "Hughes Headshots" },
  { id: "g9", title: "Ito Elopement" },
];
const COLLECTIONS = {
  unsortedCount: 12,
  collections: [
    { id: "c1", name: "Ceremony", photoCount: 40 },
    { id: "c2", name: "Party", photoCount: null },
  ],
};

const callCount = (page, name) => page.evaluate((n) => window.fake.calls.filter((c) => c === n).length, name);
// Lets the effects of the last event run, so that a call too many would show.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const galleryButton = (page) => page.getByRole("button", { name: /^Gallery / });
const shownOptions = (page) => page.getByRole("listbox").getByRole("option").allTextContents();

test("a long gallery list is searched by title; opening refreshes at most every 10 s; a refresh keeps the collections", async () => {
  const account = { ...ACCOUNT, manage: true, galleries: GALLERIES };
  const page = await openRoot({ account, answers: { ...NEW_JOB_ANSWERS, listCollections: COLLECTIONS } }, { clock: true });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();

  // Within 10 s of the screen's appearance opening the list asks for nothing.
  await galleryButton(page).click();
  const search = page.getByRole("textbox", { name: "Search galleries" });
  assert.equal(await search.getAttribute("placeholder"), "Search galleries");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search galleries", "the search is focused");
  await settle(page);
  assert.equal(await callCount(page, "refreshGalleries"), 0);

  // [typed, options shown]; titles count without regard to case, ids never.
  const searches = [
    ["wedding", ["Anderson Wedding120 photos", "BAKER WEDDING"]],
    ["PORT", ["Chen Portraits8 photos"]],
    ["g1", []],
  ];
  for (const [typed, shown] of searches) {
    await search.fill(typed);
    assert.deepEqual(await shownOptions(page), shown, typed);
  }
  await page.getByText("No gallery matches").waitFor();
  // Escape closes the list even with a search typed, and the search starts empty the next time;
  // a press outside closes it too.
  await search.press("Escape");
  assert.equal(await search.count(), 0);
  await galleryButton(page).click();
  assert.equal(await search.inputValue(), "");
  await page.getByRole("heading", { name: "New ingest job" }).click();
  assert.equal(await search.count(), 0);

  await page.clock.fastForward(10_001);
  await galleryButton(page).click();
  assert.equal(await search.inputValue(), "");
  await page.waitForFunction(() => window.fake.calls.includes("refreshGalleries"));
  assert.equal((await shownOptions(page)).length, 9);
  await page.getByText("New gallery…").waitFor();
  await page.getByRole("option", { name: /Anderson Wedding/ }).click();
  assert.equal(await search.count(), 0, "choosing closes the list");
  assert.equal(await galleryButton(page).textContent(), "Anderson Wedding");
  await galleryButton(page).click();
  assert.equal(await page.getByRole("option", { name: /Anderson Wedding/ }).getAttribute("aria-selected"), "true");
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: /^Collection / }).click();
  assert.deepEqual(await shownOptions(page), ["Unsorted12 photos", "Ceremony40 photos", "Party"]);
  await page.getByText("New collection…").waitFor();
  await page.getByRole("option", { name: /Ceremony/ }).click();
  assert.deepEqual(await page.evaluate(() => window.fake.args.listCollections), [["g1"]]);

  // A refresh that still lists the gallery keeps the collections as read when it was chosen.
  const refreshes = await callCount(page, "refreshGalleries");
  await page.getByRole("button", { name: "Refresh galleries" }).click();
  await page.waitForFunction((n) => window.fake.calls.filter((c) => c === "refreshGalleries").length > n, refreshes);
  await settle(page);
  assert.equal(await callCount(page, "listCollections"), 1);
  assert.equal(await page.getByRole("button", { name: /^Collection / }).textContent(), "Ceremony");

  // One that no longer lists it clears the choice.
  await page.evaluate((galleries) => (window.__fakeSetup.account = { ...window.__fakeSetup.account, galleries }), GALLERIES.slice(1));
  await page.getByRole("button", { name: "Refresh galleries" }).click();
  await page.waitForFunction(() => document.querySelector(".vorn-select-placeholder")?.textContent === "Choose a gallery");
  const collectionButton = page.getByRole("button", { name: /^Collection / });
  assert.equal(await collectionButton.isDisabled(), true);
  assert.equal(await collectionButton.textContent(), "Unsorted", "the gone gallery's collection goes with it");
  await page.close();
});

test("short lists have no search; an empty one says so; only accounts that manage may add", async () => {
  // [galleries, manage, options shown, "New gallery…" offered]
  const cases = [
    [[], false, [], false],
    [GALLERIES.slice(0, 8), true, GALLERIES.slice(0, 8).map((g) => `${g.title}${typeof g.photoCount === "number" ? `${g.photoCount} photos` : ""}`), true],
  ];
  for (const [galleries, manage, shown, adds] of cases) {
    const page = await openRoot({ account: { ...ACCOUNT, manage, galleries }, answers: NEW_JOB_ANSWERS });
    await galleryButton(page).click();
    await page.getByRole("listbox").waitFor();
    assert.deepEqual(await shownOptions(page), shown);
    assert.equal(await page.getByRole("textbox", { name: "Search galleries" }).count(), 0);
    assert.equal(await page.getByText("No galleries yet").count(), galleries.length === 0 ? 1 : 0);
    assert.equal(await page.getByText("New gallery…").count(), adds ? 1 : 0);
    await page.close();
  }
});
