// The counters above the cull view: the copy, the scoring, the AI judge with its time left and a
// warning when it crawls on a busy graphics card, the keepers and the looks.
import { useEffect, useMemo, useRef, useState } from "react";
import type { JobSummary } from "../../../bridge";
import { formatCount, formatDuration, formatTimeLeft } from "../../../format";
import type { Counter, HandoffStatus } from "../../../jobScreen";
import { Counters } from "../Counters";
import type { Handoff } from "../Handoff";
import type { CullCounts } from "./model";

interface Sample {
  t: number;
  done: number;
}

/** Progress samples for one count, and the seconds left they point to. */
export class Eta {
  private samples: Sample[] = [];

  add(t: number, done: number): void {
    const last = this.samples[this.samples.length - 1];
    if (last && done === last.done) return;
    if (last && done < last.done) this.samples = [];
    this.samples.push({ t, done });
    while (this.samples.length > 2 && t - this.samples[0].t > 300_000) this.samples.shift();
  }

  secondsLeft(done: number, total: number): number | null {
    if (done >= total || this.samples.length < 2) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const span = (last.t - first.t) / 1000;
    const gained = last.done - first.done;
    if (span < 20 || gained <= 0) return null;
    return (total - done) / (gained / span);
  }
}

/** Whether the judge on the graphics card has crawled for a minute or more. */
export class StallWatch {
  private samples: Sample[] = [];

  add(t: number, judged: number, judging: number): void {
    if (judging === 0) {
      this.samples = [];
      return;
    }
    const last = this.samples[this.samples.length - 1];
    if (!last || judged !== last.done || t - last.t >= 10_000) this.samples.push({ t, done: judged });
    while (this.samples.length > 1 && t - this.samples[0].t > 70_000) this.samples.shift();
  }

  stalled(): boolean {
    if (this.samples.length < 2) return false;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const span = (last.t - first.t) / 1000;
    if (span < 60) return false;
    const growth = last.done - first.done;
    return growth <= 0 || span / growth > 4;
  }
}

const pct = (v: number, total: number) => (total > 0 ? `${Math.round((v / total) * 100)}%` : "0%");
const seconds = (a: string | null, b: string | null) => {
  const x = a ? Date.parse(a) : NaN;
  const y = b ? Date.parse(b) : NaN;
  return Number.isFinite(x) && Number.isFinite(y) ? Math.max(0, (y - x) / 1000) : null;
};

/**
 * The scoring counter's note: how many photos are still to score (with the time left when known)
 * or how long scoring took, and how many photos could not be scored. A photo that could not be
 * scored (a cut file) is finished, not waiting: it never counts as still to score.
 */
export function scoreNote(c: CullCounts, secondsLeft: number | null): string {
  const still = Math.max(0, c.photos - c.scored - c.failed);
  const failed = c.failed > 0 ? ` · ${formatCount(c.failed)} couldn’t be scored` : "";
  if (still > 0) {
    return `${formatCount(still)} photos still to score${secondsLeft !== null ? ` · ${formatTimeLeft(secondsLeft)} left` : ""}${failed}`;
  }
  const took = seconds(c.startedAt, c.scoredAt);
  if (took !== null) return `Done in ${formatDuration(took)}${failed}`;
  return c.failed > 0 ? `Scoring finished${failed}` : "Every photo scored";
}

/**
 * The copy counter's note of a job that copies the whole card: "Copied in" only once every copy
 * is verified, with the copies' own time; what stopped it otherwise. A photographer reads this
 * before formatting the card.
 */
export function copyNoteOf(s: JobSummary, verified: number, total: number): string {
  const left = Math.max(0, total - verified);
  if (left > 0 || (s.destinations.length > 0 && s.backupComplete !== true)) {
    if (s.running && !s.paused) return "Copying from the card";
    // The counter shows the first drive; another may be the one still owing copies.
    const owed = left > 0 ? `${formatCount(left)} still to copy` : "another drive still owes copies";
    if (s.running) return `Paused · ${owed}`;
    return `${left > 0 ? `${formatCount(left)} not copied` : "Another drive still owes copies"} · the job has stopped`;
  }
  if (s.copySeconds) return `Copied in ${formatDuration(s.copySeconds)}`;
  return "Copy complete";
}

/**
 * The scoring and judge counts the counters show: those of the hand-off status once there is
 * one, the counts the job's badge and tab are decided from, so the counters never say other than
 * the badge beside them; before it, the cull view's own.
 */
export function progressCounts(view: CullCounts | null, handoff: HandoffStatus | null): CullCounts | null {
  const h = handoff?.counts;
  if (!h) return view;
  const decisions = view ?? { keepers: 0, look: 0, similar: 0, reject: 0 };
  return {
    ...h,
    keepers: decisions.keepers,
    look: decisions.look,
    similar: decisions.similar,
    reject: decisions.reject,
  };
}

