// The custom file-name template in Chromium over the scripted bridge: the tag row by keyboard,
// by dragging and through the "+" select, and the `rename` the start request carries.
import { test } from "node:test";
import assert from "node:assert/strict";
import { NEW_JOB_ANSWERS, openRoot } from "./root-page.mjs";

const JOB_NAME = "2026-10-28 EOS_DIGITAL";
const announced = (label, i, n) => `${label}, ${i} of ${n}. Alt+arrow keys move it, Delete removes it.`;

// A card copied to one drive, with "Custom…" chosen in "Rename files".
async function openCustom() {
  const page = await openRoot({ answers: { ...NEW_JOB_ANSWERS, busySource: null }, folders: ["/media/ana/SSD_1"] });
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await page.getByRole("group", { name: "What the job does" }).getByRole("button", { name: "Copy", exact: true }).click();
  await page.getByRole("button", { name: "Add destination" }).click();
  await page.getByRole("menuitem", { name: /Drive or folder/ }).click();
  await page.getByRole("listitem", { name: "SSD_1" }).getByText("~200 MB/s").waitFor();
  await page.getByRole("button", { name: /Rename files/ }).click();
  await page.getByRole("option", { name: "Custom…" }).click();
  return page;
}

const tags = (page) => page.getByRole("list", { name: "File name parts" }).locator(".template-tag-label").allTextContents();
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
const field = (page) => page.getByRole("textbox", { name: "Text in the file name" });

test("tags move and go by keyboard and by dragging, and the start sends the row as its rename", async () => {
  const page = await openCustom();
  assert.deepEqual(await tags(page), ["Job name", "-", "Date YYYYMMDD", "_", "Sequence 0001"]);

  // [key, focused tag before, tags after, focus after]
  const steps = [
    ["Alt+ArrowLeft", announced("Date YYYYMMDD", 3, 5), ["Job name", "Date YYYYMMDD", "-", "_", "Sequence 0001"], announced("Date YYYYMMDD", 2, 5)],
    ["Alt+ArrowLeft", announced("Date YYYYMMDD", 2, 5), ["Date YYYYMMDD", "Job name", "-", "_", "Sequence 0001"], announced("Date YYYYMMDD", 1, 5)],
    // Already first: nothing moves.
    ["Alt+ArrowLeft", announced("Date YYYYMMDD", 1, 5), ["Date YYYYMMDD", "Job name", "-", "_", "Sequence 0001"], announced("Date YYYYMMDD", 1, 5)],
    ["Alt+ArrowRight", announced("-", 3, 5), ["Date YYYYMMDD", "Job name", "_", "-", "Sequence 0001"], announced("-", 4, 5)],
    // Removing gives the focus to the tag that followed, or to the typing field after the last.
    ["Delete", announced("Date YYYYMMDD", 1, 5), ["Job name", "_", "-", "Sequence 0001"], announced("Job name", 1, 4)],
    ["Backspace", announced("Sequence 0001", 4, 4), ["Job name", "_", "-"], "Text in the file name"],
  ];
  for (const [key, before, after, focusAfter] of steps) {
    await page.getByRole("button", { name: before, exact: true }).press(key);
    assert.deepEqual(await tags(page), after, `${key} on ${before}`);
    assert.equal(await focused(page), focusAfter, `focus after ${key} on ${before}`);
  }

  // Typed text joins the text part that ends the row, on Enter and when the field is left.
  await field(page).fill("x");
  await field(page).press("Enter");
  await field(page).fill(" y");
  await field(page).blur();
  assert.deepEqual(await tags(page), ["Job name", "_", "-x\u00a0y"]);
  // Backspace in the empty field removes the last tag.
  await field(page).press("Backspace");
  assert.deepEqual(await tags(page), ["Job name", "_"]);

  // Dragging onto another tag puts it there; onto itself changes nothing.
  const tag = (label) => page.getByRole("list", { name: "File name parts" }).locator(".template-tag", { hasText: label });
  await tag("Job name").dragTo(tag("_"));
  assert.deepEqual(await tags(page), ["_", "Job name"]);
  await tag("Job name").dragTo(tag("Job name"));
  assert.deepEqual(await tags(page), ["_", "Job name"]);

  // A sequence added with "+" opens its options at once.
  await page.getByRole("button", { name: "+", exact: true }).click();
  await page.getByRole("option", { name: "Sequence" }).click();
  const options = page.getByRole("group", { name: "Sequence 0001 options" });
  await options.getByLabel("Start at").fill("7");
  await page.getByRole("group", { name: "Sequence 0007 options" }).getByRole("button", { name: /Digits/ }).click();
  await page.getByRole("option", { name: "3 digits · 007" }).click();
  await page.getByRole("button", { name: "Done" }).click();
  assert.equal(await page.getByRole("group", { name: /options$/ }).count(), 0, "Done closes the options");
  assert.deepEqual(await tags(page), ["_", "Job name", "Sequence 007"]);
  await page.getByText(`IMG_1234.CR3 → _${JOB_NAME}007.CR3`).waitFor();
  await page.getByText("Numbered in shooting order. RAW+JPEG pairs share one number.").waitFor();

  await page.getByRole("button", { name: "Start job" }).click();
  await page.getByRole("tab", { name: "Job", exact: true }).waitFor();
  const [[request]] = await page.evaluate(() => window.fake.args.startJob);
  assert.deepEqual(request.rename, {
    parts: [{ kind: "text", value: "_" }, { kind: "name" }, { kind: "sequence", digits: 3 }],
    name: JOB_NAME,
    start: 7,
  });
  await page.close();
});

test("an emptied row asks for a part; separators alone are refused and mark the field", async () => {
  const page = await openCustom();
  for (let i = 0; i < 5; i++) await field(page).press("Backspace");
  assert.deepEqual(await tags(page), []);
  assert.equal(await field(page).getAttribute("placeholder"), "Add name parts with +, or type text");
  await page.getByText("Add at least one name part.").waitFor();
  assert.equal(await field(page).getAttribute("aria-invalid"), "false", "an empty row is not marked");

  await field(page).fill("_");
  await field(page).press("Enter");
  await page.getByText("Add a name part, not only separators.").waitFor();
  assert.equal(await field(page).getAttribute("aria-invalid"), "true");
  assert.equal(await field(page).getAttribute("placeholder"), null);
  await page.locator(".newjob-footer-status").getByText("Fix the file name template").waitFor();

  // A date added with "+" opens its format; the dashed one changes its tag.
  await page.getByRole("button", { name: "+", exact: true }).click();
  await page.getByRole("option", { name: "Date" }).click();
  await page.getByRole("group", { name: "Date YYYYMMDD options" }).getByRole("button", { name: /Format/ }).click();
  await page.getByRole("option", { name: "YYYY-MM-DD · 2026-10-28" }).click();
  assert.deepEqual(await tags(page), ["_", "Date YYYY-MM-DD"]);
  assert.equal(await field(page).getAttribute("aria-invalid"), "false");
  await page.close();
});
