// The New job screen's rules without rendering: what blocks the start, the exact request each
// shape of job sends, the template's yield and errors, and the RAW-originals choice.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPageModule } from "./load.mjs";

const n = await loadPageModule("newJob.ts");

const scan = (over = {}) => ({
  path: "/media/photo/EOS_R5",
  files: 4,
  bytes: 1000,
  photos: 3,
  unsupported: 0,
  raw: 1,
  jpeg: 2,
  images: 0,
  other: 0,
  unreadable: 0,
  pairs: 1,
  rawOnly: 0,
  video: 1,
  videoPublishable: 1,
  sourceFiles: 4,
  sourceBytes: 1000,
  undated: 0,
  facesUnknown: 0,
  ...over,
});
const drive = (free, label = null) => ({ free, total: 10_000, label, kind: "removable" });
const local = (path, over = {}) => ({ path, role: "full", drive: drive(5000), speed: 100, ...over });

// A card scanned and copied to one drive, published to a gallery: ready to start.
const ready = (over = {}) => ({
  mode: "both",
  source: { path: "/media/photo/EOS_R5", label: "EOS_R5" },
  scan: scan(),
  scanning: false,
  scanProgress: null,
  sourceKinds: { path: "/media/photo/EOS_R5", raw: 1, jpeg: 2 },
  filters: n.DEFAULT_FILTERS,
  peopleDetection: false,
  locals: [local("/media/photo/SSD_1/Shoots")],
  clouds: [],
  cull: false,
  selectFirst: false,
  split: false,
  rawFolder: "RAW",
  jpegFolder: "JPEG",
  approve: false,
  originals: "off",
  template: n.INITIAL_TEMPLATE,
  jobNumber: "",
  jobName: "",
  cardSubfolder: "",
  defaultName: "2026-10-28 EOS_R5",
  gallery: { id: "g1", title: "Smith Wedding" },
  collection: "",
  previewLongEdge: 2048,
  previewQuality: 82,
  ...over,
});

test("the footer names the first reason that blocks the start", () => {
  const customOnlyText = { ...n.INITIAL_TEMPLATE, preset: "custom", custom: [{ kind: "text", value: "_" }] };
  const cases = [
    ["no source", { source: null, scan: null }, "Choose a source"],
    ["no scan yet", { scan: null }, "Scanning source…"],
    ["scan in flight", { scanning: true }, "Applying your choices…"],
    ["scan in flight at faces", { scanning: true, scanProgress: { stage: "people", done: 3, total: 9 } }, "Looking for faces… 3 / 9"],
    ["nothing matches", { scan: scan({ files: 0 }) }, "Nothing on the source matches these choices"],
    ["select first without a drive", { selectFirst: true, cull: true, locals: [] }, "Add a drive for your selects"],
    ["select first ignores cloud folders", { selectFirst: true, cull: true, locals: [], clouds: [{ provider: "box", folderId: "7", label: "" }] }, "Add a drive for your selects"],
    ["no destination", { locals: [] }, "Add at least one backup destination"],
    ["a destination on the card", { locals: [local("/media/photo/SSD_1"), local("/media/photo/EOS_R5/Backup")] }, "Choose a backup destination that isn't on the source card"],
    ["the card itself", { selectFirst: true, cull: true, locals: [local("/media/photo/EOS_R5/")] }, "Choose a backup destination that isn't on the source card"],
    ["template error", { template: customOnlyText }, "Fix the file name template"],
    [
      "short of space",
      { locals: [local("/media/photo/SSD_1"), local("/srv/backup", { drive: drive(999, "NAS") }), local("/media/photo/T7", { drive: drive(10) })] },
      "Not enough free space on NAS, T7",
    ],
    ["unknown drive is never short", { locals: [local("/media/photo/SSD_1", { drive: null })] }, null],
    ["short space does not count in select first", { selectFirst: true, cull: true, locals: [local("/a", { drive: drive(1) })] }, null],
    ["no gallery", { gallery: null }, "Choose a Plumeris gallery"],
    ["copy only needs no gallery", { mode: "copy", gallery: null }, null],
    ["upload only needs no destination", { mode: "upload", locals: [], template: customOnlyText }, null],
    ["ready", {}, null],
  ];
  for (const [what, over, expected] of cases) {
    assert.equal(n.blockingReason(ready(over)), expected, what);
  }
});

