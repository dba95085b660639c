// One job's tab: its progress as the snapshots arrive, the controls that pause, stop, resume and
// close it, what needs attention, whether the card is safe to remove, the share link, and for
// jobs with approval or cull the views that switch between them.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Check, Pause, Play } from "lucide-react";
import type { Backend, JobSummary } from "../bridge";
import { formatBytes, formatClock, formatCount, formatDuration, lastSegment } from "../format";
import { afterWork, type HandoffRead, completeSnapshot, counters, finishedLine, headDetails, statusChip, uploadsWaitingText, videoStatusText } from "../jobScreen";
import { errorText } from "../errors";
import { haltingText } from "../jobs";
import { Button } from "../controls/Button";
import { Dot } from "../controls/Dot";
import { ViewSwitch, type ViewSwitchOption } from "../controls/ViewSwitch";
import { useSubscription } from "../subscription";
import { Counters } from "./job/Counters";
import { AttentionCard } from "./job/AttentionCard";
import { BackupSafety } from "./job/BackupSafety";
import { UnplugPanel } from "./job/UnplugPanel";
import { ShareButton } from "./job/SharePanel";
import { HandoffActionButton, HandoffLine, useHandoff } from "./job/Handoff";
import { ApprovalView } from "./job/ApprovalView";
import { CullView } from "./job/CullView";

export interface JobScreenProps {
  backend: Backend;
  jobId: string;
  /** The latest snapshot of this job, kept by the root view from `get_snapshot` and "job-progress". */
  snapshot: JobSummary | undefined;
  /** Plumeris is out of reach, as the header says it too (plumerisOffline). */
  offline: boolean;
  /** Why the first snapshot could not be read, until a retry or a snapshot replaces it. */
  loadError: string | null;
  /** Asks for the first snapshot again. */
  onReload: () => void;
  onClose: () => void;
  /** The job's hand-off as last read, kept by the root view, which draws the job's tab from it. */
  handoff: HandoffRead;
  /** Changes the job's hand-off kept by the root view. */
  onHandoff: (jobId: string, next: (was: HandoffRead) => HandoffRead) => void;
}

type View = "approve" | "cull" | "overview";

const localTime = (stamp: string | null | undefined, seconds = false): string => {
  const d = stamp ? new Date(stamp) : null;
  return d && !Number.isNaN(d.getTime()) ? formatClock(d, seconds) : (stamp ?? "");
};

export function JobScreen({ backend, jobId, snapshot: raw, offline, loadError, onReload, onClose, handoff: read, onHandoff }: JobScreenProps) {
  const [error, setError] = useState<string | null>(null);
  const [cullTick, setCullTick] = useState(0);
  const [view, setView] = useState<View | null>(null);
  const snapshot = useMemo(() => raw && completeSnapshot(raw), [raw]);

  useSubscription(backend.onCullProgress, (id) => id === jobId && setCullTick((t) => t + 1));
  useSubscription(backend.onJobError, (id, message) => id === jobId && setError(message));

  // The first snapshot sets the starting view once; afterwards only the switch changes it.
  useEffect(() => {
    if (snapshot && view === null) setView(snapshot.cull ? "cull" : "approve");
  }, [snapshot, view]);

  const run = useCallback((action: () => Promise<unknown>) => {
    action().catch((e) => setError(errorText(e)));
  }, []);
  const handoff = useHandoff(backend, snapshot, cullTick, setError, { read, change: (next) => onHandoff(jobId, next) });
  const after = snapshot ? afterWork(snapshot, handoff.status, handoff.running === "sort") : null;

  if (!snapshot) {
    const failed = loadError ?? error;
    return (
      <main className="page job">
        {failed === null ? (
          <p className="page-lede">Loading job…</p>
        ) : (
          <p className="job-error" role="alert">
            {failed}
          </p>
        )}
        {loadError !== null && (
          // Closing the tab only stops showing the job; a job that runs goes on, and its tab
          // comes back with the next start of the window.
          <div className="job-load-actions">
            <Button variant="primary" onClick={onReload}>
              Try again
            </Button>
            <Button onClick={onClose}>Close job</Button>
          </div>
        )}
      </main>
    );
  }
  const s = snapshot;
  const c = s.counts;
  const chip = statusChip(s.status);
  const hasViews = s.review === true || s.cull === true;
  const shown: View = !hasViews ? "overview" : view === "approve" && s.review ? "approve" : view === "cull" && s.cull ? "cull" : "overview";
  const viewOptions: ViewSwitchOption<View>[] = [];
  if (s.review) viewOptions.push({ value: "approve", label: c.reviewWaiting > 0 ? `Approve · ${formatCount(c.reviewWaiting)}` : "Approve" });
  if (s.cull) viewOptions.push({ value: "cull", label: "Cull" });
  viewOptions.push({ value: "overview", label: "Overview" });
  const canShare = s.uploadsEnabled && !!s.galleryId && (c.uploadsDone > 0 || c.videosReady > 0);
  const finished = finishedLine(s, formatDuration);
  const halting = haltingText(s);

  return (
    <main className="page job">
      <header className="job-head">
        <div className="job-head-text">
          <h1 className="page-title">{s.galleryTitle || s.sourceLabel || "Job"}</h1>
          <p className="job-muted">
            From <code>{s.sourceLabel || s.source}</code>
            {headDetails(s, localTime(s.createdAt))}
          </p>
          {s.cull && <HandoffLine handoff={handoff} backend={backend} />}
          {finished && <p className="job-muted">{finished}</p>}
        </div>
        <div className="job-head-actions">
          {hasViews && <ViewSwitch label="Job view" options={viewOptions} value={shown} onChange={setView} />}
          {s.cull && <HandoffActionButton handoff={handoff} />}
          {s.halting === "stopping" ? (
            // Neither pausing nor resuming a run on its way out: the chip says what it does.
            <span className="vorn-chip vorn-tone-accent">{halting}</span>
          ) : s.running ? (
            s.paused ? (
              <Button
                icon={<Play size={16} />}
                title={`${halting ? "Pausing" : "Paused"} · press to resume`}
                onClick={() => run(() => backend.resumeJob(jobId))}
              >
                {halting ?? "Paused"}
              </Button>
            ) : (
              <Button icon={<Pause size={16} />} title="Running · press to pause" onClick={() => run(() => backend.pauseJob(jobId))}>
                Running
              </Button>
            )
          ) : (
            // What still works after the run stands in place of the status word, as on the tab.
            <span className={`vorn-chip vorn-tone-${after ? "accent" : chip.tone}`}>{after ?? chip.label}</span>
          )}
          {canShare && <ShareButton backend={backend} galleryId={s.galleryId as string} onError={setError} />}
        </div>
      </header>

      {s.status === "queued" && (
        <p className="job-queued">Another job is reading this card. This one starts by itself as soon as that job finishes.</p>
      )}

      {shown === "approve" && <ApprovalView backend={backend} jobId={jobId} previewsDone={c.previewsDone} />}
      {shown === "cull" && <CullView backend={backend} jobId={jobId} snapshot={s} cullTick={cullTick} handoff={handoff} onError={setError} />}
      {shown === "overview" && <Overview snapshot={s} backend={backend} run={run} />}

      {error && (
        <p className="job-error" role="alert">
          {error}
        </p>
      )}

      <footer className="job-footer">
        <span className="job-footer-state">
          <Dot tone={offline ? "warning" : "success"} />{" "}
          {offline ? (s.uploadsEnabled && s.running ? "Network offline · uploads retrying" : "Network offline") : "Network online"}
          {s.folderName && (
            <>
              <span className="job-sep" aria-hidden="true">
                |
              </span>
              <span>{s.folderName}</span>
            </>
          )}
        </span>
        <span className="job-footer-actions">
          {s.running ? (
            <Button onClick={() => run(() => backend.stopJob(jobId))}>Stop job</Button>
          ) : (
            <>
              {s.status === "queued" && <Button onClick={() => run(() => backend.stopJob(jobId))}>Remove from queue</Button>}
              {s.status === "stopped" && (
                <Button variant="primary" onClick={() => run(() => backend.resumeJob(jobId))}>
                  Resume job
                </Button>
              )}
              {s.status !== "queued" && <Button onClick={onClose}>Close job</Button>}
            </>
          )}
        </span>
      </footer>
    </main>
  );
}

