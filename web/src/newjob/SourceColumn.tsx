// The source column: the drop zone while no source is chosen, else the source's tile with the
// scan's counts. A drag over the source side shows what a drop does here, over the tile too.
import { Button } from "../controls/Button";
import { Select } from "../controls/Select";
import type { Card } from "../bridge";
import { sourceCounts, type SourceScan } from "../newJob";

export interface Source {
  path: string;
  label: string;
}

export function SourceColumn({
  cards,
  source,
  scan,
  scanning,
  dragging,
  refusal,
  onChoose,
  onPickFolder,
  onRemove,
}: {
  cards: Card[];
  source: Source | null;
  scan: SourceScan | null;
  scanning: boolean;
  /** A drag of files is over the source side: a drop there becomes the source. */
  dragging: boolean;
  /** Why the last drop here was refused, until the next drag. */
  refusal: string | null;
  onChoose: (source: Source) => void;
  onPickFolder: () => void;
  onRemove: () => void;
}) {
  const isCard = source !== null && cards.some((c) => c.path === source.path);
  const head = scanning ? "Scanning…" : source ? (isCard ? "Card detected" : "Folder") : null;
  return (
    <section className="newjob-column" aria-label="Source">
      {source && dragging && (
        <DropCue title="Drop to use this folder" text="The card or folder becomes the source. Nothing on it changes." />
      )}
      <h2 className="card-title">
        Source {head && <span className="caption">{head}</span>}
      </h2>
      {!source ? (
        <div className={dragging ? "newjob-drop is-over" : "newjob-drop"}>
          <p className="vorn-label">{dragging ? "Drop to use this folder" : "Insert a memory card"}</p>
          <p className="caption">
            {dragging
              ? "The card or folder becomes the source. Nothing on it changes."
              : refusal !== null
                ? <span className="vorn-tone-danger" role="status">{refusal}</span>
                : "We detect SD, CFexpress and USB readers automatically, or drag a folder here."}
          </p>
          <Button onClick={onPickFolder}>Choose a folder</Button>
          {cards.map((c) => (
            <button key={c.path} type="button" className="vorn-link" onClick={() => onChoose(c)}>
              {c.label}
            </button>
          ))}
        </div>
      ) : (
        <div className="newjob-source">
          <div className="newjob-destination-head">
            <span className="vorn-label">{source.label}</span>
            <Button variant="ghost" size="small" aria-label="Remove this source" onClick={onRemove}>
              Remove
            </Button>
          </div>
          {refusal !== null && (
            <p className="caption vorn-tone-danger" role="status">
              {refusal}
            </p>
          )}
          {scan ? (
            <p className="newjob-counts">
              {sourceCounts(scan).map((c) => (
                <span key={c.text} className={c.tone ? `vorn-tone-${c.tone}` : undefined} title={c.title}>
                  {c.text}
                </span>
              ))}
            </p>
          ) : (
            <p className="caption">Reading the card…</p>
          )}
          <p className="caption vorn-mono">{source.path}</p>
          {scan && scan.unreadable > 0 && (
            <p className="caption vorn-tone-warning">
              {scan.unreadable} folder{scan.unreadable === 1 ? "" : "s"} couldn't be read and {scan.unreadable === 1 ? "was" : "were"} skipped
            </p>
          )}
          {cards.length > 1 && (
            <Select
              label="Change card"
              value={isCard ? source.path : null}
              placeholder="Cards"
              options={cards.map((c) => ({ value: c.path, label: c.label }))}
              onChange={(path) => {
                const card = cards.find((c) => c.path === path);
                if (card) onChoose(card);
              }}
            />
          )}
        </div>
      )}
    </section>
  );
}

/**
 * What a drop on an area does, drawn over the area while a drag is over it. The pointer passes
 * through it, so the area under the pointer stays the one the window reports.
 */
export function DropCue({ title, text }: { title: string; text: string }) {
  return (
    <div className="newjob-drop-cue" aria-live="polite">
      <p className="vorn-label">{title}</p>
      <p className="caption">{text}</p>
    </div>
  );
}
