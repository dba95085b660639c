// The cull view of a culled job: the decisions the cull made, stack by stack or frame by frame,
// with filters, a text search over the job's selects, an inspector and a loupe, and the keys that
// override decisions fast. Every decision shows at once and goes to the application; a refused
// one is taken back.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ChevronLeft, ChevronRight, Minus, Plus, RotateCcw, RotateCw, Search, X as XIcon } from "lucide-react";
import type { Backend, JobSummary } from "../../bridge";
import { errorText } from "../../errors";
import { Button } from "../../controls/Button";
import { ViewSwitch } from "../../controls/ViewSwitch";
import { useViewActive } from "../../controls/viewActive";
import type { Handoff } from "./Handoff";
import { badgeCounts, DecisionIcon, FrameCard, positionOf, PositionMark, StackBadge, StackCard, Thumb, useBadges, type BadgeCounts } from "./cull/Cards";
import { Inspector } from "./cull/Inspector";
import { CullCounters } from "./cull/CullCounters";
import { StackViewer } from "./cull/StackViewer";
import { isTextField, LargeImage, ShortcutsButton } from "./cull/shared";
import { largePreview, LARGE_EDGE } from "./cull/largePreview";
import { useCullData } from "./cull/useCullData";
import {
  applyDecision,
  clampPanel,
  DECISION_LABEL,
  DEFAULT_FILTER,
  facesLabel,
  filterActive,
  filterCounts,
  GRID_KEY,
  keepSelection,
  momentLabel,
  PANEL_DEFAULT,
  PANEL_KEY,
  parseGrid,
  parsePanel,
  PEOPLE_OPTIONS,
  readStored,
  SHAPE_OPTIONS,
  shownOf,
  SIZE_NAMES,
  SIZES,
  STATE_OPTIONS,
  writeStored,
  type CullFilter,
  type CullPhoto,
  type Decision,
  type GridSettings,
  type Layout,
} from "./cull/model";

export interface CullViewProps {
  backend: Backend;
  jobId: string;
  snapshot: JobSummary;
  cullTick: number;
  handoff: Handoff;
  onError: (text: string) => void;
}

const SHORTCUTS: ReadonlyArray<[string, string]> = [
  ["P", "Keep"],
  ["X", "Reject"],
  ["U", "Needs a look"],
  ["Z, Backspace", "Undo the override"],
  ["← →", "Previous or next frame"],
  ["↑ ↓", "Previous or next stack"],
  ["Enter", "Open the photo large (Loupe)"],
  ["S", "Open the selected stack"],
  ["[ ]", "Rotate the photo left or right"],
  ["− +", "Smaller or larger photos (four sizes)"],
  ["Esc", "Back to the grid"],
  ["?", "These shortcuts"],
];

// A grid is put in the page a screenful of cards first and the rest a part at a time after it:
// thousands of cards drawn in one go keep the first ones from showing, and clicks from answering,
// for seconds.
const FIRST_CARDS = 120;
const MORE_CARDS = 200;

