// The cull view as the photographer meets it, on a release build, in Chromium, with the stand-ins
// tools/start runs (tools/demo_peers: the culling models and the judge):
// - first card: from the start of a culled job of 5,000 photos (start_job, as the page's Start
//   sends it) to the first card in the cull grid of the job's tab (a page loaded after the start,
//   which opens the tab);
// - open: once that job is culled, from the click on the job in the history to the cull grid
//   showing its cards;
// - decide: from the click on "Reject" or "Keep" (in turn) in the first stack card's decision
//   menu to the application's answer (the whole cull view, which the command sends back)
//   reaching the page and the next frame painted.
// - cull_view: the application's part, the cull_view command's answer over the loopback door;
// - set_cull_state: the application's part of a decision, the command that answers it over the
//   door, on the same photo, rejected and kept in turn;
// - in step: the same decision and then the hand-off's status (cull_handoff, as the page polls
//   it), which answers once the Selects and Others folders have followed the decision.
// Before the timings the culled job is sorted into Selects and Others on its drive (sort_cull),
// so every decision moves a photo there.
// Each is timed 9 times; the medians are the figures to read.
//
//   cmake --build --preset release --target tarnwick plumeris-standin cloud-standin llama-server-standin
//   node bench/cull_page_bench.mjs [PHOTOS]      (default 5000; TARNWICK_BIN names another build)
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, startApp, until } from "../tests/browser/harness.mjs";

const repo = path.resolve(import.meta.dirname, "..");
const photos = Number(process.argv[2] ?? 5000);
const exe = path.resolve(process.env.TARNWICK_BIN ?? path.join(repo, "build/release/tarnwick"));
process.env.TARNWICK_BIN = exe;
const REPEATS = 9;
const PASSWORD = "bench-peers-5";

