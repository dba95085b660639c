// The cull view's own rules, free of React: the record the application answers with, the merge
// that keeps unchanged photos and stacks as the same objects, the filters and their counts, the
// covers, the frame sequence, the selection rule, a decision applied on the spot and the
// remembered view settings.

export type Decision = "keeper" | "look" | "similar" | "reject";

export interface CullCounts {
  photos: number;
  scored: number;
  pending: number;
  /** Photos whose cull failed (a file that cannot be decoded): finished, never to be scored. */
  failed: number;
  keepers: number;
  look: number;
  similar: number;
  reject: number;
  judged: number;
  judging: number;
  judgeOnGpu: boolean;
  startedAt: string | null;
  scoredAt: string | null;
  doneAt: string | null;
}

export interface CullStack {
  id: number;
  photoIds: number[];
  keeperIds: number[];
  bestId: number;
}

export interface CullPhoto {
  id: number;
  name: string;
  thumb: string | null;
  state: Decision;
  aiState: Decision;
  overridden: boolean;
  stackId: number;
  reasons: string[];
  faces: number;
  // False when the faces were never looked for (no face models): then `faces` 0 says nothing.
  facesChecked: boolean;
  peopleCount: number | null;
  score: number | null;
  moment: string | null;
  why: string | null;
  issues: string[];
  judgeStatus: string;
  rotate: number;
  width: number;
  height: number;
  capturedAt: number | null;
  camera: string | null;
  lens: string | null;
  focalMm: number | null;
  fNumber: number | null;
  exposure: string | null;
  iso: number | null;
}

export interface CullData {
  counts: CullCounts;
  stacks: CullStack[];
  photos: CullPhoto[];
}

export type StateFilter = "all" | Decision;
export type PeopleFilter = "any" | "none" | "one" | "two" | "threePlus";
export type Shape = "vertical" | "horizontal" | "square";
export type ShapeFilter = "any" | Shape;

export interface CullFilter {
  state: StateFilter;
  people: PeopleFilter;
  orientation: ShapeFilter;
  moment: string | null;
}

export const DEFAULT_FILTER: CullFilter = { state: "all", people: "any", orientation: "any", moment: null };

export const STATE_OPTIONS: ReadonlyArray<[StateFilter, string]> = [
  ["all", "All"],
  ["keeper", "Keepers"],
  ["look", "Needs a look"],
  ["similar", "Similar"],
  ["reject", "Rejected"],
];
export const PEOPLE_OPTIONS: ReadonlyArray<[PeopleFilter, string]> = [
  ["any", "Any"],
  ["none", "None"],
  ["one", "1 person"],
  ["two", "2 people"],
  ["threePlus", "3 or more"],
];
export const SHAPE_OPTIONS: ReadonlyArray<[ShapeFilter, string]> = [
  ["any", "Any"],
  ["vertical", "Vertical"],
  ["horizontal", "Horizontal"],
  ["square", "Square"],
];

export const DECISION_LABEL: Record<Decision, string> = {
  keeper: "Keeper",
  look: "Needs a look",
  similar: "Similar",
  reject: "Rejected",
};

// The Eyes and Faces details of a photo. Faces that were never looked for read "Not checked": a
// photo full of people scored without face models must not read as checked and empty.
export function eyesLabel(p: CullPhoto): string {
  if (p.reasons.includes("eyes")) return "Closed";
  if (!p.facesChecked) return "Not checked";
  return p.faces > 0 ? "Open" : "No faces";
}

export function facesLabel(p: CullPhoto, short = false): string {
  if (!p.facesChecked) return "Not checked";
  if (p.faces === 0) return "None";
  return short ? String(p.faces) : `${p.faces} face${p.faces === 1 ? "" : "s"}`;
}

