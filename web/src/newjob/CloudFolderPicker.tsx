// Chooses a folder in a connected cloud account. It opens at the provider's top folder, walks
// down through `cloud_folders`, can make a folder with `cloud_create_folder`, and answers the
// folder shown when the photographer presses "Back up here".
import { useEffect, useRef, useState } from "react";
import { ChevronRight, Folder, FolderPlus } from "lucide-react";
import type { Backend } from "../bridge";
import { pickerDescription, pickOf, rootCrumbs, type Crumb } from "../cloudDestinations";
import { Button } from "../controls/Button";
import { Modal } from "../controls/Modal";
import { TryAgain } from "../controls/TryAgain";
import { errorText } from "../errors";
import { CLOUD_DISPLAY_NAMES, type CloudFolder, type CloudProviderValue } from "../format";
import "../controls/FolderChooser.css";

const FOLDER_NAME_MAX = 64;

type Listing = { state: "loading" } | { state: "listed"; folders: Crumb[] } | { state: "failed"; error: string };

export function CloudFolderPicker({
  backend,
  provider,
  onPick,
  onClose,
}: {
  backend: Backend;
  provider: CloudProviderValue;
  onPick: (folder: CloudFolder) => void;
  onClose: () => void;
}) {
  const [crumbs, setCrumbs] = useState<Crumb[]>(() => rootCrumbs(provider));
  const [listing, setListing] = useState<Listing>({ state: "loading" });
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const current = crumbs[crumbs.length - 1];
  // Only the listing of the folder shown counts; one that was left before it answered is dropped.
  const shown = useRef(0);
  // Each change lists the folder shown again: "Try again" lists it once more.
  const [listings, setListings] = useState(0);

  useEffect(() => {
    const ticket = ++shown.current;
    const id = crumbs[crumbs.length - 1].id;
    setListing({ state: "loading" });
    backend.cloudFolders(provider, id).then(
      (answer) => {
        if (ticket !== shown.current) return;
        const folders = Array.isArray(answer) ? (answer as Crumb[]) : [];
        setListing({ state: "listed", folders });
      },
      (e) => ticket === shown.current && setListing({ state: "failed", error: errorText(e) }),
    );
  }, [backend, provider, crumbs, listings]);

  const open = (next: Crumb[]) => {
    setCrumbs(next);
    setNaming(false);
    setName("");
    setCreateError(null);
  };
  const create = () => {
    const trimmed = name.trim();
    if (trimmed === "" || creating) return;
    const parent = crumbs;
    setCreating(true);
    setCreateError(null);
    backend.cloudCreateFolder(provider, current.id, trimmed).then(
      (made) => {
        setCreating(false);
        const folder = made as Crumb;
        open([...parent, { id: folder.id, name: folder.name }]);
      },
      (e) => {
        setCreating(false);
        setCreateError(errorText(e));
      },
    );
  };

  return (
    <Modal
      title={`Choose a ${CLOUD_DISPLAY_NAMES[provider]} folder`}
      description={pickerDescription(provider)}
      onClose={onClose}
      width={560}
    >
      <div className="folder-chooser">
        <nav aria-label="Folder path">
          <ol className="cloud-crumbs">
            {crumbs.map((crumb, i) => (
              <li key={`${i}:${crumb.id}`}>
                {i > 0 && <ChevronRight size={12} aria-hidden="true" />}
                {i < crumbs.length - 1 ? (
                  <button type="button" className="vorn-link" onClick={() => open(crumbs.slice(0, i + 1))}>
                    {crumb.name}
                  </button>
                ) : (
                  <span aria-current="location">{crumb.name}</span>
                )}
              </li>
            ))}
          </ol>
        </nav>
        <ul className="folder-chooser-list" aria-label={`Folders in ${current.name}`} aria-busy={listing.state === "loading"}>
          {listing.state === "loading" && <li className="folder-chooser-empty">Loading folders…</li>}
          {listing.state === "failed" && (
            <li className="folder-chooser-empty">
              <TryAgain text={listing.error} onRetry={() => setListings((n) => n + 1)} />
            </li>
          )}
          {listing.state === "listed" && listing.folders.length === 0 && <li className="folder-chooser-empty">No folders here.</li>}
          {listing.state === "listed" &&
            listing.folders.map((folder) => (
              <li key={folder.id}>
                <button type="button" className="folder-chooser-item" onClick={() => open([...crumbs, { id: folder.id, name: folder.name }])}>
                  <Folder size={14} aria-hidden="true" />
                  <span>{folder.name}</span>
                </button>
              </li>
            ))}
        </ul>
        {naming ? (
          <form
            className="folder-chooser-path"
            onSubmit={(e) => {
              e.preventDefault();
              create();
            }}
          >
            <label className="vorn-field">
              <span className="vorn-label">New folder in {current.name}</span>
              <span className="folder-chooser-path-row">
                <input
                  className="vorn-input"
                  autoFocus
                  maxLength={FOLDER_NAME_MAX}
                  disabled={creating}
                  value={name}
                  onChange={(e) => setName(e.target.value)}
                />
                <Button type="submit" disabled={name.trim() === ""} loading={creating}>
                  Create
                </Button>
              </span>
            </label>
            {createError && (
              <p className="vorn-field-error" role="alert">
                {createError}
              </p>
            )}
          </form>
        ) : (
          <div>
            <Button variant="ghost" size="small" icon={<FolderPlus size={14} aria-hidden="true" />} onClick={() => setNaming(true)}>
              New folder
            </Button>
          </div>
        )}
        <div className="folder-chooser-actions">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" onClick={() => onPick(pickOf(provider, crumbs))}>
            Back up here
          </Button>
        </div>
      </div>
    </Modal>
  );
}
