// The cloud destinations editor and its folder picker in Chromium over the scripted bridge: the
// add menu per connected provider, walking and making folders, what "Back up here" adds,
// replaces or removes, the destinations a new list of connections drops, and the request that
// carries the cloud folders.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openRoot } from "./root-page.mjs";

const row = (provider, connected) => ({ provider, name: provider, available: true, connected, account: null, connectedAt: null });
const ALL_CONNECTED = [row("dropbox", true), row("box", true), row("googleDrive", true)];

const args = (page, name) => page.evaluate((n) => window.fake.args[n] ?? [], name);
const addMenu = async (page) => {
  await page.getByRole("button", { name: "Add destination" }).click();
  return page.getByRole("menu");
};
const cloudRows = (page) => page.getByRole("list", { name: "Cloud destinations" }).getByRole("listitem");

// A failed read and a build without the command are told apart in the last test below, in
// root.test.mjs and against the real application in tests/browser/cloud.test.mjs.
test("the add menu offers a folder of each connected provider, or points to Settings", async () => {
  const CONNECT = "Connect Dropbox, Google Drive or Box in Settings to back up online too.";
  const cases = [
    ["two connected", [row("dropbox", true), row("box", false), row("googleDrive", true)], ["Dropbox folder", "Google Drive folder"], null],
    ["none connected", [row("dropbox", false), row("box", false), row("googleDrive", false)], [], CONNECT],
  ];
  for (const [what, answer, entries, caption] of cases) {
    const page = await openRoot({ answers: { cloudConnections: answer } });
    const menu = await addMenu(page);
    // The menu fills in once the connections are read.
    for (const entry of entries) {
      await menu.getByRole("menuitem", { name: entry }).getByText("Online backup, checked after every upload").waitFor();
    }
    if (caption) await menu.getByText(caption).waitFor();
    const labels = await menu.locator(".vorn-select-option-label").allTextContents();
    assert.deepEqual(labels, ["Drive or folder", ...entries], what);
    // Each entry's name and line are drawn whole, the name above its line.
    for (const item of await menu.getByRole("menuitem").all()) {
      const [name, line] = await item.evaluate((e) =>
        [".vorn-select-option-label", ".vorn-select-option-detail"].map((c) => {
          const part = e.querySelector(c);
          const box = part.getBoundingClientRect();
          return { text: part.textContent, top: box.top, bottom: box.bottom, width: box.width, cut: part.scrollWidth > part.clientWidth };
        }),
      );
      assert.ok(name.width > 0 && !name.cut, `${what}: "${name.text}" is drawn whole (${JSON.stringify(name)})`);
      assert.ok(line.width > 0 && line.top >= name.bottom, `${what}: "${line.text}" is under "${name.text}"`);
    }
    assert.deepEqual(await menu.locator("p.caption").allTextContents(), caption ? [caption] : [], what);
    if (what === "two connected") {
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      await addMenu(page);
      await page.getByRole("heading", { name: "New ingest job" }).click();
      await menu.waitFor({ state: "detached" });
    }
    await page.close();
  }
});

