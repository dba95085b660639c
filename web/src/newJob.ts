// What the New job screen decides without drawing anything: which filters are sent, what the
// file-name template yields, which RAW-originals choice survives the other switches, what blocks
// the start, and the exact `StartJob` request. The screen owns the state and calls these, so
// the rules are tested on their own.
import type { Account, Plan } from "./bridge";
import { cloudDestination, driveName, formatBytes, formatCount, type CloudFolder } from "./format";

export type Mode = "copy" | "upload" | "both";
export type Role = "full" | "selects";
export type FileTypes = "all" | "raw" | "jpeg";
export type People = "all" | "with" | "without";
export type Originals = "off" | "full" | "split" | "selects";

export const copyOn = (mode: Mode) => mode !== "upload";
export const uploadOn = (mode: Mode) => mode !== "copy";

// ---- Records the screen reads

export interface DriveInfo {
  free: number;
  total: number;
  label: string | null;
  kind: string;
  /**
   * The filesystem that holds the folder, as the application identifies it for the job: two
   * folders with the same one are on one drive. Absent when it could not be told.
   */
  filesystem?: string | null;
}

/** A speed in MB/s, or the state of its measurement. */
export type Speed = number | "testing" | "unknown";

export interface LocalDestination {
  path: string;
  role: Role;
  drive: DriveInfo | null;
  speed: Speed;
}

export interface SourceScan {
  path: string;
  files: number;
  bytes: number;
  photos: number;
  unsupported: number;
  raw: number;
  jpeg: number;
  images: number;
  other: number;
  unreadable: number;
  pairs: number;
  rawOnly: number;
  video: number;
  videoPublishable: number;
  sourceFiles: number;
  sourceBytes: number;
  undated: number;
  facesUnknown: number;
  skipped?: unknown;
}

export interface TimeRange {
  from: number;
  to: number;
}

export interface Filters {
  fileTypes: FileTypes;
  events: TimeRange[] | null;
  range: TimeRange | null;
  cameras: string[] | null;
  people: People;
}

export const DEFAULT_FILTERS: Filters = { fileTypes: "all", events: null, range: null, cameras: null, people: "all" };

/** What the last scan without a file-type filter found on the source. */
export interface SourceKinds {
  path: string;
  raw: number;
  jpeg: number;
}

/** The filters sent: people only counts with face detection on; upload-only jobs take every type. */
export function filtersSent(filters: Filters, peopleDetection: boolean, copy: boolean): Filters {
  return {
    ...filters,
    people: peopleDetection ? filters.people : "all",
    fileTypes: copy ? filters.fileTypes : "all",
  };
}

// ---- File-name template

export type RenamePart =
  | { kind: "text"; value: string }
  | { kind: "name" }
  | { kind: "sequence"; digits: number }
  | { kind: "date"; format: "compact" | "dashed" }
  | { kind: "original" }
  | { kind: "number" };

export interface Rename {
  parts: RenamePart[];
  name: string;
  start: number;
}

export type Preset = "keep" | "nameSequence" | "dateOriginal" | "nameNumber" | "custom";

export interface Template {
  preset: Preset;
  custom: RenamePart[];
  /** The preset's text; null until typed, which means the job name in use. */
  text: string | null;
  start: number;
}

export const PRESET_PARTS: Record<Exclude<Preset, "keep" | "custom">, RenamePart[]> = {
  nameSequence: [{ kind: "name" }, { kind: "text", value: "_" }, { kind: "sequence", digits: 4 }],
  dateOriginal: [{ kind: "date", format: "dashed" }, { kind: "text", value: "_" }, { kind: "original" }],
  nameNumber: [{ kind: "name" }, { kind: "text", value: "_" }, { kind: "number" }],
};

export const INITIAL_TEMPLATE: Template = {
  preset: "keep",
  custom: [
    { kind: "name" },
    { kind: "text", value: "-" },
    { kind: "date", format: "compact" },
    { kind: "text", value: "_" },
    { kind: "sequence", digits: 4 },
  ],
  text: null,
  start: 1,
};

/** A name made safe for a file: forbidden characters become "-", then blanks and dots at the ends go. */
export function cleanName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[\u0000-\u001f\u007f<>:"/\\|?*]/g, "-");
  return replaced.trim().replace(/^\.+|\.+$/g, "").trim();
}