test("each shape of job sends exactly its StartJob request", () => {
  const dropbox = { provider: "dropbox", folderId: "id:9", label: "Weddings" };
  const base = {
    queue: false,
    source: "/media/photo/EOS_R5",
    sourceLabel: "EOS_R5",
    previewLongEdge: 2048,
    previewQuality: 82,
    pairMode: "jpeg",
  };
  const allFilters = { fileTypes: "all", events: null, range: null, cameras: null, people: "all" };
  const cases = [
    [
      "copy only, two drives and a card subfolder",
      {
        mode: "copy",
        locals: [local("/media/photo/SSD_1"), local("/media/photo/SSD_2")],
        jobNumber: "2411",
        jobName: "  Smith Wedding ",
        cardSubfolder: " Ceremony ",
        filters: { ...n.DEFAULT_FILTERS, fileTypes: "raw", people: "with" },
        approve: true,
        originals: "full",
      },
      {
        ...base,
        destinations: ["/media/photo/SSD_1", "/media/photo/SSD_2"],
        destinationRoles: ["full", "full"],
        gallery: null,
        splitFolders: null,
        review: false,
        cull: false,
        originals: "off",
        filters: { ...allFilters, fileTypes: "raw" },
        jobNumber: "2411",
        jobName: "Smith Wedding",
        cardSubfolders: { number: null, name: "Ceremony" },
        rename: null,
        selectFirst: false,
      },
    ],
    [
      "upload only: every file type, no copies, no card folder",
      {
        mode: "upload",
        collection: "c7",
        approve: true,
        cardSubfolder: "Ceremony",
        filters: { ...n.DEFAULT_FILTERS, fileTypes: "jpeg" },
        split: true,
        template: { ...n.INITIAL_TEMPLATE, preset: "nameSequence" },
      },
      {
        ...base,
        destinations: [],
        destinationRoles: [],
        gallery: { id: "g1", title: "Smith Wedding", collectionId: "c7" },
        splitFolders: null,
        review: true,
        cull: false,
        originals: "off",
        filters: allFilters,
        jobNumber: "",
        jobName: "",
        cardSubfolders: null,
        rename: null,
        selectFirst: false,
      },
    ],
    [
      "select first: local drives only, all selects",
      {
        selectFirst: true,
        cull: true,
        originals: "selects",
        locals: [local("/media/photo/SSD_1"), local("/media/photo/SSD_2")],
        clouds: [dropbox],
        peopleDetection: true,
        filters: { ...n.DEFAULT_FILTERS, people: "without" },
      },
      {
        ...base,
        destinations: ["/media/photo/SSD_1", "/media/photo/SSD_2"],
        destinationRoles: ["selects", "selects"],
        gallery: { id: "g1", title: "Smith Wedding", collectionId: null },
        splitFolders: null,
        review: false,
        cull: true,
        originals: "selects",
        filters: { ...allFilters, people: "without" },
        jobNumber: "",
        jobName: "",
        cardSubfolders: null,
        rename: null,
        selectFirst: true,
      },
    ],
    [
      "split by place with a renaming template",
      {
        mode: "copy",
        split: true,
        rawFolder: "Negatives",
        jpegFolder: "Prints",
        jobName: "Garden",
        template: { ...n.INITIAL_TEMPLATE, preset: "nameSequence", start: 7.9 },
      },
      {
        ...base,
        destinations: ["/media/photo/SSD_1/Shoots"],
        destinationRoles: ["full"],
        gallery: null,
        splitFolders: { raw: "Negatives", jpeg: "Prints" },
        review: false,
        cull: false,
        originals: "off",
        filters: allFilters,
        jobNumber: "",
        jobName: "Garden",
        cardSubfolders: null,
        rename: {
          parts: [{ kind: "name" }, { kind: "text", value: "_" }, { kind: "sequence", digits: 4 }],
          name: "Garden",
          start: 7,
        },
        selectFirst: false,
      },
    ],
    [
      "cloud destinations follow the local ones as full copies",
      {
        cull: true,
        locals: [local("/media/photo/SSD_1"), local("/media/photo/SSD_2", { role: "selects" })],
        clouds: [dropbox, { provider: "googleDrive", folderId: "1AbC", label: "" }],
        originals: "split",
      },
      {
        ...base,
        destinations: [
          "/media/photo/SSD_1",
          "/media/photo/SSD_2",
          "cloud:dropbox?folder=id%3A9&label=Weddings",
          "cloud:gdrive?folder=1AbC&label=",
        ],
        destinationRoles: ["full", "selects", "full", "full"],
        gallery: { id: "g1", title: "Smith Wedding", collectionId: null },
        splitFolders: null,
        review: false,
        cull: true,
        originals: "split",
        filters: allFilters,
        jobNumber: "",
        jobName: "",
        cardSubfolders: null,
        rename: null,
        selectFirst: false,
      },
    ],
  ];
  for (const [what, over, expected] of cases) {
    const body = n.startJobRequest(ready(over), false);
    assert.deepEqual(body, expected, what);
  }
  assert.equal(n.startJobRequest(ready(), true).queue, true);
});

