// The folder chooser the page draws itself in a browser, which has no way to name a folder on
// this computer: the home folder and the mounted drives as shortcuts, the subfolders of the
// folder shown, and a field to type or paste a path. It answers the chosen full path, or null.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { createRoot } from "react-dom/client";
import { ArrowUp, Folder, HardDrive, House } from "lucide-react";
import type { FolderListing } from "../bridge";
import { errorText } from "../errors";
import { driveName } from "../format";
import { Button } from "./Button";
import { Modal } from "./Modal";
import { TryAgain } from "./TryAgain";
import { childPath, unreadableNote } from "./folderPaths";
import "./FolderChooser.css";

/** Lists a folder; an empty path stands for the home folder. */
export type ListFolders = (path: string) => Promise<FolderListing>;

export function FolderChooser({ title, list, onDone }: { title: string; list: ListFolders; onDone: (path: string | null) => void }) {
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [typed, setTyped] = useState("");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Only the answer to the latest request is shown; an earlier one arriving late is dropped.
  const latest = useRef(0);
  // The latest request, which "Try again" makes once more.
  const asked = useRef<{ path: string; choose: boolean }>({ path: "", choose: false });
  const fieldId = useId();

  // Lists `path`; when `choose` is set, a folder that lists is the answer at once.
  const go = async (path: string, choose = false) => {
    const ticket = ++latest.current;
    asked.current = { path, choose };
    setLoading(true);
    setError(null);
    try {
      const next = await list(path);
      if (ticket !== latest.current) return;
      if (choose) {
        onDone(next.path);
        return;
      }
      setListing(next);
      setTyped(next.path);
    } catch (e) {
      if (ticket === latest.current) setError(errorText(e));
    } finally {
      if (ticket === latest.current) setLoading(false);
    }
  };

  useEffect(() => {
    void go("");
    // Starts once, at the home folder.
  }, []);

  const submitTyped = (e: FormEvent) => {
    e.preventDefault();
    const path = typed.trim();
    if (path !== "") void go(path);
  };
  const choose = () => {
    const path = typed.trim();
    if (listing && (path === "" || path === listing.path)) onDone(listing.path);
    else if (path !== "") void go(path, true);
  };
  const note = listing ? unreadableNote(listing.unreadableNames) : null;

  return (
    <Modal title={title} onClose={() => onDone(null)} width={560}>
      <div className="folder-chooser">
        <form className="folder-chooser-path" onSubmit={submitTyped}>
          <label className="vorn-label" htmlFor={fieldId}>
            Folder
          </label>
          <div className="folder-chooser-path-row">
            <input
              id={fieldId}
              className="vorn-input"
              value={typed}
              spellCheck={false}
              placeholder="/home/you/Pictures"
              onChange={(e) => setTyped(e.target.value)}
            />
            <Button type="submit" size="command">
              Open
            </Button>
          </div>
        </form>
        <div className="folder-chooser-places" role="group" aria-label="Places">
          <Button size="small" variant="ghost" icon={<House size={14} aria-hidden="true" />} onClick={() => void go("")}>
            Home
          </Button>
          {listing?.drives.map((drive) => (
            <Button
              key={drive}
              size="small"
              variant="ghost"
              title={drive}
              icon={<HardDrive size={14} aria-hidden="true" />}
              onClick={() => void go(drive)}
            >
              {driveName(drive)}
            </Button>
          ))}
          <Button
            size="small"
            variant="ghost"
            icon={<ArrowUp size={14} aria-hidden="true" />}
            disabled={!listing?.parent}
            onClick={() => listing?.parent && void go(listing.parent)}
          >
            Up
          </Button>
        </div>
        {/* With a listing shown, another folder is one click away; without one, nothing is. */}
        {error && listing && (
          <p className="vorn-field-error" role="alert">
            {error}
          </p>
        )}
        {error && !listing && <TryAgain text={error} onRetry={() => void go(asked.current.path, asked.current.choose)} />}
        <ul className="folder-chooser-list" aria-label={listing ? `Folders in ${listing.path}` : "Folders"} aria-busy={loading}>
          {listing && !loading && listing.folders.length === 0 && <li className="folder-chooser-empty">No folders here.</li>}
          {!listing && loading && <li className="folder-chooser-empty">Loading folders…</li>}
          {listing?.folders.map((name) => (
            <li key={name}>
              <button type="button" className="folder-chooser-item" onClick={() => void go(childPath(listing.path, name))}>
                <Folder size={14} aria-hidden="true" />
                <span>{name}</span>
              </button>
            </li>
          ))}
        </ul>
        {note && <p className="vorn-field-note">{note}</p>}
        <div className="folder-chooser-actions">
          <Button variant="ghost" onClick={() => onDone(null)}>
            Cancel
          </Button>
          <Button variant="primary" disabled={loading || (!listing && typed.trim() === "")} onClick={choose}>
            Choose this folder
          </Button>
        </div>
      </div>
    </Modal>
  );
}

/** Shows the chooser over the page until the person chooses a folder or cancels. */
export function showFolderChooser(title: string, list: ListFolders): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    let settled = false;
    const done = (path: string | null) => {
      if (settled) return;
      settled = true;
      // Unmounting inside a React event handler is refused; the next task is outside it.
      setTimeout(() => {
        root.unmount();
        host.remove();
      });
      resolve(path);
    };
    root.render(<FolderChooser title={title} list={list} onDone={done} />);
  });
}