function templateParts(t: Template): RenamePart[] {
  if (t.preset === "keep") return [];
  return t.preset === "custom" ? t.custom : PRESET_PARTS[t.preset];
}

function templateName(t: Template, jobNameInUse: string): string {
  if (t.preset === "custom") return jobNameInUse.trim();
  return (t.text ?? jobNameInUse).trim();
}

/** The start number the template sends: rounded down, at least 0, and 0 when not a number. */
export function startNumber(start: number): number {
  return Number.isFinite(start) ? Math.max(0, Math.floor(start)) : 0;
}

/** The first number of a sequence as names show it, e.g. "001" for start 1 and 3 digits. */
export function sequenceSample(start: number, digits: number): string {
  return String(startNumber(start)).padStart(Math.min(8, Math.max(1, digits)), "0");
}

/** The `Rename` the start request carries; null keeps the camera's names. */
export function templateRename(t: Template, jobNameInUse: string): Rename | null {
  if (t.preset === "keep") return null;
  return { parts: templateParts(t), name: templateName(t, jobNameInUse), start: startNumber(t.start) };
}

/** The first thing wrong with the template, or null. */
export function templateError(t: Template, jobNameInUse: string): string | null {
  if (t.preset === "keep") return null;
  const parts = templateParts(t);
  const name = templateName(t, jobNameInUse);
  const hasName = parts.some((p) => p.kind === "name");
  if (t.preset !== "custom" && hasName && name === "") return "Enter the text used in the file names.";
  if (parts.length === 0) return "Add at least one name part.";
  // Separators alone ("_", "-", ".", blanks) name nothing: a template of them would give every
  // file the same bare name.
  const yields = (p: RenamePart) =>
    p.kind === "text"
      ? cleanName(p.value).replace(/[_\-.\s]/g, "") !== ""
      : p.kind === "name"
        ? cleanName(name) !== ""
        : true;
  if (!parts.some(yields)) return "Add a name part, not only separators.";
  if (hasName && cleanName(name) === "") return "Enter a job name at the top, or remove the Job name tag.";
  return null;
}

/** The template applied to a file "IMG_1234.CR3" on the given day, as the row's preview shows it. */
export function previewName(t: Template, jobNameInUse: string, today: Date): string {
  const rename = templateRename(t, jobNameInUse);
  const stem = "IMG_1234";
  if (!rename) return `${stem}.CR3`;
  const y = String(today.getFullYear()).padStart(4, "0");
  const m = String(today.getMonth() + 1).padStart(2, "0");
  const d = String(today.getDate()).padStart(2, "0");
  const piece = (p: RenamePart): string => {
    switch (p.kind) {
      case "text":
        return p.value;
      case "name":
        return rename.name;
      case "sequence":
        return sequenceSample(rename.start, p.digits);
      case "date":
        return p.format === "dashed" ? `${y}-${m}-${d}` : `${y}${m}${d}`;
      case "original":
        return stem;
      case "number":
        return /\d+$/.exec(stem)?.[0] ?? "";
    }
  };
  let name = Array.from(cleanName(rename.parts.map(piece).join(""))).slice(0, 150).join("").trimEnd();
  if (name === "") name = stem;
  return `${name}.CR3`;
}

// ---- Job names and folders

const DRIVE_SUFFIX = /\s*\([A-Za-z]:\\?\)\s*$/;

/**
 * The date of the first event's start (capture clock, read as UTC) or today's local date, and the
 * source's label without a drive part in parentheses; "Job" when nothing is left of the label.
 */
export function defaultJobName(firstEventStart: number | null, sourceLabel: string, today: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  let date: string;
  if (firstEventStart !== null) {
    const d = new Date(firstEventStart * 1000);
    date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  } else {
    date = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
  }
  const label = sourceLabel.replace(DRIVE_SUFFIX, "").trim();
  return `${date} ${label === "" ? "Job" : label}`;
}

export function jobNameInUse(typed: string, defaultName: string): string {
  const trimmed = typed.trim();
  return trimmed === "" ? defaultName : trimmed;
}

export interface CardSubfolders {
  number: number | null;
  name: string;
}

