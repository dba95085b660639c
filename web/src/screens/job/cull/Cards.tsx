// The pieces of the cull grids: a photo's thumbnail turned by its quarter turns with its sharp
// overlay, the stack badge, the decision switch, and the cards of the stacked and unstacked
// grids. Cards are memoised: a card redraws only when its own photo or stack object changed.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Check, CircleHelp, Layers, X as XIcon, Copy } from "lucide-react";
import type { Backend } from "../../../bridge";
import { useDismiss } from "../../../controls/dismiss";
import { useCardPreview } from "./largePreview";
import { DECISION_LABEL, momentLabel, type CullPhoto, type CullStack, type Decision } from "./model";

// Aspect ratios measured as thumbnails load are gathered and applied once per animation frame.
const pendingRatios: Array<() => void> = [];
let frameAsked = false;
function onNextFrame(apply: () => void) {
  pendingRatios.push(apply);
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    for (const f of pendingRatios.splice(0)) f();
  });
}

export function DecisionIcon({ state, size = 14 }: { state: Decision; size?: number }) {
  if (state === "keeper") return <Check size={size} aria-hidden="true" />;
  if (state === "reject") return <XIcon size={size} aria-hidden="true" />;
  if (state === "look") return <CircleHelp size={size} aria-hidden="true" />;
  return <Copy size={size} aria-hidden="true" />;
}

/** Width over height of a photo as shown, turned by its quarter turns; 1.5 when its size is not known. */
function shownRatio(p: CullPhoto): number {
  if (!(p.width > 0 && p.height > 0)) return 1.5;
  return (p.rotate & 1) === 1 ? p.height / p.width : p.width / p.height;
}

/** A thumbnail turned by its quarter turns; `onRatio` hears its shown width over height. */
export function Thumb({ backend, photo, onRatio }: { backend: Backend; photo: CullPhoto; onRatio?: (r: number) => void }) {
  const turned = (photo.rotate & 1) === 1;
  if (!photo.thumb) return <span className="cull-thumb-empty" aria-hidden="true" />;
  return (
    <img
      className={`cull-thumb cull-rot-${photo.rotate & 3}`}
      src={backend.previewSrc(photo.thumb)}
      alt=""
      loading="lazy"
      draggable={false}
      onLoad={(e) => {
        const img = e.currentTarget;
        if (!img.naturalWidth || !img.naturalHeight || !onRatio) return;
        onRatio(turned ? img.naturalHeight / img.naturalWidth : img.naturalWidth / img.naturalHeight);
      }}
    />
  );
}

export interface BadgeCounts {
  frames: number;
  keepers: number;
  looks: number;
  rejects: number;
}

export function badgeCounts(stack: CullStack, byId: Map<number, CullPhoto>): BadgeCounts {
  let looks = 0;
  let rejects = 0;
  for (const id of stack.photoIds) {
    const s = byId.get(id)?.state;
    if (s === "look") looks++;
    else if (s === "reject") rejects++;
  }
  return { frames: stack.photoIds.length, keepers: stack.keeperIds.length, looks, rejects };
}

const sameBadge = (a: BadgeCounts, b: BadgeCounts) => a.frames === b.frames && a.keepers === b.keepers && a.looks === b.looks && a.rejects === b.rejects;

/** Each stack's badge counts by stack id; counts that did not change stay the object drawn before. */
export function useBadges(stacks: readonly CullStack[] | null, byId: Map<number, CullPhoto>): Map<number, BadgeCounts> {
  const before = useRef(new Map<number, BadgeCounts>());
  return useMemo(() => {
    const next = new Map<number, BadgeCounts>();
    for (const s of stacks ?? []) {
      const counts = badgeCounts(s, byId);
      const old = before.current.get(s.id);
      next.set(s.id, old && sameBadge(old, counts) ? old : counts);
    }
    before.current = next;
    return next;
  }, [stacks, byId]);
}

