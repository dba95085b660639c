// The job screen's rules, apart from React so each can be checked on its own: the counters and
// their tones, the backup safety verdict, why a job needs attention, the hand-off line and its
// fetch throttle, the unplug panel's drives, and the approval view's targets and straighten scale.
import type { AttentionItem, DestinationProgress, JobCounts, JobSummary } from "./bridge";
import type { CullCounts } from "./screens/job/cull/model";
import { COMPLETE } from "./jobs";
import { destinationLabel, driveName, formatBytes, formatCount, formatRate, formatTimeLeft, lastSegment, type Tone } from "./format";

// ---- Labels

const STATUS_CHIPS: Record<string, string> = {
  running: "Running",
  paused: "Paused",
  stopped: "Stopped",
  complete: COMPLETE,
  attention: "Needs attention",
  discarded: "Discarded",
  queued: "Queued",
};

export function statusChip(status: string): { label: string; tone: Tone } {
  const tone: Tone =
    status === "complete" ? "success" : status === "attention" ? "danger" : status === "running" ? "accent" : "neutral";
  return { label: STATUS_CHIPS[status] ?? status, tone };
}

const STAGE_TAGS: Record<string, string> = {
  run: "Job",
  source: "Card",
  backup: "Backup",
  preview: "Preview",
  upload: "Upload",
  video: "Video",
  cull: "Cull",
  unsupported: "Skipped",
  plan: "Pro",
  originals: "Originals",
};

export const stageTag = (stage: string): string => STAGE_TAGS[stage] ?? stage;

const VIDEO_TEXTS: Record<string, string> = {
  pending: "Waiting",
  uploading: "Uploading",
  processing: "Processing in Plumeris",
  ready: "In the gallery",
  failed: "Failed",
};

export const videoStatusText = (status: string): string => VIDEO_TEXTS[status] ?? status;

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// ---- Counters

export interface Counter {
  key: string;
  label: string;
  title: string;
  value: number;
  total: number;
  tone: Tone;
  tag: string;
  note?: string;
}

const running = (s: JobSummary) => s.running && !s.paused;

export function destinationCounter(d: DestinationProgress, s: JobSummary): Counter {
  const selects = d.role === "selects";
  const complete = d.complete;
  const tone: Tone = d.failed > 0 ? "warning" : complete ? "success" : "accent";
  let tag: string;
  // A drive that stands still shows no rate: paused with the job, or its copies waiting for Retry
  // (a full or gone drive, a card pulled) while the other drives go on.
  const waitsForRetry = running(s) && d.moving === false;
  if (d.failed > 0) tag = `${formatCount(d.failed)} failed`;
  else if (selects) tag = `${formatCount(d.verified)} of ${formatCount(d.total)} copied`;
  else if (complete) tag = "Verified";
  else if (s.running && s.paused) tag = s.halting === "pausing" ? "Pausing…" : "Paused";
  else if (waitsForRetry) tag = "Waiting for Retry";
  else if (s.running) tag = formatRate(d.bytesPerSec);
  // A stopped job's drive waits for nothing: only the person can go on with it.
  else if (s.halting === "stopping") tag = "Stopping…";
  else if (s.status === "stopped") tag = "Stopped";
  else tag = "Waiting";
  let note: string | undefined;
  if (!selects && running(s) && d.bytesLeft > 0) {
    // The time left comes with the snapshot: it knows what the copies in flight have done.
    if (waitsForRetry) note = `Nothing is written until Retry · ${formatBytes(d.bytesLeft)} to go`;
    else if (d.secondsLeft == null) note = "Measuring speed…";
    else note = `${formatTimeLeft(d.secondsLeft)} left · ${formatBytes(d.bytesLeft)} to go`;
  }
  return {
    key: `dest-${d.idx}`,
    label: `${selects ? "Selects only · " : "Backup · "}${destinationLabel(d.path)}`,
    title: d.path,
    value: d.verified,
    total: d.total,
    tone,
    tag,
    note,
  };
}