/** The card subfolder goes by name; the jobs code gives it the next free number. */
export function cardSubfolders(copy: boolean, subfolder: string): CardSubfolders | null {
  const name = subfolder.trim();
  return copy && name !== "" ? { number: null, name } : null;
}

// ---- RAW originals

export interface OriginalsSupport {
  supported: boolean;
  /** Why not, when not supported. */
  reason: string | null;
}

export function originalsSupport(account: Account | null): OriginalsSupport {
  const capabilities = account?.profile?.capabilities ?? [];
  if (!capabilities.includes("originals_archive")) {
    return { supported: false, reason: "This Plumeris doesn’t accept RAW originals yet." };
  }
  const plan = account?.plan ?? account?.profile?.plan ?? null;
  if (!plan?.raw) return { supported: false, reason: "RAW originals need a Plumeris plan with RAW." };
  return { supported: true, reason: null };
}

/** The originals choice after the other switches changed. */
export function coerceOriginals(
  choice: Originals,
  s: { upload: boolean; supported: boolean; cull: boolean; selectFirst: boolean },
): Originals {
  if (!s.upload || !s.supported) return "off";
  let out = choice;
  if (!s.cull && (out === "split" || out === "selects")) out = "full";
  if (s.selectFirst && (out === "full" || out === "split")) out = "selects";
  return out;
}

// ---- The screen's state, as far as the start depends on it

export interface NewJobState {
  mode: Mode;
  source: { path: string; label: string } | null;
  scan: SourceScan | null;
  scanning: boolean;
  scanProgress: { stage: string; done: number; total: number } | null;
  sourceKinds: SourceKinds | null;
  filters: Filters;
  peopleDetection: boolean;
  locals: LocalDestination[];
  clouds: CloudFolder[];
  cull: boolean;
  selectFirst: boolean;
  split: boolean;
  rawFolder: string;
  jpegFolder: string;
  approve: boolean;
  originals: Originals;
  template: Template;
  jobNumber: string;
  jobName: string;
  cardSubfolder: string;
  /** The default job name, as the screen computes it from the events and the source. */
  defaultName: string;
  gallery: { id: string; title: string } | null;
  collection: string;
  previewLongEdge: number;
  previewQuality: number;
}

/** The split switch shows only for sources that hold both kinds, or whose kinds are not known yet. */
export function splitOffered(s: NewJobState): boolean {
  if (s.locals.length + (s.selectFirst ? 0 : s.clouds.length) === 0) return false;
  if (s.filters.fileTypes !== "all") return false;
  const kinds = s.sourceKinds;
  return kinds === null || (kinds.raw > 0 && kinds.jpeg > 0);
}

/** A local destination's name: its drive's label, else the drive name of its path. */
export function localLabel(d: LocalDestination): string {
  return d.drive?.label || driveName(d.path);
}

/**
 * The drive a local destination is on, as far as the page knows: its filesystem, else its own
 * folder (a drive not looked up yet counts alone).
 */
function driveOf(d: LocalDestination): string {
  return d.drive?.filesystem ? `fs:${d.drive.filesystem}` : `path:${trimmed(d.path)}`;
}

/** How many drives the local destinations are on: folders on one drive count once. */
export function driveCount(locals: readonly LocalDestination[]): number {
  return new Set(locals.map(driveOf)).size;
}

/**
 * The first destination before `index` on the same drive as the one at `index`, or null. A
 * second folder on a drive is no second backup: one dead drive takes both.
 */
export function sameDriveAs(locals: readonly LocalDestination[], index: number): LocalDestination | null {
  const d = locals[index];
  if (!d?.drive?.filesystem) return null;
  return locals.slice(0, index).find((e) => driveOf(e) === driveOf(d)) ?? null;
}

/** What a destination's row says when an earlier one is on the same drive. */
export function sameDriveNote(dest: LocalDestination, earlier: LocalDestination): string {
  return `${dest.path} is on the same drive as ${earlier.path}: if that drive fails, both copies go with it.`;
}

/** "2 drives", or "2 folders on 1 drive" where the destinations share drives. */
export function destinationsOnDrives(locals: readonly LocalDestination[]): string {
  const drives = driveCount(locals);
  return drives < locals.length ? `${counted(locals.length, "folder")} on ${counted(drives, "drive")}` : counted(locals.length, "drive");
}

