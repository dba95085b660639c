// The cloud destinations editor's rules without rendering: which providers the menu offers,
// which destinations a new list of connections removes, what "Back up here" does to the list,
// and the label a picked folder keeps.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const c = await loadPageModule("cloudDestinations.ts");

const dropbox = { provider: "dropbox", folderId: "id:wed", label: "Weddings" };
const dropboxTop = { provider: "dropbox", folderId: "", label: "" };
const box = { provider: "box", folderId: "77", label: "Clients/Smith" };
const drive = { provider: "googleDrive", folderId: "1AbC", label: "Tarnwick" };
const row = (provider, connected) => ({ provider, name: provider, available: true, connected, account: null, connectedAt: null });

test("what a pick does to the list, adding or changing", () => {
  const cases = [
    ["adds a new folder at the end", [dropbox], box, null, [dropbox, box]],
    ["adds the top folder of the same provider: another folder", [dropbox], dropboxTop, null, [dropbox, dropboxTop]],
    ["does not add a folder that is already there", [dropbox, box], { ...box, label: "other name" }, null, [dropbox, box]],
    ["same folder id under another provider is another folder", [box], { ...box, provider: "googleDrive" }, null, [box, { ...box, provider: "googleDrive" }]],
    ["changing replaces in place", [dropbox, box, drive], dropboxTop, 1, [dropbox, dropboxTop, drive]],
    ["changing to the same folder keeps one entry", [dropbox, box], { ...box, label: "Clients/Smith 2" }, 1, [dropbox, { ...box, label: "Clients/Smith 2" }]],
    ["changing to another destination removes the changed one", [dropbox, box, drive], { ...dropbox }, 2, [dropbox, box]],
    ["a changed row that is gone adds the pick", [dropbox], box, -1, [dropbox, box]],
  ];
  for (const [what, list, pick, changing, want] of cases) {
    assert.deepEqual(c.applyCloudPick(list, pick, changing), want, what);
  }
});

test("a picked folder's label is the path after the top folder", () => {
  const cases = [
    ["top folder", [{ id: "", name: "Dropbox" }], { provider: "dropbox", folderId: "", label: "" }],
    ["Box top", [{ id: "0", name: "Box" }], { provider: "box", folderId: "0", label: "" }],
    [
      "two levels down",
      [{ id: "0", name: "Box" }, { id: "5", name: "Clients" }, { id: "77", name: "Smith" }],
      { provider: "box", folderId: "77", label: "Clients/Smith" },
    ],
  ];
  for (const [what, crumbs, want] of cases) {
    assert.deepEqual(c.pickOf(want.provider, crumbs), want, what);
  }
  assert.deepEqual(c.rootCrumbs("googleDrive"), [{ id: "root", name: "Google Drive" }]);
  assert.deepEqual(c.rootCrumbs("dropbox"), [{ id: "", name: "Dropbox" }]);
});

test("connections: the menu's providers and the destinations a new list keeps", () => {
  const list = [row("dropbox", true), row("box", false), row("googleDrive", true)];
  assert.deepEqual(c.connectedProviders(list), ["dropbox", "googleDrive"]);
  assert.deepEqual(c.connectedProviders([{ provider: "onedrive", connected: true }, row("box", true)]), ["box"], "unknown providers are not offered");
  assert.deepEqual(c.connectedProviders(null), []);

  const cases = [
    ["removes folders of providers not connected", [dropbox, box, drive], list, [dropbox, drive]],
    ["a provider missing from the list is not connected", [dropbox, box], [row("dropbox", true)], [dropbox]],
    ["an empty list proves nothing", [dropbox, box], [], [dropbox, box]],
    ["an answer that is not a list proves nothing", [dropbox], null, [dropbox]],
  ];
  for (const [what, clouds, answer, want] of cases) {
    assert.deepEqual(c.keepConnected(clouds, answer), want, what);
  }
});

test("a failed connections read counts as none, unless the application has no such command", () => {
  assert.deepEqual(c.connectionsAfterFailure("Command cloud_connections not found"), { state: "unavailable" });
  assert.deepEqual(c.connectionsAfterFailure("The settings database could not be read."), { state: "listed", providers: [] });
});

test("provider texts: how the upload is checked, and what the picker says", () => {
  assert.equal(c.verifiedBy("dropbox"), "Verified by content hash after upload");
  assert.equal(c.verifiedBy("box"), "Verified by SHA-1 after upload");
  assert.equal(c.verifiedBy("googleDrive"), "Verified by MD5 after upload");
  assert.equal(c.pickerDescription("box"), "Each job gets its own folder inside the one you choose.");
  assert.equal(
    c.pickerDescription("googleDrive"),
    "Each job gets its own folder inside the one you choose. Tarnwick sees only folders it created in your Drive.",
  );
});