test("split folders are sent only where the switch is offered", () => {
  const cases = [
    ["kinds unknown", { sourceKinds: null }, true],
    ["both kinds", {}, true],
    ["JPEG only card", { sourceKinds: { path: "/x", raw: 0, jpeg: 5 } }, false],
    ["RAW filter", { filters: { ...n.DEFAULT_FILTERS, fileTypes: "raw" } }, false],
    ["no destination", { locals: [] }, false],
    ["cloud folder only", { locals: [], clouds: [{ provider: "box", folderId: "1", label: "" }] }, true],
  ];
  for (const [what, over, offered] of cases) {
    const body = n.startJobRequest(ready({ split: true, ...over }), false);
    assert.deepEqual(body.splitFolders, offered ? { raw: "RAW", jpeg: "JPEG" } : null, what);
  }
});

test("the folder preview asks about full-role drives and the card subfolder by name", () => {
  const s = ready({
    locals: [local("/a"), local("/b", { role: "selects" })],
    jobNumber: "2411",
    jobName: " Garden ",
    cardSubfolder: "  ",
  });
  assert.deepEqual(n.folderQuery(s), { destinations: ["/a"], jobNumber: "2411", jobName: "Garden", cardSubfolders: null });
  assert.deepEqual(n.folderQuery({ ...s, cardSubfolder: "Vows" }).cardSubfolders, { number: null, name: "Vows" });
  assert.deepEqual(n.folderQuery({ ...s, mode: "upload", cardSubfolder: "Vows" }), {
    destinations: [],
    jobNumber: "2411",
    jobName: "Garden",
    cardSubfolders: null,
  });
});

