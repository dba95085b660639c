// The backup destinations: one row per local folder with its drive, space and speed, then the
// cloud folders, then the add menu, which offers a local folder and a folder of each connected
// cloud account. Outside select-first mode the cloud rows and the menu are the cloud
// destinations editor; select-first copies only to local drives.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { HardDrive, Network, Usb } from "lucide-react";
import type { Backend } from "../bridge";
import {
  applyCloudPick,
  connectedProviders,
  connectionsAfterFailure,
  keepConnected,
  sameCloudFolder,
  verifiedBy,
  type Connections,
} from "../cloudDestinations";
import { Button } from "../controls/Button";
import { useDismiss } from "../controls/dismiss";
import { ViewSwitch } from "../controls/ViewSwitch";
import { errorText } from "../errors";
import {
  CLOUD_DISPLAY_NAMES,
  cloudDestination,
  cloudLabel,
  formatBytes,
  type CloudFolder,
  type CloudProviderValue,
} from "../format";
import {
  destinationPart,
  destinationProblem,
  foldersOnDrive,
  localLabel,
  sameDriveAs,
  sameDriveNote,
  type LocalDestination,
  type Role,
} from "../newJob";
import { CloudFolderPicker } from "./CloudFolderPicker";

const KIND_TAGS: Record<string, string> = { network: "NETWORK", removable: "USB", local: "LOCAL" };

// A network share, a card or USB disk, or a fixed disk: the kind tells how safe the copy is once
// the drive is unplugged or the network drops, so it is drawn as well as tagged.
function DriveKindIcon({ kind }: { kind: string }) {
  const label = kind === "network" ? "Network drive" : kind === "removable" ? "Removable drive" : "Local drive";
  const Icon = kind === "network" ? Network : kind === "removable" ? Usb : HardDrive;
  return <Icon size={14} className="newjob-drive-icon" role="img" aria-label={label} />;
}

function DestinationRow({
  index,
  destination,
  selectFirst,
  cull,
  scanBytes,
  problem,
  sameDrive,
  note,
  onChange,
  onRemove,
  onRole,
}: {
  index: number;
  destination: LocalDestination;
  selectFirst: boolean;
  cull: boolean;
  /** What the job writes to this folder's drive: the scan once for every folder on it. */
  scanBytes: number | null;
  /** Why this folder cannot take the copies; it stands in for the drive's space and speed. */
  problem: string | null;
  /** That an earlier destination is on the same drive, so this one is no second backup. */
  sameDrive: string | null;
  note: string | null;
  onChange: () => void;
  onRemove: () => void;
  onRole: (role: Role) => void;
}) {
  const drive = destination.drive;
  const short = drive !== null && drive.total > 0 && scanBytes !== null && drive.free < scanBytes;
  const used = drive && drive.total > 0 ? Math.min(100, (1 - drive.free / drive.total) * 100) : 0;
  const speed =
    destination.speed === "testing" ? "Testing speed…" : destination.speed === "unknown" ? "Speed unknown" : `~${Math.round(destination.speed)} MB/s`;
  const selectsReason = index === 0 ? "The first drive keeps the working copy." : !cull ? "Turn on AI cull first." : undefined;
  return (
    <li className="newjob-destination" aria-label={localLabel(destination)}>
      <div className="newjob-destination-head">
        <span className="vorn-label">
          {drive && <DriveKindIcon kind={drive.kind} />}
          {localLabel(destination)} · {destinationPart(index, selectFirst)}
        </span>
        {drive && <span className="newjob-tag">{KIND_TAGS[drive.kind] ?? "LOCAL"}</span>}
        <Button variant="ghost" size="small" onClick={onChange}>
          Change
        </Button>
        <Button variant="ghost" size="small" aria-label="Remove this destination" onClick={onRemove}>
          Remove
        </Button>
      </div>
      <p className="caption vorn-mono">{destination.path}</p>
      {!selectFirst && (
        <div title={selectsReason}>
          <ViewSwitch
            label="Backup role"
            value={destination.role}
            onChange={onRole}
            options={[
              { value: "full", label: "Full backup" },
              { value: "selects", label: "Selects only", disabled: index === 0 || !cull },
            ]}
          />
        </div>
      )}
      {problem !== null ? (
        <p className="caption vorn-tone-danger" role="alert">
          {problem}
        </p>
      ) : (
        <>
          <div className="storage-bar" aria-hidden="true">
            <div className="storage-fill" style={{ width: `${used}%` }} />
          </div>
          <DriveFoot drive={drive} short={short} speed={speed} />
        </>
      )}
      {sameDrive !== null && problem === null && <p className="caption vorn-tone-warning">{sameDrive}</p>}
      {note !== null && (
        <p className="caption" role="status">
          {note}
        </p>
      )}
    </li>
  );
}

