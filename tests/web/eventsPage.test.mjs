// The events row, the events dialog and the people row on the New job screen, in Chromium over
// the scripted bridge: what opens by itself, which filters the scan is asked for, what the rows say.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, openRoot } from "./root-page.mjs";

const at = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
const CARD_A = { path: "/media/ana/EOS_DIGITAL", label: "EOS_DIGITAL" };
const CARD_B = { path: "/media/ana/NIKON_Z6", label: "NIKON_Z6" };
const SCAN = {
  path: CARD_A.path, files: 61, bytes: 61e6, photos: 60, unsupported: 0, raw: 30, jpeg: 30, images: 0, other: 0, unreadable: 0,
  pairs: 30, rawOnly: 0, video: 1, videoPublishable: 1, sourceFiles: 61, sourceBytes: 61e6, undated: 0, facesUnknown: 2,
};
const event = (id, start, end, files, cameras) => ({
  id, start, end, files, bytes: files * 1e6, photos: files, raw: 0, jpeg: files, videos: 0, undated: 0, thumbs: [], cameras,
});
// A wedding over two days from two camera bodies, as source_events answers it.
const WEDDING = {
  events: [
    event(0, at(2026, 10, 28, 9), at(2026, 10, 28, 11, 30), 10, ["EOS R5"]),
    event(1, at(2026, 10, 28, 14), at(2026, 10, 28, 15, 10), 20, ["EOS R5", "Z6"]),
    event(2, at(2026, 10, 28, 19), at(2026, 10, 29, 1, 30), 30, ["Z6"]),
    event(3, at(2026, 10, 29, 11), at(2026, 10, 29, 12), 1, ["Z6"]),
  ],
  cameras: [{ name: "Z6", files: 40 }, { name: "EOS R5", files: 21 }],
  undated: 0,
  undatedFiles: [],
  gapSecs: 10800,
};
const answers = (over = {}) => ({
  listCards: [CARD_A, CARD_B],
  cullDefault: false,
  peopleSettings: { detection: false, autoScan: true },
  unfinishedJobs: [],
  warmSource: null,
  scanSource: SCAN,
  sourceEvents: WEDDING,
  sourceSpeed: 100,
  uploadProbe: 50,
  planJobFolder: { folder: "", cardFolder: null, cardNumber: null },
  cloudConnections: [],
  driveInfo: { free: 1e12, total: 2e12, label: null, kind: "removable" },
  driveSpeed: 200,
  busySource: null,
  startJob: "j-new",
  ...over,
});
const args = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);
const dialog = (page) => page.getByRole("dialog", { name: "4 events on this card" });
const chooseCard = async (page, label) => {
  await page.getByRole("button", { name: /^Change card/ }).click();
  await page.getByRole("option", { name: label }).click();
};

test("the events dialog opens by itself once per card, not again on going back to a card", async () => {
  const page = await openRoot({ answers: answers() });
  await dialog(page).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByText("All 4 events · 28 Oct – 29 Oct").waitFor();

  await chooseCard(page, "NIKON_Z6");
  await dialog(page).waitFor();
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });

  await chooseCard(page, "EOS_DIGITAL");
  // The events of this card are in (the row says so), and the dialog stays closed.
  await page.getByText("All 4 events · 28 Oct – 29 Oct").waitFor();
  assert.equal(await dialog(page).count(), 0);
  assert.deepEqual(
    (await args(page, "sourceEvents")).map(([path]) => path),
    [CARD_A.path, CARD_B.path, CARD_A.path],
  );
  // Opening it by hand still works.
  await page.getByRole("button", { name: "Choose", exact: true }).click();
  await dialog(page).waitFor();
  await page.close();
});

