// Signing in through the page, against the real application and the Plumeris stand-in: by
// password (one studio, or a choice of studios), by approval in the browser (approved, expired,
// cancelled with the answer arriving late, the approval tab blocked), and signing out.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  approveInBrowser,
  DEMO_EMAIL,
  launchChromium,
  STANDIN_PASSWORD,
  startApp,
  startServiceProxy,
  startStandIn,
  until,
} from "./harness.mjs";

let standin, proxy, browser, app, fakeBin, openedBefore;

// An xdg-open first on the application's PATH that only leaves a mark: the loopback door must
// open addresses in the page's browser, never on the machine that serves.
const xdgOpenRan = () => existsSync(path.join(fakeBin, "xdg-open-ran"));

before(async () => {
  fakeBin = await mkdtemp(path.join(tmpdir(), "tarnwick-bin-"));
  await writeFile(path.join(fakeBin, "xdg-open"), `#!/bin/sh\necho "$@" >> '${fakeBin}/xdg-open-ran'\n`);
  await chmod(path.join(fakeBin, "xdg-open"), 0o755);
  standin = await startStandIn();
  proxy = await startServiceProxy(standin.address);
  browser = await launchChromium();
  // One application for the file: the sign-in keeps nothing between calls but the account,
  // which each test begins by forgetting.
  app = await startApp({
    TARNWICK_SERVER: proxy.address,
    TARNWICK_SPEEDTEST: proxy.address,
    PATH: `${fakeBin}:${process.env.PATH}`,
  });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await proxy?.stop();
  await standin?.stop();
  if (fakeBin) await rm(fakeBin, { recursive: true, force: true });
});

// Each test starts signed out; the addresses opened before it are not its own.
beforeEach(async () => {
  proxy.reset();
  const out = await app.call("disconnect");
  assert.equal(out.status, 200, JSON.stringify(out.body));
  openedBefore = (await app.opened()).length;
});

const openedSince = async () => (await app.opened()).slice(openedBefore);

// The page asks after a browser sign-in every two seconds; a test on the page's clock moves
// straight to the next question instead of waiting for it.
const nextPoll = (page) => page.clock.fastForward(2000);

// Two frames: an answer the page was about to take has been drawn by then, if it was taken.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 860 }, ...options });
  const page = await context.newPage();
  page.on("pageerror", (e) => assert.fail(`page error: ${e.message}`));
  // The page's forms are sent by its script under a policy that lets no form go anywhere itself.
  page.on("console", (m) => {
    if (m.type() === "error" && m.text().includes("Content Security Policy")) assert.fail(`refused by the policy: ${m.text()}`);
  });
  return page;
}

const form = (page) => ({
  email: page.getByLabel("Email address"),
  password: page.getByLabel("Password", { exact: true }),
  heading: page.getByRole("heading", { name: "Sign in to Plumeris" }),
});

async function fillPassword(page, password = STANDIN_PASSWORD) {
  await form(page).email.fill(DEMO_EMAIL);
  await form(page).password.fill(password);
}

const header = (page) => page.locator("header.header");

test("signed out, the page shows sign-in; a refused password shows the service's sentence until the next keystroke", async () => {
  const page = await openPage();
  await page.goto(app.address);
  await form(page).heading.waitFor();
  assert.equal(await header(page).count(), 0);
  await page.getByText("Your studio, galleries and client selections.").waitFor();

  await fillPassword(page, "not-the-password");
  await page.getByRole("button", { name: "Show password" }).click();
  assert.equal(await form(page).password.getAttribute("type"), "text");
  await page.getByRole("button", { name: "Hide password" }).click();
  assert.equal(await form(page).password.getAttribute("type"), "password");

  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  const alert = page.getByRole("alert");
  assert.equal((await alert.textContent()).trim(), "That e-mail address and password don't match a Plumeris account.");
  assert.equal(await form(page).password.inputValue(), "not-the-password", "what was typed stays");
  await form(page).password.press("x");
  assert.equal(await alert.count(), 0);
  await page.context().close();
});

