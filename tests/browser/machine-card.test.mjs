// A card in the developer's own reader is no card of the test's: mounted before the application
// starts (here in a mount namespace between the machine's and the application's, so the machine
// itself is left alone), it must not reach the application, which takes every mounted volume with
// a DCIM folder for a card. The New job screen still asks for a card, and the card the test puts
// into its own reader is the one it finds.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, privateMountsProblem, STANDIN_PASSWORD, startApp, startStandIn } from "./harness.mjs";

const problem = privateMountsProblem();

let standin, browser, app, dir, card, machineCards;

before(async () => {
  if (problem) return;
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-machine-card-"));
  card = path.join(dir, "reader", "EOS_R5");
  // One in a reader of its own, one where a desktop's automounter would put it.
  machineCards = [path.join(dir, "machine", "EOS_DIGITAL"), path.join(dir, "machine", "media", "anna", "NIKON Z6")];
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: standin.address }, { mounts: [{ path: card, removable: true, later: true }], machineCards });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("with a card mounted on the machine, the New job screen asks for a card and takes the one put into the test's reader", { skip: problem ?? false }, async () => {
  // The machine's cards are in the application's mount table, covered.
  for (const c of machineCards) assert.ok(await app.mounted(c), `${c} is not mounted where the application runs`);
  const listed = await app.call("list_cards");
  assert.equal(listed.status, 200, JSON.stringify(listed.body));
  assert.deepEqual(listed.body, []);

  const page = await browser.newPage({ viewport: { width: 1280, height: 1200 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  const source = page.getByRole("region", { name: "Source" });
  await source.getByText("Insert a memory card").waitFor();

  await app.insertCard(card, { "DCIM/100EOSR5/IMG_0001.JPG": Buffer.from("not really a photo") });
  await source.getByText("Card detected").waitFor();
  await source.getByText("Card (EOS_R5)", { exact: true }).waitFor();
  const now = await app.call("list_cards");
  assert.deepEqual(now.body, [{ path: card, label: "Card (EOS_R5)" }]);
  await page.close();
});
