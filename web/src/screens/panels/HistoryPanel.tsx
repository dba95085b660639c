// Every job run on this computer, filtered by words and status; opening one opens its tab, and a
// finished job can leave the list (nothing on disk or in the gallery is touched).
import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import type { Backend, HistoryEntry, JobSummary } from "../../bridge";
import { Button } from "../../controls/Button";
import { OwnIcon } from "../../controls/icons";
import { Modal } from "../../controls/Modal";
import { Select } from "../../controls/Select";
import { TryAgain } from "../../controls/TryAgain";
import { errorText } from "../../errors";
import {
  STATUS_FILTERS,
  canRemove,
  historyLine,
  historyResults,
  historyTitle,
  matchesWords,
  progressKey,
  statusChip,
  statusCounts,
} from "../../history";
import { useReading } from "../../reading";
import { useSubscription } from "../../subscription";
import { Panel } from "./Panel";
import "./history.css";

export function HistoryPanel({
  backend,
  searching,
  onHideSearch,
  onOpenJob,
  onClose,
}: {
  backend: Backend;
  /** Whether the header's search button has the job search open. */
  searching: boolean;
  onHideSearch: () => void;
  onOpenJob: (jobId: string) => void;
  onClose: () => void;
}) {
  const history = useReading(backend.jobHistory);
  const jobs = history.value;
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [status, setStatus] = useState("all");
  // Jobs removed while the panel is open: a read that was already on its way, or one made for
  // a later progress payload, may still list them.
  const [removed, setRemoved] = useState<ReadonlySet<string>>(() => new Set());
  const [asking, setAsking] = useState<HistoryEntry | null>(null);
  const [removing, setRemoving] = useState(false);

  // The progress key of each job's last payload (progressKey): a payload with the same key again
  // brings nothing new for this list.
  const keys = useRef(new Map<string, string>());
  // What the payloads seen so far brought is not shown after a failed read: the next one reads
  // again, whatever its key.
  useEffect(() => {
    if (history.failure !== null) keys.current.clear();
  }, [history.failure]);
  useSubscription(backend.onProgress, (summary: JobSummary) => {
    const key = progressKey(summary);
    if (keys.current.get(summary.jobId) === key) return;
    keys.current.set(summary.jobId, key);
    history.again();
  });

  useEffect(() => {
    if (!searching) setQuery("");
  }, [searching]);

  const listed = useMemo(() => (jobs ?? []).filter((j) => !removed.has(j.id)), [jobs, removed]);
  const matching = useMemo(() => listed.filter((j) => matchesWords(j, query)), [listed, query]);
  const shown = status === "all" ? matching : matching.filter((j) => j.status === status);
  const counts = useMemo(() => statusCounts(matching), [matching]);
  const options = STATUS_FILTERS.map((f) => ({ ...f, detail: String(counts[f.value] ?? 0) }));

  const remove = async (job: HistoryEntry) => {
    setRemoving(true);
    try {
      await backend.hideJob(job.id);
      setRemoved((r) => new Set(r).add(job.id));
      setRemoveError(null);
    } catch (e) {
      setRemoveError(errorText(e));
    } finally {
      setRemoving(false);
      setAsking(null);
    }
  };

  return (
    <Panel
      title="Job history"
      lede="Every card ingested on this computer. Open a job to see its backups, uploads and failed files."
      footer={jobs && `${shown.length} ${shown.length === 1 ? "job" : "jobs"}`}
      onClose={onClose}
    >
      <div className="history">
        {(searching || listed.length > 0) && (
          <div className="history-filters">
            {searching && (
              <div className="history-search">
                <input
                  className="vorn-input"
                  type="search"
                  maxLength={120}
                  placeholder="Find a job: number, name, card or gallery"
                  aria-label="Find a job"
                  value={query}
                  onChange={(e) => setQuery(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Escape") {
                      e.preventDefault();
                      onHideSearch();
                    }
                  }}
                  autoFocus
                />
                <button
                  type="button"
                  className="vorn-button vorn-button--icon vorn-button--small"
                  title="Close job search"
                  aria-label="Close job search"
                  onClick={onHideSearch}
                >
                  <X size={14} aria-hidden="true" />
                </button>
              </div>
            )}
            {listed.length > 0 && (
              <div className="history-status">
                <Select
                  value={status}
                  options={options}
                  onChange={setStatus}
                  minListWidth={200}
                  valueText={(o) => `Status: ${o.label}`}
                />
              </div>
            )}
          </div>
        )}
        {removeError && (
          <p className="history-error" role="alert">
            {removeError}
          </p>
        )}
        {history.failure && <TryAgain text={history.failure} onRetry={history.again} />}
        {jobs === null && !history.failure && <p className="history-note">Loading jobs…</p>}
        {jobs !== null && listed.length === 0 && (
          <p className="history-note">No jobs yet. Jobs you start appear here, with what was backed up and published.</p>
        )}
        {listed.length > 0 && shown.length === 0 && <p className="history-note">No jobs match. Try other words or another status.</p>}
        {shown.length > 0 && (
          <ul className="history-list">
            {shown.map((job) => (
              <HistoryRow key={job.id} job={job} onOpen={() => onOpenJob(job.id)} onRemove={() => setAsking(job)} />
            ))}
          </ul>
        )}
      </div>
      {asking && (
        <Modal
          title="Remove this job from history?"
          description="It only leaves this list. Nothing is deleted: copies stay on your drives and published photos stay in the gallery."
          onClose={() => !removing && setAsking(null)}
        >
          <div className="history-confirm">
            <Button variant="secondary" onClick={() => setAsking(null)} disabled={removing}>
              Keep it
            </Button>
            <Button variant="primary" loading={removing} onClick={() => remove(asking)}>
              Remove
            </Button>
          </div>
        </Modal>
      )}
    </Panel>
  );
}

function HistoryRow({ job, onOpen, onRemove }: { job: HistoryEntry; onOpen: () => void; onRemove: () => void }) {
  const chip = statusChip(job.status);
  const results = historyResults(job);
  return (
    <li className="history-item">
      <button type="button" className="history-row" title="Open this job in its own tab" onClick={onOpen}>
        <span className="history-text">
          <span className="history-title">{historyTitle(job)}</span>
          <span className="history-line">{historyLine(job)}</span>
          <span className={`history-results${results.tone ? ` vorn-tone-${results.tone}` : ""}`}>{results.text}</span>
        </span>
        <span className={`vorn-chip vorn-tone-${chip.tone}`}>{chip.label}</span>
        <OwnIcon name="chevron" size={16} className="history-chevron" />
      </button>
      {canRemove(job.status) ? (
        <button
          type="button"
          className="vorn-button vorn-button--icon history-remove"
          title="Remove from history (nothing is deleted)"
          aria-label="Remove from history (nothing is deleted)"
          onClick={onRemove}
        >
          <OwnIcon name="trash" size={16} />
        </button>
      ) : (
        // Keeps the rows of running jobs as wide as the others.
        <span className="history-remove-space" aria-hidden="true" />
      )}
    </li>
  );
}
