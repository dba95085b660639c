// The approval view: stills waiting to go to the client gallery, turned and straightened here
// and approved one by one or several at a time.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { Check, RotateCcw, RotateCw, Undo2, Wand2 } from "lucide-react";
import type { Backend } from "../../bridge";
import {
  approvalTargets,
  formatAngle,
  levelEdits,
  levelMessage,
  straightenScale,
  type LevelSuggestion,
  type ReviewItem,
} from "../../jobScreen";
import { errorText } from "../../errors";
import { formatCount } from "../../format";
import { Button } from "../../controls/Button";
import { ViewSwitch } from "../../controls/ViewSwitch";

type Filter = "waiting" | "approved" | "all";

export function ApprovalView({ backend, jobId, previewsDone }: { backend: Backend; jobId: string; previewsDone: number }) {
  const [items, setItems] = useState<ReviewItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<Filter>("waiting");
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [current, setCurrent] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [auto, setAuto] = useState<Set<number>>(new Set());
  const [drag, setDrag] = useState<number | null>(null);
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  const anchor = useRef<number | null>(null);

  // The list follows the previews as they are made, a little after each change.
  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      backend.reviewItems(jobId).then(
        (list) => live && setItems(list as ReviewItem[]),
        (e) => live && setError(errorText(e)),
      );
    }, 300);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [backend, jobId, previewsDone]);

  const all = items ?? [];
  const shown = useMemo(
    () => all.filter((i) => (filter === "all" ? true : filter === "approved" ? i.approved : !i.approved)),
    [all, filter],
  );
  const cur = shown.find((i) => i.fileId === current) ?? shown[0] ?? null;
  useEffect(() => {
    if (cur && cur.fileId !== current) setCurrent(cur.fileId);
  }, [cur, current]);
  const targets = approvalTargets(shown, ticked, cur?.fileId ?? null);
  const tickedShown = shown.filter((i) => ticked.has(i.fileId));

  const replace = (item: ReviewItem) => setItems((list) => (list ?? []).map((i) => (i.fileId === item.fileId ? item : i)));

  const apply = async (values: (i: ReviewItem) => { rotate: number; straighten: number }) => {
    setSaving(true);
    setMessage(null);
    try {
      for (const t of targets) {
        const v = values(t);
        if (v.rotate === t.rotate && v.straighten === t.straighten) continue;
        const answer = (await backend.editPhoto(jobId, t.fileId, v.rotate, v.straighten)) as ReviewItem;
        replace(answer);
        setAuto((a) => {
          const n = new Set(a);
          n.delete(t.fileId);
          return n;
        });
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const approve = async () => {
    const ids = targets.map((t) => t.fileId);
    if (ids.length === 0) return;
    setSaving(true);
    try {
      await backend.approvePhotos(jobId, ids);
      setItems((list) => (list ?? []).map((i) => (ids.includes(i.fileId) ? { ...i, approved: true } : i)));
      setTicked(new Set());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const autoStraighten = async () => {
    const pool = tickedShown.filter((i) => !i.approved);
    const work = pool.length > 0 ? pool : all.filter((i) => !i.approved);
    setSaving(true);
    setMessage(`Measuring ${formatCount(work.length)} photo${work.length === 1 ? "" : "s"}…`);
    try {
      const suggestions = (await backend.suggestLevel(jobId, work.map((i) => i.fileId))) as LevelSuggestion[];
      const { edits, unclear } = levelEdits(work, suggestions);
      for (const { item, angle } of edits) {
        replace((await backend.editPhoto(jobId, item.fileId, item.rotate, angle)) as ReviewItem);
        setAuto((a) => new Set(a).add(item.fileId));
      }
      setMessage(levelMessage(edits.length, unclear));
    } catch (e) {
      setMessage(null);
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const pick = (item: ReviewItem, e: MouseEvent | null, tick: boolean) => {
    if (!tick) {
      setCurrent(item.fileId);
      if (!saving) setMessage(null);
      return;
    }
    setTicked((t) => {
      const n = new Set(t);
      const from = anchor.current === null ? -1 : shown.findIndex((i) => i.fileId === anchor.current);
      const to = shown.findIndex((i) => i.fileId === item.fileId);
      if (e?.shiftKey && from >= 0 && t.has(anchor.current as number)) {
        for (let k = Math.min(from, to); k <= Math.max(from, to); k++) n.add(shown[k].fileId);
      } else if (n.has(item.fileId)) n.delete(item.fileId);
      else n.add(item.fileId);
      return n;
    });
    anchor.current = item.fileId;
  };

  // Keys move, tick and approve while the focus is not in a field.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA")) return;
      const at = shown.findIndex((i) => i.fileId === cur?.fileId);
      if (e.key === "ArrowDown" || e.key === "ArrowRight") {
        if (at >= 0 && at < shown.length - 1) setCurrent(shown[at + 1].fileId);
      } else if (e.key === "ArrowUp" || e.key === "ArrowLeft") {
        if (at > 0) setCurrent(shown[at - 1].fileId);
      } else if (e.key === "Enter") {
        void approve();
      } else if (e.key === " " && cur) {
        pick(cur, null, true);
      } else return;
      e.preventDefault();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  });


  const angle = drag ?? cur?.straighten ?? 0;
  const quarter = cur?.rotate ?? 0;
  const w = size ? (quarter % 2 === 1 ? size.h : size.w) : 3;
  const h = size ? (quarter % 2 === 1 ? size.w : size.h) : 2;
  const scale = straightenScale(w, h, angle);
  const disabled = targets.length === 0 || saving;
  const caption = message ?? (saving ? "Saving…" : tickedShown.length > 0 ? `${formatCount(tickedShown.length)} selected` : (cur?.name ?? ""));
  const allApproved = all.every((i) => i.approved);

  return (
    <div className="job-approve">
      <aside className="job-approve-rail">
        <ViewSwitch
          label="Stills"
          value={filter}
          onChange={setFilter}
          options={[
            { value: "waiting", label: `Waiting ${formatCount(all.filter((i) => !i.approved).length)}` },
            { value: "approved", label: `Approved ${formatCount(all.filter((i) => i.approved).length)}` },
            { value: "all", label: "All" },
          ]}
        />
        <label className="job-approve-all">
          <input
            type="checkbox"
            disabled={shown.length === 0}
            checked={shown.length > 0 && tickedShown.length === shown.length}
            onChange={(e) => setTicked(e.currentTarget.checked ? new Set(shown.map((i) => i.fileId)) : new Set())}
          />
          Select all
          {tickedShown.length > 0 && <span className="job-muted"> {formatCount(tickedShown.length)} selected</span>}
        </label>
        {all.length === 0 && <p className="job-muted">Stills appear here as their previews are made.</p>}
        {all.length > 0 && shown.length === 0 && <p className="job-muted">Nothing here.</p>}
        <ul className="job-approve-list">
          {shown.map((i) => (
            <li
              key={i.fileId}
              className={i.fileId === cur?.fileId ? "is-current" : undefined}
              onClick={(e) => pick(i, e, e.ctrlKey || e.metaKey || e.shiftKey)}
            >
              {/* The preview's place is kept while it is being made, so every tick box and name lines up. */}
              <span className="job-approve-thumb">
                {i.previewPath && <img src={backend.previewSrc(i.previewPath, `${i.rotate}_${i.straighten}`)} alt="" />}
              </span>
              <input
                type="checkbox"
                aria-label={`Select ${i.name}`}
                checked={ticked.has(i.fileId)}
                onClick={(e) => e.stopPropagation()}
                onChange={() => pick(i, null, true)}
              />
              <span className="job-approve-name">{i.name}</span>
              <span className="job-approve-marks">
                {auto.has(i.fileId) && !i.approved && (
                  <span className="vorn-chip" title={`Auto straightened ${formatAngle(i.straighten)}`}>
                    auto
                  </span>
                )}
                {i.approved && <Check size={14} aria-label="Approved" />}
              </span>
            </li>
          ))}
        </ul>
      </aside>
      <div className="job-approve-main">
        <div className="job-approve-frame" style={{ aspectRatio: `${w} / ${h}` }}>
          {cur?.basePath ? (
            <img
              src={backend.previewSrc(cur.basePath)}
              alt={cur.name}
              onLoad={(e) => setSize({ w: e.currentTarget.naturalWidth, h: e.currentTarget.naturalHeight })}
              style={{ transform: `rotate(${quarter * 90 + angle}deg) scale(${scale})` }}
            />
          ) : (
            <p className="job-muted">Waiting for the first preview…</p>
          )}
          {drag !== null && <div className="job-approve-grid" aria-hidden="true" />}
          {cur?.approved && <span className="job-approve-stamp">Approved · sent to the gallery</span>}
        </div>
        <div className="job-approve-tools">
          <Button icon={<RotateCcw size={16} />} disabled={disabled} onClick={() => apply((t) => ({ rotate: (t.rotate + 3) % 4, straighten: t.straighten }))}>
            Rotate left
          </Button>
          <Button icon={<RotateCw size={16} />} disabled={disabled} onClick={() => apply((t) => ({ rotate: (t.rotate + 1) % 4, straighten: t.straighten }))}>
            Rotate right
          </Button>
          <label className="job-approve-slider">
            Straighten
            <input
              type="range"
              min={-45}
              max={45}
              step={0.1}
              disabled={disabled}
              value={angle}
              onChange={(e) => setDrag(Number(e.currentTarget.value))}
              onPointerUp={() => drag !== null && apply((t) => ({ rotate: t.rotate, straighten: drag })).then(() => setDrag(null))}
              onKeyUp={() => drag !== null && apply((t) => ({ rotate: t.rotate, straighten: drag })).then(() => setDrag(null))}
              onDoubleClick={() => apply((t) => ({ rotate: t.rotate, straighten: 0 }))}
            />
            <span>{formatAngle(angle)}</span>
          </label>
          <Button icon={<Undo2 size={16} />} disabled={disabled} onClick={() => apply(() => ({ rotate: 0, straighten: 0 }))}>
            Reset
          </Button>
          <Button
            icon={<Wand2 size={16} />}
            disabled={saving || allApproved}
            title={tickedShown.length > 0 ? "Straighten the selected stills automatically" : "Straighten every waiting still automatically"}
            onClick={autoStraighten}
          >
            {tickedShown.length > 0 ? `Auto straighten ${formatCount(tickedShown.length)}` : "Auto straighten all"}
          </Button>
          <Button variant="primary" icon={<Check size={16} />} disabled={disabled} onClick={approve}>
            {targets.length > 1 ? `Approve ${formatCount(targets.length)}` : "Approve"}
          </Button>
          <span className="job-approve-caption">{caption}</span>
        </div>
        <p className="job-muted job-approve-hint">↑ ↓ move · Space select · Ctrl/Shift-click to pick several · Enter approve · double-click the slider to level</p>
        {error && (
          <p className="job-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
