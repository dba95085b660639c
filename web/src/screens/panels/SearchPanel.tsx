// Photo search: the model download, the searched folders and the hits.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Download, FolderPlus, ImageOff, Search, X } from "lucide-react";
import type { Backend, FolderStats, IndexState, SearchHit, SearchModelState, SearchStatus } from "../../bridge";
import { Button } from "../../controls/Button";
import { TryAgain } from "../../controls/TryAgain";
import { errorText } from "../../errors";
import { formatBytes, formatCount } from "../../format";
import { useReading } from "../../reading";
import { Panel } from "./Panel";
import "./search.css";

const QUERY_MAX = 300;
const PICK_TITLE = "Choose a folder of photos to search";

/**
 * How long an indexing pass still takes, or null before its first photo gives a pace. "Almost
 * done" only once most of the pass is behind it: a fast pass at its first photos has a minute
 * left, not almost none of its work.
 */
export function indexTimeLeft(done: number, total: number, perPhotoMs: number): string | null {
  if (done <= 0 || perPhotoMs <= 0) return null;
  const restSeconds = (Math.max(0, total - done) * perPhotoMs) / 1000;
  if (restSeconds > 90) return `about ${Math.round(restSeconds / 60)} min left`;
  if (done * 2 >= total) return "almost done";
  return `about ${Math.max(1, Math.round(restSeconds / 60))} min left`;
}

/** What the index is doing, in one line; null when there is nothing to say. */
export function indexLine(index: IndexState): string | null {
  switch (index.state) {
    case "scanning":
      return "Looking for new, changed and deleted photos…";
    case "indexing": {
      const left = indexTimeLeft(index.done, index.total, index.perPhotoMs);
      return `Indexing ${formatCount(index.done)} of ${formatCount(index.total)} · ${left ? `${left} · ` : ""}runs in the background, ingest jobs come first`;
    }
    case "paused":
      return `Paused at ${formatCount(index.done)} of ${formatCount(index.total)} while an ingest job runs. Indexing continues when it finishes.`;
    case "failed":
      return index.message;
    default:
      return null;
  }
}