test("the picker walks down from the top folder, makes a folder and backs up there; failures show in the dialog", async () => {
  const page = await openRoot({
    answers: { cloudConnections: ALL_CONNECTED },
    sequences: {
      cloudFolders: [
        [{ id: "id:wed", name: "Weddings" }],
        { held: "weddings" },
        [{ id: "id:wed", name: "Weddings" }],
        [],
        { pending: true },
        { reject: "Google Drive could not be reached." },
      ],
      cloudCreateFolder: [{ reject: "\"a:b\" can't be used as a folder name" }, { id: "id:smith", name: "Smith" }],
    },
  });
  await (await addMenu(page)).getByRole("menuitem", { name: /^Dropbox folder/ }).click();
  const dialog = page.getByRole("dialog", { name: "Choose a Dropbox folder" });
  await dialog.getByText("Each job gets its own folder inside the one you choose.", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Weddings" }).click();
  await dialog.getByText("Loading folders…").waitFor();
  const crumbs = dialog.getByRole("navigation", { name: "Folder path" });
  assert.deepEqual(await crumbs.getByRole("listitem").allTextContents(), ["Dropbox", "Weddings"]);
  // An earlier crumb goes back there; the listing of the folder left behind no longer counts.
  await crumbs.getByRole("button", { name: "Dropbox" }).click();
  await dialog.getByRole("button", { name: "Weddings" }).waitFor();
  await page.evaluate(() => window.fake.release("weddings", [{ id: "id:late", name: "Ceremony" }]));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await dialog.getByText("Ceremony").count(), 0);
  await dialog.getByRole("button", { name: "Weddings" }).click();
  await dialog.getByText("No folders here.").waitFor();

  await dialog.getByRole("button", { name: "New folder" }).click();
  const name = dialog.getByLabel("New folder in Weddings");
  assert.equal(await name.getAttribute("maxlength"), "64");
  await name.fill("a:b");
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.getByRole("alert").getByText("\"a:b\" can't be used as a folder name").waitFor();
  await name.fill(" Smith ");
  await dialog.getByRole("button", { name: "Create" }).click();
  // The new folder opens; its listing is still on its way.
  await dialog.getByText("Loading folders…").waitFor();
  assert.deepEqual(await crumbs.getByRole("listitem").allTextContents(), ["Dropbox", "Weddings", "Smith"]);
  await dialog.getByRole("button", { name: "Back up here" }).click();
  await dialog.waitFor({ state: "detached" });

  const added = cloudRows(page);
  assert.equal(await added.count(), 1);
  assert.deepEqual(await added.first().locator(".vorn-label, .newjob-tag, p").allTextContents(), [
    "Dropbox · Mirror",
    "CLOUD",
    "Weddings/Smith",
    "Verified by content hash after upload",
    "Resumes after a dropped connection",
  ]);
  assert.deepEqual(await args(page, "cloudFolders"), [
    ["dropbox", ""],
    ["dropbox", "id:wed"],
    ["dropbox", ""],
    ["dropbox", "id:wed"],
    ["dropbox", "id:smith"],
  ]);
  assert.deepEqual(await args(page, "cloudCreateFolder"), [["dropbox", "id:wed", "a:b"], ["dropbox", "id:wed", "Smith"]]);

  // Google Drive: its own sentence, the listing's rejection as text, and Cancel changes nothing.
  await (await addMenu(page)).getByRole("menuitem", { name: /^Google Drive folder/ }).click();
  const drive = page.getByRole("dialog", { name: "Choose a Google Drive folder" });
  await drive
    .getByText("Each job gets its own folder inside the one you choose. Tarnwick sees only folders it created in your Drive.", { exact: true })
    .waitFor();
  await drive.getByRole("alert").getByText("Google Drive could not be reached.").waitFor();
  await drive.getByRole("button", { name: "Cancel" }).click();
  await drive.waitFor({ state: "detached" });
  assert.equal(await cloudRows(page).count(), 1);
  assert.deepEqual((await args(page, "cloudFolders")).at(-1), ["googleDrive", "root"]);
  await page.close();
});

// A card copied to one drive and Box folders, copy only, so no gallery is needed.
const CARD = { path: "/media/ana/EOS_DIGITAL", label: "EOS_DIGITAL" };
const COPY_ANSWERS = {
  listCards: [CARD],
  scanSource: {
    path: CARD.path, files: 3, bytes: 3000, photos: 3, unsupported: 0, raw: 1, jpeg: 2, images: 0, other: 0, unreadable: 0,
    pairs: 1, rawOnly: 0, video: 0, videoPublishable: 0, sourceFiles: 3, sourceBytes: 3000, undated: 0, facesUnknown: 0,
  },
  sourceEvents: { events: [] },
  driveInfo: { free: 1e12, total: 2e12, label: null, kind: "removable" },
  busySource: null,
  startJob: "j-new",
  cloudConnections: ALL_CONNECTED,
  // Every Box folder holds "Clients", so the picker can always go one level down.
  cloudFolders: [{ id: "77", name: "Clients" }],
};

