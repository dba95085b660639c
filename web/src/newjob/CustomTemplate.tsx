// The custom file-name template as a row of movable tags, a typing field for text, a "+" select
// for the other parts, and the options of the selected tag. Every edit goes through the pure
// list operations of templateTags.ts; this file only wires keys, drags and focus to them.
import { useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { X } from "lucide-react";
import { Select } from "../controls/Select";
import type { RenamePart } from "../newJob";
import {
  ADDABLE,
  DATE_FORMATS,
  TAG_TEXT_MAX,
  appendText,
  digitsOptions,
  focusAfterRemoval,
  movePart,
  newPart,
  opensOptions,
  partNote,
  removePart,
  selectionAfterMove,
  selectionAfterRemoval,
  tagAnnouncement,
  tagLabel,
  type AddableKind,
} from "./templateTags";
import "./CustomTemplate.css";

/** The sequence's first number, 0 to 99999999; an emptied field is kept as not a number. */
export function StartAtField({ start, onStart }: { start: number; onStart: (n: number) => void }) {
  return (
    <label className="vorn-field">
      <span className="vorn-label">Start at</span>
      <input
        className="vorn-input"
        type="number"
        min={0}
        max={99999999}
        value={Number.isFinite(start) ? start : ""}
        onChange={(e) => onStart(e.target.value === "" ? NaN : Number(e.target.value))}
      />
    </label>
  );
}

export function CustomTemplate({
  parts,
  start,
  invalid,
  onParts,
  onStart,
}: {
  parts: RenamePart[];
  start: number;
  /** The template has an error; the typing field says so while there are tags. */
  invalid: boolean;
  onParts: (parts: RenamePart[]) => void;
  onStart: (n: number) => void;
}) {
  const [typed, setTyped] = useState("");
  const [selected, setSelected] = useState<number | null>(null);
  const row = useRef<HTMLUListElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const dragFrom = useRef<number | null>(null);
  // Focus is moved only once the edited row has been drawn.
  const focusNext = useRef<number | "field" | null>(null);

  useLayoutEffect(() => {
    const target = focusNext.current;
    if (target === null) return;
    focusNext.current = null;
    if (target === "field") field.current?.focus();
    else row.current?.querySelector<HTMLElement>(`[data-tag="${target}"]`)?.focus();
  });

  const commitTyped = () => {
    if (typed === "") return;
    onParts(appendText(parts, typed));
    setTyped("");
  };

  const move = (from: number, to: number) => {
    if (from === to || to < 0 || to >= parts.length) return;
    onParts(movePart(parts, from, to));
    if (selected !== null) setSelected(selectionAfterMove(selected, from, to));
    focusNext.current = to;
  };

  const remove = (index: number) => {
    const rest = removePart(parts, index);
    onParts(rest);
    if (selected !== null) setSelected(selectionAfterRemoval(selected, index));
    focusNext.current = focusAfterRemoval(index, rest.length);
  };

  const add = (kind: AddableKind) => {
    onParts([...parts, newPart(kind)]);
    if (opensOptions(kind)) setSelected(parts.length);
  };

  const change = (index: number, part: RenamePart) => onParts(parts.map((p, i) => (i === index ? part : p)));

  const onTagKey = (index: number) => (e: KeyboardEvent) => {
    if (e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      e.preventDefault();
      move(index, index + (e.key === "ArrowLeft" ? -1 : 1));
    } else if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      remove(index);
    }
  };

  const onFieldKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commitTyped();
    } else if (e.key === "Backspace" && typed === "" && parts.length > 0) {
      e.preventDefault();
      remove(parts.length - 1);
    }
  };

  const drop = (index: number) => (e: DragEvent) => {
    e.preventDefault();
    const from = dragFrom.current;
    dragFrom.current = null;
    if (from !== null) move(from, index);
  };

  const chosen = selected !== null ? parts[selected] : undefined;
  return (
    <div className="template-tags">
      <div className="template-tags-line">
        <ul ref={row} className={`template-tags-row${invalid && parts.length > 0 ? " is-invalid" : ""}`} aria-label="File name parts">
          {parts.map((part, i) => {
            const label = tagLabel(part, start);
            return (
              <li
                key={i}
                className={`template-tag${i === selected ? " is-selected" : ""}`}
                draggable
                onDragStart={(e) => {
                  dragFrom.current = i;
                  e.dataTransfer.effectAllowed = "move";
                  e.dataTransfer.setData("text/plain", label);
                }}
                onDragOver={(e) => {
                  if (dragFrom.current !== null) e.preventDefault();
                }}
                onDrop={drop(i)}
                onDragEnd={() => (dragFrom.current = null)}
              >
                <button
                  type="button"
                  className="template-tag-label"
                  data-tag={i}
                  aria-label={tagAnnouncement(label, i, parts.length)}
                  aria-expanded={i === selected}
                  onClick={() => setSelected(i === selected ? null : i)}
                  onKeyDown={onTagKey(i)}
                >
                  {label}
                </button>
                <button type="button" className="template-tag-remove" tabIndex={-1} aria-label={`Remove ${label}`} onClick={() => remove(i)}>
                  <X size={12} aria-hidden="true" />
                </button>
              </li>
            );
          })}
          <li className="template-tags-field">
            <input
              ref={field}
              className="vorn-input"
              aria-label="Text in the file name"
              aria-invalid={invalid && parts.length > 0}
              maxLength={TAG_TEXT_MAX}
              placeholder={parts.length === 0 ? "Add name parts with +, or type text" : undefined}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={onFieldKey}
              onBlur={commitTyped}
            />
          </li>
        </ul>
        <div className="template-tags-add">
          <Select value={null} placeholder="+" options={ADDABLE} onChange={(v) => add(v as AddableKind)} />
        </div>
      </div>
      {chosen && selected !== null && (
        <div className="template-tag-options" role="group" aria-label={`${tagLabel(chosen, start)} options`}>
          {chosen.kind === "sequence" && (
            <>
              <StartAtField start={start} onStart={onStart} />
              <Select
                label="Digits"
                value={String(chosen.digits)}
                options={digitsOptions(start)}
                onChange={(v) => change(selected, { kind: "sequence", digits: Number(v) })}
              />
            </>
          )}
          {chosen.kind === "date" && (
            <Select
              label="Format"
              value={chosen.format}
              options={DATE_FORMATS}
              onChange={(v) => change(selected, { kind: "date", format: v as "compact" | "dashed" })}
            />
          )}
          {chosen.kind === "text" && (
            <label className="vorn-field">
              <span className="vorn-label">Text</span>
              <input
                className="vorn-input"
                maxLength={TAG_TEXT_MAX}
                value={chosen.value}
                onChange={(e) => change(selected, { kind: "text", value: e.target.value })}
              />
            </label>
          )}
          {partNote(chosen) && <p className="caption">{partNote(chosen)}</p>}
          <button type="button" className="vorn-link" onClick={() => setSelected(null)}>
            Done
          </button>
        </div>
      )}
    </div>
  );
}
