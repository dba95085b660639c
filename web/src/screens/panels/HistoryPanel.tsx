// Every job run on this computer, filtered by words and status; opening one opens its tab.
import { useEffect, useState } from "react";
import type { Backend } from "../../bridge";
import { errorText } from "../../errors";
import { Panel } from "./Panel";

interface HistoryEntry {
  id: string;
  createdAt: string;
  sourceLabel?: string | null;
  galleryTitle?: string | null;
  status: string;
}

export function HistoryPanel({
  backend,
  searching,
  onOpenJob,
  onClose,
}: {
  backend: Backend;
  searching: boolean;
  onHideSearch: () => void;
  onOpenJob: (jobId: string) => void;
  onClose: () => void;
}) {
  const [jobs, setJobs] = useState<HistoryEntry[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  useEffect(() => {
    let live = true;
    backend.jobHistory().then(
      (list) => live && setJobs(list as HistoryEntry[]),
      (e) => live && setFailure(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [backend]);
  const name = (j: HistoryEntry) => j.galleryTitle || j.sourceLabel || "Job";
  const shown = (jobs ?? []).filter((j) => !searching || name(j).toLowerCase().includes(query.trim().toLowerCase()));
  return (
    <Panel title="Job history" onClose={onClose}>
      {searching && (
        <input
          className="vorn-input history-search"
          type="search"
          placeholder="Find a job"
          aria-label="Find a job"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          autoFocus
        />
      )}
      {failure && <p className="page-lede">{failure}</p>}
      {jobs && jobs.length === 0 && <p className="page-lede">No jobs yet.</p>}
      <ul className="history-list">
        {shown.map((j) => (
          <li key={j.id}>
            <button type="button" className="history-row" onClick={() => onOpenJob(j.id)}>
              <span className="history-name">{name(j)}</span>
              <span className="history-meta">{j.status}</span>
            </button>
          </li>
        ))}
      </ul>
    </Panel>
  );
}