// A frame's place in its stack, the same pair for as long as its stack object is the same.
const positions = new WeakMap<CullStack, Map<number, [number, number]>>();
export function positionOf(stack: CullStack, photoId: number): [number, number] {
  let known = positions.get(stack);
  if (!known) {
    known = new Map(stack.photoIds.map((id, i) => [id, [i + 1, stack.photoIds.length]]));
    positions.set(stack, known);
  }
  return known.get(photoId) ?? [0, stack.photoIds.length];
}

export function StackBadge({ counts: c, onOpen }: { counts: BadgeCounts; onOpen: () => void }) {
  const parts: string[] = [];
  if (c.keepers > 0) parts.push(`${c.keepers} keeper${c.keepers === 1 ? "" : "s"}`);
  if (c.looks > 0) parts.push(`${c.looks} to look`);
  if (c.rejects > 0) parts.push(`${c.rejects} rejected`);
  const label = [`Open stack, ${c.frames} frames`, ...parts].join(", ");
  const title = [`Open stack (S) · ${c.frames} frames`, ...parts].join(" · ");
  const all = c.keepers === c.frames;
  return (
    <button
      type="button"
      className="cull-badge"
      aria-label={label}
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onOpen();
      }}
      onDoubleClick={(e) => e.stopPropagation()}
    >
      <Layers size={12} aria-hidden="true" /> {c.frames}
      {!all && c.keepers > 0 && <span className="cull-badge-n vorn-tone-success">{c.keepers}</span>}
      {!all && c.looks > 0 && <span className="cull-badge-n vorn-tone-warning">{c.looks}</span>}
      {!all && c.rejects > 0 && <span className="cull-badge-n vorn-tone-danger">{c.rejects}</span>}
    </button>
  );
}

const MENU: ReadonlyArray<[Decision, string, string]> = [
  ["keeper", "Keep (P)", "p"],
  ["look", "Needs a look (U)", "u"],
  ["reject", "Reject (X)", "x"],
];