test("the template's errors, name and preview", () => {
  const t = (over) => ({ ...n.INITIAL_TEMPLATE, ...over });
  const day = new Date(2026, 9, 28);
  const cases = [
    // [what, template, job name in use, error, preview]
    ["keep", t({}), "Smith", null, "IMG_1234.CR3"],
    ["preset with a blank text", t({ preset: "nameSequence", text: "  " }), "Smith", "Enter the text used in the file names.", null],
    ["preset follows the job name", t({ preset: "nameSequence", start: 42 }), "Smith", null, "Smith_0042.CR3"],
    ["preset keeps typed text", t({ preset: "nameNumber", text: "Garden" }), "Smith", null, "Garden_1234.CR3"],
    ["date and original", t({ preset: "dateOriginal" }), "", null, "2026-10-28_IMG_1234.CR3"],
    ["no parts", t({ preset: "custom", custom: [] }), "Smith", "Add at least one name part.", null],
    ["separators only", t({ preset: "custom", custom: [{ kind: "text", value: "_" }] }), "Smith", "Add a name part, not only separators.", null],
    ["job name tag without a name", t({ preset: "custom", custom: [{ kind: "name" }, { kind: "original" }] }), " .. ", "Enter a job name at the top, or remove the Job name tag.", null],
    ["custom default", t({ preset: "custom" }), "Smith: Day 1", null, "Smith- Day 1-20261028_0001.CR3"],
  ];
  for (const [what, template, name, error, preview] of cases) {
    assert.equal(n.templateError(template, name), error, what);
    if (preview !== null) assert.equal(n.previewName(template, name, day), preview, what);
  }
  assert.equal(n.cleanName(' ..a<b>c:"d/e\\f|g?h*\u0001.. '), "a-b-c--d-e-f-g-h--");
});

test("the RAW-originals choice follows the other switches", () => {
  const on = { upload: true, supported: true, cull: true, selectFirst: false };
  const cases = [
    ["upload off", "full", { ...on, upload: false }, "off"],
    ["not supported", "selects", { ...on, supported: false }, "off"],
    ["cull off turns split into full", "split", { ...on, cull: false }, "full"],
    ["cull off turns selects into full", "selects", { ...on, cull: false }, "full"],
    ["select first turns full into selects", "full", { ...on, selectFirst: true }, "selects"],
    ["select first turns split into selects", "split", { ...on, selectFirst: true }, "selects"],
    ["kept", "split", on, "split"],
  ];
  for (const [what, choice, switches, expected] of cases) {
    assert.equal(n.coerceOriginals(choice, switches), expected, what);
  }
  const account = (capabilities, raw) => ({ profile: { capabilities }, plan: { name: "Pro", raw } });
  assert.equal(n.originalsSupport(account([], true)).reason, "This Plumeris doesn’t accept RAW originals yet.");
  assert.equal(n.originalsSupport(account(["originals_archive"], false)).reason, "RAW originals need a Plumeris plan with RAW.");
  assert.equal(n.originalsSupport(account(["originals_archive"], true)).supported, true);
});

test("the default job name takes the first event's capture day and the source without its drive letter", () => {
  const today = new Date(2026, 11, 17);
  const cases = [
    [Date.UTC(2026, 9, 28, 23, 30) / 1000, "Untitled (E:\\)", "2026-10-28 Untitled"],
    [null, "EOS_R5", "2026-12-17 EOS_R5"],
    [null, "(F:)", "2026-12-17 Job"],
  ];
  for (const [start, label, expected] of cases) assert.equal(n.defaultJobName(start, label, today), expected);
});

test("a new list of cards keeps, drops or takes the source", () => {
  const a = { path: "/media/photo/A", label: "A" };
  const b = { path: "/media/photo/B", label: "B" };
  const folder = { path: "/home/photo/Shoot", label: "Shoot" };
  const cases = [
    ["first card at start is taken", null, [], [a], a],
    ["a second card does not replace the first", a, [a], [a, b], a],
    ["the chosen card removed, nothing new", a, [a, b], [b], null],
    ["the chosen card removed, the next inserted is taken", a, [a], [b], b],
    ["a folder is never replaced", folder, [a], [a, b], folder],
  ];
  for (const [what, source, previous, cards, expected] of cases) {
    assert.deepEqual(n.nextSource(source, previous, cards), expected, what);
  }
});