function Bar({ label, done, total }: { label: string; done: number; total: number }) {
  const percent = total > 0 ? Math.min(100, Math.max(0, (done / total) * 100)) : 0;
  return (
    <div className="search-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={total} aria-valuenow={done}>
      <div className="search-bar-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

function ModelCard({
  model,
  starting,
  onDownload,
  onCancel,
}: {
  model: SearchModelState;
  starting: boolean;
  onDownload: () => void;
  onCancel: () => void;
}) {
  let line: string;
  if (model.state === "downloading") line = `${formatBytes(model.done)} of ${formatBytes(model.total)}`;
  else if (model.state === "failed") line = model.message;
  else {
    const size = model.state === "notInstalled" ? (model.size ?? 0) : 0;
    line = `EmbeddingGemma 2 by Google (Apache 2.0), ${formatBytes(size)}, downloaded once and checked. After that, search works offline.`;
  }
  return (
    <div className="search-model">
      <div className="search-model-text">
        <h2 className="search-heading">Download the search model</h2>
        <p className={model.state === "failed" ? "search-model-line search-danger" : "search-model-line"}>{line}</p>
        {model.state === "downloading" && <Bar label="Search model download" done={model.done} total={model.total} />}
      </div>
      {model.state === "downloading" ? (
        <Button onClick={onCancel}>Cancel</Button>
      ) : (
        <Button variant="primary" icon={<Download size={16} aria-hidden="true" />} loading={starting} onClick={onDownload}>
          {model.state === "failed" ? "Try again" : "Download"}
        </Button>
      )}
    </div>
  );
}

function HitCard({
  backend,
  hit,
  onOpen,
  onReveal,
}: {
  backend: Backend;
  hit: SearchHit;
  onOpen: (hit: SearchHit) => void;
  onReveal: (hit: SearchHit) => void;
}) {
  return (
    <li className="search-hit">
      <button type="button" className="search-hit-thumb" title={`Open ${hit.name}`} aria-label={`Open ${hit.name}`} onClick={() => onOpen(hit)}>
        {hit.thumb ? (
          <img src={backend.previewSrc(hit.thumb, hit.thumbVersion ?? undefined)} alt="" loading="lazy" />
        ) : (
          <span className="search-hit-none">
            <ImageOff size={18} aria-hidden="true" />
            No preview
          </span>
        )}
      </button>
      <span className="search-hit-name" title={hit.path}>
        {hit.name}
      </span>
      {hit.moment && <span className="search-hit-moment">{hit.moment}</span>}
      <span className="search-hit-links">
        <button type="button" className="vorn-link" onClick={() => onOpen(hit)}>
          Open
        </button>
        <button type="button" className="vorn-link vorn-link--quiet" onClick={() => onReveal(hit)}>
          Show in folder
        </button>
      </span>
    </li>
  );
}

interface Found {
  photos: SearchHit[];
  selects: SearchHit[];
}

/** The selects to show, grouped by job in the order each job first appears. */
export function selectGroups(selects: SearchHit[]): { jobId: string; title: string; hits: SearchHit[] }[] {
  const strong = selects.filter((h) => !h.weak);
  const shown = strong.length > 0 ? strong : selects;
  const groups = new Map<string, { jobId: string; title: string; hits: SearchHit[] }>();
  for (const hit of shown) {
    const key = hit.jobId ?? "";
    let group = groups.get(key);
    if (!group) {
      group = { jobId: key, title: hit.jobName || "Cull job", hits: [] };
      groups.set(key, group);
    }
    group.hits.push(hit);
  }
  return [...groups.values()];
}

function Results({
  backend,
  found,
  onOpen,
  onReveal,
}: {
  backend: Backend;
  found: Found;
  onOpen: (hit: SearchHit) => void;
  onReveal: (hit: SearchHit) => void;
}) {
  if (found.photos.length === 0 && found.selects.length === 0) {
    return <p className="search-empty">No photos found. Try other words, or add the folder that holds them.</p>;
  }
  const strong = found.photos.filter((h) => !h.weak);
  const photos = strong.length > 0 ? strong : found.photos;
  const card = (hit: SearchHit) => <HitCard key={hit.id} backend={backend} hit={hit} onOpen={onOpen} onReveal={onReveal} />;
  return (
    <div className="search-results">
      {photos.length > 0 && (
        <section aria-label="Photos in your folders">
          {strong.length === 0 && <p className="search-weak">No close matches in your folders. These are the closest photos:</p>}
          <ul className="search-grid">{photos.map(card)}</ul>
        </section>
      )}
      {selectGroups(found.selects).map((group) => (
        <section key={group.jobId} className="search-group" aria-label={`${group.title} Selects`}>
          <h2 className="search-group-head">
            <span>{group.title}</span>
            <span className="search-group-tag">Selects</span>
          </h2>
          <ul className="search-grid">{group.hits.map(card)}</ul>
        </section>
      ))}
    </div>
  );
}

function FolderRow({ folder, onRemove }: { folder: FolderStats; onRemove: (folder: FolderStats) => void }) {
  const unread = folder.failed > 0 ? ` · ${formatCount(folder.failed)} couldn’t be read` : "";
  return (
    <li className="search-folder">
      <span className="search-folder-text">
        <span className="search-folder-path vorn-mono">{folder.path}</span>
        <span className="caption">
          {`${formatCount(folder.indexed)} of ${formatCount(folder.photos)} photos searchable${unread}`}
        </span>
      </span>
      <button
        type="button"
        className="vorn-button vorn-button--icon"
        title="Stop searching this folder (the photos stay where they are)"
        aria-label="Stop searching this folder (the photos stay where they are)"
        onClick={() => onRemove(folder)}
      >
        <X size={16} aria-hidden="true" />
      </button>
    </li>
  );
}

export function SearchPanel({ backend, onClose }: { backend: Backend; onClose: () => void }) {
  // An event is newer than the answer to a read sent before it: once one is heard, that answer
  // no longer replaces it.
  const reading = useReading(backend.searchStatus);
  const status = reading.value;
  const take = reading.take;
  const [failure, setFailure] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [query, setQuery] = useState("");
  const [searching, setSearching] = useState(false);
  const [found, setFound] = useState<Found | null>(null);
  // Each search and each clear takes a number; an answer is used only while its number is the latest.
  const latest = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const unlisten = backend.onSearchStatus((s) => live.current && take(s));
    return () => {
      live.current = false;
      unlisten.then((stop) => stop());
    };
  }, [backend, take]);

  const ready = status?.model.state === "ready";
  useEffect(() => {
    if (ready) field.current?.focus();
  }, [ready]);

  // A command whose only answer is success: a rejection shows as the error line.
  const run = (command: () => Promise<unknown>) => {
    setFailure(null);
    command().catch((e) => live.current && setFailure(errorText(e)));
  };
  // A command answering the new status, which replaces the shown one.
  const runForStatus = (command: () => Promise<SearchStatus>) => {
    setFailure(null);
    command().then(
      (s) => live.current && take(s),
      (e) => live.current && setFailure(errorText(e)),
    );
  };

  const download = () => {
    setFailure(null);
    setStarting(true);
    backend
      .searchDownloadModel()
      .catch((e) => live.current && setFailure(errorText(e)))
      .finally(() => live.current && setStarting(false));
  };

  const search = (e: FormEvent) => {
    e.preventDefault();
    const text = query.trim();
    if (!text) return;
    const mine = ++latest.current;
    setFailure(null);
    setSearching(true);
    Promise.all([backend.searchPhotos(text), backend.searchSelects(text)]).then(
      ([photos, selects]) => {
        if (!live.current || mine !== latest.current) return;
        setFound({ photos, selects });
        setSearching(false);
      },
      (err) => {
        if (!live.current || mine !== latest.current) return;
        setFailure(errorText(err));
        setSearching(false);
      },
    );
  };

  const clear = () => {
    latest.current++;
    setQuery("");
    setFound(null);
    setSearching(false);
    field.current?.focus();
  };

  const addFolder = () => {
    setFailure(null);
    backend.pickFolder(PICK_TITLE).then(
      (path) => {
        if (path && live.current) runForStatus(() => backend.searchAddFolder(path));
      },
      (e) => live.current && setFailure(errorText(e)),
    );
  };

  const open = (hit: SearchHit) => run(() => backend.searchOpen(hit.id));
  const reveal = (hit: SearchHit) => run(() => backend.searchReveal(hit.id));

  const folders = status?.folders ?? [];
  // What a search can find: the folders' indexed photos and the jobs' selects it can find.
  const searchable = folders.reduce((sum, f) => sum + f.indexed, 0) + (status?.selects?.searchable ?? 0);
  const index = status?.index;
  const working = index?.state === "indexing" || index?.state === "scanning" || index?.state === "paused";
  const line = index ? indexLine(index) : null;
  const footer = status === null ? null : ready ? `${formatCount(searchable)} photos searchable` : "Search model not installed";

  return (
    <Panel title="Search photos" lede="Describe a photo in words to find it in your folders." footer={footer} onClose={onClose}>
      {failure && (
        <p className="search-error" role="alert">
          {failure}
        </p>
      )}
      {reading.failure && <TryAgain text={reading.failure} onRetry={reading.again} />}
      {status?.notice && (
        <p className="search-error" role="status">
          {status.notice}
        </p>
      )}
      {status && !ready && (
        <ModelCard model={status.model} starting={starting} onDownload={download} onCancel={() => run(backend.searchCancel)} />
      )}
      {ready && (
        <form className="search-form" role="search" onSubmit={search}>
          <div className="search-field">
            <Search size={16} aria-hidden="true" />
            <input
              ref={field}
              className="vorn-input"
              type="text"
              aria-label="Describe a photo"
              maxLength={QUERY_MAX}
              placeholder={
                searchable > 0
                  ? "e.g. bride and groom dancing, a speech at a podium, rings on a dark table"
                  : "e.g. rings on a dark table, a first dance"
              }
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            {(query !== "" || found !== null) && (
              <button type="button" className="vorn-button vorn-button--icon" title="Clear search" aria-label="Clear search" onClick={clear}>
                <X size={16} aria-hidden="true" />
              </button>
            )}
          </div>
          <Button type="submit" variant="primary" disabled={query.trim() === ""} loading={searching}>
            Search
          </Button>
        </form>
      )}
      {ready && found && <Results backend={backend} found={found} onOpen={open} onReveal={reveal} />}

      <section className="search-folders" aria-label="Searched folders">
        <div className="search-folders-head">
          <h2 className="search-heading">Searched folders</h2>
          {working ? (
            <Button size="small" onClick={() => run(backend.searchCancel)}>
              Stop indexing
            </Button>
          ) : (
            folders.length > 0 &&
            ready && (
              <Button size="small" onClick={() => run(backend.searchReindex)}>
                Check for new photos
              </Button>
            )
          )}
        </div>
        {line && (
          <p className={index?.state === "failed" ? "search-index-line search-danger" : "search-index-line"}>{line}</p>
        )}
        {index?.state === "indexing" && <Bar label="Indexing" done={index.done} total={index.total} />}
        {folders.length > 0 && (
          <ul className="search-folder-list">
            {folders.map((f) => (
              <FolderRow key={f.id} folder={f} onRemove={(folder) => runForStatus(() => backend.searchRemoveFolder(folder.id))} />
            ))}
          </ul>
        )}
        <Button icon={<FolderPlus size={16} aria-hidden="true" />} disabled={!ready} onClick={addFolder}>
          Add a folder
        </Button>
      </section>

      <p className="search-note caption">
        Photos are analysed on this computer. Photos, thumbnails and the search index are never uploaded, and searching works
        offline. JPEG and RAW files are searched; your originals are only read.
      </p>
    </Panel>
  );
}