/** The gaps that tell whether previews or uploads fall behind (see `previewsBehind`). */
export function previewGaps(s: JobSummary): { v: number; u: number } {
  const c = s.counts;
  const first = s.destinations[0];
  const f = first === undefined ? 1 : first.total === 0 ? 0 : first.verified / first.total;
  const v = Math.round(f * c.photos) - c.previewsDone - c.previewsFailed;
  const u = c.previewsDone - c.uploadsDone - c.uploadsFailed;
  return { v, u };
}

export function previewsBehind(s: JobSummary): boolean {
  const { v, u } = previewGaps(s);
  return s.running && v > 2 && v >= u;
}

export function uploadsBehind(s: JobSummary): boolean {
  const { u } = previewGaps(s);
  return s.running && u > 2 && !previewsBehind(s);
}

export function counters(s: JobSummary): Counter[] {
  const c = s.counts;
  const out = s.destinations.map((d) => destinationCounter(d, s));
  const o = s.originals;
  if (o && o.mode !== "off") {
    out.push({
      key: "originals",
      label: "RAW originals",
      title: o.message || "Private archive on Plumeris · never added to the client gallery",
      value: o.uploaded,
      total: o.total,
      tone: o.failed > 0 ? "warning" : o.uploaded >= o.total ? "success" : "accent",
      tag:
        o.failed > 0
          ? `${formatCount(o.failed)} failed`
          : o.held > 0
            ? `${formatCount(o.held)} waiting`
            : `${formatCount(o.uploaded)} of ${formatCount(o.total)} uploaded`,
      note: o.message || undefined,
    });
  }
  if (s.uploadsEnabled) {
    const { v, u } = previewGaps(s);
    const pBehind = previewsBehind(s);
    out.push({
      key: "previews",
      label: "Previews made",
      title: s.destinations.length > 0 ? "Delivery copies made from the verified local copy" : "Delivery copies read from the source",
      value: c.previewsDone,
      total: c.photos,
      tone: c.previewsDone >= c.photos ? "success" : pBehind ? "warning" : "accent",
      tag:
        c.previewsFailed > 0
          ? `${formatCount(c.previewsFailed)} failed`
          : pBehind
            ? `Behind · ${formatCount(v)}`
            : c.previewsDone >= c.photos
              ? "Done"
              : s.running
                ? "Working"
                : s.status === "queued"
                  ? "Waiting"
                  : "Stopped",
    });
    const uBehind = uploadsBehind(s);
    out.push({
      key: "gallery",
      label: "In the gallery",
      title: uBehind ? `${formatCount(u)} waiting · ${formatRate(s.uploadBytesPerSec)} up` : "Previews uploaded to Plumeris",
      value: c.uploadsDone,
      total: c.photos,
      tone: c.uploadsDone >= c.photos ? "success" : uBehind || s.offline || s.signInEnded ? "warning" : "accent",
      tag: s.signInEnded
        ? "Sign-in ended"
        : s.offline
          ? "Offline"
          : c.uploadsFailed > 0
          ? `${formatCount(c.uploadsFailed)} failed`
          : uBehind
            ? `Behind · ${formatCount(u)}`
            : s.running
              ? "Keeping up"
              : // "Done" only for what is done: a job that stopped short left photos out. A photo
                // whose preview failed, or that the plan holds, is said elsewhere, not waited for.
                c.photos - c.uploadsDone - c.uploadsFailed - c.previewsFailed - c.planHeld > 0
                ? "Stopped"
                : "Done",
    });
  }
  return out;
}

// ---- Head and uploads card

/** "From " + source … the parts after the source label, for the line under the title. */
export function headDetails(s: JobSummary, started: string): string {
  let text = ` · started ${started} · ${formatCount(s.counts.totalFiles)} files`;
  if (s.counts.paired > 0) text += ` · ${formatCount(s.counts.paired)} RAW+JPEG pairs counted once`;
  return text;
}

