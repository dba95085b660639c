// The settings panel's Connections and Report and feedback sections over the scripted bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openRoot } from "./root-page.mjs";

const row = (provider, name, fields = {}) => ({
  provider,
  name,
  available: true,
  connected: false,
  account: null,
  connectedAt: null,
  ...fields,
});

// Noon UTC reads as the same day on every computer clock from UTC-11 to UTC+11.
const LIST = [
  row("dropbox", "Dropbox", { connected: true, account: "ana@studio.example", connectedAt: "2026-06-14T12:00:00+00:00" }),
  row("box", "Box", { connected: true }),
  row("googleDrive", "Google Drive"),
];

async function openSection(setup, section) {
  const page = await openRoot(setup);
  await page.getByRole("button", { name: "Settings and help" }).click();
  await page.getByRole("group", { name: "Settings section" }).getByRole("button", { name: section }).click();
  return page;
}

const rowOf = (page, name) => page.getByRole("listitem", { name, exact: true });

async function rowState(page, name) {
  const item = rowOf(page, name);
  return {
    line: await item.locator(".caption").textContent(),
    chip: await item.locator(".vorn-chip").count(),
    button: await item.getByRole("button").textContent(),
    enabled: await item.getByRole("button").isEnabled(),
  };
}

test("each provider row says where its connection stands and offers the one button that fits", async () => {
  const page = await openSection(
    { answers: { cloudConnections: LIST, cloudConnect: { held: "connect" }, cloudCancelConnect: null } },
    "Connections",
  );
  await rowOf(page, "Google Drive").waitFor();
  const cases = [
    ["Dropbox", { line: "ana@studio.example · since 14 Jun 2026", chip: 1, button: "Disconnect", enabled: true }],
    ["Box", { line: "Connected", chip: 1, button: "Disconnect", enabled: true }],
    ["Google Drive", { line: "Not connected", chip: 0, button: "Connect", enabled: true }],
  ];
  for (const [name, expected] of cases) assert.deepEqual(await rowState(page, name), expected, name);

  // While one connection runs, its row waits for the browser and no other connection can start.
  await rowOf(page, "Google Drive").getByRole("button", { name: "Connect" }).click();
  assert.deepEqual(await rowState(page, "Google Drive"), {
    line: "Waiting for Google Drive in your browser…",
    chip: 0,
    button: "Cancel",
    enabled: true,
  });
  await rowOf(page, "Google Drive").getByRole("button", { name: "Cancel" }).click();
  await page.waitForFunction(() => window.fake.calls.includes("cloudCancelConnect"));
  assert.deepEqual(await page.evaluate(() => window.fake.args.cloudConnect), [["googleDrive"]]);

  // The answered connection takes the row's place.
  await page.evaluate(() =>
    window.fake.release("connect", {
      provider: "googleDrive",
      name: "Google Drive",
      available: true,
      connected: true,
      account: "Ana Ruiz",
      connectedAt: null,
    }),
  );
  await rowOf(page, "Google Drive").getByText("Ana Ruiz").waitFor();
  assert.deepEqual(await rowState(page, "Google Drive"), { line: "Ana Ruiz", chip: 1, button: "Disconnect", enabled: true });
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.close();
});

test("a provider this build cannot reach is offered but not connectable", async () => {
  const page = await openSection(
    { answers: { cloudConnections: [row("dropbox", "Dropbox", { available: false }), row("box", "Box")], cloudConnect: { pending: true } } },
    "Connections",
  );
  await rowOf(page, "Dropbox").waitFor();
  assert.deepEqual(await rowState(page, "Dropbox"), {
    line: "Not available in this build of Tarnwick",
    chip: 0,
    button: "Connect",
    enabled: false,
  });
  await rowOf(page, "Box").getByRole("button", { name: "Connect" }).click();
  await rowOf(page, "Box").getByText("Waiting for Box in your browser…").waitFor();
  assert.equal(await rowOf(page, "Dropbox").getByRole("button").isEnabled(), false);
  await page.close();
});