/** How many of the grid's `total` cards to draw now; starts again from a screenful on `restart`. */
function useGrowingCount(total: number, restart: string): number {
  const [count, setCount] = useState(FIRST_CARDS);
  const [from, setFrom] = useState(restart);
  if (from !== restart) {
    setFrom(restart);
    setCount(FIRST_CARDS);
  }
  useEffect(() => {
    if (count >= total) return;
    // The next part waits for the frame that shows this one, so the first cards are on screen
    // before the rest are drawn.
    let next: number | undefined;
    const frame = requestAnimationFrame(() => {
      next = window.setTimeout(() => setCount((c) => c + MORE_CARDS), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(next);
    };
  }, [count, total]);
  return count;
}

/** The narrowing by the selects search: null without a search, else the ids it found. */
function useSelectsSearch(backend: Backend, jobId: string, query: string): Set<number> | null {
  const [found, setFound] = useState<Set<number> | null>(null);
  const latest = useRef(0);
  useEffect(() => {
    const text = query.trim();
    const ticket = ++latest.current;
    if (text === "") {
      setFound(null);
      return;
    }
    const timer = window.setTimeout(() => {
      backend.searchJobSelects(jobId, text).then(
        (answer) => {
          if (ticket !== latest.current) return;
          const ids = Array.isArray(answer) ? answer : ((answer as { fileIds?: unknown })?.fileIds ?? []);
          setFound(new Set((ids as unknown[]).filter((x): x is number => typeof x === "number")));
        },
        // Without an answer nothing is known to match, so nothing shows until the search is cleared.
        () => ticket === latest.current && setFound(new Set()),
      );
    }, 250);
    return () => window.clearTimeout(timer);
  }, [backend, jobId, query]);
  return found;
}

export function CullView({ backend, jobId, snapshot, cullTick, handoff, onError }: CullViewProps) {
  const root = useRef<HTMLElement>(null);
  const active = useViewActive();
  const { data, setData, current, error: loadError, accept, changed } = useCullData(backend, jobId, [snapshot, cullTick], root);
  const [filter, setFilter] = useState<CullFilter>(DEFAULT_FILTER);
  const [grid, setGrid] = useState<GridSettings>(() => parseGrid(readStored(GRID_KEY)));
  const [panel, setPanel] = useState(() => parsePanel(readStored(PANEL_KEY)));
  const [selected, setSelected] = useState<number | null>(null);
  const [query, setQuery] = useState("");
  const [help, setHelp] = useState(false);
  const [viewer, setViewer] = useState<number | null>(null);
  const [beforeLoupe, setBeforeLoupe] = useState<Layout>("grid");
  const narrow = useSelectsSearch(backend, jobId, query);
  const errorRef = useRef(onError);
  errorRef.current = onError;

  const remember = useCallback((next: GridSettings) => {
    setGrid(next);
    writeStored(GRID_KEY, JSON.stringify(next));
  }, []);
  const setPanelWidth = useCallback((w: number) => {
    const v = clampPanel(w);
    setPanel(v);
    writeStored(PANEL_KEY, String(v));
  }, []);

  const byId = useMemo(() => new Map((data?.photos ?? []).map((p) => [p.id, p])), [data]);
  const stackById = useMemo(() => new Map((data?.stacks ?? []).map((s) => [s.id, s])), [data]);
  const stacked = grid.stacks;
  const shown = useMemo(() => (data ? shownOf(data, byId, filter, narrow, stacked) : null), [data, byId, filter, narrow, stacked]);
  const counts = useMemo(() => filterCounts(narrow ? (data?.photos ?? []).filter((p) => narrow.has(p.id)) : (data?.photos ?? []), filter), [data, narrow, filter]);

  // The selection follows every change of state, filter or mode.
  useEffect(() => {
    if (!shown) return;
    setSelected((s) => keepSelection(s, shown, byId, stacked));
  }, [shown, byId, stacked]);

  const selectedPhoto = selected !== null ? (byId.get(selected) ?? null) : null;
  const selectedStack = selectedPhoto ? (stackById.get(selectedPhoto.stackId) ?? null) : null;

  // ---- Decisions and rotation

  // Changes of one photo go to the application one after the other: the commands run on a pool,
  // so two sent at once could be stored in the other order and a quick second press be lost.
  const queues = useRef(new Map<number, Promise<unknown>>());
  const inTurn = useCallback(<T,>(fileId: number, send: () => Promise<T>): Promise<T> => {
    const before = queues.current.get(fileId) ?? Promise.resolve();
    const run = before.then(send, send);
    const settled = run.then(
      () => undefined,
      () => undefined,
    );
    queues.current.set(fileId, settled);
    void settled.then(() => {
      if (queues.current.get(fileId) === settled) queues.current.delete(fileId);
    });
    return run;
  }, []);
  // The decision last asked for on each photo: a refused one is taken back only while no newer
  // one was asked for the same photo.
  const lastDecision = useRef(new Map<number, number>());
  const decide = useCallback(
    (fileId: number, state: Decision | null) => {
      const before = current();
      const was = before?.photos.find((p) => p.id === fileId);
      if (!before || !was) return;
      setData(applyDecision(before, fileId, state));
      const asked = (lastDecision.current.get(fileId) ?? 0) + 1;
      lastDecision.current.set(fileId, asked);
      const answered = changed();
      inTurn(fileId, () => backend.setCullState(jobId, fileId, state)).then(
        (view) => {
          accept(view);
          answered();
          handoff.refresh();
        },
        (e) => {
          answered();
          // Only this photo goes back, in the view as it is now: the decisions on other photos
          // and the views that arrived while this one was on its way stay.
          const now = current();
          if (now && lastDecision.current.get(fileId) === asked) setData(applyDecision(now, fileId, was.overridden ? was.state : null));
          errorRef.current(errorText(e));
        },
      );
    },
    [backend, jobId, accept, setData, current, handoff, changed, inTurn],
  );
  // Turns asked for and not yet answered: a second press before the first answer turns on from
  // the first one's result, so no press is lost.
  const turning = useRef(new Map<number, number>());
  const rotate = useCallback(
    (fileId: number, turn: -1 | 1) => {
      const p = current()?.photos.find((x) => x.id === fileId);
      if (!p) return;
      const from = turning.current.get(fileId) ?? p.rotate;
      const next = turn < 0 ? (from + 3) % 4 : (from + 1) % 4;
      turning.current.set(fileId, next);
      const answered = changed();
      const settle = () => {
        answered();
        if (turning.current.get(fileId) === next) turning.current.delete(fileId);
      };
      inTurn(fileId, () => backend.setCullRotate(jobId, fileId, next)).then(
        (view) => {
          settle();
          accept(view);
          handoff.refresh();
        },
        (e) => {
          settle();
          errorRef.current(errorText(e));
        },
      );
    },
    [backend, jobId, accept, current, handoff, changed, inTurn],
  );

  const openLoupe = useCallback(
    (id: number) => {
      setSelected(id);
      setBeforeLoupe(grid.layout === "loupe" ? beforeLoupe : grid.layout);
      remember({ ...grid, layout: "loupe" });
    },
    [grid, beforeLoupe, remember],
  );
  const openStack = useCallback(
    (stackId: number) => {
      const s = stackById.get(stackId);
      if (!s) return;
      setSelected((cur) => {
        const p = cur !== null ? byId.get(cur) : undefined;
        return p && p.stackId === stackId ? cur : s.bestId;
      });
      setViewer(stackId);
    },
    [stackById, byId],
  );

  // The cards are memoised: they get handlers that stay the same function for the life of the
  // view and call the latest ones, so a new answer or decision redraws only the cards it changed.
  const latestHandlers = useRef({ decide, openLoupe, openStack });
  latestHandlers.current = { decide, openLoupe, openStack };
  const cardDecide = useCallback((id: number, d: Decision | null) => latestHandlers.current.decide(id, d), []);
  const cardLoupe = useCallback((id: number) => latestHandlers.current.openLoupe(id), []);
  const cardOpenStack = useCallback((stackId: number) => latestHandlers.current.openStack(stackId), []);
  const badges = useBadges(data?.stacks ?? null, byId);
  const growing = useGrowingCount(stacked ? (data?.stacks.length ?? 0) : (shown?.matching.length ?? 0), `${grid.layout}:${stacked}`);

  // ---- Keyboard

  const seq = shown?.sequence ?? [];
  const seqIndex = selected !== null ? seq.findIndex((f) => f.photo.id === selected) : -1;
  const keyState = useRef({ shown, selectedPhoto, selectedStack, grid, help, viewer, active, seqIndex, seq, filter, beforeLoupe });
  keyState.current = { shown, selectedPhoto, selectedStack, grid, help, viewer, active, seqIndex, seq, filter, beforeLoupe };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keyState.current;
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || isTextField(e.target)) return;
      if (!k.active || k.viewer !== null || !k.shown || !root.current || root.current.offsetParent === null) return;
      if (k.help) {
        if (e.key === "Escape" || e.key === "?") {
          e.preventDefault();
          setHelp(false);
        }
        return;
      }
      const sh = k.shown;
      const p = k.selectedPhoto;
      const loupe = k.grid.layout === "loupe";
      const step = (delta: number) => {
        if (loupe) {
          const next = k.seq[k.seqIndex + delta];
          if (next) setSelected(next.photo.id);
        } else if (!k.grid.stacks) {
          const i = p ? sh.matching.findIndex((x) => x.id === p.id) : -1;
          const next = sh.matching[i + delta];
          if (next) setSelected(next.id);
        } else if (p && k.selectedStack) {
          const ids = k.selectedStack.photoIds.filter((id) => !(filterActive(k.filter) && !sh.matchingIds.has(id)));
          const next = ids[ids.indexOf(p.id) + delta];
          if (next !== undefined) setSelected(next);
        }
      };
      const stackStep = (delta: number) => {
        if (!k.grid.stacks) {
          const i = p ? sh.matching.findIndex((x) => x.id === p.id) : -1;
          const next = sh.matching[i + delta];
          if (next) setSelected(next.id);
          return;
        }
        const i = p ? sh.stacks.findIndex((s) => s.id === p.stackId) : -1;
        const next = sh.stacks[i + delta];
        if (next) setSelected(sh.cover.get(next.id)?.id ?? null);
      };
      const size = (delta: number) => {
        if (k.grid.layout !== "grid") return;
        const i = SIZES.indexOf(k.grid.size as (typeof SIZES)[number]);
        const next = SIZES[Math.min(SIZES.length - 1, Math.max(0, i + delta))];
        remember({ ...k.grid, size: next });
      };
      let done = true;
      switch (e.key) {
        case "?":
          setHelp(true);
          break;
        case "Escape":
          if (loupe) remember({ ...k.grid, layout: k.beforeLoupe });
          else done = false;
          break;
        case "-":
        case "−":
          size(-1);
          break;
        case "=":
        case "+":
          size(1);
          break;
        case "s":
        case "S":
          if (p) openStack(p.stackId);
          break;
        case "ArrowLeft":
          step(-1);
          break;
        case "ArrowRight":
          step(1);
          break;
        case "ArrowUp":
          stackStep(-1);
          break;
        case "ArrowDown":
          stackStep(1);
          break;
        case "p":
        case "P":
          if (p) decide(p.id, "keeper");
          break;
        case "x":
        case "X":
          if (p) decide(p.id, "reject");
          break;
        case "u":
        case "U":
          if (p) decide(p.id, "look");
          break;
        case "z":
        case "Z":
        case "Backspace":
          if (p) decide(p.id, null);
          break;
        case "[":
          if (p) rotate(p.id, -1);
          break;
        case "]":
          if (p) rotate(p.id, 1);
          break;
        case "Enter":
          if (p && !isButton(e.target)) openLoupe(p.id);
          else done = false;
          break;
        default:
          done = false;
      }
      if (done) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [decide, rotate, openLoupe, openStack, remember]);

  // ---- Render

  const panelBody = (
    <Inspector backend={backend} photo={selectedPhoto} stack={selectedStack} byId={byId} onSelect={setSelected} onDecide={decide} onRotate={rotate} />
  );
  const nothing = shown !== null && shown.matching.length === 0;
  const scoring = data !== null && data.counts.scored === 0;

  return (
    <section className="cull" aria-label="Cull" ref={root}>
      <CullCounters snapshot={snapshot} counts={data?.counts ?? null} handoff={handoff} />
      <div className="cull-toolbar">
        <label className="cull-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            placeholder="Search…"
            aria-label="Search the selects"
            maxLength={300}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                setQuery("");
              }
            }}
          />
          {query !== "" && (
            <button type="button" className="cull-search-clear" aria-label="Clear search (Esc)" title="Clear search (Esc)" onClick={() => setQuery("")}>
              <XIcon size={14} aria-hidden="true" />
            </button>
          )}
        </label>
        <FilterSelect
          label="Show"
          value={filter.state}
          options={STATE_OPTIONS.map(([v, l]) => [v, `Show: ${l} (${counts.state[v]})`])}
          onChange={(v) => setFilter({ ...filter, state: v as CullFilter["state"] })}
        />
        <FilterSelect
          label="People"
          value={filter.people}
          options={PEOPLE_OPTIONS.map(([v, l]) => [v, `People: ${l} (${counts.people[v]})`])}
          onChange={(v) => setFilter({ ...filter, people: v as CullFilter["people"] })}
        />
        <FilterSelect
          label="Shape"
          value={filter.orientation}
          options={SHAPE_OPTIONS.map(([v, l]) => [v, `Shape: ${l} (${counts.orientation[v]})`])}
          onChange={(v) => setFilter({ ...filter, orientation: v as CullFilter["orientation"] })}
        />
        <FilterSelect
          label="Moment"
          wide
          value={filter.moment ?? ""}
          options={[
            ["", `Moment: All moments (${counts.allMoments})`],
            ...counts.moments.map(([m, n]): [string, string] => [m, `Moment: ${momentLabel(m)} (${n})`]),
          ]}
          onChange={(v) => setFilter({ ...filter, moment: v === "" ? null : v })}
        />
        <span className="cull-toolbar-gap" />
        <ViewSwitch
          label="Stacking"
          value={stacked ? "stacked" : "unstacked"}
          options={[
            { value: "stacked", label: "Stacked: one card per burst", short: "Stacked" },
            { value: "unstacked", label: "Unstacked: every frame in shooting order", short: "Unstacked" },
          ]}
          onChange={(v) => remember({ ...grid, stacks: v === "stacked" })}
        />
        <ViewSwitch
          label="Layout"
          value={grid.layout}
          options={[
            { value: "grid", label: "Grid" },
            { value: "details", label: "Details view" },
            { value: "loupe", label: "Loupe: one photo large" },
          ]}
          onChange={(v) => (v === "loupe" && selected !== null ? openLoupe(selected) : remember({ ...grid, layout: v }))}
        />
        {grid.layout === "grid" && <SizeControl size={grid.size} onChange={(size) => remember({ ...grid, size })} />}
        <ShortcutsButton open={help} setOpen={setHelp} rows={SHORTCUTS} />
      </div>

      {loadError !== null && (
        <p className="job-error cull-load-error" role="alert">
          {loadError}
        </p>
      )}

      <div className="cull-body">
        <div className="cull-photos">
          {data === null ? (
            loadError === null && <p className="job-muted">Scoring the first photos…</p>
          ) : scoring ? (
            <p className="job-muted">Scoring the first photos…</p>
          ) : (
            <>
              {nothing && <p className="job-muted">Nothing in this filter yet.</p>}
              {shown && grid.layout === "grid" && stacked && (
                <div className="cull-grid" role="listbox" aria-label="Stacks">
                  {data.stacks.slice(0, growing).map((s) => {
                    const cover = shown.cover.get(s.id) ?? byId.get(s.bestId);
                    if (!cover) return null;
                    return (
                      <StackCard
                        key={s.id}
                        backend={backend}
                        jobId={jobId}
                        stack={s}
                        cover={cover}
                        badge={badges.get(s.id) as BadgeCounts}
                        hidden={!shown.shownStackIds.has(s.id)}
                        selected={selectedPhoto?.stackId === s.id}
                        size={grid.size}
                        onSelect={setSelected}
                        onLoupe={cardLoupe}
                        onDecide={cardDecide}
                        onOpenStack={cardOpenStack}
                      />
                    );
                  })}
                </div>
              )}
              {shown && grid.layout === "grid" && !stacked && (
                <div className="cull-grid" role="listbox" aria-label="Photos">
                  {shown.matching.slice(0, growing).map((p) => {
                    const s = stackById.get(p.stackId);
                    const n = s?.photoIds.length ?? 1;
                    return (
                      <FrameCard
                        key={p.id}
                        backend={backend}
                        jobId={jobId}
                        photo={p}
                        position={s && n > 1 ? positionOf(s, p.id) : null}
                        selected={p.id === selected}
                        sibling={p.id !== selected && !!selectedStack && selectedStack.photoIds.length > 1 && p.stackId === selectedStack.id}
                        size={grid.size}
                        onSelect={setSelected}
                        onLoupe={cardLoupe}
                        onDecide={cardDecide}
                        onOpenStack={cardOpenStack}
                      />
                    );
                  })}
                </div>
              )}
              {shown && grid.layout === "details" && (
                // One row per shown stack (its cover), or per matching frame when unstacked.
                <table className="cull-details-table" aria-label={stacked ? "Stacks" : "Photos"}>
                  <thead>
                    <tr>
                      <th aria-label="Photo" />
                      <th>File</th>
                      <th>Stack</th>
                      <th>Cull</th>
                      <th>Focus</th>
                      <th>Faces</th>
                      <th>Moment</th>
                    </tr>
                  </thead>
                  <tbody>
                    {stacked
                      ? data.stacks.map((s) => {
                          const c = shown.cover.get(s.id) ?? byId.get(s.bestId);
                          if (!c) return null;
                          return (
                            <DetailsRow
                              key={s.id}
                              backend={backend}
                              photo={c}
                              hidden={!shown.shownStackIds.has(s.id)}
                              selected={selectedPhoto?.stackId === s.id}
                              stack={s.photoIds.length > 1 ? <StackBadge counts={badgeCounts(s, byId)} onOpen={() => openStack(s.id)} /> : "Single"}
                              onSelect={setSelected}
                              onLoupe={openLoupe}
                            />
                          );
                        })
                      : shown.matching.map((p) => {
                          const s = stackById.get(p.stackId);
                          const n = s?.photoIds.length ?? 1;
                          return (
                            <DetailsRow
                              key={p.id}
                              backend={backend}
                              photo={p}
                              hidden={false}
                              selected={p.id === selected}
                              stack={s && n > 1 ? <PositionMark position={[s.photoIds.indexOf(p.id) + 1, n]} onOpen={() => openStack(p.stackId)} /> : "Single"}
                              onSelect={setSelected}
                              onLoupe={openLoupe}
                            />
                          );
                        })}
                  </tbody>
                </table>
              )}
              {shown && grid.layout === "loupe" && (
                <Loupe
                  backend={backend}
                  jobId={jobId}
                  sequence={shown.sequence}
                  index={seqIndex}
                  onSelect={setSelected}
                  onRotate={rotate}
                />
              )}
            </>
          )}
        </div>
        <Divider width={panel} onWidth={setPanelWidth} />
        <aside className="cull-inspector" aria-label="Selected photo" style={{ width: panel }}>
          {panelBody}
        </aside>
      </div>
      {viewer !== null && stackById.has(viewer) && (
        <StackViewer
          backend={backend}
          jobId={jobId}
          stack={stackById.get(viewer) as NonNullable<ReturnType<typeof stackById.get>>}
          byId={byId}
          selected={selected}
          onSelect={setSelected}
          onDecide={decide}
          onRotate={rotate}
          onClose={() => setViewer(null)}
        />
      )}
    </section>
  );
}