export function CullCounters({ snapshot: s, counts: view, handoff }: { snapshot: JobSummary; counts: CullCounts | null; handoff: Handoff }) {
  const c = useMemo(() => progressCounts(view, handoff.status), [view, handoff.status]);
  const scoreEta = useRef(new Eta());
  const judgeEta = useRef(new Eta());
  const stall = useRef(new StallWatch());
  const [, tick] = useState(0);
  useEffect(() => {
    if (!c) return;
    const now = Date.now();
    scoreEta.current.add(now, c.scored);
    judgeEta.current.add(now, c.judged);
    stall.current.add(now, c.judged, c.judging);
  }, [c]);
  // The stall is looked at again at least every 5 s, also when no count moves.
  useEffect(() => {
    const timer = window.setInterval(() => {
      if (c) stall.current.add(Date.now(), c.judged, c.judging);
      tick((n) => n + 1);
    }, 5000);
    return () => window.clearInterval(timer);
  }, [c]);

  const first = s.destinations[0];
  const copyValue = first ? first.verified : s.counts.previewsDone;
  const copyTotal = first ? first.total : s.counts.photos;
  const selectFirst = s.selectFirst === true;
  const asked = handoff.status?.copyRequested === true;
  const copyNote = selectFirst
    ? asked
      ? copyValue < copyTotal
        ? "Copying your selects from the card"
        : "Every select is on the drive"
      : "Nothing copied yet · pick, then copy your selects"
    : copyNoteOf(s, copyValue, copyTotal);
  const out: Counter[] = [
    {
      key: "dest-copy",
      label: selectFirst ? "Selects copied" : "Copied",
      title: copyNote,
      value: copyValue,
      total: copyTotal,
      tone: copyTotal > 0 && copyValue >= copyTotal ? "success" : "accent",
      tag: pct(copyValue, copyTotal),
      note: copyNote,
    },
  ];
  if (c) {
    // No time left while nothing scores: the run that would do it is paused or over.
    const scoreLeft = s.running && !s.paused ? scoreEta.current.secondsLeft(c.scored, c.photos - c.failed) : null;
    let note = scoreNote(c, scoreLeft);
    const unsupported = s.counts.unsupported ?? 0;
    if (unsupported > 0) {
      note += ` · ${formatCount(unsupported)} card ${unsupported === 1 ? "file isn’t a photo" : "files aren’t photos"} ${selectFirst ? "(not culled)" : "(copied, not culled)"}`;
    }
    const scoreTone = c.failed > 0 ? "warning" : c.photos > 0 && c.scored >= c.photos ? "success" : "accent";
    out.push({ key: "ai-culled", label: "AI culled", title: note, value: c.scored, total: c.photos, tone: scoreTone, tag: pct(c.scored, c.photos), note });

    const judgeTotal = c.judged + c.judging;
    const judgeLeft = judgeEta.current.secondsLeft(c.judged, judgeTotal);
    let judgeNote: string;
    // A stopped job scores nothing more until it is resumed: nothing is waited for.
    if (c.pending > 0 || c.scored === 0) judgeNote = !s.running && s.status === "stopped" ? "Stopped" : "Waiting for scoring";
    else if (c.judging > 0) judgeNote = `Checking moments${judgeLeft !== null ? ` · ${formatTimeLeft(judgeLeft)} left` : ""} · more may be added`;
    else if (seconds(c.startedAt, c.doneAt) !== null) judgeNote = `Done in ${formatDuration(seconds(c.startedAt, c.doneAt) as number)}`;
    else judgeNote = "Every moment checked";
    const hint =
      c.judging > 0
        ? !c.judgeOnGpu
          ? "Running on the processor (no GPU)"
          : stall.current.stalled()
            ? "Slower than usual · another app may be using the graphics card"
            : null
        : null;
    out.push({
      key: "judge",
      label: "Vorn AI",
      title: judgeNote,
      value: c.judged,
      total: judgeTotal,
      tone: hint && c.judgeOnGpu ? "warning" : judgeTotal > 0 && c.judging === 0 ? "success" : "accent",
      tag: pct(c.judged, judgeTotal),
      note: hint ? `${judgeNote} · ${hint}` : judgeNote,
    });
    out.push({ key: "keepers", label: "Keepers", title: "Keepers", value: c.keepers, total: c.scored, tone: "success", tag: pct(c.keepers, c.scored), note: `${pct(c.keepers, c.scored)} of scored` });
    out.push({ key: "look", label: "Needs a look", title: "Needs a look", value: c.look, total: c.scored, tone: "warning", tag: pct(c.look, c.scored), note: "Quick review queue" });
  }
  return <Counters counters={out} />;
}