/**
 * Bytes, time and average rate of a finished job, or null while it runs or without figures; then
 * each full drive that holds less than that, with what it holds.
 */
export function finishedLine(s: JobSummary, duration: (seconds: number) => string): string | null {
  if (s.running || (s.status !== "complete" && s.status !== "attention")) return null;
  // What reached the drives, not what the card held: a job cut short copied less.
  const bytes = s.copiedBytes ?? s.totalBytes;
  // The copies' own time over all the job's runs when the job copies: the publishing that goes
  // on after them would make the copy look slower than it was.
  const seconds = s.destinations.length > 0 && s.copySeconds ? s.copySeconds : s.activeSeconds;
  if (!seconds || !bytes) return null;
  // A drive that filled up (or was pulled) holds less than the others: the line says so for it
  // rather than passing its figure off as the job's.
  const short = s.destinations
    .filter((d) => d.role !== "selects" && d.verifiedBytes !== undefined && d.verifiedBytes < bytes)
    .map((d) => ` · only ${formatBytes(d.verifiedBytes ?? 0)} on ${destinationLabel(d.path)}`);
  return `${formatBytes(bytes)} in ${duration(seconds)} · ${formatRate(bytes / seconds)} average${short.join("")}`;
}

/** What the uploads card says before the first photo is in the gallery. */
export function uploadsWaitingText(s: JobSummary): string {
  const local = s.destinations.length > 0;
  if (s.signInEnded) return "Your Plumeris sign-in has ended — uploads wait until you sign in again";
  if (s.offline) {
    return local
      ? "Offline — backups continue, uploads resume when the connection returns"
      : "Offline — uploads resume when the connection returns";
  }
  return local ? "Waiting for the first verified copy…" : "Preparing the first previews…";
}

// ---- Attention

export function heldCount(c: JobCounts): number {
  return c.planHeld + c.videosHeld;
}

export function publishHeldLabel(c: JobCounts): string {
  if (c.planHeld > 0 && c.videosHeld > 0) return "Publish held photos and videos";
  if (c.videosHeld > 0) return "Publish held videos";
  return "Publish held RAW photos";
}

/** The attention card's buttons: the publish-held label (or null) and whether "Retry failed" shows. */
export function attentionActions(s: JobSummary): { publishHeld: string | null; retryFailed: boolean } {
  const held = heldCount(s.counts);
  return {
    publishHeld: held > 0 ? publishHeldLabel(s.counts) : null,
    retryFailed: (s.attentionTotal ?? 0) > held,
  };
}

/**
 * Why a finished job needs attention when its item list does not say: the job's own status is
 * set from the same counts (unverified full copies, a selects copy still owed, photos not in the
 * gallery, videos not published, files left behind), so those are named here. A job that says "Needs attention"
 * and then "Nothing needs attention." would leave the photographer guessing.
 */
export function attentionReasons(s: JobSummary): string[] {
  if (s.status !== "attention" || (s.attention?.length ?? 0) > 0) return [];
  const out: string[] = [];
  for (const d of s.destinations) {
    const missing = d.total - d.verified;
    if (d.role === "full" && missing > 0) {
      out.push(`${formatCount(missing)} ${plural(missing, "original is", "originals are")} not verified on ${destinationLabel(d.path)}.`);
    }
  }
  if (s.selectsCopyOwed) out.push("Your selects are not on the selects drive yet.");
  const c = s.counts;
  if (s.uploadsEnabled && c.photos > c.uploadsDone) {
    const n = c.photos - c.uploadsDone;
    out.push(`${formatCount(n)} ${plural(n, "photo is", "photos are")} not in the gallery yet.`);
  }
  const videos = c.videos - c.videosReady - c.videosProcessing;
  if (videos > 0) out.push(`${formatCount(videos)} ${plural(videos, "video is", "videos are")} not in the gallery yet.`);
  if (out.length === 0 && (s.attentionTotal ?? 0) > 0) {
    const n = s.attentionTotal ?? 0;
    out.push(`${formatCount(n)} ${plural(n, "file needs", "files need")} a look.`);
  }
  if (out.length === 0) out.push("Some files on the card were not taken in by this job.");
  return out;
}

