// The judge from culled to sorted as the photographer meets it: `tarnwick --serve` of a release
// build, with the stand-ins tools/start runs (tools/demo_peers: the culling models, and the
// llama-server stand-in as the judge, which answers at once by each photo's brightness), a card
// of distinct small JPEGs copied and culled to one drive, and the job's progress read as the
// page reads it: `get_snapshot` and `cull_handoff` every POLL seconds (4, the page's pace, unless
// told). What is left between the last photo culled and the job sorted is the application's own
// work around each verdict; the stand-in's answers bring keepers of every kind forward, so after
// the first large round of the judge a tail of small rounds follows, each with a verdict or two.
//
// Per build it reports the photos, culled -> sorted (from the job's own "scored" stamp to the
// moment the first poll that read the job sorted answered: what the photographer waits for;
// beside it, to the end of the judge's last pass, which sorts the job), the verdicts, the judge's
// passes and cycles (from its "judge: N verdicts in C cycles" lines), the time per verdict (of
// the judge's part), and the page's reads while the judge worked: the hand-off status poll
// (cull_handoff) and the progress snapshot (get_snapshot), the median and the slowest of each.
//
//   cmake --build --preset release --target tarnwick plumeris-standin cloud-standin llama-server-standin
//   node bench/judge_app_bench.mjs [PHOTOS] [POLL]          (defaults 5000 and 4)
//
// TARNWICK_BIN names the build to run (default build/release/tarnwick); several, separated by
// ":", run one after the other on the same card (the before and after of a change, side by
// side); the stand-ins come from STANDIN_DIR (default build/release), whichever build is timed. Each app runs pinned to CORES (a taskset list, default 0,1) with its own folders;
// JUDGE_BENCH_TIMEOUT (seconds, default 1200) gives up on a job that is not sorted by then.
// JUDGE_APP_BENCH_STACKS names a folder that gets, for each read the page waits on for more
// than a second, the app's threads' stacks as gdb prints them at that moment (one file a held
// read): what held it.
// JUDGE_APP_BENCH_KEEP names a folder that gets the card ("card") and, of the last build run,
// the app's data folder ("data", its store with the culled job) once the app has stopped:
// bench/judge_pass_bench.cc takes them as JUDGE_BENCH_JOB and judges the same job, with the same
// signals and photos, without the app around it.
import { execFile, spawn } from "node:child_process";
import { cp, lstat, mkdir, mkdtemp, readFile, readdir, rm, utimes, writeFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, until } from "../tests/browser/harness.mjs";

const repo = path.resolve(import.meta.dirname, "..");
const photos = Number(process.argv[2] ?? 5000);
const pollSeconds = Number(process.argv[3] ?? 4);
const bins = (process.env.TARNWICK_BIN ?? path.join(repo, "build/release/tarnwick")).split(":").map((b) => path.resolve(b));
const cores = process.env.CORES ?? "0,1";
const timeoutSeconds = Number(process.env.JUDGE_BENCH_TIMEOUT ?? 1200);
const standins = path.resolve(process.env.STANDIN_DIR ?? path.join(repo, "build/release"));
const stacks = process.env.JUDGE_APP_BENCH_STACKS ? path.resolve(process.env.JUDGE_APP_BENCH_STACKS) : null;

const dir = await mkdtemp(path.join(process.env.JUDGE_BENCH_DIR ?? tmpdir(), "tarnwick-judge-app-bench-"));
let peers;
const apps = new Set();
const ended = (child) => child.exitCode !== null || child.signalCode !== null;
const stop = async (child) => {
  if (!child || ended(child)) return;
  const gone = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGTERM");
  await gone;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);

// A card of distinct small JPEGs, two seconds apart, encoded by Chromium (as the cull page bench
// makes its card): a hue and a lightness of their own with a square placed by the photo's
// number, so about half are bright enough for the stand-in's keep 9 and the rest get its keep 2.
async function paintCard(card) {
  const folder = path.join(card, "DCIM/100EOS");
  await mkdir(folder, { recursive: true });
  const browser = await launchChromium();
  try {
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
        const file = path.join(folder, `IMG_${String(start + k).padStart(5, "0")}.JPG`);
        await writeFile(file, Buffer.from(b64, "base64"));
        const when = new Date(Date.UTC(2026, 5, 20, 14) + (start + k) * 2000);
        await utimes(file, when, when);
      }
    }
  } finally {
    await browser.close();
  }
}

