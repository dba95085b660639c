// What needs the photographer: each failed or held file with its reason, the retry and publish
// buttons, and, for a finished job whose list is empty, why it still needs attention.
import type { Backend, JobSummary } from "../../bridge";
import { attentionActions, attentionDestination, attentionReasons, heldCount, stageTag, wholeDriveItem } from "../../jobScreen";
import { formatCount, lastSegment } from "../../format";
import { openable } from "../../openAddress";
import { Button } from "../../controls/Button";

export function AttentionCard({
  snapshot: s,
  backend,
  run,
}: {
  snapshot: JobSummary;
  backend: Backend;
  run: (action: () => Promise<unknown>) => void;
}) {
  const items = s.attention ?? [];
  const total = s.attentionTotal ?? 0;
  const held = heldCount(s.counts);
  const { publishHeld, retryFailed } = attentionActions(s);
  const reasons = attentionReasons(s);
  // An upgrade address comes from the service: it goes to the application's opener, which
  // checks it, and only when it is a web address at all; otherwise the plan page opens.
  const upgrade = (url: string | null) =>
    run(() => (url && openable(url) ? backend.openStudioPage(url) : backend.openPlanPage()));
  return (
    <section className="job-card job-attention" aria-label="Needs attention">
      <header className="job-card-head">
        <h2>Needs attention</h2>
        <span className={`vorn-chip vorn-tone-${total > held ? "danger" : "neutral"}`}>{formatCount(total)}</span>
        <span className="job-card-actions">
          {publishHeld && <Button onClick={() => run(() => backend.retryFailed(s.jobId))}>{publishHeld}</Button>}
          {retryFailed && <Button onClick={() => run(() => backend.retryFailed(s.jobId))}>Retry failed</Button>}
        </span>
      </header>
      {items.length === 0 && reasons.length === 0 && <p className="job-muted">Nothing needs attention.</p>}
      {reasons.length > 0 && (
        <ul className="job-attention-reasons">
          {reasons.map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
      )}
      {items.length > 0 && (
        <ul className="job-attention-list">
          {items.map((item, i) => {
            const dest = attentionDestination(item, s);
            // A whole drive's trouble stands for the drive itself, and its reason names it: the
            // row names it there once, not as the file, the destination and the reason.
            const wholeDrive = wholeDriveItem(item, s);
            return (
              <li key={`${item.stage}-${item.fileId}-${item.destIdx ?? ""}-${i}`} className="job-attention-item">
                {!wholeDrive && <span className="job-attention-name">{lastSegment(item.relPath)}</span>}
                <span className="vorn-chip vorn-tone-neutral">{stageTag(item.stage)}</span>
                {dest && !wholeDrive && <span className="job-muted">{dest}</span>}
                <span className="job-attention-reason">{item.reason}</span>
                {item.stage === "plan" && (
                  <span className="job-attention-upgrade">
                    <Button variant="tertiary" size="small" onClick={() => upgrade(item.upgradeUrl)}>
                      Upgrade
                    </Button>{" "}
                    on Pro or Studio, then choose {publishHeld ?? "Publish held RAW photos"}.
                  </span>
                )}
                {item.stage === "backup" && item.previewLive && (
                  <span className="vorn-tone-danger">Preview is live, but the backup is not safe</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
