// The hand-off of a culled job's selects: the state fetched from the application (throttled, and
// only while the window is seen), the line under the title and the action button beside the
// view switch.
import { useCallback, useEffect, useRef, useState } from "react";
import { ArrowRight, FolderOpen, HardDrive, Send } from "lucide-react";
import type { Backend, JobSummary } from "../../bridge";
import {
  commonParent,
  handoffAction,
  handoffProblemsText,
  handoffSummary,
  handoffTitle,
  HandoffFetchGate,
  handoffBehindRun,
  notSortedText,
  sortSettled,
  sentText,
  type HandoffActionKind,
  type HandoffRead,
  type HandoffStatus,
} from "../../jobScreen";
import { errorText } from "../../errors";
import { formatClock, formatCount } from "../../format";
import { Button } from "../../controls/Button";
import { useDismiss } from "../../controls/dismiss";

export interface Handoff {
  status: HandoffStatus | null;
  /** The status was read while the job's run still went, which the snapshot says is over. */
  behindRun: boolean;
  running: HandoffActionKind | null;
  act: (kind: HandoffActionKind) => void;
  /** Why the last action asked for failed, said beside its button: the page's foot is out of sight. */
  failed: { kind: HandoffActionKind; text: string } | null;
  refresh: () => void;
}

/**
 * Where a job's hand-off is kept (the root view's), and how it changes: the job's tab is drawn
 * from the same read, so it never says other than the job's head, not even for one draw.
 */
export interface HandoffHeld {
  read: HandoffRead;
  change: (next: (was: HandoffRead) => HandoffRead) => void;
}

export function useHandoff(backend: Backend, s: JobSummary | undefined, cullTick: number, onError: (text: string) => void, held: HandoffHeld): Handoff {
  const { status, running } = held.read;
  const change = useRef(held.change);
  change.current = held.change;
  const setStatus = useCallback((h: HandoffStatus | null) => change.current((was) => (was.status === h ? was : { ...was, status: h })), []);
  const setRunning = useCallback((kind: HandoffActionKind | null) => change.current((was) => (was.running === kind ? was : { ...was, running: kind })), []);
  const gate = useRef(new HandoffFetchGate());
  // The first status of an opened job is checked against the drive by the application.
  const opened = useRef(true);
  const culled = s?.cull === true;
  const jobId = s?.jobId ?? "";
  const error = useRef(onError);
  error.current = onError;
  const [failed, setFailed] = useState<{ kind: HandoffActionKind; text: string } | null>(null);

  // The fetch a turned-away one is owed to (see HandoffFetchGate), at most one waiting.
  const owed = useRef<number | null>(null);
  const latest = useRef<(forced: boolean) => void>(() => {});
  const payOwed = useCallback(() => {
    const wait = gate.current.owedIn(Date.now());
    if (wait === null || owed.current !== null) return;
    const forced = gate.current.owedIsForced();
    owed.current = window.setTimeout(() => {
      owed.current = null;
      latest.current(forced);
    }, wait);
  }, []);
  useEffect(
    () => () => {
      if (owed.current !== null) window.clearTimeout(owed.current);
    },
    [],
  );

  const fetchNow = useCallback(
    (forced: boolean) => {
      if (!culled) return;
      if (!gate.current.begin(Date.now(), { forced, hidden: document.visibilityState === "hidden" })) {
        payOwed();
        return;
      }
      const first = opened.current;
      opened.current = false;
      backend
        .cullHandoff(jobId, first)
        .then(
          (h) => setStatus(h as HandoffStatus),
          (e) => {
            if (first) opened.current = true;
            error.current(errorText(e));
          },
        )
        .finally(() => {
          gate.current.end(Date.now());
          payOwed();
        });
    },
    [backend, jobId, culled, payOwed, setStatus],
  );
  latest.current = fetchNow;

  // Where the run stands. When it moves (the run ended, stopped, paused or resumed) the status
  // is read at once: what the job waits for has changed with it, and the line, the badge and the
  // tab would otherwise say for seconds what no longer is.
  const runKey = s ? `${s.status}|${s.running}|${s.paused}|${s.halting ?? ""}` : "";
  const lastRunKey = useRef<string | null>(null);
  useEffect(() => {
    if (!culled) {
      setStatus(null);
      return;
    }
    const moved = lastRunKey.current !== null && lastRunKey.current !== runKey;
    lastRunKey.current = runKey;
    fetchNow(moved);
  }, [s, cullTick, culled, fetchNow, runKey, setStatus]);

  useEffect(() => {
    if (!culled) return;
    const seen = () => document.visibilityState === "visible" && fetchNow(true);
    const focus = () => fetchNow(true);
    document.addEventListener("visibilitychange", seen);
    window.addEventListener("focus", focus);
    return () => {
      document.removeEventListener("visibilitychange", seen);
      window.removeEventListener("focus", focus);
    };
  }, [culled, fetchNow]);

  const act = (kind: HandoffActionKind) => {
    if (running) return;
    setRunning(kind);
    setFailed(null);
    const call = kind === "sort" ? backend.sortCull : kind === "copy" ? backend.copySelects : backend.sendToLightroom;
    call(jobId)
      .then(
        (h) => setStatus(h as HandoffStatus),
        (e) => setFailed({ kind, text: errorText(e) }),
      )
      .finally(() => {
        gate.current.touch(Date.now());
        setRunning(null);
      });
  };

  return { status, behindRun: handoffBehindRun(s, status), running, act, failed, refresh: () => fetchNow(true) };
}