function DriveFoot({ drive, short, speed }: { drive: LocalDestination["drive"]; short: boolean; speed: string }) {
  return (
    <p className="caption">
      {drive ? (
        <>
          {formatBytes(drive.free)} free of {formatBytes(drive.total)}
          {short && <span className="vorn-tone-danger"> · not enough for this card</span>}
        </>
      ) : (
        "Checking space…"
      )}{" "}
      · {speed}
    </p>
  );
}

function CloudRow({ folder, onChange, onRemove }: { folder: CloudFolder; onChange: () => void; onRemove: () => void }) {
  return (
    <li className="newjob-destination" aria-label={cloudLabel(cloudDestination(folder))}>
      <div className="newjob-destination-head">
        <span className="vorn-label">{CLOUD_DISPLAY_NAMES[folder.provider]} · Mirror</span>
        <span className="newjob-tag">CLOUD</span>
        <Button variant="ghost" size="small" onClick={onChange}>
          Change folder
        </Button>
        <Button variant="ghost" size="small" aria-label="Remove this destination" onClick={onRemove}>
          Remove
        </Button>
      </div>
      <p className="caption">{folder.label === "" ? "Top folder" : folder.label}</p>
      <p className="caption">{verifiedBy(folder.provider)}</p>
      <p className="caption">Resumes after a dropped connection</p>
    </li>
  );
}

/**
 * The cloud rows and the "Add destination" menu. Connections are read when the editor appears and
 * again whenever the settings panel closes, where the photographer connects or disconnects them.
 */