/** How many of the local destinations are on the drive of `d`, `d` included. */
export function foldersOnDrive(locals: readonly LocalDestination[], d: LocalDestination): number {
  return locals.filter((e) => driveOf(e) === driveOf(d)).length;
}

/** The bytes the job writes to the destination's drive: the scan once for every folder on it. */
export function bytesOnDrive(s: NewJobState, d: LocalDestination): number {
  return s.scan ? s.scan.bytes * foldersOnDrive(s.locals, d) : 0;
}

/**
 * Local destinations whose drive has less room than the job writes there; unknown drives never
 * count, nor one whose driver tells no size at all (fusefat answers with zero blocks).
 */
export function shortOfSpace(s: NewJobState): LocalDestination[] {
  if (!s.scan) return [];
  return s.locals.filter((d) => d.drive !== null && d.drive.total > 0 && d.drive.free < bytesOnDrive(s, d));
}

/** A local path without its trailing slashes, so "/a/b/" and "/a/b" name one folder. */
function trimmed(path: string): string {
  const out = path.replace(/\/+$/, "");
  return out === "" && path.startsWith("/") ? "/" : out;
}

/** Whether two local paths name the same folder, however their ends are written. */
export function samePath(a: string, b: string): boolean {
  return trimmed(a) === trimmed(b);
}

/**
 * Why a local destination cannot take the job's copies, or null: a folder on the source itself
 * (the source or inside it, by whole folders) would have the copy written back onto the card.
 */
export function destinationProblem(dest: string, source: string | null): string | null {
  if (source === null) return null;
  const d = trimmed(dest);
  const s = trimmed(source);
  const onSource = d === s || d.startsWith(s === "/" ? s : `${s}/`);
  return onSource ? `${dest} is on the source card. Originals are never written back to the card.` : null;
}

/** Local destinations that lie on the source. */
function onSource(s: NewJobState): LocalDestination[] {
  const source = s.source?.path ?? null;
  return s.locals.filter((d) => destinationProblem(d.path, source) !== null);
}

/** The footer's reason why the job cannot start yet, or null. */
export function blockingReason(s: NewJobState): string | null {
  const copy = copyOn(s.mode);
  if (!s.source) return "Choose a source";
  if (!s.scan) return "Scanning source…";
  if (s.scanning) {
    const p = s.scanProgress;
    return p && p.stage === "people" ? `Looking for faces… ${p.done} / ${p.total}` : "Applying your choices…";
  }
  if (s.scan.files === 0) return "Nothing on the source matches these choices";
  if (copy && s.selectFirst && s.locals.length === 0) return "Add a drive for your selects";
  if (copy && s.locals.length + s.clouds.length === 0) return "Add at least one backup destination";
  if (copy && onSource(s).length > 0) return "Choose a backup destination that isn't on the source card";
  if (copy && templateError(s.template, jobNameInUse(s.jobName, s.defaultName)) !== null) {
    return "Fix the file name template";
  }
  if (copy && !s.selectFirst) {
    const short = shortOfSpace(s);
    if (short.length > 0) return `Not enough free space on ${[...new Set(short.map(localLabel))].join(", ")}`;
  }
  if (uploadOn(s.mode) && !s.gallery) return "Choose a Plumeris gallery";
  return null;
}

/** The request the start sends, in the order the application reads its fields. */
export function startJobRequest(s: NewJobState, queue: boolean): Record<string, unknown> {
  const copy = copyOn(s.mode);
  const upload = uploadOn(s.mode);
  const localPaths = s.locals.map((d) => d.path);
  const destinations = !copy ? [] : s.selectFirst ? localPaths : [...localPaths, ...s.clouds.map(cloudDestination)];
  const destinationRoles = !copy
    ? []
    : s.selectFirst
      ? s.locals.map(() => "selects")
      : [...s.locals.map((d) => d.role), ...s.clouds.map(() => "full")];
  const gallery =
    upload && s.gallery ? { id: s.gallery.id, title: s.gallery.title, collectionId: s.collection === "" ? null : s.collection } : null;
  const nameInUse = jobNameInUse(s.jobName, s.defaultName);
  return {
    queue,
    source: s.source?.path ?? "",
    sourceLabel: s.source?.label ?? "",
    destinations,
    destinationRoles,
    gallery,
    previewLongEdge: s.previewLongEdge,
    previewQuality: s.previewQuality,
    pairMode: "jpeg",
    splitFolders: copy && s.split && splitOffered(s) ? { raw: s.rawFolder, jpeg: s.jpegFolder } : null,
    review: upload && s.approve,
    cull: s.cull,
    originals: upload ? s.originals : "off",
    filters: filtersSent(s.filters, s.peopleDetection, copy),
    jobNumber: s.jobNumber,
    jobName: s.jobName.trim(),
    cardSubfolders: cardSubfolders(copy, s.cardSubfolder),
    rename: copy ? templateRename(s.template, nameInUse) : null,
    selectFirst: copy && s.selectFirst,
  };
}