export function HandoffLine({ handoff, backend }: { handoff: Handoff; backend: Backend }) {
  const [open, setOpen] = useState(false);
  // Why the folder could not be shown, beside the button that was pressed: the screen's error
  // line is at the foot of the page, out of sight from here.
  const [revealError, setRevealError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(open, [box], () => setOpen(false));
  const h = handoff.status;
  const summary = handoffSummary(h, handoff.behindRun);
  if (!h || summary === null) return null;
  const sorted = sortSettled(h) || h.state === "sent";
  const folder = sorted ? commonParent(h.selects?.path ?? null, h.others?.path ?? null) : null;
  const plainSummary = h.selectFirst && !h.copyRequested;
  const sent = sentText(h, (d) => formatClock(d));
  const problems = h.problems ?? [];
  const problemsText = sorted ? handoffProblemsText(h) : null;
  const details = (
    <>
      <p>Selects: {h.selects?.path ?? "Not on this job"}</p>
      <p>Others: {h.others?.path ?? "Not on this job"}</p>
      {h.notSorted > 0 && <p>{h.notSortedText || notSortedText(h.notSorted)}</p>}
      {problems.map((p) => (
        <p key={p}>{p}</p>
      ))}
    </>
  );
  return (
    <div className="job-handoff" title={sorted ? handoffTitle(h) : undefined} ref={box}>
      {!sorted || plainSummary ? (
        <span>{summary}</span>
      ) : (
        <>
          <span>Selects {formatCount(h.selects?.photos ?? 0)}</span> · <span>Others {formatCount(h.others?.photos ?? 0)}</span>
          {folder && (
            <>
              {" "}
              <ArrowRight size={14} aria-hidden="true" />{" "}
              <button type="button" className="job-handoff-folder" aria-expanded={open} onClick={() => setOpen(!open)}>
                {folder}
              </button>{" "}
              <Button
                variant="ghost"
                size="small"
                icon={<FolderOpen size={14} />}
                onClick={() => {
                  setRevealError(null);
                  backend.revealInFolder(folder).catch((e: unknown) => setRevealError(errorText(e)));
                }}
              >
                Show folder
              </Button>
              {revealError && (
                <span className="job-handoff-error" role="alert">
                  {revealError}
                </span>
              )}
            </>
          )}
          {sent && (
            <>
              {" · "}
              <span>{sent}</span>
            </>
          )}
        </>
      )}
      {problemsText && (
        <p className="job-handoff-problems">
          {problemsText}
          {sortSettled(h) && (
            <>
              {" · "}
              <Button variant="tertiary" size="small" disabled={handoff.running !== null} onClick={() => handoff.act("sort")}>
                {handoff.running === "sort" ? "Sorting…" : "Sort again"}
              </Button>
              <ActionFailure handoff={handoff} kind="sort" />
            </>
          )}
        </p>
      )}
      {open && (
        <div className="job-handoff-popover" role="dialog" aria-label="Where the photos were sorted">
          <strong>Where the photos were sorted</strong>
          {details}
        </div>
      )}
    </div>
  );
}

/** Why the action of `kind` failed, beside its button; nothing while it has not failed. */
function ActionFailure({ handoff, kind }: { handoff: Handoff; kind: HandoffActionKind }) {
  if (handoff.failed?.kind !== kind) return null;
  return (
    <span className="job-handoff-error" role="alert">
      {handoff.failed.text}
    </span>
  );
}

export function HandoffActionButton({ handoff }: { handoff: Handoff }) {
  const a = handoffAction(handoff.status);
  if (!a) return null;
  if (a.kind === "copying") return <Button loading>{a.label}</Button>;
  if (a.kind === "copy") {
    return (
      <>
        <Button
          variant="primary"
          icon={<HardDrive size={16} />}
          disabled={a.disabled || handoff.running !== null}
          loading={handoff.running === "copy"}
          onClick={() => handoff.act("copy")}
        >
          {a.label}
        </Button>
        <ActionFailure handoff={handoff} kind="copy" />
      </>
    );
  }
  return (
    <>
      <Button
        variant="primary"
        icon={<Send size={16} />}
        disabled={a.disabled || handoff.running !== null}
        loading={handoff.running === "send"}
        onClick={() => handoff.act("send")}
      >
        {a.label}
      </Button>
      <ActionFailure handoff={handoff} kind="send" />
    </>
  );
}