function CloudDestinations({
  backend,
  clouds,
  setClouds,
  settingsOpen,
  onAddLocal,
}: {
  backend: Backend;
  clouds: CloudFolder[];
  setClouds: Dispatch<SetStateAction<CloudFolder[]>>;
  settingsOpen: boolean;
  onAddLocal: () => void;
}) {
  const [menu, setMenu] = useState(false);
  const [connections, setConnections] = useState<Connections>({ state: "reading" });
  const [picking, setPicking] = useState<{ provider: CloudProviderValue; changing: CloudFolder | null } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useDismiss(menu, [button, list], () => setMenu(false));

  useEffect(() => {
    if (settingsOpen) return;
    let live = true;
    backend.cloudConnections().then(
      (answer) => {
        if (!live) return;
        setConnections({ state: "listed", providers: connectedProviders(answer) });
        setClouds((now) => keepConnected(now, answer));
      },
      (e) => live && setConnections(connectionsAfterFailure(errorText(e))),
    );
    return () => {
      live = false;
    };
  }, [backend, settingsOpen, setClouds]);

  const providers = connections.state === "listed" ? connections.providers : [];
  return (
    <>
      {clouds.length > 0 && (
        <ul className="newjob-destination-list" aria-label="Cloud destinations">
          {clouds.map((c) => (
            <CloudRow
              key={`${c.provider}:${c.folderId}`}
              folder={c}
              onChange={() => setPicking({ provider: c.provider, changing: c })}
              onRemove={() => setClouds((now) => now.filter((d) => !sameCloudFolder(d, c)))}
            />
          ))}
        </ul>
      )}
      <div className="newjob-add">
        <Button ref={button} aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Add destination
        </Button>
        {menu && (
          <div ref={list} className="newjob-add-menu" role="menu">
            <button
              type="button"
              role="menuitem"
              className="vorn-select-option"
              onClick={() => {
                setMenu(false);
                onAddLocal();
              }}
            >
              <span className="vorn-select-option-label">Drive or folder</span>
              <span className="vorn-select-option-detail">This computer, an external disk or a network drive</span>
            </button>
            {providers.map((provider) => (
              <button
                key={provider}
                type="button"
                role="menuitem"
                className="vorn-select-option"
                onClick={() => {
                  setMenu(false);
                  setPicking({ provider, changing: null });
                }}
              >
                <span className="vorn-select-option-label">{CLOUD_DISPLAY_NAMES[provider]} folder</span>
                <span className="vorn-select-option-detail">Online backup, checked after every upload</span>
              </button>
            ))}
            {connections.state === "listed" && providers.length === 0 && (
              <p className="caption">Connect Dropbox, Google Drive or Box in Settings to back up online too.</p>
            )}
            {connections.state === "unavailable" && <p className="caption">Online backup is unavailable in this version of Tarnwick.</p>}
          </div>
        )}
      </div>
      {picking && (
        <CloudFolderPicker
          backend={backend}
          provider={picking.provider}
          onClose={() => setPicking(null)}
          onPick={(folder) => {
            const changing = picking.changing;
            setPicking(null);
            // The row is found again by its folder: the list may have changed while the picker showed.
            setClouds((now) => applyCloudPick(now, folder, changing ? now.findIndex((c) => sameCloudFolder(c, changing)) : null));
          }}
        />
      )}
    </>
  );
}

export function BackupDestinations({
  backend,
  locals,
  clouds,
  setClouds,
  settingsOpen,
  selectFirst,
  cull,
  scanBytes,
  source,
  note,
  onAdd,
  onChangeAt,
  onRemoveAt,
  onRoleAt,
}: {
  backend: Backend;
  locals: LocalDestination[];
  clouds: CloudFolder[];
  setClouds: Dispatch<SetStateAction<CloudFolder[]>>;
  settingsOpen: boolean;
  selectFirst: boolean;
  cull: boolean;
  scanBytes: number | null;
  /** The source's path, which no destination may lie on. */
  source: string | null;
  note: { path: string; text: string } | null;
  onAdd: () => void;
  onChangeAt: (index: number) => void;
  onRemoveAt: (index: number) => void;
  onRoleAt: (index: number, role: Role) => void;
}) {
  return (
    <div className="newjob-destinations">
      <ul className="newjob-destination-list">
        {locals.map((d, i) => {
          const earlier = sameDriveAs(locals, i);
          return (
            <DestinationRow
              key={d.path}
              index={i}
              destination={d}
              selectFirst={selectFirst}
              cull={cull}
              scanBytes={scanBytes === null ? null : scanBytes * foldersOnDrive(locals, d)}
              problem={destinationProblem(d.path, source)}
              sameDrive={earlier === null ? null : sameDriveNote(d, earlier)}
              note={note !== null && note.path === d.path ? note.text : null}
              onChange={() => onChangeAt(i)}
              onRemove={() => onRemoveAt(i)}
              onRole={(role) => onRoleAt(i, role)}
            />
          );
        })}
      </ul>
      {selectFirst ? (
        <Button onClick={onAdd}>Add a drive</Button>
      ) : (
        <CloudDestinations backend={backend} clouds={clouds} setClouds={setClouds} settingsOpen={settingsOpen} onAddLocal={onAdd} />
      )}
    </div>
  );
}