/** The `FolderQuery` the folder preview asks `plan_job_folder` about. */
export function folderQuery(s: NewJobState): Record<string, unknown> {
  const copy = copyOn(s.mode);
  return {
    destinations: copy ? s.locals.filter((d) => d.role === "full").map((d) => d.path) : [],
    jobNumber: s.jobNumber,
    jobName: s.jobName.trim(),
    cardSubfolders: cardSubfolders(copy, s.cardSubfolder),
  };
}

// ---- Source counts

const plural = (n: number, one: string, many = `${one}s`) => (n === 1 ? one : many);

/** The source tile's counts: "120 of 300 files", "2.0 GB of 5.0 GB", "80 RAW", ... */
export function sourceCounts(scan: SourceScan): { text: string; tone?: "warning"; title?: string }[] {
  const filtered = scan.files < scan.sourceFiles;
  const out: { text: string; tone?: "warning"; title?: string }[] = [
    { text: `${formatCount(scan.files)}${filtered ? ` of ${formatCount(scan.sourceFiles)}` : ""} files` },
    { text: `${formatBytes(scan.bytes)}${scan.bytes < scan.sourceBytes ? ` of ${formatBytes(scan.sourceBytes)}` : ""}` },
  ];
  const add = (n: number, text: string, extra: { tone?: "warning"; title?: string } = {}) => {
    if (n > 0) out.push({ text: `${formatCount(n)}${text}`, ...extra });
  };
  add(scan.raw, " RAW");
  add(scan.jpeg, " JPEG");
  add(scan.pairs, " pairs");
  add(scan.undated, " dated by modified time", { tone: "warning" });
  add(scan.images, " PNG/TIFF/WebP");
  add(scan.video, plural(scan.video, " video"));
  add(scan.other, " other");
  add(scan.unsupported, " not publishable", { title: "Backed up, but not published to the gallery" });
  return out;
}

/** "Selects", "Primary" or "Mirror": how a destination row names its part. */
export function destinationPart(index: number, selectFirst: boolean): string {
  if (selectFirst) return "Selects";
  return index === 0 ? "Primary" : "Mirror";
}

// ---- Estimates

/** The previews a job publishes: photos less RAW+JPEG pairs, less RAW-only photos without RAW in the plan. */
export function previewsToPublish(scan: SourceScan, planRaw: boolean): number {
  return Math.max(0, scan.photos - scan.pairs - (planRaw ? 0 : scan.rawOnly));
}

/**
 * Seconds to copy the scan to every local drive, or null while a speed is not a number. Each
 * destination reads the card for itself, so the card gives its bytes once per destination; the
 * destinations take their copies at once, each at the pace its drive keeps for verified copies
 * (written, read back and named, as drive_speed measures it), but two destinations on one drive
 * share it and take their turns. The slowest of these is the copy's time.
 */
export function copySeconds(s: NewJobState, sourceSpeed: Speed | null): number | null {
  if (!copyOn(s.mode) || s.selectFirst || s.locals.length === 0 || !s.scan) return null;
  if (typeof sourceSpeed !== "number" || s.locals.some((d) => typeof d.speed !== "number")) return null;
  const bytes = s.scan.bytes;
  let seconds = (bytes * s.locals.length) / (sourceSpeed * 1e6);
  const drives = new Map<string, number>();
  s.locals.forEach((d, i) => {
    const drive = d.drive?.filesystem ?? `destination ${i}`;
    drives.set(drive, (drives.get(drive) ?? 0) + bytes / ((d.speed as number) * 1e6));
  });
  for (const drive of drives.values()) seconds = Math.max(seconds, drive);
  return seconds;
}

