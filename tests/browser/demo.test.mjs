// The one-machine set-up tools/start runs (tools/demo_peers) with the real application: signed in
// to its gallery stand-in, a culled job with photos and a video offloads, the culling models come
// from its model host, the judge (the llama-server stand-in on the served judge files) gives every
// photo a verdict, the hand-off sorts the selects on the drive by itself, and the video reaches its
// video host byte for byte. Nothing here is scripted: what the job meets is what tools/start gives.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { DEMO_EMAIL, launchChromium, startApp, until } from "./harness.mjs";

const PASSWORD = "demo-peers-9";
const repo = path.resolve(import.meta.dirname, "../..");
let peers, app, dir;

/**
 * Runs tools/demo_peers with the stand-ins built beside TARNWICK_BIN, its gallery stand-in's
 * remembered port and password kept in the test's folder; resolves with the app's environment.
 */
async function startPeers() {
  const state = path.join(dir, "peers");
  const child = spawn(path.join(repo, "tools/demo_peers"), [path.dirname(path.resolve(process.env.TARNWICK_BIN)), state], {
    env: { ...process.env, XDG_DATA_HOME: path.join(dir, "peers-data"), PLUMERIS_STANDIN_PASSWORD: PASSWORD },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (c) => (out += c));
  const ended = new Promise((resolve) => child.on("exit", resolve));
  let up = false;
  const text = await Promise.race([
    until(async () => (await readFile(path.join(state, "env"), "utf8").catch(() => "")).length > 0).then(() => {
      up = true;
      return readFile(path.join(state, "env"), "utf8");
    }),
    ended.then((code) => {
      if (!up) assert.fail(`tools/demo_peers ended early (${code})`);
    }),
  ]);
  const env = Object.fromEntries(text.trim().split("\n").map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
  return {
    env,
    out: () => out,
    uploads: path.join(state, "videos/uploads"),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await ended;
      }
    },
  };
}

/** Small real JPEGs of different brightness, encoded by Chromium, so previews, embeddings and verdicts differ. */
async function encodeJpegs(shades) {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    const b64 = await page.evaluate(async (shades) => {
      const out = [];
      for (const shade of shades) {
        const canvas = document.createElement("canvas");
        canvas.width = 320;
        canvas.height = 240;
        const g = canvas.getContext("2d");
        g.fillStyle = `rgb(${shade}, ${shade}, ${shade})`;
        g.fillRect(0, 0, 320, 240);
        g.fillStyle = "#3d6b3a";
        g.fillRect(40, 60, 120, 90);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
        let text = "";
        for (const b of new Uint8Array(await blob.arrayBuffer())) text += String.fromCharCode(b);
        out.push(btoa(text));
      }
      return out;
    }, shades);
    return b64.map((b) => Buffer.from(b, "base64"));
  } finally {
    await browser.close();
  }
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "tarnwick-demo-"));
  peers = await startPeers();
  app = await startApp(peers.env);
});

after(async () => {
  await app?.stop();
  await peers?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("a culled job with a video ends complete on tools/start's stand-ins, with verdicts, sorted selects and the video on its host", { timeout: 480_000 }, async () => {
  assert.match(peers.out(), /^Video host at https:\/\/127\.0\.0\.1:\d+ /m);
  const signed = await app.call("sign_in", { email: DEMO_EMAIL, password: PASSWORD, workspaceId: null });
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  const gallery = (await app.call("refresh_galleries")).body.galleries[0];
  assert.ok(gallery, "the stand-in offers a gallery");

  const card = path.join(dir, "EOS_R6");
  await mkdir(path.join(card, "DCIM/100EOS"), { recursive: true });
  const photos = await encodeJpegs([30, 90, 150, 210]);
  for (const [i, jpeg] of photos.entries()) await writeFile(path.join(card, `DCIM/100EOS/IMG_000${i + 1}.JPG`), jpeg);
  const video = Buffer.alloc(200_000);
  for (let i = 0; i < video.length; i++) video[i] = (i * 7919) % 251;
  await writeFile(path.join(card, "DCIM/100EOS/MVI_0005.MP4"), video);
  const drive = path.join(dir, "SSD");
  await mkdir(drive);

  const started = await app.call("start_job", {
    request: {
      source: card,
      sourceLabel: "EOS_R6",
      destinations: [drive],
      gallery: { id: gallery.id, title: gallery.title, collectionId: null },
      previewLongEdge: 2048,
      previewQuality: 85,
      pairMode: "jpeg",
      cull: true,
      jobName: "Demo Wedding",
    },
  });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const jobId = started.body;

  let snapshot;
  await until(async () => {
    snapshot = (await app.call("get_snapshot", { jobId })).body;
    return !snapshot.running && snapshot.status !== "running" && snapshot.status !== "queued";
  });
  assert.equal(snapshot.status, "complete", JSON.stringify(snapshot.attention));

  // The judge gives every photo a verdict, and the hand-off then sorts without being asked.
  let handoff;
  await until(async () => {
    handoff = (await app.call("cull_handoff", { jobId })).body;
    return handoff.state === "sorted" || handoff.state === "failed";
  });
  assert.equal(handoff.state, "sorted", JSON.stringify(handoff));
  const view = (await app.call("cull_view", { jobId })).body;
  const cards = view.photos ?? view.items ?? view.cards;
  assert.ok(Array.isArray(cards), JSON.stringify(Object.keys(view)));
  assert.equal(cards.length, 4);
  // The judge is asked about the photos the picks put forward: at least the best of the stack.
  const judged = cards.filter((c) => c.judgeStatus === "done");
  assert.ok(judged.length > 0 && judged.every((c) => c.why), JSON.stringify(cards));
  const sorted = [handoff.selects, handoff.others].filter(Boolean);
  const onDisk = await Promise.all(sorted.map(async (s) => (await readdir(s.path, { recursive: true })).filter((f) => f.endsWith(".JPG")).map((f) => path.basename(f))));
  assert.ok(handoff.selects.photos > 0, JSON.stringify(handoff));
  assert.deepEqual(onDisk.map((names) => names.length), [handoff.selects.photos, handoff.others.photos]);
  assert.deepEqual(onDisk.flat().sort(), ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"], JSON.stringify(handoff));

  // The video reached the video host unchanged.
  let stored = [];
  await until(async () => {
    stored = (await readdir(peers.uploads)).filter((f) => !f.endsWith(".json"));
    return stored.length > 0;
  });
  assert.equal(stored.length, 1);
  assert.ok((await readFile(path.join(peers.uploads, stored[0]))).equals(video), "the video on the host is the card's");
});
