// The New job screen's add menu against the real application: it offers online backup only as
// far as the application can list cloud connections, and never shows a provider it cannot reach.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn } from "./harness.mjs";

let standin, browser, app, signedIn, listsConnections;

before(async () => {
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: standin.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  signedIn = signed.status !== 404;
  if (signedIn) assert.equal(signed.status, 200, JSON.stringify(signed.body));
  // Listing connections only reads, so it is asked of this application itself.
  listsConnections = (await app.call("cloud_connections")).status !== 404;
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
});

test("the add menu tells a build without online backup from an account without connections", async (t) => {
  if (!signedIn) return t.skip("the application has no sign_in command yet");
  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.getByRole("button", { name: "Add destination" }).click();
  const menu = page.getByRole("menu");
  // Fresh folders hold no connection, so a build that lists connections points to Settings.
  const expected = listsConnections
    ? "Connect Dropbox, Google Drive or Box in Settings to back up online too."
    : "Online backup is unavailable in this version of Tarnwick.";
  await menu.getByText(expected).waitFor();
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Drive or folderThis computer, an external disk or a network drive"]);
  await page.close();
});