/** Seconds to make and send the previews, or null without a usable upload rate. */
export function uploadSeconds(s: NewJobState, previews: number, mbps: number | null, online: boolean): number | null {
  if (!s.scan || !uploadOn(s.mode) || mbps === null || !(mbps > 0) || !online) return null;
  const bytesEach = 600_000 * (s.previewLongEdge / 2048) ** 2 * (s.previewQuality / 82);
  return Math.max((previews * bytesEach * 8) / (mbps * 1e6), (previews * 0.35) / 4);
}

/** The whole job's estimate, known only when every part that runs is known. */
export function totalSeconds(s: NewJobState, copy: number | null, upload: number | null): number | null {
  const copyPart = !copyOn(s.mode) || s.selectFirst ? 0 : copy;
  const uploadPart = uploadOn(s.mode) ? upload : 0;
  if (copyPart === null || uploadPart === null) return null;
  return Math.max(copyPart, uploadPart);
}

// ---- Sources

/** Paths compared without case or slash direction, with a separator so "/a/b" is not inside "/a/bc". */
function inside(path: string, folder: string): boolean {
  const norm = (p: string) => `${p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase()}/`;
  return norm(path).startsWith(norm(folder));
}

/** Whether the path lies inside one of the folders, or one of them inside it. */
export function insideEither(path: string, folders: readonly string[]): boolean {
  return folders.some((f) => inside(path, f) || inside(f, path));
}

/** The source after a new list of cards: a removed card is dropped, a newly inserted one is taken. */
export function nextSource<S extends { path: string }>(
  source: S | null,
  previous: readonly { path: string }[],
  cards: readonly S[],
): S | null {
  const listed = (list: readonly { path: string }[], path: string) => list.some((c) => c.path === path);
  let out = source;
  if (out && listed(previous, out.path) && !listed(cards, out.path)) out = null;
  return out ?? cards.find((c) => !listed(previous, c.path)) ?? null;
}

// ---- The head's stages and the publishing notes

export interface Stage {
  label: string;
  text: string;
  ready: boolean;
}

const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The numbered stages of the head: the source, then backups while copying, then Plumeris while uploading. */
export function stages(s: NewJobState, cardsDetected: boolean): Stage[] {
  let sourceText: string;
  if (s.source && s.scan) {
    const filtered = s.scan.files < s.scan.sourceFiles ? ` of ${formatCount(s.scan.sourceFiles)}` : "";
    sourceText = `${s.source.label} · ${formatCount(s.scan.files)}${filtered} files · ${formatBytes(s.scan.bytes)}`;
  } else if (s.source) {
    sourceText = "Reading the card…";
  } else {
    sourceText = cardsDetected ? "Card detected" : "Waiting for a card…";
  }
  const out: Stage[] = [{ label: "Source", text: sourceText, ready: s.scan !== null }];
  if (copyOn(s.mode)) {
    const locals = s.locals.length;
    const clouds = s.selectFirst ? 0 : s.clouds.length;
    let text: string;
    const where = destinationsOnDrives(s.locals);
    if (s.selectFirst) text = locals > 0 ? `${where} · selects only` : "Add a drive for your selects";
    else if (locals > 0) text = `${where}${clouds > 0 ? ` + ${clouds} cloud` : ""} · verified copy`;
    else if (clouds > 0) text = `${counted(clouds, "cloud folder")} · verified copy`;
    else text = "Add a backup drive";
    out.push({ label: "Backups", text, ready: locals + clouds > 0 && shortOfSpace(s).length === 0 && onSource(s).length === 0 });
  }
  if (uploadOn(s.mode)) {
    const text = s.gallery ? `${s.gallery.title} · ${s.approve ? "review first" : "previews"}` : "Choose a gallery";
    out.push({ label: "Plumeris", text, ready: s.gallery !== null });
  }
  return out;
}

export interface PlanNote {
  title: string;
  text: string;
  /** Shows the Pro badge and the "Upgrade" link to the plan page. */
  upgrade: boolean;
}