test("password sign-in with one studio goes straight to the working screens; signing out returns here", async () => {
  const page = await openPage();
  await page.goto(app.address);
  await fillPassword(page);
  await form(page).password.press("Enter");
  await header(page).getByText("Demo Studio").waitFor();
  assert.equal(await page.getByRole("heading", { name: "Sign in to Plumeris" }).count(), 0);

  await page.getByRole("button", { name: "Sign out of Plumeris" }).click();
  await form(page).heading.waitFor();
  assert.equal(await header(page).count(), 0);
  assert.deepEqual((await app.call("get_account")).body, null, "the application forgot the sign-in");
  // Still signed out after a reload.
  await page.reload();
  await form(page).heading.waitFor();
  await page.context().close();
});

test("an account with several studios asks which one; typing again forgets the choice", async () => {
  // The service lists a second studio first; the photographer picks the demo studio.
  proxy.edit["GET /api/workspaces"] = (body) => ({
    workspaces: [{ id: "studio-harbour", name: "Harbour Light Studio", kind: "studio", role: "editor" }, ...body.workspaces],
  });
  const page = await openPage();
  await page.goto(app.address);
  await fillPassword(page);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();

  const studio = page.getByRole("button", { name: /^Studio/ });
  await studio.waitFor();
  assert.match(await studio.textContent(), /Harbour Light Studio/, "the first studio is chosen");
  await page.getByRole("button", { name: "Continue", exact: true }).waitFor();

  // A keystroke forgets the list: the next submit sends no studio, and the service asks again.
  await form(page).password.press("End");
  await form(page).password.pressSequentially("x");
  assert.equal(await studio.count(), 0);
  await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
  await form(page).password.press("Backspace");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await studio.waitFor();

  await studio.press("ArrowDown");
  const list = page.getByRole("listbox");
  await list.waitFor();
  assert.deepEqual(await list.getByRole("option").allTextContents(), ["Harbour Light Studio", "Demo Studio"]);
  await list.press("ArrowDown");
  await list.press("Enter");
  assert.match(await studio.textContent(), /Demo Studio/);
  const seenBefore = proxy.seen["POST /api/publish/tokens"] ?? 0;
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await header(page).getByText("Demo Studio").waitFor();
  assert.equal(proxy.seen["POST /api/publish/tokens"], seenBefore + 1, "one token, for the chosen studio");
  await page.context().close();
});

