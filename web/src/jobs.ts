// The job tabs' rules, apart from React so they can be checked on their own: which jobs have a
// tab, what a tab says, when it may close, and when a finished job refreshes the gallery list.
import type { JobSummary } from "./bridge";
import type { Tone } from "./format";

export type Snapshots = Readonly<Record<string, JobSummary>>;

export interface Tabs {
  /** Job ids with a tab, in the order they were opened. */
  open: readonly string[];
  /** "new" (the New job tab) or a job id. */
  current: string;
  /** The latest snapshot of every job heard of, with a tab or not. */
  snapshots: Snapshots;
}

export const NO_TABS: Tabs = { open: [], current: "new", snapshots: {} };

/** The tabs a view of the page had open and the one it showed, without their snapshots. */
export type KeptTabs = Pick<Tabs, "open" | "current">;

/** Every snapshot is kept, so a tab opened later shows its job at once. */
export function storeSnapshot(tabs: Tabs, snapshot: JobSummary): Tabs {
  return { ...tabs, snapshots: { ...tabs.snapshots, [snapshot.jobId]: snapshot } };
}

export function openTab(tabs: Tabs, jobId: string, focus: boolean): Tabs {
  const open = tabs.open.includes(jobId) ? tabs.open : [...tabs.open, jobId];
  return { ...tabs, open, current: focus ? jobId : tabs.current };
}

/**
 * The jobs running when the page opened get their tabs back. The first takes focus while the New
 * job tab is current: a running job is what the photographer came back for, and the New job
 * screen would offer to start the card it is copying. A tab picked in the meantime keeps focus.
 */
export function reopenRunning(tabs: Tabs, jobIds: readonly string[]): Tabs {
  const focus = tabs.current === "new" && jobIds.length > 0;
  const opened = jobIds.reduce((t, id) => openTab(t, id, false), tabs);
  return focus ? { ...opened, current: jobIds[0] } : opened;
}

export function closeTab(tabs: Tabs, jobId: string): Tabs {
  const snapshots = { ...tabs.snapshots };
  delete snapshots[jobId];
  return {
    open: tabs.open.filter((id) => id !== jobId),
    current: tabs.current === jobId ? "new" : tabs.current,
    snapshots,
  };
}

/** A job's tab closes only once it has stopped for good: not running, not waiting in the queue. */
export function canClose(snapshot: JobSummary | undefined): boolean {
  return snapshot !== undefined && !snapshot.running && snapshot.status !== "queued";
}

/**
 * How far a job is, 0 to 1: the mean of verified copies over all copies and of published photos
 * over all photos, of whichever of the two applies.
 */
export function jobProgress(s: JobSummary): number {
  const parts: number[] = [];
  let verified = 0;
  let total = 0;
  for (const d of s.destinations ?? []) {
    verified += d.verified;
    total += d.total;
  }
  if (total > 0) parts.push(verified / total);
  if (s.uploadsEnabled && s.counts && s.counts.photos > 0) parts.push(s.counts.uploadsDone / s.counts.photos);
  if (parts.length === 0) return 0;
  return parts.reduce((a, b) => a + b, 0) / parts.length;
}

export interface TabState {
  name: string;
  text: string;
  tone: Tone;
  pulse: boolean;
  /** Whole percent for the bar under a running job's tab, else null. */
  bar: number | null;
}

/** The one word for a job whose run ended with everything done: its tab, its screen and the history say it alike. */
export const COMPLETE = "Complete";

/**
 * "Pausing…" or "Stopping…" while the pause or stop asked for has not yet taken hold: a copy
 * still writes to a drive. Whoever would say "Paused" or "Stopped" says this instead, so nobody
 * pulls a drive in the middle of a write.
 */
export function haltingText(s: JobSummary): string | null {
  if (s.halting === "stopping") return "Stopping…";
  if (s.halting === "pausing") return "Pausing…";
  return null;
}