test("a destination on the source is told apart by whole folders", () => {
  const source = "/media/photo/EOS_R5";
  const cases = [
    ["/media/photo/EOS_R5", true],
    ["/media/photo/EOS_R5/", true],
    ["/media/photo/EOS_R5/DCIM/Backup", true],
    ["/media/photo/EOS_R5_2", false],
    ["/media/photo", false],
    ["/media/photo/SSD_1/EOS_R5", false],
  ];
  for (const [dest, expected] of cases) {
    const problem = n.destinationProblem(dest, source);
    assert.equal(problem, expected ? `${dest} is on the source card. Originals are never written back to the card.` : null, dest);
  }
  assert.equal(n.destinationProblem("/media/photo/EOS_R5", null), null, "no source, no problem");
  assert.equal(n.samePath("/media/photo/SSD_1/", "/media/photo/SSD_1"), true);
  assert.equal(n.samePath("/media/photo/SSD_1", "/media/photo/SSD_10"), false);
});

test("the copy's estimate: the card read once per destination, two drives at once, one drive's destinations in turn", () => {
  const on = (filesystem, speed) => ({ drive: { ...drive(5000), filesystem }, speed });
  const GB = 1e9;
  const cases = [
    // [what, destinations (drive, verified-copy MB/s), card MB/s, seconds]
    ["one drive of 50 MB/s", [on("fs-a", 50)], 1000, 20],
    ["two drives at once, the slower decides", [on("fs-a", 50), on("fs-b", 25)], 1000, 40],
    ["two folders on one drive take their turns", [on("fs-a", 50), on("fs-a", 50)], 1000, 40],
    ["a drive not told apart counts as its own", [on(null, 50), on(null, 50)], 1000, 20],
    ["the card read for each of three destinations", [on("fs-a", 200), on("fs-b", 200), on("fs-c", 200)], 100, 30],
  ];
  for (const [what, dests, card, seconds] of cases) {
    const s = ready({ locals: dests.map((d, i) => local(`/d${i}`, d)), scan: scan({ bytes: GB }) });
    assert.equal(n.copySeconds(s, card), seconds, what);
  }
});

test("a source overlapping a running job's card is told apart by path, not by spelling", () => {
  const busy = ["/media/photo/EOS_DIGITAL/"];
  const cases = [
    ["/media/photo/EOS_DIGITAL/DCIM", true],
    ["/MEDIA/photo/eos_digital", true],
    ["/media/photo", true],
    ["/media/photo/EOS_DIGITAL2", false],
    ["/home/photo", false],
  ];
  for (const [path, expected] of cases) assert.equal(n.insideEither(path, busy), expected, path);
});

test("estimates: copy by the slowest side, upload by bytes or preview making, total only when known", () => {
  const s = ready({ locals: [local("/a", { speed: 50 }), local("/b", { speed: 200 })], scan: scan({ bytes: 1e9, photos: 100, pairs: 20, rawOnly: 10 }) });
  // Source at 100 MB/s reads 2 GB in 20 s; the 50 MB/s drive writes 1 GB in 20 s; equal.
  assert.equal(n.copySeconds(s, 100), 20);
  assert.equal(n.copySeconds(s, 400), 20);
  assert.equal(n.copySeconds(s, 25), 80);
  assert.equal(n.copySeconds(s, null), null);
  assert.equal(n.copySeconds({ ...s, locals: [local("/a", { speed: "testing" })] }, 100), null);
  assert.equal(n.previewsToPublish(s.scan, true), 80);
  assert.equal(n.previewsToPublish(s.scan, false), 70);
  // 80 previews of 600000 bytes at 48 Mbps: 8 s; making them takes 80 × 0.35 / 4 = 7 s.
  assert.equal(n.uploadSeconds(s, 80, 48, true), 8);
  assert.equal(n.uploadSeconds(s, 80, 1000, true), 7);
  assert.equal(n.uploadSeconds(s, 80, 0, true), null, "a probe of 0 Mbps leaves it unknown");
  assert.equal(n.uploadSeconds(s, 80, 48, false), null);
  assert.equal(n.totalSeconds(s, 20, 8), 20);
  assert.equal(n.totalSeconds(s, null, 8), null);
  assert.equal(n.totalSeconds({ ...s, mode: "upload" }, null, 8), 8);
  assert.equal(n.totalSeconds({ ...s, selectFirst: true }, null, 8), 8);
});