/** Whether an item is a whole destination's trouble (gone, full, failing), not one file's: it carries the destination's own path. */
export function wholeDriveItem(item: AttentionItem, s: JobSummary): boolean {
  if (item.stage !== "backup" || item.destIdx === null || item.destIdx === undefined) return false;
  return s.destinations.some((d) => d.idx === item.destIdx && d.path === item.relPath);
}

export function attentionDestination(item: AttentionItem, s: JobSummary): string | null {
  if (item.destIdx === null || item.destIdx === undefined) return null;
  const d = s.destinations.find((x) => x.idx === item.destIdx);
  return d ? destinationLabel(d.path) : null;
}

// ---- Backup safety

export interface BackupVerdict {
  tone: Tone;
  title: string;
  text: string;
}

export function backupVerdict(s: JobSummary): BackupVerdict {
  if (s.backupComplete) {
    return {
      tone: "success",
      title: "Every original is verified on every full backup drive",
      text: "Ingest never formats or deletes the card. Do that in the camera when you are ready.",
    };
  }
  const full = s.destinations.filter((d) => d.role === "full");
  const failed = full.reduce((n, d) => n + d.failed, 0);
  // Only a copy read back with other bytes than were written failed verification; one that could
  // not be written says why in the list, once per drive.
  const readBack = full.reduce((n, d) => n + Math.min(d.readBackFailed ?? 0, d.failed), 0);
  const unwritten = failed - readBack;
  const problem = full.find((d) => !d.complete && d.problem)?.problem ?? null;
  const left = s.leftBehind ?? 0;
  const copies = (n: number) => `${formatCount(n)} cop${n === 1 ? "y" : "ies"}`;
  let first: string;
  if (readBack > 0) first = `${copies(readBack)} failed verification.`;
  else if (problem) first = /[.!?]$/.test(problem) ? problem : `${problem}.`;
  else if (unwritten > 0) first = `${copies(unwritten)} could not be made: the list below says why.`;
  else if (left > 0) first = `${formatCount(left)} item${left === 1 ? "" : "s"} on the card could not be copied.`;
  // "Being verified" only while a run verifies: a paused or ended job copies nothing, and a
  // person who reads that it does may take the card out.
  else if (s.running && !s.paused) first = "Copies are still being verified.";
  else if (s.running) first = "The job is paused with originals still to copy: resume it to finish.";
  else first = "Originals are still to be copied, and nothing is copying them now: resume or retry the job to finish.";
  return { tone: "warning", title: "Not yet safe to format the card", text: `${first} Every full backup drive must verify every original.` };
}

export function backupRow(d: DestinationProgress): { label: string; tone: Tone; text: string } {
  const selects = d.role === "selects";
  const complete = d.complete;
  const failed = d.failed > 0 ? `${formatCount(d.failed)} failed · ` : "";
  const counted = selects ? `${formatCount(d.verified)} of ${formatCount(d.total)} copied` : `${formatCount(d.verified)} verified`;
  return {
    label: `${selects ? "Selects only · " : ""}${destinationLabel(d.path)}`,
    tone: d.failed > 0 ? "danger" : complete ? "success" : "accent",
    text: failed + counted,
  };
}

// ---- Unplug panel

export interface DriveInfo {
  label?: string | null;
  volume?: string | null;
  ejectable: boolean;
}

export interface UnplugDrive {
  path: string;
  name: string;
  card: boolean;
}

/**
 * The drives to offer for ejecting: the card first, then each destination's drive, one row per
 * volume (else per path, case aside). A destination on the card's own volume is the card's row.
 * `infos` holds the `drive_info` answers by path; a path without one (a failed look-up) or one
 * that cannot be ejected is left out.
 */