/** The account's plan, wherever the service put it. */
export function accountPlan(account: Account | null): Plan | null {
  return account?.plan ?? account?.profile?.plan ?? null;
}

/**
 * What happens to videos: "server" when the service can't take them at all, "publish" when the
 * plan includes them, "plan" when only an upgrade stands in the way.
 */
export function videoMode(account: Account | null): "server" | "publish" | "plan" {
  const capabilities = account?.profile?.capabilities ?? [];
  return !capabilities.includes("video_publish") ? "server" : accountPlan(account)?.video ? "publish" : "plan";
}

/** What the account's plan does with the scan's RAW photos and videos. */
export function planNotes(scan: SourceScan, account: Account, approve: boolean): PlanNote[] {
  const plan = accountPlan(account);
  const notes: PlanNote[] = [];
  const be = (n: number) => (n === 1 ? "is" : "are");
  if (!plan?.raw && scan.rawOnly > 0) {
    const pairs = scan.pairs > 0 ? " Shots saved as RAW+JPEG publish their JPEG." : "";
    notes.push({
      title: "RAW publishing",
      text: `${counted(scan.rawOnly, "RAW photo")} will be backed up but not published.${pairs} Available on Pro and Studio.`,
      upgrade: true,
    });
  }
  const mode = videoMode(account);
  const publishable = scan.videoPublishable;
  if (mode === "plan" && publishable > 0 && !approve) {
    notes.push({ title: "Video publishing", text: `${counted(publishable, "video")} will be backed up but not published.`, upgrade: true });
  } else if (scan.video > 0) {
    let text: string;
    if (approve && mode !== "server" && publishable > 0) {
      text = `${counted(scan.video, "video")} will be backed up. With Approve before upload on, videos aren’t published.`;
    } else if (mode === "publish" && publishable > 0) {
      const others = scan.video - publishable;
      text = `${counted(publishable, "video")} will be backed up, then published to the gallery as the original file.`;
      if (others > 0) text += ` ${counted(others, "proxy or 360° file")} ${be(others)} backed up only.`;
    } else {
      text = `${counted(scan.video, "video")} will be backed up. Tarnwick doesn’t publish video yet.`;
    }
    notes.push({ title: "Videos", text, upgrade: false });
  }
  return notes;
}

// ---- Where the files go

/** The "Files go to" hint and its path lines, for the first local destination and the folder plan. */
export function filesGoTo(
  s: NewJobState,
  plan: { folder: string | null; cardFolder: string | null } | null,
): { hint: string; lines: string[] } {
  const n = s.locals.length;
  // Without a job folder the card's folders go straight into each destination, so the lines
  // show that rather than asking for a destination the user has already added.
  if (!plan || n === 0) return { hint: "Add a backup destination", lines: [] };
  const hint = n === 2 ? "The same folder on both destinations" : n > 2 ? `The same folder on all ${n} destinations` : "Folders on the card are kept as they are";
  const first = s.locals[0].path;
  const sep = first.includes("\\") ? "\\" : "/";
  const root = first.replace(/[\\/]+$/, "");
  const line = (split: string | null) =>
    [root, plan.folder, plan.cardFolder, split].filter((p): p is string => p !== null && p !== "").join(sep) + `${sep}‹path on card›`;
  const splitting = copyOn(s.mode) && s.split && splitOffered(s);
  const lines = splitting ? [line(s.rawFolder || "RAW"), line(s.jpegFolder || "JPEG")] : [line(null)];
  return { hint, lines };
}

/** The two areas of the screen a folder can be dropped on: the source, and the backups column. */
export type DropArea = "source" | "destinations";

/** What a drop must be before the file system is asked: one path of this computer. */
export function dropCountProblem(paths: readonly string[]): string | null {
  // The window leaves out what is not a local path (another computer's files, a web address).
  if (paths.length === 0) return "Only folders on this computer can be dropped here.";
  if (paths.length > 1) return "Drop one folder at a time.";
  return null;
}

/** Why a dropped file that is not a folder is refused, in the area it was dropped on. */
export const NOT_A_FOLDER: Record<DropArea, string> = {
  source: "Drop a folder or a card, not single files.",
  destinations: "Drop a folder to back up to, not a single file.",
};