test("the head's stages say what each part of the job has and whether it is ready", () => {
  const dropbox = { provider: "dropbox", folderId: "1", label: "" };
  const cases = [
    // [what, state change, cards detected, [text, ready] per stage]
    ["waiting", { source: null, scan: null, locals: [], gallery: null }, false,
      [["Waiting for a card…", false], ["Add a backup drive", false], ["Choose a gallery", false]]],
    ["card detected, upload only", { mode: "upload", source: null, scan: null }, true, [["Card detected", false], ["Smith Wedding · previews", true]]],
    ["reading, copy only", { mode: "copy", scan: null, clouds: [dropbox] }, true,
      [["Reading the card…", false], ["1 drive + 1 cloud · verified copy", true]]],
    ["filtered scan, short drive, review", { scan: scan({ files: 2, bytes: 2000, sourceFiles: 4 }), locals: [local("/a", { drive: drive(10) }), local("/b")], approve: true }, false,
      [["EOS_R5 · 2 of 4 files · 2.0 KB", true], ["2 drives · verified copy", false], ["Smith Wedding · review first", true]]],
    ["cloud folders only", { mode: "copy", locals: [], clouds: [dropbox, dropbox] }, false,
      [["EOS_R5 · 4 files · 1.0 KB", true], ["2 cloud folders · verified copy", true]]],
    ["select first", { mode: "copy", selectFirst: true, clouds: [dropbox] }, false,
      [["EOS_R5 · 4 files · 1.0 KB", true], ["1 drive · selects only", true]]],
    ["a drive on the card", { mode: "copy", locals: [local("/media/photo/EOS_R5/Backup")] }, false,
      [["EOS_R5 · 4 files · 1.0 KB", true], ["1 drive · verified copy", false]]],
  ];
  for (const [what, over, cards, expected] of cases) {
    assert.deepEqual(n.stages(ready(over), cards).map((st) => [st.text, st.ready]), expected, what);
  }
});

test("folders on one drive are one drive: the second one's row says so, the counts and the space count drives", () => {
  const on = (fs, free = 5000) => ({ drive: { ...drive(free, "SSD_1"), filesystem: fs } });
  const a = local("/media/photo/SSD_1/Shoots", on("type:ef53 uuid:A"));
  const a2 = local("/media/photo/SSD_1/Archive", on("type:ef53 uuid:A"));
  const b = local("/media/photo/T7", on("type:65735546 uuid:B"));
  const unknown = local("/media/photo/NAS");  // no filesystem told: a drive of its own
  assert.equal(n.sameDriveAs([a, a2, b], 0), null);
  assert.equal(n.sameDriveAs([a, a2, b], 1), a);
  assert.equal(n.sameDriveAs([a, a2, b], 2), null);
  assert.equal(n.sameDriveAs([a, unknown, { ...unknown }], 2), null, "folders whose drive is not known are not taken for one");
  assert.equal(n.sameDriveNote(a2, a), "/media/photo/SSD_1/Archive is on the same drive as /media/photo/SSD_1/Shoots: if that drive fails, both copies go with it.");
  const stageText = (over) => n.stages(ready(over), false)[1].text;
  assert.equal(stageText({ locals: [a, a2] }), "2 folders on 1 drive · verified copy");
  assert.equal(stageText({ locals: [a, a2, b, unknown] }), "4 folders on 3 drives · verified copy");
  assert.equal(stageText({ mode: "copy", selectFirst: true, cull: true, locals: [a, a2] }), "2 folders on 1 drive · selects only");
  // Where the drives are distinct the words stay as they were.
  assert.equal(stageText({ locals: [a, b] }), "2 drives · verified copy");
  // The drive takes the card once for every folder on it: 1000 bytes fit twice in 2500, not three times.
  assert.equal(n.blockingReason(ready({ locals: [local("/x", on("fs:1", 2500)), local("/y", on("fs:1", 2500))] })), null);
  const three = [local("/x", on("fs:1", 2500)), local("/y", on("fs:1", 2500)), local("/z", on("fs:1", 2500))];
  assert.equal(n.blockingReason(ready({ locals: three })), "Not enough free space on SSD_1");
  assert.deepEqual(n.shortOfSpace(ready({ locals: [local("/x", on("fs:1", 999)), b] })).map((d) => d.path), ["/x"]);
  assert.equal(n.blockingReason(ready({ locals: [local("/x", on("fs:1", 999)), local("/y", on("fs:1", 999))] })), "Not enough free space on SSD_1");
  // A driver that tells no size at all (fusefat) is not taken for a full drive.
  assert.equal(n.blockingReason(ready({ locals: [local("/f", { drive: { free: 0, total: 0, label: null, kind: "removable" } })] })), null);
});