export function unplugDrives(s: JobSummary, infos: ReadonlyMap<string, DriveInfo>): UnplugDrive[] {
  const out: UnplugDrive[] = [];
  const seen = new Set<string>();
  const paths = [s.source, ...s.destinations.map((d) => d.path)];
  paths.forEach((path, i) => {
    const info = infos.get(path);
    if (!info || !info.ejectable) return;
    const key = (info.volume || path).toLowerCase();
    if (seen.has(key)) return;
    seen.add(key);
    const card = i === 0;
    out.push({ path, card, name: card ? s.sourceLabel || driveName(path) : info.label || driveName(path) });
  });
  return out;
}

export function cardWarning(s: JobSummary): string | null {
  if (s.backupComplete) return null;
  return s.selectFirst
    ? "Your selects are not on the drive yet. Keep the card in until they are."
    : "Not every original is verified yet. Keep the card until it is.";
}

// ---- Hand-off

export interface HandoffFolder {
  path: string;
  photos: number;
}

export interface HandoffStatus {
  /**
   * "sorted": every photo the job keeps is in its place; "short": sorted as far as it could be,
   * with `notSorted` photos left and the problems saying why.
   */
  state: "waiting" | "off" | "sorted" | "short" | "sent";
  selectFirst: boolean;
  copyRequested: boolean;
  selects: HandoffFolder | null;
  others: HandoffFolder | null;
  notSorted: number;
  /** The application's one sentence of how many photos could not be sorted and why; "" when all are. */
  notSortedText?: string;
  problems: string[];
  sentAt: string | null;
  copy: { done: number; total: number } | null;
  /** What a "waiting" status waits for: "run", "copies", "stalled", "cull", "judge" or "sort"; "" otherwise. */
  waitingFor?: string;
  judged?: number;
  judging?: number;
  /** The counts of the cull view the status was decided from; null for "off". */
  counts?: HandoffCounts | null;
}

/** The cull's counts as the hand-off status carries them: the cull view's own counts. */
export type HandoffCounts = CullCounts;

/** What a job screen asks of the hand-off by hand: sort, copy the selects, or send them. */
export type HandoffActionKind = "sort" | "copy" | "send";

/**
 * A job's hand-off as its screen last read it: the status, and the action asked for that still
 * runs. The root view keeps it, and draws the job's tab from it in the same draw as the job's
 * head.
 */
export interface HandoffRead {
  status: HandoffStatus | null;
  running: HandoffActionKind | null;
}

export const NO_HANDOFF: HandoffRead = { status: null, running: null };

/**
 * A hand-off status read while the job's run still went, now that the snapshot says it is over:
 * it knows nothing yet of how the run ended, and a fresh one is on its way.
 */
export function handoffBehindRun(s: JobSummary | undefined, h: HandoffStatus | null): boolean {
  if (!s || !h || h.state !== "waiting" || h.waitingFor !== "run") return false;
  return !s.running && s.status !== "queued" && s.halting !== "stopping";
}

export const HANDOFF_INTERVAL_MS = 4000;

/**
 * When the hand-off may be fetched: at most once per interval and not while the window is
 * hidden, unless forced (the window came back, or a view asked); never while one runs. A fetch
 * turned away while the window is seen is owed: the news that asked for it (the cull moved, the
 * sort ended) may be the last there is, so it goes once the interval or the running fetch ends.
 */
export class HandoffFetchGate {
  private last = -Infinity;
  private busy = false;
  private owed = false;

  private owedForced = false;

  begin(now: number, opts: { forced: boolean; hidden: boolean }): boolean {
    const refused = this.busy || (!opts.forced && (opts.hidden || now - this.last < HANDOFF_INTERVAL_MS));
    if (refused) {
      if (!opts.hidden) this.owed = true;
      // A forced fetch turned away by a running one goes as soon as that one ends.
      if (opts.forced && this.busy) this.owedForced = true;
      return false;
    }
    this.busy = true;
    this.owed = false;
    this.owedForced = false;
    return true;
  }

