// The backup destinations: one row per local folder with its drive, space and speed, then the
// add button. Cloud folders are offered once the application lists cloud connections; until
// then the menu says they are unavailable rather than showing providers it cannot reach.
import { useEffect, useState } from "react";
import type { Backend } from "../bridge";
import { Button } from "../controls/Button";
import { ViewSwitch } from "../controls/ViewSwitch";
import { formatBytes } from "../format";
import { destinationPart, localLabel, type LocalDestination, type Role } from "../newJob";

const KIND_TAGS: Record<string, string> = { network: "NETWORK", removable: "USB", local: "LOCAL" };

function DestinationRow({
  index,
  destination,
  selectFirst,
  cull,
  scanBytes,
  onChange,
  onRemove,
  onRole,
}: {
  index: number;
  destination: LocalDestination;
  selectFirst: boolean;
  cull: boolean;
  scanBytes: number | null;
  onChange: () => void;
  onRemove: () => void;
  onRole: (role: Role) => void;
}) {
  const drive = destination.drive;
  const short = drive !== null && scanBytes !== null && drive.free < scanBytes;
  const used = drive && drive.total > 0 ? Math.min(100, (1 - drive.free / drive.total) * 100) : 0;
  const speed =
    destination.speed === "testing" ? "Testing speed…" : destination.speed === "unknown" ? "Speed unknown" : `~${Math.round(destination.speed)} MB/s`;
  const selectsReason = index === 0 ? "The first drive keeps the working copy." : !cull ? "Turn on AI cull first." : undefined;
  return (
    <li className="newjob-destination" aria-label={localLabel(destination)}>
      <div className="newjob-destination-head">
        <span className="vorn-label">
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
      <div className="storage-bar" aria-hidden="true">
        <div className="storage-fill" style={{ width: `${used}%` }} />
      </div>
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
    </li>
  );
}

export function BackupDestinations({
  backend,
  locals,
  selectFirst,
  cull,
  scanBytes,
  onAdd,
  onChangeAt,
  onRemoveAt,
  onRoleAt,
}: {
  backend: Backend;
  locals: LocalDestination[];
  selectFirst: boolean;
  cull: boolean;
  scanBytes: number | null;
  onAdd: () => void;
  onChangeAt: (index: number) => void;
  onRemoveAt: (index: number) => void;
  onRoleAt: (index: number, role: Role) => void;
}) {
  const [menu, setMenu] = useState(false);
  // Cloud folders can be picked only once this screen has a folder picker for them; until then
  // an empty list of connections is the one state that can be told truthfully.
  const [noConnections, setNoConnections] = useState(false);
  useEffect(() => {
    let live = true;
    backend.cloudConnections().then(
      (list) => live && setNoConnections(Array.isArray(list) && list.length === 0),
      () => live && setNoConnections(false),
    );
    return () => {
      live = false;
    };
  }, [backend]);
  return (
    <div className="newjob-destinations">
      <ul className="newjob-destination-list">
        {locals.map((d, i) => (
          <DestinationRow
            key={d.path}
            index={i}
            destination={d}
            selectFirst={selectFirst}
            cull={cull}
            scanBytes={scanBytes}
            onChange={() => onChangeAt(i)}
            onRemove={() => onRemoveAt(i)}
            onRole={(role) => onRoleAt(i, role)}
          />
        ))}
      </ul>
      {selectFirst ? (
        <Button onClick={onAdd}>Add a drive</Button>
      ) : (
        <div className="newjob-add">
          <Button aria-expanded={menu} onClick={() => setMenu(!menu)}>
            Add destination
          </Button>
          {menu && (
            <div className="newjob-add-menu" role="menu">
              <button
                type="button"
                role="menuitem"
                className="vorn-select-option"
                onClick={() => {
                  setMenu(false);
                  onAdd();
                }}
              >
                <span className="vorn-select-option-label">Drive or folder</span>
                <span className="vorn-select-option-detail">This computer, an external disk or a network drive</span>
              </button>
              <p className="caption">
                {noConnections
                  ? "Connect Dropbox, Google Drive or Box in Settings to back up online too."
                  : "Online backup is unavailable in this version of Tarnwick."}
              </p>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
