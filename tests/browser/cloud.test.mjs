// The New job screen's add menu against the real application: with no cloud connection yet, it
// offers drives only and points to Settings for online backup.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { DEMO_EMAIL, launchChromium, STANDIN_PASSWORD, startApp, startStandIn } from "./harness.mjs";

let standin, browser, app;

before(async () => {
  standin = await startStandIn();
  browser = await launchChromium();
  app = await startApp({ TARNWICK_SERVER: standin.address });
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: STANDIN_PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await standin?.stop();
});

test("with no cloud connection, the add menu offers drives only and points to Settings for online backup", async () => {
  // Fresh folders hold no connection; listing them only reads, so it is asked of this application.
  const listed = await app.call("cloud_connections");
  assert.equal(listed.status, 200, JSON.stringify(listed.body));
  assert.deepEqual(listed.body.filter((c) => c.connected), []);

  const page = await browser.newPage({ viewport: { width: 1120, height: 860 } });
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByRole("heading", { name: "New ingest job" }).waitFor();
  await page.getByRole("button", { name: "Add destination" }).click();
  const menu = page.getByRole("menu");
  await menu.getByText("Connect Dropbox, Google Drive or Box in Settings to back up online too.").waitFor();
  assert.equal(await menu.getByText("Online backup is unavailable in this version of Tarnwick.").count(), 0);
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Drive or folderThis computer, an external disk or a network drive"]);
  await page.close();
});
