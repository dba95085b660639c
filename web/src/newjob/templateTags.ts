// The custom file-name template as a row of tags: what each tag reads, and the list edits the row
// offers (typed text, the "+" select, moving and removing). Every edit returns a new list and
// leaves the one given untouched, so the editor can hand it straight to the screen's state.
import { sequenceSample, type RenamePart } from "../newJob";

export type AddableKind = "original" | "number" | "sequence" | "date" | "name";

/** The "+" select's entries, in the order it lists them. */
export const ADDABLE: { value: AddableKind; label: string }[] = [
  { value: "original", label: "Name" },
  { value: "number", label: "File number" },
  { value: "sequence", label: "Sequence" },
  { value: "date", label: "Date" },
  { value: "name", label: "Job name" },
];

/** The longest text the typing field and a text tag's "Text" input take. */
export const TAG_TEXT_MAX = 60;

/** What a tag reads; spaces in text stay visible as non-breaking spaces. */
export function tagLabel(part: RenamePart, start: number): string {
  switch (part.kind) {
    case "text":
      return part.value.replace(/ /g, "\u00a0");
    case "name":
      return "Job name";
    case "sequence":
      return `Sequence ${sequenceSample(start, part.digits)}`;
    case "date":
      return part.format === "dashed" ? "Date YYYY-MM-DD" : "Date YYYYMMDD";
    case "original":
      return "Name";
    case "number":
      return "File number";
  }
}

/** What a screen reader hears on a tag, `index` counting from 0. */
export function tagAnnouncement(label: string, index: number, count: number): string {
  return `${label}, ${index + 1} of ${count}. Alt+arrow keys move it, Delete removes it.`;
}

/** Typed text joins a text part that ends the template, else becomes a new text part. */
export function appendText(parts: readonly RenamePart[], typed: string): RenamePart[] {
  if (typed === "") return [...parts];
  const last = parts[parts.length - 1];
  if (last?.kind === "text") return [...parts.slice(0, -1), { kind: "text", value: last.value + typed }];
  return [...parts, { kind: "text", value: typed }];
}

/** A new part of the kind chosen in the "+" select. */
export function newPart(kind: AddableKind): RenamePart {
  switch (kind) {
    case "sequence":
      return { kind: "sequence", digits: 4 };
    case "date":
      return { kind: "date", format: "compact" };
    default:
      return { kind };
  }
}

/** Sequences and dates have a choice to make, so adding one opens its options. */
export const opensOptions = (kind: AddableKind) => kind === "sequence" || kind === "date";

/** The part at `from` taken out and put at `to`; out-of-range moves change nothing. */
export function movePart(parts: readonly RenamePart[], from: number, to: number): RenamePart[] {
  const out = [...parts];
  if (from === to || from < 0 || to < 0 || from >= out.length || to >= out.length) return out;
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

export function removePart(parts: readonly RenamePart[], index: number): RenamePart[] {
  return parts.filter((_, i) => i !== index);
}

/**
 * Where focus goes once the tag at `index` is removed and `remaining` tags are left: the tag that
 * followed it, which now stands at `index`, or the typing field when it was the last one.
 */
export function focusAfterRemoval(index: number, remaining: number): number | "field" {
  return index < remaining ? index : "field";
}

/** Where the selected tag stands after the part at `from` moved to `to`. */
export function selectionAfterMove(selected: number, from: number, to: number): number {
  if (selected === from) return to;
  if (from < selected && to >= selected) return selected - 1;
  if (from > selected && to <= selected) return selected + 1;
  return selected;
}

/** Where the selected tag stands after a removal; null when it was the one removed. */
export function selectionAfterRemoval(selected: number, removed: number): number | null {
  if (selected === removed) return null;
  return selected > removed ? selected - 1 : selected;
}

/** The "Digits" choices of a sequence, each with the start number as it would look. */
export function digitsOptions(start: number): { value: string; label: string }[] {
  return [1, 2, 3, 4, 5, 6].map((n) => ({
    value: String(n),
    label: `${n} digit${n === 1 ? "" : "s"} · ${sequenceSample(start, n)}`,
  }));
}

export const DATE_FORMATS: { value: "compact" | "dashed"; label: string }[] = [
  { value: "compact", label: "YYYYMMDD · 20261028" },
  { value: "dashed", label: "YYYY-MM-DD · 2026-10-28" },
];

/** The one line the options of a part without settings show. */
export function partNote(part: RenamePart): string | null {
  switch (part.kind) {
    case "original":
      return "The file’s own name on the card, e.g. IMG_1234.";
    case "number":
      return "The number at the end of the file’s own name, e.g. 1234 from IMG_1234.";
    case "name":
      return "The job name from the top of this screen.";
    default:
      return null;
  }
}