function DetailsRow({
  backend,
  photo,
  hidden,
  selected,
  stack,
  onSelect,
  onLoupe,
}: {
  backend: Backend;
  photo: CullPhoto;
  hidden: boolean;
  selected: boolean;
  stack: ReactNode;
  onSelect: (id: number) => void;
  onLoupe: (id: number) => void;
}) {
  const soft = photo.reasons.includes("soft");
  return (
    <tr hidden={hidden} className={selected ? "cull-selected" : undefined} onClick={() => onSelect(photo.id)} onDoubleClick={() => onLoupe(photo.id)}>
      <td className="cull-details-thumb">
        <Thumb backend={backend} photo={photo} />
      </td>
      <td>{photo.name}</td>
      <td>{stack}</td>
      <td>{DECISION_LABEL[photo.state]}</td>
      <td className={soft ? "vorn-tone-warning" : undefined}>{soft ? "Soft" : "Sharp"}</td>
      <td>{facesLabel(photo, true)}</td>
      <td>{photo.moment ? momentLabel(photo.moment) : ""}</td>
    </tr>
  );
}

function isButton(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === "BUTTON" || el.tagName === "A");
}

function FilterSelect({
  label,
  value,
  options,
  onChange,
  wide = false,
}: {
  label: string;
  value: string;
  options: Array<[string, string]>;
  onChange: (v: string) => void;
  wide?: boolean;
}) {
  return (
    <select className="cull-filter" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} style={wide ? { minWidth: 220 } : undefined}>
      {options.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

function SizeControl({ size, onChange }: { size: number; onChange: (size: number) => void }) {
  const i = Math.max(0, SIZES.indexOf(size as (typeof SIZES)[number]));
  return (
    <span className="cull-size">
      <Button variant="icon" size="small" aria-label="Smaller" title="Smaller" icon={<Minus size={14} />} disabled={i === 0} onClick={() => onChange(SIZES[i - 1])} />
      <input
        type="range"
        aria-label="Photo size"
        min={0}
        max={SIZES.length - 1}
        step={1}
        value={i}
        aria-valuetext={SIZE_NAMES[i]}
        onChange={(e) => onChange(SIZES[Number(e.target.value)])}
      />
      <Button
        variant="icon"
        size="small"
        aria-label="Larger"
        title="Larger"
        icon={<Plus size={14} />}
        disabled={i === SIZES.length - 1}
        onClick={() => onChange(SIZES[i + 1])}
      />
    </span>
  );
}

function Divider({ width, onWidth }: { width: number; onWidth: (w: number) => void }) {
  const start = useRef<{ x: number; w: number } | null>(null);
  return (
    <div
      className="cull-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Panel width"
      aria-valuenow={width}
      aria-valuemin={280}
      aria-valuemax={640}
      tabIndex={0}
      onPointerDown={(e) => {
        start.current = { x: e.clientX, w: width };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => {
        // The panel sits right of the divider: moving left makes it wider.
        if (start.current) onWidth(start.current.w + (start.current.x - e.clientX));
      }}
      onPointerUp={() => {
        start.current = null;
      }}
      onDoubleClick={() => onWidth(PANEL_DEFAULT)}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft") onWidth(width + 20);
        else if (e.key === "ArrowRight") onWidth(width - 20);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    />
  );
}

function Loupe({
  backend,
  jobId,
  sequence,
  index,
  onSelect,
  onRotate,
}: {
  backend: Backend;
  jobId: string;
  sequence: Array<{ photo: CullPhoto; start: boolean }>;
  index: number;
  onSelect: (id: number) => void;
  onRotate: (id: number, turn: -1 | 1) => void;
}) {
  const strip = useRef<HTMLDivElement>(null);
  const current = sequence[index]?.photo;
  useEffect(() => {
    for (const d of [-1, 1]) {
      const near = sequence[index + d]?.photo;
      if (near) void largePreview(backend, jobId, near.id, LARGE_EDGE, near.rotate);
    }
    const el = strip.current?.querySelector<HTMLElement>(`[data-photo="${current?.id}"]`);
    el?.scrollIntoView({ behavior: "smooth", inline: "center", block: "nearest" });
  }, [backend, jobId, sequence, index, current]);
  if (!current) return <p className="job-muted">Nothing in this filter yet.</p>;
  return (
    <div className="cull-loupe">
      <div className="cull-loupe-stage">
        <LargeImage backend={backend} jobId={jobId} photo={current} />
        <Button
          variant="icon"
          className="cull-loupe-prev"
          aria-label="Previous (←)"
          title="Previous (←)"
          icon={<ChevronLeft size={20} />}
          disabled={index <= 0}
          onClick={() => onSelect(sequence[index - 1].photo.id)}
        />
        <Button
          variant="icon"
          className="cull-loupe-next"
          aria-label="Next (→)"
          title="Next (→)"
          icon={<ChevronRight size={20} />}
          disabled={index >= sequence.length - 1}
          onClick={() => onSelect(sequence[index + 1].photo.id)}
        />
      </div>
      <div className="cull-loupe-bar">
        <Button variant="icon" size="small" aria-label="Rotate left ([)" icon={<RotateCcw size={16} />} onClick={() => onRotate(current.id, -1)} />
        <Button variant="icon" size="small" aria-label="Rotate right (])" icon={<RotateCw size={16} />} onClick={() => onRotate(current.id, 1)} />
        <span className="cull-loupe-position">
          {index + 1} / {sequence.length}
        </span>
      </div>
      <div className="cull-strip cull-loupe-strip" ref={strip}>
        {sequence.map(({ photo: p, start }) => (
          <button
            key={p.id}
            type="button"
            data-photo={p.id}
            className={`cull-strip-frame cull-state-${p.state}${p.id === current.id ? " cull-selected" : ""}${start ? " cull-strip-start" : ""}`}
            aria-label={p.name}
            aria-pressed={p.id === current.id}
            onClick={() => onSelect(p.id)}
          >
            <Thumb backend={backend} photo={p} />
            <span className="cull-strip-mark">
              <DecisionIcon state={p.state} size={10} />
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