test("the list shows a reading line first and a failed read as the error line", async () => {
  const page = await openSection({ answers: { cloudConnections: { held: "list" } } }, "Connections");
  await page.getByText("Reading connections…").waitFor();
  await page.evaluate(() => window.fake.release("list", []));
  await page.getByText("Reading connections…").waitFor({ state: "detached" });
  await page.close();

  const failed = await openSection({ answers: { cloudConnections: { reject: "The settings store is locked." } } }, "Connections");
  await failed.getByRole("alert").getByText("The settings store is locked.").waitFor();
  assert.equal(await failed.getByText("Reading connections…").count(), 0);
  await failed.close();
});

const countCalls = (page, name) => page.evaluate((n) => window.fake.calls.filter((c) => c === n).length, name);

// The New job screen behind the panel reads connections too, so the next answer is scripted only
// once the panel shows its list; answers the number of reads so far.
async function readsAfter(page, list) {
  await rowOf(page, "Dropbox").getByRole("button", { name: "Disconnect" }).waitFor();
  return page.evaluate((l) => {
    window.__fakeSetup.sequences = { cloudConnections: [l] };
    return window.fake.calls.filter((c) => c === "cloudConnections").length;
  }, list);
}

test("a failed disconnect shows its sentence and still reads the connections again", async () => {
  const after = [row("dropbox", "Dropbox"), LIST[1], LIST[2]];
  const page = await openSection(
    {
      answers: {
        cloudConnections: LIST,
        cloudDisconnect: { reject: "Dropbox didn't take the revocation: the service is unavailable." },
      },
    },
    "Connections",
  );
  const reads = await readsAfter(page, after);
  await rowOf(page, "Dropbox").getByRole("button", { name: "Disconnect" }).click();
  await page.getByRole("alert").getByText("Dropbox didn't take the revocation: the service is unavailable.").waitFor();
  await rowOf(page, "Dropbox").getByText("Not connected").waitFor();
  assert.equal(await countCalls(page, "cloudConnections"), reads + 1);
  assert.deepEqual(await page.evaluate(() => window.fake.args.cloudDisconnect), [["dropbox"]]);
  assert.equal(await page.getByText("is disconnected").count(), 0);
  await page.close();
});

test("a disconnect that succeeds says the access was revoked and reads the list again", async () => {
  const after = [row("dropbox", "Dropbox"), LIST[1], LIST[2]];
  const page = await openSection({ answers: { cloudConnections: LIST, cloudDisconnect: null } }, "Connections");
  await readsAfter(page, after);
  await rowOf(page, "Dropbox").getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Dropbox is disconnected and Tarnwick's access was revoked.").waitFor();
  await rowOf(page, "Dropbox").getByText("Not connected").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.close();
});

test("a cancelled sign-in is not shown as a failure; any other failure is", async () => {
  const list = [row("dropbox", "Dropbox"), row("box", "Box")];
  const page = await openSection(
    {
      answers: { cloudConnections: list },
      sequences: { cloudConnect: [{ reject: "Sign-in cancelled" }, { reject: "Box refused the sign-in: the app is not approved." }] },
    },
    "Connections",
  );
  await rowOf(page, "Dropbox").getByRole("button", { name: "Connect" }).click();
  await page.waitForFunction(() => window.fake.calls.includes("cloudConnect"));
  await rowOf(page, "Dropbox").getByRole("button", { name: "Connect" }).waitFor();
  assert.equal(await rowOf(page, "Dropbox").locator(".caption").textContent(), "Not connected");
  assert.equal(await page.getByRole("alert").count(), 0);

  await rowOf(page, "Box").getByRole("button", { name: "Connect" }).click();
  await page.getByRole("alert").getByText("Box refused the sign-in: the app is not approved.").waitFor();
  assert.equal(await rowOf(page, "Box").getByRole("button", { name: "Connect" }).isEnabled(), true);
  await page.close();
});

// ---- Report and feedback

const BUG = "What happened?\n\nWhat did you expect?\n\nSteps to reproduce:\n1. ";

function reportSetup(extra = {}) {
  return {
    answers: {
      supportAddress: "help@plumeris.example",
      reportDiagnostics: "",
      sendReport: null,
      ...extra,
    },
  };
}