  /** A fetch or an action ended; the next unforced fetch waits a full interval from here. */
  end(now: number): void {
    this.busy = false;
    this.last = now;
  }

  /** An action's answer also counts as a fetch. */
  touch(now: number): void {
    this.last = now;
  }

  /** In how many ms the owed fetch may go, or null when none is owed (or one runs). */
  owedIn(now: number): number | null {
    if (!this.owed || this.busy) return null;
    if (this.owedForced) return 0;
    return Math.max(0, this.last + HANDOFF_INTERVAL_MS - now);
  }

  /** Whether the owed fetch was a forced one, which the interval does not hold back. */
  owedIsForced(): boolean {
    return this.owedForced;
  }
}

const parentOf = (path: string): string => {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut < 0) return trimmed;
  if (cut === 0) return trimmed.slice(0, 1);
  const parent = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent;
};

/** The folder both sorted folders sit in (see the hand-off line), or null without folders. */
export function commonParent(selects: string | null, others: string | null): string | null {
  if (!selects && !others) return null;
  if (!selects || !others) return parentOf((selects || others) as string);
  const sep = selects.includes("\\") && !selects.includes("/") ? "\\" : "/";
  const a = parentOf(selects).split(/[\\/]/).filter((x, i) => x !== "" || i === 0);
  const b = parentOf(others).split(/[\\/]/).filter((x, i) => x !== "" || i === 0);
  const shared: string[] = [];
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    if (a[i].toLowerCase() !== b[i].toLowerCase()) break;
    shared.push(a[i]);
  }
  if (shared.length === 0 || (shared.length === 1 && shared[0] === "" && sep === "\\")) return parentOf(selects);
  if (shared.length === 1 && shared[0] === "") return "/";
  if (shared.length === 1 && /^[A-Za-z]:$/.test(shared[0])) return `${shared[0]}\\`;
  return shared.join(sep);
}

/**
 * The plain text of the hand-off line, or null before the first status and while the status
 * predates the end of the job's run (`behindRun`): what it waited for is over.
 */
export function handoffSummary(h: HandoffStatus | null, behindRun = false): string | null {
  if (!h || behindRun) return null;
  // Copies that no run makes hold the sort for good: saying it comes "after the cull" would
  // promise a sort that waits on the user.
  if (h.state === "waiting" && h.waitingFor === "copies") return "Not sorted: photos are still to be copied, and nothing is copying them now";
  if (h.state === "waiting" && h.waitingFor === "stalled") return "Not sorted: photos are still to be culled, and nothing is culling them now";
  if (h.state === "waiting" && h.waitingFor === "sort") return "Sorting selects…";
  if (h.state === "waiting") return "Sorting after the cull";
  if (h.state === "off") return "No working drive to sort for this job";
  const n = formatCount(h.selects?.photos ?? 0);
  const m = formatCount(h.others?.photos ?? 0);
  if (h.selectFirst && !h.copyRequested) return `Selects ${n} · Others ${m} · picked on the card, nothing copied yet`;
  return `Selects ${n} · Others ${m}`;
}

/**
 * What still works for a job whose own run is over, in the one word its tab and its head both
 * show in place of "Complete" (or "Check"): the judge on the photos left to judge (only that the
 * job is finishing while the cull still scores some), then the sort of the selects onto the
 * drive. Null while the run goes (its own counters say what it does), when nothing more will
 * come, and before the first hand-off status. A photographer who reads "Complete" unplugs the
 * drive.
 */
