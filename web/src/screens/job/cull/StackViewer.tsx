// One stack over the page: its frames as a grid, one large (loupe), two side by side (compare:
// the Select against a Candidate) or all large (survey), with the keys that decide and turn.
import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { ArrowLeftRight, ChevronLeft, ChevronRight, Columns2, Grid2x2, LayoutGrid, RotateCcw, RotateCw, Square, X as XIcon } from "lucide-react";
import type { Backend } from "../../../bridge";
import { Button } from "../../../controls/Button";
import { ViewSwitch } from "../../../controls/ViewSwitch";
import { DecisionIcon, Thumb } from "./Cards";
import { largePreview, LARGE_EDGE } from "./largePreview";
import type { CullPhoto, CullStack, Decision } from "./model";
import { isTextField, LargeImage, ShortcutsButton } from "./shared";

type Mode = "grid" | "loupe" | "compare" | "survey";

const SHORTCUTS: ReadonlyArray<[string, string]> = [
  ["G", "Grid"],
  ["E", "Loupe"],
  ["C", "Compare"],
  ["N", "Survey"],
  ["← →", "Move through frames (Compare: change the Candidate)"],
  ["↑", "Compare: make the Candidate the Select"],
  ["P X U", "Keep, Reject, Needs a look"],
  ["Z", "Undo the override"],
  ["[ ]", "Rotate the photo left or right"],
  ["Delete", "Reject (Survey)"],
  ["Esc", "Close the stack viewer"],
  ["?", "These shortcuts"],
];

/** The viewer's badge: what the user or the AI made of the frame. */
export function badgeOf(p: CullPhoto): string {
  if (p.state === "keeper") return "Keeper";
  if (p.state === "look") return "Look";
  if (p.overridden) return "Reject";
  return "Similar";
}

const ratioOf = (p: CullPhoto) => {
  if (!p.width || !p.height) return 1.5;
  return (p.rotate & 1) === 1 ? p.height / p.width : p.width / p.height;
};

export interface StackViewerProps {
  backend: Backend;
  jobId: string;
  stack: CullStack;
  byId: Map<number, CullPhoto>;
  selected: number | null;
  onSelect: (id: number) => void;
  onDecide: (id: number, d: Decision | null) => void;
  onRotate: (id: number, turn: -1 | 1) => void;
  onClose: () => void;
}