const message = (page) => page.getByRole("textbox", { name: "Message" });
const subject = (page) => page.getByRole("textbox", { name: "Subject" });
const kindButton = (page, name) => page.getByRole("group", { name: "Report kind" }).getByRole("button", { name });

test("the kind switch swaps an untouched template and keeps an edited message", async () => {
  const page = await openSection(reportSetup(), "Feedback");
  await page.getByText("Goes to Plumeris support at help@plumeris.example.").waitFor();
  assert.equal(await message(page).inputValue(), BUG);
  assert.equal(await subject(page).getAttribute("placeholder"), "Describe the problem in a few words");

  await kindButton(page, "Send feedback").click();
  assert.equal(await message(page).inputValue(), "");
  assert.equal(await subject(page).getAttribute("placeholder"), "What is it about?");
  await page.getByText("Write a message to see the draft.").waitFor();
  await kindButton(page, "Report a bug").click();
  assert.equal(await message(page).inputValue(), BUG);

  // Edited, the bug text is the photographer's own and survives both ways.
  await message(page).fill(`${BUG}Open the card`);
  await kindButton(page, "Send feedback").click();
  assert.equal(await message(page).inputValue(), `${BUG}Open the card`);
  await kindButton(page, "Report a bug").click();
  assert.equal(await message(page).inputValue(), `${BUG}Open the card`);
  await page.close();
});

test("the draft adds the diagnostics after a --- line, asked again with each switch", async () => {
  const withDiagnostics = await openSection(
    {
      answers: { supportAddress: "help@plumeris.example" },
      sequences: {
        reportDiagnostics: ["", "App: Tarnwick 0.2.7 (build 1)\nSystem: Linux · x86_64", { reject: "The job store is locked." }],
      },
    },
    "Feedback",
  );
  const draft = withDiagnostics.getByLabel("Draft");
  await message(withDiagnostics).fill("  The copy stopped at 40%.  \n");
  assert.equal(await draft.textContent(), "The copy stopped at 40%.");

  await withDiagnostics.getByRole("switch", { name: /Include app version and system/ }).check();
  await draft.getByText("System: Linux").waitFor();
  assert.equal(await draft.textContent(), "The copy stopped at 40%.\n\n---\nApp: Tarnwick 0.2.7 (build 1)\nSystem: Linux · x86_64");

  await withDiagnostics.getByRole("switch", { name: /Include recent problems/ }).check();
  await draft.getByText("Diagnostics unavailable").waitFor();
  assert.equal(await draft.textContent(), "The copy stopped at 40%.\n\n---\n(Diagnostics unavailable: The job store is locked.)");
  assert.deepEqual(await withDiagnostics.evaluate(() => window.fake.args.reportDiagnostics), [
    [false, false],
    [true, false],
    [true, true],
  ]);
  await withDiagnostics.close();
});

test("a slow diagnostics answer never overwrites the newer one", async () => {
  const page = await openSection(
    {
      answers: { supportAddress: "help@plumeris.example" },
      sequences: { reportDiagnostics: ["", { held: "old" }, ""] },
    },
    "Feedback",
  );
  await message(page).fill("Hello");
  const system = page.getByRole("switch", { name: /Include app version and system/ });
  await system.check();
  await system.uncheck();
  await page.waitForFunction(() => window.fake.args.reportDiagnostics?.length === 3);
  await page.evaluate(() => window.fake.release("old", "App: Tarnwick 0.2.7"));
  // The release is heard before the next frame; the draft must still be the message alone.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.getByLabel("Draft").textContent(), "Hello");
  await page.close();
});

test("both buttons wait for a subject and a message that are not blank", async () => {
  const page = await openSection(reportSetup(), "Feedback");
  const open = page.getByRole("button", { name: "Open in email app" });
  const copy = page.getByRole("button", { name: "Copy draft" });
  const cases = [
    ["", BUG, false],
    ["   ", BUG, false],
    ["Crash", " \n\n ", false],
    ["Crash", "\u2003", false],
    ["Crash", BUG, true],
  ];
  for (const [s, m, enabled] of cases) {
    await subject(page).fill(s);
    await message(page).fill(m);
    assert.equal(await open.isEnabled(), enabled, JSON.stringify([s, m]));
    assert.equal(await copy.isEnabled(), enabled, JSON.stringify([s, m]));
  }
  await page.close();
});