export function afterWork(s: JobSummary, h: HandoffStatus | null, sorting: boolean): string | null {
  if (!s.cull || s.running || (s.status !== "complete" && s.status !== "attention")) return null;
  if (sorting) return "Sorting selects…";
  if (!h || h.state !== "waiting") return null;
  // While photos are still to score the judge's count is not the work left: each photo scored
  // adds to what it judges, and "Judging 21 / 28" would read as nearly done beside the counter's
  // photos still to score.
  const c = h.counts;
  const toScore = c ? Math.max(0, c.photos - c.scored - c.failed) : 0;
  switch (h.waitingFor) {
    // Read while the run still went, which has just ended: the status that says what follows
    // (the judge, the sort, or nothing) is on its way, asked for when the run ended.
    case "run":
      return "Finishing…";
    case "judge": {
      if (toScore > 0) return "Finishing…";
      const judged = h.judged ?? 0;
      return `Judging ${formatCount(judged)} / ${formatCount(judged + (h.judging ?? 0))}`;
    }
    case "sort":
      return "Sorting selects…";
    default:
      return null;
  }
}

/**
 * What the application did for Lightroom: it wrote the hand-off request, which Lightroom's side
 * takes from there; nothing when it wrote none, or when the request named no select.
 */
export function sentText(h: HandoffStatus, clock: (d: Date) => string): string | null {
  if (h.state !== "sent" || (h.selects?.photos ?? 0) === 0) return null;
  const at = h.sentAt ? new Date(h.sentAt) : null;
  return at && !Number.isNaN(at.getTime())
    ? `Lightroom hand-off request written at ${clock(at)}`
    : "Lightroom hand-off request written";
}

export function handoffTitle(h: HandoffStatus): string {
  const lines = [
    `Folder: ${commonParent(h.selects?.path ?? null, h.others?.path ?? null) ?? "Not on this job"}`,
    `Selects: ${h.selects?.path ?? "Not on this job"}`,
    `Others: ${h.others?.path ?? "Not on this job"}`,
  ];
  if (h.notSorted > 0) lines.push(h.notSortedText || notSortedText(h.notSorted));
  lines.push(...h.problems);
  return lines.join("\n");
}

export const notSortedText = (n: number) => `${formatCount(n)} photo${n === 1 ? " wasn't" : "s weren't"} sorted`;

/** At most this many problem sentences on the hand-off line itself; the rest are in its details. */
export const HANDOFF_PROBLEMS_SHOWN = 3;

/**
 * What the hand-off line says of what went wrong: how many photos were not sorted and why, in the
 * application's own sentence (its photo-by-photo lines are in the details); only the sentences
 * when every photo is sorted (a sidecar that could not be written); null when nothing went wrong.
 */
export function handoffProblemsText(h: HandoffStatus): string | null {
  const problems = h.problems ?? [];
  if (h.notSorted === 0 && problems.length === 0) return null;
  if (h.notSorted > 0 && h.notSortedText) return h.notSortedText;
  const shown = problems.slice(0, HANDOFF_PROBLEMS_SHOWN).join("; ");
  const more = problems.length - HANDOFF_PROBLEMS_SHOWN;
  const reasons = more > 0 ? `${shown}; and ${formatCount(more)} more` : shown;
  if (h.notSorted === 0) return reasons;
  return reasons ? `${notSortedText(h.notSorted)}: ${reasons}` : notSortedText(h.notSorted);
}

export type HandoffAction =
  | { kind: "copy"; label: string; disabled: boolean }
  | { kind: "copying"; label: string }
  | { kind: "send"; label: string; disabled: boolean };

/** Whether a sort has settled the job's drive: every photo in its place, or some left ("short"). */
export const sortSettled = (h: HandoffStatus): boolean => h.state === "sorted" || h.state === "short";

/** The hand-off button for a job whose photos are sorted, or null when none shows. */
export function handoffAction(h: HandoffStatus | null): HandoffAction | null {
  // Photos a sort left behind keep nothing else back: the selects that are in place go on.
  if (!h || !sortSettled(h)) return null;
  if (h.selectFirst && !h.copyRequested) {
    const n = h.selects?.photos ?? 0;
    return n === 0
      ? { kind: "copy", label: "Pick photos to copy", disabled: true }
      : { kind: "copy", label: `Copy ${formatCount(n)} select${n === 1 ? "" : "s"}`, disabled: false };
  }
  if (h.selectFirst && h.copy && h.copy.done < h.copy.total) {
    return { kind: "copying", label: `Copying ${formatCount(h.copy.done)} of ${formatCount(h.copy.total)}` };
  }
  // With nothing in Selects there is nothing to hand over.
  if ((h.selects?.photos ?? 0) === 0) return { kind: "send", label: "Pick photos to send", disabled: true };
  return { kind: "send", label: "Send Selects to Lightroom", disabled: false };
}