test("picks add, replace or remove Box folders, and the request carries them after the drives as full copies", async () => {
  const page = await openRoot({ answers: COPY_ANSWERS, folders: ["/media/ana/SSD_1"] });
  await page.getByRole("button", { name: "Copy", exact: true }).click();
  await page.getByRole("region", { name: "Source" }).getByText("3 files").waitFor();
  await (await addMenu(page)).getByRole("menuitem", { name: /Drive or folder/ }).click();
  await page.getByRole("listitem", { name: "SSD_1" }).waitFor();

  const pick = async (open, path) => {
    await open();
    const dialog = page.getByRole("dialog", { name: "Choose a Box folder" });
    for (const folder of path) await dialog.getByRole("button", { name: folder }).click();
    await dialog.getByRole("button", { name: "Back up here" }).click();
    await dialog.waitFor({ state: "detached" });
  };
  const addBox = async () => (await addMenu(page)).getByRole("menuitem", { name: /^Box folder/ }).click();
  const labels = () => cloudRows(page).locator("p.caption:first-of-type").allTextContents();

  await pick(addBox, []);
  await pick(addBox, ["Clients"]);
  assert.deepEqual(await labels(), ["Top folder", "Clients"]);
  await pick(addBox, []);
  assert.deepEqual(await labels(), ["Top folder", "Clients"], "a folder already there is not added again");
  // Changing the top folder to the one already below it leaves one destination, not two.
  await pick(() => page.getByRole("listitem", { name: "Box · Top folder", exact: true }).getByRole("button", { name: "Change folder" }).click(), ["Clients"]);
  assert.deepEqual(await labels(), ["Clients"]);
  await pick(addBox, []);
  await pick(() => page.getByRole("listitem", { name: "Box · Clients", exact: true }).getByRole("button", { name: "Change folder" }).click(), ["Clients", "Clients"]);
  assert.deepEqual(await labels(), ["Clients/Clients", "Top folder"], "a change keeps its place");
  await page.getByRole("listitem", { name: "Box · Top folder", exact: true }).getByRole("button", { name: "Remove this destination" }).click();
  assert.deepEqual(await labels(), ["Clients/Clients"]);

  const stages = page.getByRole("list", { name: "Job stages" }).getByRole("listitem");
  await stages.getByText("1 drive + 1 cloud · verified copy").waitFor();
  await page.getByRole("button", { name: "Start job" }).click();
  await page.getByRole("tab", { name: "Job", exact: true }).waitFor();
  const [[request]] = await args(page, "startJob");
  assert.deepEqual(request.destinations, ["/media/ana/SSD_1", "cloud:box?folder=77&label=Clients%2FClients"]);
  assert.deepEqual(request.destinationRoles, ["full", "full"]);
  await page.close();
});

test("a list of connections drops the folders of providers no longer connected; an empty or failed read drops none", async () => {
  const page = await openRoot({
    answers: { cloudFolders: [] },
    sequences: {
      cloudConnections: [
        ALL_CONNECTED,
        [row("dropbox", true), row("box", false), row("googleDrive", true)],
        [],
        { reject: "The settings could not be read." },
      ],
    },
  });
  for (const provider of ["Dropbox", "Box"]) {
    await (await addMenu(page)).getByRole("menuitem", { name: new RegExp(`^${provider} folder`) }).click();
    await page.getByRole("dialog").getByText("No folders here.").waitFor();
    await page.getByRole("button", { name: "Back up here" }).click();
  }
  const rowsNow = () => cloudRows(page).locator(".vorn-label").allTextContents();
  assert.deepEqual(await rowsNow(), ["Dropbox · Mirror", "Box · Mirror"]);
  // Cloud folders alone are destinations enough for the copy filter.
  await page.getByLabel("Copy", { exact: true }).waitFor();

  // Connections are read again each time the settings panel closes.
  const settings = page.getByRole("button", { name: "Settings and help" });
  const reopen = async (reads) => {
    await settings.click();
    await page.getByRole("heading", { name: "Settings and help" }).waitFor();
    await settings.click();
    await page.waitForFunction((n) => window.fake.calls.filter((c) => c === "cloudConnections").length >= n, reads);
  };
  await reopen(2);
  await page.getByRole("listitem", { name: "Box · Top folder", exact: true }).waitFor({ state: "detached" });
  assert.deepEqual(await rowsNow(), ["Dropbox · Mirror"]);
  await reopen(3);
  await reopen(4);
  // The failed read counts as no connections: nothing to offer, but the chosen folder stays.
  const menu = await addMenu(page);
  await menu.getByText("Connect Dropbox, Google Drive or Box in Settings to back up online too.").waitFor();
  assert.deepEqual(await rowsNow(), ["Dropbox · Mirror"]);
  await page.close();
});
