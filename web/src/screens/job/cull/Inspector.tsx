// The panel beside the photos: the selected photo, what the AI judge said about it, its file and
// capture facts, its stack's frames, and the buttons that set or undo its decision.
import { ImageIcon, RotateCcw, RotateCw } from "lucide-react";
import type { Backend } from "../../../bridge";
import { formatCaptureSpan } from "../../../format";
import { Button } from "../../../controls/Button";
import { Thumb } from "./Cards";
import { exposureLine, eyesLabel, facesLabel, momentLabel, type CullPhoto, type CullStack, type Decision } from "./model";

const CHIP: Record<Decision, [string, string]> = {
  keeper: ["Keeper pick", "success"],
  look: ["Needs a look", "warning"],
  similar: ["Similar", "neutral"],
  reject: ["Reject", "danger"],
};

function JudgePart({ photo: p }: { photo: CullPhoto }) {
  if (p.judgeStatus === "done") {
    return (
      <div className="cull-judge">
        {p.moment && <p className="cull-judge-moment">{momentLabel(p.moment)}</p>}
        {p.why && <p>{p.why}</p>}
        {p.issues.length > 0 ? (
          <ul className="cull-issues" aria-label="Problems the AI saw">
            {p.issues.map((t, i) => (
              <li key={i} className="vorn-chip vorn-tone-warning">
                {t}
              </li>
            ))}
          </ul>
        ) : (
          <p className="job-muted">No problems the AI could see.</p>
        )}
      </div>
    );
  }
  const text =
    p.judgeStatus === "failed" ? "Vorn AI couldn't check this frame" : p.judgeStatus === "waiting" ? "Waiting for Vorn AI" : "Not checked by Vorn AI · similar frame";
  return <p className="cull-judge job-muted">{text}</p>;
}

export interface InspectorProps {
  backend: Backend;
  photo: CullPhoto | null;
  stack: CullStack | null;
  byId: Map<number, CullPhoto>;
  onSelect: (id: number) => void;
  onDecide: (id: number, d: Decision | null) => void;
  onRotate: (id: number, turn: -1 | 1) => void;
}

export function Inspector({ backend, photo: p, stack, byId, onSelect, onDecide, onRotate }: InspectorProps) {
  if (!p) {
    return (
      <div className="cull-inspector-body">
        <h2>Selected photo</h2>
        <p className="job-muted">Select a stack to review its photos.</p>
      </div>
    );
  }
  const [chip, tone] = CHIP[p.state];
  const frames = stack?.photoIds.length ?? 1;
  const exposure = exposureLine(p);
  const soft = p.reasons.includes("soft");
  return (
    <div className="cull-inspector-body">
      <div className="cull-inspector-head">
        <h2>Selected photo</h2>
        <span className={`vorn-chip vorn-tone-${tone}`}>{chip}</span>
      </div>
      <div className="cull-inspector-photo">
        {p.thumb ? (
          <Thumb backend={backend} photo={p} />
        ) : (
          <span className="cull-thumb-empty">
            <ImageIcon size={24} aria-hidden="true" /> {p.name}
          </span>
        )}
      </div>
      <JudgePart photo={p} />
      <div className="cull-file">
        <p className="cull-file-name">{p.name}</p>
        <p className="job-muted">
          {`Stack of ${frames} · `}
          {p.overridden ? "Your pick" : "AI pick"}
          {p.capturedAt !== null && p.capturedAt !== undefined && ` · ${formatCaptureSpan(p.capturedAt, p.capturedAt)}`}
        </p>
        {p.camera && <span className="vorn-chip vorn-tone-neutral">{p.camera}</span>}
        {exposure && <p className="job-muted">{exposure}</p>}
        {p.lens && <p className="job-muted">{p.lens}</p>}
      </div>
      <div className="cull-rotate">
        <span>Rotate</span>
        <Button variant="icon" size="small" aria-label="Rotate left ([)" title="Rotate left ([)" icon={<RotateCcw size={16} />} onClick={() => onRotate(p.id, -1)} />
        <Button variant="icon" size="small" aria-label="Rotate right (])" title="Rotate right (])" icon={<RotateCw size={16} />} onClick={() => onRotate(p.id, 1)} />
      </div>
      {stack && (
        <div className="cull-frames">
          <h3>{`Stack frames (${frames})`}</h3>
          <div className="cull-strip">
            {stack.photoIds.map((id) => {
              const f = byId.get(id);
              if (!f) return null;
              return (
                <button
                  key={id}
                  type="button"
                  className={`cull-strip-frame${id === p.id ? " cull-selected" : ""}${stack.keeperIds.includes(id) ? " cull-strip-keeper" : ""}`}
                  aria-label={f.name}
                  aria-pressed={id === p.id}
                  onClick={() => onSelect(id)}
                >
                  <Thumb backend={backend} photo={f} />
                </button>
              );
            })}
          </div>
        </div>
      )}
      <dl className="cull-details">
        <dt>Focus</dt>
        <dd className={soft ? "vorn-tone-warning" : undefined}>{soft ? "Soft" : "Sharp"}</dd>
        <dt>Eyes</dt>
        <dd>{eyesLabel(p)}</dd>
        <dt>Faces</dt>
        <dd>{facesLabel(p)}</dd>
      </dl>
      <div className="cull-decide">
        <Button aria-pressed={p.state === "keeper"} title="Keep (P)" onClick={() => onDecide(p.id, "keeper")}>
          Keep
        </Button>
        <Button aria-pressed={p.state === "look"} title="Needs a look (U)" onClick={() => onDecide(p.id, "look")}>
          Look
        </Button>
        <Button aria-pressed={p.state === "reject"} title="Reject (X)" onClick={() => onDecide(p.id, "reject")}>
          Reject
        </Button>
      </div>
      {p.overridden && (
        <p className="cull-changed">
          Changed by you ·{" "}
          <Button variant="tertiary" size="small" onClick={() => onDecide(p.id, null)}>
            Undo
          </Button>
        </p>
      )}
    </div>
  );
}