// ---- Approval view

export interface ReviewItem {
  fileId: number;
  name: string;
  previewPath: string | null;
  basePath: string | null;
  rotate: number;
  straighten: number;
  approved: boolean;
}

/** Ticked stills not yet approved, else the current still if it is not approved, else none. */
export function approvalTargets(shown: readonly ReviewItem[], ticked: ReadonlySet<number>, current: number | null): ReviewItem[] {
  const pickedOpen = shown.filter((i) => ticked.has(i.fileId) && !i.approved);
  if (pickedOpen.length > 0) return pickedOpen;
  const cur = shown.find((i) => i.fileId === current);
  return cur && !cur.approved ? [cur] : [];
}

/**
 * How much a still turned by `degrees` must grow so no empty corner shows in a frame of its own
 * size: w, h are the preview's size after its quarter turns.
 */
export function straightenScale(w: number, h: number, degrees: number): number {
  const a = (Math.abs(degrees) * Math.PI) / 180;
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  return 1 / Math.min(w / (w * cos + h * sin), h / (w * sin + h * cos));
}

/** "+1.5°", "-0.3°", "0.0°". */
export function formatAngle(degrees: number): string {
  return `${degrees > 0 ? "+" : ""}${degrees.toFixed(1)}°`;
}

export interface LevelSuggestion {
  fileId: number;
  angle: number | null;
}

/** Which suggestions to apply: unknown stills and null angles have no clear lines; tiny changes are skipped. */
export function levelEdits(items: readonly ReviewItem[], suggestions: readonly LevelSuggestion[]) {
  const edits: { item: ReviewItem; angle: number }[] = [];
  let unclear = 0;
  for (const s of suggestions) {
    const item = items.find((i) => i.fileId === s.fileId);
    if (!item || s.angle === null || s.angle === undefined) {
      unclear++;
      continue;
    }
    if (Math.abs(s.angle - item.straighten) < 0.05) continue;
    edits.push({ item, angle: s.angle });
  }
  return { edits, unclear };
}

export function levelMessage(done: number, unclear: number): string {
  const head = done > 0 ? `Straightened ${formatCount(done)}` : "Nothing needed straightening";
  return unclear > 0 ? `${head} · ${formatCount(unclear)} had no clear lines` : head;
}

export const lastName = (relPath: string) => lastSegment(relPath);

// ---- Snapshots and commands

const ZERO_COUNTS: JobCounts = {
  photos: 0,
  totalFiles: 0,
  paired: 0,
  previewsDone: 0,
  previewsFailed: 0,
  uploadsDone: 0,
  uploadsFailed: 0,
  reviewWaiting: 0,
  planHeld: 0,
  videosHeld: 0,
  videos: 0,
  videosReady: 0,
  videosProcessing: 0,
  videosFailed: 0,
  videoBytes: 0,
  videoBytesSent: 0,
  unsupported: 0,
};

/** A snapshot with every count and list present, so the screen never reads a missing number. */
export function completeSnapshot(s: JobSummary): JobSummary {
  return {
    ...s,
    counts: { ...ZERO_COUNTS, ...s.counts },
    destinations: s.destinations ?? [],
    attention: s.attention ?? [],
    videos: s.videos ?? [],
  };
}

/** A command the application does not offer yet rejects with this sentence (see bridge.ts). */
export function isUnknownCommand(error: string): boolean {
  return /^Command \S+ not found$/.test(error);
}