/**
 * The tab of a job: its name, its state word and tone. `afterWork` is what still works once the
 * job's run is over (see afterWork in jobScreen.ts): it stands in place of "Complete" or "Check"
 * until it ends.
 */
export function tabState(snapshot: JobSummary | undefined, afterWork: string | null = null): TabState {
  if (!snapshot) return { name: "Job", text: "", tone: "neutral", pulse: false, bar: null };
  // Two jobs into one gallery (two cards of one wedding) would read alike: the job's own name
  // follows, unless it is the gallery's name again.
  const where = snapshot.galleryTitle || snapshot.sourceLabel || "Job";
  const own = [snapshot.jobNumber, snapshot.jobName].filter(Boolean).join(" ");
  const name = own && own !== where ? `${where} · ${own}` : where;
  const base = { name, pulse: false, bar: null };
  const halting = haltingText(snapshot);
  if (halting) return { ...base, text: halting, tone: "accent", pulse: true };
  if (afterWork && !snapshot.running && (snapshot.status === "complete" || snapshot.status === "attention")) {
    return { ...base, text: afterWork, tone: "accent", pulse: true };
  }
  if (snapshot.status === "complete") return { ...base, text: COMPLETE, tone: "success" };
  if (snapshot.status === "attention") return { ...base, text: "Check", tone: "danger" };
  if (snapshot.status === "queued") return { ...base, text: "Queued", tone: "neutral" };
  // The pause flag outlives the run it paused: a job paused and then stopped still carries it,
  // and it must read as stopped, not as waiting to be resumed.
  if (snapshot.paused && (snapshot.running || snapshot.status === "paused")) {
    return { ...base, text: "Paused", tone: "neutral" };
  }
  if (snapshot.running) {
    const p = jobProgress(snapshot) * 100;
    return { name, text: `${Math.floor(p)}%`, tone: "accent", pulse: true, bar: Math.round(p) };
  }
  return { ...base, text: "Stopped", tone: "neutral" };
}

/**
 * The once-per-finish rule. A job that finishes ("complete" or "attention") gets a mark and asks
 * for one gallery refresh; running again takes the mark away, so a resumed job that finishes
 * again refreshes again, while a job that stays finished never asks twice.
 */
export function finishMarks(snapshots: Snapshots, marks: ReadonlySet<string>): { marks: Set<string>; refresh: number } {
  const next = new Set(marks);
  let refresh = 0;
  for (const s of Object.values(snapshots)) {
    if (s.running) {
      next.delete(s.jobId);
    } else if ((s.status === "complete" || s.status === "attention") && !next.has(s.jobId)) {
      next.add(s.jobId);
      refresh++;
    }
  }
  return { marks: next, refresh };
}

export interface Activity {
  /** Open jobs that run now. */
  active: string[];
  /** Summed upload rate of active jobs that publish and are online, or null when none does. */
  liveRate: number | null;
  /** The sources that running jobs read, so the new-job screen can keep off them. */
  busySources: string[];
}

export function activity(tabs: Tabs): Activity {
  const active = tabs.open.filter((id) => tabs.snapshots[id]?.running === true);
  let liveRate: number | null = null;
  for (const id of active) {
    const s = tabs.snapshots[id];
    if (s.uploadsEnabled && !s.offline) liveRate = (liveRate ?? 0) + (s.uploadBytesPerSec || 0);
  }
  return { active, liveRate, busySources: active.map((id) => tabs.snapshots[id].source) };
}

/**
 * Whether Plumeris is out of reach, by the newest word on it. A job that runs and publishes hears
 * it with every upload; only without one does the account's last read say (made at the start or
 * at the last gallery refresh). The header and every job's screen say the same from this.
 */
export function plumerisOffline(snapshots: Snapshots, accountOffline: boolean): boolean {
  const publishing = Object.values(snapshots).filter((s) => s.running && s.uploadsEnabled);
  if (publishing.length > 0) return publishing.some((s) => s.offline);
  return accountOffline;
}
