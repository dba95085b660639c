// The history panel's rules, apart from React so they can be checked on their own: what a row
// says, which jobs the words and the status keep, and which progress payloads are worth a
// fresh read of the history.
import type { FailedBy, HistoryEntry, JobSummary } from "./bridge";
import { driveName, formatClock, formatCount, type Tone } from "./format";
import { COMPLETE } from "./jobs";

/** The status filter's choices, "all" first; the chip of every status a job can have. */
export const STATUS_FILTERS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "all", label: "All" },
  { value: "complete", label: COMPLETE },
  { value: "attention", label: "Needs attention" },
  { value: "stopped", label: "Stopped" },
  { value: "discarded", label: "Discarded" },
];

const CHIPS: Record<string, { label: string; tone: Tone }> = {
  complete: { label: COMPLETE, tone: "success" },
  attention: { label: "Needs attention", tone: "warning" },
  stopped: { label: "Stopped", tone: "neutral" },
  discarded: { label: "Discarded", tone: "neutral" },
  running: { label: "Running", tone: "accent" },
  paused: { label: "Paused", tone: "accent" },
  queued: { label: "Queued", tone: "accent" },
};

/** The chip of a status; an unknown word is shown as it is rather than hidden. */
export function statusChip(status: string): { label: string; tone: Tone } {
  return CHIPS[status] ?? { label: status, tone: "neutral" };
}

/** A job still held by a run or the queue stays in history: removing it would hide live work. */
export function canRemove(status: string): boolean {
  return status !== "running" && status !== "paused" && status !== "queued";
}

export function historyTitle(job: HistoryEntry): string {
  const named = [job.jobNumber, job.jobName].filter((part) => part).join(" ");
  return named || job.galleryTitle || job.sourceLabel;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** When a job started, on this computer's calendar: "Today 14:05", "Yesterday 09:30", "3 Dec 18:00", "3 Dec 2025 18:00". */
export function startedWhen(createdAt: string, now: Date = new Date()): string {
  const at = new Date(createdAt);
  if (Number.isNaN(at.getTime())) return createdAt;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  let day: string;
  if (sameDay(at, now)) day = "Today";
  else if (sameDay(at, yesterday)) day = "Yesterday";
  else {
    day = `${at.getDate()} ${MONTHS[at.getMonth()]}`;
    if (at.getFullYear() !== now.getFullYear()) day += ` ${at.getFullYear()}`;
  }
  return `${day} ${formatClock(at)}`;
}

/** The row's second line: start, card and gallery. */
export function historyLine(job: HistoryEntry, now: Date = new Date()): string {
  return [startedWhen(job.createdAt, now), job.sourceLabel, job.galleryTitle || "Backup only"].join(" · ");
}

// Each step's failures, named as the job's problems name them: a copy fails per drive, and a photo
// the cull couldn't score is still backed up and published.
const FAILURE_NAMES: [keyof FailedBy, string, string][] = [
  ["backup", "copy failed", "copies failed"],
  ["preview", "preview failed", "previews failed"],
  ["upload", "upload failed", "uploads failed"],
  ["video", "video failed", "videos failed"],
  ["originals", "original failed", "originals failed"],
  ["cull", "photo the cull couldn’t score", "photos the cull couldn’t score"],
];

function failureParts(job: HistoryEntry): string[] {
  if (!job.failedBy) return job.failed > 0 ? [`${formatCount(job.failed)} failed`] : [];
  return FAILURE_NAMES.filter(([key]) => (job.failedBy?.[key] ?? 0) > 0).map(([key, one, many]) => {
    const n = job.failedBy?.[key] ?? 0;
    return `${formatCount(n)} ${n === 1 ? one : many}`;
  });
}

/** What the job achieved, with what failed named by its step; the warning tone when anything failed. */
export function historyResults(job: HistoryEntry): { text: string; tone: Tone | null } {
  const parts: string[] = [];
  const byDrive = job.verifiedByDrive ?? [];
  const of = (n: number) => (n === job.files ? formatCount(job.files) : `${formatCount(n)} of ${formatCount(job.files)}`);
  if (byDrive.length > 1 && byDrive.some((d) => d.verified !== byDrive[0].verified)) {
    // One drive holding every file while another waits reads as each drive's own count, not as
    // the few files every drive holds.
    parts.push(byDrive.map((d, i) => `${of(d.verified)}${i === 0 ? " verified" : ""} on ${driveName(d.path)}`).join(", "));
  } else if (job.destinations > 0) {
    const verified = of(job.verified);
    // Folders on one drive are one backup: the count is of drives, and of folders only where
    // some share a drive. An answer without the drives' count counts every folder as a drive.
    const drives = Math.min(job.drives ?? job.destinations, job.destinations);
    const on = drives === 1 ? "1 drive" : `${drives} drives`;
    parts.push(`${verified} verified ${drives < job.destinations ? `in ${job.destinations} folders on ${on}` : `on ${on}`}`);
  } else {
    parts.push(`${formatCount(job.files)} file${job.files === 1 ? "" : "s"}`);
  }
  if (job.galleryId) parts.push(`${formatCount(job.published)} published`);
  parts.push(...failureParts(job));
  return { text: parts.join(" · "), tone: job.failed > 0 ? "warning" : null };
}

/** Every typed word, in any case, must occur in the job's number, name, card or gallery. */
export function matchesWords(job: HistoryEntry, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const text = [job.jobNumber, job.jobName, job.sourceLabel, job.galleryTitle].filter(Boolean).join(" ").toLowerCase();
  return words.every((w) => text.includes(w));
}

/** How many of `jobs` each filter choice would keep. */
export function statusCounts(jobs: readonly HistoryEntry[]): Record<string, number> {
  const counts: Record<string, number> = { all: jobs.length };
  for (const job of jobs) counts[job.status] = (counts[job.status] ?? 0) + 1;
  return counts;
}

/**
 * The parts of a progress payload that change what history shows: the status, the files, the
 * verified copies and each step's failures that a row names, and what was published. The ticker
 * sends a payload every 400 ms while a job runs, mostly with nothing new for this list; reading
 * the whole history for each would be wasted work. A part of the row left out here would be
 * missed when a later payload brings a change to it alone.
 */
export function progressKey(s: JobSummary): string {
  const c = s.counts ?? ({} as Partial<JobSummary["counts"]>);
  return JSON.stringify([
    s.status,
    s.running,
    c.totalFiles,
    c.uploadsDone,
    c.uploadsFailed,
    c.previewsFailed,
    c.cullFailed,
    c.videosReady,
    c.videosFailed,
    s.originals?.failed,
    (s.destinations ?? []).map((d) => [d.role, d.verified, d.failed]),
  ]);
}