const dir = await mkdtemp(path.join(tmpdir(), "tarnwick-cull-page-bench-"));
let peers, app, browser;
const cleanup = async () => {
  await browser?.close();
  await app?.stop();
  if (peers && peers.exitCode === null) {
    const ended = new Promise((resolve) => peers.on("exit", resolve));
    peers.kill("SIGTERM");
    await ended;
  }
  await rm(dir, { recursive: true, force: true });
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (what, xs) =>
  console.log(`${what.padEnd(14)} median ${median(xs).toFixed(0)} ms  (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}, ${xs.length} runs)`);

try {
  // The stand-ins, their state in the bench's folder.
  const state = path.join(dir, "peers");
  peers = spawn(path.join(repo, "tools/demo_peers"), [path.dirname(exe), state], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, "peers-data"), PLUMERIS_STANDIN_PASSWORD: PASSWORD },
    stdio: ["ignore", "ignore", "inherit"],
  });
  await until(async () => (await readFile(path.join(state, "env"), "utf8").catch(() => "")).length > 0 || peers.exitCode !== null);
  if (peers.exitCode !== null) throw new Error("tools/demo_peers did not start");
  const env = Object.fromEntries(
    (await readFile(path.join(state, "env"), "utf8")).trim().split("\n").map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
  app = await startApp(env);
  // The models download once, at the start: the figures are the cull's, not the download's.
  const models = path.join(app.home, "data/com.plumeris.ingest/models");
  const ready = async (id) => (await readFile(path.join(models, id, "NOTICE.txt")).catch(() => null)) !== null;
  await until(async () => (await ready("dinov2-small@8b1f705a")) && (await ready("gemma-4-e4b-it@a69f018d")));
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: PASSWORD, workspaceId: null });
  if (signed.status !== 200) throw new Error(JSON.stringify(signed.body));
  browser = await launchChromium();

  // A card of distinct small JPEGs, two seconds apart, encoded by Chromium.
  const card = path.join(dir, "EOS_R5");
  const folder = path.join(card, "DCIM/100EOS");
  await mkdir(folder, { recursive: true });
  const painter = await browser.newPage();
  for (let start = 0; start < photos; start += 250) {
    const batch = await painter.evaluate(
      async ([start, count]) => {
        const out = [];
        for (let i = start; i < start + count; i++) {
          const c = document.createElement("canvas");
          c.width = 200;
          c.height = 150;
          const g = c.getContext("2d");
          g.fillStyle = `hsl(${(i * 37) % 360}, 55%, ${30 + (i % 40)}%)`;
          g.fillRect(0, 0, 200, 150);
          g.fillStyle = `hsl(${(i * 91) % 360}, 60%, 50%)`;
          g.fillRect((i * 13) % 150, (i * 7) % 100, 50, 50);
          const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.8));
          let t = "";
          for (const b of new Uint8Array(await blob.arrayBuffer())) t += String.fromCharCode(b);
          out.push(btoa(t));
        }
        return out;
      },
      [start, Math.min(250, photos - start)],
    );
    for (const [k, b64] of batch.entries()) {
      const file = path.join(folder, `IMG_${String(start + k).padStart(4, "0")}.JPG`);
      await writeFile(file, Buffer.from(b64, "base64"));
      const when = new Date(Date.UTC(2026, 5, 20, 14) + (start + k) * 2000);
      await utimes(file, when, when);
    }
  }
  await painter.close();
  const drive = path.join(dir, "SSD");
  await mkdir(drive);

  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const jobName = "Bench Wedding";
  const t0 = performance.now();
  const started = await app.call("start_job", {
    request: { source: card, sourceLabel: "EOS_R5", destinations: [drive], previewLongEdge: 2048, previewQuality: 85, pairMode: "jpeg", cull: true, jobName },
  });
  if (started.status !== 200) throw new Error(JSON.stringify(started.body));
  const jobId = started.body;
  // A job started over the door opens no tab in a page already open: the page is loaded now,
  // and opens a tab for every running job.
  await page.goto(app.address);
  await page.locator(`[role=tab][data-job-id="${jobId}"]`).click();
  const cull = page.getByRole("region", { name: "Cull", exact: true });
  await cull.locator(".cull-card").first().waitFor({ timeout: 600_000 });
  const firstCard = performance.now() - t0;

  // The whole job culled: every photo scored and the job ended.
  await until(async () => {
    const snap = (await app.call("get_snapshot", { jobId })).body;
    if (snap.running || snap.status === "running") return false;
    const view = (await app.call("cull_view", { jobId })).body;
    return view.photos.length === photos && view.photos.every((p) => p.reasons !== undefined && p.score !== null);
  });
  const culled = performance.now() - t0;
  await page.close();
  // The sort waits while the judge still has photos to look at.
  await until(async () => {
    const sorted = await app.call("sort_cull", { jobId });
    if (sorted.status !== 200) throw new Error(`the job did not sort: ${JSON.stringify(sorted.body)}`);
    if (sorted.body.state === "sorted" && sorted.body.notSorted === 0) return true;
    await new Promise((r) => setTimeout(r, 500));
    return false;
  });

  console.log(`${photos} photos, ${exe}`);
  console.log(`${"first card".padEnd(14)} ${firstCard.toFixed(0)} ms after the start (the whole cull: ${(culled / 1000).toFixed(1)} s)`);

  // The application's part of it: the cull_view command over the loopback door, as the page asks.
  const answers = [];
  for (let run = 0; run < REPEATS; run++) {
    const t = performance.now();
    const res = await fetch(`${app.origin}/ipc/cull_view`, {
      method: "POST",
      headers: { "X-Tarnwick-Token": app.token, "Content-Type": "application/json" },
      body: JSON.stringify({ jobId }),
    });
    await res.arrayBuffer();
    answers.push(performance.now() - t);
  }
  line("cull_view", answers);

  const opens = [];
  for (let run = 0; run < REPEATS; run++) {
    const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await p.goto(app.address);
    await p.getByRole("button", { name: "Job history" }).click();
    const row = p.getByRole("button", { name: new RegExp(jobName) });
    await row.waitFor();
    const t = performance.now();
    await row.click();
    await p.getByRole("region", { name: "Cull", exact: true }).locator(".cull-card").first().waitFor();
    opens.push(performance.now() - t);
    await p.close();
  }
  line("open", opens);

  // The first stack's cover, rejected and kept in turn, so that every click changes the decision.
  const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await p.goto(app.address);
  await p.getByRole("button", { name: "Job history" }).click();
  await p.getByRole("button", { name: new RegExp(jobName) }).click();
  const c = p.getByRole("region", { name: "Cull", exact: true });
  const cover = c.getByRole("listbox", { name: "Stacks" }).getByRole("option").first();
  await cover.click();
  const decides = [];
  for (let run = 0; run < REPEATS; run++) {
    await cover.getByRole("button", { name: /Change decision/ }).click();
    const item = c.getByRole("menuitemradio", { name: run % 2 === 0 ? "Reject (X)" : "Keep (P)" });
    await item.waitFor();
    const answered = p.waitForResponse((r) => r.url().endsWith("/ipc/set_cull_state"));
    const t = performance.now();
    await item.click();
    await (await answered).finished();
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    decides.push(performance.now() - t);
    await c.getByRole("menu").waitFor({ state: "detached" });
  }
  line("decide", decides);

  const stored = [];
  const fileId = Number(await cover.getAttribute("data-photo"));
  for (let run = 0; run < REPEATS; run++) {
    const t = performance.now();
    const res = await fetch(`${app.origin}/ipc/set_cull_state`, {
      method: "POST",
      headers: { "X-Tarnwick-Token": app.token, "Content-Type": "application/json" },
      body: JSON.stringify({ jobId, fileId, state: run % 2 === 0 ? "reject" : "keeper" }),
    });
    await res.arrayBuffer();
    if (res.status !== 200) throw new Error(`set_cull_state answered ${res.status}`);
    stored.push(performance.now() - t);
  }
  line("set_cull_state", stored);

  const steps = [];
  for (let run = 0; run < REPEATS; run++) {
    const t = performance.now();
    const decided = await app.call("set_cull_state", { jobId, fileId, state: run % 2 === 0 ? "reject" : "keeper" });
    if (decided.status !== 200) throw new Error(`set_cull_state answered ${decided.status}`);
    const status = await app.call("cull_handoff", { jobId });
    steps.push(performance.now() - t);
    if (status.status !== 200 || status.body.state !== "sorted" || status.body.notSorted !== 0) {
      throw new Error(`the folders did not follow the decision: ${JSON.stringify(status.body)}`);
    }
  }
  line("in step", steps);
} finally {
  await cleanup();
}