export function momentLabel(moment: string): string {
  const spaced = moment.replace(/-/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function filterActive(f: CullFilter): boolean {
  return f.state !== "all" || f.people !== "any" || f.orientation !== "any" || f.moment !== null;
}

// ---- Merging an answer into the state before it

const sameList = <T>(a: readonly T[] | undefined, b: readonly T[] | undefined) =>
  a === b || (!!a && !!b && a.length === b.length && a.every((x, i) => x === b[i]));

// Every field the answer carries, not a list of them: a field left out of such a list (the score,
// the name, the capture time) kept the old photo object when only it changed, so the page went on
// showing the old value.
function samePhoto(a: CullPhoto, b: CullPhoto): boolean {
  const x = a as unknown as Record<string, unknown>;
  const y = b as unknown as Record<string, unknown>;
  const keys = Object.keys(y);
  if (Object.keys(x).length !== keys.length) return false;
  return keys.every((k) => {
    const u = x[k];
    const v = y[k];
    return u === v || (Array.isArray(u) && Array.isArray(v) && sameList(u, v));
  });
}

function sameStack(a: CullStack, b: CullStack): boolean {
  return a.bestId === b.bestId && sameList(a.photoIds, b.photoIds) && sameList(a.keeperIds, b.keeperIds);
}

/** Photos without a people count of their own take the largest of their stack. */
function fillPeople(photos: CullPhoto[]): CullPhoto[] {
  const most = new Map<number, number>();
  for (const p of photos) {
    if (p.peopleCount !== null && p.peopleCount !== undefined) {
      most.set(p.stackId, Math.max(most.get(p.stackId) ?? 0, p.peopleCount));
    }
  }
  return photos.map((p) =>
    (p.peopleCount === null || p.peopleCount === undefined) && most.has(p.stackId) ? { ...p, peopleCount: most.get(p.stackId) as number } : p,
  );
}

/** The answer with every unchanged photo and stack replaced by the object shown before. */
export function mergeCull(prev: CullData | null, raw: CullData): CullData {
  const photos = fillPeople(raw.photos.map((p) => ({ ...p, reasons: p.reasons ?? [], issues: p.issues ?? [] })));
  if (!prev) return { counts: raw.counts, stacks: raw.stacks, photos };
  const oldPhotos = new Map(prev.photos.map((p) => [p.id, p]));
  const oldStacks = new Map(prev.stacks.map((s) => [s.id, s]));
  return {
    counts: raw.counts,
    stacks: raw.stacks.map((s) => {
      const old = oldStacks.get(s.id);
      return old && sameStack(old, s) ? old : s;
    }),
    photos: photos.map((p) => {
      const old = oldPhotos.get(p.id);
      return old && samePhoto(old, p) ? old : p;
    }),
  };
}

// ---- Filters

export function peopleOf(p: CullPhoto): number {
  return Math.max(p.faces ?? 0, p.peopleCount ?? 0);
}

export function shapeOf(p: CullPhoto): Shape {
  const turned = (p.rotate & 1) === 1;
  const w = turned ? p.height : p.width;
  const h = turned ? p.width : p.height;
  if (!w || !h) return "horizontal";
  if (Math.abs(w - h) <= 0.05 * Math.max(w, h)) return "square";
  return w > h ? "horizontal" : "vertical";
}

export function matches(p: CullPhoto, f: CullFilter): boolean {
  if (f.state !== "all" && p.state !== f.state) return false;
  if (f.people !== "any") {
    const n = peopleOf(p);
    const want = f.people === "none" ? n === 0 : f.people === "one" ? n === 1 : f.people === "two" ? n === 2 : n >= 3;
    if (!want) return false;
  }
  if (f.orientation !== "any" && shapeOf(p) !== f.orientation) return false;
  if (f.moment !== null && p.moment !== f.moment) return false;
  return true;
}

export interface FilterCounts {
  state: Record<StateFilter, number>;
  people: Record<PeopleFilter, number>;
  orientation: Record<ShapeFilter, number>;
  /** Each moment among the photos that pass the other parts, sorted by name, with its count. */
  moments: Array<[string, number]>;
  allMoments: number;
}

/** Each option's count: the photos that would match with that option chosen and the rest kept. */
export function filterCounts(photos: readonly CullPhoto[], f: CullFilter): FilterCounts {
  const count = <K extends string>(options: ReadonlyArray<[K, string]>, part: keyof CullFilter) => {
    const out = {} as Record<K, number>;
    for (const [value] of options) {
      const g = { ...f, [part]: value };
      out[value] = photos.reduce<number>((n, p) => n + (matches(p, g) ? 1 : 0), 0);
    }
    return out;
  };
  const rest = { ...f, moment: null };
  const byMoment = new Map<string, number>();
  let allMoments = 0;
  for (const p of photos) {
    if (!matches(p, rest)) continue;
    allMoments++;
    if (p.moment) byMoment.set(p.moment, (byMoment.get(p.moment) ?? 0) + 1);
  }
  return {
    state: count(STATE_OPTIONS, "state"),
    people: count(PEOPLE_OPTIONS, "people"),
    orientation: count(SHAPE_OPTIONS, "orientation"),
    moments: [...byMoment.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)),
    allMoments,
  };
}

// ---- What shows

export interface Shown {
  /** Photos that pass the filter and the search narrowing, in the cull state's order. */
  matching: CullPhoto[];
  matchingIds: Set<number>;
  /** Stacks with at least one matching photo, in stack order. */
  stacks: CullStack[];
  shownStackIds: Set<number>;
  cover: Map<number, CullPhoto>;
  /** The frame sequence; `start` marks the first frame of a stack of two or more. */
  sequence: Array<{ photo: CullPhoto; start: boolean }>;
}

export function shownOf(data: CullData, byId: Map<number, CullPhoto>, f: CullFilter, narrow: Set<number> | null, stacked: boolean): Shown {
  const matching = data.photos.filter((p) => (narrow === null || narrow.has(p.id)) && matches(p, f));
  const matchingIds = new Set(matching.map((p) => p.id));
  const active = filterActive(f);
  const stacks: CullStack[] = [];
  const cover = new Map<number, CullPhoto>();
  const sequence: Shown["sequence"] = [];
  for (const s of data.stacks) {
    const inStack = s.photoIds.filter((id) => matchingIds.has(id));
    if (inStack.length === 0) continue;
    stacks.push(s);
    const best = byId.get(s.bestId);
    let c: CullPhoto | undefined = best;
    if (active && !(best && matchingIds.has(best.id))) {
      c = undefined;
      for (const id of inStack) {
        const p = byId.get(id) as CullPhoto;
        if (!c || (p.score ?? 0) > (c.score ?? 0)) c = p;
      }
    }
    if (c) cover.set(s.id, c);
    if (stacked) inStack.forEach((id, i) => sequence.push({ photo: byId.get(id) as CullPhoto, start: i === 0 && s.photoIds.length > 1 }));
  }
  if (!stacked) for (const p of matching) sequence.push({ photo: p, start: false });
  return { matching, matchingIds, stacks, shownStackIds: new Set(stacks.map((s) => s.id)), cover, sequence };
}

/** The selection after a change: kept while it still shows, else the first cover or photo. */
export function keepSelection(selected: number | null, shown: Shown, byId: Map<number, CullPhoto>, stacked: boolean): number | null {
  if (selected !== null) {
    const p = byId.get(selected);
    if (p && (stacked ? shown.shownStackIds.has(p.stackId) : shown.matchingIds.has(p.id))) return selected;
  }
  if (stacked) {
    const first = shown.stacks[0];
    return first ? (shown.cover.get(first.id)?.id ?? null) : null;
  }
  return shown.matching[0]?.id ?? null;
}

// ---- A decision applied on the spot

export function applyDecision(data: CullData, fileId: number, state: Decision | null): CullData {
  const photos = data.photos.map((p) => {
    if (p.id !== fileId) return p;
    const next = state ?? p.aiState;
    return { ...p, state: next, overridden: next !== p.aiState };
  });
  const byId = new Map(photos.map((p) => [p.id, p]));
  const stacks = data.stacks.map((s) => {
    if (!s.photoIds.includes(fileId)) return s;
    const keeperIds = [...s.photoIds]
      .sort((a, b) => (byId.get(b)?.score ?? 0) - (byId.get(a)?.score ?? 0))
      .filter((id) => byId.get(id)?.state === "keeper");
    return { ...s, keeperIds };
  });
  const tally = { keeper: 0, look: 0, similar: 0, reject: 0 };
  for (const p of photos) tally[p.state]++;
  return {
    counts: { ...data.counts, keepers: tally.keeper, look: tally.look, similar: tally.similar, reject: tally.reject },
    stacks,
    photos,
  };
}

// ---- Remembered view settings

export type Layout = "grid" | "details" | "loupe";
export const SIZES = [140, 220, 340, 520] as const;
export const SIZE_NAMES = ["Small", "Medium", "Large", "Extra large"] as const;
export interface GridSettings {
  layout: Layout;
  size: number;
  stacks: boolean;
}
export const GRID_KEY = "vorn.cull.grid";
export const PANEL_KEY = "vorn.cull.panel";
export const PANEL_DEFAULT = 340;

export function nearestSize(n: number): number {
  return SIZES.reduce((best, s) => (Math.abs(s - n) < Math.abs(best - n) ? s : best), SIZES[1] as number);
}

export function parseGrid(text: string | null): GridSettings {
  const fallback: GridSettings = { layout: "grid", size: 220, stacks: true };
  if (text === null) return fallback;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (!v || typeof v !== "object") return fallback;
    const layout = v.layout === "details" || v.layout === "loupe" ? v.layout : "grid";
    const size = typeof v.size === "number" && Number.isFinite(v.size) ? nearestSize(v.size) : 220;
    return { layout, size, stacks: v.stacks !== false };
  } catch {
    return fallback;
  }
}

export function clampPanel(n: number): number {
  return Math.min(640, Math.max(280, Math.round(n)));
}

export function parsePanel(text: string | null): number {
  const n = text === null || text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(n) && n > 0 ? clampPanel(n) : PANEL_DEFAULT;
}

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or blocked storage only costs the remembered setting.
  }
}

// ---- Facts for the inspector

const oneDecimal = (n: number) => {
  const t = n.toFixed(1);
  return t.endsWith(".0") ? t.slice(0, -2) : t;
};

export function exposureLine(p: CullPhoto): string {
  const parts: string[] = [];
  if (p.focalMm != null) parts.push(`${oneDecimal(p.focalMm)} mm`);
  if (p.fNumber != null) parts.push(`f/${oneDecimal(p.fNumber)}`);
  if (p.exposure) parts.push(`${p.exposure} s`);
  if (p.iso != null) parts.push(`ISO ${p.iso}`);
  return parts.join(" · ");
}