export function DecisionSwitch({ state, onDecide }: { state: Decision; onDecide: (d: Decision) => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const items = useRef<Array<HTMLButtonElement | null>>([]);
  useDismiss(open, [box], () => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const at = Math.max(0, MENU.findIndex(([d]) => d === state));
    items.current[at]?.focus();
  }, [open, state]);
  useEffect(() => {
    if (!open) return;
    // While the menu is open P, U and X choose from it and nothing else hears them.
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      const hit = MENU.find(([, , k]) => k === e.key.toLowerCase());
      if (!hit) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      choose(hit[0]);
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  });
  const choose = (d: Decision) => {
    setOpen(false);
    if (d !== state) onDecide(d);
  };
  return (
    <span className="cull-switch" ref={box} onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      <button
        type="button"
        className={`cull-switch-button cull-state-${state}`}
        aria-label={`${DECISION_LABEL[state]}. Change decision`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <DecisionIcon state={state} />
      </button>
      {open && (
        <span className="cull-switch-menu" role="menu">
          {MENU.map(([d, label], i) => (
            <button
              key={d}
              type="button"
              role="menuitemradio"
              aria-checked={d === state}
              ref={(el) => {
                items.current[i] = el;
              }}
              onClick={() => choose(d)}
            >
              <DecisionIcon state={d} /> {label}
            </button>
          ))}
        </span>
      )}
    </span>
  );
}

/** A card's picture: keeps the thumbnail's shape and lays the sharp preview over it. */
function CardPicture({ backend, jobId, photo, size }: { backend: Backend; jobId: string; photo: CullPhoto; size: number }) {
  // The photo's own shape until its thumbnail says otherwise, so that a grid of thousands is not
  // laid out again as each thumbnail arrives.
  const [ratio, setRatio] = useState(() => shownRatio(photo));
  const box = useRef<HTMLSpanElement>(null);
  const sharp = useCardPreview(backend, jobId, photo.id, photo.rotate, box);
  const [sharpShown, setSharpShown] = useState(false);
  useLayoutEffect(() => setSharpShown(false), [sharp]);
  return (
    <span className="cull-card-picture" ref={box} style={{ height: size, width: Math.round(size * ratio) }}>
      <Thumb backend={backend} photo={photo} onRatio={(r) => onNextFrame(() => setRatio((old) => (Math.abs(old - r) < 0.01 ? old : r)))} />
      {sharp && (
        <img
          className={`cull-sharp${sharpShown ? " cull-sharp-shown" : ""}`}
          src={backend.previewSrc(sharp)}
          alt=""
          draggable={false}
          onLoad={() => setSharpShown(true)}
        />
      )}
    </span>
  );
}

export interface StackCardProps {
  backend: Backend;
  jobId: string;
  stack: CullStack;
  cover: CullPhoto;
  badge: BadgeCounts;
  hidden: boolean;
  selected: boolean;
  size: number;
  onSelect: (id: number) => void;
  onLoupe: (id: number) => void;
  onDecide: (id: number, d: Decision | null) => void;
  onOpenStack: (stackId: number) => void;
}

export const StackCard = memo(function StackCard(p: StackCardProps) {
  const n = p.stack.photoIds.length;
  const label = `${p.cover.name}${n > 1 ? `, ${n} frames` : ""}${p.stack.keeperIds.length > 0 ? ", has a keeper" : ""}`;
  return (
    <div
      className={`cull-card${p.selected ? " cull-selected" : ""} cull-state-${p.cover.state}`}
      hidden={p.hidden}
      role="option"
      aria-selected={p.selected}
      aria-label={label}
      data-photo={p.cover.id}
      onClick={() => p.onSelect(p.cover.id)}
      onDoubleClick={() => p.onLoupe(p.cover.id)}
    >
      <CardPicture backend={p.backend} jobId={p.jobId} photo={p.cover} size={p.size} />
      <span className="cull-card-bar">
        {n > 1 && <StackBadge counts={p.badge} onOpen={() => p.onOpenStack(p.stack.id)} />}
        {p.cover.moment && <span className="cull-card-moment">{momentLabel(p.cover.moment)}</span>}
        <DecisionSwitch state={p.cover.state} onDecide={(d) => p.onDecide(p.cover.id, d)} />
      </span>
    </div>
  );
});

export interface FrameCardProps {
  backend: Backend;
  jobId: string;
  photo: CullPhoto;
  /** Frame number in its stack and the stack's frame count, for stacks of two or more. */
  position: [number, number] | null;
  selected: boolean;
  sibling: boolean;
  size: number;
  onSelect: (id: number) => void;
  onLoupe: (id: number) => void;
  onDecide: (id: number, d: Decision | null) => void;
  onOpenStack: (stackId: number) => void;
}

/** A frame's place in its stack, "2/5", which opens the stack viewer. */
export function PositionMark({ position, onOpen }: { position: [number, number]; onOpen: () => void }) {
  const label = `Open stack (S) · frame ${position[0]} of ${position[1]}`;
  return (
    <button
      type="button"
      className="cull-position"
      title={label}
      aria-label={label}
      onKeyDown={(e: ReactKeyboardEvent) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onOpen();
      }}
      onDoubleClick={(e) => e.stopPropagation()}
    >
      {position[0]}/{position[1]}
    </button>
  );
}

export const FrameCard = memo(function FrameCard(p: FrameCardProps) {
  return (
    <div
      className={`cull-card${p.selected ? " cull-selected" : ""}${p.sibling ? " cull-sibling" : ""} cull-state-${p.photo.state}`}
      role="option"
      aria-selected={p.selected}
      aria-label={`${p.photo.name}, ${DECISION_LABEL[p.photo.state]}`}
      data-photo={p.photo.id}
      onClick={() => p.onSelect(p.photo.id)}
      onDoubleClick={() => p.onLoupe(p.photo.id)}
    >
      <CardPicture backend={p.backend} jobId={p.jobId} photo={p.photo} size={p.size} />
      <span className="cull-card-bar">
        {p.position && <PositionMark position={p.position} onOpen={() => p.onOpenStack(p.photo.stackId)} />}
        {p.photo.moment && <span className="cull-card-moment">{momentLabel(p.photo.moment)}</span>}
        <DecisionSwitch state={p.photo.state} onDecide={(d) => p.onDecide(p.photo.id, d)} />
      </span>
    </div>
  );
});