// One app of `bin` on its own folders, pinned to the bench's processors; its "judge: N verdicts
// in C cycles" lines are kept with the moment each arrived.
async function startApp(bin, env, home) {
  const child = spawn("taskset", ["-c", cores, bin, "--serve"], {
    env: { ...process.env, ...env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`, XDG_CONFIG_HOME: `${home}/config` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  apps.add(child);
  const judged = [];
  createInterface({ input: child.stderr }).on("line", (line) => {
    const pass = /^judge: (\d+) verdicts in (\d+) cycles?$/.exec(line);
    if (pass) judged.push({ at: Date.now(), verdicts: Number(pass[1]), cycles: Number(pass[2]) });
    else if (/^judge: /.test(line) && !/ failed: /.test(line)) console.error(`  (${line})`);
  });
  const m = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /^Tarnwick is serving (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/m.exec(out);
      if (found) resolve(found);
    });
    child.on("exit", (code) => reject(new Error(`${bin} --serve ended early (${code})`)));
  });
  const [, origin, token] = m;
  let held = 0;
  // The stacks of every thread of the app, taken while a read is held (taskset's child is the app).
  const dumpStacks = (command) => {
    const file = path.join(stacks, `held-${String(++held).padStart(3, "0")}-${command}.txt`);
    execFile("gdb", ["-p", String(child.pid), "-batch", "-ex", "thread apply all bt"], { maxBuffer: 64 << 20 }, (_, out) =>
      writeFile(file, `${new Date().toISOString()} ${command} held for more than a second\n${out ?? ""}`),
    );
  };
  const call = async (command, args) => {
    const t = performance.now();
    const watch = stacks ? setTimeout(() => dumpStacks(command), 1000) : null;
    try {
      const res = await fetch(`${origin}/ipc/${command}`, {
        method: "POST",
        headers: { "X-Tarnwick-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      const body = await res.json();
      if (res.status !== 200) throw new Error(`${command} answered ${res.status}: ${JSON.stringify(body)}`);
      return { body, ms: performance.now() - t };
    } finally {
      clearTimeout(watch);
    }
  };
  return { child, call, judged };
}

async function runOne(bin, env, card) {
  const home = path.join(dir, `home-${apps.size}`);
  const drive = path.join(dir, `SSD-${apps.size}`);
  await mkdir(drive, { recursive: true });
  const app = await startApp(bin, env, home);
  try {
    // The models download once, at the start: the figures are the judge's, not the download's.
    const models = path.join(home, "data/com.plumeris.ingest/models");
    const ready = async (id) => (await readFile(path.join(models, id, "NOTICE.txt")).catch(() => null)) !== null;
    await until(async () => (await ready("dinov2-small@8b1f705a")) && (await ready("gemma-4-e4b-it@a69f018d")));

    const started = await app.call("start_job", {
      request: { source: card, sourceLabel: "EOS_R5", destinations: [drive], previewLongEdge: 2048, previewQuality: 85, pairMode: "jpeg", cull: true, jobName: "Bench Wedding" },
    });
    const jobId = started.body;
    const t0 = Date.now();
    let culledAt = null;
    let sortedSeen = null;
    let last = null;
    const polls = [];
    const snapshots = [];
    for (;;) {
      const tick = Date.now();
      const snapshot = await app.call("get_snapshot", { jobId });
      const status = await app.call("cull_handoff", { jobId });
      last = status.body;
      const counts = last.counts;
      if (culledAt === null && counts && counts.pending === 0 && counts.scored + counts.failed >= photos && counts.scoredAt) {
        culledAt = Date.parse(counts.scoredAt);
      }
      if (culledAt !== null) {
        polls.push({ ms: status.ms, at: tick - culledAt, state: last.waitingFor ? `${last.state} for ${last.waitingFor}` : last.state });
        snapshots.push({ ms: snapshot.ms, at: tick - culledAt });
      }
      if (last.state === "sorted" && last.notSorted === 0 && !last.waitingFor) {
        sortedSeen = Date.now();
        break;
      }
      if (Date.now() - t0 > timeoutSeconds * 1000) break;
      await sleep(Math.max(0, tick + pollSeconds * 1000 - Date.now()));
    }
    // The page goes on asking while it shows the sorted job: a few more polls at its pace.
    const after = [];
    for (let i = 0; sortedSeen !== null && i < 4; i++) {
      await sleep(pollSeconds * 1000);
      await app.call("get_snapshot", { jobId });
      const status = await app.call("cull_handoff", { jobId });
      after.push({ ms: status.ms, state: status.body.state });
    }
    // The pass that sorts the job ends right after its sort, with the judge's line.
    const passes = app.judged.filter((p) => sortedSeen !== null && p.at <= sortedSeen);
    const lastPass = passes.at(-1)?.at ?? null;
    const cycles = passes.reduce((sum, p) => sum + p.cycles, 0);
    const verdicts = last?.counts?.judged ?? 0;
    return { bin, after, startedAt: t0, culledAt, sortedSeen, lastPass, verdicts, passes: passes.length, cycles, polls, snapshots, state: last?.state, waitingFor: last?.waitingFor };
  } finally {
    await stop(app.child);
    apps.delete(app.child);
    if (process.env.JUDGE_APP_BENCH_KEEP) {
      const keep = path.resolve(process.env.JUDGE_APP_BENCH_KEEP);
      await rm(path.join(keep, "data"), { recursive: true, force: true });
      await mkdir(keep, { recursive: true });
      // The files only: the app's socket stays behind.
      const files = async (from) => (await lstat(from)).isDirectory() || (await lstat(from)).isFile();
      await cp(path.join(home, "data/com.plumeris.ingest"), path.join(keep, "data"), { recursive: true, filter: files });
    }
    await rm(home, { recursive: true, force: true });
    await rm(drive, { recursive: true, force: true });
  }
}

try {
  const state = path.join(dir, "peers");
  peers = spawn(path.join(repo, "tools/demo_peers"), [standins, state], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, "peers-data") },
    stdio: ["ignore", "ignore", "inherit"],
  });
  await until(async () => (await readFile(path.join(state, "env"), "utf8").catch(() => "")).length > 0 || peers.exitCode !== null);
  if (peers.exitCode !== null) throw new Error("tools/demo_peers did not start");
  const env = Object.fromEntries(
    (await readFile(path.join(state, "env"), "utf8")).trim().split("\n").map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
  const card = path.join(dir, "EOS_R5");
  await paintCard(card);
  if ((await readdir(path.join(card, "DCIM/100EOS"))).length !== photos) throw new Error("the card is not whole");
  if (process.env.JUDGE_APP_BENCH_KEEP) {
    const keep = path.resolve(process.env.JUDGE_APP_BENCH_KEEP);
    await rm(path.join(keep, "card"), { recursive: true, force: true });
    await mkdir(keep, { recursive: true });
    await cp(card, path.join(keep, "card"), { recursive: true });
  }

  console.log(`${photos} photos, polled every ${pollSeconds} s, on processors ${cores}`);
  if (stacks) await mkdir(stacks, { recursive: true });
  console.log("build | culled -> sorted | (last judge pass) | verdicts | passes | cycles | ms per verdict | status poll ms (median, max) | snapshot ms (median, max)");
  const late = [];
  for (const bin of bins) {
    const r = await runOne(bin, env, card);
    const s = (ms) => (ms === null ? "-" : `${(ms / 1000).toFixed(1)} s`);
    const ms = r.polls.map((p) => p.ms);
    const snapshotMs = r.snapshots.map((p) => p.ms);
    const slowestSnapshot = [...r.snapshots].sort((a, b) => b.ms - a.ms)[0];
    // Where the time of the slowest polls went, and how long the copy and the cull took, beside
    // the table.
    const slowest = [...r.polls].sort((a, b) => b.ms - a.ms).slice(0, 3);
    late.push(
      `${r.bin}: copied and culled in ${r.culledAt === null ? "-" : s(r.culledAt - r.startedAt)}; slowest polls ` +
        slowest.map((p) => `${p.ms.toFixed(0)} ms at ${s(p.at)} (${p.state})`).join(", ") +
        (slowestSnapshot ? `; slowest snapshot ${slowestSnapshot.ms.toFixed(0)} ms at ${s(slowestSnapshot.at)}` : "") +
        `; the polls after it was sorted ${r.after.map((p) => `${p.ms.toFixed(0)} ms (${p.state})`).join(", ")}`,
    );
    if (r.culledAt === null || r.sortedSeen === null) {
      console.log(`${r.bin} | not sorted after ${timeoutSeconds} s (${r.state}, waiting for ${r.waitingFor || "nothing"}) | | ${r.verdicts} | | | | ${median(ms).toFixed(0)}, ${Math.max(...ms).toFixed(0)} | ${median(snapshotMs).toFixed(0)}, ${Math.max(...snapshotMs).toFixed(0)}`);
      continue;
    }
    // The judge's part ends with its last pass; the photographer's wait, with the first poll
    // that read the job sorted.
    const judged = Math.max(0, (r.lastPass ?? r.sortedSeen) - r.culledAt);
    console.log(
      `${r.bin} | ${s(r.sortedSeen - r.culledAt)} | ${r.lastPass === null ? "-" : s(judged)} | ${r.verdicts} | ${r.passes} | ${r.cycles} | ${r.verdicts ? (judged / r.verdicts).toFixed(2) : "-"} | ${median(ms).toFixed(0)}, ${Math.max(...ms).toFixed(0)} | ${median(snapshotMs).toFixed(0)}, ${Math.max(...snapshotMs).toFixed(0)}`,
    );
  }
  for (const line of late) console.log(line);
} finally {
  for (const child of apps) await stop(child);
  await stop(peers);
  await rm(dir, { recursive: true, force: true });
}