test("plan notes: RAW without RAW in the plan, and what happens to videos", () => {
  const account = (capabilities, plan) => ({ profile: { capabilities }, plan });
  const withVideo = account(["video_publish"], { name: "Pro", raw: true, video: true });
  const noVideoPlan = account(["video_publish"], { name: "Basic", raw: false, video: false });
  const oldServer = account([], { name: "Pro", raw: true, video: true });
  const cases = [
    ["RAW-only photos without RAW", scan({ rawOnly: 3, pairs: 1, video: 0, videoPublishable: 0 }), account([], { raw: false }), false,
      [["RAW publishing", "3 RAW photos will be backed up but not published. Shots saved as RAW+JPEG publish their JPEG. Available on Pro and Studio.", true]]],
    ["videos outside the plan", scan({ video: 2, videoPublishable: 1 }), noVideoPlan, false,
      [["Video publishing", "1 video will be backed up but not published.", true]]],
    ["videos held for approval", scan({ video: 2, videoPublishable: 1 }), noVideoPlan, true,
      [["Videos", "2 videos will be backed up. With Approve before upload on, videos aren’t published.", false]]],
    ["videos published, some proxies", scan({ video: 3, videoPublishable: 1 }), withVideo, false,
      [["Videos", "1 video will be backed up, then published to the gallery as the original file. 2 proxy or 360° files are backed up only.", false]]],
    ["a server without video", scan({ video: 1, videoPublishable: 1 }), oldServer, true,
      [["Videos", "1 video will be backed up. Tarnwick doesn’t publish video yet.", false]]],
    ["nothing to say", scan({ video: 0, videoPublishable: 0 }), withVideo, false, []],
  ];
  for (const [what, s, acct, approve, expected] of cases) {
    assert.deepEqual(n.planNotes(s, acct, approve).map((p) => [p.title, p.text, p.upgrade]), expected, what);
  }
});

test("files go to the first drive's job folder, card folder and split folder", () => {
  const plan = { folder: "2411 Smith", cardFolder: "Ceremony" };
  const cases = [
    ["no plan yet", { locals: [local("/a")] }, null, "Add a backup destination", []],
    // The back end answers null for a job without a job folder: files go straight into the drive.
    ["a drive, no job folder", { locals: [local("/a")] }, { folder: null, cardFolder: null }, "Folders on the card are kept as they are",
      ["/a/‹path on card›"]],
    ["one drive", { locals: [local("/media/ana/SSD_1/")] }, plan, "Folders on the card are kept as they are",
      ["/media/ana/SSD_1/2411 Smith/Ceremony/‹path on card›"]],
    ["two drives, split", { locals: [local("/a"), local("/b")], split: true, rawFolder: "" }, { folder: "Smith", cardFolder: null },
      "The same folder on both destinations", ["/a/Smith/RAW/‹path on card›", "/a/Smith/JPEG/‹path on card›"]],
    ["three drives", { locals: [local("/a"), local("/b"), local("/c")] }, { folder: "Smith", cardFolder: null },
      "The same folder on all 3 destinations", ["/a/Smith/‹path on card›"]],
  ];
  for (const [what, over, p, hint, lines] of cases) {
    assert.deepEqual(n.filesGoTo(ready(over), p), { hint, lines }, what);
  }
});