test("“Use these” sends the ticked events, the range to the end of its minute and the ticked camera to the scan and the job", async () => {
  const page = await openRoot({ answers: answers(), folders: ["/media/ana/SSD_1"] });
  const box = dialog(page);
  await box.waitFor();
  await box.getByRole("checkbox", { name: /^29 Oct 2026/ }).uncheck();
  await box.getByText("3 of 4 · 60 files · 60.0 MB").waitFor();

  // "To": 28 October at 22:30; the picker starts on the day's default time 23:59.
  await box.getByRole("button", { name: "To: Last photo" }).click();
  const picker = page.getByRole("dialog", { name: "To date and time" });
  assert.equal(await picker.getByRole("button", { name: "2026-10-27" }).getAttribute("title"), "No photos on this day");
  assert.ok(await picker.getByRole("button", { name: "2026-10-27" }).isDisabled());
  await picker.getByRole("button", { name: "2026-10-28" }).click();
  await picker.getByLabel("Hours").fill("22");
  await picker.getByLabel("Minutes").fill("30");
  await picker.getByText("Photos 28 Oct – 29 Oct").waitFor();
  // Every day with photos is in October: there is no other month to turn to.
  assert.ok(await picker.getByRole("button", { name: "Previous month" }).isDisabled());
  assert.ok(await picker.getByRole("button", { name: "Next month" }).isDisabled());
  await picker.getByRole("button", { name: "Done" }).click();
  await box.getByRole("button", { name: "To: 28 Oct 2026 · 22:30" }).waitFor();

  // "From" after "To" refuses; clearing it allows again.
  await box.getByRole("button", { name: "From: First photo" }).click();
  await page.getByRole("dialog", { name: "From date and time" }).getByRole("button", { name: "2026-10-29" }).click();
  // Escape closes the picker alone, and so does a press outside it.
  await page.keyboard.press("Escape");
  await box.getByText("“From” must come before “To”.").waitFor();
  await box.getByRole("button", { name: "From: 29 Oct 2026 · 00:00" }).click();
  await page.getByRole("dialog", { name: "From date and time" }).waitFor();
  await box.getByText("Grouped by capture time.", { exact: false }).click();
  await page.getByRole("dialog", { name: "From date and time" }).waitFor({ state: "detached" });
  assert.ok(await box.getByRole("button", { name: "Use these" }).isDisabled());
  await box.getByRole("button", { name: "Clear From" }).click();

  await box.getByRole("checkbox", { name: "EOS R5" }).uncheck();
  await box.getByRole("button", { name: "Use these" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByText("3 of 4 events · 28 Oct – 29 Oct · date range · 1 camera").waitFor();
  const scans = await args(page, "scanSource");
  assert.deepEqual(scans.at(-1), [
    CARD_A.path,
    {
      fileTypes: "all",
      events: WEDDING.events.slice(0, 3).map((e) => ({ from: e.start, to: e.end })),
      range: { from: -62135596800, to: at(2026, 10, 28, 22, 30, 59) },
      cameras: ["Z6"],
      people: "all",
    },
  ]);

  // The job carries the filters the scan was asked for.
  await page.getByRole("group", { name: "What the job does" }).getByRole("button", { name: "Copy", exact: true }).click();
  await page.getByRole("button", { name: "Add destination" }).click();
  await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  await page.getByRole("button", { name: "Start job" }).click();
  await page.getByRole("tab", { name: "Job", exact: true }).waitFor();
  const [[request]] = await args(page, "startJob");
  assert.deepEqual(request.filters, scans.at(-1)[1]);
  await page.close();
});

test("another break between events groups the card again and forgets the ticked events, not the rest", async () => {
  // With one hour, the party splits at its long dinner break.
  const regrouped = {
    ...WEDDING,
    gapSecs: 3600,
    events: [
      ...WEDDING.events.slice(0, 2),
      event(2, at(2026, 10, 28, 19), at(2026, 10, 28, 21), 15, ["Z6"]),
      event(3, at(2026, 10, 28, 22, 30), at(2026, 10, 29, 1, 30), 15, ["Z6"]),
      { ...WEDDING.events[3], id: 4 },
    ],
  };
  const page = await openRoot({ answers: answers(), sequences: { sourceEvents: [WEDDING, regrouped] } });
  const box = dialog(page);
  await box.getByRole("checkbox", { name: /^29 Oct 2026/ }).uncheck();
  await box.getByRole("checkbox", { name: "EOS R5" }).uncheck();
  await box.getByRole("button", { name: "Use these" }).click();
  await page.getByText("3 of 4 events · 28 Oct – 29 Oct · 1 camera").waitFor();

  await page.getByRole("button", { name: "Choose", exact: true }).click();
  await box.getByRole("button", { name: /^New event after a break of/ }).click();
  await page.getByRole("option", { name: "1 hour" }).click();
  await page.waitForFunction(() => window.fake.args.sourceEvents.length === 2);
  assert.deepEqual((await args(page, "sourceEvents")).at(-1), [CARD_A.path, 3600]);
  await page.getByText("All 5 events · 28 Oct – 29 Oct · 1 camera").waitFor();
  // The dialog stays open on the new grouping, every event ticked.
  const regroupedBox = page.getByRole("dialog", { name: "5 events on this card" });
  await regroupedBox.getByText("5 of 5 · 61 files · 61.0 MB").waitFor();
  await regroupedBox.getByRole("button", { name: "New event after a break of 1 hour" }).waitFor();
  const last = (await args(page, "scanSource")).at(-1)[1];
  assert.equal(last.events, null);
  assert.deepEqual(last.cameras, ["Z6"]);
  await page.close();
});

test("the rows follow the scan's progress; the people row says what face counting does", async () => {
  const page = await openRoot({
    answers: answers({ listCards: [CARD_A], peopleSettings: { detection: true, autoScan: false }, sourceEvents: { reject: "cancelled" } }),
  });
  const events = page.getByRole("region", { name: "Capture date" });
  const people = page.getByRole("region", { name: "People" });
  await events.getByText("Reading capture dates…", { exact: true }).waitFor();
  assert.ok(await events.getByRole("button", { name: "Refine" }).isDisabled());
  await people.getByText("Faces are looked for when you choose With or Without.").waitFor();

  await emit(page, "scan-progress", { stage: "dates", done: 5, total: 20 });
  await events.getByText("Reading capture dates… 5 / 20").waitFor();
  await events.getByRole("progressbar", { name: "Reading capture dates" }).waitFor();
  await emit(page, "scan-progress", { stage: "people", done: 3, total: 10 });
  await people.getByText("Looking for faces on this computer… 3 / 10").waitFor();
  await people.getByRole("progressbar", { name: "Looking for faces" }).waitFor();
  await events.getByText("Reading capture dates…", { exact: true }).waitFor();
  await emit(page, "scan-progress", { stage: "people", done: 10, total: 10 });
  await people.getByText("Faces are looked for when you choose With or Without.").waitFor();
  assert.equal(await page.getByRole("progressbar", { name: /Reading capture dates|Looking for faces/ }).count(), 0);

  await people.getByRole("button", { name: "With", exact: true }).click();
  await people
    .getByText("Faces are counted on this computer; only the count is kept. Videos are always included. 2 photos couldn’t be checked and are kept.")
    .waitFor();
  assert.equal((await args(page, "scanSource")).at(-1)[1].people, "with");
  // A replaced events request says nothing.
  assert.deepEqual(await page.getByRole("alert").allTextContents(), []);
  await page.close();
});

test("up to three events are listed under the row; an unticked one is marked skipped", async () => {
  const three = { ...WEDDING, events: WEDDING.events.slice(0, 3) };
  const page = await openRoot({ answers: answers({ listCards: [CARD_A], sourceEvents: three }) });
  const box = page.getByRole("dialog", { name: "3 events on this card" });
  await box.getByRole("checkbox", { name: "28 Oct 2026 · 09:00–11:30" }).uncheck();
  await box.getByRole("button", { name: "Use these" }).click();
  const row = page.getByRole("region", { name: "Events on this card" });
  await row.getByText("2 of 3 events · 50 files").waitFor();
  assert.deepEqual(await row.getByRole("listitem").allInnerTexts(), [
    "28 Oct 2026 · 09:00–11:30\n10 files · EOS R5\nSkipped",
    "28 Oct 2026 · 14:00–15:10\n20 files · EOS R5, Z6",
    "28 Oct 19:00 – 29 Oct 01:30\n30 files · Z6",
  ]);
  await page.close();
});