test("browser sign-in: the approval page opens, the code matches, and approval signs in", async () => {
  const page = await openPage({ permissions: ["clipboard-read", "clipboard-write"] });
  await page.clock.install();
  await page.goto(app.address);
  // The approval page opens as a new tab of this very browser.
  const opening = page.context().waitForEvent("page");
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByRole("heading", { name: "Continue in your browser" }).waitFor();
  await page.getByText("Connecting to Plumeris").waitFor();
  const chip = page.locator(".approval-code-chip");
  const code = (await chip.textContent()).trim();
  assert.match(code, /^[A-Z]{4}-\d{4}$/);
  const approval = `${proxy.address}/studio/lightroom/connect?code=${code}`;
  const tab = await opening;
  await tab.waitForURL(approval);
  await tab.getByRole("button", { name: "Approve" }).waitFor();
  assert.equal(await tab.evaluate(() => window.opener), null, "the approval page gets no handle on Tarnwick's");
  assert.deepEqual(await openedSince(), [approval]);

  const reopening = page.context().waitForEvent("page");
  await page.getByRole("button", { name: "Reopen browser" }).click();
  await (await reopening).waitForURL(approval);
  assert.deepEqual(await openedSince(), Array(2).fill(approval));
  assert.equal(await page.locator(".blocked-tab").count(), 0);
  assert.equal(xdgOpenRan(), false, "nothing was opened on the serving machine");

  await chip.click();
  await chip.getByLabel("Copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);

  await approveInBrowser(standin, code);
  await nextPoll(page);
  await page.getByRole("heading", { name: "You are connected" }).waitFor();
  await page.getByText("Tarnwick can now publish into Demo Studio.").waitFor();
  await page.getByText("Approved in your browser · studio Demo Studio").waitFor();
  const start = page.getByRole("button", { name: "Start ingesting" });
  assert.equal(await start.evaluate((b) => b === document.activeElement), true, "focused at once");
  await start.press("Enter");
  await header(page).getByText("Demo Studio").waitFor();
  await page.context().close();
});

test("browser sign-in: an expired session ends before any further poll", async () => {
  const page = await openPage();
  await page.clock.install();
  await page.goto(app.address);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByRole("heading", { name: "Continue in your browser" }).waitFor();
  const polls = () => proxy.seen["POST /api/lightroom/connect"] ?? 0;
  const before = polls();
  // The stand-in's codes live ten minutes; eleven pass before the first poll is due.
  await page.clock.fastForward("11:00");
  const alert = page.getByRole("alert");
  await alert.waitFor();
  assert.equal((await alert.textContent()).trim(), "The browser sign-in expired. Try again.");
  await form(page).heading.waitFor();
  assert.equal(polls(), before, "no poll was sent for an expired code");
  await page.context().close();
});

test("browser sign-in: after Cancel, a late approval counts for nothing", async () => {
  const page = await openPage();
  // The first poll is held on its way to the application until the test lets it go.
  let held;
  const pollHeld = new Promise((resolve) => (held = resolve));
  await page.route("**/ipc/poll_browser_sign_in", (route) => held(route));
  await page.clock.install();
  await page.goto(app.address);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const code = (await page.locator(".approval-code-chip").textContent()).trim();
  await nextPoll(page);
  const route = await pollHeld;
  await approveInBrowser(standin, code);
  await page.getByRole("button", { name: "Cancel" }).click();
  await form(page).heading.waitFor();

  const answered = page.waitForResponse("**/ipc/poll_browser_sign_in");
  await route.continue();
  const response = await answered;
  assert.equal((await response.json()).workspace.name, "Demo Studio", "the application did answer with the account");
  await settle(page);
  assert.equal(await page.getByRole("heading", { name: "You are connected" }).count(), 0);
  assert.equal(await header(page).count(), 0);
  await form(page).heading.waitFor();
  await page.context().close();
});

test("a browser sign-in refused by the service shows its sentence on the form", async () => {
  const page = await openPage();
  await page.clock.install();
  await page.goto(app.address);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const code = (await page.locator(".approval-code-chip").textContent()).trim();
  const res = await fetch(`${standin.address}/studio/lightroom/connect/cancel`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ code }).toString(),
  });
  assert.equal(res.status, 200);
  await nextPoll(page);
  const alert = page.getByRole("alert");
  await alert.waitFor();
  assert.equal((await alert.textContent()).trim(), "The sign-in was cancelled in the browser.");
  await form(page).heading.waitFor();
  await page.context().close();
});

test("browser sign-in: a blocked approval tab shows its address as a link that opens it", async () => {
  const page = await openPage();
  // Headless Chromium counts each step a test takes as a click, so its own blocker never blocks
  // here; window.open answers as it does in a browser that blocked the tab.
  await page.addInitScript(() => {
    window.open = () => null;
  });
  const tabs = [];
  page.context().on("page", (tab) => tabs.push(tab));
  await page.goto(app.address);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const code = (await page.locator(".approval-code-chip").textContent()).trim();
  const approval = `${proxy.address}/studio/lightroom/connect?code=${code}`;
  const notice = page.locator(".blocked-tab");
  await notice.waitFor();
  assert.equal(tabs.length, 0);
  const link = notice.getByRole("link", { name: approval });
  assert.equal(await link.getAttribute("href"), approval);
  assert.equal(await link.getAttribute("rel"), "noopener");

  const opening = page.context().waitForEvent("page");
  await link.click();
  const tab = await opening;
  await tab.waitForURL(approval);
  assert.equal(await tab.evaluate(() => window.opener), null);
  assert.equal(await notice.count(), 0, "the notice goes once its link is used");
  await page.getByRole("heading", { name: "Continue in your browser" }).waitFor();
  assert.equal(xdgOpenRan(), false);
  await page.context().close();
});