export function StackViewer({ backend, jobId, stack, byId, selected, onSelect, onDecide, onRotate, onClose }: StackViewerProps) {
  const frames = useMemo(() => stack.photoIds.map((id) => byId.get(id)).filter((p): p is CullPhoto => !!p), [stack, byId]);
  const [mode, setMode] = useState<Mode>("grid");
  const [help, setHelp] = useState(false);
  const current = frames.find((p) => p.id === selected) ?? frames[0];
  const index = Math.max(0, frames.indexOf(current));
  const [pair, setPair] = useState<{ select: number; candidate: number; active: "select" | "candidate" }>(() => {
    const other = frames.find((p) => p.id !== current?.id) ?? current;
    return { select: current?.id ?? 0, candidate: other?.id ?? 0, active: "select" };
  });
  const target = mode === "compare" ? (byId.get(pair.active === "select" ? pair.select : pair.candidate) ?? current) : current;
  const dialog = useRef<HTMLDivElement>(null);

  // The element that had the focus gets it back when the viewer closes.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.focus();
    return () => before?.focus?.();
  }, []);

  useEffect(() => {
    for (const d of [-1, 1]) {
      const near = frames[index + d];
      if (near) void largePreview(backend, jobId, near.id, LARGE_EDGE, near.rotate);
    }
  }, [backend, jobId, frames, index]);

  const candidateStep = (delta: number) => {
    const others = frames.filter((p) => p.id !== pair.select);
    if (others.length === 0) return;
    const at = others.findIndex((p) => p.id === pair.candidate);
    const next = others[(at + delta + others.length) % others.length];
    setPair({ ...pair, candidate: next.id });
    onSelect(next.id);
  };
  const swap = () => {
    setPair({ select: pair.candidate, candidate: pair.select, active: "candidate" });
    onSelect(pair.select);
  };
  const move = (delta: number) => {
    const next = frames[index + delta];
    if (next) onSelect(next.id);
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || isTextField(e.target)) return;
    if (help) {
      if (e.key === "Escape" || e.key === "?") {
        e.preventDefault();
        e.stopPropagation();
        setHelp(false);
      }
      return;
    }
    const t = target;
    let done = true;
    switch (e.key.length === 1 ? e.key.toLowerCase() : e.key) {
      case "?":
        setHelp(true);
        break;
      case "Escape":
        onClose();
        break;
      case "g":
        setMode("grid");
        break;
      case "e":
        setMode("loupe");
        break;
      case "c":
        setPair({ select: current.id, candidate: (frames.find((p) => p.id !== current.id) ?? current).id, active: "select" });
        setMode("compare");
        break;
      case "n":
        setMode("survey");
        break;
      case "ArrowLeft":
        if (mode === "compare") candidateStep(-1);
        else move(-1);
        break;
      case "ArrowRight":
        if (mode === "compare") candidateStep(1);
        else move(1);
        break;
      case "ArrowUp":
        if (mode === "compare") swap();
        else move(-1);
        break;
      case "ArrowDown":
        move(1);
        break;
      case "p":
        if (t) onDecide(t.id, "keeper");
        break;
      case "x":
        if (t) onDecide(t.id, "reject");
        break;
      case "Delete":
        if (t && mode === "survey") onDecide(t.id, "reject");
        else done = false;
        break;
      case "u":
        if (t) onDecide(t.id, "look");
        break;
      case "z":
        if (t) onDecide(t.id, null);
        break;
      case "[":
        if (t) onRotate(t.id, -1);
        break;
      case "]":
        if (t) onRotate(t.id, 1);
        break;
      case "Enter":
        if (mode === "grid") setMode("loupe");
        else done = false;
        break;
      default:
        done = false;
    }
    if (done) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  useEffect(() => {
    const k = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", k, true);
    return () => window.removeEventListener("keydown", k, true);
  }, []);

  if (!current) return null;
  const badge = (p: CullPhoto) => <span className={`cull-viewer-badge cull-state-${p.state}`}>{badgeOf(p)}</span>;

  return createPortal(
    <div className="vorn-modal-backdrop cull-viewer-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="cull-viewer" role="dialog" aria-modal="true" aria-label={`Stack · ${frames.length} frames`} tabIndex={-1} ref={dialog}>
        <div className="cull-viewer-head">
          <strong>{`Stack · ${frames.length} frames`}</strong>
          <span>{current.name}</span>
          <span className="job-muted">{`Frame ${index + 1} of ${frames.length}`}</span>
          <span className="cull-toolbar-gap" />
          <ViewSwitch
            label="Stack view"
            value={mode}
            onChange={(m) => {
              if (m === "compare") setPair({ select: current.id, candidate: (frames.find((p) => p.id !== current.id) ?? current).id, active: "select" });
              setMode(m);
            }}
            options={[
              { value: "grid", label: "Grid (G)", icon: <LayoutGrid size={16} />, iconOnly: true },
              { value: "loupe", label: "Loupe (E)", icon: <Square size={16} />, iconOnly: true },
              { value: "compare", label: "Compare (C)", icon: <Columns2 size={16} />, iconOnly: true },
              { value: "survey", label: "Survey (N)", icon: <Grid2x2 size={16} />, iconOnly: true },
            ]}
          />
          <ShortcutsButton open={help} setOpen={setHelp} rows={SHORTCUTS} />
          <Button variant="icon" aria-label="Close (Esc)" title="Close (Esc)" icon={<XIcon size={18} />} onClick={onClose} />
        </div>
        <div className={`cull-viewer-body cull-viewer-${mode}`}>
          {mode === "grid" &&
            frames.map((p) => (
              <button
                key={p.id}
                type="button"
                className={`cull-viewer-tile${p.id === current.id ? " cull-selected" : ""}`}
                style={{ aspectRatio: String(ratioOf(p)) }}
                aria-label={p.name}
                aria-pressed={p.id === current.id}
                onClick={() => onSelect(p.id)}
                onDoubleClick={() => {
                  onSelect(p.id);
                  setMode("loupe");
                }}
              >
                <Thumb backend={backend} photo={p} />
                <span className="cull-viewer-tile-bar">
                  <span>{p.name}</span>
                  {badge(p)}
                  <DecisionIcon state={p.state} />
                </span>
              </button>
            ))}
          {mode === "loupe" && (
            <div className="cull-loupe">
              <div className="cull-loupe-stage">
                <LargeImage backend={backend} jobId={jobId} photo={current} />
                <Button variant="icon" className="cull-loupe-prev" aria-label="Previous (←)" title="Previous (←)" icon={<ChevronLeft size={20} />} disabled={index === 0} onClick={() => move(-1)} />
                <Button
                  variant="icon"
                  className="cull-loupe-next"
                  aria-label="Next (→)"
                  title="Next (→)"
                  icon={<ChevronRight size={20} />}
                  disabled={index === frames.length - 1}
                  onClick={() => move(1)}
                />
              </div>
              <span className="cull-loupe-position">
                {index + 1} / {frames.length}
              </span>
              <div className="cull-strip">
                {frames.map((p) => (
                  <button key={p.id} type="button" className={`cull-strip-frame cull-state-${p.state}${p.id === current.id ? " cull-selected" : ""}`} aria-label={p.name} onClick={() => onSelect(p.id)}>
                    <Thumb backend={backend} photo={p} />
                  </button>
                ))}
              </div>
            </div>
          )}
          {mode === "compare" &&
            (["select", "candidate"] as const).map((side) => {
              const p = byId.get(side === "select" ? pair.select : pair.candidate);
              if (!p) return null;
              return (
                <button
                  key={side}
                  type="button"
                  className={`cull-compare-side${pair.active === side ? " cull-selected" : ""}`}
                  aria-label={`${side === "select" ? "Select" : "Candidate"}: ${p.name}`}
                  onClick={() => {
                    setPair({ ...pair, active: side });
                    onSelect(p.id);
                  }}
                >
                  <span className="cull-compare-head">
                    {side === "select" ? "Select" : "Candidate"} {badge(p)}
                  </span>
                  <LargeImage backend={backend} jobId={jobId} photo={p} />
                  <span>{p.name}</span>
                </button>
              );
            })}
          {mode === "compare" && (
            <Button icon={<ArrowLeftRight size={16} />} title="Make the Candidate the Select (↑)" onClick={swap}>
              Swap
            </Button>
          )}
          {mode === "survey" &&
            frames.map((p) => (
              <button key={p.id} type="button" className={`cull-survey-tile${p.id === current.id ? " cull-selected" : ""}`} aria-label={p.name} onClick={() => onSelect(p.id)}>
                <LargeImage backend={backend} jobId={jobId} photo={p} />
                <span className="cull-viewer-tile-bar">
                  {badge(p)}
                  <DecisionIcon state={p.state} />
                </span>
              </button>
            ))}
        </div>
        {target && (
          <div className="cull-viewer-foot">
            {badge(target)}
            <span>{target.name}</span>
            <Button variant="icon" size="small" aria-label="Rotate left ([)" icon={<RotateCcw size={16} />} onClick={() => onRotate(target.id, -1)} />
            <Button variant="icon" size="small" aria-label="Rotate right (])" icon={<RotateCw size={16} />} onClick={() => onRotate(target.id, 1)} />
            <Button aria-pressed={target.state === "keeper"} onClick={() => onDecide(target.id, "keeper")}>
              Keep
            </Button>
            <Button aria-pressed={target.state === "look"} onClick={() => onDecide(target.id, "look")}>
              Look
            </Button>
            <Button aria-pressed={target.state === "reject"} onClick={() => onDecide(target.id, "reject")}>
              Reject
            </Button>
            <span className="job-muted">Z undoes · P / X / U set the state</span>
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