function Overview({ snapshot: s, backend, run }: { snapshot: JobSummary; backend: Backend; run: (a: () => Promise<unknown>) => void }) {
  const c = s.counts;
  const previews = (s.recentPreviews ?? []).filter((p): p is string => typeof p === "string");
  return (
    <div className="job-overview">
      {s.uploadsEnabled && (
        <section className="job-card job-uploads" aria-label="Uploads">
          {s.firstVisibleAt ? (
            <p>
              <Dot tone="success" /> First photo reached the gallery at {localTime(s.firstVisibleAt, true)} ·{" "}
              {formatCount(c.uploadsDone)} photos in the gallery
            </p>
          ) : (
            <p className="job-muted">{uploadsWaitingText(s)}</p>
          )}
          {s.galleryId && (
            <Button variant="tertiary" size="small" onClick={() => run(() => backend.openGallery(s.galleryId as string))}>
              Open gallery
            </Button>
          )}
          {previews.length > 0 && (
            <div className="job-strip">
              {previews.map((p) => (
                <span key={p} className="job-strip-thumb">
                  <img src={backend.previewSrc(p)} alt="" />
                  <Check size={12} className="job-strip-check" aria-hidden="true" />
                </span>
              ))}
            </div>
          )}
        </section>
      )}
      <Counters counters={counters(s)} />
      {(c.videos > 0 || s.videoNotice) && (
        <section className="job-card job-videos" aria-label="Videos">
          <h2>Videos</h2>
          {c.videos > 0 && (
            <p className="job-muted">
              {formatCount(c.videosReady)} of {formatCount(c.videos)} in the gallery
              {c.videosProcessing > 0 && ` · ${formatCount(c.videosProcessing)} processing`}
              {` · ${formatBytes(c.videoBytesSent)} of ${formatBytes(c.videoBytes)} sent`}
            </p>
          )}
          {s.videoNotice && <p>{s.videoNotice} Videos are backed up, not published.</p>}
          <ul className="job-video-list">
            {(s.videos ?? []).map((v) => {
              const tone = v.status === "ready" ? "success" : v.status === "failed" ? "warning" : "accent";
              const moving = v.status === "uploading" || v.status === "pending";
              return (
                <li key={v.fileId}>
                  <span>{lastSegment(v.relPath)}</span>{" "}
                  <span className="job-muted">
                    {videoStatusText(v.status)}
                    {moving && ` · ${formatBytes(v.sent)} of ${formatBytes(v.bytes)}`}
                  </span>
                  <div className={`job-bar vorn-tone-${tone}`}>
                    <span style={{ width: `${v.bytes > 0 ? Math.min(100, (v.sent / v.bytes) * 100) : 0}%` }} />
                  </div>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      <AttentionCard snapshot={s} backend={backend} run={run} />
      {s.destinations.length > 0 && <BackupSafety snapshot={s} />}
      {!s.running && <UnplugPanel snapshot={s} backend={backend} />}
    </div>
  );
}
