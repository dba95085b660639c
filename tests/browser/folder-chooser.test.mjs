// The folder picker of the loopback door: the page's own chooser over list_folders, and the
// answers a test queues in place of a person.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { launchChromium, startApp } from "./harness.mjs";

let app, browser;

before(async () => {
  app = await startApp();
  for (const folder of ["Pictures/Wedding Smith", "Pictures/Portraits", "Documents", ".cache/thumbnails"]) {
    await mkdir(path.join(app.home, folder), { recursive: true });
  }
  await writeFile(path.join(app.home, "Pictures/notes.txt"), "x");
  // A folder whose name is not UTF-8: JSON could not carry its name back, so it cannot be chosen.
  await mkdir(Buffer.concat([Buffer.from(path.join(app.home, "Pictures/Latin")), Buffer.from([0xe9])]));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openPage() {
  const page = await browser.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.waitForFunction(() => window.__tarnwickBackend !== undefined);
  return page;
}

// Starts a pick in the page and gives the promise of its answer.
function pick(page, title) {
  return page.evaluate((t) => window.__tarnwickBackend.pickFolder(t), title);
}

// The names listed, less the application's own folders, which the harness puts in its home.
async function folderNames(dialog) {
  const names = await dialog.locator(".folder-chooser-item").allTextContents();
  return names.filter((name) => !["cache", "config", "data"].includes(name));
}

test("the chooser starts at home, walks into a folder and answers its full path", async () => {
  const page = await openPage();
  const answer = pick(page, "Choose a backup destination");
  const dialog = page.getByRole("dialog", { name: "Choose a backup destination" });
  await dialog.getByRole("button", { name: "Pictures" }).waitFor();
  // Hidden folders and files are not offered.
  assert.deepEqual(await folderNames(dialog), ["Documents", "Pictures"]);
  assert.equal(await dialog.getByRole("button", { name: ".cache" }).count(), 0);
  assert.equal(await dialog.getByRole("textbox", { name: "Folder" }).inputValue(), app.home);

  await dialog.getByRole("button", { name: "Pictures" }).click();
  await dialog.getByRole("button", { name: "Wedding Smith" }).waitFor();
  assert.deepEqual(await folderNames(dialog), ["Portraits", "Wedding Smith"]);
  await dialog.getByText("1 folder is not shown: its name is not valid text.").waitFor();
  await dialog.getByRole("button", { name: "Wedding Smith" }).click();
  await dialog.getByText("No folders here.").waitFor();
  assert.equal(await dialog.getByRole("textbox", { name: "Folder" }).inputValue(), `${app.home}/Pictures/Wedding Smith`);
  await dialog.getByRole("button", { name: "Choose this folder" }).click();

  assert.equal(await answer, `${app.home}/Pictures/Wedding Smith`);
  await dialog.waitFor({ state: "detached" });
  await page.close();
});

test("a typed path is listed or refused in one sentence, and cancelling answers null", async () => {
  const page = await openPage();
  const answer = pick(page, "Choose the folder to ingest");
  const dialog = page.getByRole("dialog", { name: "Choose the folder to ingest" });
  const field = dialog.getByRole("textbox", { name: "Folder" });
  await dialog.getByRole("button", { name: "Pictures" }).waitFor();

  await field.fill(`${app.home}/Missing<b>bold</b>`);
  await field.press("Enter");
  // The sentence is shown as text: the markup in the name stays characters on the screen.
  await dialog.getByRole("alert").getByText(`The folder ${app.home}/Missing<b>bold</b> does not exist.`).waitFor();
  assert.equal(await dialog.locator("b").count(), 0);

  await field.fill(`${app.home}/Pictures/`);
  await field.press("Enter");
  await dialog.getByRole("button", { name: "Portraits" }).waitFor();
  await dialog.getByRole("button", { name: "Up" }).click();
  await dialog.getByRole("button", { name: "Documents" }).waitFor();

  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await answer, null);
  await page.close();
});

test("a typed path is chosen directly when it is a folder", async () => {
  const page = await openPage();
  const answer = pick(page, "Choose another backup destination");
  const dialog = page.getByRole("dialog", { name: "Choose another backup destination" });
  await dialog.getByRole("button", { name: "Pictures" }).waitFor();
  await dialog.getByRole("textbox", { name: "Folder" }).fill(`${app.home}/Pictures/Portraits`);
  await dialog.getByRole("button", { name: "Choose this folder" }).click();
  assert.equal(await answer, `${app.home}/Pictures/Portraits`);
  await page.close();
});

test("queued answers are given in order without a chooser", async () => {
  const page = await openPage();
  await app.queuePick("/media/anna/EOS_DIGITAL");
  await app.queuePick(null);
  assert.equal(await pick(page, "Choose the folder to ingest"), "/media/anna/EOS_DIGITAL");
  assert.equal(await pick(page, "Choose the folder to ingest"), null);
  assert.equal(await page.getByRole("dialog").count(), 0);
  // With the queue empty the chooser opens again.
  const answer = pick(page, "Choose the folder to ingest");
  await page.getByRole("dialog", { name: "Choose the folder to ingest" }).getByRole("button", { name: "Cancel" }).click();
  assert.equal(await answer, null);
  await page.close();
});
