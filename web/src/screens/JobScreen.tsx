// One job's tab. The full progress, approval, share and hand-off view is built on this frame;
// here the tab shows the job's own state from its latest snapshot.
import type { Backend, JobSummary } from "../bridge";
import { formatCount } from "../format";
import { jobProgress, tabState } from "../jobs";
import { Dot } from "../controls/Dot";

export interface JobScreenProps {
  backend: Backend;
  jobId: string;
  snapshot: JobSummary | undefined;
  onClose: () => void;
}

export function JobScreen({ snapshot }: JobScreenProps) {
  if (!snapshot) {
    return (
      <main className="page job">
        <p className="page-lede">Loading…</p>
      </main>
    );
  }
  const state = tabState(snapshot);
  const copies = snapshot.destinations.reduce((n, d) => n + d.verified, 0);
  const total = snapshot.destinations.reduce((n, d) => n + d.total, 0);
  const percent = Math.round(jobProgress(snapshot) * 100);
  return (
    <main className="page job">
      <h1 className="page-title">{state.name}</h1>
      <p className="job-status">
        <Dot tone={state.tone} pulse={state.pulse} />
        <span>{state.text || "Stopped"}</span>
      </p>
      <div className="job-progress" role="progressbar" aria-label="Job progress" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${percent}%` }} />
      </div>
      <dl className="job-figures">
        <div>
          <dt>Copies verified</dt>
          <dd>
            {formatCount(copies)} of {formatCount(total)}
          </dd>
        </div>
        {snapshot.uploadsEnabled && (
          <div>
            <dt>In the gallery</dt>
            <dd>
              {formatCount(snapshot.counts.uploadsDone)} of {formatCount(snapshot.counts.photos)}
            </dd>
          </div>
        )}
      </dl>
    </main>
  );
}