async function stubClipboard(page, fails) {
  await page.evaluate((fails) => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async (text) => {
          if (fails) throw new Error(fails);
          window.__copied = text;
        },
      },
    });
  }, fails ?? null);
}

test("Copy draft puts the address, the subject line and the draft on the clipboard", async () => {
  const page = await openSection(reportSetup({ reportDiagnostics: "App: Tarnwick 0.2.7" }), "Feedback");
  await stubClipboard(page);
  await kindButton(page, "Send feedback").click();
  await subject(page).fill("  Faster previews ");
  await message(page).fill("Please make them faster.");
  await page.getByRole("switch", { name: /Include app version and system/ }).check();
  await page.getByLabel("Draft").getByText("App: Tarnwick").waitFor();
  await page.getByRole("button", { name: "Copy draft" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(
    await page.evaluate(() => window.__copied),
    "To: help@plumeris.example\nSubject: Tarnwick Feedback: Faster previews\n\nPlease make them faster.\n\n---\nApp: Tarnwick 0.2.7",
  );
  // A changed draft is not the one copied.
  await message(page).fill("Please make them much faster.");
  await page.getByRole("button", { name: "Copy draft" }).waitFor();
  await page.close();

  const failing = await openSection(reportSetup(), "Feedback");
  await stubClipboard(failing, "Write permission denied.");
  await subject(failing).fill("Crash");
  await failing.getByRole("button", { name: "Copy draft" }).click();
  await failing.getByRole("alert").getByText("Couldn’t copy: Write permission denied.").waitFor();
  await failing.close();
});

test("a build without a support address says so and copies no To line", async () => {
  const page = await openSection(reportSetup({ supportAddress: null, sendReport: { reject: "Couldn't open your email app: xdg-open is missing." } }), "Feedback");
  await stubClipboard(page);
  await page.getByText("This build of Tarnwick names no support address.", { exact: false }).waitFor();
  assert.equal(await page.getByText("Goes to Plumeris support").count(), 0);
  await subject(page).fill("Crash");
  await page.getByRole("button", { name: "Copy draft" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => window.__copied), `Subject: Tarnwick Bug report: Crash\n\n${BUG.trim()}`);
  await page.getByRole("button", { name: "Open in email app" }).click();
  assert.equal(
    await page.getByRole("alert").textContent(),
    "Couldn't open your email app: xdg-open is missing. You can copy the draft and email it yourself.",
  );
  await page.close();
});

test("Open in email app sends the kind, trimmed subject and draft, and says how it went", async () => {
  const page = await openSection(
    {
      answers: { supportAddress: "help@plumeris.example", reportDiagnostics: "System: Linux · x86_64" },
      sequences: { sendReport: [{ held: "send" }, { reject: "Couldn't open your email app: no handler for mailto." }] },
    },
    "Feedback",
  );
  await page.getByRole("switch", { name: /Include app version and system/ }).check();
  await subject(page).fill(" Crash on eject ");
  await message(page).fill("It froze.");
  await page.getByLabel("Draft").getByText("System: Linux").waitFor();
  const open = page.getByRole("button", { name: "Open in email app" });
  await open.click();
  await page.locator('button[aria-busy="true"]', { hasText: "Open in email app" }).waitFor();
  await page.evaluate(() => window.fake.release("send", null));
  await page.getByText("Your email app opened with the draft. Send it from there to finish.").waitFor();
  assert.deepEqual(await page.evaluate(() => window.fake.args.sendReport), [
    ["bug", "Crash on eject", "It froze.\n\n---\nSystem: Linux · x86_64"],
  ]);

  // Switching the kind resets what the last send said.
  await kindButton(page, "Send feedback").click();
  assert.equal(await page.getByText("Your email app opened").count(), 0);
  await open.click();
  assert.equal(
    await page.getByRole("alert").textContent(),
    "Couldn't open your email app: no handler for mailto. You can copy the draft and email it to help@plumeris.example yourself.",
  );
  assert.equal((await page.evaluate(() => window.fake.args.sendReport))[1][0], "feedback");
  await page.close();
});
