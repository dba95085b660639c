// The three overlays opened from the header. Their full contents (settings and help, photo
// search, job history) are built on these shells.
import { useEffect, useState, type ReactNode } from "react";
import { X } from "lucide-react";
import type { Account, AppInfo, Backend, UpdateStatus } from "../bridge";
import { errorText } from "../errors";

function Panel({ title, onClose, children }: { title: string; onClose: () => void; children?: ReactNode }) {
  return (
    <section className="panel" aria-label={title}>
      <div className="panel-head">
        <h1 className="page-title">{title}</h1>
        <button type="button" className="vorn-button vorn-button--icon" title="Close" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {children}
    </section>
  );
}

export function SettingsPanel({
  backend,
  onClose,
}: {
  backend: Backend;
  account: Account | null;
  update: UpdateStatus;
  jobActive: boolean;
  onClose: () => void;
}) {
  const [about, setAbout] = useState("Loading…");
  useEffect(() => {
    let live = true;
    backend.appInfo().then(
      (info: AppInfo) => live && setAbout(`Version ${info.version} · ${info.os}`),
      (e) => live && setAbout(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [backend]);
  return (
    <Panel title="Settings and help" onClose={onClose}>
      <p className="page-lede">{about}</p>
    </Panel>
  );
}

export function SearchPanel({ onClose }: { backend: Backend; onClose: () => void }) {
  return <Panel title="Search photos on this computer" onClose={onClose} />;
}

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
